// Internals of the room runtime shared by room.cpp, client.cpp and manager.cpp: the room's
// loop and timers, and the client record with its tasks. Built on the real-time plumbing and
// the WebSocket layer of src/net/ (Asio, no Beast); never include it from an HTTP handler
// file.
//
// A room lives on one I/O loop from its creation on, with its timers, its tickers and the
// sockets and tasks of all its clients: handing a frame to the room and fanning it out to the
// clients are plain calls on that loop's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "live/room.h"
#include "net/realtime.h"
#include "net/websocket.h"

namespace velmora::live {

namespace asio = boost::asio;
using net::error_code;
using net::kTuple;

using LoopTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                             asio::wait_traits<std::chrono::steady_clock>, net::LoopExecutor>;

// Capacities.
inline constexpr int kBatchPeriodMs = 10;        // entries are applied to the scene this often
// Frames a client may have waiting beyond its 10 x fps: the connection's own share.
inline constexpr size_t kConnectionFrames = 10;

struct Room::Impl {
  explicit Impl(asio::io_context& l)
      : loop(l), batch_timer(l.get_executor()), checkpoints(l.get_executor()), cleaner(l.get_executor()) {}
  asio::io_context& loop;  // the room's tasks, timers and clients run here
  // Waits for the end of the current batch slot. Not a ticker: an idle room waits for an
  // entry and wakes for nothing.
  LoopTimer batch_timer;
  bool batch_armed = false;
  std::chrono::steady_clock::time_point epoch{};  // the batch slots' grid
  net::Ticker checkpoints;  // every 1000/fps ms once the scene is initialised
  net::Ticker cleaner;      // every 5 x that
  // Entries received and not yet applied (loop only).
  std::vector<EntryPtr> pending;
  // The checkpoint frames as encoded for the wire, once each, shared by every client sent
  // that change set (loop only). An entry goes once the scene has dropped its checkpoint.
  std::unordered_map<const std::string*, std::pair<FramePtr, net::ws::WireFrame>> wires;
};

// One device in a room. Its tasks (reader, sync) run on the room's loop, and its frames go
// straight to its connection's send queue; it ends once (MarkDone), which closes its
// connection and takes it out of the room.
struct Client : std::enable_shared_from_this<Client> {
  Client(std::string name, std::shared_ptr<Room> room, std::shared_ptr<net::ws::Connection> conn);

  const std::string name;
  const std::shared_ptr<Room> room;
  const std::shared_ptr<net::ws::Connection> conn;
  const int fps;
  const bool is_bev;           // "_BEV": its frames are ignored
  const bool receives_none;    // "_bev": it is sent nothing
  net::LoopChannel<> watcher;  // capacity 1: look for news in the scene
  // Nothing is sent on it: it is shut once the client has left the room, which wakes a
  // registration of the same name that waits for this departure.
  net::LoopChannel<> departed;
  int64_t version = 0;         // sync task only
  std::atomic<bool> done{false};
  std::atomic<bool> thrown_out{false};

  // Starts the tasks and asks for the first sync at once.
  void StartNow();
  // Ends the client once: closes the connection and leaves the room.
  void MarkDone();
  // The room throws the client out (its queue was full, in frames or bytes, for a
  // broadcast): close code 1008.
  void ThrowOut();
  // Shuts the client's channels once it has left (loop only).
  void Shut();

  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> SyncLoop();
};

// The wire encoding of a checkpoint's frame: encoded at its first use, then shared (loop only).
net::ws::WireFrame CheckpointWire(Room::Impl& rt, const FramePtr& data);

// Close codes chosen here.
inline constexpr int kCloseThrownOut = 1008;       // policy violation: fell too far behind
inline constexpr int kCloseDuplicateName = 4409;   // a client of that name is already in the room
inline constexpr int kCloseRoomGone = 1001;        // the room was discarded meanwhile
inline constexpr int kCloseNormal = 1000;

}  // namespace velmora::live
