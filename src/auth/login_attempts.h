// LoginAttempts: failed logins per client address, kept in the "login_attempt" table. A
// count below kMaxFailedLogins never expires; from the tenth failure on the count is stored
// with a lifespan of 600 s, and every read through IsBlocked pushes that end out again, so a
// blocked address stays blocked until it has made no attempt for 600 s. All operations run
// under one mutex, so a read, delete and re-add of a count never interleave.
//
// A password check goes through Begin and Finish: Begin decides, in the same hold of the
// mutex, whether the address may have one more check and books it; Finish counts its
// outcome. A check under way counts against the allowance until it is finished, so however
// many tries of one address run at once, no more than kMaxFailedLogins passwords are ever
// checked before the address is blocked.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "auth/expiring_table.h"
#include "util/status.h"

namespace velmora::auth {

inline constexpr int64_t kMaxFailedLogins = 10;
inline constexpr int64_t kBlockSeconds = 600;

class LoginAttempts {
 public:
  enum class Admission {
    kAdmitted,  // one check booked: call Finish once it is done
    kBlocked,   // kMaxFailedLogins or more failures counted
    kBusy,      // counted failures and checks under way use up the allowance: try later
  };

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

  // The block check and the booking of one password check as one step. The count is read
  // as IsBlocked reads it (a blocked address's block is pushed out). An error (a stored
  // count that is not a count) books nothing.
  util::Status Begin(const std::string& address, Admission* admission);
  // Ends a check booked by Begin; failed counts one failed login as LoginFailed does.
  util::Status Finish(const std::string& address, bool failed);
  // Checks booked and not finished for the address.
  int64_t UnderWay(const std::string& address);

 private:
  util::Status Read(const std::string& address, int64_t* count);  // under mu_
  util::Status CountFailure(const std::string& address);         // under mu_

  std::shared_ptr<ExpiringTable> table_;
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> under_way_;  // address -> booked checks (> 0)
};

}  // namespace velmora::auth
