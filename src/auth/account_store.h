// AccountStore: the record operations on the seven account collections of the document
// store, and the start-up work on them (indexes, seed data). Not-found follows each
// operation's contract: list lookups answer empty lists, FindUserByEmail answers
// UserNotFoundError, single-record lookups pass the store's NotFound on. Thread-safe (the
// document store is; DeleteRoleByName holds its own lock).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/errors.h"
#include "auth/records.h"
#include "store/document_store.h"
#include "util/clock.h"

namespace velmora::auth {

using util::Status;

class AccountStore {
 public:
  // bcrypt_cost is the cost of every hash this store makes (10 in production).
  AccountStore(std::shared_ptr<store::DocumentStore> db, std::shared_ptr<const util::Clock> clock,
               int bcrypt_cost);

  store::DocumentStore& db() { return *db_; }
  int bcrypt_cost() const { return bcrypt_cost_; }

  // ---- AuthApi ----
  // Every record whose id is one of ids (none found: empty list, OK).
  Status FindApisByIds(const std::vector<std::string>& ids, std::vector<AuthApi>* out);
  Status InsertApi(const AuthApi& api);
  Status FindApiById(const std::string& id, AuthApi* out);
  Status FindApiByApi(const std::string& path, AuthApi* out);
  Status DeleteApi(const std::string& id);

  // ---- AuthFunctionApi ----
  Status FindFunctionByBizCode(const std::string& biz_code, AuthFunctionApi* out);
  // When a record with this id is stored, adds each of the given API ids that its apiId
  // does not list yet (one update per id, stopping at the first error); otherwise inserts it.
  Status InsertFunction(const AuthFunctionApi& fn);
  // The api paths of the function's API records; an unknown function answers an empty list.
  Status FunctionCheckAuth(const std::string& biz_code, std::vector<std::string>* paths);
  Status DeleteFunctionById(const std::string& id);

  // ---- AuthRole ----
  Status FindRoleById(const std::string& id, AuthRole* out);
  Status InsertRole(const AuthRole& role);
  Status FindRoleByName(const std::string& name, AuthRole* out);
  // Removes the first role of that name, under a lock shared by every caller.
  Status DeleteRoleByName(const std::string& name);

  // ---- AuthRoleFunction ----
  // The bizCode of every grant naming any of the role ids (none: empty list).
  Status GetBizCodesByRoleIds(const std::vector<std::string>& role_ids, std::vector<std::string>* codes);
  // Every API path granted to any of the role ids, each once, in no particular order.
  Status RoleFunctionCheckAuth(const std::vector<std::string>& role_ids, std::vector<std::string>* paths);
  Status InsertRoleFunction(const AuthRoleFunction& grant);

  // ---- User ----
  // UserNotFoundError when no user has this e-mail; the record's extra is an empty object.
  Status FindUserByEmail(const std::string& email, User* out);
  Status FindUserById(const std::string& id, User* out);
  // Sets createTime to now, enabled and needUpdatePassword to true, and inserts.
  Status AddUser(User* user);
  Status InsertUser(const User& user);
  // user->password holds the new plain password on entry: it is replaced by its hash,
  // initPassword is emptied, and the stored record with this id is replaced by *user.
  Status UpdateUserPassword(User* user);
  // As UpdateUserPassword for a user->password that is a bcrypt hash already (made on the
  // password pool): initPassword is emptied and the stored record is replaced by *user.
  Status ReplaceUserWithHash(User* user);

  // ---- UserRelation ----
  Status GetRoles(const std::string& user_id, UserRelation* out);
  // GetRoles' error (NotFound included) is returned; no role ids answer an empty list.
  Status RelationCheckAuth(const std::string& user_id, std::vector<std::string>* paths);
  // Gives the relation a new id and inserts it.
  Status AddRelation(UserRelation* relation);
  Status InsertRelation(const UserRelation& relation);

  // ---- AuthXtoken ----
  Status FindXtoken(const std::string& token, AuthXtoken* out);
  // An unknown token answers an empty list and OK.
  Status XtokenCheckAuth(const std::string& token, std::vector<std::string>* paths);
  Status InsertXtoken(const AuthXtoken& token);

  // The six unique sparse indexes; the first error is returned.
  Status EnsureIndexes();

 private:
  template <typename R>
  Status FindOne(const char* collection, const Json& selector, R* out);

  std::shared_ptr<store::DocumentStore> db_;
  std::shared_ptr<const util::Clock> clock_;
  int bcrypt_cost_;
  std::mutex role_delete_mu_;
};

}  // namespace velmora::auth
