// The connection's handler run and writing steps: the answer in one piece or streamed chunk
// by chunk, the interim 100 answer, the front's own short answers and Fail. The loop and the
// reading steps are in http_session.cpp.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.h"
#include "core/strings.h"
#include "net/http_session.h"
#include "net/middleware.h"
#include "net/runtime.h"

namespace velmora::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;

namespace {

enum class Inlined { kDone, kWouldWait };

// A streamed answer of known small size is read into memory right away, so it goes out in
// one write like any other answer. On a worker (now false) it is read to its end. On the I/O
// thread (now true) only reads that need no wait for a disk are made: kWouldWait when one
// would wait, the bytes so far kept in the body for a worker to go on from.
Inlined InlineSmallStream(Response& res, bool now) {
  constexpr uint64_t kInlineLimit = 256 * 1024;
  if (!res.stream) return Inlined::kDone;
  auto size = res.stream->Size();
  if (!size || *size > kInlineLimit) return Inlined::kDone;
  const size_t total = static_cast<size_t>(*size);
  std::string& body = res.body;  // unused while the stream is set
  body.reserve(total);
  bool failed = false;
  try {
    while (body.size() < total) {
      const size_t got = body.size();
      body.resize(total);
      std::optional<size_t> n;
      if (now) {
        n = res.stream->ReadWithoutWaiting(body.data() + got, total - got);
      } else {
        n = res.stream->Read(body.data() + got, total - got);
      }
      body.resize(got + n.value_or(0));
      if (!n) return Inlined::kWouldWait;
      if (*n == 0) break;
    }
  } catch (const std::exception& e) {
    log::Error(Sprintf("reading an answer body: %s", e.what()));
    failed = true;
  }
  res.stream.reset();
  if (failed || body.size() != total) {
    // Nothing is on the wire yet: a body that cannot be read is a failure, not a short answer.
    std::string cors = res.headers.Get("Access-Control-Allow-Origin");
    res = Response();
    res.Status(500);
    res.headers.Set("Access-Control-Allow-Origin", cors);
  }
  return Inlined::kDone;
}

// Whether the exchange's handler chain runs on the connection's own executor: the router's
// 404 and routes that need no blocking work. A guarded route never does: its check may look
// the credential up in the store.
bool RunsOnLoop(const Route* route) { return !route || (route->on_loop && !route->guarded); }

// How an answer's body is framed on the wire.
struct Framing {
  unsigned version = 11;
  bool keep_alive = false;
  std::optional<uint64_t> length;  // Content-Length
  bool chunked = false;            // Transfer-Encoding: chunked
};

bool IsFramingField(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
         beast::iequals(name, "Connection");
}

void AppendNumber(std::string& out, uint64_t v) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n != 0) out += digits[--n];
}

