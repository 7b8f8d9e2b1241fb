// WebSocket connection layer: request checks, handshake, reader, writer, close.
#include "net/websocket.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log_format.h"
#include "core/strings.h"
#include "net/upgrade.h"
#include "net/ws_origin.h"

namespace boost::beast {

// The closing handshake of a WebSocket over a buffered stream is that of the TCP stream under
// it (the library finds these by argument-dependent lookup).
inline void teardown(role_type role, buffered_read_stream<tcp_stream, flat_buffer>& stream,
                     error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(role_type role, buffered_read_stream<tcp_stream, flat_buffer>& stream,
                    TeardownHandler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace boost::beast

namespace velmora::net::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kServerName = "Velmora";

// The TCP stream behind a buffer that first gives back the bytes the HTTP front read past the
// upgrade request; once they are taken, reads go straight to the TCP stream.
using PrefixedStream = beast::buffered_read_stream<beast::tcp_stream, beast::flat_buffer>;

struct Connection::Socket {
  Socket(websocket::stream<PrefixedStream> s, const Strand& strand)
      : ws(std::move(s)), write_timer(strand), drained(strand) {
    drained.expires_at(asio::steady_timer::time_point::max());
  }
  websocket::stream<PrefixedStream> ws;
  asio::steady_timer write_timer;  // deadline of the write in progress (strand only)
  std::shared_ptr<void> slot;      // the front's count of open connections (UpgradeRequest)
  // Never expires: cancelled whenever queued bytes go out (or the connection closes), which
  // wakes every task waiting for room or for a flush (strand only).
  asio::steady_timer drained;
};

namespace {

const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kError: return "Error";
    case LogLevel::kWarning: return "Warning";
    case LogLevel::kInfo: return "Info";
    case LogLevel::kDebug: return "Debug";
  }
  return "";
}

void WriteLine(const Options& opts, LogLevel level, const std::string& addr, const std::string& msg) {
  if (opts.SkipLogging || int(level) > opts.LogLevel) return;
  // The message may carry request values (an Origin header, a method): escaped like every
  // other log message.
  std::string line = "[sockets] [" + std::string(LevelName(level)) + "] [" + addr + "] ";
  log::internal::AppendControlEscaped(line, msg);
  if (opts.Logger) {
    opts.Logger(line);
    return;
  }
  static std::mutex mu;
  std::lock_guard lock(mu);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Connection::Connection(std::unique_ptr<Socket> socket, Strand strand, Options opts, std::string remote_addr)
    : socket_(std::move(socket)),
      strand_(std::move(strand)),
      opts_(std::move(opts)),
      remote_addr_(std::move(remote_addr)),
      sender_(strand_, opts_.SendChannelBuffer),
      receiver_(strand_, opts_.RecvChannelBuffer) {}

Connection::~Connection() = default;

void Connection::Log(LogLevel level, const std::string& message) const {
  WriteLine(opts_, level, remote_addr_, message);
}

void Connection::Run() {
  // The read limit: a message above it ends the connection (the layer answers 1009).
  socket_->ws.read_message_max(opts_.MaxMessageSize);
  socket_->ws.binary(true);
  // Keep-alive: the peer must show a sign of life (any frame, pongs included) within
  // PongWait; pings go out when it has been quiet for half of that. The closing handshake
  // may take WriteWait.
  websocket::stream_base::timeout t;
  t.handshake_timeout = opts_.WriteWait.count() > 0
                            ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.WriteWait)
                            : websocket::stream_base::none();
  t.idle_timeout = opts_.PongWait;
  t.keep_alive_pings = true;
  socket_->ws.set_option(t);
  auto self = shared_from_this();
  socket_->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) Log(LogLevel::kDebug, "Received Pong from Client");
    // The peer has begun the closing handshake: the connection is ending even though the
    // read that reports it has not completed yet.
    if (kind == websocket::frame_type::close) closing_flag_ = true;
  });
  auto reader = [self]() { return self->ReadLoop(); };
  auto writer = [self]() { return self->WriteLoop(); };
  asio::co_spawn(strand_, reader, asio::detached);
  asio::co_spawn(strand_, writer, asio::detached);
}

