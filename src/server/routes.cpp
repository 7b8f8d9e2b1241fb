#include "server/routes.h"

#include "auth/auth.h"
#include "content/file_system.h"
#include "content/image_store.h"
#include "live/live_routes.h"
#include "site/portal_services.h"

namespace velmora::server {

std::shared_ptr<net::Router> BuildRouter(const RouteOptions& options) {
  auto router = std::make_shared<net::Router>();

  // Accounts.
  auth::RegisterAccountRoutes(*router);

  // Images: guarded under /imagestore/get, open under the /vl paths.
  content::RegisterImageRoutes(*router, auth::AuthRequired, content::CLOUD_FILESYSTEM);

  // Static content: no account check, no listings.
  router->StaticFolder("/cloud", options.public_dir + "/web");
  router->StaticFile("/favicon.ico", options.public_dir + "/favicon.ico");

  // Server information.
  net::Group portal = router->Sub("/vl/portal");
  portal.GET("/gpu", site::QueryGpuStatusService);
  portal.GET("/ping", site::PingPongService);
  portal.GET("/effectiveConfigs", site::GetEffectiveConfigsService);
  portal.POST("/updateUserConfigs", site::UpdateUserConfigsService);
  portal.GET("/ip", site::GetServerIpListService);

  // Live synchronisation.
  if (options.live) live::RegisterLiveRoutes(*router, options.live);

  return router;
}

}  // namespace velmora::server
