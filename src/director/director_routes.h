// The /vl/director/room routes: creating, checking, starting and closing director rooms,
// their script reference and their participants, and the two WebSocket entry points (a
// device joining a room, the clock echo). None passes the account check. No network types
// here.
#pragma once

#include <memory>

#include "core/response.h"
#include "director/manager.h"

namespace velmora::net {
class Router;
}

namespace velmora::director {

// Adds the routes to the router; the handlers keep the manager alive.
//   POST /create, /setscene, /start, /client/remove, /client/exit
//   GET  /checkstatus, /iscanjoin, /getscene, /query, /client/query, /close
//   GET  /client/join/:room/:client, /time  (WebSocket; the other methods of
//        net::kSocketMethods are answered 405)
void RegisterDirectorRoutes(net::Router& router, std::shared_ptr<SyncManager> manager);

// The HTTP services, callable directly.
void CreateRoomService(SyncManager& m, Request& req, Response& res);
void CheckRoomStatusService(SyncManager& m, Request& req, Response& res);
void RoomIsCanJoinService(SyncManager& m, Request& req, Response& res);
void SetRoomSceneService(SyncManager& m, Request& req, Response& res);
void GetSceneByRoomService(SyncManager& m, Request& req, Response& res);
// Loads the script on the calling (worker) thread, then runs the start step on the room's
// loop and waits for it.
void StartService(SyncManager& m, Request& req, Response& res);
void QueryRoomService(SyncManager& m, Request& req, Response& res);
void QueryClientByRoomService(SyncManager& m, Request& req, Response& res);
void RemoveOtherClientService(SyncManager& m, Request& req, Response& res);
void ExitRoomService(SyncManager& m, Request& req, Response& res);
void CloseRoomService(SyncManager& m, Request& req, Response& res);

}  // namespace velmora::director
