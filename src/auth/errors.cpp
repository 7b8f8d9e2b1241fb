/*
 * Pairs each named account outcome with a fixed text of its own. No two texts are alike, so a log
 * line that carries one points to a single outcome.
 */
#include "auth/errors.h"

namespace velmora::auth {

const ErrorValue ObjectAlreadyExists{"Object already exists in db."};
const ErrorValue LoginTimeoutError{"Login timeout error."};
const ErrorValue LoginIpBlockedError{"Client ip is blocked."};
const ErrorValue UserNotFoundError{"User is not found."};
const ErrorValue DocumentNotFoundError{"Document is not found."};
// Despite its name this concerns reset tokens: ResetPassword answers with it, while Authorize
// refuses an unknown access token without any error.
const ErrorValue XtokenNotfound{"x_update_token is not found."};
const ErrorValue UserLockedError{"User is locked."};
const ErrorValue LoginBadError{"Password is not correct."};
const ErrorValue LoginInternalError{"Login failed due to internal server error."};
const ErrorValue LoginCachedError{"Get login cached info error."};
const ErrorValue XUpdateTokenError{"x_update_token is not correct."};
const ErrorValue LoginNeedResetPasswordError{"Need reset password when first logging."};
const ErrorValue RequestParameterError{"Request param is null."};
const ErrorValue ResetPasswordError{"The old password is the same as the new password."};
const ErrorValue ResetPasswordBadError{"Bad old password."};

}  // namespace velmora::auth
