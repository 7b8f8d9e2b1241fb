// The account records. Each has a stored form (the document in its collection, "_id" as
// the key of its id) and a JSON form (answers and seed sets, "id" as the key), both from
// the record's field table below it. Reading is strict: FromJson / FromDoc accept missing
// fields (they keep their values) and refuse a field of the wrong type with
// InvalidArgument. Records are plain values; AccountStore does the operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/field_table.h"
#include "util/status.h"

namespace velmora::auth {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr const char* kApiCollection = "VELMORA_AUTH_API";
inline constexpr const char* kFunctionApiCollection = "VELMORA_AUTH_FUNCTION_API";
inline constexpr const char* kRoleCollection = "VELMORA_AUTH_ROLE";
inline constexpr const char* kRoleFunctionCollection = "VELMORA_AUTH_ROLE_FUNCTION";
inline constexpr const char* kUserCollection = "VELMORA_AUTH_USER";
inline constexpr const char* kUserRelationCollection = "VELMORA_AUTH_USER_RELATION";
inline constexpr const char* kXtokenCollection = "VELMORA_AUTH_XTOKEN";

// The conversions every account record has, over its table.
//   ToDoc: the stored form. ToJson: the JSON form, keys in table order.
//   FromDoc / FromJson: read the form into *out; InvalidArgument naming the record and the
//   field when the input is not an object or a field has the wrong type.

// One guarded API path.
struct AuthApi {
  std::string id;
  std::string api;   // the request path exactly as the router sees it
  std::string name;
  int64_t createTime = 0;

  Json ToDoc() const;
  OrderedJson ToJson() const;
  static util::Status FromDoc(const Json& doc, AuthApi* out);
  static util::Status FromJson(const Json& j, AuthApi* out);
};

inline constexpr auto kAuthApiFields = util::Table<AuthApi>(
    "AuthApi", util::Reading::kStrict, util::IdField(&AuthApi::id, util::kOmitEmptyStored),
    util::Field("api", &AuthApi::api), util::Field("name", &AuthApi::name),
    util::Field("createTime", &AuthApi::createTime));

// A function: a business code and the API records it covers.
struct AuthFunctionApi {
  std::string id;
  std::string bizCode;
  std::vector<std::string> apiId;

  Json ToDoc() const;
  OrderedJson ToJson() const;
  static util::Status FromDoc(const Json& doc, AuthFunctionApi* out);
  static util::Status FromJson(const Json& j, AuthFunctionApi* out);
};

inline constexpr auto kAuthFunctionApiFields = util::Table<AuthFunctionApi>(
    "AuthFunctionApi", util::Reading::kStrict, util::IdField(&AuthFunctionApi::id, util::kOmitEmptyStored),
    util::Field("bizCode", &AuthFunctionApi::bizCode), util::Field("apiId", &AuthFunctionApi::apiId));

struct AuthRole {
  std::string id;
  std::string name;
  std::string description;
  int64_t createTime = 0;

  Json ToDoc() const;
  OrderedJson ToJson() const;  // name and description omitted when empty
  static util::Status FromDoc(const Json& doc, AuthRole* out);
  static util::Status FromJson(const Json& j, AuthRole* out);
};

inline constexpr auto kAuthRoleFields = util::Table<AuthRole>(
    "AuthRole", util::Reading::kStrict, util::IdField(&AuthRole::id, util::kOmitEmptyStored),
    util::Field("name", &AuthRole::name, util::kOmitEmptyJson),
    util::Field("description", &AuthRole::description, util::kOmitEmptyJson),
    util::Field("createTime", &AuthRole::createTime));

// Grants one function to a set of roles.
struct AuthRoleFunction {
  std::string id;
  std::string bizCode;
  std::vector<std::string> roleIds;

  Json ToDoc() const;
  OrderedJson ToJson() const;
  static util::Status FromDoc(const Json& doc, AuthRoleFunction* out);
  static util::Status FromJson(const Json& j, AuthRoleFunction* out);
};

inline constexpr auto kAuthRoleFunctionFields = util::Table<AuthRoleFunction>(
    "AuthRoleFunction", util::Reading::kStrict, util::IdField(&AuthRoleFunction::id, util::kOmitEmptyStored),
    util::Field("bizCode", &AuthRoleFunction::bizCode), util::Field("roleId", &AuthRoleFunction::roleIds));

struct User {
  std::string id;
  std::string name;
  std::string password;      // bcrypt hash; emptied before a record leaves the server
  std::string email;         // login name, unique
  std::string phone;
  int64_t createTime = 0;
  std::string description;
  std::string initPassword;  // only in the answer that creates the user
  bool needUpdatePassword = false;
  bool enabled = false;
  OrderedJson extra = OrderedJson::object();  // per-answer additions, never stored

  Json ToDoc() const;
  // password omitted when empty, needUpdatePassword and enabled when false; extra always.
  OrderedJson ToJson() const;
  static util::Status FromDoc(const Json& doc, User* out);
  static util::Status FromJson(const Json& j, User* out);
};

inline constexpr auto kUserFields = util::Table<User>(
    "User", util::Reading::kStrict, util::IdField(&User::id, util::kOmitEmptyStored),
    util::Field("name", &User::name), util::Field("password", &User::password, util::kOmitEmptyJson),
    util::Field("email", &User::email), util::Field("phone", &User::phone),
    util::Field("createTime", &User::createTime), util::Field("description", &User::description),
    util::Field("initPassword", &User::initPassword),
    util::Field("needUpdatePassword", &User::needUpdatePassword, util::kOmitEmptyJson),
    util::Field("enabled", &User::enabled, util::kOmitEmptyJson),
    util::Field("extra", &User::extra, util::kJsonOnly));

// The roles of one user.
struct UserRelation {
  std::string id;      // always written
  std::string userId;  // unique
  std::vector<std::string> roleIds;

  Json ToDoc() const;
  OrderedJson ToJson() const;
  static util::Status FromDoc(const Json& doc, UserRelation* out);
  static util::Status FromJson(const Json& j, UserRelation* out);
};

inline constexpr auto kUserRelationFields = util::Table<UserRelation>(
    "UserRelation", util::Reading::kStrict, util::IdField(&UserRelation::id),
    util::Field("userId", &UserRelation::userId), util::Field("roleId", &UserRelation::roleIds));

// An access token for machine clients (the "xtoken" request header).
struct AuthXtoken {
  std::string id;
  std::string xtoken;  // unique
  int64_t createTime = 0;
  std::vector<std::string> roleIds;

  Json ToDoc() const;
  OrderedJson ToJson() const;
  static util::Status FromDoc(const Json& doc, AuthXtoken* out);
  static util::Status FromJson(const Json& j, AuthXtoken* out);
};

// The key of the roles is plural here, singular in the grant and the relation.
inline constexpr auto kAuthXtokenFields = util::Table<AuthXtoken>(
    "AuthXtoken", util::Reading::kStrict, util::IdField(&AuthXtoken::id, util::kOmitEmptyStored),
    util::Field("xtoken", &AuthXtoken::xtoken), util::Field("createTime", &AuthXtoken::createTime),
    util::Field("roleIds", &AuthXtoken::roleIds));

}  // namespace velmora::auth
