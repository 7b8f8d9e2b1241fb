/*
 * Implements logins, sessions, password changes, reset tokens, new users and the access check of
 * guarded routes. A login books a check for the client address, runs bcrypt on the pool and stores
 * a session that maps a random id to the user id; later requests find the user through that id.
 * Authorize turns a token or session into a set of granted paths, kept in one of two expiring
 * caches. Operations that need a password check book it through BeginCheck before any bcrypt work
 * and must then finish that booking once, which BookedCheck ensures on early returns.
 */
#include "auth/auth_service.h"

#include "auth/password.h"
#include "core/log.h"
#include "core/strings.h"
#include "util/ids.h"

namespace velmora::auth {

namespace {

std::shared_ptr<const util::Clock> OrSystem(std::shared_ptr<const util::Clock> c) {
  return c ? std::move(c) : std::make_shared<util::SystemClock>();
}

// A password check booked with LoginAttempts::Begin, finished exactly once: with its outcome
// when one is known, otherwise (an early return) as not failed.
class BookedCheck {
 public:
  // Make one only after BeginCheck has succeeded, since otherwise there is no booking to finish.
  // It keeps a reference to the address, so that string must outlive it.
  BookedCheck(LoginAttempts& attempts, const std::string& address) : attempts_(attempts), address_(address) {}
  ~BookedCheck() {
    if (!finished_) attempts_.Finish(address_, false);
  }
  BookedCheck(const BookedCheck&) = delete;
  BookedCheck& operator=(const BookedCheck&) = delete;

  Status Finish(bool failed) {
    // Set before the call, so that a Finish that fails is not repeated by the destructor.
    finished_ = true;
    return attempts_.Finish(address_, failed);
  }

