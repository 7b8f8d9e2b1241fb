// The outbound HTTP client against the real HTTP front on loopback, raw loopback sockets
// for silent and closed peers, and a self-signed HTTPS stand-in.
#include "net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "net/router.h"
#include "support/loopback_front.h"
#include "support/test_support.h"
#include "support/tls_peer.h"

namespace velmora::net {
namespace {

using testing::TempDir;
using util::Status;

// A byte depends on its offset alone (offset 27 gives 'b'), so any piece of a stream can be
// checked without keeping what came before it.
char PatternAt(uint64_t i) { return static_cast<char>('a' + i % 26); }

std::string Pattern(size_t total) {
  std::string s(total, '\0');
  for (size_t i = 0; i < total; ++i) s[i] = PatternAt(i);
  return s;
}

// Produces `total` pattern bytes (total 0: for ever) in reads of at most 7000 bytes.
class PatternSource : public BodySource {
 public:
  // known changes only what Size() reports; the bytes produced are the same either way.
  PatternSource(uint64_t total, bool known) : total_(total), known_(known) {}
  std::optional<uint64_t> Size() const override { return known_ ? std::optional<uint64_t>(total_) : std::nullopt; }
  size_t Read(char* buf, size_t cap) override {
    // For the endless source the remainder is pinned at the largest value, so it never limits a
    // read. Otherwise it falls to 0 once total_ bytes are out, and the read then returns 0, which
    // marks the end.
    uint64_t left = total_ == 0 ? UINT64_MAX : total_ - done_;
    // With total 10000 and a large buffer, the reads return 7000, 3000 and then 0.
    size_t n = static_cast<size_t>(std::min<uint64_t>({cap, left, 7000}));
    // Counting from done_ keeps the pattern unbroken across reads, however the reader sizes its
    // buffers.
    for (size_t i = 0; i < n; ++i) buf[i] = PatternAt(done_ + i);
    done_ += n;
    return n;
  }

