// The WebSocket connection layer over loopback: socket routes of the real HTTP front whose
// handlers accept with the layer and echo frames back, and a peer made with Beast's client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "net/realtime.h"
#include "net/router.h"
#include "net/websocket.h"
#include "support/eventually.h"
#include "support/loopback_front.h"
#include "support/test_support.h"

namespace velmora::net {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using velmora::testing::Eventually;
using velmora::testing::Fetch;
using velmora::testing::HttpCall;

// A WebSocket peer on loopback. Every wait is bounded so a fault fails the test instead of
// hanging it.
class Peer {
 public:
  // Opens target; false when the server refused (status and body then hold its answer).
  bool Open(uint16_t port, const std::string& target, const std::string& origin = "") {
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    if (!origin.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    }
    ws_.read_message_max(1 << 20);
    websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    status = res.result_int();
    body = res.body();
    server = std::string(res[beast::http::field::server]);
    return !ec;
  }
  // "127.0.0.1:<port>" of this end, as the server names it in its log lines.
  std::string LocalAddr() {
    return "127.0.0.1:" + std::to_string(beast::get_lowest_layer(ws_).socket().local_endpoint().port());
  }
  bool Send(const std::string& bytes) {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(bytes), ec);
    return !ec;
  }
  // The next message, or nullopt when the connection ended: close_code is then the code of
  // the close frame received, 1006 without one, and -1 when nothing came in time.
  std::optional<std::string> Read() {
    std::optional<beast::error_code> result;
    buffer_.consume(buffer_.size());
    ws_.async_read(buffer_, [&](beast::error_code ec, size_t) { result = ec; });
    io_.restart();
    io_.run_for(std::chrono::seconds(15));
    if (!result) {
      beast::get_lowest_layer(ws_).socket().cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (*result == websocket::error::closed) {
      close_code = ws_.reason().code;
      close_reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      return std::nullopt;
    }
    if (*result) {
      close_code = 1006;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer_.data());
  }
  // Sends a close frame with code; gives the code of the answering close frame.
  int CloseWith(int code) {
    beast::error_code ec;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code)), ec);
    return ec ? -1 : ws_.reason().code;
  }
  // Ends the TCP connection without a close frame.
  void Drop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  int status = 0;
  std::string body;
  std::string server;  // the Server header of the handshake answer
  int close_code = -1;
  std::string close_reason;

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buffer_;
};

class WsConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.LogLevel = int(ws::LogLevel::kInfo);
    options_.MaxMessageSize = 1024;
    options_.Logger = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    auto router = std::make_shared<Router>();
    Group root = router->Root();
    root.Upgrade("/echo", [this](std::shared_ptr<UpgradeRequest> up) { Serve(std::move(up), options_); });
    ws::Options same_host = options_;
    same_host.AllowedOrigin = "^http://{{host}}$";
    root.Upgrade("/same-host", [this, same_host](std::shared_ptr<UpgradeRequest> up) {
      Serve(std::move(up), same_host);
    });
    front_.Start(router);
    port_ = front_.port();
  }
  void TearDown() override {
    front_.StopServer();
    // No server task may run on once the members it reports to are gone.
    front_.runtime().Stop();
  }

  // Accepts on a loop of the runtime (not necessarily the one the socket came in on) and
  // echoes every frame; a frame "close <code>" asks for a close with that code instead.
  static asio::awaitable<void> EchoTask(WsConnectionTest* t, std::shared_ptr<UpgradeRequest> up,
                                        asio::io_context& loop, ws::Options opts) {
    std::shared_ptr<ws::Connection> conn = co_await ws::Accept(up, loop, opts);
    if (!conn) co_return;
    for (;;) {
      auto [ec, frame] = co_await conn->Receiver().async_receive(kTuple);
      if (ec) break;
      if (frame->starts_with("close ")) {
        conn->Close(std::stoi(frame->substr(6)));
        continue;
      }
      if (!conn->TrySend(*frame)) break;
    }
    if (conn->EndedByPeerEof()) ++t->ended_by_eof_;
    ++t->ended_;
  }
  void Serve(std::shared_ptr<UpgradeRequest> up, const ws::Options& opts) {
    asio::io_context& loop = front_.runtime().NextLoop();
    auto task = [this, up = std::move(up), &loop, opts]() mutable { return EchoTask(this, up, loop, opts); };
    asio::co_spawn(loop, std::move(task), asio::detached);
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Logged(const std::string& line) {
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }

  testing::LoopbackFront front_{testing::LoopbackFrontOptions{2, 2, {}}};
  ws::Options options_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<int> ended_{0};
  std::atomic<int> ended_by_eof_{0};
};

TEST_F(WsConnectionTest, EveryMethodButGetIsRefusedWith405ByTheLayer) {
  for (std::string_view method : kSocketMethods) {
    if (method == "GET") continue;
    HttpCall call;
    call.method = std::string(method);
    call.url = Url("/echo");
    auto ans = Fetch(call);
    EXPECT_EQ(ans.status, 405) << method;
    EXPECT_EQ(ans.body, "Method not allowed") << method;
    EXPECT_EQ(ans.Header("content-type"), "text/plain; charset=utf-8") << method;
    EXPECT_EQ(ans.Header("access-control-allow-origin"), "*") << method;
    const std::string line = "Method " + std::string(method) + " is not allowed";
    EXPECT_TRUE(Eventually([&] {
      for (const auto& l : Lines())
        if (l.starts_with("[sockets] [Warning] [127.0.0.1:") && l.ends_with("] " + line)) return true;
      return false;
    })) << line;
  }
  // HEAD is not a socket method: the router answers it.
  HttpCall head;
  head.method = "HEAD";
  head.url = Url("/echo");
  EXPECT_EQ(Fetch(head).status, 404);
  EXPECT_EQ(ended_, 0);
}

