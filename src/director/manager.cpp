// The director manager: rooms by name, discarded when their last participant has left, and
// the two WebSocket entry points of the director routes (a device joining a room, the clock
// echo).
#include "director/manager.h"

#include "core/envelope.h"
#include "core/log.h"
#include "core/strings.h"
#include "director/room_runtime.h"
#include "net/upgrade.h"

namespace velmora::director {

// Keeps the director rooms in a map by name and leads devices into them. The map is guarded by
// mu_; a discarded room may still be in it, but lookups count it as absent, and GetRoom and
// SetScene replace it. A room is tied to one loop when it is made. Join only prepares a JoinSpec,
// whose callbacks later find the room, set the queue limits and make the client. The manager must
// be owned by a shared_ptr, because rooms and pending joins refer to it weakly.
SyncManager::SyncManager(std::vector<asio::io_context*> loops, DirectorSettings settings)
    : loops_(std::move(loops)), settings_(std::move(settings)) {}

std::shared_ptr<SyncManager> SyncManager::Create(const std::vector<asio::io_context*>& loops,
                                                 DirectorSettings settings) {
  // Handing the object to a shared_ptr at once is what makes weak_from_this usable in NewRoom and
  // Join.
  return std::shared_ptr<SyncManager>(new SyncManager(loops, std::move(settings)));
}

SyncManager::~SyncManager() {
  std::map<std::string, std::shared_ptr<DirectorRoom>> rooms;
  {
    std::lock_guard lock(mu_);
    // The rooms are taken out under the lock and discarded after its release, so no room code runs
    // while mu_ is held.
    rooms.swap(rooms_);
  }
  for (auto& [name, room] : rooms) room->Discard();
}

asio::io_context& SyncManager::NextLoop() {
  // Round robin: with 3 loops, counter values 3, 4 and 5 pick loops 0, 1 and 2. loops_ must not be
  // empty, or the remainder divides by zero. Relaxed order is enough, as the counter guards no
  // other data.
  return *loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

std::shared_ptr<DirectorRoom> SyncManager::NewRoom(const std::string& name) {
  // Rooms are spread over the loops; a room never moves. A new room runs nothing: its
  // checker's timer is armed only while its machine runs.
  return std::make_shared<DirectorRoom>(name, weak_from_this(), new DirectorRoom::Impl(NextLoop()), settings_.clock);
}

SyncManager::Lookup SyncManager::GetRoom(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(name);
  if (it != rooms_.end() && !it->second->Discarded()) return {it->second->GetScene().IsInitialized(), it->second};
  auto room = NewRoom(name);
  rooms_[name] = room;
  return {false, room};
}

std::shared_ptr<DirectorRoom> SyncManager::FindRoom(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(name);
  if (it == rooms_.end() || it->second->Discarded()) return nullptr;
  return it->second;
}

bool SyncManager::SetScene(const std::string& name, const std::string& scene) {
  if (name.empty() || scene.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = rooms_.find(name);
  std::shared_ptr<DirectorRoom> room;
  if (it != rooms_.end() && !it->second->Discarded()) {
    room = it->second;
  } else {
    room = NewRoom(name);
    rooms_[name] = room;
  }
  room->GetScene().SetName(scene);
  // Earlier reports of finished loading belonged to the former script, so they are cleared with
  // the change.
  room->ClearFinishedInit();
  return true;
}

std::string SyncManager::GetScene(const std::string& name) const {
  std::shared_ptr<DirectorRoom> room = FindRoom(name);
  if (!room) return "";
  std::string scene = room->GetScene().Name();
  // An unknown room and an undefined script both give an empty string; a caller that must tell
  // them apart asks FindRoom first.
  return EqualsIgnoreCase(scene, Scene::kUndefined) ? "" : scene;
}

std::map<std::string, std::shared_ptr<DirectorRoom>> SyncManager::GetAllRooms() const {
  std::lock_guard lock(mu_);
  // A copy, so callers can walk it without the lock while its shared pointers keep the rooms
  // alive.
  return rooms_;
}

void SyncManager::ClearRoom(const std::shared_ptr<DirectorRoom>& room) {
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(room->Key());
    // Erased only if the entry is still this very room: a new one of the same name may have taken
    // its place.
    if (it != rooms_.end() && it->second == room) rooms_.erase(it);
  }
  room->Close();
  log::Info(Sprintf("room '%s' has been reset.", room->Key().c_str()));
}

void SyncManager::Join(std::shared_ptr<net::UpgradeRequest> up) {
  const Request& req = net::ws::RequestOf(*up);
  // Copied now, because the callbacks below outlive this function and up is moved away at its end.
  const std::string room_name = req.Param("room"), client_name = req.Param("client");
  auto spec = std::make_shared<rooms::JoinSpec>();
  spec->find = [weak = weak_from_this(), room_name, client_name](int* refuse) -> std::shared_ptr<rooms::RoomCore> {
    *refuse = cons::BAD_REQUEST;
    if (room_name.empty() || client_name.empty()) return nullptr;
    auto manager = weak.lock();
    if (!manager) return nullptr;
    std::shared_ptr<DirectorRoom> room = manager->FindRoom(room_name);
    // BeginJoin can refuse a room that FindRoom has just returned; both cases count as a missing
    // room. Once it succeeds, a refusal has to call EndJoin, as the next check does.
    if (!room || !room->BeginJoin()) {
      *refuse = cons::ROOM_NOT_EXIST;
      return nullptr;
    }
    if (!room->CanRegister()) {
      room->EndJoin();
      log::Error("不允许在中途加入房间");
      *refuse = cons::ROOM_NOT_ALLOW_JOIN;
      return nullptr;
    }
    return room;
  };
  spec->options = [max_bytes = settings_.max_queued_bytes](rooms::RoomCore&) {
    net::ws::Options options;
    options.MaxQueuedBytes = max_bytes;
    options.MaxQueuedFrames = kParticipantFrames;
    return options;
  };
  spec->make = [client_name, remote_ip = req.remote_ip](std::shared_ptr<rooms::RoomCore> core,
                                                       std::shared_ptr<net::ws::Connection> conn) {
    // The unchecked cast holds because find returns nothing but DirectorRoom objects.
    return std::static_pointer_cast<rooms::Member>(std::make_shared<DirectorClient>(
        client_name, std::static_pointer_cast<DirectorRoom>(core), std::move(conn), remote_ip));
  };
  spec->upgrade_refused = [target = req.target]() {
    log::Error(Sprintf("method NewClient(). upgrade http fail. request:%s", target.c_str()));
  };
  // This lookup only picks the loop. find looks again later, since the room may have changed by
  // then; for an unknown room the connection's own loop serves.
  std::shared_ptr<DirectorRoom> room = FindRoom(room_name);
  asio::io_context& loop = room ? room->Loop() : net::ws::LoopOf(*up);
  rooms::SpawnJoin(std::move(spec), std::move(up), loop);
}

void SyncManager::TimeSync(std::shared_ptr<net::UpgradeRequest> up) {
  rooms::SpawnTimeSync(std::move(up), settings_.max_queued_bytes);
}

}  // namespace velmora::director
