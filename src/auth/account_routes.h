// The account HTTP services ("/login", "/password/reset", "/logout", "/cookieValidate",
// "/password/update", "/users/add") and the access check, bound to one AuthService. Every
// service answers in the JSON envelope with HTTP status 200; only the access check answers
// with bare statuses (401, 500) and no body.
#pragma once

#include <memory>

#include "auth/auth_service.h"
#include "core/response.h"
#include "net/router.h"

namespace velmora::auth {

// The guard for routes that need an account: no credential or no grant of the exact
// request path: 401; a failed permission lookup: 500 (logged); otherwise it writes nothing
// and the next handler runs. The handler keeps service alive; safe to call from any thread.
Handler MakeAuthRequired(std::shared_ptr<AuthService> service);

// Adds the six account routes on service to the router's root group; "/users/add" runs
// behind guard (at start-up: MakeAuthRequired(service)). The handlers keep service alive.
void RegisterAccountRoutes(net::Router& router, std::shared_ptr<AuthService> service, Handler guard);

}  // namespace velmora::auth