 private:
  uint64_t total_, done_ = 0;
  bool known_;
};

// A listening loopback socket that never accepts nor answers: connections complete in the
// kernel and then hear nothing.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so bind lets the kernel choose one, and getsockname then
    // overwrites addr with the choice. The order matters: listen needs the bound socket, and the
    // port is known only after the last call.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  // Valid for as long as the object lives; the destructor closes the listening socket.
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port nobody listens on: bound once to learn a free one, then released.
uint16_t ClosedPort() {
  // The socket is bound but never put into listening, so a connection to the port is refused
  // rather than left waiting as with SilentPeer.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Registers the routes first and starts the front on the finished router. The handlers answer
  // with text that spells out what they received, so most tests can check the request side by
  // comparing the response body.
  void SetUp() override {
    auto router = std::make_shared<Router>();
    Group g = router->Sub("/t");
    g.GET("/hello", [](Request&, Response& res) {
      res.headers.Add("X-Custom", "one");
      res.headers.Add("X-Multi", "a");
      res.headers.Add("X-Multi", "b");
      res.Text(200, "hello");
    });
    g.GET("/headers", [](Request& req, Response& res) {
      // The separator keeps an absent header visible: with no Accept the answer ends in "|".
      res.Text(200, req.headers.Get("X-Probe") + "|" + req.headers.Get("Accept"));
    });
    // One handler behind POST, PUT and DELETE; the method comes first in its answer, so a request
    // sent with the wrong verb shows.
    Handler echo = [](Request& req, Response& res) {
      res.Text(200, req.method + "|" + req.headers.Get("Content-Type") + "|" + req.body);
    };
    g.POST("/echo", echo);
    router->Handle("PUT", "/t/echo", {echo});
    router->Handle("DELETE", "/t/echo", {echo});
    // Reports what arrived: its length, whether it is the pattern, and how it was framed.
    g.POST("/pattern", [](Request& req, Response& res) {
      // Four parts divided by colons. A 5-byte pattern sent with a length answers "5:ok:5:", the
      // same bytes sent chunked "5:ok::chunked".
      res.Text(200, std::to_string(req.body.size()) + ":" + (req.body == Pattern(req.body.size()) ? "ok" : "bad") +
                        ":" + req.headers.Get("Content-Length") + ":" + req.headers.Get("Transfer-Encoding"));
    });
    g.GET("/status/:code", [](Request& req, Response& res) { res.Text(std::stoi(req.Param("code")), "status body"); });
    g.GET("/moved", [](Request&, Response& res) {
      // The target is a path without a host, so a client that follows it has to resolve it against
      // the URL it called.
      res.SetHeader("Location", "/t/hello");
      res.Status(302);
    });
    g.GET("/stream/:kind", [](Request& req, Response& res) {
      // Any kind but "sized" hides the total from the response; the body is the same kStreamSize
      // bytes.
      res.Stream(200, "application/octet-stream",
                 std::make_unique<PatternSource>(kStreamSize, req.Param("kind") == "sized"));
    });
    g.GET("/endless", [](Request&, Response& res) {
      // Total 0 makes the source endless, so this answer ends only when the client gives up on it.
      res.Stream(200, "application/octet-stream", std::make_unique<PatternSource>(0, false));
    });
    g.POST("/form", [](Request& req, Response& res) {
      std::string out;
      if (req.form) {
        // Plain values are written before files whatever their order in the request, and a request
        // without a form answers with an empty body.
        for (const auto& [k, v] : req.form->values) out += std::string(k) + "=" + std::string(v) + ";";
        for (const auto& f : req.form->files) {
          auto in = f->Open();
          std::string content((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
          // Large uploads are shown as the word "pattern" when they match byte for byte, which
          // keeps the expected text short. Other content appears as it is.
          std::string shown = content == Pattern(content.size()) ? "pattern" : content;
          out += f->field + ":" + f->filename + ":" + f->headers.Get("Content-Type") + ":" +
                 std::to_string(f->Size()) + ":" + shown + ";";
        }
      }
      res.Text(200, out);
    });
    front_ = std::make_unique<testing::LoopbackFront>(router, testing::LoopbackFrontOptions{2, 8, {}});
    base_ = front_->base_url();
  }

  // A request to the front with the limits every test wants: no proxy, a bound on the call.
  HttpRequest Call(std::string method, const std::string& path) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = base_ + path;
    // A proxy set in the environment of the machine running the tests must not come between the
    // client and the loopback front.
    req.proxy_from_environment = false;
    // Turns a call that hangs into a failed test.
    req.total_timeout = std::chrono::seconds(60);
    return req;
  }

  // 3,145,745 bytes, no multiple of the source's 7000-byte reads: 449 full reads are followed by
  // one of 2745, so the short last piece is covered too.
  static constexpr uint64_t kStreamSize = 3 * 1024 * 1024 + 17;
  std::unique_ptr<testing::LoopbackFront> front_;
  std::string base_;
  HttpClient client_;
};

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  HttpResponse res;
  Status s = client_.Do(Call("GET", "/t/hello"), &res);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello");
  EXPECT_EQ(res.headers.Get("x-custom"), "one");  // names compare without case
  EXPECT_EQ(res.headers.Get("X-CUSTOM"), "one");
  EXPECT_EQ(res.headers.Get("content-length"), "5");
  std::vector<std::string> multi;
  for (const auto& [k, v] : res.headers.All()) {
    // Unlike Get, this compares names exactly, so both spellings are accepted.
    if (k == "X-Multi" || k == "x-multi") multi.push_back(v);
  }
  EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));  // repeats kept, in order
}