asio::awaitable<void> Connection::ReadLoop() {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await socket_->ws.async_read(buffer, kTuple);
    if (ec) {
      Log(LogLevel::kError, "Error reading from socket: " + ec.message());
      if (ec == beast::http::error::end_of_stream || ec == asio::error::eof) peer_eof_ = true;
      Fail(ec);
      break;
    }
    if (opts_.LogLevel >= int(LogLevel::kDebug))
      Log(LogLevel::kDebug, "Read message from socket, " + std::to_string(n) + " bytes");
    auto frame = std::make_shared<const std::string>(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    auto [sec] = co_await receiver_.async_send(error_code{}, std::move(frame), kTuple);
    if (sec) break;  // the connection closed while the user was not reading
  }
  Log(LogLevel::kDebug, "Receiving task has ended");
}

asio::awaitable<void> Connection::WriteLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [rec, frame] = co_await sender_.async_receive(kTuple);
    if (rec || closing_) break;
    if (!frame) continue;
    if (opts_.LogLevel >= int(LogLevel::kDebug))
      Log(LogLevel::kDebug, "Writing " + std::to_string(frame->size()) + " bytes to socket");
    // A peer that stops reading must not hold a write forever: the deadline closes the socket.
    if (opts_.WriteWait.count() > 0) {
      socket_->write_timer.expires_after(opts_.WriteWait);
      std::weak_ptr<Connection> weak = self;
      socket_->write_timer.async_wait([weak](const error_code& tec) {
        if (tec) return;
        if (auto c = weak.lock()) {
          error_code ignored;
          beast::get_lowest_layer(c->socket_->ws).socket().close(ignored);
        }
      });
    }
    auto [wec, n] = co_await socket_->ws.async_write(asio::buffer(*frame), kTuple);
    socket_->write_timer.cancel();
    Release(frame->size());
    if (wec) {
      Log(LogLevel::kError, "Error writing to socket: " + wec.message());
      Fail(wec);
      break;
    }
  }
  Log(LogLevel::kDebug, "Stopped pinging socket");
  Log(LogLevel::kDebug, "Sending task has ended");
}

bool Connection::Reserve(size_t bytes) {
  uint64_t queued = queued_.load();
  for (;;) {
    if (queued > 0 && queued + bytes > opts_.MaxQueuedBytes) return false;
    if (queued_.compare_exchange_weak(queued, queued + bytes)) return true;
  }
}

void Connection::Release(size_t bytes) {
  uint64_t queued = queued_.load();
  // Frames that were never reserved (a user that does not count) leave the count at zero.
  while (!queued_.compare_exchange_weak(queued, queued - std::min<uint64_t>(queued, bytes))) {
  }
  socket_->drained.cancel();
}

asio::awaitable<bool> Connection::ReserveWhenRoom(size_t bytes) {
  auto self = shared_from_this();
  while (!Reserve(bytes)) {
    if (closing_) co_return false;
    co_await socket_->drained.async_wait(kTuple);
  }
  co_return true;
}

asio::awaitable<bool> Connection::Flushed() {
  auto self = shared_from_this();
  while (queued_.load() != 0) {
    if (closing_) co_return false;
    co_await socket_->drained.async_wait(kTuple);
  }
  co_return true;
}

void Connection::Fail(const error_code& ec) {
  if (closing_) return;
  if (ec == websocket::error::closed) {
    // The peer sent a close frame and the layer has answered it with the same code: the
    // closing handshake is complete, nothing more goes on the wire.
    StartClose(0, false);
  } else if (peer_eof_) {
    StartClose(1000, true);  // the peer simply ended the stream
  } else {
    // Any other failure: no close frame (code 1006 is never sent on the wire; the peer
    // observes an abnormal closure when the TCP connection goes).
    StartClose(0, false);
  }
}

void Connection::Close(int code) {
  auto self = shared_from_this();
  asio::post(strand_, [self, code]() {
    if (self->closing_) return;
    self->StartClose(code, true);
  });
}

void Connection::StartClose(int code, bool send_frame) {
  closing_ = true;
  closing_flag_ = true;
  socket_->drained.cancel();  // waiting tasks see the close
  auto self = shared_from_this();
  auto closer = [self, code, send_frame]() { return self->DoClose(code, send_frame); };
  asio::co_spawn(strand_, closer, asio::detached);
}

