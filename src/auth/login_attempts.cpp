#include "auth/login_attempts.h"

#include "core/strings.h"

namespace velmora::auth {

Error LoginAttempts::Read(const std::string& address, int64_t* count) {
  std::any v;
  util::Status s = table_->Value(address, &v);
  if (s.IsNotFound()) return util::Status::NotFound(Sprintf("login attempts of %s: none counted", address.c_str()));
  if (!s.ok()) {
    return util::Status::NotFound(Sprintf("login attempts of %s: %s", address.c_str(), s.message().c_str()));
  }
  const int64_t* n = std::any_cast<int64_t>(&v);
  if (n == nullptr) return util::Status::InvalidArgument(Sprintf("login attempts of %s: not a count", address.c_str()));
  *count = *n;
  return Error();
}

Error LoginAttempts::LoginFailed(const std::string& address) {
  std::lock_guard lock(mu_);
  // A count that is missing (or expired a moment ago) starts from zero.
  int64_t count = 0;
  if (Error e = Read(address, &count); !e.ok() && !e.IsNotFound()) return e;
  table_->Delete(address);  // absent is fine: the count is re-added below
  ++count;
  table_->Add(address, count < kMaxFailedLogins ? 0 : kBlockSeconds * 1000, count);
  return Error();
}

Error LoginAttempts::IsBlocked(const std::string& address, bool* blocked) {
  std::lock_guard lock(mu_);
  *blocked = false;
  int64_t count = 0;
  Error e = Read(address, &count);
  if (e.IsNotFound()) return Error();
  if (!e.ok()) return e;
  *blocked = count >= kMaxFailedLogins;
  return Error();
}

Error LoginAttempts::GetValue(const std::string& address, int64_t* count) {
  std::lock_guard lock(mu_);
  return Read(address, count);
}

void LoginAttempts::ResetKey(const std::string& address) {
  std::lock_guard lock(mu_);
  table_->Add(address, 0, int64_t{0});
}

}  // namespace velmora::auth
