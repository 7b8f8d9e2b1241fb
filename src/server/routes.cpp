#include "server/routes.h"

#include "live/live_routes.h"
#include "site/portal_services.h"

namespace velmora::server {

std::shared_ptr<net::Router> BuildRouter(const RouteOptions& options) {
  auto router = std::make_shared<net::Router>();

  // Static content: no account check, no listings.
  router->StaticFolder("/cloud", options.public_dir + "/web");
  router->StaticFile("/favicon.ico", options.public_dir + "/favicon.ico");

  // Server information.
  net::Group portal = router->Sub("/vl/portal");
  portal.GET("/ping", site::PingPongService);

  // Live synchronisation.
  if (options.live) live::RegisterLiveRoutes(*router, options.live);

  return router;
}

}  // namespace velmora::server
