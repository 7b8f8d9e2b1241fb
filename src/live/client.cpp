// Client runtime: one device in a room, with its sync task on the room's loop (the reader and
// the ending are the room-neutral member's). Its frames go straight to its connection's send
// queue.
#include "core/log.h"
#include "core/strings.h"
#include "live/room_runtime.h"

namespace velmora::live {

Client::Client(std::string name_, std::shared_ptr<Room> room_, std::shared_ptr<net::ws::Connection> conn_)
    : rooms::Member(std::move(name_), room_, std::move(conn_)),
      room(std::move(room_)),
      fps(room->Fps()),
      watcher(conn->GetExecutor(), 1) {}

void Client::OnStart() {
  auto self = std::static_pointer_cast<Client>(shared_from_this());
  auto sync = [self]() { return self->SyncLoop(); };
  asio::co_spawn(conn->Loop(), sync, asio::detached);
  watcher.try_send(error_code{});  // the first sync happens at once
}

void Client::OnShut() { net::ShutChannel(watcher); }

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
