// LoginAttempts: failed logins per client address, kept in the "login_attempt" table. A
// count below kMaxFailedLogins never expires; from the tenth failure on the count is stored
// with a lifespan of 600 s, and every read through IsBlocked pushes that end out again, so a
// blocked address stays blocked until it has made no attempt for 600 s. All operations run
// under one mutex, so a read, delete and re-add of a count never interleave.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "auth/expiring_table.h"
#include "util/status.h"

namespace velmora::auth {

inline constexpr int64_t kMaxFailedLogins = 10;
inline constexpr int64_t kBlockSeconds = 600;

class LoginAttempts {
 public:
  explicit LoginAttempts(std::shared_ptr<ExpiringTable> table) : table_(std::move(table)) {}

  // Counts one failed login of the address. An error only when the stored count is not a
  // count.
  util::Status LoginFailed(const std::string& address);
  // *blocked = whether the address has kMaxFailedLogins or more counted failures (false when
  // none are counted).
  util::Status IsBlocked(const std::string& address, bool* blocked);
  // The stored count in *count (NotFound when none is stored).
  util::Status GetValue(const std::string& address, int64_t* count);
  // Sets the count to 0 with no lifespan.
  void ResetKey(const std::string& address);

 private:
  util::Status Read(const std::string& address, int64_t* count);  // under mu_

  std::shared_ptr<ExpiringTable> table_;
  std::mutex mu_;
};

}  // namespace velmora::auth
