// The connection's handler run and writing steps: the answer in one piece or streamed chunk
// by chunk, the interim 100 answer, the front's own short answers and Fail. The loop and the
// reading steps are in http_session.cpp.
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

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

template <class Message>
void CopyHeaders(const Response& res, Message& out) {
  for (const auto& [name, value] : res.headers.All()) out.insert(name, value);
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
  http::response<http::string_body> out{static_cast<http::status>(res.status), ex.version};
  CopyHeaders(res, out);
  out.keep_alive(ex.keep_alive);
  if (head) {
    // HEAD: the length the body would have, and no body.
    out.content_length(res.body.size());
  } else {
    out.body() = std::move(res.body);
    out.prepare_payload();
  }
  http::response_serializer<http::string_body> sr{out};
  Error ec;
  // A reasonable time for a peer to take one answer; a stalled reader is dropped.
  stream_.expires_after(std::chrono::seconds(limits_.write_timeout_s));
  if (head) {
    sr.split(true);
    bytes_written_ += co_await http::async_write_header(stream_, sr, asio::redirect_error(use_awaitable, ec));
  } else {
    bytes_written_ += co_await http::async_write(stream_, sr, asio::redirect_error(use_awaitable, ec));
  }
  co_return ec;
}

awaitable<HttpConnection::Error> HttpConnection::WriteStream(Exchange& ex, bool head) {
  std::unique_ptr<BodySource> source = std::move(ex.response.stream);
  auto drop = [&]() noexcept { source.reset(); };  // files are closed off the I/O thread
  http::response<http::buffer_body> out{static_cast<http::status>(ex.response.status), ex.version};
  CopyHeaders(ex.response, out);
  if (auto size = source->Size()) {
    out.content_length(*size);
  } else if (!head && ex.version < 11) {
    ex.keep_alive = false;  // HTTP/1.0 knows no chunks: the body ends with the connection
  } else if (!head) {
    out.chunked(true);
  }
  out.keep_alive(ex.keep_alive);
  out.body().data = nullptr;
  out.body().more = !head;
  http::response_serializer<http::buffer_body> sr{out};
  Error ec;
  stream_.expires_after(std::chrono::seconds(limits_.write_timeout_s));
  bytes_written_ += co_await http::async_write_header(stream_, sr, asio::redirect_error(use_awaitable, ec));
  // A route that runs on the loop drops its source here too (a file to close).
  const bool loop_reads = RunsOnLoop(ex.route);
  if (ec || head) {
    // HEAD: headers only; the source is dropped unread.
    if (loop_reads) {
      drop();
    } else {
      co_await OnWorkers(front_->runtime.Workers(), drop);
    }
    co_return ec;
  }

  std::vector<char>& piece = Piece();
  bool broken = false;
  size_t n = 0;
  // Pulls the next piece on a worker; a source that fails cuts the answer short.
  auto pull = [&]() noexcept {
    n = 0;
    try {
      n = source->Read(piece.data(), piece.size());
    } catch (const std::exception& e) {
      log::Error(Sprintf("streaming %s: %s", ex.request->path.c_str(), e.what()));
      broken = true;
    }
    if (n == 0 || broken) source.reset();
  };
  // A route that runs on the loop reads here whatever needs no wait for a disk (a file in
  // the page cache) as long as the answer is of modest size; the workers read the rest.
  // Other routes, and larger answers, are read on the workers only: a large download is
  // bulk work, kept off the I/O thread.
  constexpr uint64_t kLoopStreamLimit = 1024 * 1024;
  const auto total = source->Size();
  const bool reads_here = loop_reads && total && *total <= kLoopStreamLimit;
  auto pull_now = [&]() {
    try {
      auto got = source->ReadWithoutWaiting(piece.data(), piece.size());
      if (!got) return false;
      n = *got;
    } catch (const std::exception& e) {
      log::Error(Sprintf("streaming %s: %s", ex.request->path.c_str(), e.what()));
      broken = true;
      n = 0;
      return true;
    }
    if (n == 0) source.reset();
    return true;
  };
  for (;;) {
    if (!reads_here || !pull_now()) co_await OnWorkers(front_->runtime.Workers(), pull);
    // The status line is out: the only way left to tell the peer is to end the connection.
    if (broken) {
      if (source) co_await OnWorkers(front_->runtime.Workers(), drop);
      co_return http::error::partial_message;
    }
    out.body().data = n ? piece.data() : nullptr;
    out.body().size = n;
    out.body().more = n != 0;
    // Each piece gets the write time-out: a slow reader is fine, a stalled one is not.
    stream_.expires_after(std::chrono::seconds(limits_.write_timeout_s));
    bytes_written_ += co_await http::async_write(stream_, sr, asio::redirect_error(use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};  // the piece is out; the serializer wants the next
    if (ec) {
      if (source) co_await OnWorkers(front_->runtime.Workers(), drop);
      co_return ec;
    }
    if (n == 0) co_return Error{};
  }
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
