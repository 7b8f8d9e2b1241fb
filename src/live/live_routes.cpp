// The live HTTP services: plain synchronous handlers over the sync manager.
#include "live/live_routes.h"

#include <charconv>

#include "core/envelope.h"
#include "core/log.h"
#include "core/strings.h"
#include "net/router.h"

namespace velmora::live {

namespace {

// Turns HTTP requests into operations on the sync manager's rooms and writes the outcome back as a
// JSON envelope. Each service checks its parameters first, then looks the room up under the key
// built from app and room. The query, scene and creation-time services use FindRoom and so leave
// the set of rooms alone, while initialisation and status switching use GetRoom, which makes a
// missing room. The shared pointer a look-up returns keeps the room usable even if a sweep drops
// it from the manager meanwhile. The two socket routes pass their upgrade request straight on to
// the manager.
bool Blank(const std::string& s) { return TrimSpace(s).empty(); }

}  // namespace

// Never reports an error, so a bad fps cannot fail an initialisation: "30" gives 30, "250" gives
// 100, and "0", "-5" and "30fps" all give 10.
int ParseFps(const std::string& value) {
  const std::string_view text = TrimSpace(value);
  if (text.empty()) return 10;
  long long v = 0;
  const char* begin = text.data();
  // std::from_chars takes a leading minus but not a plus, so "+25" would otherwise count as
  // unparsable and give 10.
  if (!text.empty() && text.front() == '+') ++begin;
  auto r = std::from_chars(begin, text.data() + text.size(), v);
  // On overflow from_chars leaves v untouched, so the side is read from the sign in the text: a
  // huge positive number gives 100, a huge negative one 10.
  if (r.ec == std::errc::result_out_of_range) return (begin < text.data() + text.size() && *begin == '-') ? 10 : 100;
  // The end check refuses trailing text: "30fps" parses as 30 but stops at the "f".
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return 10;
  if (v < 1) return 10;
  if (v > 100) return 100;
  return int(v);
}

void QuerySyncService(SyncManager& m, Request& req, Response& res) {
  const std::string app = req.Value("app"), room = req.Value("room");
  if (app.empty() || room.empty()) {
    log::Error("Invalid parameters.");
    cons::WriteJson(res, cons::BAD_REQUEST);
    return;
  }
  // A key without a room answers as a new, uninitialised room would, and creates none.
  std::shared_ptr<Room> found = m.FindRoom(RoomKey(app, room));
  if (!found || !found->GetScene().IsInitialized()) {
    cons::WriteJson(res, cons::LIVE_ROOM_NOT_INITIALIZED);
    return;
  }
  // This answer holds only for the moment: Register asks CanRegister again when the device joins,
  // as the status may have been switched since.
  cons::WriteJson(res, found->CanRegister() ? cons::SUCCEEDED : cons::LIVE_GAME_ALREADY_STARTED);
}

void InitSyncService(SyncManager& m, Request& req, Response& res) {
  const std::string app = req.Value("app"), room = req.Value("room"), scene = req.Value("scene");
  if (Blank(app) || Blank(room) || scene.empty()) {
    cons::WriteJson(res, cons::BAD_REQUEST);
    return;
  }
  const int fps = ParseFps(req.Value("fps"));
  Scene::ObjectMap objects;
  try {
    nlohmann::json doc = nlohmann::json::parse(scene);
    // "[1,2]" is valid JSON but has no object ids, so it is refused through the same catch as a
    // syntax error or an entry FromJson rejects.
    if (!doc.is_object()) throw std::runtime_error("scene is not a JSON object");
    for (const auto& [id, value] : doc.items()) {
      if (value.is_null()) {
        objects[id] = nullptr;
        continue;
      }
      auto entry = std::make_shared<MsgEntry>();
      std::string error;
      if (!FromJson(value, entry.get(), &error)) throw std::runtime_error(error);
      objects[id] = std::move(entry);
    }
  } catch (const std::exception& e) {
    log::Error(Sprintf("decoding the scene failed: %s", e.what()));
    cons::WriteJson(res, cons::BAD_REQUEST);
    return;
  }
  // A null member has no entry to keep: it is left out rather than stored empty.
  std::erase_if(objects, [](const auto& kv) { return kv.second == nullptr; });
  // Looked up only after the whole scene is decoded, so a refused body creates no room. The room
  // may already exist; the result of Initialize, not the look-up's flag, decides whether this is a
  // conflict.
  SyncManager::Lookup found = m.GetRoom(RoomKey(app, room));
  SceneError err = found.room->Initialize(fps, std::move(objects));
  if (err == SceneError::kAlreadyInitialized) {
    cons::WriteJson(res, cons::CONFLICT);
  } else if (err != SceneError::kOk) {
    log::Error(SceneErrorText(err));
    cons::WriteJson(res, cons::INTERNAL_SERVER_ERROR);
  } else {
    cons::WriteJsonData(res, cons::SUCCEEDED, found.room->InitTime());
  }
}

void GetRoomInitTimeService(SyncManager& m, Request& req, Response& res) {
  const std::string app = req.Value("app"), room = req.Value("room");
  if (app.empty() || room.empty()) {
    log::Error("Invalid parameters.");
    cons::WriteJson(res, cons::BAD_REQUEST);
    return;
  }
  // A key without a room answers the time a room made now would have, and creates none.
  std::shared_ptr<Room> found = m.FindRoom(RoomKey(app, room));
  // Sent as a decimal string, whereas initialisation passes the InitTime value itself. Without a
  // room the value is the current time, so repeated calls give different answers.
  cons::WriteJsonData(res, cons::SUCCEEDED, std::to_string(found ? found->InitTime() : NowNanos()));
}

void SwitchRoomStatusService(SyncManager& m, Request& req, Response& res) {
  const std::string app = req.Value("app"), room = req.Value("room"), st = req.Value("st");
  if (Blank(app) || Blank(room) || Blank(st)) {
    cons::WriteJson(res, cons::BAD_REQUEST);
    return;
  }
  // Makes the room when the key has none, so a status can be set before the scene is initialised.
  SyncManager::Lookup found = m.GetRoom(RoomKey(app, room));
  int status;
  // The match is exact: Blank trims only for its own test, so "Start" or " start" is unsupported.
  if (st == "start") status = kRoomStarted;
  else if (st == "pause") status = kRoomPaused;
  else if (st == "stop") status = kRoomClosed;
  else {
    log::Error("Unsupported status: " + st);
    cons::WriteJson(res, cons::BAD_REQUEST);
    return;
  }
  found.room->SwitchStatus(status);
  cons::WriteJson(res, cons::SUCCEEDED);
}

void QueryFullSceneService(SyncManager& m, Request& req, Response& res) {
  const std::string app = req.Value("app"), room = req.Value("room");
  if (Blank(app) || Blank(room)) {
    cons::WriteJson(res, cons::BAD_REQUEST);
    return;
  }
  // A key without a room has an empty scene, and gets no room.
  std::shared_ptr<Room> found = m.FindRoom(RoomKey(app, room));
  nlohmann::json objects = found ? found->GetScene().ObjectsJson() : nlohmann::json::object();
  // Goes through text to change the JSON type. nlohmann::json keeps its members sorted by key and
  // ordered_json keeps the order it reads, so ids "b" and "a" come out as "a", "b".
  cons::WriteJsonData(res, cons::SUCCEEDED, nlohmann::ordered_json::parse(objects.dump()));
}

void RegisterLiveRoutes(net::Router& router, std::shared_ptr<SyncManager> manager) {
  net::Group live = router.Sub("/vl/live");
  // Wraps a service in a handler holding its own manager pointer and function pointer, so nothing
  // refers to this function's locals once it returns. A new service must have this exact
  // signature.
  auto bind = [manager](void (*fn)(SyncManager&, Request&, Response&)) {
    return [manager, fn](Request& req, Response& res) { fn(*manager, req, res); };
  };
  live.GET("/query", bind(QuerySyncService));
  live.GET("/scene", bind(QueryFullSceneService));
  live.GET("/roomInitTime", bind(GetRoomInitTimeService));
  live.GET("/room/switch", bind(SwitchRoomStatusService));
  live.POST("/init", bind(InitSyncService));

  // Socket routes: every method reaches the WebSocket layer, which answers a wrong one 405.
  live.Upgrade("/register/:app/:room/:client", [manager](std::shared_ptr<net::UpgradeRequest> up) {
    // Register reads the path parameters by the names app, room and client, so the route pattern
    // and those names must change together.
    manager->Register(std::move(up));
  });
  live.Upgrade("/time", [manager](std::shared_ptr<net::UpgradeRequest> up) { manager->TimeSync(std::move(up)); });
}

}  // namespace velmora::live
