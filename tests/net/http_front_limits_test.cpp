// The HTTP front's resource bounds over a real loopback socket: the access check of a guarded
// route runs on the header before any body byte is invited or read, bodies held in memory
// share one budget, a body has an overall deadline, and open connections have a cap.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "net/http_server.h"
#include "net/router.h"
#include "net/upgrade.h"
#include "support/loopback_front.h"
#include "support/test_support.h"

namespace velmora::net {
namespace {

using testing::LoopbackFront;
using testing::LoopbackFrontOptions;

std::string Pattern(size_t total) {
  std::string s(total, '\0');
  for (size_t i = 0; i < total; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A plain blocking client socket on 127.0.0.1:port, for requests a client library would not
// send (a header without its body, a body one byte at a time).
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the server has closed or reset the connection.
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // One answer with a Content-Length body; empty when the connection ends (or stays silent
  // for timeout_ms) before a whole answer came.
  std::string ReadAnswer(int timeout_ms = 20000) {
    for (;;) {
      size_t head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = pending_.substr(0, head_end + 4);
        size_t length = 0;
        const std::string lower = ToLower(head);
        if (size_t at = lower.find("content-length:"); at != std::string::npos) {
          length = std::stoul(head.substr(at + 15));
        }
        if (pending_.size() >= head.size() + length) {
          std::string answer = pending_.substr(0, head.size() + length);
          pending_.erase(0, answer.size());
          return answer;
        }
      }
      if (!Receive(timeout_ms)) return {};
    }
  }

  // Everything until the server ends the connection; *closed tells whether it did within
  // timeout_ms of silence.
  std::string ReadToEnd(bool* closed, int timeout_ms = 20000) {
    *closed = false;
    while (Receive(timeout_ms)) {
    }
    *closed = closed_;
    std::string out = std::move(pending_);
    pending_.clear();
    return out;
  }

  // Waits up to timeout_ms for data; false when none came or the connection ended.
  bool Receive(int timeout_ms) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string pending_;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

const std::string kHost = "Host: x\r\n";

// ---------------------------------------------------------------------------------------
// The access check before the body.

class GuardFirstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    Handler guard = [this](Request& req, Response& res) {
      ++guard_calls_;
      const std::string token = req.headers.Get("xtoken");
      if (token == "throw") throw std::runtime_error("access check failed");
      if (token != "good") res.Status(401);
    };
    Group g = router->Sub("/g");
    g.POST("/upload", guard, [this](Request& req, Response& res) {
      ++handler_calls_;
      res.Text(200, Sprintf("got %zu %s", req.body.size(), req.body == Pattern(req.body.size()) ? "ok" : "bad"));
    });
    g.GET("/info", guard, [](Request&, Response& res) { res.Text(200, "info"); });
    router->Root().GET("/open/ping", [](Request&, Response& res) { res.Text(200, "pong"); });
    front_ = std::make_unique<LoopbackFront>(router);
    port_ = front_->port();
  }