asio::awaitable<void> Connection::DoClose(int code, bool send_frame) {
  auto self = shared_from_this();
  // The writer stops; frames still waiting are dropped.
  ShutChannel(sender_);
  if (send_frame && socket_->ws.is_open()) {
    Log(LogLevel::kDebug, "Sending close message to client");
    websocket::close_reason reason(static_cast<websocket::close_code>(code));
    auto [ec] = co_await socket_->ws.async_close(reason, kTuple);
    (void)ec;  // a failed close frame changes nothing: the connection goes anyway
  }
  Log(LogLevel::kDebug, "Closing websocket connection");
  error_code ec;
  auto& sock = beast::get_lowest_layer(socket_->ws).socket();
  if (sock.is_open()) {
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
    if (ec) Log(LogLevel::kError, "Connection could not be closed: " + ec.message());
  }
  socket_->write_timer.cancel();
  socket_->drained.cancel();
  Log(LogLevel::kDebug, "Sending disconnect to handler");
  closed_ = true;
  ShutChannel(receiver_);
}

namespace {

asio::awaitable<void> WriteAnswer(beast::tcp_stream& stream, unsigned version, int status,
                                  std::string_view content_type, std::string_view body) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, content_type);
  res.set(http::field::access_control_allow_origin, "*");
  res.keep_alive(false);
  res.body() = std::string(body);
  res.prepare_payload();
  stream.expires_after(std::chrono::seconds(30));
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  (void)ec;
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace

const Request& RequestOf(const UpgradeRequest& up) { return up.request; }

asio::awaitable<void> Refuse(std::shared_ptr<UpgradeRequest> up, int status,
                             std::string_view content_type, std::string_view body) {
  co_await WriteAnswer(up->stream, up->message.version(), status, content_type, body);
}

asio::awaitable<std::shared_ptr<Connection>> Accept(std::shared_ptr<UpgradeRequest> up, Strand strand,
                                                     const Options& opts) {
  const std::string addr = up->request.remote_addr;
  const unsigned version = up->message.version();
  if (up->message.method() != http::verb::get) {
    WriteLine(opts, LogLevel::kWarning, addr,
              Sprintf("Method %s is not allowed", std::string(up->message.method_string()).c_str()));
    co_await WriteAnswer(up->stream, version, 405, kTextPlain, "Method not allowed");
    co_return nullptr;
  }
  const std::string origin = up->request.headers.Get("Origin");
  if (!OriginAllowed(opts.AllowedOrigin, up->request.headers.Get("Host"), origin)) {
    WriteLine(opts, LogLevel::kWarning, addr, Sprintf("Origin %s is not allowed", origin.c_str()));
    co_await WriteAnswer(up->stream, version, 403, kTextPlain, "Origin not allowed");
    co_return nullptr;
  }
  websocket::stream<PrefixedStream> ws(std::move(up->stream));
  // Bytes that came in the same write as the request (a first frame) are read first.
  beast::flat_buffer& early = ws.next_layer().buffer();
  early.commit(asio::buffer_copy(early.prepare(up->buffer.size()), up->buffer.data()));
  up->buffer.consume(up->buffer.size());
  // On a bad handshake the layer answers 400 (or 426) with the error's text itself; that
  // refusal carries the cross-origin header like every other answer. The layer names itself
  // in a Server header unless one is set: the handshake answers name this server instead.
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::server, kServerName);
    if (res.result() != http::status::switching_protocols) res.set(http::field::access_control_allow_origin, "*");
  }));
  auto socket = std::make_unique<Connection::Socket>(std::move(ws), strand);
  socket->slot = std::move(up->slot);
  auto [ec] = co_await socket->ws.async_accept(up->message, kTuple);
  if (ec) {
    WriteLine(opts, LogLevel::kWarning, addr, "Handshake failed: " + ec.message());
    error_code ignored;
    beast::get_lowest_layer(socket->ws).socket().close(ignored);
    co_return nullptr;
  }
  WriteLine(opts, LogLevel::kInfo, addr, "Connection established");
  auto conn = std::make_shared<Connection>(std::move(socket), std::move(strand), opts, addr);
  conn->Run();
  co_return conn;
}

}  // namespace velmora::net::ws