// The status line and header fields of an answer, appended to out in one buffer: the
// handler's headers in their order, then the connection and framing fields, which only the
// front sets.
void AppendHead(std::string& out, int status, const Headers& headers, const Framing& f) {
  out += "HTTP/";
  out += static_cast<char>('0' + f.version / 10);
  out += '.';
  out += static_cast<char>('0' + f.version % 10);
  out += ' ';
  AppendNumber(out, static_cast<uint64_t>(status));
  out += ' ';
  out.append(http::obsolete_reason(static_cast<http::status>(status)));
  out += "\r\n";
  for (const auto& [name, value] : headers.All()) {
    if (IsFramingField(name)) continue;
    out.append(name);
    out += ": ";
    out.append(value);
    out += "\r\n";
  }
  if (f.version >= 11 && !f.keep_alive) out += "Connection: close\r\n";
  if (f.version < 11 && f.keep_alive) out += "Connection: keep-alive\r\n";
  if (f.length) {
    out += "Content-Length: ";
    AppendNumber(out, *f.length);
    out += "\r\n";
  } else if (f.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  out += "\r\n";
}

// The size line of a chunk of n bytes ("1a2b\r\n").
void AppendChunkSize(std::string& out, uint64_t n) {
  char hex[20];
  size_t len = 0;
  do {
    hex[len++] = "0123456789abcdef"[n & 0xf];
    n >>= 4;
  } while (n != 0);
  while (len != 0) out += hex[--len];
  out += "\r\n";
}

// Whether every page of length bytes of fd from offset is in the page cache, so that sending
// them waits for no disk (cachestat, Linux 6.5). false when it cannot tell: then the bytes
// are sent from a worker, where a wait for the disk stalls no connection but this one.
bool InPageCache(int fd, uint64_t offset, uint64_t length) {
#if defined(__NR_cachestat)
  constexpr long kCachestat = __NR_cachestat;
#elif defined(__x86_64__) || defined(__aarch64__)
  constexpr long kCachestat = 451;
#else
  constexpr long kCachestat = -1;
#endif
  static std::atomic<bool> unsupported{kCachestat < 0};
  if (length == 0) return true;
  if (unsupported.load(std::memory_order_relaxed)) return false;
  struct {
    uint64_t off, len;
  } range{offset, length};
  struct {
    uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  } stat{};
  if (::syscall(kCachestat, fd, &range, &stat, 0) != 0) {
    if (errno == ENOSYS || errno == EPERM) unsupported.store(true, std::memory_order_relaxed);
    return false;
  }
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t pages = (offset + length + page - 1) / page - offset / page;
  return stat.nr_cache >= pages;
}

// Runs fn() on a route's own executor (the worker pool when that one no longer takes work)
// and resumes the awaiting coroutine on its own executor when fn returns.
template <typename Fn>
awaitable<void> OnRunner(util::Executor& runner, asio::thread_pool& fallback, Fn& fn) {
  auto initiation = [&runner, &fallback, &fn](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto run = [&fn, h]() {
      fn();
      auto ex = asio::get_associated_executor(*h);
      asio::dispatch(ex, std::move(*h));
    };
    if (!runner.Post(run)) asio::post(fallback, run);
  };
  co_await asio::async_initiate<decltype(use_awaitable), void()>(initiation, use_awaitable);
}

}  // namespace

std::string PlainText(http::status status) {
  switch (status) {
    case http::status::bad_request:
      return "400 Bad Request";
    case http::status::request_timeout:
      return "408 Request Timeout";
    case http::status::payload_too_large:
      return "413 Request Entity Too Large";
    case http::status::request_header_fields_too_large:
      return "431 Request Header Fields Too Large";
    default:
      return {};
  }
}

awaitable<void> HttpConnection::RunHandler(Exchange& ex) {
  // A handler takes as long as its work does (store calls, files): no time-out while it runs.
  stream_.expires_never();
  auto rest = [&]() noexcept { InlineSmallStream(ex.response, false); };
  if (RunsOnLoop(ex.route)) {
    // Here, without a trip to the workers; only a body read that would wait goes there.
    RunWithMiddleware(ex.route, *ex.request, ex.response, ex.guard_passed);
    if (InlineSmallStream(ex.response, true) == Inlined::kWouldWait) {
      co_await OnWorkers(front_->runtime.Workers(), rest);
    }
    co_return;
  }
  // On the worker pool; the socket stays on this connection's executor.
  auto work = [&]() noexcept {
    RunWithMiddleware(ex.route, *ex.request, ex.response, ex.guard_passed);
    rest();
  };
  if (ex.route && ex.route->runner) {
    co_await OnRunner(*ex.route->runner, front_->runtime.Workers(), work);
    co_return;
  }
  co_await OnWorkers(front_->runtime.Workers(), work);
}

awaitable<bool> HttpConnection::CheckAccess(Exchange& ex) {
  if (!ex.route || !ex.route->guarded || ex.parser.is_done()) co_return false;
  stream_.expires_never();
  bool refused = false;
  // On the worker pool like the handlers: the check may look the credential up in the store.
  auto check = [&]() noexcept { refused = RunGuardWithMiddleware(ex.route, *ex.request, ex.response); };
  co_await OnWorkers(front_->runtime.Workers(), check);
  ex.guard_passed = !refused;
  // The body stays unread: the connection cannot carry another request after the answer.
  if (refused) ex.keep_alive = false;
  co_return refused;
}

