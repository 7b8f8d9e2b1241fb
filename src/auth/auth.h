// Accounts: what the start-up sequence uses.
//
//   std::shared_ptr<store::DocumentStore> db = ...;   // the account database handle
//   std::shared_ptr<auth::AuthService> accounts;
//   Status s = auth::StartAuth(db, auth::AuthSettings::FromConfigs(CONFIGS), &accounts);
//   if (!s.ok()) ...;                                  // start-up stops with s.message()
//   Handler guard = auth::MakeAuthRequired(accounts);  // the access check of guarded routes
//   auth::RegisterAccountRoutes(router, accounts, guard);   // the six account routes
//   g.POST("/apps/list", guard, ListAppService);      // any guarded route
//
// StartAuth runs the account part of start-up in its order: the key-value store under
// LedisDir (database 0), the expiring tables, PrepareAuthData (indexes and seed sets), and
// a WARNING when the stored administrator still has the built-in default password. There
// is no process-wide account object: start-up passes the AuthService and the guard to the
// route families that need them.
//
// What lives in this folder: the account store and its seed data (account_store, seed_data,
// records), the login attempts and expiring tables, passwords and the pool that hashes
// them (password_pool), the account logic
// (auth_service), the account services and the access check (account_routes), and the
// account's named failures (errors). The key-value store of sessions is store/kv_store; the
// cookie and client-address readers are net/request_helpers.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/account_routes.h"
#include "auth/auth_service.h"
#include "auth/password.h"
#include "auth/seed_data.h"
#include "core/config.h"
#include "store/document_store.h"
#include "util/clock.h"
#include "util/status.h"

namespace velmora::auth {

// Everything the account start-up takes from the configuration (tests fill it directly).
struct AuthSettings {
  std::string kv_dir;                        // LedisDir
  SeedSettings seeds;                        // AdminEmail, AdminPassword, TestToken, XToken
  std::string builtin_admin_password;        // the default of AdminPassword, for the warning
  std::vector<std::string> trusted_proxies;  // TrustedProxies, split at commas
  int bcrypt_cost = kBcryptCost;
  std::shared_ptr<const util::Clock> clock;  // null: the system clocks
  size_t permission_cache_entries = kPermissionCacheEntries;  // PermissionCacheEntries
  size_t password_threads = 0;                                // PasswordThreads
  size_t password_queue_depth = kPasswordQueueDepth;          // PasswordQueueDepth
  // A test's stand-in for the password check (see AuthService::Options); null: bcrypt.
  std::function<bool(std::string_view password, const std::string& hash)> check_password;

  // The settings of a configuration record (production bcrypt cost, system clocks).
  static AuthSettings FromConfigs(const ServiceConfigs& cfg);
};

// Opens the key-value store, builds the caches and runs PrepareAuthData; on success *out is
// a ready AuthService (shared by every route family). On failure *out is untouched and the
// Status names the step that failed (never a password); the server does not start.
util::Status StartAuth(std::shared_ptr<store::DocumentStore> db, const AuthSettings& settings,
                       std::shared_ptr<AuthService>* out);

// *matches = whether the stored administrator's hash matches password. NotFound when no
// administrator is stored (then *matches is false). Costs one bcrypt check.
util::Status AdminHasPassword(AccountStore& accounts, const std::string& password, bool* matches);

}  // namespace velmora::auth
