// WebSocket connection layer of the real-time rooms. Turns a handed-over HTTP upgrade request
// into a connection after checking it (method, origin, handshake), places its socket on one
// I/O loop and runs it there: a reader task hands the frames read over to the user, and an
// ordered send queue writes whatever is waiting in one gathered system call.
//
// Writes are made from the loop itself, with non-blocking gathered calls, once per loop turn
// for all the frames a connection was given in that turn (optionally paced, Options::
// FlushDelay); only when the socket takes no more does the connection wait for it to be
// writable, and the unfinished write is completed, whole and in order, before anything else.
//
// Everything of a connection runs on its loop's one thread: no strands, no locks on the hot
// path. The send side frames messages itself (server frames are unmasked: a 2-10 byte header
// and the payload) so that a frame meant for many connections is encoded once and shared;
// the library's stream keeps the handshake and the reading, and its own control frames (pong,
// keep-alive ping, close) go through the same send queue, so nothing ever lands inside a
// data frame.
//
// Log lines of the layer start with "[sockets] ", then the level in brackets and the peer
// address in brackets.
//
// Brings in Asio but not Beast (the stream lives in websocket.cpp): include it only from
// src/net/ and the room runtime files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/request.h"
#include "net/realtime.h"

namespace velmora::net {
struct UpgradeRequest;
}

namespace velmora::net::ws {

class FlushService;

// Settings of one connection; the defaults are what every route uses.
struct Options {
  // Highest level printed: 0 Error, 1 Warning, 2 Info, 3 Debug.
  int LogLevel = 0;
  bool SkipLogging = false;
  std::chrono::milliseconds WriteWait{60000};  // one write; 0: writes never time out
  std::chrono::milliseconds PongWait{60000};   // silence after which the peer is dropped
  uint64_t MaxMessageSize = 20 * 1024 * 1024;  // larger messages end the connection (1009)
  // Data frames waiting in the send queue (not yet handed to a write); 0: no bound in frames.
  size_t MaxQueuedFrames = 0;
  size_t RecvChannelBuffer = 10;  // 0: the reader hands each frame over before reading on
  // Bound of the outbound payload bytes queued for this connection (see Connection::TrySend):
  // a peer that never reads cannot make the server hold more than this (plus one frame).
  uint64_t MaxQueuedBytes = 16 * 1024 * 1024;
  // Write pacing. 0: whatever is queued in one turn of the loop is written at the end of that
  // turn. Above 0: a connection that has written within this time holds what it is given
  // until this long after that write, so frames arriving close together share one write (a
  // connection that has been quiet for longer writes at the end of the turn, as with 0).
  std::chrono::microseconds FlushDelay{0};
  std::string AllowedOrigin = ".*";  // "{{word}}" placeholders stand for the Host header
  // Where log lines go; default: standard output.
  std::function<void(const std::string&)> Logger;
};

enum class LogLevel { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

// Message kinds of a data frame.
enum class Opcode : uint8_t { kText = 0x1, kBinary = 0x2 };

// One server-to-client data frame, encoded once (header and payload in one buffer) and shared
// by every connection that sends it. payload() is the message itself.
class WireFrame {
 public:
  WireFrame() = default;
  // Encodes payload as one final frame of the kind (unmasked, as a server sends).
  static WireFrame Encode(std::string_view payload, Opcode op = Opcode::kBinary);
  const std::string& bytes() const { return *bytes_; }
  std::string_view payload() const { return std::string_view(*bytes_).substr(header_); }
  size_t payload_size() const { return bytes_->size() - header_; }
  explicit operator bool() const { return bool(bytes_); }
  // The encoded bytes by reference count: what a send queue holds.
  const std::shared_ptr<const std::string>& shared_bytes() const { return bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
  uint8_t header_ = 0;
};

// Appends the header of one final, unmasked frame (2, 4 or 10 bytes) to out.
void AppendFrameHeader(std::string& out, uint8_t opcode, uint64_t payload_size);

// Frames read by a connection, for its one user task on the same loop.
using RecvChannel = LoopChannel<FramePtr>;

// One upgraded connection. Made by Accept; the user keeps it by shared pointer, and its own
// tasks keep it alive until they have ended. Everything runs on the connection's loop; the
// calls marked thread-safe may come from anywhere.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Socket;  // the socket, the library's stream over it, and the timers (websocket.cpp)

