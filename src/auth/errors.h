// The account's named failures: the outcomes callers of the account operations tell apart.
// Each is a util::Failure constant; an operation returns Status::Because(<name>) and a
// caller asks s.Is(<name>). The text is what reaches the log. Every other account failure
// is a plain Status (store failures keep their kinds, so a duplicate key or a not-found
// result can still be told apart).
#pragma once

#include "util/status.h"

namespace velmora::auth {

using util::Failure;
using util::Status;

inline constexpr Failure ObjectAlreadyExists{"Object already exists in db."};
inline constexpr Failure LoginTimeoutError{"Login timeout error."};
inline constexpr Failure LoginIpBlockedError{"Client ip is blocked."};
inline constexpr Failure UserNotFoundError{"User is not found."};
inline constexpr Failure DocumentNotFoundError{"Document is not found."};
inline constexpr Failure XtokenNotfound{"x_update_token is not found."};
inline constexpr Failure UserLockedError{"User is locked."};
inline constexpr Failure LoginBadError{"Password is not correct."};
inline constexpr Failure LoginInternalError{"Login failed due to internal server error."};
inline constexpr Failure LoginCachedError{"Get login cached info error."};
inline constexpr Failure XUpdateTokenError{"x_update_token is not correct."};
inline constexpr Failure LoginNeedResetPasswordError{"Need reset password when first logging."};
inline constexpr Failure RequestParameterError{"Request param is null."};
inline constexpr Failure ResetPasswordError{"The old password is the same as the new password."};
inline constexpr Failure ResetPasswordBadError{"Bad old password."};

}  // namespace velmora::auth