TEST_F(WsConnectionTest, OriginAndHandshakeRefusals) {
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* path;
    std::vector<std::string> headers;
    long status;
    std::string body;  // empty: the handshake error's text, whatever it is
  } cases[] = {
      {"/echo", {}, 400, ""},
      {"/echo", {"Origin: http://elsewhere.example"}, 400, ""},  // any origin passes ".*"
      {"/echo", {"Connection: Upgrade", "Upgrade: websocket"}, 400, ""},
      {"/same-host", {"Origin: http://elsewhere.example"}, 403, "Origin not allowed"},
      {"/same-host", {}, 403, "Origin not allowed"},
      {"/same-host", {own}, 400, ""},  // the origin passes, the handshake does not
  };
  for (const auto& c : cases) {
    HttpCall call;
    call.url = Url(c.path);
    call.headers = c.headers;
    auto ans = Fetch(call);
    const std::string what = std::string(c.path) + (c.headers.empty() ? "" : " " + c.headers[0]);
    EXPECT_EQ(ans.status, c.status) << what;
    // Like every other answer of the server, a refusal carries the cross-origin header.
    EXPECT_EQ(ans.Header("access-control-allow-origin"), "*") << what;
    // No answer names the HTTP library the server is built on.
    EXPECT_EQ(ans.Header("server").find("Beast"), std::string::npos) << what;
    if (!c.body.empty()) {
      EXPECT_EQ(ans.body, c.body) << what;
    } else {
      EXPECT_FALSE(ans.body.empty()) << what;
      EXPECT_NE(ans.body, "Method not allowed") << what;
    }
  }
  EXPECT_TRUE(Eventually([&] {
    for (const auto& l : Lines())
      if (l.ends_with("] Origin http://elsewhere.example is not allowed")) return true;
    return false;
  }));

  // A real handshake from the page's own origin is accepted on the guarded route.
  Peer same;
  ASSERT_TRUE(same.Open(port_, "/same-host", "http://127.0.0.1:" + std::to_string(port_))) << same.body;
  EXPECT_EQ(same.server.find("Beast"), std::string::npos) << same.server;
  ASSERT_TRUE(same.Send("hi"));
  EXPECT_EQ(same.Read().value_or("<ended>"), "hi");
  Peer other;
  EXPECT_FALSE(other.Open(port_, "/same-host", "http://elsewhere.example"));
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "Origin not allowed");
}

TEST_F(WsConnectionTest, EchoesFramesInOrderAndLogsTheConnection) {
  Peer peer;
  ASSERT_TRUE(peer.Open(port_, "/echo")) << peer.body;
  const std::vector<std::string> frames = {"one", "", std::string("\0\xff\x10", 3), std::string(1024, 'x')};
  for (const auto& f : frames) ASSERT_TRUE(peer.Send(f));
  for (const auto& f : frames) {
    auto got = peer.Read();
    ASSERT_TRUE(got.has_value()) << "close code " << peer.close_code;
    EXPECT_EQ(*got, f);
  }
  EXPECT_TRUE(Logged("[sockets] [Info] [" + peer.LocalAddr() + "] Connection established"));
  // Debug lines stay out at level Info.
  for (const auto& l : Lines()) EXPECT_FALSE(l.starts_with("[sockets] [Debug]")) << l;
}

TEST_F(WsConnectionTest, HowEachEndIsSeenByThePeer) {
  {
    SCOPED_TRACE("the user closes with its own code");
    Peer peer;
    ASSERT_TRUE(peer.Open(port_, "/echo"));
    ASSERT_TRUE(peer.Send("close 4001"));
    EXPECT_FALSE(peer.Read().has_value());
    EXPECT_EQ(peer.close_code, 4001);
    EXPECT_EQ(peer.close_reason, "");
  }
  {
    SCOPED_TRACE("a message above MaxMessageSize");
    Peer peer;
    ASSERT_TRUE(peer.Open(port_, "/echo"));
    ASSERT_TRUE(peer.Send(std::string(1025, 'x')));
    EXPECT_FALSE(peer.Read().has_value());
    EXPECT_EQ(peer.close_code, 1009);
  }
  {
    SCOPED_TRACE("the peer closes: its code comes back");
    Peer peer;
    ASSERT_TRUE(peer.Open(port_, "/echo"));
    EXPECT_EQ(peer.CloseWith(4002), 4002);
  }
  EXPECT_TRUE(Eventually([&] { return ended_ == 3; }));
  EXPECT_EQ(ended_by_eof_, 0);
  {
    SCOPED_TRACE("the peer drops the connection without a close frame");
    Peer peer;
    ASSERT_TRUE(peer.Open(port_, "/echo"));
    ASSERT_TRUE(peer.Send("x"));
    EXPECT_EQ(peer.Read().value_or("<ended>"), "x");
    peer.Drop();
  }
  EXPECT_TRUE(Eventually([&] { return ended_ == 4; }));
  EXPECT_EQ(ended_by_eof_, 1);
}

}  // namespace
}  // namespace velmora::net