  std::unique_ptr<LoopbackFront> front_;
  uint16_t port_ = 0;
  std::atomic<int> guard_calls_{0};
  std::atomic<int> handler_calls_{0};
};

// The client sends only the header of a large body and waits: a refused request is answered
// at once, without 100 Continue, and the connection closes (the body was never read).
TEST_F(GuardFirstTest, ARefusedRequestIsAnsweredWithoutItsBody) {
  struct Case {
    std::string what, head, status_line;
  };
  const std::string upload = "POST /g/upload HTTP/1.1\r\n" + kHost;
  const Case cases[] = {
      {"announced body, 100-continue", upload + "Content-Length: 50000000\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"announced body, no 100-continue", upload + "Content-Length: 50000000\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"chunked body", upload + "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"wrong credential", upload + "xtoken: bad\r\nContent-Length: 50000000\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"failing check", upload + "xtoken: throw\r\nContent-Length: 50000000\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    ::testing::internal::CaptureStderr();  // the failing check reports itself there
    RawClient client(port_);
    ASSERT_TRUE(client.Send(tc.head));
    bool closed = false;
    const std::string answer = client.ReadToEnd(&closed);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(StatusLine(answer), tc.status_line) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    EXPECT_NE(ToLower(answer).find("connection: close"), std::string::npos) << answer;
    EXPECT_NE(ToLower(answer).find("access-control-allow-origin: *"), std::string::npos) << answer;
    EXPECT_TRUE(closed) << "the connection stayed open after the refusal";
  }
  EXPECT_EQ(handler_calls_.load(), 0);
}

TEST_F(GuardFirstTest, AnAdmittedRequestIsCheckedOnceAndGetsItsBody) {
  const std::string body = Pattern(2 * 1024 * 1024 + 5);
  auto a = testing::Fetch({"POST", front_->Url("/g/upload"), {"xtoken: good", "Expect: 100-continue"}, body, {}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Sprintf("got %zu ok", body.size()));
  EXPECT_EQ(guard_calls_.load(), 1);
  EXPECT_EQ(handler_calls_.load(), 1);

  // Without a body the check runs with the handler, once too.
  auto info = testing::Fetch({"GET", front_->Url("/g/info"), {"xtoken: good"}, {}, {}});
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, "info");
  EXPECT_EQ(guard_calls_.load(), 2);
}

// A refused request without a body leaves nothing unread: the connection serves the next one.
// A refused request whose small body came along anyway is still answered readably.
TEST_F(GuardFirstTest, RefusalsKeepTheConnectionWhenNothingIsLeftUnread) {
  const std::string pipelined = "POST /g/upload HTTP/1.1\r\n" + kHost + "Content-Length: 0\r\n\r\n" +
                                "GET /g/info HTTP/1.1\r\n" + kHost + "\r\n" +
                                "GET /open/ping HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n";
  const std::string answers = testing::RawExchange(port_, pipelined, 20000);
  EXPECT_TRUE(answers.starts_with("HTTP/1.1 401")) << answers;
  size_t second = answers.find("HTTP/1.1 401", 1);
  ASSERT_NE(second, std::string::npos) << answers;
  size_t third = answers.find("HTTP/1.1 200", second);
  ASSERT_NE(third, std::string::npos) << answers;
  EXPECT_TRUE(answers.ends_with("pong")) << answers;

  const std::string body = Pattern(300 * 1024);
  const std::string with_body = "POST /g/upload HTTP/1.1\r\n" + kHost +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int i = 0; i < 3; ++i) {
    const std::string answer = testing::RawExchange(port_, with_body, 20000);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
  }
  EXPECT_EQ(handler_calls_.load(), 0);
}

// ---------------------------------------------------------------------------------------
// The memory budget of bodies.

// A route whose handler, while it runs, counts how many requests with a body are inside at
// once, and waits a little for a second one to come in, so that bodies read side by side
// would show.
class BodyBudgetFrontTest : public ::testing::Test {
 protected:
  static constexpr size_t kBodySize = 700 * 1024;

  void SetUp() override {
    auto router = std::make_shared<Router>();
    Group g = router->Sub("/b");
    g.POST("/hold", [this](Request& req, Response& res) {
      std::string content = req.body;
      if (req.form) {
        auto files = req.Files("file");
        if (!files.empty()) {
          auto in = files.front()->Open();
          content.assign(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>());
        }
      }
      {
        std::unique_lock lock(mu_);
        ++running_;
        most_ = std::max(most_, running_);
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(1), [this] { return running_ >= 2; });
        --running_;
      }
      res.Text(200, Sprintf("%zu:%s", content.size(), content == Pattern(content.size()) ? "ok" : "bad"));
    });
    // Holds its body until the test lets it go.
    g.POST("/block", [this](Request& req, Response& res) {
      std::unique_lock lock(mu_);
      blocked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      res.Text(200, std::to_string(req.body.size()));
    });
    LoopbackFrontOptions options;
    options.workers = 6;
    options.limits.body_memory_budget = 1024 * 1024;
    options.limits.body_limit = 4 * 1024 * 1024;
    options.limits.multipart_memory = 640 * 1024;
    options.limits.body_timeout_s = BodyTimeout();
    front_ = std::make_unique<LoopbackFront>(router, options);
    port_ = front_->port();
  }

