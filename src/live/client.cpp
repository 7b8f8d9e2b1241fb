// Client runtime: registration of a device into a room over WebSocket, the client's reader,
// sync and writer tasks, and the clock echo.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/envelope.h"
#include "core/log.h"
#include "core/strings.h"
#include "live/manager.h"
#include "live/room_runtime.h"
#include "net/upgrade.h"

namespace velmora::live {

namespace {
bool EndsWithText(const std::string& s, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}
}  // namespace

Client::Client(std::string name_, std::shared_ptr<Room> room_, std::shared_ptr<ws::Connection> conn_)
    : name(std::move(name_)),
      room(std::move(room_)),
      conn(std::move(conn_)),
      fps(room->Fps()),
      is_bev(EndsWithText(name, "_BEV")),
      receives_none(EndsWithText(name, "_bev")),
      strand(conn->GetStrand()),
      watcher(strand, 1),
      queue(strand, size_t(10) * size_t(fps)) {}

void Client::StartNow() {
  auto self = shared_from_this();
  auto reader = [self]() { return self->ReadLoop(); };
  auto sync = [self]() { return self->SyncLoop(); };
  auto writer = [self]() { return self->WriteLoop(); };
  asio::co_spawn(strand, reader, asio::detached);
  asio::co_spawn(strand, sync, asio::detached);
  asio::co_spawn(strand, writer, asio::detached);
  watcher.try_send(error_code{});  // the first sync happens at once
}

void Client::MarkDone() {
  if (done.exchange(true)) return;
  conn->Close(kCloseNormal);  // no-op when the connection is already closing
  auto self = shared_from_this();
  asio::post(room->impl().strand, [self]() { self->room->RemoveClient(self->name, self.get()); });
}

void Client::ThrowOut() {
  if (thrown_out.exchange(true)) return;
  conn->Close(kCloseThrownOut);
  // The client leaves the room now, not when its stalled socket finally lets the close frame
  // out: its departure must not wait on the peer it was thrown out for.
  MarkDone();
}

// Reader: frames of the device go to the room's inbound task, except those of a "_BEV" client.
asio::awaitable<void> Client::ReadLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, frame] = co_await conn->Receiver().async_receive(kTuple);
    if (ec) {
      if (thrown_out) {
        log::Info(Sprintf("client '%s' thrown out of room '%s'", name.c_str(), room->Key().c_str()));
      } else if (conn->EndedByPeerEof()) {
        log::Error(Sprintf("client '%s': connection ended: end of stream", name.c_str()));
      } else {
        log::Info(Sprintf("client '%s' disconnected.", name.c_str()));
      }
      break;
    }
    if (is_bev || !frame) continue;
    InMsg msg{name, std::move(frame)};
    auto [sec] = co_await room->impl().in.async_send(error_code{}, std::move(msg), kTuple);
    if (sec) break;  // the room is gone
  }
  MarkDone();
}

// Sync: on each signal, hand the client everything it lacks, one scene answer after the
// other, waiting for room in its queue. A client that missed a signal therefore catches up
// on the next one and is never left behind in a quiet room.
asio::awaitable<void> Client::SyncLoop() {
  auto self = shared_from_this();
  Scene& scene = room->GetScene();
  for (;;) {
    auto [ec] = co_await watcher.async_receive(kTuple);
    if (ec || done) break;
    for (;;) {
      if (done) co_return;
      Scene::SyncAnswer a = scene.GetSyncProtoMsg(version);
      if (a.data) {
        auto [sec] = co_await queue.async_send(error_code{}, std::move(a.data), kTuple);
        if (sec) co_return;
        version = a.version;
      } else if (a.version != version) {
        version = a.version;  // a step without data: move on to the next one
      } else {
        break;  // up to date
      }
    }
  }
}

// Writer: frames of the queue go to the connection; a "_bev" client is sent nothing.
asio::awaitable<void> Client::WriteLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, frame] = co_await queue.async_receive(kTuple);
    if (ec || done) break;
    if (receives_none) continue;
    auto [sec] = co_await conn->Sender().async_send(error_code{}, std::move(frame), kTuple);
    if (sec) break;
  }
  MarkDone();
}

namespace {

asio::awaitable<void> RefuseEnvelope(std::shared_ptr<net::UpgradeRequest> up, int code) {
  const std::string body = cons::EncodeEnvelope(code, cons::statusTextEN(code), nullptr);
  co_await ws::Refuse(std::move(up), 200, cons::kJsonContentType, body);
}

asio::awaitable<void> RegisterTask(std::weak_ptr<SyncManager> weak,
                                   std::shared_ptr<net::UpgradeRequest> up, Strand strand) {
  const std::string app = up->request.Param("app");
  const std::string room_name = up->request.Param("room");
  const std::string client_name = up->request.Param("client");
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
  const ws::Options options;
  std::shared_ptr<ws::Connection> conn = co_await ws::Accept(up, strand, options);
  if (!conn) co_return;  // refused; the answer has been written
  auto client = std::make_shared<Client>(client_name, found.room, conn);
  found.room->AddClient(client);
}

asio::awaitable<void> TimeSyncTask(std::shared_ptr<net::UpgradeRequest> up, Strand strand) {
  const ws::Options options;
  std::shared_ptr<ws::Connection> conn = co_await ws::Accept(up, strand, options);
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