TEST_F(HttpClientTest, MethodsBodiesAndRequestHeaders) {
  struct Case {
    std::string what, method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The whole response body as the /headers or /echo handler composes it, empty parts included.
    std::string expected;
  };
  const Case cases[] = {
      {"header sent", "GET", "/t/headers", {{"X-Probe", "p1"}}, "", "p1|*/*"},
      {"empty value takes libcurl's own header away", "GET", "/t/headers", {{"X-Probe", "p2"}, {"Accept", ""}}, "",
       "p2|"},
      {"plain body gets no made-up type", "POST", "/t/echo", {}, "a=1&b=2", "POST||a=1&b=2"},
      {"given type", "POST", "/t/echo", {{"Content-Type", "application/json"}}, "{\"k\":1}",
       "POST|application/json|{\"k\":1}"},
      {"empty POST", "POST", "/t/echo", {}, "", "POST||"},
      {"PUT with a body", "PUT", "/t/echo", {}, "put body", "PUT||put body"},
      {"DELETE without one", "DELETE", "/t/echo", {}, "", "DELETE||"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    HttpRequest req = Call(tc.method, tc.path);
    for (const auto& [k, v] : tc.headers) req.headers.Add(k, v);
    req.body = tc.body;
    HttpResponse res;
    Status s = client_.Do(req, &res);
    // ASSERT leaves the whole test, not just this case, so the cases after a failed call do not
    // run.
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, tc.expected);
  }
}

