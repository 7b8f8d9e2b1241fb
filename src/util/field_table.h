// Field tables: a record declares its fields once, and its stored form (the document in
// its collection) and its JSON form (answers, seed sets), in both directions, come from
// that one declaration.
//
// A table lists, per field, the key, the pointer to the member and options:
//
//   inline constexpr auto kRoleFields = util::Table<Role>(
//       "Role", util::Reading::kStrict,
//       util::IdField(&Role::id, util::kOmitEmptyStored),   // "_id" stored, "id" in JSON
//       util::Field("name", &Role::name, util::kOmitEmptyJson),
//       util::Field("createTime", &Role::createTime));
//
//   Json Role::ToDoc() const { return kRoleFields.Write(*this, util::Form::kStored); }
//   Status Role::FromDoc(const Json& doc, Role* out) {
//     return kRoleFields.Read(doc, util::Form::kStored, out);
//   }
//
// Member types and how each is written: std::string, int64_t and bool as themselves;
// std::vector<std::string> as a list; StringList / StringMap (optional list and map) as
// null when unset, else the list or map (an empty one stays empty); a free-form JSON object
// member (nlohmann::json or ordered_json) as itself when it is an object, else {}; a nested
// record (util::Nested with the nested record's table) as its document in the same form;
// std::vector and std::optional<std::vector> of nested records as a list of them (null
// when the optional is unset).
//
// Output key order is the declaration order when the output type keeps order
// (nlohmann::ordered_json) and sorted otherwise. A field is left out when it is not in the
// form (kStoredOnly / kJsonOnly) or when it is empty and the form's omit option is set
// ("empty": "" for strings, 0, false, an empty list, an unset StringList/StringMap or
// nested list, a JSON member that is not a non-empty object; a single nested record is
// never empty).
//
// Reading follows the rule of the record kind, given once in its table:
// - kStrict (account records): the input must be an object ("<Record>: not an object"
//   otherwise). A missing or null field keeps the value the record had. A field of the
//   wrong type ends the reading with InvalidArgument "<Record>: field <key> has the wrong
//   type" (integers must be integral; lists must hold only strings); the fields after it
//   are not read and the offending member keeps its value.
// - kLenient (content records): never fails. Every field of the form is set: a missing
//   field, null, or a field of another type reads as the empty value (StringList/StringMap
//   and nested lists as unset; a number with a fraction is cut to an integer; list and map
//   entries that are not strings are skipped; a nested list entry that is not an object
//   reads as an empty record). An input that is not an object empties every field.
// A nested record is read under the rule of the record that holds it.
//
// Tables are constexpr values with no state; Write and Read are safe to call from any
// thread on distinct records.
//
// The shape for new records is the account records' (auth/records.h): a plain value with
// its members and its table beside it, and a separate store class that does the
// operations. The content records still carry their store (`engine`) and their
// operations; do not copy that part.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/status.h"

