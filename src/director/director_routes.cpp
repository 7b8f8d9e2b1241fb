// The director HTTP services: plain synchronous handlers over the director manager, run on
// the worker pool (the start service reads the store there).
#include "director/director_routes.h"

#include <algorithm>

#include "core/envelope.h"
#include "core/log.h"
#include "core/strings.h"
#include "net/request_helpers.h"
#include "net/router.h"

namespace velmora::director {

namespace {

// Answers the HTTP calls on director rooms and binds them, with the two WebSocket entry points, to
// the router. A handler that takes values reads them from the request, refuses empty ones through
// Required, turns to the SyncManager for the room and writes one JSON answer. The handlers keep no
// state of their own: what lasts between calls lives in the manager and its rooms. FindRoom
// reports a missing room, while GetRoom makes it, so the choice between them decides whether a
// service can answer ROOM_NOT_EXIST.
constexpr const char* kJoinRefusedLog = "不允许在中途加入房间";
// The session cookie of a logged-in console.
constexpr const char* kSessionCookie = "vlsession";

// Answers 10400 and gives false when any value is empty.
bool Required(Response& res, std::initializer_list<const std::string*> values) {
  // Stops at the first empty value, so a request gets one error answer however many values are
  // missing. After false the response is already written and the caller must return.
  for (const std::string* v : values) {
    if (v->empty()) {
      cons::WriteJson(res, cons::BAD_REQUEST);
      return false;
    }
  }
  return true;
}

}  // namespace

void CreateRoomService(SyncManager& m, Request& req, Response& res) {
  const std::string room = req.Value("room");
  if (!Required(res, {&room})) return;
  // FindRoom treats a discarded room as absent, so its name can be created again; GetRoom then
  // puts a new room in its place.
  if (m.FindRoom(room)) {
    cons::WriteJson(res, cons::ROOM_ALREADY_EXIST);
    return;
  }
  m.GetRoom(room);
  cons::WriteJson(res, cons::SUCCEEDED);
}

void CheckRoomStatusService(SyncManager& m, Request& req, Response& res) {
  const std::string room = req.Value("room");
  if (!Required(res, {&room})) return;
  std::shared_ptr<DirectorRoom> found = m.FindRoom(room);
  if (!found) {
    cons::WriteJson(res, cons::ROOM_NOT_EXIST);
  } else if (found->CanRegister()) {
    // Callers take "Room already exist" to mean that the room can be joined.
    cons::WriteJson(res, cons::ROOM_ALREADY_EXIST);
  } else {
    log::Error(kJoinRefusedLog);
    cons::WriteJson(res, cons::ROOM_NOT_ALLOW_JOIN);
  }
}

void RoomIsCanJoinService(SyncManager& m, Request& req, Response& res) {
  const std::string room = req.Value("room"), client = req.Value("client");
  if (!Required(res, {&room, &client})) return;
  std::shared_ptr<DirectorRoom> found = m.FindRoom(room);
  if (!found) {
    cons::WriteJson(res, cons::ROOM_NOT_EXIST);
  } else if (found->CheckClientIsExist(client)) {
    // The name is tested before the room's state: a client already in a room that takes nobody new
    // gets CLIENT_ALREADY_EXIST, not ROOM_NOT_ALLOW_JOIN.
    cons::WriteJson(res, cons::CLIENT_ALREADY_EXIST);
  } else if (found->CanRegister()) {
    // Only a snapshot: no place is reserved, and the room may change before the device connects,
    // so SyncManager::Join asks CanRegister again.
    cons::WriteJson(res, cons::SUCCEEDED);
  } else {
    log::Error(kJoinRefusedLog);
    cons::WriteJson(res, cons::ROOM_NOT_ALLOW_JOIN);
  }
}

void SetRoomSceneService(SyncManager& m, Request& req, Response& res) {
  const std::string room = req.Value("room"), scene = req.Value("scene"), client = req.Value("client");
  if (!Required(res, {&room, &scene, &client})) return;
  // SetScene would make a missing room itself; this check keeps the service to rooms that already
  // exist.
  if (!m.FindRoom(room)) {
    cons::WriteJson(res, cons::ROOM_NOT_EXIST);
    return;
  }
  m.SetScene(room, scene);
  cons::WriteJson(res, cons::SUCCEEDED);
}

void GetSceneByRoomService(SyncManager& m, Request& req, Response& res) {
  const std::string room = req.Value("room");
  if (!Required(res, {&room})) return;
  if (!m.FindRoom(room)) {
    cons::WriteJson(res, cons::ROOM_NOT_EXIST);
    return;
  }
  // A room whose script is still undefined also succeeds, with an empty string as data.
  cons::WriteJsonData(res, cons::SUCCEEDED, m.GetScene(room));
}

void StartService(SyncManager& m, Request& req, Response& res) {
  const std::string room = req.Value("room"), client = req.Value("client");
  if (!Required(res, {&room, &client})) return;
  // GetRoom makes the room when the name is unknown, so an unknown room is not refused as such
  // here.
  SyncManager::Lookup found = m.GetRoom(room);
  if (found.room->IsStarted()) {
    cons::WriteJson(res, cons::SCENARIO_ALREADY_STARTED);
    return;
  }
  // The script is read here, on the worker thread, never on the room's loop.
  Scene& scene = found.room->GetScene();
  if (!scene.IsInitialized()) {
    // The loader is optional in the settings. Without one, or when Init fails, the room is not
    // started; a script that is already initialized is not loaded again.
    if (!m.Settings().loader || !scene.Init(*m.Settings().loader)) {
      cons::WriteJson(res, cons::ROOM_SCENE_NOT_INIT);
      return;
    }
  }
  // The code that Start returns is the answer. Start waits for the room's loop, which is why this
  // handler belongs on a worker thread.
  cons::WriteJson(res, found.room->Start(client));
}

void QueryRoomService(SyncManager& m, Request&, Response& res) {
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const auto& [name, room] : m.GetAllRooms()) {
    // GetAllRooms copies the map as it stands, discarded rooms included, so they are filtered out
    // here as FindRoom does. Without rooms the data is an empty array, not null.
    if (!room->Discarded()) names.push_back(name);
  }
  cons::WriteJsonData(res, cons::SUCCEEDED, names);
}