TEST_F(HttpClientTest, HttpErrorStatusesAndRedirectsAreAnswers) {
  struct Case {
    std::string path;
    // The /t/moved path appears with both settings: unfollowed, the 302 itself is the answer;
    // followed, the answer is that of /t/hello.
    bool follow;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/t/status/404", false, 404, "status body"},
      {"/t/status/500", false, 500, "status body"},
      {"/nowhere", false, 404, "404 page not found"},
      {"/t/moved", false, 302, ""},
      {"/t/moved", true, 200, "hello"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    HttpRequest req = Call("GET", tc.path);
    req.follow_redirects = tc.follow;
    HttpResponse res;
    Status s = client_.Do(req, &res);
    // The call's Status tells whether an answer arrived, not whether it was a good one: a 404 or
    // 500 still gives ok, and the HTTP status is read from res.
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    if (tc.status == 302) {
      EXPECT_EQ(res.headers.Get("location"), "/t/hello");
    }
  }
}

// Upload bodies come from a source read piece by piece: known sizes go out with a length,
// unknown ones chunked; the bytes arrive intact either way.
TEST_F(HttpClientTest, StreamedUploadsArriveIntact) {
  TempDir dir;
  const size_t kFileSize = 2 * 1024 * 1024 + 5;
  const std::string file = dir.Write("upload.bin", Pattern(kFileSize)).string();
  const uint64_t kBig = 5 * 1024 * 1024 + 3;
  struct Case {
    std::string what;
    // A factory instead of a ready source, because reading uses a source up and the request takes
    // ownership of it.
    std::function<std::unique_ptr<BodySource>()> make;
    std::string expected;
  };
  int reads = 0;
  // The lambda shares ownership of the pattern source and so keeps it alive while the request
  // reads. The size the client sees is the optional passed beside the lambda; the inner source's
  // own Size() is not asked.
  auto counted = [&](bool known) {
    auto source = std::make_shared<PatternSource>(kBig, known);
    return CallbackBodySource(
        [source, &reads](char* buf, size_t cap) {
          ++reads;
          return source->Read(buf, cap);
        },
        known ? std::optional<uint64_t>(kBig) : std::nullopt);
  };
  const std::string big = std::to_string(kBig);
  const Case cases[] = {
      {"callback, size known", [&] { return counted(true); }, big + ":ok:" + big + ":"},
      {"callback, size unknown", [&] { return counted(false); }, big + ":ok::chunked"},
      {"stream", [] { return StreamBodySource(std::make_unique<std::istringstream>(Pattern(100000))); },
       "100000:ok::chunked"},
      {"file",
       [&] {
         std::unique_ptr<BodySource> source;
         // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
         // value. A source that failed to open stays null and is caught by the check in the loop.
         EXPECT_TRUE(OpenFileBodySource(file, &source).ok());
         return source;
       },
       std::to_string(kFileSize) + ":ok:" + std::to_string(kFileSize) + ":"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Both callback cases share this counter, so it starts afresh for every case.
    reads = 0;
    HttpRequest req = Call("POST", "/t/pattern");
    req.body_source = tc.make();
    ASSERT_NE(req.body_source, nullptr);
    HttpResponse res;
    Status s = client_.Do(req, &res);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, tc.expected);
    // Pulled as it was sent, in pieces far smaller than the body.
    if (tc.what.starts_with("callback")) {
      // The source hands out at most 7000 bytes a read, so 5,242,883 bytes take at least 749
      // reads. The bound of 20 is far below that and does not depend on the client's buffer size.
      EXPECT_GT(reads, 20);
    }
  }
  std::unique_ptr<BodySource> none;
  // For a body source a missing file shows on opening, before any request is made.
  EXPECT_TRUE(OpenFileBodySource((dir.path() / "missing.bin").string(), &none).IsNotFound());
}

TEST_F(HttpClientTest, DownloadsStreamIntoASinkPieceByPiece) {
  for (std::string kind : {"sized", "unsized"}) {
    SCOPED_TRACE(kind);
    HttpRequest req = Call("GET", "/t/stream/" + kind);
    HttpResponse res;
    uint64_t received = 0;
    int pieces = 0;
    bool intact = true, status_first = true;
    req.body_sink = [&](std::string_view piece) {
      // Reads res while Do is still running: the client must have filled in the status by the time
      // it calls the sink.
      if (res.status != 200) status_first = false;
      // received is still the offset of this piece's first byte here, so it may be advanced only
      // after the check.
      for (size_t i = 0; i < piece.size(); ++i) intact = intact && piece[i] == PatternAt(received + i);
      received += piece.size();
      ++pieces;
      // True asks for more; the endless-answer test shows what returning false does.
      return true;
    };
    Status s = client_.Do(req, &res);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(received, kStreamSize);
    EXPECT_TRUE(intact);
    EXPECT_TRUE(status_first);  // the status was known before the first piece
    EXPECT_GT(pieces, 1);
    EXPECT_TRUE(res.body.empty());  // nothing collected beside the sink
  }
}

// An endless answer ends when the sink says so, when the cancel hook does, or when a
// collected body grows past its bound.
TEST_F(HttpClientTest, EndlessAnswersAreStoppedByTheCaller) {
  struct Case {
    std::string what;
    // The hooks keep a reference to the counter, so it has to outlive the call to Do.
    std::function<void(HttpRequest&, std::atomic<uint64_t>&)> setup;
    Status::Code code;
  };
  const Case cases[] = {
      {"sink refuses",
       [](HttpRequest& req, std::atomic<uint64_t>& seen) {
         // Compares the total after adding this piece, so the piece that brings it to 1,000,000 or
         // more is the one refused.
         req.body_sink = [&seen](std::string_view piece) { return (seen += piece.size()) < 1'000'000; };
       },
       Status::Code::kAborted},
      {"cancel hook",
       [](HttpRequest& req, std::atomic<uint64_t>& seen) {
         // The total is above 0 from the first byte on, so this sink accepts everything and only
         // the cancel hook can end the call.
         req.body_sink = [&seen](std::string_view piece) { return (seen += piece.size()) > 0; };
         req.cancelled = [&seen] { return seen > 1'000'000; };
       },
       Status::Code::kAborted},
      {"collected body over its bound",
       [](HttpRequest& req, std::atomic<uint64_t>&) { req.max_body_bytes = 1'000'000; }, Status::Code::kIOError},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    HttpRequest req = Call("GET", "/t/endless");
    std::atomic<uint64_t> seen{0};
    tc.setup(req, seen);
    HttpResponse res;
    Status s = client_.Do(req, &res);
    EXPECT_EQ(s.code(), tc.code) << s.ToString();
    // The calls fail midway, after the header: the status already received stays in res beside the
    // error.
    EXPECT_EQ(res.status, 200);
    // Bounds what is kept in memory. The case without a sink collects up to its limit, and the
    // other two pass their bytes to the sink.
    EXPECT_LE(res.body.size(), 1'000'000u);
  }
}

TEST_F(HttpClientTest, MultipartFieldsAndFileParts) {
  TempDir dir;
  const std::string clip = dir.Write("clip.mp4", Pattern(2 * 1024 * 1024)).string();
  const std::string notes = dir.Write("notes.txt", "from disk").string();
  HttpRequest req = Call("POST", "/t/form");
  // The space and the semicolon have to survive the trip. The semicolon is also the separator in
  // the handler's answer, hence "title=a b;c;".
  req.form.push_back(FormPart::Field("title", "a b;c"));
  // The empty file name makes the part take the name from the path, clip.mp4. The next part gives
  // a name of its own but no type, and is expected to arrive as text/plain.
  req.form.push_back(FormPart::FileFromDisk("file", clip, "", "video/mp4"));
  req.form.push_back(FormPart::FileFromDisk("doc", notes, "renamed.txt"));
  req.form.push_back(FormPart::File("inline", "memo.bin", "in memory", "application/x-memo"));
  HttpResponse res;
  Status s = client_.Do(req, &res);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(res.status, 200);
  // The front lists values first, then files in the order they were added. 2097152 is the 2 MiB
  // clip; "from disk" and "in memory" are 9 bytes each.
  EXPECT_EQ(res.body,
            "title=a b;c;"
            "file:clip.mp4:video/mp4:2097152:pattern;"
            "doc:renamed.txt:text/plain:9:from disk;"
            "inline:memo.bin:application/x-memo:9:in memory;");

  HttpRequest missing = Call("POST", "/t/form");
  missing.form.push_back(FormPart::FileFromDisk("file", (dir.path() / "gone.bin").string()));
  // Building a part from a missing file raises no error; the failure comes from Do, as an I/O
  // error rather than the NotFound that OpenFileBodySource gives.
  EXPECT_TRUE(client_.Do(missing, &res).IsIOError());
}

TEST_F(HttpClientTest, UnreachableAndSilentPeersAreTellApartKinds) {
  SilentPeer silent;
  // The query is there for the message check below: its value must not turn up in the error text.
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x?token=secret";
  struct Case {
    std::string what;
    std::string url;
    // The two silent cases set one limit each and leave the other at zero, so both ways of timing
    // out are exercised.
    std::chrono::milliseconds total, idle;
    Status::Code code;
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", std::chrono::seconds(30),
       std::chrono::seconds(30), Status::Code::kUnavailable},
      {"silent, whole-call limit", silent_url, std::chrono::milliseconds(300), std::chrono::seconds(0),
       Status::Code::kTimedOut},
      {"silent, idle bound", silent_url, std::chrono::milliseconds(0), std::chrono::seconds(1),
       Status::Code::kTimedOut},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Built by hand instead of through Call, because the URL and both limits come from the case.
    // The method is left at its default, which the message check expects to be GET.
    HttpRequest req;
    req.url = tc.url;
    req.proxy_from_environment = false;
    req.total_timeout = tc.total;
    req.idle_timeout = tc.idle;
    HttpResponse res;
    Status s = client_.Do(req, &res);
    EXPECT_EQ(s.code(), tc.code) << s.ToString();
    EXPECT_NE(s.message().find("GET http://127.0.0.1:"), std::string::npos) << s.message();
    EXPECT_EQ(s.message().find("secret"), std::string::npos) << s.message();  // no query in messages
    // No response header ever came, so the status keeps its zero; that tells these failures from
    // an HTTP error answer.
    EXPECT_EQ(res.status, 0);
  }
}

