// The member side of a room: reader, ending, throw-out; the registration task and the clock
// echo.
#include "rooms/member.h"

#include "core/envelope.h"
#include "core/log.h"
#include "core/strings.h"
#include "metrics/families.h"
#include "net/upgrade.h"
#include "util/clock.h"

namespace velmora::rooms {

namespace {
bool EndsWithText(const std::string& s, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}
}  // namespace

Member::Member(std::string name_, std::shared_ptr<RoomCore> room_, std::shared_ptr<net::ws::Connection> conn_)
    : name(std::move(name_)),
      core(std::move(room_)),
      conn(std::move(conn_)),
      is_bev(EndsWithText(name, "_BEV")),
      receives_none(EndsWithText(name, "_bev")),
      departed(conn->GetExecutor(), 1) {}

Member::~Member() = default;

void Member::StartNow() {
  auto self = shared_from_this();
  auto reader = [self]() { return self->ReadLoop(); };
  asio::co_spawn(conn->Loop(), reader, asio::detached);
  OnStart();
}

void Member::MarkDone() {
  if (done.exchange(true)) return;
  if (close_on_end) conn->Close(kCloseNormal);  // no-op when the connection is already closing
  // Later in this turn of the loop: the room may be fanning a frame out right now.
  auto self = shared_from_this();
  asio::post(core->Loop(), [self]() { self->core->RemoveClient(self->name, self.get()); });
}

void Member::ThrowOut() {
  if (thrown_out.exchange(true)) return;
  metrics::Realtime().thrown_out.Add();
  close_on_end = true;
  conn->Close(kCloseThrownOut);
  // The member leaves the room now, not when its stalled socket finally lets the close frame
  // out: its departure must not wait on the peer it was thrown out for.
  MarkDone();
}

void Member::Shut() {
  net::ShutChannel(departed);
  OnShut();
}

// Reader: frames of the device go to the room, except those of a "_BEV" member. A member
// taken out of its room with its socket left open reads on and drops what the device sends
// until the device closes.
asio::awaitable<void> Member::ReadLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, frame] = co_await conn->Receiver().async_receive(kTuple);
    if (ec) {
      if (thrown_out) {
        log::Info(Sprintf("client '%s' thrown out of room '%s'", name.c_str(), core->Key().c_str()));
      } else if (conn->EndedByPeerEof()) {
        log::Error(Sprintf("client '%s': connection ended: end of stream", name.c_str()));
      } else {
        log::Info(Sprintf("client '%s' disconnected.", name.c_str()));
      }
      break;
    }
    if (is_bev || !frame || done) continue;
    if (core->Discarded()) break;  // the room is gone
    core->OnInbound(*this, frame);
  }
  MarkDone();
}

asio::awaitable<void> RefuseEnvelope(std::shared_ptr<net::UpgradeRequest> up, int code) {
  const std::string body = cons::EncodeEnvelope(code, cons::statusTextEN(code), nullptr);
  co_await net::ws::Refuse(std::move(up), 200, cons::kJsonContentType, body);
}

namespace {

// Ends a registration's claim on its room (RoomCore::BeginJoin) whichever way it ends.
struct JoinClaim {
  std::shared_ptr<RoomCore> room;
  ~JoinClaim() {
    if (room) room->EndJoin();
  }
};

// Completes the departure of a member whose connection is ending and waits until it has
// left the room.
asio::awaitable<void> CompleteDeparture(std::shared_ptr<Member> leaving) {
  leaving->close_on_end = true;
  leaving->MarkDone();
  auto [ec] = co_await leaving->departed.async_receive(kTuple);
  (void)ec;  // the channel only ever ends: the member has left
}

// A registration runs on the loop of the room it joins, where the room's members and their
// channels live; a registration that finds its room on another loop moves there first.
asio::awaitable<void> JoinTask(std::shared_ptr<JoinSpec> spec, std::shared_ptr<net::UpgradeRequest> up,
                               asio::io_context& loop) {
  JoinClaim claim;
  for (;;) {
    int refuse = cons::BAD_REQUEST;
    claim.room = spec->find(&refuse);
    if (!claim.room) {
      co_await RefuseEnvelope(up, refuse);
      co_return;
    }
    if (&claim.room->Loop() != &loop) {
      asio::io_context& target = claim.room->Loop();
      claim.room->EndJoin();
      claim.room.reset();
      SpawnJoin(std::move(spec), std::move(up), target);
      co_return;
    }
    // A device that closed and registers again at once may find its former connection still
    // leaving: that departure is completed first (it may discard the room, if it was the
    // last member), then the room is looked up again.
    std::shared_ptr<Member> leaving = claim.room->LeavingNamesake(net::ws::RequestOf(*up).Param("client"));
    if (!leaving) break;
    claim.room->EndJoin();
    claim.room.reset();
    co_await CompleteDeparture(std::move(leaving));
  }
  const net::ws::Options options = spec->options(*claim.room);
  std::shared_ptr<net::ws::Connection> conn = co_await net::ws::Accept(up, loop, options);
  if (!conn) {  // refused; the answer has been written
    if (spec->upgrade_refused) spec->upgrade_refused();
    co_return;
  }
  std::shared_ptr<Member> member = spec->make(claim.room, conn);
  for (;;) {
    std::shared_ptr<Member> leaving;
    if (claim.room->AddClient(member, &leaving) != RoomCore::Join::kNamesakeLeaving) break;
    co_await CompleteDeparture(std::move(leaving));
  }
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
    const std::string reply = *frame + ":" + std::to_string(util::NowNanos());
    frame.reset();
    if (!conn->TrySend(reply)) break;  // nothing is queued: taken unless the connection ends
    if (!co_await conn->Flushed()) break;
  }
  conn->Close(kCloseNormal);
}

}  // namespace

void SpawnJoin(std::shared_ptr<JoinSpec> spec, std::shared_ptr<net::UpgradeRequest> up, asio::io_context& loop) {
  auto task = [spec = std::move(spec), up = std::move(up), &loop]() mutable {
    return JoinTask(std::move(spec), std::move(up), loop);
  };
  asio::co_spawn(loop, std::move(task), asio::detached);
}

void SpawnTimeSync(std::shared_ptr<net::UpgradeRequest> up, uint64_t max_queued_bytes) {
  asio::io_context& loop = net::ws::LoopOf(*up);
  auto task = [up = std::move(up), &loop, max_queued_bytes]() mutable {
    return TimeSyncTask(std::move(up), loop, max_queued_bytes);
  };
  asio::co_spawn(loop, std::move(task), asio::detached);
}

}  // namespace velmora::rooms
