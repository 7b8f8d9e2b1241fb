// WebSocket connection layer of the real-time rooms. Turns a handed-over HTTP upgrade request
// into a connection after checking it (method, origin, handshake), then runs the connection
// with a reader and a writer task on the connection's own strand. The user sees two channels
// (frames to write, frames read) and Close(code).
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

#include "core/request.h"
#include "net/realtime.h"

namespace velmora::net {
struct UpgradeRequest;
}

namespace velmora::net::ws {

// Settings of one connection; the defaults are what every route uses.
struct Options {
  // Highest level printed: 0 Error, 1 Warning, 2 Info, 3 Debug.
  int LogLevel = 0;
  bool SkipLogging = false;
  std::chrono::milliseconds WriteWait{60000};  // one write; 0: writes never time out
  std::chrono::milliseconds PongWait{60000};   // silence after which the peer is dropped
  uint64_t MaxMessageSize = 20 * 1024 * 1024;  // larger messages end the connection (1009)
  size_t SendChannelBuffer = 10;
  size_t RecvChannelBuffer = 10;  // 0: the reader hands each frame over before reading on
  // Bound of the outbound bytes queued for this connection (see Connection::Reserve): a peer
  // that never reads cannot make the server hold more than this (plus one frame).
  uint64_t MaxQueuedBytes = 16 * 1024 * 1024;
  std::string AllowedOrigin = ".*";  // "{{word}}" placeholders stand for the Host header
  // Where log lines go; default: standard output.
  std::function<void(const std::string&)> Logger;
};

enum class LogLevel { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

// One upgraded connection. Made by Accept; the user keeps it by shared pointer, and its own
// tasks keep it alive until they have ended. Thread-safe where marked.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Socket;  // the WebSocket stream and its write deadline (websocket.cpp)

  // Used by Accept; socket is the upgraded stream.
  Connection(std::unique_ptr<Socket> socket, Strand strand, Options opts, std::string remote_addr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Frames to write: each becomes one binary message. Waiting senders are released with an
  // error once the connection closes.
  FrameChannel& Sender() { return sender_; }
  // Frames read (text and binary alike). Closed when the connection has closed; a frame read
  // before the end is still delivered unless the user stops reading.
  FrameChannel& Receiver() { return receiver_; }

  // Asks for a close with this code (close frame with the code and no reason, then the TCP
  // connection is closed). Thread-safe; only the first close of a connection acts.
  void Close(int code);

  // Outbound byte accounting. Whoever puts a frame on Sender, or on a queue of its own in
  // front of Sender, first reserves the frame's size; the writer releases it once the frame
  // is written. Reserve fails (and reserves nothing) when bytes are already queued and the
  // frame would take the total above Options::MaxQueuedBytes; a frame is always taken when
  // nothing is queued, so one frame of any size can pass. Thread-safe.
  bool Reserve(size_t bytes);
  // Gives back bytes of a reserved frame that will not be written (a frame skipped by the
  // user). Strand only.
  void Release(size_t bytes);
  // Waits until Reserve(bytes) succeeds; false when the connection closes first. Strand only.
  asio::awaitable<bool> ReserveWhenRoom(size_t bytes);
  // Waits until every reserved byte has been written; false when the connection closes
  // first. Strand only.
  asio::awaitable<bool> Flushed();
  // Outbound bytes reserved and not yet written. Thread-safe.
  uint64_t QueuedBytes() const { return queued_.load(); }

  // True once the connection is ending: the peer has sent a close frame, or a close or a
  // failure has begun on this side. Thread-safe.
  bool Closing() const { return closing_flag_.load(); }

  // True once the peer ended the stream without a close frame (end of file). Thread-safe.
  bool EndedByPeerEof() const { return peer_eof_.load(); }
  // True once the connection has closed. Thread-safe.
  bool Closed() const { return closed_.load(); }
  const std::string& RemoteAddr() const { return remote_addr_; }
  // The strand of the connection's tasks; the user's tasks of this connection belong here too.
  const Strand& GetStrand() const { return strand_; }

  // Writes a "[sockets] " line at this level (when the options let it through). Thread-safe.
  void Log(LogLevel level, const std::string& message) const;

  // Starts the reader and the writer (called once by Accept).
  void Run();

 private:
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> WriteLoop();
  asio::awaitable<void> DoClose(int code, bool send_frame);
  // Reader or writer failure (on the strand).
  void Fail(const error_code& ec);
  void StartClose(int code, bool send_frame);

  std::unique_ptr<Socket> socket_;
  Strand strand_;
  Options opts_;
  std::string remote_addr_;
  FrameChannel sender_;
  FrameChannel receiver_;
  bool closing_ = false;  // strand only
  std::atomic<bool> closing_flag_{false};
  std::atomic<uint64_t> queued_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> peer_eof_{false};
};

// The request of a handed-over connection: path values, query, headers and peer address. It
// lives as long as up.
const Request& RequestOf(const UpgradeRequest& up);

// Checks the handed-over request and upgrades it: 405 "Method not allowed" for a method other
// than GET, 403 "Origin not allowed" for an origin that does not match, 400 with the handshake
// error's text for a failed handshake; every refusal carries the cross-origin header
// ("Access-Control-Allow-Origin: *") like the server's other answers. Bytes the front read
// past the request header (frames sent in the same write as the upgrade) are the first bytes
// the connection reads. Gives the running connection, or null when the request was refused
// (the answer has been written and the socket closed). Runs on the given strand, which
// becomes the connection's.
// (Callers pass named objects: g++ 12 mishandles class temporaries bound to coroutine
// parameters.)
asio::awaitable<std::shared_ptr<Connection>> Accept(std::shared_ptr<UpgradeRequest> up, Strand strand,
                                                     const Options& opts);

// Writes a complete HTTP answer (with the cross-origin header) on a handed-over socket and
// closes it (used to refuse a request before any upgrade, such as a registration to a room
// that does not take it).
// The texts are referenced, not copied: they must outlive the awaited call.
asio::awaitable<void> Refuse(std::shared_ptr<UpgradeRequest> up, int status, std::string_view content_type,
                             std::string_view body);

}  // namespace velmora::net::ws
