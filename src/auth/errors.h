// The account errors. A fixed error value is compared by identity (Error::Is); its text is
// what reaches the log. Store failures travel as util::Status inside an Error so the
// services can still tell a duplicate key or a not-found result apart.
#pragma once

#include <string>
#include <utility>

#include "util/status.h"

namespace velmora::auth {

struct ErrorValue {
  const char* text;
};

extern const ErrorValue ObjectAlreadyExists;
extern const ErrorValue LoginTimeoutError;
extern const ErrorValue LoginIpBlockedError;
extern const ErrorValue UserNotFoundError;
extern const ErrorValue DocumentNotFoundError;
extern const ErrorValue XtokenNotfound;
extern const ErrorValue UserLockedError;
extern const ErrorValue LoginBadError;
extern const ErrorValue LoginInternalError;
extern const ErrorValue LoginCachedError;
extern const ErrorValue XUpdateTokenError;
extern const ErrorValue LoginNeedResetPasswordError;
extern const ErrorValue RequestParameterError;
extern const ErrorValue ResetPasswordError;
extern const ErrorValue ResetPasswordBadError;

// OK, one of the fixed values above, or a passed-on Status (store failures and plain texts).
class Error {
 public:
  Error() = default;
  Error(const ErrorValue& value) : value_(&value) {}           // NOLINT: implicit on purpose
  Error(util::Status status) : status_(std::move(status)) {}   // NOLINT: OK stays OK
  // An error that is only a text ("invalid role", "role not found").
  static Error Text(std::string text) { return Error(util::Status::InvalidArgument(std::move(text))); }

  bool ok() const { return value_ == nullptr && status_.ok(); }
  bool Is(const ErrorValue& value) const { return value_ == &value; }
  bool IsDuplicateKey() const { return status_.IsDuplicateKey(); }
  bool IsNotFound() const { return status_.IsNotFound(); }
  // The text for a log line; empty for OK.
  std::string message() const { return value_ ? std::string(value_->text) : status_.message(); }

 private:
  const ErrorValue* value_ = nullptr;
  util::Status status_;
};

}  // namespace velmora::auth
