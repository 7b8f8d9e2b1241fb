/*
 * Decides whether an address may try a password from two numbers: the failures stored in the table
 * and the checks booked in under_way_. Begin compares their sum with the limit and books a place;
 * Finish gives the place back and, on failure, raises the stored count. Public methods take mu_,
 * while Read and CountFailure expect it held, as std::mutex cannot be locked twice by one thread.
 */
#include "auth/login_attempts.h"

#include "core/strings.h"

namespace velmora::auth {

using util::Status;

Status LoginAttempts::Read(const std::string& address, int64_t* count) {
  std::any v;
  Status s = table_->Value(address, &v);
  if (s.IsNotFound()) return Status::NotFound(Sprintf("login attempts of %s: none counted", address.c_str()));
  if (!s.ok()) {
    return Status::NotFound(Sprintf("login attempts of %s: %s", address.c_str(), s.message().c_str()));
  }
  // The cast yields null unless the stored type is exactly int64_t, so writers must store that
  // type.
  const int64_t* n = std::any_cast<int64_t>(&v);
  if (n == nullptr) return Status::InvalidArgument(Sprintf("login attempts of %s: not a count", address.c_str()));
  *count = *n;
  return Status::OK();
}

Status LoginAttempts::LoginFailed(const std::string& address) {
  std::lock_guard lock(mu_);
  return CountFailure(address);
}

Status LoginAttempts::CountFailure(const std::string& address) {
  // A count that is missing (or expired a moment ago) starts from zero.
  int64_t count = 0;
  if (Status s = Read(address, &count); !s.ok() && !s.IsNotFound()) return s;
  table_->Delete(address);  // absent is fine: the count is re-added below
  ++count;
  // The ninth failure is stored with lifespan 0, the tenth with 600 * 1000 = 600000 ms.
  table_->Add(address, count < kMaxFailedLogins ? 0 : kBlockSeconds * 1000, count);
  return Status::OK();
}

Status LoginAttempts::IsBlocked(const std::string& address, bool* blocked) {
  std::lock_guard lock(mu_);
  *blocked = false;
  int64_t count = 0;
  Status s = Read(address, &count);
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return s;
  *blocked = count >= kMaxFailedLogins;
  return Status::OK();
}

Status LoginAttempts::GetValue(const std::string& address, int64_t* count) {
  std::lock_guard lock(mu_);
  return Read(address, count);
}

Status LoginAttempts::Begin(const std::string& address, Admission* admission) {
  std::lock_guard lock(mu_);
  *admission = Admission::kBlocked;
  int64_t count = 0;
  Status s = Read(address, &count);
  if (!s.ok() && !s.IsNotFound()) return s;
  if (count >= kMaxFailedLogins) return Status::OK();
  int64_t& booked = under_way_[address];
  // With 7 failures and 3 checks under way the sum is 10, so the caller is told to wait; if one
  // check succeeds the sum is 9 and a new one fits.
  if (count + booked >= kMaxFailedLogins) {
    *admission = Admission::kBusy;
    if (booked == 0) under_way_.erase(address);
    return Status::OK();
  }
  ++booked;
  *admission = Admission::kAdmitted;
  return Status::OK();
}

Status LoginAttempts::Finish(const std::string& address, bool failed) {
  std::lock_guard lock(mu_);
  // Entries are removed at zero, so the map does not grow with past addresses. Releasing the place
  // and counting the failure share one lock, so Begin cannot slip in between.
  if (auto it = under_way_.find(address); it != under_way_.end() && --it->second <= 0) under_way_.erase(it);
  return failed ? CountFailure(address) : Status::OK();
}

int64_t LoginAttempts::UnderWay(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = under_way_.find(address);
  return it == under_way_.end() ? 0 : it->second;
}

void LoginAttempts::ResetKey(const std::string& address) {
  std::lock_guard lock(mu_);
  // Replaces the count only; checks already booked in under_way_ still count.
  table_->Add(address, 0, int64_t{0});
}

}  // namespace velmora::auth