namespace velmora::util {

// A list or map that was never set is written as null; an empty one as empty.
using StringList = std::optional<std::vector<std::string>>;
using StringMap = std::optional<std::map<std::string, std::string>>;

// Which of the two forms of a record is written or read.
enum class Form {
  kStored,  // the document in its collection: the id under "_id"
  kJson,    // answers and seed sets: the id under "id"
};

// How a record kind treats missing fields and fields of the wrong type (see above).
enum class Reading { kStrict, kLenient };

// Options of one field; combine with |.
enum FieldOption : unsigned {
  kPlain = 0,
  kOmitEmptyStored = 1u << 0,  // left out of the stored form when empty
  kOmitEmptyJson = 1u << 1,    // left out of the JSON form when empty
  kOmitEmpty = kOmitEmptyStored | kOmitEmptyJson,
  kStoredOnly = 1u << 2,  // neither written to nor read from the JSON form
  kJsonOnly = 1u << 3,    // neither written to nor read from the stored form
};

namespace field_internal {

template <class>
inline constexpr bool kUnsupported = false;

// The value rules of one member type: Write (to a JSON value of type J), Empty, Strict
// (false: wrong type; error may carry a nested record's own message) and Lenient (v is
// null when the field is missing).
template <class T>
struct Codec {
  static_assert(kUnsupported<T>, "this member type has no field rules; see util/field_table.h");
};

template <>
struct Codec<std::string> {
  template <class J>
  J Write(const std::string& v, Form) const { return J(v); }
  bool Empty(const std::string& v) const { return v.empty(); }
  bool Strict(const nlohmann::json& v, Form, std::string* out, std::string*) const {
    if (!v.is_string()) return false;
    *out = v.get<std::string>();
    return true;
  }
  void Lenient(const nlohmann::json* v, Form, std::string* out) const {
    *out = v && v->is_string() ? v->get<std::string>() : std::string();
  }
};

template <>
struct Codec<int64_t> {
  template <class J>
  J Write(int64_t v, Form) const { return J(v); }
  bool Empty(int64_t v) const { return v == 0; }
  bool Strict(const nlohmann::json& v, Form, int64_t* out, std::string*) const {
    if (!v.is_number_integer()) return false;
    *out = v.get<int64_t>();
    return true;
  }
  void Lenient(const nlohmann::json* v, Form, int64_t* out) const {
    *out = v && v->is_number() ? v->get<int64_t>() : 0;
  }
};

template <>
struct Codec<bool> {
  template <class J>
  J Write(bool v, Form) const { return J(v); }
  bool Empty(bool v) const { return !v; }
  bool Strict(const nlohmann::json& v, Form, bool* out, std::string*) const {
    if (!v.is_boolean()) return false;
    *out = v.get<bool>();
    return true;
  }
  void Lenient(const nlohmann::json* v, Form, bool* out) const { *out = v && v->is_boolean() && v->get<bool>(); }
};

// Strict: an array of strings only. Lenient: the strings of an array, others skipped.
inline bool StrictStrings(const nlohmann::json& v, std::vector<std::string>* out) {
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  *out = std::move(list);
  return true;
}
inline std::vector<std::string> LenientStrings(const nlohmann::json& v) {
  std::vector<std::string> list;
  for (const auto& e : v)
    if (e.is_string()) list.push_back(e.get<std::string>());
  return list;
}

template <>
struct Codec<std::vector<std::string>> {
  template <class J>
  J Write(const std::vector<std::string>& v, Form) const { return J(v); }
  bool Empty(const std::vector<std::string>& v) const { return v.empty(); }
  bool Strict(const nlohmann::json& v, Form, std::vector<std::string>* out, std::string*) const {
    return StrictStrings(v, out);
  }
  void Lenient(const nlohmann::json* v, Form, std::vector<std::string>* out) const {
    *out = v && v->is_array() ? LenientStrings(*v) : std::vector<std::string>();
  }
};

template <>
struct Codec<StringList> {
  template <class J>
  J Write(const StringList& v, Form) const { return v ? J(*v) : J(nullptr); }
  bool Empty(const StringList& v) const { return !v; }
  bool Strict(const nlohmann::json& v, Form, StringList* out, std::string*) const {
    std::vector<std::string> list;
    if (!StrictStrings(v, &list)) return false;
    *out = std::move(list);
    return true;
  }
  void Lenient(const nlohmann::json* v, Form, StringList* out) const {
    if (v && v->is_array()) *out = LenientStrings(*v); else out->reset();
  }
};

template <>
struct Codec<StringMap> {
  template <class J>
  J Write(const StringMap& v, Form) const {
    if (!v) return J(nullptr);
    J out = J::object();
    for (const auto& [k, e] : *v) out[k] = e;
    return out;
  }
  bool Empty(const StringMap& v) const { return !v; }
  bool Strict(const nlohmann::json& v, Form, StringMap* out, std::string*) const {
    if (!v.is_object()) return false;
    std::map<std::string, std::string> map;
    for (const auto& [k, e] : v.items()) {
      if (!e.is_string()) return false;
      map[k] = e.get<std::string>();
    }
    *out = std::move(map);
    return true;
  }
  void Lenient(const nlohmann::json* v, Form, StringMap* out) const {
    if (!v || !v->is_object()) {
      out->reset();
      return;
    }
    std::map<std::string, std::string> map;
    for (const auto& [k, e] : v->items())
      if (e.is_string()) map[k] = e.get<std::string>();
    *out = std::move(map);
  }
};

// A free-form JSON object member.
template <class M>
struct ObjectCodec {
  template <class J>
  J Write(const M& v, Form) const { return v.is_object() ? J(v) : J::object(); }
  bool Empty(const M& v) const { return !v.is_object() || v.empty(); }
  bool Strict(const nlohmann::json& v, Form, M* out, std::string*) const {
    if (!v.is_object()) return false;
    *out = M(v);
    return true;
  }
  void Lenient(const nlohmann::json* v, Form, M* out) const {
    *out = v && v->is_object() ? M(*v) : M::object();
  }
};
template <>
struct Codec<nlohmann::json> : ObjectCodec<nlohmann::json> {};
template <>
struct Codec<nlohmann::ordered_json> : ObjectCodec<nlohmann::ordered_json> {};

const nlohmann::json& NullJson();

// A nested record M (or a list or optional list of them) written and read through the
// nested record's table Tb.
template <class M, class Tb>
struct NestedCodec {
  const Tb* table;

