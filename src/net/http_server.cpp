#include "net/http_server.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.h"
#include "core/strings.h"
#include "net/middleware.h"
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

bool SplitHostPort(const std::string& address, std::string& host, uint16_t& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string p = address.substr(colon + 1);
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

struct HttpServer::Impl {
  Impl(Runtime& rt, std::shared_ptr<const Router> r, ServerLimits l)
      : runtime(rt), router(std::move(r)), limits(l) {}

  Runtime& runtime;
  std::shared_ptr<const Router> router;
  ServerLimits limits;
  std::mutex mu;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;

  // Each takes the owning pointer as a parameter: a coroutine's parameters are copied into
  // its frame when it is made, so the server outlives a coroutine that has not started yet.
  awaitable<void> Accept(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acceptor);
  awaitable<void> Session(std::shared_ptr<Impl> self, tcp::socket socket);
};

namespace {

using Error = beast::error_code;

// A minimal answer written directly by the front (bad requests, limits).
awaitable<void> WriteSimple(beast::tcp_stream& stream, http::status status, unsigned version,
                            std::string body, int timeout_s) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::access_control_allow_origin, "*");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  Error ec;
  stream.expires_after(std::chrono::seconds(timeout_s));
  co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
}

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

// A streamed answer of known small size is read into memory right away (on the worker), so
// it goes out in one write like any other answer.
void InlineSmallStream(Response& res) {
  constexpr uint64_t kInlineLimit = 256 * 1024;
  if (!res.stream) return;
  auto size = res.stream->Size();
  if (!size || *size > kInlineLimit) return;
  std::string body(static_cast<size_t>(*size), '\0');
  size_t got = 0;
  try {
    while (got < body.size()) {
      size_t n = res.stream->Read(body.data() + got, body.size() - got);
      if (n == 0) break;
      got += n;
    }
  } catch (const std::exception& e) {
    log::Error(Sprintf("reading an answer body: %s", e.what()));
    got = SIZE_MAX;
  }
  res.stream.reset();
  if (got != body.size()) {
    // Nothing is on the wire yet: a body that cannot be read is a failure, not a short answer.
    std::string cors = res.headers.Get("Access-Control-Allow-Origin");
    res = Response();
    res.Status(500);
    res.headers.Set("Access-Control-Allow-Origin", cors);
    return;
  }
  res.body = std::move(body);
}

std::string PeerIp(const beast::tcp_stream& stream, uint16_t& port) {
  Error ec;
  auto ep = stream.socket().remote_endpoint(ec);
  if (ec) return {};
  port = ep.port();
  // A dual-stack listener sees IPv4 peers as "::ffff:a.b.c.d"; they are named as IPv4, the
  // form settings such as trusted proxies use.
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

}  // namespace

awaitable<void> HttpServer::Impl::Accept(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acceptor) {
  bool failing = false;
  for (;;) {
    Error ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::make_strand(runtime.Io()),
                                                         asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      // Out of descriptors and similar: the connection stays queued, so an immediate retry
      // fails again at once. Pause before the next try, and log once per run of failures.
      if (!failing) log::Warn(Sprintf("accept failed: %s; retrying every 100 ms", ec.message().c_str()));
      failing = true;
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    if (failing) log::Info("accepting connections again");
    failing = false;
    // Answers go out as soon as they are written: no waiting for a delayed ACK between the
    // header and the body.
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, Session(self, std::move(socket)), asio::detached);
  }
}

