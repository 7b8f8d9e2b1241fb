// Small helpers shared by the content models: times, ids, and reading fields of stored
// documents without failing on a field of another type (it reads as the empty value).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"

namespace velmora::content {

using util::NowNanos;

// A list or map that was never set is stored and sent as null; an empty one as empty.
using StringList = std::optional<std::vector<std::string>>;
using StringMap = std::optional<std::map<std::string, std::string>>;

// A new document id: a time-based UUID followed by 16 random letters.
std::string NewContentId();

namespace fields {

void Read(const nlohmann::json& doc, const char* key, std::string* out);
void Read(const nlohmann::json& doc, const char* key, int64_t* out);
void Read(const nlohmann::json& doc, const char* key, bool* out);
void Read(const nlohmann::json& doc, const char* key, StringList* out);
void Read(const nlohmann::json& doc, const char* key, StringMap* out);

nlohmann::json Value(const StringList& list);
nlohmann::json Value(const StringMap& map);

// Sets "_id" (stored form) or "id" (JSON form, only when not empty).
void PutId(nlohmann::json& doc, const std::string& id, bool stored);

}  // namespace fields
}  // namespace velmora::content