TEST_F(HttpClientTest, MisuseIsAnInvalidArgument) {
  struct Case {
    std::string what;
    std::function<void(HttpRequest&)> setup;
  };
  const Case cases[] = {
      {"not a URL", [](HttpRequest& r) { r.url = "not a url"; }},
      {"scheme other than http(s)", [](HttpRequest& r) { r.url = "ftp://127.0.0.1/x"; }},
      {"file URL", [](HttpRequest& r) { r.url = "file:///etc/passwd"; }},
      {"two kinds of body",
       [](HttpRequest& r) {
         r.body = "x";
         r.form.push_back(FormPart::Field("a", "b"));
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Starts from a request that would be valid, so the one change made by setup is what gets it
    // rejected.
    HttpRequest req = Call("POST", "/t/echo");
    tc.setup(req);
    HttpResponse res;
    Status s = client_.Do(req, &res);
    EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  }
}

TEST_F(HttpClientTest, AFailingBodySourceFailsTheCall) {
  HttpRequest req = Call("POST", "/t/pattern");
  int calls = 0;
  req.body_source = CallbackBodySource([&](char* buf, size_t cap) -> size_t {
    // Calls 1 to 3 deliver up to 1000 bytes each and the fourth throws, so the failure comes after
    // data was already handed over.
    if (++calls > 3) throw std::runtime_error("disk went away");
    std::fill_n(buf, std::min<size_t>(cap, 1000), 'a');
    return std::min<size_t>(cap, 1000);
  });
  HttpResponse res;
  Status s = client_.Do(req, &res);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  // The exception does not leave Do: it comes back as an I/O error that carries the exception's
  // text.
  EXPECT_NE(s.message().find("disk went away"), std::string::npos) << s.message();
}

TEST_F(HttpClientTest, ManyThreadsCallAtOnce) {
  constexpr int kThreads = 8, kCalls = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The references to the
    // counter and the fixture hold because all threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // The text differs for every call, such as "t3-7", so an answer delivered to the wrong
        // caller on the shared client is noticed.
        const std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
        HttpRequest req = Call("POST", "/t/echo");
        req.body = body;
        HttpResponse res;
        // A call counts only if it succeeded, returned 200 and brought back its own body; one
        // failure leaves the sum below 8 * 10 = 80.
        if (client_.Do(req, &res).ok() && res.status == 200 && res.body == "POST||" + body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
}

// TLS: peers are verified unless the call names this very host as a self-signed peer, and a
// pinned key must match whatever else is relaxed.
TEST(HttpClientTls, SelfSignedPeersOnlyWhenNamed) {
  testing::TlsPeer peer("portal says hi");
  // Never called; it only supplies a public key that differs from the first peer's.
  testing::TlsPeer other("someone else");
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/api/os/info";
  struct Case {
    std::string what;
    std::string self_signed_peer;
    std::string pin;
    bool ok;
  };
  const Case cases[] = {
      {"verified by default", "", "", false},
      {"named peer", "127.0.0.1", "", true},
      {"another host named", "localhost", "", false},
      {"named peer, its own key pinned", "127.0.0.1", peer.PublicKeyPin(), true},
      {"named peer, another key pinned", "127.0.0.1", other.PublicKeyPin(), false},
      {"pin alone does not trust a self-signed peer", "", peer.PublicKeyPin(), false},
  };
  // One client serves all cases, and accepted calls come before refused ones, so trust granted to
  // one call and carried over to the next would show as a failure.
  HttpClient client;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    HttpRequest req;
    req.url = url;
    req.proxy_from_environment = false;
    req.total_timeout = std::chrono::seconds(30);
    req.tls.self_signed_peer = tc.self_signed_peer;
    // Empty means no pin. A pin adds a condition and grants nothing: the peer's own key is refused
    // without self_signed_peer, and the wrong key is refused even with it.
    req.tls.pinned_public_key = tc.pin;
    HttpResponse res;
    Status s = client.Do(req, &res);
    if (tc.ok) {
      ASSERT_TRUE(s.ok()) << s.ToString();
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "portal says hi");
    } else {
      EXPECT_TRUE(s.IsIOError()) << s.ToString();
      // The peer would have answered, so an empty body shows that nothing was taken from it once
      // verification failed.
      EXPECT_TRUE(res.body.empty());
    }
  }
}

}  // namespace
}  // namespace velmora::net