  // Used by Accept; socket is the upgraded stream.
  Connection(std::unique_ptr<Socket> socket, asio::io_context& loop, Options opts, std::string remote_addr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Frames read (text and binary alike). Closed when the connection has closed; a frame read
  // before the end is still delivered unless the user stops reading.
  RecvChannel& Receiver() { return receiver_; }

  // Puts a data frame on the send queue. Fails (and queues nothing) when the connection is
  // ending, or when frames are already queued and this one would take the queue above
  // Options::MaxQueuedFrames or its payload bytes above Options::MaxQueuedBytes; a frame is
  // always taken when nothing is queued, so one frame of any size can pass. Frames go out in
  // the order they were put here; whatever waits is written in one gathered write. Loop only.
  bool TrySend(const WireFrame& frame);
  // Encodes payload as a binary frame and queues it like TrySend.
  bool TrySend(std::string_view payload) { return TrySend(WireFrame::Encode(payload)); }
  // True when TrySend would take a frame of this payload size now. Loop only.
  bool HasRoomFor(size_t payload_size) const;
  // Waits until HasRoomFor(payload_size); false when the connection is ending first. Loop only.
  asio::awaitable<bool> WaitForRoom(size_t payload_size);
  // Waits until every queued frame has been written; false when the connection is ending
  // first. Loop only.
  asio::awaitable<bool> Flushed();
  // Payload bytes queued and not yet written. Thread-safe.
  uint64_t QueuedBytes() const { return queued_bytes_.load(std::memory_order_relaxed); }

  // Asks for a close with this code (close frame with the code and no reason, then the TCP
  // connection is closed). Thread-safe; only the first close of a connection acts.
  void Close(int code);

  // True once the connection is ending: the peer has sent a close frame, or a close or a
  // failure has begun on this side. Thread-safe.
  bool Closing() const { return closing_flag_.load(); }

  // True once the peer ended the stream without a close frame (end of file). Thread-safe.
  bool EndedByPeerEof() const { return peer_eof_.load(); }
  // True once the connection has closed. Thread-safe.
  bool Closed() const { return closed_.load(); }
  const std::string& RemoteAddr() const { return remote_addr_; }
  // The loop the connection runs on; the user's tasks of this connection belong here too.
  asio::io_context& Loop() const { return loop_; }
  LoopExecutor GetExecutor() const { return loop_.get_executor(); }

  // Writes a "[sockets] " line at this level (when the options let it through). Thread-safe.
  void Log(LogLevel level, const std::string& message) const;

  // Starts the reader (called once by Accept).
  void Run();
  // The socket and the library's stream (websocket.cpp only).
  Socket& socket() { return *socket_; }

  // Send queue internals, used by the stream adapter in websocket.cpp: bytes the library's
  // stream writes (handshake answer, control frames) join the queue in order. Loop only.
  void QueueRaw(std::string bytes);
  // Asks for a write of what is queued at the end of this loop turn (or, with a FlushDelay,
  // once the connection's pacing allows it).
  void PumpSoon();
  // Writes what is queued straight away, with non-blocking gathered writes, until the queue is
  // empty or the socket takes no more (then it waits for the socket to be writable).
  void Pump();
  // Calls fn once everything queued so far has been written (or the socket has failed).
  void AfterFlush(std::function<void()> fn);

 private:
  struct Item {
    FramePtr bytes;        // the encoded frame
    uint32_t counted = 0;  // payload bytes counted against MaxQueuedBytes (0 for raw bytes)
    bool data = false;     // a data frame (counted against MaxQueuedFrames)
  };
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> DoClose(int code, bool send_frame);
  // The socket took only part of a write: waits until it can take more.
  void WaitWritable();
  void OnWritable(const error_code& ec);
  // Takes the n bytes just written off the front of the write in progress.
  void ReleaseWritten(size_t n);
  // A write failed: the write in progress is dropped and the connection ends.
  void WriteFailed(const error_code& ec);
  void RunAfterFlush();
  // The socket can take no more: drops what waits and releases whoever waits (loop only).
  void WritesFailed();
  void ArmWriteWatch();
  // Reader or writer failure (on the loop).
  void Fail(const error_code& ec);
  void StartClose(int code, bool send_frame);
  // Drops the data frames not yet handed to a write.
  void DropWaiting();
  void Wake();

  std::unique_ptr<Socket> socket_;
  asio::io_context& loop_;
  Options opts_;
  std::string remote_addr_;
  RecvChannel receiver_;
  // The send queue: a ring of items, the front ones in the write in progress.
  std::vector<Item> ring_;
  size_t head_ = 0, count_ = 0;
  size_t in_flight_ = 0;          // items at the front taken by a write the socket has not finished
  size_t front_offset_ = 0;       // bytes of the front item already written
  size_t waiting_data_ = 0;       // data frames queued and not in a write
  std::vector<iovec> gather_;     // reused by every write
  FlushService* flush_;           // the loop's list of connections to write at the end of the turn
  std::chrono::steady_clock::time_point last_write_{};  // pacing (FlushDelay > 0)
  bool writing_ = false;          // waiting for the socket to take the rest of a write
  bool flush_queued_ = false;
  bool held_ = false;             // queued frames wait for the pacing (FlushDelay) to allow a write
  bool write_failed_ = false;
  std::chrono::steady_clock::time_point write_started_{};
  bool watch_armed_ = false;
  int waiters_ = 0;  // tasks waiting for room or for a flush
  bool closing_ = false;  // loop only
  std::atomic<bool> closing_flag_{false};
  std::atomic<uint64_t> queued_bytes_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> peer_eof_{false};
};

// The request of a handed-over connection: path values, query, headers and peer address. It
// lives as long as up.
const Request& RequestOf(const UpgradeRequest& up);

// The loop the handed-over socket is on now (the one the front accepted it on).
asio::io_context& LoopOf(const UpgradeRequest& up);

// Checks the handed-over request and upgrades it: 405 "Method not allowed" for a method other
// than GET, 403 "Origin not allowed" for an origin that does not match, 400 with the handshake
// error's text for a failed handshake; every refusal carries the cross-origin header
// ("Access-Control-Allow-Origin: *") like the server's other answers. Bytes the front read
// past the request header (frames sent in the same write as the upgrade) are the first bytes
// the connection reads. Gives the running connection, or null when the request was refused
// (the answer has been written and the socket closed). The socket moves to loop (once, here)
// and the connection runs there; the awaiting coroutine must run on loop too.
// (Callers pass named objects: g++ 12 mishandles class temporaries bound to coroutine
// parameters.)
asio::awaitable<std::shared_ptr<Connection>> Accept(std::shared_ptr<UpgradeRequest> up, asio::io_context& loop,
                                                     const Options& opts);

// Writes a complete HTTP answer (with the cross-origin header) on a handed-over socket and
// closes it (used to refuse a request before any upgrade, such as a registration to a room
// that does not take it).
// The texts are referenced, not copied: they must outlive the awaited call.
asio::awaitable<void> Refuse(std::shared_ptr<UpgradeRequest> up, int status, std::string_view content_type,
                             std::string_view body);

}  // namespace velmora::net::ws
