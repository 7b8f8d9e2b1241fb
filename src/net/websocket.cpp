// WebSocket connection layer: request checks, handshake, the move of the socket to its loop,
// reader, the ordered send queue with gathered writes, close.
#include "net/websocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log_format.h"
#include "core/strings.h"
#include "metrics/families.h"
#include "net/upgrade.h"
#include "net/ws_origin.h"

namespace velmora::net::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kServerName = "Velmora";

using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, LoopExecutor>;
using LoopTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                             asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>;

// Frames handed to one gathered write at most (well below the system's limit of buffers per
// call; a write of this many frames is already large).
constexpr size_t kMaxGather = 64;

void AppendFrameHeader(std::string& out, uint8_t opcode, uint64_t n) {
  out.push_back(char(0x80 | opcode));  // FIN, no extensions
  if (n < 126) {
    out.push_back(char(n));
  } else if (n <= 0xffff) {
    out.push_back(char(126));
    out.push_back(char(n >> 8));
    out.push_back(char(n & 0xff));
  } else {
    out.push_back(char(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char((n >> shift) & 0xff));
  }
}

WireFrame WireFrame::Encode(std::string_view payload, Opcode op) {
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(payload.size() + 10);
  AppendFrameHeader(*bytes, uint8_t(op), payload.size());
  WireFrame f;
  f.header_ = uint8_t(bytes->size());
  bytes->append(payload);
  f.bytes_ = std::move(bytes);
  return f;
}

// What the library's WebSocket stream reads from and writes to. Reads give back first the
// bytes the HTTP front read past the upgrade request, then come from the socket. Writes (the
// handshake answer, the control frames the library sends by itself) are copied into the
// connection's send queue, behind the frames already waiting, and complete at once: they
// never interleave with a data frame on the wire.
class WireStream {
 public:
  using executor_type = LoopExecutor;
  using next_layer_type = TcpSocket;

  explicit WireStream(TcpSocket sock) : sock_(std::move(sock)) {}

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  TcpSocket& next_layer() noexcept { return sock_; }
  const TcpSocket& next_layer() const noexcept { return sock_; }
  beast::flat_buffer& prefix() { return prefix_; }
  Connection* owner = nullptr;

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return asio::async_initiate<ReadToken, void(error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          if (prefix_.size() == 0) {
            sock_.async_read_some(b, std::move(handler));
            return;
          }
          const size_t n = asio::buffer_copy(b, prefix_.data());
          prefix_.consume(n);
          auto ex = asio::get_associated_executor(handler, get_executor());
          asio::post(ex, beast::bind_front_handler(std::move(handler), error_code{}, n));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return asio::async_initiate<WriteToken, void(error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          error_code ec;
          size_t n = asio::buffer_size(b);
          if (!owner || !sock_.is_open()) {
            ec = asio::error::broken_pipe;
            n = 0;
          } else {
            std::string bytes(n, '\0');
            asio::buffer_copy(asio::buffer(bytes), b);
            owner->QueueRaw(std::move(bytes));
          }
          auto ex = asio::get_associated_executor(handler, get_executor());
          asio::post(ex, beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }

 private:
  TcpSocket sock_;
  beast::flat_buffer prefix_;
};

// The closing handshake over the send queue: whatever is queued (the close frame last) is
// written first, then the TCP connection is ended as the library ends a plain socket (found
// by argument-dependent lookup).
inline void teardown(beast::role_type role, WireStream& stream, error_code& ec) {
  websocket::teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(beast::role_type role, WireStream& stream, TeardownHandler&& handler) {
  if (!stream.owner) {
    websocket::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
    return;
  }
  // Held by a shared pointer: the flush callbacks are copyable, the handler is not.
  using Handler = std::decay_t<TeardownHandler>;
  auto h = std::make_shared<Handler>(std::forward<TeardownHandler>(handler));
  stream.owner->AfterFlush([role, &stream, h]() { websocket::async_teardown(role, stream.next_layer(), std::move(*h)); });
}

struct Connection::Socket {
  Socket(TcpSocket s, asio::io_context& loop) : ws(std::move(s)), write_timer(loop), drained(loop) {
    drained.expires_at(LoopTimer::time_point::max());
  }
  TcpSocket& sock() { return ws.next_layer().next_layer(); }
  websocket::stream<WireStream> ws;
  LoopTimer write_timer;        // watches the write in progress
  std::shared_ptr<void> slot;   // the front's count of open connections (UpgradeRequest)
  // Never expires: cancelled whenever queued bytes go out (or the connection closes) while
  // a task waits for room or for a flush.
  LoopTimer drained;
  std::vector<std::function<void()>> after_flush;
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

// The connections of one loop with frames to write. Those that may write now are written
// together at the end of the loop's current turn, by one posted handler, so that frames
// queued by several handlers of one turn share a write; those held by their pacing
// (Options::FlushDelay) are written when the loop's pacing timer is due. One per loop, made
// with the loop's first connection and gone with the loop.
class FlushService : public asio::execution_context::service {
 public:
  using key_type = FlushService;
  static inline asio::execution_context::id id;

  explicit FlushService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), loop_(static_cast<asio::io_context&>(ctx)) {}

  // Written at the end of the current turn.
  void Soon(std::shared_ptr<Connection> c) {
    soon_.push_back(std::move(c));
    if (posted_) return;
    posted_ = true;
    asio::post(loop_, [this] {
      posted_ = false;
      spare_.swap(soon_);
      for (auto& conn : spare_) conn->Pump();
      spare_.clear();
    });
  }

  // Written at due at the latest (with the others held, when the earliest of them is due).
  void Later(std::shared_ptr<Connection> c, std::chrono::steady_clock::time_point due) {
    later_.push_back(std::move(c));
    if (timer_armed_ && due >= timer_due_) return;
    if (!timer_) timer_.emplace(loop_.get_executor());
    timer_armed_ = true;
    timer_due_ = due;
    timer_->expires_at(due);  // an earlier wait ends as aborted and does nothing
    timer_->async_wait([this](const error_code& ec) {
      if (ec) return;
      timer_armed_ = false;
      later_spare_.swap(later_);
      for (auto& conn : later_spare_) conn->Pump();
      later_spare_.clear();
    });
  }

 private:
  void shutdown() override {
    soon_.clear();
    spare_.clear();
    later_.clear();
    later_spare_.clear();
    timer_.reset();
  }

  asio::io_context& loop_;
  std::vector<std::shared_ptr<Connection>> soon_, spare_, later_, later_spare_;
  bool posted_ = false;
  std::optional<LoopTimer> timer_;
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point timer_due_{};
};

Connection::Connection(std::unique_ptr<Socket> socket, asio::io_context& loop, Options opts, std::string remote_addr)
    : socket_(std::move(socket)),
      loop_(loop),
      opts_(std::move(opts)),
      remote_addr_(std::move(remote_addr)),
      receiver_(loop.get_executor(), opts_.RecvChannelBuffer),
      ring_(16),
      flush_(&asio::use_service<FlushService>(loop)) {
  socket_->ws.next_layer().owner = this;
  gather_.reserve(kMaxGather);
  metrics::Realtime().connections.Add();
}

Connection::~Connection() { metrics::Realtime().connections.Sub(); }

void Connection::Log(LogLevel level, const std::string& message) const {
  WriteLine(opts_, level, remote_addr_, message);
}

void Connection::Run() {
  // The read limit: a message above it ends the connection (the layer answers 1009).
  socket_->ws.read_message_max(opts_.MaxMessageSize);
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
    // read that reports it has not completed yet. Data frames still waiting are not sent:
    // the answering close frame follows what is already on its way.
    if (kind == websocket::frame_type::close) {
      closing_flag_ = true;
      DropWaiting();
    }
  });
  auto reader = [self]() { return self->ReadLoop(); };
  asio::co_spawn(loop_, reader, asio::detached);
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
    metrics::Realtime().FrameIn(frame->size());
    auto [sec] = co_await receiver_.async_send(error_code{}, std::move(frame), kTuple);
    if (sec) break;  // the connection closed while the user was not reading
  }
  Log(LogLevel::kDebug, "Receiving task has ended");
}

bool Connection::HasRoomFor(size_t payload_size) const {
  const uint64_t queued = queued_bytes_.load(std::memory_order_relaxed);
  if (waiting_data_ == 0 && queued == 0) return true;
  if (opts_.MaxQueuedFrames != 0 && waiting_data_ >= opts_.MaxQueuedFrames) return false;
  return !(queued > 0 && queued + payload_size > opts_.MaxQueuedBytes);
}

bool Connection::TrySend(const WireFrame& frame) {
  if (closing_ || write_failed_ || closing_flag_.load(std::memory_order_relaxed) || !frame) return false;
  const size_t n = frame.payload_size();
  if (!HasRoomFor(n)) {
    metrics::Realtime().frames_dropped.Add();
    return false;
  }
  if (count_ == ring_.size()) {
    // Grows rarely (doubling); the slots are reused from then on.
    std::vector<Item> bigger(ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_.swap(bigger);
    head_ = 0;
  }
  Item& it = ring_[(head_ + count_) % ring_.size()];
  it.bytes = frame.shared_bytes();
  it.counted = uint32_t(n);
  it.data = true;
  ++count_;
  ++waiting_data_;
  queued_bytes_.fetch_add(n, std::memory_order_relaxed);
  metrics::Realtime().FrameOut(n, waiting_data_);
  PumpSoon();
  return true;
}

void Connection::QueueRaw(std::string bytes) {
  if (write_failed_) return;  // nothing goes out any more
  if (count_ == ring_.size()) {
    std::vector<Item> bigger(ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_.swap(bigger);
    head_ = 0;
  }
  Item& it = ring_[(head_ + count_) % ring_.size()];
  it.bytes = std::make_shared<const std::string>(std::move(bytes));
  it.counted = 0;
  it.data = false;
  ++count_;
  PumpSoon();
}

void Connection::PumpSoon() {
  if (writing_ || flush_queued_) return;
  flush_queued_ = true;
  if (opts_.FlushDelay.count() > 0) {
    // Paced: a connection that wrote a moment ago gathers what comes until its pause is over.
    const auto due = last_write_ + opts_.FlushDelay;
    if (std::chrono::steady_clock::now() < due) {
      held_ = true;
      flush_->Later(shared_from_this(), due);
      return;
    }
  }
  flush_->Soon(shared_from_this());
}

void Connection::Pump() {
  flush_queued_ = false;
  held_ = false;
  if (writing_ || count_ == 0) return;  // a write the socket has not finished goes on by itself
  if (write_failed_ || !socket_->sock().is_open()) {
    // The socket has gone (a deadline, the peer's silence, a close): what waits can never be
    // written.
    WritesFailed();
    return;
  }
  const int fd = socket_->sock().native_handle();
  bool wrote = false;
  while (count_ > 0) {
    // A write the socket finished only in part is completed before anything else joins it;
    // otherwise up to kMaxGather items from the front go in one call.
    const bool resuming = in_flight_ > 0;
    const size_t take = resuming ? in_flight_ : std::min(count_, kMaxGather);
    gather_.clear();
    size_t bytes = 0;
    for (size_t n = 0; n < take; ++n) {
      Item& it = ring_[(head_ + n) % ring_.size()];
      const size_t skip = n == 0 ? front_offset_ : 0;
      gather_.push_back(iovec{const_cast<char*>(it.bytes->data()) + skip, it.bytes->size() - skip});
      bytes += it.bytes->size() - skip;
      if (!resuming && it.data) --waiting_data_;
    }
    if (!resuming) write_started_ = std::chrono::steady_clock::now();
    in_flight_ = take;
    if (opts_.LogLevel >= int(LogLevel::kDebug))
      Log(LogLevel::kDebug, "Writing " + std::to_string(bytes) + " bytes to socket");
    msghdr msg{};
    msg.msg_iov = gather_.data();
    msg.msg_iovlen = gather_.size();
    const ssize_t r = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      WriteFailed(error_code(errno, asio::error::get_system_category()));
      return;
    }
    wrote = true;
    ReleaseWritten(size_t(r));
    if (in_flight_ > 0) break;  // the socket took part of it: it is full
  }
  if (wrote && opts_.FlushDelay.count() > 0) last_write_ = std::chrono::steady_clock::now();
  if (in_flight_ > 0) {
    WaitWritable();
  } else {
    RunAfterFlush();
  }
  if (wrote) Wake();
}

void Connection::ReleaseWritten(size_t n) {
  uint64_t released = 0;
  while (in_flight_ > 0) {
    Item& it = ring_[head_];
    const size_t rest = it.bytes->size() - front_offset_;
    if (n < rest) {
      front_offset_ += n;
      break;
    }
    n -= rest;
    released += it.counted;
    it.bytes.reset();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    --in_flight_;
    front_offset_ = 0;
  }
  queued_bytes_.fetch_sub(released, std::memory_order_relaxed);
}

void Connection::WaitWritable() {
  writing_ = true;
  ArmWriteWatch();
  socket_->sock().async_wait(asio::socket_base::wait_write,
                             [self = shared_from_this()](const error_code& ec) { self->OnWritable(ec); });
}

void Connection::OnWritable(const error_code& ec) {
  writing_ = false;
  if (ec) {
    WriteFailed(ec);
    return;
  }
  Pump();
}

void Connection::WriteFailed(const error_code& ec) {
  Log(LogLevel::kError, "Error writing to socket: " + ec.message());
  // The write in progress is given up with the rest of the queue.
  uint64_t released = 0;
  for (; in_flight_ > 0; --in_flight_) {
    Item& it = ring_[head_];
    released += it.counted;
    it.bytes.reset();
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  front_offset_ = 0;
  queued_bytes_.fetch_sub(released, std::memory_order_relaxed);
  Fail(ec);
  WritesFailed();
}

void Connection::RunAfterFlush() {
  auto fns = std::move(socket_->after_flush);
  socket_->after_flush.clear();
  for (auto& fn : fns) fn();
}

void Connection::WritesFailed() {
  write_failed_ = true;
  // Nothing more can be written: everything queued goes, and whoever waits for a flush (the
  // closing handshake, a task) goes on.
  uint64_t released = 0;
  for (size_t i = in_flight_; i < count_; ++i) {
    Item& it = ring_[(head_ + i) % ring_.size()];
    released += it.counted;
    it.bytes.reset();
  }
  count_ = in_flight_;
  waiting_data_ = 0;
  queued_bytes_.fetch_sub(released, std::memory_order_relaxed);
  RunAfterFlush();
  Wake();
}

void Connection::AfterFlush(std::function<void()> fn) {
  if ((count_ == 0 && !writing_) || write_failed_) {
    asio::post(loop_, std::move(fn));
    return;
  }
  socket_->after_flush.push_back(std::move(fn));
}

void Connection::ArmWriteWatch() {
  if (watch_armed_ || opts_.WriteWait.count() <= 0) return;
  watch_armed_ = true;
  socket_->write_timer.expires_at(write_started_ + opts_.WriteWait);
  // A peer that stops reading must not hold a write forever: the deadline closes the socket.
  socket_->write_timer.async_wait([weak = weak_from_this()](const error_code& tec) {
    auto c = weak.lock();
    if (!c) return;
    c->watch_armed_ = false;
    if (tec || !c->writing_) return;
    if (std::chrono::steady_clock::now() - c->write_started_ >= c->opts_.WriteWait) {
      error_code ignored;
      c->socket_->sock().close(ignored);
      return;
    }
    c->ArmWriteWatch();  // a later write is in progress: watch it to its own deadline
  });
}

void Connection::Wake() {
  if (waiters_ > 0) socket_->drained.cancel();
}

void Connection::DropWaiting() {
  // Frames held back only by the write pacing count as handed to the socket already (without
  // pacing they would have been written at the end of their turn): they go out first.
  if (held_) Pump();
  if (count_ == in_flight_) return;
  // Keeps the write in progress and the library's own bytes (control frames); data frames
  // that have not gone out are dropped.
  size_t kept = in_flight_;
  uint64_t released = 0;
  for (size_t i = in_flight_; i < count_; ++i) {
    Item& it = ring_[(head_ + i) % ring_.size()];
    if (it.data) {
      released += it.counted;
      it.bytes.reset();
      continue;
    }
    if (kept != i) ring_[(head_ + kept) % ring_.size()] = std::move(it);
    ++kept;
  }
  for (size_t i = kept; i < count_; ++i) ring_[(head_ + i) % ring_.size()].bytes.reset();
  count_ = kept;
  waiting_data_ = 0;
  queued_bytes_.fetch_sub(released, std::memory_order_relaxed);
  Wake();
}

asio::awaitable<bool> Connection::WaitForRoom(size_t payload_size) {
  auto self = shared_from_this();
  while (!HasRoomFor(payload_size)) {
    if (closing_ || closing_flag_) co_return false;
    ++waiters_;
    co_await socket_->drained.async_wait(kTuple);
    --waiters_;
  }
  co_return !(closing_ || closing_flag_);
}

asio::awaitable<bool> Connection::Flushed() {
  auto self = shared_from_this();
  while (count_ != 0) {
    if (closing_ || write_failed_) co_return false;
    ++waiters_;
    co_await socket_->drained.async_wait(kTuple);
    --waiters_;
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
  asio::post(loop_, [self, code]() {
    if (self->closing_) return;
    self->StartClose(code, true);
  });
}

void Connection::StartClose(int code, bool send_frame) {
  closing_ = true;
  closing_flag_ = true;
  // The frames still waiting are dropped; the write in progress finishes, so the close frame
  // never lands inside a data frame.
  DropWaiting();
  Wake();  // waiting tasks see the close
  auto self = shared_from_this();
  auto closer = [self, code, send_frame]() { return self->DoClose(code, send_frame); };
  asio::co_spawn(loop_, closer, asio::detached);
}

asio::awaitable<void> Connection::DoClose(int code, bool send_frame) {
  auto self = shared_from_this();
  if (send_frame && socket_->ws.is_open()) {
    Log(LogLevel::kDebug, "Sending close message to client");
    websocket::close_reason reason(static_cast<websocket::close_code>(code));
    auto [ec] = co_await socket_->ws.async_close(reason, kTuple);
    (void)ec;  // a failed close frame changes nothing: the connection goes anyway
  }
  Log(LogLevel::kDebug, "Closing websocket connection");
  error_code ec;
  auto& sock = socket_->sock();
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

asio::io_context& LoopOf(const UpgradeRequest& up) {
  auto ex = const_cast<UpgradeRequest&>(up).stream.get_executor();
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

asio::awaitable<void> Refuse(std::shared_ptr<UpgradeRequest> up, int status,
                             std::string_view content_type, std::string_view body) {
  co_await WriteAnswer(up->stream, up->message.version(), status, content_type, body);
}

asio::awaitable<std::shared_ptr<Connection>> Accept(std::shared_ptr<UpgradeRequest> up, asio::io_context& loop,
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
  // The socket moves to the connection's loop: its descriptor is taken from the front's
  // stream and wrapped anew on the loop, once, before any byte of the connection is read.
  error_code ec;
  auto& front_sock = up->stream.socket();
  const auto local = front_sock.local_endpoint(ec);
  TcpSocket sock(loop.get_executor());
  if (!ec) {
    auto fd = front_sock.release(ec);
    if (!ec) sock.assign(local.protocol(), fd, ec);
  }
  if (ec) {
    WriteLine(opts, LogLevel::kWarning, addr, "Handshake failed: " + ec.message());
    error_code ignored;
    front_sock.close(ignored);
    co_return nullptr;
  }
  auto socket = std::make_unique<Connection::Socket>(std::move(sock), loop);
  socket->slot = std::move(up->slot);
  // Bytes that came in the same write as the request (a first frame) are read first.
  beast::flat_buffer& early = socket->ws.next_layer().prefix();
  early.commit(asio::buffer_copy(early.prepare(up->buffer.size()), up->buffer.data()));
  up->buffer.consume(up->buffer.size());
  // On a bad handshake the layer answers 400 (or 426) with the error's text itself; that
  // refusal carries the cross-origin header like every other answer. The layer names itself
  // in a Server header unless one is set: the handshake answers name this server instead.
  socket->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::server, kServerName);
    if (res.result() != http::status::switching_protocols) res.set(http::field::access_control_allow_origin, "*");
  }));
  auto conn = std::make_shared<Connection>(std::move(socket), loop, opts, addr);
  auto [hec] = co_await conn->socket().ws.async_accept(up->message, kTuple);
  if (hec) {
    WriteLine(opts, LogLevel::kWarning, addr, "Handshake failed: " + hec.message());
    co_await conn->Flushed();  // the refusal goes out first
    error_code ignored;
    conn->socket().sock().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn->socket().sock().close(ignored);
    co_return nullptr;
  }
  WriteLine(opts, LogLevel::kInfo, addr, "Connection established");
  conn->Run();
  co_return conn;
}

}  // namespace velmora::net::ws
