// AuthService: the account logic between the account services and the stores. One object
// holds everything the process shares: the account store, the key-value store of sessions
// and reset tokens, the expiring tables ("login_attempt", "XtokenCache", "CookieCache"),
// the failed-login counter and the clock. The server makes one at start-up (StartAuth in
// auth/auth.h); tests make their own. Every operation answers a util::Status: the outcomes
// callers tell apart are the named failures of auth/errors.h (s.Is(LoginBadError)), store
// failures keep their kinds. Every operation is thread-safe and may block (store calls,
// bcrypt): call it from the worker pool. bcrypt itself runs on the service's PasswordPool;
// when that pool is full an operation that needs it answers Unavailable at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "auth/account_store.h"
#include "auth/errors.h"
#include "auth/expiring_table.h"
#include "auth/login_attempts.h"
#include "auth/password_pool.h"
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
// Entries each permission cache keeps by default; beyond it the least recently used goes.
inline constexpr size_t kPermissionCacheEntries = 1024;
// The longest credential the server makes itself: reset tokens (64 letters); session ids
// have 52 characters. Seeded access tokens may be longer (they are settings): StartAuth
// raises the bound to the longest of them.
inline constexpr size_t kLongestIssuedCredential = 64;
// Password checks that may wait for a hashing thread by default.
inline constexpr size_t kPasswordQueueDepth = 4;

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
    // Session ids, access tokens and reset tokens longer than this are refused before any
    // look-up: no credential the server knows is longer.
    size_t max_credential_length = kLongestIssuedCredential;
    size_t permission_cache_entries = kPermissionCacheEntries;  // per cache; 0: no bound
    size_t password_threads = 0;                   // 0: one per processor
    size_t password_queue_depth = kPasswordQueueDepth;
    // The password check run on the pool; null: CheckPassword. Tests count or hold checks.
    std::function<bool(std::string_view password, const std::string& hash)> check_password;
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
  // *cookie ("vlsession=<id>"). LoginIpBlockedError when client_address is blocked (nothing
  // checked); Unavailable when the address's allowance is taken by checks under way or the
  // password pool is full (try again). UserNotFoundError for an unknown e-mail (never
  // counted as a failed attempt, but it costs one password check against a hash of the same
  // cost, so its answer takes as long as a stored address's); LoginBadError for a wrong
  // password (counted for client_address); UserLockedError for a disabled user and
  // LoginNeedResetPasswordError for a user who must change the password, both with *user
  // filled; LoginInternalError when the session cannot be stored. The block check and the
  // booking of the check are one step (LoginAttempts::Begin).
  Status Login(const std::string& email, const std::string& password, const std::string& client_address,
               User* user, std::string* cookie);

  // Removes the session; it is refused at once even while its permissions are cached.
  Status Logout(const std::string& session_id);

  // The user of a stored session; UserNotFoundError when the session is absent or expired.
  Status PopUser(const std::string& session_id, User* user);

  // ResetPasswordError when old equals new (checked first); then the lockout of
  // client_address as for Login (LoginIpBlockedError, Unavailable); PopUser's error; then
  // ResetPasswordBadError when old does not match, counted as a failed login of
  // client_address. Leaves needUpdatePassword alone.
  Status UpdatePassword(const std::string& session_id, const std::string& old_password,
                        const std::string& new_password, const std::string& client_address);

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
  PasswordPool& passwords() { return *passwords_; }
  const util::Clock& clock() const { return *clock_; }
  const Options& options() const { return options_; }

 private:
  // Answers from the cache table, or fills it through lookup on a miss.
  // lookup(&paths, &exists): exists false for a credential stored nowhere, which is not
  // cached (so unknown credentials cannot fill the cache).
  template <typename Lookup>
  Status Granted(ExpiringTable& cache, const std::string& key, const std::string& path, Lookup lookup,
                 bool* granted);
  // Whether a credential is too long to be one the server knows.
  bool TooLong(const std::string& credential) const { return credential.size() > options_.max_credential_length; }
  // bcrypt on the password pool; Unavailable when it is full.
  Status CheckOnPool(std::string_view password, const std::string& hash, bool* match);
  Status HashOnPool(std::string_view password, std::string* hash);
  // Books a password check for the address: LoginIpBlockedError or Unavailable when none may
  // run now.
  Status BeginCheck(const std::string& address);

  std::shared_ptr<AccountStore> store_;
  std::unique_ptr<store::KvStore> kv_;
  Options options_;
  std::shared_ptr<const util::Clock> clock_;
  TableRegistry tables_;
  std::unique_ptr<LoginAttempts> attempts_;
  std::shared_ptr<ExpiringTable> xtoken_cache_;
  std::shared_ptr<ExpiringTable> cookie_cache_;
  std::unique_ptr<PasswordPool> passwords_;
  // A hash of a random password at the stored hashes' cost: unknown e-mail addresses are
  // checked against it.
  std::string dummy_hash_;
};

}  // namespace velmora::auth
