/*
 * Supplies the shared null value for lenient nested reads and the error statuses of strict ones.
 */
#include "util/field_table.h"

namespace velmora::util::field_internal {

const nlohmann::json& NullJson() {
  // Static, so the returned reference outlives the call.
  static const nlohmann::json null;
  return null;
}

Status WrongType(const char* record, const char* key) {
  return Status::InvalidArgument(std::string(record) + ": field " + key + " has the wrong type");
}

Status NotAnObject(const char* record) { return Status::InvalidArgument(std::string(record) + ": not an object"); }

}  // namespace velmora::util::field_internal
