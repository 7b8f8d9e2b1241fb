// Server information services under /vl/portal: whether the server is alive, and (as they
// land) its addresses, GPU status, effective configuration and stored user settings.
#pragma once

#include "core/request.h"
#include "core/response.h"

namespace velmora::site {

// GET /vl/portal/ping: 200 "pong".
void PingPongService(Request& req, Response& res);

}  // namespace velmora::site