awaitable<HttpConnection::Error> HttpConnection::WriteAnswer(Exchange& ex) {
  const bool head = ex.request->method == "HEAD";
  if (ex.response.stream) co_return co_await WriteStream(ex, head);
  co_return co_await WriteWhole(ex, head);
}

awaitable<HttpConnection::Error> HttpConnection::WriteWhole(Exchange& ex, bool head) {
  Response& res = ex.response;
  Framing f{ex.version, ex.keep_alive, res.body.size(), false};
  // No body goes with an informational, 204 or 304 status, nor a length (a body set anyway
  // is not sent).
  const bool bodiless = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  if (bodiless && !head) f.length.reset();
  std::string& out = HeadBuffer();
  AppendHead(out, res.status, res.headers, f);
  // A reasonable time for a peer to take one answer; a stalled reader is dropped.
  stream_.expires_after(std::chrono::seconds(limits_.write_timeout_s));
  Error ec;
  // HEAD: the length the body would have, and no body.
  const size_t body = head || bodiless ? 0 : res.body.size();
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::buffer(res.body.data(), body)};
  bytes_written_ += co_await asio::async_write(stream_, buffers, asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

awaitable<HttpConnection::Error> HttpConnection::WriteStream(Exchange& ex, bool head) {
  std::unique_ptr<BodySource> source = std::move(ex.response.stream);
  auto drop = [&]() noexcept { source.reset(); };  // files are closed off the I/O thread
  Framing f{ex.version, ex.keep_alive, source->Size(), false};
  if (!f.length && !head) {
    if (ex.version < 11) {
      f.keep_alive = ex.keep_alive = false;  // HTTP/1.0 knows no chunks: the body ends with the connection
    } else {
      f.chunked = true;
    }
  }
  // Bytes to go out before the next body bytes: the head, then each chunk's framing. They
  // leave with the body bytes that follow them, in one write.
  std::string& pre = HeadBuffer();
  AppendHead(pre, ex.response.status, ex.response.headers, f);
  // A route that runs on the loop drops its source here too (a file to close).
  const bool loop_reads = RunsOnLoop(ex.route);
  Error ec;
  if (head) {
    // HEAD: headers only; the source is dropped unread.
    stream_.expires_after(std::chrono::seconds(limits_.write_timeout_s));
    bytes_written_ += co_await asio::async_write(stream_, asio::buffer(pre), asio::redirect_error(use_awaitable, ec));
    if (loop_reads) {
      drop();
    } else {
      co_await OnWorkers(front_->runtime.Workers(), drop);
    }
    co_return ec;
  }

  // Each step takes the next part of the body from the source: a run of an open file (sent
  // with sendfile, no copy), a piece read into memory, or the end. A source that fails cuts
  // the answer short.
  enum class Got { kSpan, kPiece, kEnd, kBroken, kWouldWait };
  std::vector<char>& piece = Piece();
  FileSpan span;
  size_t n = 0;
  // A route that runs on the loop takes its steps here as long as they need no wait for a
  // disk: its file spans are sent from here when the page cache holds them, and pieces are
  // read here (from the page cache) as long as the answer is of modest size. Other routes
  // take their steps on the workers (a step may open the next block file): a large
  // download is bulk work, kept off the I/O thread except for the sending itself.
  constexpr uint64_t kLoopStreamLimit = 1024 * 1024;
  const bool reads_here = loop_reads && f.length && *f.length <= kLoopStreamLimit;
  auto step = [&](bool on_loop) noexcept {
    try {
      switch (source->NextSpan(&span)) {
        case BodySource::Next::kSpan:
          return Got::kSpan;
        case BodySource::Next::kEnd:
          return Got::kEnd;
        case BodySource::Next::kRead:
          break;
      }
      if (on_loop) {
        if (!reads_here) return Got::kWouldWait;
        auto got = source->ReadWithoutWaiting(piece.data(), piece.size());
        if (!got) return Got::kWouldWait;
        n = *got;
      } else {
        n = source->Read(piece.data(), piece.size());
      }
      return n == 0 ? Got::kEnd : Got::kPiece;
    } catch (const std::exception& e) {
      log::Error(Sprintf("streaming %s: %s", ex.request->path.c_str(), e.what()));
      return Got::kBroken;
    }
  };
  Got got = Got::kEnd;
  auto pull = [&]() noexcept {
    got = step(false);
    if (got == Got::kEnd) source.reset();  // its files are closed here, off the I/O thread
  };
  for (;;) {
    if (loop_reads) {
      got = step(true);
      if (got == Got::kWouldWait) co_await OnWorkers(front_->runtime.Workers(), pull);
    } else {
      co_await OnWorkers(front_->runtime.Workers(), pull);
    }
    if (got == Got::kSpan) {
      if (f.chunked) AppendChunkSize(pre, span.length);
      bool broken = false;
      ec = co_await SendSpan(pre, span, *source, broken);
      if (broken) got = Got::kBroken;
      if (f.chunked) pre = "\r\n";
    } else if (got == Got::kPiece) {
      if (f.chunked) AppendChunkSize(pre, n);
      // Each piece gets the write time-out: a slow reader is fine, a stalled one is not.
      stream_.expires_after(std::chrono::seconds(limits_.write_timeout_s));
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(pre), asio::buffer(piece.data(), n)};
      bytes_written_ += co_await asio::async_write(stream_, buffers, asio::redirect_error(use_awaitable, ec));
      pre.clear();
      if (f.chunked) pre = "\r\n";
    } else if (got == Got::kEnd) {
      if (f.chunked) pre += "0\r\n\r\n";
      if (!pre.empty()) {
        stream_.expires_after(std::chrono::seconds(limits_.write_timeout_s));
        bytes_written_ += co_await asio::async_write(stream_, asio::buffer(pre), asio::redirect_error(use_awaitable, ec));
      }
      source.reset();  // a loop route's source: nothing left to read
      co_return ec;
    }
    if (got == Got::kBroken) {
      // The status line goes out if it has not yet (so the peer sees the answer begin), but no
      // end marker: the only way left to tell the peer is to end the connection.
      if (!ec && !pre.empty() && pre != "\r\n") {
        stream_.expires_after(std::chrono::seconds(limits_.write_timeout_s));
        bytes_written_ += co_await asio::async_write(stream_, asio::buffer(pre), asio::redirect_error(use_awaitable, ec));
      }
      co_await OnWorkers(front_->runtime.Workers(), drop);
      co_return http::error::partial_message;
    }
    if (ec) {
      co_await OnWorkers(front_->runtime.Workers(), drop);
      co_return ec;
    }
  }
}