  template <class J>
  J Write(const M& v, Form form) const { return table->template Write<J>(v, form); }
  bool Empty(const M&) const { return false; }
  bool Strict(const nlohmann::json& v, Form form, M* out, std::string* error) const {
    if (!v.is_object()) return false;
    M read = *out;
    Status s = table->ReadStrict(v, form, &read);
    if (!s.ok()) {
      *error = s.message();
      return false;
    }
    *out = std::move(read);
    return true;
  }
  void Lenient(const nlohmann::json* v, Form form, M* out) const { table->ReadLenient(v ? *v : NullJson(), form, out); }
};

template <class S, class Tb>
struct NestedCodec<std::vector<S>, Tb> {
  const Tb* table;

  template <class J>
  J Write(const std::vector<S>& v, Form form) const {
    J out = J::array();
    for (const auto& e : v) out.push_back(table->template Write<J>(e, form));
    return out;
  }
  bool Empty(const std::vector<S>& v) const { return v.empty(); }
  bool Strict(const nlohmann::json& v, Form form, std::vector<S>* out, std::string* error) const {
    if (!v.is_array()) return false;
    std::vector<S> list;
    list.reserve(v.size());
    for (const auto& e : v) {
      S record{};
      Status s = table->ReadStrict(e, form, &record);
      if (!s.ok()) {
        *error = s.message();
        return false;
      }
      list.push_back(std::move(record));
    }
    *out = std::move(list);
    return true;
  }
  void Lenient(const nlohmann::json* v, Form form, std::vector<S>* out) const {
    out->clear();
    if (!v || !v->is_array()) return;
    for (const auto& e : *v) {
      S record{};
      table->ReadLenient(e, form, &record);
      out->push_back(std::move(record));
    }
  }
};

template <class S, class Tb>
struct NestedCodec<std::optional<std::vector<S>>, Tb> {
  const Tb* table;

  template <class J>
  J Write(const std::optional<std::vector<S>>& v, Form form) const {
    return v ? NestedCodec<std::vector<S>, Tb>{table}.template Write<J>(*v, form) : J(nullptr);
  }
  bool Empty(const std::optional<std::vector<S>>& v) const { return !v; }
  bool Strict(const nlohmann::json& v, Form form, std::optional<std::vector<S>>* out, std::string* error) const {
    std::vector<S> list;
    if (!NestedCodec<std::vector<S>, Tb>{table}.Strict(v, form, &list, error)) return false;
    *out = std::move(list);
    return true;
  }
  void Lenient(const nlohmann::json* v, Form form, std::optional<std::vector<S>>* out) const {
    if (!v || !v->is_array()) {
      out->reset();
      return;
    }
    out->emplace();
    NestedCodec<std::vector<S>, Tb>{table}.Lenient(v, form, &**out);
  }
};

Status WrongType(const char* record, const char* key);
Status NotAnObject(const char* record);

// One field: its key in each form, the member, its options and the rules of its type.
template <class R, class T, class C>
struct FieldSpec {
  const char* stored_key;
  const char* json_key;
  T R::*member;
  unsigned options;
  C codec;

  const char* Key(Form form) const { return form == Form::kStored ? stored_key : json_key; }
  bool InForm(Form form) const { return !(options & (form == Form::kStored ? kJsonOnly : kStoredOnly)); }
  bool Omits(Form form, const T& v) const {
    return (options & (form == Form::kStored ? kOmitEmptyStored : kOmitEmptyJson)) && codec.Empty(v);
  }