  void TearDown() override {
    Release();
    front_.reset();
  }

  virtual int BodyTimeout() const { return 120; }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<LoopbackFront> front_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int most_ = 0;
  bool blocked_ = false;
  bool released_ = false;
};

std::string Chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 64 * 1024) {
    const std::string piece = body.substr(at, 64 * 1024);
    out += Sprintf("%zx\r\n", piece.size()) + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string MultipartWithFile(const std::string& content) {
  return "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         content + "\r\n--B--\r\n";
}

// Each body takes more than half of the budget: however many arrive together, one is held in
// memory at a time, the others wait, and every one is served whole.
TEST_F(BodyBudgetFrontTest, ConcurrentLargeBodiesWaitForTheBudgetAndAllSucceed) {
  const std::string body = Pattern(kBodySize);
  const std::string post = "POST /b/hold HTTP/1.1\r\n" + kHost + "Connection: close\r\n";
  const std::string multipart = MultipartWithFile(body);
  struct Case {
    std::string what, request;
  };
  const Case cases[] = {
      {"announced length", post + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"announced length, 100-continue",
       post + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body)},
      {"multipart in-memory part", post + "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                                       std::to_string(multipart.size()) + "\r\n\r\n" + multipart},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    {
      std::lock_guard lock(mu_);
      most_ = 0;
    }
    constexpr int kClients = 3;
    std::vector<std::string> answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] { answers[i] = testing::RawExchange(port_, tc.request, 30000); });
    }
    for (auto& t : clients) t.join();
    for (std::string answer : answers) {
      // The interim answer to Expect: 100-continue comes first.
      if (answer.starts_with("HTTP/1.1 100")) answer.erase(0, answer.find("\r\n\r\n") + 4);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
      EXPECT_TRUE(answer.ends_with(Sprintf("\r\n\r\n%zu:ok", kBodySize))) << answer.substr(0, 300);
    }
    std::lock_guard lock(mu_);
    EXPECT_EQ(most_, 1) << "bodies over the budget were held at the same time";
  }
}

class BodyDeadlineTest : public BodyBudgetFrontTest {
 protected:
  int BodyTimeout() const override { return 2; }
};

// A body trickling in byte by byte never lets the time-out between pieces run out; the
// body's own deadline ends it.
TEST_F(BodyDeadlineTest, ATrickledBodyIsEndedByItsDeadline) {
  RawClient client(port_);
  const size_t length = 100;
  ASSERT_TRUE(client.Send("POST /b/hold HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(length) + "\r\n\r\n"));
  size_t sent = 0;
  // One byte every 200 ms: the whole body would take 20 s. Sending stops as soon as the
  // server answers or ends the connection.
  while (sent < length && client.Send("x")) {
    ++sent;
    if (client.Receive(200) || client.closed()) break;
  }
  bool closed = false;
  const std::string rest = client.ReadToEnd(&closed, 5000);
  EXPECT_LT(sent, length) << "the whole body was taken";
  EXPECT_TRUE(closed);
  EXPECT_EQ(rest.find("HTTP/1.1 200"), std::string::npos) << rest;
}

// A request waiting for budget waits within its body deadline too: it is answered 408 before
// it was ever invited to send its body, and the request holding the budget is unaffected.
TEST_F(BodyDeadlineTest, WaitingForTheBudgetEndsAtTheDeadline) {
  const std::string body = Pattern(kBodySize);
  std::string first;
  std::thread holder([&] {
    first = testing::RawExchange(port_,
                                 "POST /b/block HTTP/1.1\r\n" + kHost + "Connection: close\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body,
                                 30000);
  });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return blocked_; });
  }
  RawClient waiting(port_);
  ASSERT_TRUE(waiting.Send("POST /b/hold HTTP/1.1\r\n" + kHost + "Expect: 100-continue\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n"));
  bool closed = false;
  const std::string answer = waiting.ReadToEnd(&closed);
  Release();
  holder.join();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 408 Request Timeout") << answer;
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first.substr(0, 200);
  EXPECT_TRUE(first.ends_with("\r\n\r\n" + std::to_string(body.size()))) << first.substr(0, 300);
}

