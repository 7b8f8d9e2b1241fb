// Client runtime: one device in a room, with its reader, sync and writer tasks on the strand of
// its connection.
#include "core/log.h"
#include "core/strings.h"
#include "live/room_runtime.h"

namespace velmora::live {

namespace {
bool EndsWithText(const std::string& s, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}
}  // namespace

Client::Client(std::string name_, std::shared_ptr<Room> room_, std::shared_ptr<net::ws::Connection> conn_)
    : name(std::move(name_)),
      room(std::move(room_)),
      conn(std::move(conn_)),
      fps(room->Fps()),
      is_bev(EndsWithText(name, "_BEV")),
      receives_none(EndsWithText(name, "_bev")),
      strand(conn->GetStrand()),
      watcher(strand, 1),
      queue(strand, size_t(10) * size_t(fps)),
      departed(strand, 1) {}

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
        // Like room in the queue, room in the connection's byte bound is waited for.
        if (!co_await conn->ReserveWhenRoom(a.data->size())) co_return;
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
    if (receives_none) {
      conn->Release(frame->size());
      continue;
    }
    auto [sec] = co_await conn->Sender().async_send(error_code{}, std::move(frame), kTuple);
    if (sec) break;
  }
  MarkDone();
}

}  // namespace velmora::live