  template <class J>
  void Put(const R& r, Form form, J* out) const {
    if (!InForm(form) || Omits(form, r.*member)) return;
    (*out)[Key(form)] = codec.template Write<J>(r.*member, form);
  }

  // doc is an object; missing and null fields are skipped.
  Status ReadStrict(const nlohmann::json& doc, Form form, R* r, const char* record) const {
    if (!InForm(form)) return Status::OK();
    auto it = doc.find(Key(form));
    if (it == doc.end() || it->is_null()) return Status::OK();
    std::string nested_error;
    if (codec.Strict(*it, form, &(r->*member), &nested_error)) return Status::OK();
    return nested_error.empty() ? WrongType(record, Key(form)) : Status::InvalidArgument(nested_error);
  }

  void ReadLenient(const nlohmann::json& doc, Form form, R* r) const {
    if (!InForm(form)) return;
    const nlohmann::json* v = nullptr;
    if (doc.is_object()) {
      auto it = doc.find(Key(form));
      if (it != doc.end()) v = &*it;
    }
    codec.Lenient(v, form, &(r->*member));
  }
};

}  // namespace field_internal

// The fields of record R, in declaration order, with its name (for error messages) and
// its reading rule.
template <class R, class... F>
class FieldTable {
 public:
  constexpr FieldTable(const char* name, Reading reading, F... fields)
      : name_(name), reading_(reading), fields_(fields...) {}

  const char* name() const { return name_; }
  Reading reading() const { return reading_; }

  // The record in the given form, as a JSON object of type J (nlohmann::json or
  // nlohmann::ordered_json).
  template <class J = nlohmann::json>
  J Write(const R& r, Form form) const {
    J out = J::object();
    std::apply([&](const F&... f) { (f.Put(r, form, &out), ...); }, fields_);
    return out;
  }

  // Reads doc in the given form into *r under the table's reading rule. Strict: OK, or
  // InvalidArgument naming the record and the first offending field. Lenient: always OK.
  Status Read(const nlohmann::json& doc, Form form, R* r) const {
    if (reading_ == Reading::kStrict) return ReadStrict(doc, form, r);
    ReadLenient(doc, form, r);
    return Status::OK();
  }

  // The two rules themselves, whatever the table's own (a nested record is read under
  // the rule of the record that holds it).
  Status ReadStrict(const nlohmann::json& doc, Form form, R* r) const {
    if (!doc.is_object()) return field_internal::NotAnObject(name_);
    Status s;
    std::apply([&](const F&... f) { (void)((s = f.ReadStrict(doc, form, r, name_)).ok() && ...); }, fields_);
    return s;
  }
  void ReadLenient(const nlohmann::json& doc, Form form, R* r) const {
    std::apply([&](const F&... f) { (f.ReadLenient(doc, form, r), ...); }, fields_);
  }

 private:
  const char* name_;
  Reading reading_;
  std::tuple<F...> fields_;
};

// The table of record R (give R explicitly: util::Table<User>(...)).
template <class R, class... F>
constexpr FieldTable<R, F...> Table(const char* name, Reading reading, F... fields) {
  return FieldTable<R, F...>(name, reading, fields...);
}

// A field under the same key in both forms.
template <class R, class T>
constexpr auto Field(const char* key, T R::*member, unsigned options = kPlain) {
  return field_internal::FieldSpec<R, T, field_internal::Codec<T>>{key, key, member, options, {}};
}

// The record's id: "_id" in the stored form, "id" in the JSON form.
template <class R>
constexpr auto IdField(std::string R::*member, unsigned options = kPlain) {
  return field_internal::FieldSpec<R, std::string, field_internal::Codec<std::string>>{"_id", "id", member, options,
                                                                                         {}};
}

// A nested record, or a list or optional list of them, written and read through table
// (which must outlive this one: declare both as namespace-scope constants).
template <class R, class M, class Tb>
constexpr auto Nested(const char* key, M R::*member, const Tb& table, unsigned options = kPlain) {
  using Codec = field_internal::NestedCodec<M, Tb>;
  return field_internal::FieldSpec<R, M, Codec>{key, key, member, options, Codec{&table}};
}

}  // namespace velmora::util
