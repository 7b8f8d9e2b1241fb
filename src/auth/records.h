// The account records. Each has a stored form (the document in its collection, "_id" as
// the key of its id) and a JSON form (answers and seed sets, "id" as the key). Fields and
// keys follow the account collections; FromJson / FromDoc accept missing fields (they stay
// at their defaults) and refuse a field of the wrong type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// Grants one function to a set of roles.
struct AuthRoleFunction {
  std::string id;
  std::string bizCode;
  std::vector<std::string> roleIds;  // key "roleId"

  Json ToDoc() const;
  OrderedJson ToJson() const;
  static util::Status FromDoc(const Json& doc, AuthRoleFunction* out);
  static util::Status FromJson(const Json& j, AuthRoleFunction* out);
};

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

// The roles of one user.
struct UserRelation {
  std::string id;      // always written
  std::string userId;  // unique
  std::vector<std::string> roleIds;  // key "roleId"

  Json ToDoc() const;
  OrderedJson ToJson() const;
  static util::Status FromDoc(const Json& doc, UserRelation* out);
  static util::Status FromJson(const Json& j, UserRelation* out);
};

// An access token for machine clients (the "xtoken" request header).
struct AuthXtoken {
  std::string id;
  std::string xtoken;  // unique
  int64_t createTime = 0;
  std::vector<std::string> roleIds;  // key "roleIds" (plural here)

  Json ToDoc() const;
  OrderedJson ToJson() const;
  static util::Status FromDoc(const Json& doc, AuthXtoken* out);
  static util::Status FromJson(const Json& j, AuthXtoken* out);
};

}  // namespace velmora::auth
