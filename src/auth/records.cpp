#include "auth/records.h"

#include "core/strings.h"

namespace velmora::auth {

using util::Status;

namespace {

// Reads optional fields of a record, remembering the first one of the wrong type.
class Reader {
 public:
  Reader(const Json& j, const char* record) : j_(j), record_(record) {
    if (!j_.is_object()) bad_ = Sprintf("%s: not an object", record_);
  }
  void Str(const char* key, std::string* out) {
    const Json* v = Find(key);
    if (!v) return;
    if (v->is_string()) *out = v->get<std::string>(); else Bad(key);
  }
  void Int(const char* key, int64_t* out) {
    const Json* v = Find(key);
    if (!v) return;
    if (v->is_number_integer()) *out = v->get<int64_t>(); else Bad(key);
  }
  void Bool(const char* key, bool* out) {
    const Json* v = Find(key);
    if (!v) return;
    if (v->is_boolean()) *out = v->get<bool>(); else Bad(key);
  }
  void Strs(const char* key, std::vector<std::string>* out) {
    const Json* v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Bad(key);
    out->clear();
    for (const auto& e : *v) {
      if (!e.is_string()) return Bad(key);
      out->push_back(e.get<std::string>());
    }
  }
  void Obj(const char* key, OrderedJson* out) {
    const Json* v = Find(key);
    if (!v) return;
    if (v->is_object()) *out = OrderedJson::parse(v->dump()); else Bad(key);
  }
  Status status() const { return bad_.empty() ? Status::OK() : Status::InvalidArgument(bad_); }

