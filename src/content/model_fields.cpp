/*
 * Makes the ids under which new content documents are saved.
 */
#include "content/model_fields.h"

#include "util/ids.h"

namespace velmora::content {

std::string NewContentId() { return util::GenUniqueString(16); }

}  // namespace velmora::content
