#include "content/model_fields.h"

#include "util/ids.h"

namespace velmora::content {

std::string NewContentId() { return util::GenUniqueString(16); }

namespace fields {

namespace {
const nlohmann::json* Find(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}
}  // namespace

void Read(const nlohmann::json& doc, const char* key, std::string* out) {
  const auto* v = Find(doc, key);
  *out = v && v->is_string() ? v->get<std::string>() : std::string();
}

void Read(const nlohmann::json& doc, const char* key, int64_t* out) {
  const auto* v = Find(doc, key);
  *out = v && v->is_number() ? v->get<int64_t>() : 0;
}

void Read(const nlohmann::json& doc, const char* key, bool* out) {
  const auto* v = Find(doc, key);
  *out = v && v->is_boolean() && v->get<bool>();
}

void Read(const nlohmann::json& doc, const char* key, StringList* out) {
  const auto* v = Find(doc, key);
  if (!v || !v->is_array()) {
    out->reset();
    return;
  }
  std::vector<std::string> list;
  for (const auto& e : *v)
    if (e.is_string()) list.push_back(e.get<std::string>());
  *out = std::move(list);
}

void Read(const nlohmann::json& doc, const char* key, StringMap* out) {
  const auto* v = Find(doc, key);
  if (!v || !v->is_object()) {
    out->reset();
    return;
  }
  std::map<std::string, std::string> map;
  for (const auto& [k, e] : v->items())
    if (e.is_string()) map[k] = e.get<std::string>();
  *out = std::move(map);
}

nlohmann::json Value(const StringList& list) {
  if (!list) return nullptr;
  return nlohmann::json(*list);
}

nlohmann::json Value(const StringMap& map) {
  if (!map) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : *map) out[k] = v;
  return out;
}

void PutId(nlohmann::json& doc, const std::string& id, bool stored) {
  if (stored) {
    if (!id.empty()) doc["_id"] = id;
  } else if (!id.empty()) {
    doc["id"] = id;
  }
}

}  // namespace fields
}  // namespace velmora::content