 private:
  const Json* Find(const char* key) {
    if (!bad_.empty()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Bad(const char* key) { bad_ = Sprintf("%s: field %s has the wrong type", record_, key); }

  const Json& j_;
  const char* record_;
  std::string bad_;
};

// "_id" omitted when empty.
void PutId(Json& doc, const std::string& id) {
  if (!id.empty()) doc["_id"] = id;
}

}  // namespace

// ---- AuthApi ----

Json AuthApi::ToDoc() const {
  Json d = Json::object();
  PutId(d, id);
  d["api"] = api;
  d["name"] = name;
  d["createTime"] = createTime;
  return d;
}

OrderedJson AuthApi::ToJson() const {
  return OrderedJson{{"id", id}, {"api", api}, {"name", name}, {"createTime", createTime}};
}

Status AuthApi::FromDoc(const Json& doc, AuthApi* out) {
  Reader r(doc, "AuthApi");
  r.Str("_id", &out->id);
  r.Str("api", &out->api);
  r.Str("name", &out->name);
  r.Int("createTime", &out->createTime);
  return r.status();
}

Status AuthApi::FromJson(const Json& j, AuthApi* out) {
  Reader r(j, "AuthApi");
  r.Str("id", &out->id);
  r.Str("api", &out->api);
  r.Str("name", &out->name);
  r.Int("createTime", &out->createTime);
  return r.status();
}

// ---- AuthFunctionApi ----

Json AuthFunctionApi::ToDoc() const {
  Json d = Json::object();
  PutId(d, id);
  d["bizCode"] = bizCode;
  d["apiId"] = apiId;
  return d;
}

OrderedJson AuthFunctionApi::ToJson() const {
  return OrderedJson{{"id", id}, {"bizCode", bizCode}, {"apiId", apiId}};
}

Status AuthFunctionApi::FromDoc(const Json& doc, AuthFunctionApi* out) {
  Reader r(doc, "AuthFunctionApi");
  r.Str("_id", &out->id);
  r.Str("bizCode", &out->bizCode);
  r.Strs("apiId", &out->apiId);
  return r.status();
}

Status AuthFunctionApi::FromJson(const Json& j, AuthFunctionApi* out) {
  Reader r(j, "AuthFunctionApi");
  r.Str("id", &out->id);
  r.Str("bizCode", &out->bizCode);
  r.Strs("apiId", &out->apiId);
  return r.status();
}

// ---- AuthRole ----

Json AuthRole::ToDoc() const {
  Json d = Json::object();
  PutId(d, id);
  d["name"] = name;
  d["description"] = description;
  d["createTime"] = createTime;
  return d;
}

OrderedJson AuthRole::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  if (!name.empty()) j["name"] = name;
  if (!description.empty()) j["description"] = description;
  j["createTime"] = createTime;
  return j;
}

Status AuthRole::FromDoc(const Json& doc, AuthRole* out) {
  Reader r(doc, "AuthRole");
  r.Str("_id", &out->id);
  r.Str("name", &out->name);
  r.Str("description", &out->description);
  r.Int("createTime", &out->createTime);
  return r.status();
}

Status AuthRole::FromJson(const Json& j, AuthRole* out) {
  Reader r(j, "AuthRole");
  r.Str("id", &out->id);
  r.Str("name", &out->name);
  r.Str("description", &out->description);
  r.Int("createTime", &out->createTime);
  return r.status();
}

// ---- AuthRoleFunction ----

Json AuthRoleFunction::ToDoc() const {
  Json d = Json::object();
  PutId(d, id);
  d["bizCode"] = bizCode;
  d["roleId"] = roleIds;
  return d;
}

OrderedJson AuthRoleFunction::ToJson() const {
  return OrderedJson{{"id", id}, {"bizCode", bizCode}, {"roleId", roleIds}};
}

Status AuthRoleFunction::FromDoc(const Json& doc, AuthRoleFunction* out) {
  Reader r(doc, "AuthRoleFunction");
  r.Str("_id", &out->id);
  r.Str("bizCode", &out->bizCode);
  r.Strs("roleId", &out->roleIds);
  return r.status();
}

Status AuthRoleFunction::FromJson(const Json& j, AuthRoleFunction* out) {
  Reader r(j, "AuthRoleFunction");
  r.Str("id", &out->id);
  r.Str("bizCode", &out->bizCode);
  r.Strs("roleId", &out->roleIds);
  return r.status();
}

// ---- User ----

Json User::ToDoc() const {
  Json d = Json::object();
  PutId(d, id);
  d["name"] = name;
  d["password"] = password;
  d["email"] = email;
  d["phone"] = phone;
  d["createTime"] = createTime;
  d["description"] = description;
  d["initPassword"] = initPassword;
  d["needUpdatePassword"] = needUpdatePassword;
  d["enabled"] = enabled;
  return d;
}

OrderedJson User::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["name"] = name;
  if (!password.empty()) j["password"] = password;
  j["email"] = email;
  j["phone"] = phone;
  j["createTime"] = createTime;
  j["description"] = description;
  j["initPassword"] = initPassword;
  if (needUpdatePassword) j["needUpdatePassword"] = true;
  if (enabled) j["enabled"] = true;
  j["extra"] = extra.is_object() ? extra : OrderedJson::object();
  return j;
}

namespace {
void ReadUser(Reader& r, User* out) {
  r.Str("name", &out->name);
  r.Str("password", &out->password);
  r.Str("email", &out->email);
  r.Str("phone", &out->phone);
  r.Int("createTime", &out->createTime);
  r.Str("description", &out->description);
  r.Str("initPassword", &out->initPassword);
  r.Bool("needUpdatePassword", &out->needUpdatePassword);
  r.Bool("enabled", &out->enabled);
}
}  // namespace

Status User::FromDoc(const Json& doc, User* out) {
  Reader r(doc, "User");
  r.Str("_id", &out->id);
  ReadUser(r, out);
  return r.status();
}

Status User::FromJson(const Json& j, User* out) {
  Reader r(j, "User");
  r.Str("id", &out->id);
  ReadUser(r, out);
  r.Obj("extra", &out->extra);
  return r.status();
}

// ---- UserRelation ----

Json UserRelation::ToDoc() const {
  return Json{{"_id", id}, {"userId", userId}, {"roleId", roleIds}};
}

OrderedJson UserRelation::ToJson() const {
  return OrderedJson{{"id", id}, {"userId", userId}, {"roleId", roleIds}};
}

Status UserRelation::FromDoc(const Json& doc, UserRelation* out) {
  Reader r(doc, "UserRelation");
  r.Str("_id", &out->id);
  r.Str("userId", &out->userId);
  r.Strs("roleId", &out->roleIds);
  return r.status();
}

Status UserRelation::FromJson(const Json& j, UserRelation* out) {
  Reader r(j, "UserRelation");
  r.Str("id", &out->id);
  r.Str("userId", &out->userId);
  r.Strs("roleId", &out->roleIds);
  return r.status();
}

// ---- AuthXtoken ----

Json AuthXtoken::ToDoc() const {
  Json d = Json::object();
  PutId(d, id);
  d["xtoken"] = xtoken;
  d["createTime"] = createTime;
  d["roleIds"] = roleIds;
  return d;
}

OrderedJson AuthXtoken::ToJson() const {
  return OrderedJson{{"id", id}, {"xtoken", xtoken}, {"createTime", createTime}, {"roleIds", roleIds}};
}

Status AuthXtoken::FromDoc(const Json& doc, AuthXtoken* out) {
  Reader r(doc, "AuthXtoken");
  r.Str("_id", &out->id);
  r.Str("xtoken", &out->xtoken);
  r.Int("createTime", &out->createTime);
  r.Strs("roleIds", &out->roleIds);
  return r.status();
}

Status AuthXtoken::FromJson(const Json& j, AuthXtoken* out) {
  Reader r(j, "AuthXtoken");
  r.Str("id", &out->id);
  r.Str("xtoken", &out->xtoken);
  r.Int("createTime", &out->createTime);
  r.Strs("roleIds", &out->roleIds);
  return r.status();
}

}  // namespace velmora::auth
