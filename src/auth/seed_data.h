// The seed data of the account store and PrepareAuthData, run at every start: the six
// indexes, then the seven seed sets. Every seeded record has a fixed id (a name-based UUID
// of a fixed namespace), the same in every installation, so a restart finds its own records
// and inserts nothing new; a duplicate key leaves the stored record as it is (a changed
// administrator password survives).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/account_store.h"

namespace velmora::auth {

struct SeedSettings {
  std::string admin_email;     // also the administrator's name
  std::string admin_password;  // plain; only its bcrypt hash is stored
  std::string test_token;      // empty: not seeded
  std::string x_token;         // the peer access token (32 hex digits); empty: not seeded
};

// The fixed id of a seeded record named by name ("api:/apps/list", "role:Administrator").
std::string SeedId(std::string_view name);

// The API paths granted to the Administrator role: the 42 content paths and "/users/add".
const std::vector<std::string>& SeededApiPaths();

inline constexpr const char* kAdminBizCode = "02";
std::string AdministratorRoleId();
std::string AdministratorUserId();

// Creates the indexes and executes the seed sets "Api", "FunctionApi", "Role",
// "RoleFunction", "User", "UserRelation" and "Xtoken". The first error other than a
// duplicate key is returned (start-up stops).
Status PrepareAuthData(AccountStore& store, const SeedSettings& settings);

}  // namespace velmora::auth
