// Internals of the room runtime shared by room.cpp, client.cpp and manager.cpp: the room's
// channels and timers, and the client record with its tasks. Built on the real-time plumbing
// and the WebSocket layer of src/net/ (Asio, no Beast); never include it from an HTTP handler
// file.
#pragma once

#include <atomic>
#include <memory>
#include <string>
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
using net::Strand;

// A frame from a client and its sender's name.
struct InMsg {
  std::string device_id;
  FramePtr frame;
};

using InChannel = net::Channel<InMsg>;
using EntryChannel = net::Channel<EntryPtr>;

// Capacities.
inline constexpr size_t kInboundBuffer = 64;     // frames of all clients waiting for decoding
inline constexpr size_t kEntryBuffer = 100;      // entries waiting for the batch task
inline constexpr int kBatchPeriodMs = 10;        // entries are applied to the scene this often

struct Room::Impl {
  explicit Impl(asio::io_context& io)
      : strand(asio::make_strand(io.get_executor())),
        in(strand, kInboundBuffer),
        entries(strand, kEntryBuffer),
        batch_timer(strand),
        checkpoints(strand),
        cleaner(strand) {}
  Strand strand;  // the room's tasks run here
  InChannel in;
  EntryChannel entries;
  // Waits for the end of the current batch slot. Not a ticker: an idle room waits on its
  // entry buffer and wakes for nothing.
  asio::steady_timer batch_timer;
  net::Ticker checkpoints;  // every 1000/fps ms once the scene is initialised
  net::Ticker cleaner;      // every 5 x that
  // Entries taken from the buffer and not yet applied (room strand only).
  std::vector<EntryPtr> pending;
};

// One device in a room. Its three tasks (reader, sync, writer) run on its own strand; it ends
// once (MarkDone), which closes its connection and takes it out of the room.
struct Client : std::enable_shared_from_this<Client> {
  Client(std::string name, std::shared_ptr<Room> room, std::shared_ptr<net::ws::Connection> conn);

  const std::string name;
  const std::shared_ptr<Room> room;
  const std::shared_ptr<net::ws::Connection> conn;
  const int fps;
  const bool is_bev;           // "_BEV": its frames are ignored
  const bool receives_none;    // "_bev": it is sent nothing
  Strand strand;
  net::SignalChannel watcher;  // capacity 1: look for news in the scene
  // Capacity 10 x fps: frames waiting for the writer. Their bytes are reserved on the
  // connection (net::ws::Connection::Reserve), so the queue is bounded in bytes too.
  net::FrameChannel queue;
  // Nothing is sent on it: it is shut once the client has left the room, which wakes a
  // registration of the same name that waits for this departure.
  net::SignalChannel departed;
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

  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> SyncLoop();
  asio::awaitable<void> WriteLoop();
};

// Close codes chosen here.
inline constexpr int kCloseThrownOut = 1008;       // policy violation: fell too far behind
inline constexpr int kCloseDuplicateName = 4409;   // a client of that name is already in the room
inline constexpr int kCloseRoomGone = 1001;        // the room was discarded meanwhile
inline constexpr int kCloseNormal = 1000;

}  // namespace velmora::live
