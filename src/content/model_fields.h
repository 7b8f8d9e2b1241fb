// Small helpers shared by the content models: times, ids, and the optional list and map
// member types (null when never set, empty when set empty; their stored and JSON rules are
// in util/field_table.h).
#pragma once

#include <string>

#include "util/clock.h"
#include "util/field_table.h"

namespace velmora::content {

using util::NowNanos;
using util::StringList;
using util::StringMap;

// A new document id: a time-based UUID followed by 16 random letters.
std::string NewContentId();

}  // namespace velmora::content
