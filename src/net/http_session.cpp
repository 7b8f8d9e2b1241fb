// The connection loop and its reading steps: header, framing checks, route, upgrade hand-over
// and body. The handler run and the writing steps are in http_answer.cpp.
#include "net/http_session.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/strings.h"
#include "metrics/families.h"
#include "net/multipart.h"
#include "net/runtime.h"
#include "net/upgrade.h"

namespace velmora::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Bytes of the request body read in one piece (also the piece of a streamed answer).
constexpr size_t kPiece = 256 * 1024;
// Most bytes asked of the socket in one read while a body arrives (the read buffer's bound,
// the header limit, may cut it lower).
constexpr size_t kBodyRead = 64 * 1024;
// A read buffer grown past this by a body is given back once the body is in, so an idle
// keep-alive connection holds only a small one.
constexpr size_t kIdleBuffer = 4 * 1024;

// Request path and query from the request target; false when the target is unusable.
bool SplitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.empty() || target.front() != '/') return false;
  size_t q = target.find('?');
  std::string_view raw = target.substr(0, q);
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  auto decoded = UrlDecode(raw, false);
  if (!decoded || decoded->find('\0') != std::string::npos) return false;
  path = std::move(*decoded);
  return true;
}

// The peer's address and port. A dual-stack listener sees IPv4 peers as "::ffff:a.b.c.d";
// they are named as IPv4, the form settings such as trusted proxies use.
std::string PeerIp(const tcp::socket& socket, uint16_t& port) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  port = ep.port();
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

awaitable<void> Serve(std::shared_ptr<const FrontContext> front, tcp::socket socket, std::shared_ptr<void> slot) {
  const std::shared_ptr<metrics::HttpMetrics> counted = front->metrics;
  if (counted) counted->connections_open.Add();
  HttpConnection connection(std::move(front), std::move(socket), std::move(slot));
  std::exception_ptr failure;
  try {
    co_await connection.Run();
  } catch (...) {
    failure = std::current_exception();
  }
  if (counted) counted->connections_open.Sub();
  // The connection's socket closes with the connection; the server goes on.
  if (failure) {
    log::Error(Sprintf("HTTP connection %s ended by a failure: %s", connection.PeerAddress().c_str(),
                       ExceptionText(failure).c_str()));
  }
}

}  // namespace

void LogEscapedException::operator()(std::exception_ptr e) const {
  if (e) log::Error(Sprintf("%s: %s", what.c_str(), ExceptionText(e).c_str()));
}

bool PeerWentAway(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == asio::error::operation_aborted;
}

void StartConnection(std::shared_ptr<const FrontContext> front, tcp::socket socket, std::shared_ptr<void> slot) {
  auto executor = socket.get_executor();
  asio::co_spawn(executor, Serve(std::move(front), std::move(socket), std::move(slot)),
                 LogEscapedException{"HTTP connection"});
}

HttpConnection::HttpConnection(std::shared_ptr<const FrontContext> front, tcp::socket socket,
                               std::shared_ptr<void> slot)
    : front_(std::move(front)), limits_(front_->limits), stream_(std::move(socket)), slot_(std::move(slot)) {
  // A request header, a chunk header with its extensions and a trailer each have to fit in
  // the header limit: the read buffer never holds more, so none of them grows without bound.
  buffer_.max_size(limits_.header_limit);
  uint16_t port = 0;
  peer_ip_ = PeerIp(stream_.socket(), port);
  peer_addr_ = peer_ip_.find(':') != std::string::npos ? "[" + peer_ip_ + "]:" + std::to_string(port)
                                                       : peer_ip_ + ":" + std::to_string(port);
}