awaitable<void> HttpServer::Impl::Session(std::shared_ptr<Impl> /*kept alive by the frame*/, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // Buffer for request bodies and streamed answers, made on first use: an idle keep-alive
  // connection costs no more than its socket and header buffer.
  std::vector<char> chunk;
  constexpr size_t kChunk = 256 * 1024;
  bool first = true;

  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(boost::none);  // enforced below, per kind of body
    Error ec;

    // An idle keep-alive connection waits at most keepalive_timeout for the next request.
    stream.expires_after(std::chrono::seconds(first ? limits.header_timeout_s : limits.keepalive_timeout_s));
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    first = false;
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::connection_reset || ec == asio::error::eof ||
          ec == asio::error::operation_aborted) {
        break;
      }
      if (ec == http::error::header_limit) {
        co_await WriteSimple(stream, http::status::request_header_fields_too_large, 11,
                             "431 Request Header Fields Too Large", limits.write_timeout_s);
      } else {
        co_await WriteSimple(stream, http::status::bad_request, 11, "400 Bad Request", limits.write_timeout_s);
      }
      break;
    }

    auto& msg = parser.get();
    const unsigned version = msg.version();
    auto req = std::make_unique<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    if (!SplitTarget(msg.target(), req->path, req->raw_query)) {
      co_await WriteSimple(stream, http::status::bad_request, version, "400 Bad Request", limits.write_timeout_s);
      break;
    }
    for (const auto& f : msg) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    uint16_t peer_port = 0;
    req->remote_ip = PeerIp(stream, peer_port);
    req->remote_addr = req->remote_ip.find(':') != std::string::npos
                           ? "[" + req->remote_ip + "]:" + std::to_string(peer_port)
                           : req->remote_ip + ":" + std::to_string(peer_port);

    std::map<std::string, std::string> params;
    const Route* route = router->Find(req->method, req->path, params);
    req->params = std::move(params);

    // WebSocket routes own the connection from here.
    if (route && route->upgrade) {
      stream.expires_never();
      auto up = std::make_shared<UpgradeRequest>(std::move(stream));
      up->message = http::request<http::empty_body>(std::move(parser.release().base()));
      up->buffer = std::move(buffer);
      up->request = std::move(*req);
      route->upgrade(std::move(up));
      co_return;
    }

    // Body: multipart bodies are spooled, others held in memory up to the limit.
    bool keep_alive = msg.keep_alive();
    if (!parser.is_done()) {
      if (!route) {
        keep_alive = false;  // the body is not read; the connection cannot be reused
      } else {
        if (beast::iequals(msg[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, version};
          stream.expires_after(std::chrono::seconds(limits.write_timeout_s));
          co_await http::async_write(stream, cont, asio::redirect_error(use_awaitable, ec));
          if (ec) break;
        }
        std::optional<MultipartReader> multipart;
        if (auto boundary = MultipartBoundary(req->headers.Get("Content-Type"))) {
          multipart.emplace(*boundary, limits.multipart_memory, std::filesystem::temp_directory_path());
        }
        const uint64_t limit = multipart ? limits.multipart_limit : limits.body_limit;
        if (auto len = parser.content_length(); len && *len > limit) {
          co_await WriteSimple(stream, http::status::payload_too_large, version, "413 Request Entity Too Large",
                               limits.write_timeout_s);
          break;
        }
        uint64_t received = 0;
        MultipartReader::Result mp = MultipartReader::Result::kOk;
        bool failed = false;
        chunk.resize(kChunk);
        while (!parser.is_done()) {
          msg.body().data = chunk.data();
          msg.body().size = chunk.size();
          stream.expires_after(std::chrono::seconds(limits.body_idle_timeout_s));
          co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
          if (ec == http::error::need_buffer) ec = {};
          if (ec) {
            failed = true;
            break;
          }
          size_t got = chunk.size() - msg.body().size;
          received += got;
          if (received > limit) {
            mp = MultipartReader::Result::kTooLarge;
            break;
          }
          if (multipart) {
            if (mp == MultipartReader::Result::kOk) mp = multipart->Feed({chunk.data(), got});
          } else {
            req->body.append(chunk.data(), got);
          }
        }
        if (failed) {
          if (ec != beast::error::timeout && ec != http::error::end_of_stream && ec != asio::error::eof &&
              ec != asio::error::connection_reset) {
            co_await WriteSimple(stream, http::status::bad_request, version, "400 Bad Request", limits.write_timeout_s);
          }
          break;
        }
        if (multipart && mp == MultipartReader::Result::kOk) mp = multipart->Finish();
        if (mp == MultipartReader::Result::kTooLarge) {
          co_await WriteSimple(stream, http::status::payload_too_large, version, "413 Request Entity Too Large",
                               limits.write_timeout_s);
          break;
        }
        if (mp == MultipartReader::Result::kIoError) {
          log::Error("multipart: cannot spool an upload to the temporary folder");
          co_await WriteSimple(stream, http::status::internal_server_error, version, "", limits.write_timeout_s);
          break;
        }
        // A malformed multipart body reaches the handler with no form: it answers as it
        // does for missing fields.
        if (multipart && mp == MultipartReader::Result::kOk) req->form = multipart->Take();
      }
    }

    // The handler chain runs on the worker pool; the socket stays on this strand.
    Response res;
    auto work = [&]() noexcept {
      RunWithMiddleware(route, *req, res);
      InlineSmallStream(res);
    };
    stream.expires_never();
    co_await OnWorkers(runtime.Workers(), work);

    const bool head = req->method == "HEAD";
    if (!res.stream) {
      http::response<http::string_body> out{static_cast<http::status>(res.status), version};
      for (const auto& [k, v] : res.headers.All()) out.insert(k, v);
      out.keep_alive(keep_alive);
      if (head) {
        out.content_length(res.body.size());
      } else {
        out.body() = std::move(res.body);
        out.prepare_payload();
      }
      http::response_serializer<http::string_body> sr{out};
      if (head) sr.split(true);
      stream.expires_after(std::chrono::seconds(limits.write_timeout_s));
      if (head) {
        co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
      } else {
        co_await http::async_write(stream, sr, asio::redirect_error(use_awaitable, ec));
      }
      if (ec) break;
    } else {
      std::unique_ptr<BodySource> source = std::move(res.stream);
      http::response<http::buffer_body> out{static_cast<http::status>(res.status), version};
      for (const auto& [k, v] : res.headers.All()) out.insert(k, v);
      if (auto size = source->Size()) {
        out.content_length(*size);
      } else if (!head && version < 11) {
        keep_alive = false;  // HTTP/1.0 knows no chunks: the body ends with the connection
      } else if (!head) {
        out.chunked(true);
      }
      out.keep_alive(keep_alive);
      out.body().data = nullptr;
      out.body().more = !head;
      http::response_serializer<http::buffer_body> sr{out};
      stream.expires_after(std::chrono::seconds(limits.write_timeout_s));
      co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      if (head) {
        // HEAD: headers only; the source is dropped unread.
        auto drop = [&]() noexcept { source.reset(); };
        co_await OnWorkers(runtime.Workers(), drop);
      } else {
        bool broken = false;
        chunk.resize(kChunk);
        for (;;) {
          size_t n = 0;
          auto pull = [&]() noexcept {
            try {
              n = source->Read(chunk.data(), chunk.size());
            } catch (const std::exception& e) {
              log::Error(Sprintf("streaming %s: %s", req->path.c_str(), e.what()));
              broken = true;
            }
            if (n == 0 || broken) source.reset();  // close files off the I/O thread
          };
          co_await OnWorkers(runtime.Workers(), pull);
          if (broken) break;
          out.body().data = n ? chunk.data() : nullptr;
          out.body().size = n;
          out.body().more = n != 0;
          stream.expires_after(std::chrono::seconds(limits.write_timeout_s));
          co_await http::async_write(stream, sr, asio::redirect_error(use_awaitable, ec));
          if (ec == http::error::need_buffer) ec = {};
          if (ec) {
            broken = true;
            break;
          }
          if (n == 0) break;
        }
        if (broken) {
          if (source) {
            auto drop = [&]() noexcept { source.reset(); };
            co_await OnWorkers(runtime.Workers(), drop);
          }
          break;  // the answer is cut short: the peer sees the connection end
        }
      }
    }
    // Temporary upload files go with the request, off the I/O thread.
    if (req->form) {
      auto drop = [&]() noexcept { req.reset(); };
      co_await OnWorkers(runtime.Workers(), drop);
    }
    if (!keep_alive) break;
  }

  Error ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