 private:
  LoginAttempts& attempts_;
  const std::string& address_;
  bool finished_ = false;
};

}  // namespace

// The initialisers depend on the order in which the header declares the members: options_ comes
// before clock_, and clock_ before tables_. Reordering those fields would read members not yet
// built.
AuthService::AuthService(std::shared_ptr<AccountStore> accounts, std::unique_ptr<store::KvStore> kv, Options options)
    : store_(std::move(accounts)),
      kv_(std::move(kv)),
      options_(std::move(options)),
      clock_(OrSystem(options_.clock)),
      tables_(clock_),
      passwords_(std::make_unique<PasswordPool>(options_.password_threads, options_.password_queue_depth)) {
  // Filled in once so that CheckOnPool can call it without a test; calling an empty std::function
  // throws.
  if (!options_.check_password) options_.check_password = CheckPassword;
  InitAuthCache();
  if (Status s = HashPassword(util::GenRandString(20), options_.bcrypt_cost, &dummy_hash_); !s.ok()) {
    log::Error("the stand-in hash for unknown e-mail addresses: " + s.message());
  }
}

// A second call fetches the cache tables again but keeps the LoginAttempts object, because a
// BookedCheck under way holds a reference to it.
void AuthService::InitAuthCache() {
  xtoken_cache_ = tables_.Table(kXtokenCacheTable, options_.permission_cache_entries);
  cookie_cache_ = tables_.Table(kCookieCacheTable, options_.permission_cache_entries);
  if (!attempts_) attempts_ = std::make_unique<LoginAttempts>(tables_.Table(kLoginAttemptTable));
}

// Expects *granted to be false on entry, since an unknown credential returns without touching it.
// After a failed lookup the first caller gets the error; while the empty set stays cached, later
// callers get OK with nothing granted.
template <typename Lookup>
Status AuthService::Granted(ExpiringTable& cache, const std::string& key, const std::string& path, Lookup lookup,
                            bool* granted) {
  std::any cached;
  if (cache.Value(key, &cached).ok()) {
    // The pointer form of any_cast gives null for a value of another type instead of throwing, and
    // the code then goes on to the lookup as on a miss.
    if (auto* set = std::any_cast<std::shared_ptr<const PathSet>>(&cached)) {
      *granted = (*set)->count(path) > 0;
      return Status::OK();
    }
  }
  std::vector<std::string> paths;
  bool exists = true;
  Status s = lookup(&paths, &exists);
  if (s.ok() && !exists) return Status::OK();
  auto set = std::make_shared<PathSet>();
  if (s.ok()) set->insert(paths.begin(), paths.end());
  // The entry is given 600 * 1000 = 600000 ms. While it is found, the roles in the store are not
  // read again for this key. The set is shared as const, so readers on several threads need no
  // lock on it.
  cache.Add(key, kPermissionCacheSeconds * 1000, std::shared_ptr<const PathSet>(set));
  *granted = set->count(path) > 0;
  return s;
}

Status AuthService::Authorize(const std::string& path, const std::string& session_id, const std::string& token,
                              bool* granted) {
  *granted = false;
  if (!token.empty()) {
    if (TooLong(token)) return Status::OK();
    auto lookup = [&](std::vector<std::string>* out, bool* exists) {
      AuthXtoken record;
      Status s = store_->FindXtoken(token, &record);
      // An unknown token is an ordinary refusal, not an error: exists = false makes Granted return
      // OK without caching anything.
      if (s.IsNotFound()) {
        *exists = false;
        return Status::OK();
      }
      if (!s.ok()) return s;
      return store_->RoleFunctionCheckAuth(record.roleIds, out);
    };
    return Granted(*xtoken_cache_, token, path, lookup, granted);
  }
  if (session_id.empty() || TooLong(session_id)) return Status::OK();
  std::string user_id;
  // Read on every call, ahead of the cache, so that a removed session is refused at once. A failed
  // read also counts as not granted and is not reported as an error.
  if (!kv_->Get(kSessionKeyPrefix + session_id, &user_id).ok() || user_id.empty()) return Status::OK();
  // Leaves exists at true, so a user whose roles grant no path is cached too, as an empty set.
  auto lookup = [&](std::vector<std::string>* out, bool*) { return store_->RelationCheckAuth(user_id, out); };
  return Granted(*cookie_cache_, session_id, path, lookup, granted);
}

Status AuthService::CheckOnPool(std::string_view password, const std::string& hash, bool* match) {
  *match = false;
  bool result = false;
  // The job writes to locals by reference, so this relies on Run returning only when the job has
  // finished or will not run.
  Status s = passwords_->Run([&] { result = options_.check_password(password, hash); });
  *match = s.ok() && result;
  return s;
}

Status AuthService::HashOnPool(std::string_view password, std::string* hash) {
  Status hashed;
  Status s = passwords_->Run([&] { hashed = HashPassword(password, options_.bcrypt_cost, hash); });
  // Two results are kept apart: s tells whether the pool ran the job, hashed whether the hashing
  // worked.
  return s.ok() ? hashed : s;
}

Status AuthService::BeginCheck(const std::string& address) {
  // Starts as blocked, so an admission that is never filled in refuses the check.
  LoginAttempts::Admission admission = LoginAttempts::Admission::kBlocked;
  if (Status s = attempts_->Begin(address, &admission); !s.ok()) return s;
  switch (admission) {
    case LoginAttempts::Admission::kAdmitted:
      return Status::OK();
    case LoginAttempts::Admission::kBusy:
      return Status::Unavailable("password checks of this address are under way; try again");
    case LoginAttempts::Admission::kBlocked:
      break;
  }
  return Status::Because(LoginIpBlockedError);
}

Status AuthService::ValidateCookie(const std::string& session_id, bool* valid) {
  *valid = false;
  if (TooLong(session_id)) return Status::OK();
  const std::string key = kSessionKeyPrefix + session_id;
  std::string user_id;
  Status s = kv_->Get(key, &user_id);
  if (!s.ok()) return s;
  if (user_id.empty()) return Status::OK();
  // The session's own last renewal is when its current time to live was given.
  int64_t ttl_ms = 0;
  if (kv_->TtlMs(key, &ttl_ms).ok() && ttl_ms >= 0) {
    // With 2590000 s left, 2592000 - 2590000 = 2000 s have passed, more than 1800, so the session
    // is renewed; with 2591000 s left only 1000 s have passed and nothing is written. This spares
    // a write on each request. A failed or negative time to live skips renewal but leaves the
    // session valid.
    int64_t since_renewal_ms = kSessionSeconds * 1000 - ttl_ms;
    if (since_renewal_ms > kRenewAfterSeconds * 1000) {
      kv_->SetExpire(key, kSessionSeconds);  // a key gone meanwhile is no error here
    }
  }
  *valid = true;
  return Status::OK();
}

Status AuthService::Login(const std::string& email, const std::string& password, const std::string& client_address,
                          User* user, std::string* cookie) {
  // Emptied first, so that no failure leaves an old cookie with the caller.
  cookie->clear();
  if (Status s = BeginCheck(client_address); !s.ok()) return s;
  BookedCheck check(*attempts_, client_address);

  Status found = store_->FindUserByEmail(email, user);
  if (!found.ok() && !found.Is(UserNotFoundError)) return found;
  // An address that is not stored is checked against the stand-in hash, so both answers
  // take one password check.
  bool match = false;
  if (Status s = CheckOnPool(password, found.ok() ? user->password : dummy_hash_, &match); !s.ok()) return s;
  if (!found.ok()) return found;  // never counted as a failed attempt
  if (!match) {
    // Finished by hand because the destructor would book the check as not failed.
    if (Status s = check.Finish(true); !s.ok()) return s;
    int64_t count = 0;
    if (Status s = attempts_->GetValue(client_address, &count); !s.ok()) return s;
    return Status::Because(LoginBadError);
  }
  check.Finish(false);
  // From here on *user goes back without its hash, also with the two refusals below. Those come
  // after the password check, so only a caller who knows the password learns the account's state.
  user->password.clear();
  if (!user->enabled) return Status::Because(UserLockedError);
  if (user->needUpdatePassword) return Status::Because(LoginNeedResetPasswordError);
  const std::string session_id = util::GenUniqueString(16);
  // The cookie is built only once the session is stored, so a client is not given an id that the
  // server does not know.
  if (Status s = kv_->Expire(kSessionKeyPrefix + session_id, user->id, kSessionSeconds); !s.ok()) {
    log::Error("session not stored: " + s.message());
    return Status::Because(LoginInternalError);
  }
  *cookie = std::string(kCookieName) + "=" + session_id;
  return Status::OK();
}

Status AuthService::Logout(const std::string& session_id) {
  if (TooLong(session_id)) return Status::OK();  // stored nowhere: nothing to remove
  return kv_->Delete(kSessionKeyPrefix + session_id);
}

Status AuthService::PopUser(const std::string& session_id, User* user) {
  if (TooLong(session_id)) return Status::Because(UserNotFoundError);
  std::string user_id;
  if (Status s = kv_->Get(kSessionKeyPrefix + session_id, &user_id); !s.ok()) return s;
  if (user_id.empty()) return Status::Because(UserNotFoundError);
  // The user is read from the account store each time, so changes to the record show at once. The
  // password hash is still in it, and UpdatePassword relies on that.
  return store_->FindUserById(user_id, user);
}

Status AuthService::UpdatePassword(const std::string& session_id, const std::string& old_password,
                                   const std::string& new_password, const std::string& client_address) {
  if (old_password == new_password) return Status::Because(ResetPasswordError);
  // A wrong old password is a wrong password: it counts against the same lockout as a login.
  if (Status s = BeginCheck(client_address); !s.ok()) return s;
  BookedCheck check(*attempts_, client_address);
  User user;
  // Without a valid session the booking ends as not failed, because no password was compared.
  if (Status s = PopUser(session_id, &user); !s.ok()) return s;
  bool match = false;
  if (Status s = CheckOnPool(old_password, user.password, &match); !s.ok()) return s;
  // Both outcomes are settled here, so hashing the new password no longer holds the address's
  // booking.
  if (Status s = check.Finish(!match); !s.ok()) return s;
  if (!match) return Status::Because(ResetPasswordBadError);
  std::string hash;
  if (Status s = HashOnPool(new_password, &hash); !s.ok()) return s;
  user.password = std::move(hash);
  return store_->ReplaceUserWithHash(&user);
}

Status AuthService::IssueResetToken(const std::string& user_id, std::string* token) {
  // The 64 letters just fit the smallest credential limit: TooLong refuses only sizes above 64.
  std::string t = util::GenRandString(64);
  if (Status s = kv_->Expire(kResetTokenKeyPrefix + t, user_id, kResetTokenSeconds); !s.ok()) return s;
  *token = std::move(t);
  return Status::OK();
}

Status AuthService::ResetPassword(const std::string& token, const std::string& password) {
  if (TooLong(token)) return Status::Because(XtokenNotfound);
  const std::string key = kResetTokenKeyPrefix + token;
  std::string user_id;
  // A failed read gives the same answer as an absent token.
  if (Status s = kv_->Get(key, &user_id); !s.ok() || user_id.empty()) return Status::Because(XtokenNotfound);
  User user;
  if (Status s = store_->FindUserById(user_id, &user); !s.ok()) return s;
  if (Status s = HashOnPool(password, &user.password); !s.ok()) return s;
  user.needUpdatePassword = false;
  if (Status s = store_->ReplaceUserWithHash(&user); !s.ok()) return s;
  // Removed last, so that a failure in an earlier step leaves the token usable for another try. If
  // only this removal fails, the caller gets an error although the new password is already stored.
  return kv_->Delete(key);
}

Status AuthService::AddUser(const std::string& email, const std::string& role_ids, User* user) {
  std::vector<std::string> parts = Split(role_ids, ',');
  // All roles are checked before the first write. "1,,2" stops at its empty middle part; trimming
  // serves that test only, and the look-up takes the part as written.
  for (const auto& part : parts) {
    if (TrimSpace(part).empty()) return Status::InvalidArgument("invalid role");
    AuthRole role;
    Status s = store_->FindRoleById(part, &role);
    if (s.IsNotFound()) return Status::InvalidArgument("role not found");
    if (!s.ok()) {
      log::Error("role find error: " + s.message());
      return s;
    }
  }
  // Made here so that the relation can name the user before the user exists.
  const std::string user_id = util::GenUniqueString(16);
  UserRelation relation;
  relation.userId = user_id;
  relation.roleIds = parts;
  if (Status s = store_->AddRelation(&relation); !s.ok()) return s;
  // The relation is written first; when the user cannot be made (a taken e-mail address,
  // say) it is taken back, so failed attempts leave no relations to users that do not exist.
  auto take_back = [&](Status s) {
    // This function never sets relation.id, so AddRelation must fill it in through the pointer. A
    // failed removal is only logged, and the caller still gets the original error.
    if (Status d = store_->db().Delete(kUserRelationCollection, relation.id); !d.ok())
      log::Warn("Could not remove the role relation of a user that was not made: " + d.message());
    return s;
  };

  std::string first_password = util::GenRandString(8);
  std::string hash;
  if (Status s = HashOnPool(first_password, &hash); !s.ok()) return take_back(s);
  User created;
  created.id = user_id;
  created.password = hash;
  created.name = email;
  created.email = email;
  if (Status s = store_->AddUser(&created); !s.ok()) return take_back(s);
  created.password.clear();
  // Set after the user has been stored, so the plain password goes to the caller and not into the
  // stored record.
  created.initPassword = std::move(first_password);
  created.extra = OrderedJson::object();
  *user = std::move(created);
  return Status::OK();
}

}  // namespace velmora::auth
