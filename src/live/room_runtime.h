// Internals of the room runtime shared by room.cpp, client.cpp and manager.cpp: the room's
// loop and timers, and the client record with its tasks. Built on the real-time plumbing and
// the WebSocket layer of src/net/ (Asio, no Beast); never include it from an HTTP handler
// file.
//
// A room lives on one I/O loop from its creation on, with its timers, its tickers and the
// sockets and tasks of all its clients: handing a frame to the room and fanning it out to the
// clients are plain calls on that loop's thread. Membership, the clients' readers and their
// ending come from the room-neutral core (rooms/).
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
#include "rooms/member.h"

namespace velmora::live {

namespace asio = boost::asio;
using net::error_code;
using net::kTuple;

using LoopTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                             asio::wait_traits<std::chrono::steady_clock>, net::LoopExecutor>;

// Capacities.
inline constexpr int kBatchPeriodMs = 10;        // entries are applied to the scene this often
// Frames a client may have waiting beyond its 10 x fps: the connection's own share.
inline constexpr size_t kConnectionFrames = rooms::kConnectionFrames;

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

// One device in a room: the room-neutral member (reader, ending, throw-out; rooms/member.h)
// with the live sync task. Its tasks run on the room's loop, and its frames go straight to its
// connection's send queue.
struct Client final : rooms::Member {
  Client(std::string name, std::shared_ptr<Room> room, std::shared_ptr<net::ws::Connection> conn);

  const std::shared_ptr<Room> room;
  const int fps;
  net::LoopChannel<> watcher;  // capacity 1: look for news in the scene
  int64_t version = 0;         // sync task only

 protected:
  // Starts the sync task and asks for the first sync at once.
  void OnStart() override;
  void OnShut() override;

 private:
  asio::awaitable<void> SyncLoop();
};

// The wire encoding of a checkpoint's frame: encoded at its first use, then shared (loop only).
net::ws::WireFrame CheckpointWire(Room::Impl& rt, const FramePtr& data);

// Close codes.
using rooms::kCloseDuplicateName;
using rooms::kCloseNormal;
using rooms::kCloseRoomGone;
using rooms::kCloseThrownOut;

}  // namespace velmora::live
