// AuthService: the account logic between the account services and the stores. One object
// holds everything the process shares: the account store, the key-value store of sessions
// and reset tokens, the expiring tables ("login_attempt", "XtokenCache", "CookieCache"),
// the failed-login counter and the clock. The server makes one at start-up (StartAuth in
// auth/auth.h); tests make their own. Every operation answers a util::Status: the outcomes
// callers tell apart are the named failures of auth/errors.h (s.Is(LoginBadError)), store
// failures keep their kinds. Every operation is thread-safe and may block (store calls,
// bcrypt): call it from the worker pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "auth/account_store.h"
#include "auth/errors.h"
#include "auth/expiring_table.h"
#include "auth/login_attempts.h"
#include "auth/records.h"
#include "store/kv_store.h"
#include "util/clock.h"
#include "util/status.h"

namespace velmora::auth {

inline constexpr const char* kCookieName = "vlsession";
inline constexpr const char* kSessionKeyPrefix = "kestro-cloud::cookie::";
inline constexpr const char* kResetTokenKeyPrefix = "x_update_token::";
inline constexpr int64_t kSessionSeconds = 2592000;     // 30 days
inline constexpr int64_t kResetTokenSeconds = 108000;   // 30 hours
inline constexpr int64_t kRenewAfterSeconds = 1800;     // per session
inline constexpr int64_t kPermissionCacheSeconds = 600;

inline constexpr const char* kLoginAttemptTable = "login_attempt";
inline constexpr const char* kXtokenCacheTable = "XtokenCache";
inline constexpr const char* kCookieCacheTable = "CookieCache";

using PathSet = std::unordered_set<std::string>;

class AuthService {
 public:
  struct Options {
    std::shared_ptr<const util::Clock> clock;  // null: the system clocks
    int bcrypt_cost = 10;                      // tests lower it; production keeps 10
    std::vector<std::string> trusted_proxies;  // peers whose X-Real-Ip/X-Forwarded-For count
  };

  // Takes the account store (shared) and the key-value store (owned); builds the caches.
  AuthService(std::shared_ptr<AccountStore> accounts, std::unique_ptr<store::KvStore> kv, Options options);

  // Makes the "XtokenCache" and "CookieCache" tables (and the login-attempt table).
  void InitAuthCache();

  // *granted = whether the caller may call path. A non-empty token is judged alone, through
  // "XtokenCache" or the token's roles; otherwise the session must be stored in the
  // key-value store and is judged through "CookieCache" or its user's roles. A path is
  // granted only by exact equality. A failed permission lookup is returned as the error
  // and leaves an empty set cached for the credential.
  Status Authorize(const std::string& path, const std::string& session_id, const std::string& token,
                   bool* granted);

  // *valid = whether the session is stored. A session whose last renewal (login or an
  // earlier renewal) is more than 1800 s ago gets a new time to live of 30 days.
  Status ValidateCookie(const std::string& session_id, bool* valid);

  // Checks the password and opens a session. On success *user (password emptied) and
  // *cookie ("vlsession=<id>"). UserNotFoundError for an unknown e-mail (never counted as a
  // failed attempt); LoginBadError for a wrong password (counted for client_address);
  // UserLockedError for a disabled user and LoginNeedResetPasswordError for a user who must
  // change the password, both with *user filled; LoginInternalError when the session cannot
  // be stored.
  Status Login(const std::string& email, const std::string& password, const std::string& client_address,
               User* user, std::string* cookie);

  // Removes the session; it is refused at once even while its permissions are cached.
  Status Logout(const std::string& session_id);

  // The user of a stored session; UserNotFoundError when the session is absent or expired.
  Status PopUser(const std::string& session_id, User* user);

  // ResetPasswordError when old equals new (checked first); PopUser's error; then
  // ResetPasswordBadError when old does not match. Leaves needUpdatePassword alone.
  Status UpdatePassword(const std::string& session_id, const std::string& old_password,
                        const std::string& new_password);

  // Makes a reset token for the user, stored for 30 hours, in *token.
  Status IssueResetToken(const std::string& user_id, std::string* token);

  // Sets the password of the token's user, clears needUpdatePassword and uses up the token.
  // XtokenNotfound when the token is absent or expired.
  Status ResetPassword(const std::string& token, const std::string& password);

  // Creates a user with the e-mail and the comma-separated role ids. InvalidArgument with the
  // text "invalid role" (an empty part, nothing written) or "role not found"; a duplicate
  // e-mail gives a duplicate-key error. *user carries the plain first password in
  // initPassword.
  Status AddUser(const std::string& email, const std::string& role_ids, User* user);

  AccountStore& store() { return *store_; }
  store::KvStore& kv() { return *kv_; }
  TableRegistry& tables() { return tables_; }
  LoginAttempts& attempts() { return *attempts_; }
  const util::Clock& clock() const { return *clock_; }
  const Options& options() const { return options_; }

 private:
  // Answers from the cache table, or fills it through lookup on a miss.
  template <typename Lookup>
  Status Granted(ExpiringTable& cache, const std::string& key, const std::string& path, Lookup lookup,
                 bool* granted);

  std::shared_ptr<AccountStore> store_;
  std::unique_ptr<store::KvStore> kv_;
  Options options_;
  std::shared_ptr<const util::Clock> clock_;
  TableRegistry tables_;
  std::unique_ptr<LoginAttempts> attempts_;
  std::shared_ptr<ExpiringTable> xtoken_cache_;
  std::shared_ptr<ExpiringTable> cookie_cache_;
};

}  // namespace velmora::auth
