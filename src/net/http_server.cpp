// The listener of the HTTP front: binds the addresses and accepts connections, each served
// by its own coroutine (net/http_session.h).
#include "net/http_server.h"

#include <chrono>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.h"
#include "core/strings.h"
#include "net/http_front.h"
#include "net/runtime.h"

namespace velmora::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Error = boost::system::error_code;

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

std::shared_ptr<void> ConnectionSlots::Take() {
  size_t open = open_.load();
  do {
    if (cap_ != 0 && open >= cap_) return nullptr;
  } while (!open_.compare_exchange_weak(open, open + 1));
  return std::shared_ptr<void>(static_cast<void*>(this), [self = shared_from_this()](void*) { --self->open_; });
}

namespace {

// How often a refused connection may be logged: a flood of them makes one line per period.
constexpr auto kRefusalLogPeriod = std::chrono::seconds(10);

// The answer to a connection over the cap. Written without waiting (the socket's buffer is
// empty, so it fits); a peer that does not read it still sees the connection close.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Access-Control-Allow-Origin: *\r\nContent-Length: 23\r\nConnection: close\r\n\r\n"
    "503 Service Unavailable";

}  // namespace

struct HttpServer::Impl {
  Impl(Runtime& rt, std::shared_ptr<const Router> r, ServerLimits l, std::shared_ptr<metrics::HttpMetrics> m)
      : front(std::make_shared<const FrontContext>(
            FrontContext{rt, std::move(r), l, std::make_shared<BodyBudget>(l.body_memory_budget),
                         std::make_shared<ConnectionSlots>(l.max_connections), std::move(m)})) {}

  std::shared_ptr<const FrontContext> front;  // shared with every connection
  std::mutex mu;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  // Connections refused over the cap since the last log line about them, and when that was.
  std::mutex refusal_mu;
  size_t refused = 0;
  std::chrono::steady_clock::time_point last_refusal_log{};

  // Answers 503 to a connection over the cap, closes it and logs (rate limited).
  void Refuse(tcp::socket& socket);

  // Takes the owning pointer as a parameter: a coroutine's parameters are copied into its
  // frame when it is made, so the server outlives an accept loop that has not started yet.
  awaitable<void> Accept(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acceptor);
};

awaitable<void> HttpServer::Impl::Accept(std::shared_ptr<Impl> /*kept alive by the frame*/,
                                         std::shared_ptr<tcp::acceptor> acceptor) {
  bool failing = false;
  for (;;) {
    Error ec;
    // Connections are spread over the loops in turn; each runs on its loop's one thread, so it
    // needs no strand. A WebSocket moves once more, at registration, to the loop of its room.
    const asio::any_io_executor loop = front->runtime.NextLoop().get_executor();
    tcp::socket socket = co_await acceptor->async_accept(loop, asio::redirect_error(use_awaitable, ec));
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
    std::shared_ptr<void> slot = front->connections->Take();
    if (!slot) {
      Refuse(socket);
      continue;
    }
    // Answers go out as soon as they are written: no waiting for a delayed ACK between the
    // header and the body.
    socket.set_option(tcp::no_delay(true), ec);
    StartConnection(front, std::move(socket), std::move(slot));
  }
}

void HttpServer::Impl::Refuse(tcp::socket& socket) {
  Error ec;
  std::string peer = "an unknown peer";
  if (auto ep = socket.remote_endpoint(ec); !ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  socket.non_blocking(true, ec);
  socket.write_some(asio::buffer(kBusyAnswer), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(refusal_mu);
  ++refused;
  if (last_refusal_log != std::chrono::steady_clock::time_point{} && now - last_refusal_log < kRefusalLogPeriod) return;
  log::Warn(Sprintf("connection from %s refused: %zu connections are open, the most allowed "
                    "(%zu refused since the last such line)",
                    peer.c_str(), front->connections->cap(), refused));
  refused = 0;
  last_refusal_log = now;
}

HttpServer::HttpServer(Runtime& runtime, std::shared_ptr<const Router> router, ServerLimits limits,
                       std::shared_ptr<metrics::HttpMetrics> metrics)
    : impl_(std::make_shared<Impl>(runtime, std::move(router), limits, std::move(metrics))) {}

HttpServer::~HttpServer() { Close(); }

uint16_t HttpServer::Listen(const std::string& address) {
  std::string host;
  uint16_t port = 0;
  if (!SplitHostPort(address, host, port)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "listen " + address);
  }
  auto acceptor = std::make_shared<tcp::acceptor>(impl_->front->runtime.Io());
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
      tcp::resolver resolver(impl_->front->runtime.Io());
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
  asio::co_spawn(acceptor->get_executor(), impl_->Accept(impl_, acceptor),
                 LogEscapedException{"HTTP accept loop on " + address});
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
