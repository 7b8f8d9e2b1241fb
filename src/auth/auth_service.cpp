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

}  // namespace

AuthService::AuthService(std::shared_ptr<AccountStore> accounts, std::unique_ptr<store::KvStore> kv, Options options)
    : store_(std::move(accounts)),
      kv_(std::move(kv)),
      options_(std::move(options)),
      clock_(OrSystem(options_.clock)),
      tables_(clock_) {
  InitAuthCache();
}

void AuthService::InitAuthCache() {
  xtoken_cache_ = tables_.Table(kXtokenCacheTable);
  cookie_cache_ = tables_.Table(kCookieCacheTable);
  if (!attempts_) attempts_ = std::make_unique<LoginAttempts>(tables_.Table(kLoginAttemptTable));
}

template <typename Lookup>
Status AuthService::Granted(ExpiringTable& cache, const std::string& key, const std::string& path, Lookup lookup,
                            bool* granted) {
  std::any cached;
  if (cache.Value(key, &cached).ok()) {
    if (auto* set = std::any_cast<std::shared_ptr<const PathSet>>(&cached)) {
      *granted = (*set)->count(path) > 0;
      return Status::OK();
    }
  }
  std::vector<std::string> paths;
  Status s = lookup(&paths);
  auto set = std::make_shared<PathSet>();
  if (s.ok()) set->insert(paths.begin(), paths.end());
  cache.Add(key, kPermissionCacheSeconds * 1000, std::shared_ptr<const PathSet>(set));
  *granted = set->count(path) > 0;
  return s;
}

Status AuthService::Authorize(const std::string& path, const std::string& session_id, const std::string& token,
                              bool* granted) {
  *granted = false;
  if (!token.empty()) {
    return Granted(*xtoken_cache_, token, path,
                   [&](std::vector<std::string>* out) { return store_->XtokenCheckAuth(token, out); }, granted);
  }
  if (session_id.empty()) return Status::OK();
  std::string user_id;
  if (!kv_->Get(kSessionKeyPrefix + session_id, &user_id).ok() || user_id.empty()) return Status::OK();
  return Granted(*cookie_cache_, session_id, path,
                 [&](std::vector<std::string>* out) { return store_->RelationCheckAuth(user_id, out); }, granted);
}

Status AuthService::ValidateCookie(const std::string& session_id, bool* valid) {
  *valid = false;
  const std::string key = kSessionKeyPrefix + session_id;
  std::string user_id;
  Status s = kv_->Get(key, &user_id);
  if (!s.ok()) return s;
  if (user_id.empty()) return Status::OK();
  // The session's own last renewal is when its current time to live was given.
  int64_t ttl_ms = 0;
  if (kv_->TtlMs(key, &ttl_ms).ok() && ttl_ms >= 0) {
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
  cookie->clear();
  if (Status s = store_->FindUserByEmail(email, user); !s.ok()) return s;
  if (!CheckPassword(password, user->password)) {
    if (Status s = attempts_->LoginFailed(client_address); !s.ok()) return s;
    int64_t count = 0;
    if (Status s = attempts_->GetValue(client_address, &count); !s.ok()) return s;
    return Status::Because(LoginBadError);
  }
  user->password.clear();
  if (!user->enabled) return Status::Because(UserLockedError);
  if (user->needUpdatePassword) return Status::Because(LoginNeedResetPasswordError);
  const std::string session_id = util::GenUniqueString(16);
  if (Status s = kv_->Expire(kSessionKeyPrefix + session_id, user->id, kSessionSeconds); !s.ok()) {
    log::Error("session not stored: " + s.message());
    return Status::Because(LoginInternalError);
  }
  *cookie = std::string(kCookieName) + "=" + session_id;
  return Status::OK();
}

Status AuthService::Logout(const std::string& session_id) {
  return kv_->Delete(kSessionKeyPrefix + session_id);
}

Status AuthService::PopUser(const std::string& session_id, User* user) {
  std::string user_id;
  if (Status s = kv_->Get(kSessionKeyPrefix + session_id, &user_id); !s.ok()) return s;
  if (user_id.empty()) return Status::Because(UserNotFoundError);
  return store_->FindUserById(user_id, user);
}

Status AuthService::UpdatePassword(const std::string& session_id, const std::string& old_password,
                                   const std::string& new_password) {
  if (old_password == new_password) return Status::Because(ResetPasswordError);
  User user;
  if (Status s = PopUser(session_id, &user); !s.ok()) return s;
  if (!CheckPassword(old_password, user.password)) return Status::Because(ResetPasswordBadError);
  user.password = new_password;
  return store_->UpdateUserPassword(&user);
}

Status AuthService::IssueResetToken(const std::string& user_id, std::string* token) {
  std::string t = util::GenRandString(64);
  if (Status s = kv_->Expire(kResetTokenKeyPrefix + t, user_id, kResetTokenSeconds); !s.ok()) return s;
  *token = std::move(t);
  return Status::OK();
}

Status AuthService::ResetPassword(const std::string& token, const std::string& password) {
  const std::string key = kResetTokenKeyPrefix + token;
  std::string user_id;
  if (Status s = kv_->Get(key, &user_id); !s.ok() || user_id.empty()) return Status::Because(XtokenNotfound);
  User user;
  if (Status s = store_->FindUserById(user_id, &user); !s.ok()) return s;
  user.password = password;
  user.needUpdatePassword = false;
  if (Status s = store_->UpdateUserPassword(&user); !s.ok()) return s;
  return kv_->Delete(key);
}

Status AuthService::AddUser(const std::string& email, const std::string& role_ids, User* user) {
  std::vector<std::string> parts = Split(role_ids, ',');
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
  const std::string user_id = util::GenUniqueString(16);
  UserRelation relation;
  relation.userId = user_id;
  relation.roleIds = parts;
  if (Status s = store_->AddRelation(&relation); !s.ok()) return s;
  // The relation is written first; when the user cannot be made (a taken e-mail address,
  // say) it is taken back, so failed attempts leave no relations to users that do not exist.
  auto take_back = [&](Status s) {
    if (Status d = store_->db().Delete(kUserRelationCollection, relation.id); !d.ok())
      log::Warn("Could not remove the role relation of a user that was not made: " + d.message());
    return s;
  };

  std::string first_password = util::GenRandString(8);
  std::string hash;
  if (Status s = HashPassword(first_password, store_->bcrypt_cost(), &hash); !s.ok()) return take_back(s);
  User created;
  created.id = user_id;
  created.password = hash;
  created.name = email;
  created.email = email;
  if (Status s = store_->AddUser(&created); !s.ok()) return take_back(s);
  created.password.clear();
  created.initPassword = std::move(first_password);
  created.extra = OrderedJson::object();
  *user = std::move(created);
  return Status::OK();
}

}  // namespace velmora::auth
