// The /vl/live routes (without the anchor routes): device registration and clock echo over
// WebSocket, and the room query, initialisation, creation-time, status and scene services.
// No network types here.
#pragma once

#include <memory>

#include "core/response.h"
#include "live/manager.h"

namespace velmora::net {
class Router;
}

namespace velmora::live {

// Adds the routes to the router; the handlers keep the manager alive.
//   GET  /vl/live/register/:app/:room/:client  (WebSocket)
//   GET  /vl/live/time                         (WebSocket)
//   GET  /vl/live/query, /vl/live/scene, /vl/live/roomInitTime, /vl/live/room/switch
//   POST /vl/live/init
// The two WebSocket paths also take the other methods of net::kSocketMethods, which are
// answered 405.
void RegisterLiveRoutes(net::Router& router, std::shared_ptr<SyncManager> manager);

// The HTTP services, callable directly (tests).
void QuerySyncService(SyncManager& m, Request& req, Response& res);
void InitSyncService(SyncManager& m, Request& req, Response& res);
void GetRoomInitTimeService(SyncManager& m, Request& req, Response& res);
void SwitchRoomStatusService(SyncManager& m, Request& req, Response& res);
void QueryFullSceneService(SyncManager& m, Request& req, Response& res);

// The fps value of the initialisation: 10 when blank, unparsable or below 1; 100 above 100.
int ParseFps(const std::string& value);

}  // namespace velmora::live