awaitable<HttpConnection::Error> HttpConnection::SendSpan(std::string& pre, FileSpan span, BodySource& source,
                                                          bool& broken) {
  const int sock = stream_.socket().native_handle();
  Error ec;
  if (!stream_.socket().native_non_blocking()) stream_.socket().native_non_blocking(true, ec);
  if (ec) co_return ec;
  auto system_error = [](int e) { return Error(e, boost::system::system_category()); };
  // The framing first, held back (MSG_MORE) so that it leaves with the file's first bytes.
  for (size_t done = 0; done < pre.size();) {
    const ssize_t w = ::send(sock, pre.data() + done, pre.size() - done, MSG_NOSIGNAL | MSG_MORE);
    if (w >= 0) {
      done += static_cast<size_t>(w);
      bytes_written_ += static_cast<uint64_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return system_error(errno);
    if ((ec = co_await WaitWritable())) co_return ec;
  }
  pre.clear();
  // Then the file's bytes, straight from the page cache. sendfile waits for the disk when a
  // page is not cached, and nothing on the loop may wait: pages known to be cached are sent
  // here, others from a worker (which reads them in as it sends). The socket is
  // non-blocking either way: a full socket buffer ends a call, and the loop waits for room.
  constexpr uint64_t kStep = 4 * 1024 * 1024;
  while (span.length > 0) {
    const size_t want = static_cast<size_t>(std::min(span.length, kStep));
    off_t offset = static_cast<off_t>(span.offset);
    ssize_t sent = 0;
    int err = 0;
    auto send = [&]() noexcept {
      do {
        sent = ::sendfile(sock, span.fd, &offset, want);
      } while (sent < 0 && errno == EINTR);
      err = sent < 0 ? errno : 0;
    };
    if (InPageCache(span.fd, span.offset, want)) {
      send();
    } else {
      co_await OnWorkers(front_->runtime.Workers(), send);
    }
    if (sent > 0) {
      source.Advance(static_cast<uint64_t>(sent));
      bytes_written_ += static_cast<uint64_t>(sent);
      span.offset += static_cast<uint64_t>(sent);
      span.length -= static_cast<uint64_t>(sent);
      continue;
    }
    if (sent == 0) {
      // The file ended before the span: it was cut short after the answer began.
      log::Error("streaming: a file ended before its announced size");
      broken = true;
      co_return Error{};
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if ((ec = co_await WaitWritable())) co_return ec;
      continue;
    }
    const Error failure = system_error(err);
    if (PeerWentAway(failure)) co_return failure;
    // The file cannot be sent (a read error of the disk, or a file system without sendfile).
    log::Error(Sprintf("streaming: sendfile failed: %s", std::strerror(err)));
    broken = true;
    co_return Error{};
  }
  co_return Error{};
}

awaitable<HttpConnection::Error> HttpConnection::WaitWritable() {
  // The write time-out holds for each wait: a slow reader is fine, a stalled one is not. The
  // timer's handler may run after the wait has ended (both were due together): the shared
  // state tells it to leave the socket alone then.
  struct State {
    bool waiting = true;
    bool timed_out = false;
  };
  auto state = std::make_shared<State>();
  auto& socket = stream_.socket();
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(std::chrono::seconds(limits_.write_timeout_s));
  timer.async_wait([state, &socket](const Error& e) {
    if (e || !state->waiting) return;
    state->timed_out = true;
    Error ignored;
    socket.cancel(ignored);
  });
  Error ec;
  co_await socket.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
  state->waiting = false;
  timer.cancel();
  if (state->timed_out) co_return beast::error::timeout;
  co_return ec;
}

std::string& HttpConnection::HeadBuffer() {
  head_.clear();
  return head_;
}

awaitable<HttpConnection::Error> HttpConnection::WriteContinue(unsigned version) {
  http::response<http::empty_body> cont{http::status::continue_, version};
  Error ec;
  // The client waits for this before it sends the body: a peer that does not take it is gone.
  stream_.expires_after(std::chrono::seconds(limits_.write_timeout_s));
  co_await http::async_write(stream_, cont, asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

awaitable<HttpConnection::Error> HttpConnection::WritePlain(http::status status, unsigned version, bool keep_alive,
                                                            std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::access_control_allow_origin, "*");
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  res.prepare_payload();
  Error ec;
  // The same time any other answer gets to go out.
  stream_.expires_after(std::chrono::seconds(limits_.write_timeout_s));
  co_await http::async_write(stream_, res, asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

awaitable<void> HttpConnection::Fail(Error ec, unsigned version) {
  if (PeerWentAway(ec)) co_return;
  http::status status = http::status::bad_request;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    status = http::status::request_header_fields_too_large;
  } else if (ec == http::error::body_limit) {
    status = http::status::payload_too_large;
  } else if (ec == asio::error::timed_out) {
    status = http::status::request_timeout;
  } else if (ec == boost::system::errc::io_error) {
    status = http::status::internal_server_error;
  }
  // The rest of the request is unread or unusable: the connection closes after the answer.
  co_await WritePlain(status, version, false, PlainText(status));
}

}  // namespace velmora::net