void QueryClientByRoomService(SyncManager& m, Request& req, Response& res) {
  const std::string room = req.Value("room");
  if (!Required(res, {&room})) return;
  std::shared_ptr<DirectorRoom> found = m.FindRoom(room);
  if (!found) {
    // A missing room is no error for this query: the data is null, while an existing room without
    // clients gives an empty object.
    cons::WriteJsonData(res, cons::SUCCEEDED, nullptr);
    return;
  }
  nlohmann::ordered_json clients = nlohmann::ordered_json::object();
  for (const auto& c : found->Clients()) {
    // Keyed by client name, with FinishedInit as a number and not a JSON boolean: a slave "A" that
    // has finished gives "A": {"Name": "A", "ClientType": "slave", "FinishedInit": 1}.
    clients[c.name] = {{"Name", c.name}, {"ClientType", c.type}, {"FinishedInit", c.finished_init ? 1 : 0}};
  }
  cons::WriteJsonData(res, cons::SUCCEEDED, clients);
}

void RemoveOtherClientService(SyncManager& m, Request& req, Response& res) {
  const std::string room = req.Value("room"), slave = req.Value("slave_client"), master = req.Value("master_client");
  if (!Required(res, {&room, &slave, &master})) return;
  std::shared_ptr<DirectorRoom> found = m.FindRoom(room);
  if (!found) {
    cons::WriteJson(res, cons::ROOM_NOT_EXIST);
    return;
  }
  std::optional<std::string> type = found->TypeOf(master);
  // type is empty when the room has no client of that name, so it is tested before it is read. The
  // comparison minds the case, unlike IsMaster in inbound.cpp.
  bool allowed = type && *type == kClientMaster;
  if (allowed) {
    // The named presenter is not taken on trust: the request must come from the presenter's
    // own device, or from a logged-in Administrator.
    const std::vector<std::string> presenters = found->PresenterAddresses();
    const bool from_presenter = std::find(presenters.begin(), presenters.end(), req.remote_ip) != presenters.end();
    const auto& is_admin = m.Settings().is_administrator;
    // The administrator check runs only when the address does not match. is_administrator may be
    // unset, and then the presenter's address alone decides.
    allowed = from_presenter ||
              (is_admin && is_admin(net::CookieValue(req, kSessionCookie), req.headers.Get("xtoken")));
  }
  if (!allowed) {
    cons::WriteJson(res, cons::CLIENT_PERMISSION_DENIED);
    return;
  }
  found->RemoveParticipant(slave);
  cons::WriteJson(res, cons::SUCCEEDED);
}

void ExitRoomService(SyncManager& m, Request& req, Response& res) {
  const std::string room = req.Value("room"), client = req.Value("client");
  if (!Required(res, {&room, &client})) return;
  std::shared_ptr<DirectorRoom> found = m.FindRoom(room);
  if (!found) {
    cons::WriteJson(res, cons::ROOM_NOT_EXIST);
    return;
  }
  found->RemoveParticipant(client);
  cons::WriteJson(res, cons::SUCCEEDED);
}

void CloseRoomService(SyncManager& m, Request& req, Response& res) {
  const std::string room = req.Value("room");
  if (!Required(res, {&room})) return;
  std::shared_ptr<DirectorRoom> found = m.FindRoom(room);
  if (!found) {
    cons::WriteJson(res, cons::ROOM_NOT_EXIST);
    return;
  }
  found->Close();
  cons::WriteJson(res, cons::SUCCEEDED);
}

void RegisterDirectorRoutes(net::Router& router, std::shared_ptr<SyncManager> manager) {
  net::Group g = router.Sub("/vl/director/room");
  // Takes a plain function pointer, so a service must have exactly this signature. Each handler
  // holds its own copy of the shared_ptr, which keeps *manager valid as long as the route exists.
  auto bind = [manager](void (*fn)(SyncManager&, Request&, Response&)) {
    return [manager, fn](Request& req, Response& res) { fn(*manager, req, res); };
  };
  g.POST("/create", bind(CreateRoomService));
  g.GET("/checkstatus", bind(CheckRoomStatusService));
  g.GET("/iscanjoin", bind(RoomIsCanJoinService));
  g.POST("/setscene", bind(SetRoomSceneService));
  g.GET("/getscene", bind(GetSceneByRoomService));
  g.POST("/start", bind(StartService));
  g.GET("/query", bind(QueryRoomService));
  g.GET("/client/query", bind(QueryClientByRoomService));
  g.POST("/client/remove", bind(RemoveOtherClientService));
  g.POST("/client/exit", bind(ExitRoomService));
  g.GET("/close", bind(CloseRoomService));
  // Socket routes: every method reaches the WebSocket layer, which answers a wrong one 405.
  g.Upgrade("/client/join/:room/:client", [manager](std::shared_ptr<net::UpgradeRequest> up) {
    manager->Join(std::move(up));
  });
  g.Upgrade("/time", [manager](std::shared_ptr<net::UpgradeRequest> up) { manager->TimeSync(std::move(up)); });
}

}  // namespace velmora::director