// ---------------------------------------------------------------------------------------
// The connection cap.

TEST(ConnectionCapTest, ConnectionsOverTheCapAreRefusedAndOpenOnesKeepWorking) {
  auto router = std::make_shared<Router>();
  router->Root().GET("/ping", [](Request&, Response& res) { res.Text(200, "pong"); });
  std::mutex mu;
  std::vector<std::shared_ptr<UpgradeRequest>> sockets;  // upgraded connections kept open
  router->Root().Upgrade("/socket", [&](std::shared_ptr<UpgradeRequest> up) {
    std::lock_guard lock(mu);
    sockets.push_back(std::move(up));
  });
  LoopbackFrontOptions options;
  options.limits.max_connections = 2;
  LoopbackFront front(router, options);
  // Sockets kept by the route go before the front's threads do.
  struct ClearOnExit {
    std::mutex& mu;
    std::vector<std::shared_ptr<UpgradeRequest>>& sockets;
    ~ClearOnExit() {
      std::lock_guard lock(mu);
      sockets.clear();
    }
  } clear_on_exit{mu, sockets};
  const std::string ping = "GET /ping HTTP/1.1\r\n" + kHost + "\r\n";

  RawClient first(front.port());
  ASSERT_TRUE(first.Send(ping));
  EXPECT_TRUE(first.ReadAnswer().ends_with("pong"));
  RawClient second(front.port());
  ASSERT_TRUE(second.Send(ping));
  EXPECT_TRUE(second.ReadAnswer().ends_with("pong"));

  {
    RawClient third(front.port());
    bool closed = false;
    const std::string answer = third.ReadToEnd(&closed);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 503 Service Unavailable") << answer;
    EXPECT_TRUE(closed);
  }
  // The connections already open go on being served.
  ASSERT_TRUE(first.Send(ping));
  EXPECT_TRUE(first.ReadAnswer().ends_with("pong"));

  // A connection handed over to a WebSocket route keeps its place for as long as the route
  // keeps the socket.
  second.Close();
  auto upgraded = [&] {
    std::lock_guard lock(mu);
    return !sockets.empty();
  };
  std::unique_ptr<RawClient> socket_client;
  // The server notices the closed connection on its own time: try until it has.
  for (int i = 0; i < 500 && !upgraded(); ++i) {
    socket_client = std::make_unique<RawClient>(front.port());
    socket_client->Send("GET /socket HTTP/1.1\r\n" + kHost + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    while (!upgraded() && !socket_client->closed()) socket_client->Receive(20);
  }
  ASSERT_TRUE(upgraded());
  {
    RawClient over(front.port());
    bool closed = false;
    const std::string answer = over.ReadToEnd(&closed);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 503 Service Unavailable") << answer;
  }
  // When the route lets the socket go, its place is free again.
  {
    std::lock_guard lock(mu);
    sockets.clear();
  }
  bool served = false;
  for (int i = 0; i < 500 && !served; ++i) {
    RawClient again(front.port());
    served = again.Send(ping) && again.ReadAnswer().ends_with("pong");
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  ASSERT_TRUE(first.Send(ping));
  EXPECT_TRUE(first.ReadAnswer().ends_with("pong"));
}

}  // namespace
}  // namespace velmora::net
