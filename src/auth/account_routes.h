// The account HTTP services ("/login", "/password/reset", "/logout", "/cookieValidate",
// "/password/update", "/users/add") and the access check AuthRequired, bound to one
// AuthService. Every service answers in the JSON envelope with HTTP status 200; only
// AuthRequired answers with bare statuses (401, 500) and no body.
#pragma once

#include <memory>

#include "auth/auth_service.h"
#include "core/response.h"
#include "net/router.h"

namespace velmora::auth {

// The guard for routes that need an account: no credential or no grant of the exact
// request path: 401; a failed permission lookup: 500; otherwise the next handler runs.
Handler MakeAuthRequired(std::shared_ptr<AuthService> service);

// Adds the six account routes; "/users/add" runs behind MakeAuthRequired(service).
void RegisterAccountRoutes(net::Router& router, std::shared_ptr<AuthService> service);

}  // namespace velmora::auth
