// Accounts: what the start-up sequence and the route table use.
//
//   std::shared_ptr<store::DocumentStore> db = ...;   // the account database handle
//   if (auto err = auth::OpenAuth(db, CONFIGS)) { log::Critical(*err); return 1; }
//   auth::RegisterAccountRoutes(router);               // the six account routes
//   g.POST("/apps/list", auth::AuthRequired, ListAppService);   // any guarded route
//
// OpenAuth runs the account part of start-up in its order: the key-value store under
// LedisDir (database 0), the expiring tables, PrepareAuthData (indexes and seed sets), and
// a WARNING when the stored administrator still has the built-in default password. It
// makes the process-wide AuthService that AuthRequired and the account routes use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/account_routes.h"
#include "auth/auth_service.h"
#include "auth/password.h"
#include "auth/seed_data.h"
#include "core/config.h"
#include "core/request.h"
#include "core/response.h"
#include "net/router.h"
#include "store/document_store.h"

namespace velmora::auth {

// Everything the account start-up takes from the configuration (tests fill it directly).
struct AuthSettings {
  std::string kv_dir;                       // LedisDir
  SeedSettings seeds;                       // AdminEmail, AdminPassword, TestToken, XToken
  std::string builtin_admin_password;       // the default of AdminPassword, for the warning
  std::vector<std::string> trusted_proxies; // TrustedProxies, split at commas
  int bcrypt_cost = kBcryptCost;
  std::shared_ptr<const util::Clock> clock;       // null: the system clocks

  static AuthSettings FromConfigs(const ServiceConfigs& cfg);
};

// Opens the key-value store, builds the caches and runs PrepareAuthData; *out is a ready
// AuthService. The error names the step that failed (never a password).
Status StartAuth(std::shared_ptr<store::DocumentStore> db, const AuthSettings& settings,
                 std::shared_ptr<AuthService>* out);

// Whether the stored administrator's hash still matches password (NotFound: no admin).
Status AdminHasPassword(AccountStore& store, const std::string& password, bool* matches);

// StartAuth on the configuration, kept as the process-wide AuthService. Call once at
// start-up, before the routes are registered. The error text stops start-up.
std::optional<std::string> OpenAuth(std::shared_ptr<store::DocumentStore> db, const ServiceConfigs& cfg);

// The process-wide AuthService; null before OpenAuth.
std::shared_ptr<AuthService> Instance();

// The access check in front of every guarded route, on the process-wide AuthService
// (answers 500 when OpenAuth has not run).
void AuthRequired(Request& req, Response& res);

// The six account routes on the process-wide AuthService ("/users/add" guarded).
void RegisterAccountRoutes(net::Router& router);

}  // namespace velmora::auth
