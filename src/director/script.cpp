// Decoding of script documents.
#include "director/script.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/strings.h"

namespace velmora::director {

using nlohmann::json;
using util::Status;

namespace {

// The value under key of an object; nullptr for a missing key or null.
const json* Member(const json& obj, const char* key) {
  // The result points into obj, so it is valid only while the parsed document lives and is not
  // changed.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The callers extend where as they descend, so a message names the exact spot, such as
// "stages.intro.transitionList[0].conditionList[2].conditionType: not an integer".
Status Bad(const std::string& where, const char* what) {
  return Status::InvalidArgument(where + ": " + what);
}

// A missing or null key is no error: *out keeps the value the caller gave it, normally the field's
// default. Only a value of the wrong type fails. The other Read functions for single values follow
// the same rule.
Status ReadString(const json& obj, const char* key, const std::string& where, std::string* out) {
  const json* v = Member(obj, key);
  if (!v) return Status::OK();
  if (!v->is_string()) return Bad(where + "." + key, "not a string");
  *out = v->get<std::string>();
  return Status::OK();
}

Status ReadBool(const json& obj, const char* key, const std::string& where, bool* out) {
  const json* v = Member(obj, key);
  if (!v) return Status::OK();
  if (!v->is_boolean()) return Bad(where + "." + key, "not a boolean");
  *out = v->get<bool>();
  return Status::OK();
}

Status ReadInteger(const json& obj, const char* key, const std::string& where, int64_t* out) {
  const json* v = Member(obj, key);
  if (!v) return Status::OK();
  // Must come before the is_number_integer test, which is also true for unsigned values. The
  // parser stores non-negative integers as unsigned, so 9223372036854775807 passes and
  // 9223372036854775808 is refused instead of wrapping to a negative number. Negative integers
  // take the path below.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return Bad(where + "." + key, "integer out of range");
    }
    *out = int64_t(v->get<uint64_t>());
    return Status::OK();
  }
  // A number written with a fraction or exponent is held as floating point, so 1.0 is refused here
  // although its value is whole.
  if (!v->is_number_integer()) return Bad(where + "." + key, "not an integer");
  *out = v->get<int64_t>();
  return Status::OK();
}

Status ReadFloat(const json& obj, const char* key, const std::string& where, float* out) {
  const json* v = Member(obj, key);
  if (!v) return Status::OK();
  if (!v->is_number()) return Bad(where + "." + key, "not a number");
  double d = v->get<double>();
  // Tested while still a double, because converting a value outside float's range is undefined
  // behaviour: 1e38 passes, 1e39 is refused. Integers are accepted too, so a time of 5 reads as
  // 5.0.
  if (!std::isfinite(d) || std::fabs(d) > double(std::numeric_limits<float>::max())) {
    return Bad(where + "." + key, "number out of range");
  }
  *out = float(d);
  return Status::OK();
}

Status ReadCondition(const json& j, const std::string& where, Condition* c) {
  if (!j.is_object()) return Bad(where, "not an object");
  if (Status s = ReadInteger(j, "conditionType", where, &c->conditionType); !s.ok()) return s;
  if (const json* t = Member(j, "timeEndConditionData")) {
    const std::string at = where + ".timeEndConditionData";
    if (!t->is_object()) return Bad(at, "not an object");
    if (Status s = ReadFloat(*t, "time", at, &c->timeEndConditionData.time); !s.ok()) return s;
  }
  return Status::OK();
}

Status ReadTransition(const json& j, const std::string& where, Transition* t) {
  if (!j.is_object()) return Bad(where, "not an object");
  if (Status s = ReadString(j, "fromStateId", where, &t->fromStateId); !s.ok()) return s;
  if (Status s = ReadString(j, "toStateId", where, &t->toStateId); !s.ok()) return s;
  if (const json* list = Member(j, "conditionList")) {
    if (!list->is_array()) return Bad(where + ".conditionList", "not a list");
    for (size_t i = 0; i < list->size(); ++i) {
      // Filled locally and appended only once it has been read in full; the list keeps the
      // script's order.
      Condition c;
      if (Status s = ReadCondition((*list)[i], Sprintf("%s.conditionList[%zu]", where.c_str(), i), &c);
          !s.ok())
        return s;
      t->conditionList.push_back(std::move(c));
    }
  }
  return Status::OK();
}

Status ReadStage(const std::string& key, const json& j, Stage* stage) {
  const std::string where = "stages." + key;
  if (!j.is_object()) return Bad(where, "not an object");
  // Preset with the key, so a stage without an id takes its key and passes the comparison below.
  // Only an explicit id that differs fails: key "a" with id "b" is refused, which keeps the map's
  // keys and the stages' ids in agreement.
  stage->id = key;
  if (Status s = ReadString(j, "id", where, &stage->id); !s.ok()) return s;
  if (stage->id != key) return Bad(where, ("id " + Quote(stage->id) + " differs from its key").c_str());
  if (Status s = ReadBool(j, "isHead", where, &stage->isHead); !s.ok()) return s;
  if (const json* list = Member(j, "transitionList")) {
    if (!list->is_array()) return Bad(where + ".transitionList", "not a list");
    for (size_t i = 0; i < list->size(); ++i) {
      Transition t;
      if (Status s = ReadTransition((*list)[i], Sprintf("%s.transitionList[%zu]", where.c_str(), i), &t);
          !s.ok())
        return s;
      stage->transitionList.push_back(std::move(t));
    }
  }
  return Status::OK();
}

}  // namespace

// All or nothing: stages are collected in a local map and moved out at the end, so one bad stage
// fails the whole script and leaves *stages empty.
Status DecodeScript(std::string_view content, StageMap* stages) {
  stages->clear();
  // With exceptions off, malformed text comes back as a discarded value, which has to be tested
  // before anything else is read from doc.
  json doc = json::parse(content.begin(), content.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Status::InvalidArgument("not a JSON document");
  if (!doc.is_object()) return Status::InvalidArgument("the script is not a JSON object");
  const json* list = Member(doc, "stages");
  // A script without stages, such as {}, decodes successfully to an empty map.
  if (!list) return Status::OK();
  if (!list->is_object()) return Bad("stages", "not an object");
  StageMap out;
  for (const auto& [key, value] : list->items()) {
    // A null stage counts as absent, as null does for the fields, and does not fail the script.
    if (value.is_null()) continue;
    Stage stage;
    if (Status s = ReadStage(key, value, &stage); !s.ok()) return s;
    out.emplace(key, std::move(stage));
  }
  *stages = std::move(out);
  return Status::OK();
}

}  // namespace velmora::director
