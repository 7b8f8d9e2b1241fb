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

namespace {

asio::awaitable<void> RefuseEnvelope(std::shared_ptr<net::UpgradeRequest> up, int code) {
  const std::string body = cons::EncodeEnvelope(code, cons::statusTextEN(code), nullptr);
  co_await net::ws::Refuse(std::move(up), 200, cons::kJsonContentType, body);
}

// Ends a registration's claim on its room (Room::BeginJoin) whichever way it ends.
struct JoinClaim {
  std::shared_ptr<Room> room;
  ~JoinClaim() {
    if (room) room->EndJoin();
  }
};

// Completes the departure of a client whose connection is ending and waits until it has left
// the room.
asio::awaitable<void> CompleteDeparture(std::shared_ptr<Client> leaving) {
  leaving->MarkDone();
  auto [ec] = co_await leaving->departed.async_receive(kTuple);
  (void)ec;  // the channel only ever ends: the client has left
}

// A registration runs on the loop of the room it joins, where the room's clients and their
// channels live; a registration that finds its room on another loop moves there first.
void SpawnRegister(std::weak_ptr<SyncManager> weak, std::shared_ptr<net::UpgradeRequest> up,
                   asio::io_context& loop);

asio::awaitable<void> RegisterTask(std::weak_ptr<SyncManager> weak, std::shared_ptr<net::UpgradeRequest> up,
                                   asio::io_context& loop) {
  const Request& req = net::ws::RequestOf(*up);
  const std::string app = req.Param("app");
  const std::string room_name = req.Param("room");
  const std::string client_name = req.Param("client");
  if (app.empty() || room_name.empty() || client_name.empty()) {
    co_await RefuseEnvelope(up, cons::BAD_REQUEST);
    co_return;
  }
  net::ws::Options options;
  JoinClaim claim;
  for (;;) {
    auto manager = weak.lock();
    if (!manager) co_return;
    options.MaxQueuedBytes = manager->Settings().max_queued_bytes;
    // Only a look-up: a key without a room gets no room.
    claim.room = manager->FindRoomToJoin(RoomKey(app, room_name));
    manager.reset();
    if (!claim.room || !claim.room->GetScene().IsInitialized()) {
      log::Error("Room not initialized.");
      co_await RefuseEnvelope(up, cons::BAD_REQUEST);
      co_return;
    }
    if (!claim.room->CanRegister()) {
      log::Error("Can not join the conversation.");
      co_await RefuseEnvelope(up, cons::BAD_REQUEST);
      co_return;
    }
    if (&claim.room->impl().loop != &loop) {
      asio::io_context& target = claim.room->impl().loop;
      claim.room->EndJoin();
      claim.room.reset();
      SpawnRegister(std::move(weak), std::move(up), target);
      co_return;
    }
    // A device that closed and registers again at once may find its former connection still
    // leaving: that departure is completed first (it may discard the room, if it was the
    // last client), then the room is looked up again.
    std::shared_ptr<Client> leaving = claim.room->LeavingNamesake(client_name);
    if (!leaving) break;
    claim.room->EndJoin();
    claim.room.reset();
    co_await CompleteDeparture(std::move(leaving));
  }
  // Frames waiting for a client: its 10 x fps plus the connection's own share.
  options.MaxQueuedFrames = size_t(10) * size_t(claim.room->Fps()) + kConnectionFrames;
  std::shared_ptr<net::ws::Connection> conn = co_await net::ws::Accept(up, loop, options);
  if (!conn) co_return;  // refused; the answer has been written
  auto client = std::make_shared<Client>(client_name, claim.room, conn);
  for (;;) {
    std::shared_ptr<Client> leaving;
    if (claim.room->AddClient(client, &leaving) != Room::Join::kNamesakeLeaving) break;
    co_await CompleteDeparture(std::move(leaving));
  }
}

void SpawnRegister(std::weak_ptr<SyncManager> weak, std::shared_ptr<net::UpgradeRequest> up,
                   asio::io_context& loop) {
  auto task = [weak = std::move(weak), up = std::move(up), &loop]() mutable {
    return RegisterTask(std::move(weak), std::move(up), loop);
  };
  asio::co_spawn(loop, std::move(task), asio::detached);
}

// The clock echo answers one message at a time: it reads a message, writes the answer and
// reads the next only once the answer is out, so a device that never reads holds one answer
// in the server (and the reader, which hands each message over before reading on, one
// message), not a queue of them.
asio::awaitable<void> TimeSyncTask(std::shared_ptr<net::UpgradeRequest> up, asio::io_context& loop,
                                   uint64_t max_queued) {
  net::ws::Options options;
  options.RecvChannelBuffer = 0;
  options.MaxQueuedBytes = max_queued;
  std::shared_ptr<net::ws::Connection> conn = co_await net::ws::Accept(up, loop, options);
  if (!conn) co_return;
  for (;;) {
    auto [ec, frame] = co_await conn->Receiver().async_receive(kTuple);
    if (ec) {
      if (conn->EndedByPeerEof()) log::Error("time sync connection ended: end of stream");
      break;
    }
    if (!frame) continue;
    const std::string reply = *frame + ":" + std::to_string(NowNanos());
    frame.reset();
    if (!conn->TrySend(reply)) break;  // nothing is queued: taken unless the connection ends
    if (!co_await conn->Flushed()) break;
  }
  conn->Close(kCloseNormal);
}

}  // namespace

void SyncManager::Register(std::shared_ptr<net::UpgradeRequest> up) {
  // Straight to the room's loop when the room is known now; otherwise the checks run where
  // the socket is, and a room found later moves the registration to its loop.
  std::shared_ptr<Room> room = FindRoom(RoomKey(net::ws::RequestOf(*up).Param("app"),
                                                net::ws::RequestOf(*up).Param("room")));
  asio::io_context& loop = room ? room->impl().loop : net::ws::LoopOf(*up);
  SpawnRegister(weak_from_this(), std::move(up), loop);
}

void SyncManager::TimeSync(std::shared_ptr<net::UpgradeRequest> up) {
  asio::io_context& loop = net::ws::LoopOf(*up);
  auto task = [up = std::move(up), &loop, max_queued = settings_.max_queued_bytes]() mutable {
    return TimeSyncTask(std::move(up), loop, max_queued);
  };
  asio::co_spawn(loop, std::move(task), asio::detached);
}

}  // namespace velmora::live