awaitable<void> HttpConnection::Run() {
  bool unread = false;  // the connection ends with request bytes possibly unread
  for (bool first = true;; first = false) {
    Exchange ex(front_->budget);
    const uint64_t read_before = bytes_read_;
    Error ec = co_await ReadHeader(ex, first);
    const auto started = std::chrono::steady_clock::now();
    if (!ec) ec = CheckFraming(ex);
    if (!ec) ec = FindRoute(ex);
    if (ec) {
      co_await Fail(ec, ex.version);
      unread = !PeerWentAway(ec);
      break;
    }
    if (ex.route && ex.route->upgrade) {
      HandOver(ex);
      co_return;
    }
    // A refused request is answered without its body being invited or read.
    const bool refused = co_await CheckAccess(ex);
    if (!refused) {
      if ((ec = co_await ReadBody(ex))) {
        co_await Fail(ec, ex.version);
        unread = !PeerWentAway(ec);
        break;
      }
      co_await RunHandler(ex);
    }
    unread = !ex.parser.is_done();
    const uint64_t written_before = bytes_written_;
    ec = co_await WriteAnswer(ex);
    Count(ex, started, bytes_read_ - read_before, bytes_written_ - written_before);
    co_await Release(ex);
    // A failed write leaves the answer cut short: the peer sees the connection end.
    if (ec || !ex.keep_alive) break;
  }
  Error ignored;
  if (unread && stream_.socket().is_open()) {
    co_await Linger();
  } else {
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

awaitable<void> HttpConnection::Linger() {
  // Enough for a peer to read the answer and close; a peer that keeps sending is cut off.
  constexpr auto kLingerTime = std::chrono::seconds(2);
  constexpr size_t kLingerBytes = 4 * 1024 * 1024;
  Error ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream_.expires_after(kLingerTime);
  std::vector<char>& sink = Piece();
  for (size_t dropped = 0; dropped < kLingerBytes;) {
    const size_t n = co_await stream_.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
}

awaitable<HttpConnection::Error> HttpConnection::ReadHeader(Exchange& ex, bool first) {
  // The request line and headers are held in memory: a bound keeps one request from taking much.
  ex.parser.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
  // Enforced in ReadBody, where the kind of body (multipart or not) is known.
  ex.parser.body_limit(boost::none);
  // The first request gets the header time-out; an idle keep-alive connection waits at most
  // the keep-alive time-out for the next request.
  stream_.expires_after(std::chrono::seconds(first ? limits_.header_timeout_s : limits_.keepalive_timeout_s));
  Error ec = co_await ReadUntil(ex.parser, Until::kHeader);
  if (!ec) ex.version = ex.parser.get().version();
  co_return ec;
}

awaitable<HttpConnection::Error> HttpConnection::ReadUntil(Parser& parser, Until until) {
  auto reached = [&] { return until == Until::kHeader ? parser.is_header_done() : parser.is_done(); };
  Error ec;
  while (!reached()) {
    if (buffer_.size() != 0) {
      const size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;  // need_buffer too: the body piece is full
      if (!ec && used != 0) continue;
    }
    // The parser needs more than the buffer holds; a full buffer means the header, a chunk
    // header or the trailer is over the header limit.
    if (buffer_.size() >= buffer_.max_size()) co_return http::error::buffer_overflow;
    // A header is read in small steps (it is short, and the buffer of an idle connection stays
    // small). Body bytes only pass through the buffer on their way to the body piece, so they
    // are read in large steps: with the buffer's own growth rule every read would stay at the
    // 512 bytes the header needed, thousands of system calls and wake-ups for one block.
    const size_t room = until == Until::kHeader
                            ? beast::read_size(buffer_, 64 * 1024)
                            : std::min(kBodyRead, buffer_.max_size() - buffer_.size());
    const size_t n = co_await stream_.async_read_some(buffer_.prepare(room), asio::redirect_error(use_awaitable, ec));
    buffer_.commit(n);
    bytes_read_ += n;
    if (ec == asio::error::eof) {
      // Between requests the peer may close; within one the message is cut short.
      if (!parser.got_some()) co_return http::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
  co_return Error{};
}

HttpConnection::Error HttpConnection::CheckFraming(Exchange& ex) const {
  const auto& msg = ex.parser.get();
  // A transfer coding other than a final "chunked" leaves the body's length unknown: read as
  // no body, its bytes would be taken for the next request.
  if (msg.count(http::field::transfer_encoding) != 0 && !ex.parser.chunked()) {
    return http::error::bad_transfer_encoding;
  }
  // One Host header: HTTP/1.1 requires it, and two of them name no single host.
  const size_t hosts = msg.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && ex.version >= 11)) return http::error::bad_field;
  return {};
}

HttpConnection::Error HttpConnection::FindRoute(Exchange& ex) const {
  const auto& msg = ex.parser.get();
  Request& req = *ex.request;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  if (!SplitTarget(msg.target(), req.path, req.raw_query)) return http::error::bad_target;
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.remote_ip = peer_ip_;
  req.remote_addr = peer_addr_;
  std::map<std::string, std::string> params;
  ex.route = front_->router->Find(req.method, req.path, params);
  req.params = std::move(params);
  ex.keep_alive = msg.keep_alive();
  return {};
}

void HttpConnection::HandOver(Exchange& ex) {
  // The WebSocket route owns the connection and its time-outs from here.
  stream_.expires_never();
  auto up = std::make_shared<UpgradeRequest>(std::move(stream_));
  up->message = http::request<http::empty_body>(std::move(ex.parser.release().base()));
  up->buffer = std::move(buffer_);
  up->buffer.max_size(beast::flat_buffer().max_size());  // the header limit was for HTTP
  up->request = std::move(*ex.request);
  up->slot = std::move(slot_);
  ex.route->upgrade(std::move(up));
}

awaitable<HttpConnection::Error> HttpConnection::ReadBody(Exchange& ex) {
  if (ex.parser.is_done()) co_return Error{};
  if (!ex.route) {
    // Nobody reads the body of a 404: the connection cannot be reused after the answer.
    ex.keep_alive = false;
    co_return Error{};
  }
  auto& msg = ex.parser.get();
  Request& req = *ex.request;
  Error ec;
  // A body may arrive slowly, but not for ever: the whole of it, the wait for memory budget
  // included, has a deadline beside the time-out of each piece.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits_.body_timeout_s);
  // Multipart bodies are spooled (memory, then temporary files); others are held in memory.
  std::optional<MultipartReader> multipart;
  if (auto boundary = MultipartBoundary(req.headers.Get("Content-Type"))) {
    multipart.emplace(*boundary, limits_.multipart_memory, std::filesystem::temp_directory_path());
  }
  const uint64_t limit = multipart ? limits_.multipart_limit : limits_.body_limit;
  const auto length = ex.parser.content_length();
  if (multipart && length) multipart->ExpectBodyLength(*length);
  if (length && *length > limit) co_return http::error::body_limit;
  // What the body may hold in memory once `received` bytes are in: all of them, or for a
  // multipart body its in-memory allowance at most. That much of the front's memory budget is
  // taken before the bytes are kept: all at once when the length is announced, before the
  // client is invited to send; piece by piece otherwise.
  const uint64_t in_memory_cap = multipart ? limits_.multipart_memory : limit;
  auto memory_for = [&](uint64_t received) { return std::min(received, in_memory_cap); };
  if (length && !co_await ex.hold.Reach(memory_for(*length), deadline)) co_return BodyTimedOut();

  if (beast::iequals(msg[http::field::expect], "100-continue")) {
    if ((ec = co_await WriteContinue(ex.version))) co_return ec;
  }

  uint64_t received = 0;
  auto mp = MultipartReader::Result::kOk;
  std::vector<char>& piece = Piece();
  while (!ex.parser.is_done()) {
    msg.body().data = piece.data();
    msg.body().size = piece.size();
    // Each piece has its own time-out, cut short by the body's deadline. When either runs
    // out the stream closes the connection.
    const auto idle_end = std::chrono::steady_clock::now() + std::chrono::seconds(limits_.body_idle_timeout_s);
    stream_.expires_at(std::min(idle_end, deadline));
    ec = co_await ReadUntil(ex.parser, Until::kMessage);
    if (ec == http::error::need_buffer) ec = {};  // the piece is full
    if (ec == beast::error::timeout && std::chrono::steady_clock::now() >= deadline) co_return BodyTimedOut();
    if (ec) co_return ec;
    const size_t got = piece.size() - msg.body().size;
    received += got;
    // A chunked body announces no length: the limit is counted as it arrives.
    if (received > limit) co_return http::error::body_limit;
    if (!co_await ex.hold.Reach(memory_for(received), deadline)) co_return BodyTimedOut();
    if (multipart) {
      if (mp == MultipartReader::Result::kOk) mp = multipart->Feed({piece.data(), got});
    } else {
      req.body.append(piece.data(), got);
    }
  }
  if (buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
  if (multipart && mp == MultipartReader::Result::kOk) mp = multipart->Finish();
  // A URL-encoded form of more fields than any form has is refused as too large.
  if (!multipart && req.TooManyFormFields()) co_return http::error::body_limit;
  if (mp == MultipartReader::Result::kTooLarge) co_return http::error::body_limit;
  if (mp == MultipartReader::Result::kIoError) {
    log::Error("multipart: cannot spool an upload to the temporary folder");
    co_return boost::system::errc::make_error_code(boost::system::errc::io_error);
  }
  // A malformed multipart body reaches the handler with no form: it answers as it does for
  // missing fields.
  if (multipart && mp == MultipartReader::Result::kOk) req.form = multipart->Take();
  co_return Error{};
}

HttpConnection::Error HttpConnection::BodyTimedOut() const {
  log::Info(Sprintf("HTTP connection %s: the request body did not arrive within %d s",
                    peer_addr_.c_str(), limits_.body_timeout_s));
  return asio::error::timed_out;
}

awaitable<void> HttpConnection::Release(Exchange& ex) {
  // Temporary upload files go with the request, removed off the I/O thread.
  if (!ex.request || !ex.request->form) co_return;
  auto drop = [&]() noexcept { ex.request.reset(); };
  co_await OnWorkers(front_->runtime.Workers(), drop);
}

void HttpConnection::Count(const Exchange& ex, std::chrono::steady_clock::time_point started, uint64_t in,
                           uint64_t out) const {
  metrics::HttpMetrics* m = front_->metrics.get();
  if (!m) return;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  if (ex.route) {
    m->Count(ex.route, ex.route->method, ex.route->pattern, ex.response.status, uint64_t(micros.count()), in, out);
  } else {
    m->Count(nullptr, {}, {}, ex.response.status, uint64_t(micros.count()), in, out);
  }
}

std::vector<char>& HttpConnection::Piece() {
  piece_.resize(kPiece);
  return piece_;
}

}  // namespace velmora::net
