// The route table of the HTTP front.
#pragma once

#include <memory>
#include <string>

#include "net/router.h"

namespace velmora::live {
class SyncManager;
}

namespace velmora::server {

// What the route table needs from start-up: the process-wide subsystems.
struct RouteOptions {
  std::string public_dir = "./public";  // holds web/ (served under /cloud) and favicon.ico
  std::shared_ptr<live::SyncManager> live;
};

// Builds every route in registration order: account and content routes, /hls, the static
// folder and favicon, device management, the /vl groups, and last /director/scripts.
std::shared_ptr<net::Router> BuildRouter(const RouteOptions& options);

}  // namespace velmora::server
