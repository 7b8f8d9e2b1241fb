// The sync manager: rooms by key, discarded when their last client has left or when nobody
// joined them for the idle time-out, and the two WebSocket entry points of the live routes (a
// device joining a room, the clock echo).
#include "live/manager.h"

#include <algorithm>

#include "core/config.h"
#include "core/envelope.h"
#include "core/log.h"
#include "core/strings.h"
#include "live/room_runtime.h"

namespace velmora::live {

LiveSettings LiveSettings::FromConfigs(const ServiceConfigs& configs) {
  LiveSettings s;
  s.idle_room_timeout_ms = std::max<int64_t>(0, configs.LiveRoomIdleTimeout) * 1000;
  s.max_queued_bytes = uint64_t(std::max<int64_t>(1, configs.WsMaxQueuedBytes));
  return s;
}

// The idle-room timer. It holds the manager weakly; the manager's end cancels it.
struct SyncManager::Sweeper {
  explicit Sweeper(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
};

namespace {
LiveSettings WithClock(LiveSettings s) {
  if (!s.clock) s.clock = std::make_shared<util::SystemClock>();
  return s;
}
}  // namespace

SyncManager::SyncManager(std::vector<asio::io_context*> loops, LiveSettings settings)
    : loops_(std::move(loops)),
      settings_(WithClock(std::move(settings))),
      sweeper_(std::make_unique<Sweeper>(*loops_.front())) {}

std::shared_ptr<SyncManager> SyncManager::Create(const std::vector<asio::io_context*>& loops,
                                                 LiveSettings settings) {
  auto manager = std::shared_ptr<SyncManager>(new SyncManager(loops, std::move(settings)));
  if (manager->settings_.idle_room_timeout_ms > 0) manager->ArmSweep();
  return manager;
}

std::shared_ptr<SyncManager> SyncManager::Create(asio::io_context& io, LiveSettings settings) {
  return Create(std::vector<asio::io_context*>{&io}, std::move(settings));
}

asio::io_context& SyncManager::NextLoop() {
  return *loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void SyncManager::ArmSweep() {
  // A tenth of the time-out, between 1 s and 1 min: a room goes at most that long after its
  // time-out, and a sweep (one pass over the rooms) stays rare.
  const int64_t period_ms = std::clamp<int64_t>(settings_.idle_room_timeout_ms / 10, 1000, 60000);
  sweeper_->timer.expires_after(std::chrono::milliseconds(period_ms));
  sweeper_->timer.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto manager = weak.lock()) {
      manager->SweepIdleRooms();
      manager->ArmSweep();
    }
  });
}

SyncManager::~SyncManager() {
  std::map<std::string, std::shared_ptr<Room>> rooms;
  {
    std::lock_guard lock(mu_);
    rooms.swap(rooms_);
  }
  for (auto& [key, room] : rooms) room->Discard();
}

std::shared_ptr<Room> SyncManager::NewRoom(const std::string& key) {
  // The room's tasks and tickers start with its first client (Room::AddClient). Rooms are
  // spread over the loops; a room never moves.
  return std::make_shared<Room>(key, weak_from_this(), new Room::Impl(NextLoop()), settings_.clock);
}

std::shared_ptr<Room> SyncManager::FindRoom(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(key);
  if (it == rooms_.end() || it->second->Discarded()) return nullptr;
  return it->second;
}

std::shared_ptr<Room> SyncManager::FindRoomToJoin(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(key);
  if (it == rooms_.end() || !it->second->BeginJoin()) return nullptr;
  return it->second;
}

size_t SyncManager::SweepIdleRooms() {
  if (settings_.idle_room_timeout_ms <= 0) return 0;
  const int64_t now = settings_.clock->SteadyMs();
  std::vector<std::shared_ptr<Room>> idle;
  {
    std::lock_guard lock(mu_);
    for (auto it = rooms_.begin(); it != rooms_.end();) {
      if (it->second->DiscardIfIdle(now, settings_.idle_room_timeout_ms)) {
        idle.push_back(it->second);
        it = rooms_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& room : idle) {
    room->Close();
    log::Info(Sprintf("room '%s' has been reset.", room->Key().c_str()));
  }
  return idle.size();
}

SyncManager::Lookup SyncManager::GetRoom(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(key);
  if (it != rooms_.end() && !it->second->Discarded())
    return {it->second->GetScene().IsInitialized(), it->second};
  auto room = NewRoom(key);
  rooms_[key] = room;
  return {false, room};
}

std::map<std::string, std::shared_ptr<Room>> SyncManager::GetAllRooms() const {
  std::lock_guard lock(mu_);
  return rooms_;
}

void SyncManager::ClearRoom(const std::shared_ptr<Room>& room) {
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(room->Key());
    if (it != rooms_.end() && it->second == room) rooms_.erase(it);
  }
  room->Close();
  log::Info(Sprintf("room '%s' has been reset.", room->Key().c_str()));
}

void SyncManager::Register(std::shared_ptr<net::UpgradeRequest> up) {
  const Request& req = net::ws::RequestOf(*up);
  auto spec = std::make_shared<rooms::JoinSpec>();
  spec->find = [weak = weak_from_this(), app = req.Param("app"), room_name = req.Param("room"),
                client_name = req.Param("client")](int* refuse) -> std::shared_ptr<rooms::RoomCore> {
    *refuse = cons::BAD_REQUEST;
    if (app.empty() || room_name.empty() || client_name.empty()) return nullptr;
    auto manager = weak.lock();
    if (!manager) return nullptr;
    // Only a look-up: a key without a room gets no room.
    std::shared_ptr<Room> room = manager->FindRoomToJoin(RoomKey(app, room_name));
    if (!room || !room->GetScene().IsInitialized()) {
      if (room) room->EndJoin();
      log::Error("Room not initialized.");
      return nullptr;
    }
    if (!room->CanRegister()) {
      room->EndJoin();
      log::Error("Can not join the conversation.");
      return nullptr;
    }
    return room;
  };
  spec->options = [max_bytes = settings_.max_queued_bytes,
                   flush_delay = settings_.flush_delay_us](rooms::RoomCore& core) {
    net::ws::Options options;
    options.MaxQueuedBytes = max_bytes;
    options.FlushDelay = std::chrono::microseconds(std::max<int64_t>(0, flush_delay));
    // Frames waiting for a client: its 10 x fps plus the connection's own share.
    options.MaxQueuedFrames = size_t(10) * size_t(static_cast<Room&>(core).Fps()) + kConnectionFrames;
    return options;
  };
  spec->make = [client_name = req.Param("client")](std::shared_ptr<rooms::RoomCore> core,
                                                   std::shared_ptr<net::ws::Connection> conn) {
    return std::static_pointer_cast<rooms::Member>(
        std::make_shared<Client>(client_name, std::static_pointer_cast<Room>(core), std::move(conn)));
  };
  // Straight to the room's loop when the room is known now; otherwise the checks run where
  // the socket is, and a room found later moves the registration to its loop.
  std::shared_ptr<Room> room = FindRoom(RoomKey(req.Param("app"), req.Param("room")));
  asio::io_context& loop = room ? room->impl().loop : net::ws::LoopOf(*up);
  rooms::SpawnJoin(std::move(spec), std::move(up), loop);
}

void SyncManager::TimeSync(std::shared_ptr<net::UpgradeRequest> up) {
  rooms::SpawnTimeSync(std::move(up), settings_.max_queued_bytes);
}

}  // namespace velmora::live
