// Client runtime: one device in a room, with its reader and sync tasks on the room's loop.
// Its frames go straight to its connection's send queue.
#include "core/log.h"
#include "core/strings.h"
#include "live/room_runtime.h"
#include "metrics/families.h"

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
      watcher(conn->GetExecutor(), 1),
      departed(conn->GetExecutor(), 1) {}

void Client::StartNow() {
  auto self = shared_from_this();
  auto reader = [self]() { return self->ReadLoop(); };
  auto sync = [self]() { return self->SyncLoop(); };
  asio::co_spawn(conn->Loop(), reader, asio::detached);
  asio::co_spawn(conn->Loop(), sync, asio::detached);
  watcher.try_send(error_code{});  // the first sync happens at once
}

void Client::MarkDone() {
  if (done.exchange(true)) return;
  conn->Close(kCloseNormal);  // no-op when the connection is already closing
  // Later in this turn of the loop: the room may be fanning a frame out right now.
  auto self = shared_from_this();
  asio::post(room->impl().loop, [self]() { self->room->RemoveClient(self->name, self.get()); });
}

void Client::ThrowOut() {
  if (thrown_out.exchange(true)) return;
  metrics::Realtime().thrown_out.Add();
  conn->Close(kCloseThrownOut);
  // The client leaves the room now, not when its stalled socket finally lets the close frame
  // out: its departure must not wait on the peer it was thrown out for.
  MarkDone();
}

void Client::Shut() {
  net::ShutChannel(watcher);
  net::ShutChannel(departed);
}

// Reader: frames of the device go to the room, except those of a "_BEV" client.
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
    if (room->Discarded()) break;  // the room is gone
    room->OnInbound(name, frame);
  }
  MarkDone();
}

// Sync: on each signal, hand the client everything it lacks, one scene answer after the
// other, waiting for room in its send queue. A client that missed a signal therefore catches
// up on the next one and is never left behind in a quiet room.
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
        if (receives_none) {  // a "_bev" client is sent nothing: it just moves on
          version = a.version;
          continue;
        }
        // Room in the queue, in frames and in bytes, is waited for.
        if (!co_await conn->WaitForRoom(a.data->size())) co_return;
        // A checkpoint's change set is encoded once for every client at that version; a
        // full answer is this client's own.
        const net::ws::WireFrame wire =
            a.shared ? CheckpointWire(room->impl(), a.data) : net::ws::WireFrame::Encode(*a.data);
        if (!conn->TrySend(wire)) co_return;
        version = a.version;
      } else if (a.version != version) {
        version = a.version;  // a step without data: move on to the next one
      } else {
        break;  // up to date
      }
    }
  }
}

}  // namespace velmora::live