HttpServer::HttpServer(Runtime& runtime, std::shared_ptr<const Router> router, ServerLimits limits)
    : impl_(std::make_shared<Impl>(runtime, std::move(router), limits)) {}

HttpServer::~HttpServer() { Close(); }

uint16_t HttpServer::Listen(const std::string& address) {
  std::string host;
  uint16_t port = 0;
  if (!SplitHostPort(address, host, port)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "listen " + address);
  }
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(impl_->runtime.Io()));
  auto open_and_bind = [&](const tcp::endpoint& ep, bool dual_stack) {
    acceptor->open(ep.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    // ":port" listens on every interface, IPv4 included.
    if (dual_stack) acceptor->set_option(asio::ip::v6_only(false));
    acceptor->bind(ep);
    acceptor->listen(asio::socket_base::max_listen_connections);
  };
  if (host.empty()) {
    try {
      open_and_bind(tcp::endpoint(tcp::v6(), port), true);
    } catch (const std::system_error&) {
      // No IPv6 on this machine: every IPv4 interface then.
      Error ignored;
      acceptor->close(ignored);
      open_and_bind(tcp::endpoint(tcp::v4(), port), false);
    }
  } else {
    Error ec;
    auto addr = asio::ip::make_address(host, ec);
    tcp::endpoint ep;
    if (ec) {
      tcp::resolver resolver(impl_->runtime.Io());
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty()) throw std::system_error(ec, "listen " + address);
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(addr, port);
    }
    open_and_bind(ep, false);
  }
  uint16_t bound = acceptor->local_endpoint().port();
  {
    std::lock_guard lock(impl_->mu);
    impl_->acceptors.push_back(acceptor);
  }
  asio::co_spawn(acceptor->get_executor(), impl_->Accept(impl_, acceptor), asio::detached);
  return bound;
}

void HttpServer::Close() {
  std::lock_guard lock(impl_->mu);
  for (auto& a : impl_->acceptors) {
    asio::post(a->get_executor(), [a] {
      Error ignored;
      a->close(ignored);
    });
  }
  impl_->acceptors.clear();
}

}  // namespace velmora::net
