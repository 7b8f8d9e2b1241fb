// WebSocket connection layer of the real-time rooms. Turns a handed-over HTTP upgrade request
// into a connection after checking it (method, origin, handshake), then runs the connection
// with a reader and a writer coroutine on the connection's own strand. The user sees two
// channels (frames to write, frames read) and Close(code).
//
// Included only by the room runtime files (it brings in Beast and Asio).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "live/wire.h"

namespace velmora::net {
struct UpgradeRequest;
}

namespace velmora::live::ws {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Settings of one connection; the defaults are what every route uses.
struct Options {
  // Highest level printed: 0 Error, 1 Warning, 2 Info, 3 Debug.
  int LogLevel = 0;
  bool SkipLogging = false;
  std::chrono::milliseconds WriteWait{60000};  // one write; 0: writes never time out
  std::chrono::milliseconds PongWait{60000};   // silence after which the peer is dropped
  uint64_t MaxMessageSize = 20 * 1024 * 1024;  // larger messages end the connection (1009)
  size_t SendChannelBuffer = 10;
  size_t RecvChannelBuffer = 10;
  std::string AllowedOrigin = ".*";  // "{{word}}" placeholders stand for the Host header
  // Where log lines go; default: standard output.
  std::function<void(const std::string&)> Logger;
};

enum class LogLevel { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

using FrameChannel = asio::experimental::concurrent_channel<void(error_code, FramePtr)>;

// Ends a channel for good. close() alone completes only waiting receivers; a sender waiting on
// a full channel would wait forever, so waiting operations are cancelled first. Call it on the
// strand of the channel's senders so that none starts waiting in between.
template <typename Channel>
void ShutChannel(Channel& ch) {
  ch.cancel();
  ch.close();
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using Strand = asio::strand<asio::any_io_executor>;

  Connection(Stream ws, Strand strand, Options opts, std::string remote_addr);
  ~Connection();

  // Frames to write: each becomes one binary message. Waiting senders are released with an
  // error once the connection closes.
  FrameChannel& Sender() { return sender_; }
  // Frames read (text and binary alike). Closed when the connection has closed; a frame read
  // before the end is still delivered unless the user stops reading.
  FrameChannel& Receiver() { return receiver_; }

  // Asks for a close with this code (close frame with the code and no reason, then the TCP
  // connection is closed). Thread-safe; only the first close of a connection acts.
  void Close(int code);

  // True once the peer ended the stream without a close frame (end of file).
  bool EndedByPeerEof() const { return peer_eof_.load(); }
  bool Closed() const { return closed_.load(); }
  const std::string& RemoteAddr() const { return remote_addr_; }
  const Strand& GetStrand() const { return strand_; }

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

  Stream ws_;
  Strand strand_;
  Options opts_;
  std::string remote_addr_;
  FrameChannel sender_;
  FrameChannel receiver_;
  asio::steady_timer write_timer_;
  bool closing_ = false;  // strand only
  std::atomic<bool> closed_{false};
  std::atomic<bool> peer_eof_{false};
};

// Checks the handed-over request and upgrades it: 405 "Method not allowed" for a method other
// than GET, 403 "Origin not allowed" for an origin that does not match, 400 with the handshake
// error's text for a failed handshake. Gives the running connection, or null when the request
// was refused (the answer has been written and the socket closed). Runs on the given strand,
// which becomes the connection's.
// (Callers pass named objects: g++ 12 mishandles class temporaries bound to coroutine
// parameters.)
asio::awaitable<std::shared_ptr<Connection>> Accept(std::shared_ptr<net::UpgradeRequest> up,
                                                     Connection::Strand strand,
                                                     const Options& opts);

// Writes a complete HTTP answer on a handed-over socket and closes it (used to refuse a
// registration before any upgrade).
// The texts are referenced, not copied: they must outlive the awaited call.
asio::awaitable<void> Refuse(std::shared_ptr<net::UpgradeRequest> up, int status,
                             std::string_view content_type, std::string_view body);

}  // namespace velmora::live::ws
