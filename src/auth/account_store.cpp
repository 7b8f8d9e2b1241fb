#include "auth/account_store.h"

#include <set>

#include "auth/password.h"
#include "util/ids.h"

namespace velmora::auth {

AccountStore::AccountStore(std::shared_ptr<store::DocumentStore> db, std::shared_ptr<const util::Clock> clock,
                           int bcrypt_cost)
    : db_(std::move(db)), clock_(std::move(clock)), bcrypt_cost_(bcrypt_cost) {}

// The shared single-record lookup. *out is reset only after a hit, so a failed lookup leaves the
// caller's value alone, and a hit does not mix with values from an earlier use.
template <typename R>
Status AccountStore::FindOne(const char* collection, const Json& selector, R* out) {
  Json doc;
  Status s = db_->FindOne(collection, selector, &doc);
  if (!s.ok()) return s;
  *out = R{};
  return R::FromDoc(doc, out);
}

// ---- AuthApi ----

Status AccountStore::FindApisByIds(const std::vector<std::string>& ids, std::vector<AuthApi>* out) {
  out->clear();
  // No ids means no query. Ids without a record are skipped silently: for a and b with only a
  // stored, the result holds one record.
  if (ids.empty()) return Status::OK();
  std::vector<Json> docs;
  Status s = db_->FindFieldIn(kApiCollection, Json{{"_id", Json{{"$in", ids}}}}, &docs);
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return s;
  for (const auto& d : docs) {
    AuthApi a;
    // One unreadable document fails the whole call, and out then holds just the records before it,
    // so callers must check the status first.
    if (Status r = AuthApi::FromDoc(d, &a); !r.ok()) return r;
    out->push_back(std::move(a));
  }
  return Status::OK();
}

Status AccountStore::InsertApi(const AuthApi& api) { return db_->Insert(kApiCollection, api.ToDoc()); }

Status AccountStore::FindApiById(const std::string& id, AuthApi* out) {
  return FindOne(kApiCollection, Json{{"_id", id}}, out);
}

Status AccountStore::FindApiByApi(const std::string& path, AuthApi* out) {
  return FindOne(kApiCollection, Json{{"api", path}}, out);
}

Status AccountStore::DeleteApi(const std::string& id) { return db_->Delete(kApiCollection, id); }

// ---- AuthFunctionApi ----

Status AccountStore::FindFunctionByBizCode(const std::string& biz_code, AuthFunctionApi* out) {
  return FindOne(kFunctionApiCollection, Json{{"bizCode", biz_code}}, out);
}

Status AccountStore::InsertFunction(const AuthFunctionApi& fn) {
  bool exists = false;
  // An empty id cannot match a stored record, so exists stays false and the function is inserted.
  if (!fn.id.empty()) {
    Status s = db_->CheckDoc(kFunctionApiCollection, fn.id, &exists);
    if (!s.ok()) return s;
  }
  if (!exists) return db_->Insert(kFunctionApiCollection, fn.ToDoc());
  // $addToSet: an id already listed is not listed twice, so re-seeding changes nothing.
  for (const auto& api_id : fn.apiId) {
    // Only apiId grows; other fields of fn are not written to the stored record. With 1 and 2
    // stored, passing 2 and 3 leaves 1, 2 and 3. After an error the earlier additions stay, and a
    // repeat call completes the rest.
    Status s = db_->Update(kFunctionApiCollection, fn.id, Json{{"$addToSet", Json{{"apiId", api_id}}}});
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status AccountStore::FunctionCheckAuth(const std::string& biz_code, std::vector<std::string>* paths) {
  paths->clear();
  AuthFunctionApi fn;
  Status s = FindFunctionByBizCode(biz_code, &fn);
  // A grant may name a function that has no record. It then adds no paths, and
  // RoleFunctionCheckAuth carries on with the other codes.
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return s;
  std::vector<AuthApi> apis;
  s = FindApisByIds(fn.apiId, &apis);
  if (!s.ok()) return s;
  for (auto& a : apis) paths->push_back(std::move(a.api));
  return Status::OK();
}

Status AccountStore::DeleteFunctionById(const std::string& id) { return db_->Delete(kFunctionApiCollection, id); }

// ---- AuthRole ----

Status AccountStore::FindRoleById(const std::string& id, AuthRole* out) {
  return FindOne(kRoleCollection, Json{{"_id", id}}, out);
}

Status AccountStore::InsertRole(const AuthRole& role) { return db_->Insert(kRoleCollection, role.ToDoc()); }

Status AccountStore::FindRoleByName(const std::string& name, AuthRole* out) {
  return FindOne(kRoleCollection, Json{{"name", name}}, out);
}

Status AccountStore::DeleteRoleByName(const std::string& name) {
  // Holds the lookup and the delete together, so two callers on this store cannot both pick the
  // same role. Role names have no unique index, so one call removes one role even if others share
  // the name.
  std::lock_guard lock(role_delete_mu_);
  AuthRole role;
  Status s = FindRoleByName(name, &role);
  if (!s.ok()) return s;
  return db_->Delete(kRoleCollection, role.id);
}

// ---- AuthRoleFunction ----

Status AccountStore::GetBizCodesByRoleIds(const std::vector<std::string>& role_ids,
                                          std::vector<std::string>* codes) {
  codes->clear();
  if (role_ids.empty()) return Status::OK();
  std::vector<Json> docs;
  // Each grant is one document, matched when its roleId holds at least one of the given ids.
  Status s = db_->FindFieldIn(kRoleFunctionCollection, Json{{"roleId", Json{{"$in", role_ids}}}}, &docs);
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return s;
  for (const auto& d : docs) {
    AuthRoleFunction g;
    if (Status r = AuthRoleFunction::FromDoc(d, &g); !r.ok()) return r;
    codes->push_back(std::move(g.bizCode));
  }
  return Status::OK();
}

Status AccountStore::RoleFunctionCheckAuth(const std::vector<std::string>& role_ids,
                                           std::vector<std::string>* paths) {
  paths->clear();
  std::vector<std::string> codes;
  Status s = GetBizCodesByRoleIds(role_ids, &codes);
  if (!s.ok()) return s;
  // Repeated codes are dropped first, since each code costs up to two store lookups. The second
  // set merges paths that several functions share: /a and /b from one code and /b from another
  // give /a and /b.
  std::set<std::string> code_set(codes.begin(), codes.end());
  std::set<std::string> path_set;
  for (const auto& code : code_set) {
    std::vector<std::string> got;
    s = FunctionCheckAuth(code, &got);
    // paths is filled only at the very end, so after an error it is empty and never a partial list
    // of grants.
    if (!s.ok()) return s;
    path_set.insert(got.begin(), got.end());
  }
  paths->assign(path_set.begin(), path_set.end());
  return Status::OK();
}

Status AccountStore::InsertRoleFunction(const AuthRoleFunction& grant) {
  return db_->Insert(kRoleFunctionCollection, grant.ToDoc());
}

// ---- User ----

Status AccountStore::FindUserByEmail(const std::string& email, User* out) {
  Status s = FindOne(kUserCollection, Json{{"email", email}}, out);
  // Translated so that callers can recognise an unknown user by name; LoginService answers it like
  // a wrong password. FindUserById passes the plain NotFound on.
  if (s.IsNotFound()) return Status::Because(UserNotFoundError);
  if (!s.ok()) return s;
  out->extra = OrderedJson::object();
  return Status::OK();
}

Status AccountStore::FindUserById(const std::string& id, User* out) {
  return FindOne(kUserCollection, Json{{"_id", id}}, out);
}

// Overwrites these three fields whatever the caller set. The id and password are stored as they
// stand, since nothing is generated or hashed here. InsertUser stores the whole record unchanged.
Status AccountStore::AddUser(User* user) {
  user->createTime = clock_->UnixSeconds();
  user->enabled = true;
  user->needUpdatePassword = true;
  return db_->Insert(kUserCollection, user->ToDoc());
}

Status AccountStore::InsertUser(const User& user) { return db_->Insert(kUserCollection, user.ToDoc()); }

Status AccountStore::UpdateUserPassword(User* user) {
  std::string hash;
  // Hashes into a separate string, so a failure leaves both *user and the stored record as they
  // were. Calling this again without setting a new plain password would hash the hash.
  Status s = HashPassword(user->password, bcrypt_cost_, &hash);
  if (!s.ok()) return s;
  user->password = std::move(hash);
  return ReplaceUserWithHash(user);
}

Status AccountStore::ReplaceUserWithHash(User* user) {
  user->initPassword.clear();
  // The whole record is written, not just the password, so *user must be fully loaded beforehand;
  // a field left blank in it is blank in the store afterwards. The record is addressed by
  // user->id, so the _id is taken out of the replacement.
  Json doc = user->ToDoc();
  doc.erase("_id");
  return db_->Update(kUserCollection, user->id, doc);
}

// ---- UserRelation ----

Status AccountStore::GetRoles(const std::string& user_id, UserRelation* out) {
  return FindOne(kUserRelationCollection, Json{{"userId", user_id}}, out);
}

Status AccountStore::RelationCheckAuth(const std::string& user_id, std::vector<std::string>* paths) {
  paths->clear();
  UserRelation rel;
  Status s = GetRoles(user_id, &rel);
  if (!s.ok()) return s;
  if (rel.roleIds.empty()) return Status::OK();
  return RoleFunctionCheckAuth(rel.roleIds, paths);
}

Status AccountStore::AddRelation(UserRelation* relation) {
  // Overwrites any id the caller set, and the new one stays in *relation even when the insert
  // fails. InsertRelation keeps the given id.
  relation->id = util::GenUniqueString(16);
  return db_->Insert(kUserRelationCollection, relation->ToDoc());
}

Status AccountStore::InsertRelation(const UserRelation& relation) {
  return db_->Insert(kUserRelationCollection, relation.ToDoc());
}

// ---- AuthXtoken ----

Status AccountStore::FindXtoken(const std::string& token, AuthXtoken* out) {
  return FindOne(kXtokenCollection, Json{{"xtoken", token}}, out);
}

Status AccountStore::XtokenCheckAuth(const std::string& token, std::vector<std::string>* paths) {
  paths->clear();
  AuthXtoken t;
  Status s = FindXtoken(token, &t);
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return s;
  // A token carries its role ids itself, so no user or relation is read. An empty list of roles
  // ends in an empty list of paths.
  return RoleFunctionCheckAuth(t.roleIds, paths);
}

Status AccountStore::InsertXtoken(const AuthXtoken& token) { return db_->Insert(kXtokenCollection, token.ToDoc()); }

// ---- Indexes ----

Status AccountStore::EnsureIndexes() {
  // The index on the grants' bizCode allows one grant record per code, so roles sharing a function
  // have to be listed in that one record.
  const std::pair<const char*, const char*> indexes[] = {
      {kApiCollection, "api"},
      {kFunctionApiCollection, "bizCode"},
      {kRoleFunctionCollection, "bizCode"},
      {kUserCollection, "email"},
      {kUserRelationCollection, "userId"},
      {kXtokenCollection, "xtoken"},
  };
  for (const auto& [collection, key] : indexes) {
    store::IndexSpec spec;
    spec.keys = {key};
    // Unique and sparse together: two records with the same key are refused, while records lacking
    // the key are left out of the index and do not clash. With drop_dups off, duplicates already
    // stored are not deleted to make the index fit.
    spec.unique = true;
    spec.sparse = true;
    spec.background = false;
    spec.drop_dups = false;
    Status s = db_->EnsureIndex(collection, spec);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace velmora::auth
