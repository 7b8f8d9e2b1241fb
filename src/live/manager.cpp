// The sync manager: rooms by key, created on first mention and discarded when their last
// client has left, and the two WebSocket entry points of the live routes (a device joining a
// room, the clock echo).
#include "live/manager.h"

#include "core/envelope.h"
#include "core/log.h"
#include "core/strings.h"
#include "live/room_runtime.h"

namespace velmora::live {

std::shared_ptr<SyncManager> SyncManager::Create(asio::io_context& io) {
  return std::shared_ptr<SyncManager>(new SyncManager(io));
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
  auto room = std::make_shared<Room>(key, weak_from_this(), new Room::Impl(io_));
  room->Start();
  return room;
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

asio::awaitable<void> RegisterTask(std::weak_ptr<SyncManager> weak,
                                   std::shared_ptr<net::UpgradeRequest> up, Strand strand) {
  const Request& req = net::ws::RequestOf(*up);
  const std::string app = req.Param("app");
  const std::string room_name = req.Param("room");
  const std::string client_name = req.Param("client");
  if (app.empty() || room_name.empty() || client_name.empty()) {
    co_await RefuseEnvelope(up, cons::BAD_REQUEST);
    co_return;
  }
  auto manager = weak.lock();
  if (!manager) co_return;
  SyncManager::Lookup found = manager->GetRoom(RoomKey(app, room_name));
  manager.reset();
  if (!found.initialized) {
    log::Error("Room not initialized.");
    co_await RefuseEnvelope(up, cons::BAD_REQUEST);
    co_return;
  }
  if (!found.room->CanRegister()) {
    log::Error("Can not join the conversation.");
    co_await RefuseEnvelope(up, cons::BAD_REQUEST);
    co_return;
  }
  const net::ws::Options options;
  std::shared_ptr<net::ws::Connection> conn = co_await net::ws::Accept(up, strand, options);
  if (!conn) co_return;  // refused; the answer has been written
  auto client = std::make_shared<Client>(client_name, found.room, conn);
  found.room->AddClient(client);
}

asio::awaitable<void> TimeSyncTask(std::shared_ptr<net::UpgradeRequest> up, Strand strand) {
  const net::ws::Options options;
  std::shared_ptr<net::ws::Connection> conn = co_await net::ws::Accept(up, strand, options);
  if (!conn) co_return;
  for (;;) {
    auto [ec, frame] = co_await conn->Receiver().async_receive(kTuple);
    if (ec) {
      if (conn->EndedByPeerEof()) log::Error("time sync connection ended: end of stream");
      break;
    }
    if (!frame) continue;
    auto reply = std::make_shared<const std::string>(*frame + ":" + std::to_string(NowNanos()));
    auto [sec] = co_await conn->Sender().async_send(error_code{}, std::move(reply), kTuple);
    if (sec) break;
  }
  conn->Close(kCloseNormal);
}

}  // namespace

void SyncManager::Register(std::shared_ptr<net::UpgradeRequest> up) {
  Strand strand = asio::make_strand(io_.get_executor());
  auto task = [weak = weak_from_this(), up = std::move(up), strand]() mutable {
    return RegisterTask(std::move(weak), std::move(up), strand);
  };
  asio::co_spawn(strand, std::move(task), asio::detached);
}

void SyncManager::TimeSync(std::shared_ptr<net::UpgradeRequest> up) {
  Strand strand = asio::make_strand(io_.get_executor());
  auto task = [up = std::move(up), strand]() mutable { return TimeSyncTask(std::move(up), strand); };
  asio::co_spawn(strand, std::move(task), asio::detached);
}

}  // namespace velmora::live
