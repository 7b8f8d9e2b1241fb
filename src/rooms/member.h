// The member side of a real-time room (rooms/room_core.h): one device connected to a room,
// with its reader task on the room's loop, its ending and its throw-out, and the registration
// task that brings a device into a room, plus the WebSocket clock echo both room kinds offer.
// Built on the real-time plumbing and the WebSocket layer of src/net/ (Asio, no Beast): never
// include it from an HTTP handler file.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "net/realtime.h"
#include "net/websocket.h"
#include "rooms/room_core.h"

namespace velmora::rooms {

namespace asio = boost::asio;
using net::error_code;
using net::kTuple;

// Close codes chosen here.
inline constexpr int kCloseThrownOut = 1008;      // policy violation: fell too far behind
inline constexpr int kCloseDuplicateName = 4409;  // a member of that name is already in the room
inline constexpr int kCloseRoomGone = 1001;       // the room was discarded meanwhile
inline constexpr int kCloseNormal = 1000;

// Frames a member may have waiting beyond its room's own allowance: the connection's share.
inline constexpr size_t kConnectionFrames = 10;

// One device in a room. Its reader runs on the room's loop, and frames for it go straight to
// its connection's send queue; it ends once (MarkDone), which takes it out of the room. A
// room kind derives from it for its own per-member fields and tasks.
struct Member : std::enable_shared_from_this<Member> {
  Member(std::string name, std::shared_ptr<RoomCore> room, std::shared_ptr<net::ws::Connection> conn);
  virtual ~Member();

  const std::string name;
  const std::shared_ptr<RoomCore> core;
  const std::shared_ptr<net::ws::Connection> conn;
  const bool is_bev;         // "_BEV": its frames are ignored
  const bool receives_none;  // "_bev": it is sent nothing
  // Nothing is sent on it: it is shut once the member has left the room, which wakes a
  // registration of the same name that waits for this departure.
  net::LoopChannel<> departed;
  std::atomic<bool> done{false};
  std::atomic<bool> thrown_out{false};
  // Whether MarkDone closes the connection. A member taken out of its room by a service
  // (not thrown out) keeps its socket until the device closes it.
  std::atomic<bool> close_on_end{true};

  // Starts the reader and the room kind's own tasks (OnStart).
  void StartNow();
  // Ends the member once: closes the connection (when close_on_end) and leaves the room.
  void MarkDone();
  // The room throws the member out (its queue was full for a broadcast): close code 1008.
  void ThrowOut();
  // Shuts the member's channels once it has left (loop only).
  void Shut();
  // True when the member is ending or its connection is.
  bool Leaving() const { return done || conn->Closing(); }

 protected:
  // The room kind's tasks (called by StartNow, on the loop).
  virtual void OnStart() {}
  // The room kind's channels (called by Shut, on the loop).
  virtual void OnShut() {}

 private:
  asio::awaitable<void> ReadLoop();
};

// A registration: how the room kind finds and checks the room to join and makes its member.
struct JoinSpec {
  // The room to join, claimed with BeginJoin; null when the request is refused, after
  // *refuse_code (an envelope code) has been set. Runs on an I/O loop: no blocking work.
  std::function<std::shared_ptr<RoomCore>(int* refuse_code)> find;
  // The connection's options for the room (queue bounds).
  std::function<net::ws::Options(RoomCore&)> options;
  // The member for the accepted connection.
  std::function<std::shared_ptr<Member>(std::shared_ptr<RoomCore>, std::shared_ptr<net::ws::Connection>)> make;
  // Called when the WebSocket layer refused the upgrade (after its answer); may be empty.
  std::function<void()> upgrade_refused;
};

// Brings the device of up into the room its join settings find: refusals are answered with the
// envelope of the code (HTTP 200); the request is upgraded on the room's loop (a registration
// that finds its room on another loop moves there first), and a device that closed and
// registers again at once first waits for its former connection to leave. Runs until the
// member is added (or refused); spawn it on loop, the loop the socket is on now.
void SpawnJoin(std::shared_ptr<JoinSpec> spec, std::shared_ptr<net::UpgradeRequest> up, asio::io_context& loop);

// Answers a handed-over request with the envelope of code (HTTP 200) and closes it.
asio::awaitable<void> RefuseEnvelope(std::shared_ptr<net::UpgradeRequest> up, int code);

// WebSocket clock echo: every frame comes back as "<frame>:<server time in ns>", one at a
// time. Runs on the socket's loop.
void SpawnTimeSync(std::shared_ptr<net::UpgradeRequest> up, uint64_t max_queued_bytes);

}  // namespace velmora::rooms
