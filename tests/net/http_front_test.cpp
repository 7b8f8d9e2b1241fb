// The HTTP front over a real loopback socket: routing, middleware, static files, request
// values, multipart spooling and streamed answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/envelope.h"
#include "core/log.h"
#include "core/strings.h"
#include "net/http_server.h"
#include "net/middleware.h"
#include "net/runtime.h"
#include "net/static_files.h"
#include "support/loopback_front.h"
#include "support/test_support.h"

namespace velmora::net {
namespace {

namespace fs = std::filesystem;
using testing::Fetch;
using testing::Get;
using testing::HttpCall;
using testing::LoopbackFront;
using testing::LoopbackFrontOptions;
using testing::TempDir;

// Feeds the whole input to zlib at once and drains the output through a 16 KiB buffer until
// inflate reports something other than Z_OK. Input that is cut short or damaged fails the calling
// test through the check at the end, and the bytes decoded so far are still returned.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  // 15 selects the largest window and the added 16 makes zlib accept a gzip wrapper alone, so a
  // bare zlib or raw deflate body fails here.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the space left unused, so the difference is what this round produced, which may
    // be less than a full buffer.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// A body source that produces `total` bytes of a repeating pattern in small reads.
class PatternSource : public BodySource {
 public:
  PatternSource(size_t total, bool known) : total_(total), known_(known) {}
  // An unknown size is reported as nullopt. That is how the stream tests make the server answer
  // without a Content-Length.
  std::optional<uint64_t> Size() const override { return known_ ? std::optional<uint64_t>(total_) : std::nullopt; }
  size_t Read(char* buf, size_t cap) override {
    // The 7000-byte cap forces many reads whatever buffer the caller offers. Since n never exceeds
    // total_ - done_, the subtraction cannot wrap, and once all is produced Read returns 0.
    size_t n = std::min({cap, total_ - done_, size_t{7000}});
    // Letters follow the absolute offset, not the position in this buffer, so the joined reads
    // equal Pattern(total). After a first read of 7000 bytes the next one starts at offset 7000,
    // and 7000 % 26 is 6, which gives 'g'.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (done_ + i) % 26);
    done_ += n;
    return n;
  }

 private:
  size_t total_, done_ = 0;
  bool known_;
};

// Builds in one piece the same bytes that PatternSource yields in parts. The two formulas must
// stay in step, or the stream and upload comparisons fail.
std::string Pattern(size_t total) {
  std::string s(total, '\0');
  for (size_t i = 0; i < total; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// What came back for a request sent by SendUntilAnswered, and how much of it went out.
struct Flood {
  std::string answer;
  // Bytes accepted by the local socket, which is not proof that the server read them.
  size_t sent = 0;
};

// Sends bytes to 127.0.0.1:port while watching for an answer: sending stops as soon as the
// server answers or drops the connection. Then reads until the server closes the connection
// or stays silent for 10 s. Unlike RawExchange, a server that answers early never has to
// take in the whole request.
Flood SendUntilAnswered(uint16_t port, const std::string& bytes) {
  Flood out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return out;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    ::close(fd);
    return out;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (out.sent < bytes.size()) {
    // Watching for input while sending is what lets an early answer be noticed. The socket is
    // non-blocking, so a send into a full buffer cannot hang the loop.
    pollfd p{fd, POLLIN | POLLOUT, 0};
    // Ends the sending on a 10 s stall, a poll error, an answer, or a dropped connection. The read
    // loop below still runs and collects whatever did arrive.
    if (::poll(&p, 1, 10000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP))) break;
    const size_t n = std::min<size_t>(bytes.size() - out.sent, 64 * 1024);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would kill the whole test process.
    ssize_t w = ::send(fd, bytes.data() + out.sent, n, MSG_NOSIGNAL);
    // A full socket buffer is no failure: nothing is added to sent and the next poll waits for
    // room.
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (w > 0) out.sent += static_cast<size_t>(w);
  }
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Zero means the server closed the connection in order, a negative value that it was reset.
    // Both keep the answer gathered so far.
    if (n <= 0) break;
    out.answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// SetUp runs for each test, so every test has its own files, router and server, and no state
// carries over between them.
class HttpFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    public_.Write("web/index.html", "<h1>home</h1>");
    public_.Write("web/app.js", "console.log('x');");
    public_.Write("web/pic.png", "PNGDATA");
    public_.Write("web/sub/a.txt", "alpha");
    public_.Write("web/withindex/index.html", "inner");
    // Lies beside the web folder, not in it, so any answer holding this text means the static
    // route climbed out of its root.
    public_.Write("secret.txt", "do not serve");
    public_.Write("favicon.ico", "ICON");

    auto router = std::make_shared<Router>();
    router->StaticFolder("/cloud", public_.str() + "/web");
    router->StaticFile("/favicon.ico", public_.str() + "/favicon.ico");
    Group g = router->Sub("/t");
    g.GET("/echo/:app/:room", [](Request& req, Response& res) {
      res.Text(200, req.Param("app") + "|" + req.Param("room") + "|" + req.Query("q"));
    });
    // This path also fits the parameter route registered just before it. The routing test expects
    // the literal segments to win all the same.
    g.GET("/echo/fixed/literal", [](Request&, Response& res) { res.Text(200, "literal"); });
    g.POST("/value", [](Request& req, Response& res) { res.Text(200, req.Value("name")); });
    g.GET("/peer", [](Request& req, Response& res) { res.Text(200, req.remote_ip); });
    g.GET("/boom", [](Request&, Response&) -> void { throw std::runtime_error("handler failed"); });
    g.GET("/json", [](Request&, Response& res) { cons::WriteJsonData(res, 10200, std::string(2000, 'x')); });
    // Answers with the content type asked for in the query, on any path below /t/typed.
    auto typed = [](Request& req, Response& res) { res.Write(200, req.Query("type"), std::string(3000, 'y')); };
    g.GET("/typed/:name", typed);
    // The guard sets a status only when the token is wrong. Having answered, it ends the chain;
    // leaving the response untouched lets the second handler run.
    g.GET("/guarded", [](Request& req, Response& res) {
      if (req.Query("token") != "ok") res.Status(401);
    }, [](Request&, Response& res) { res.Text(200, "inside"); });
    g.GET("/stream/:kind", [](Request& req, Response& res) {
      // Any kind other than "sized" gives a source of unknown size, which is why the tests can ask
      // for "open" or "unsized" alike.
      bool known = req.Param("kind") == "sized";
      res.Stream(200, req.Query("type"), std::make_unique<PatternSource>(3 * 1024 * 1024 + 17, known));
    });
    g.POST("/upload", [this](Request& req, Response& res) {
      // The handler runs while serving a request and the test body reads seen_ from its own
      // thread, so both sides take the lock.
      std::lock_guard lock(mu_);
      seen_.clear();
      std::string out = "name=" + req.Value("name");
      // Each file adds ";name:mem-or-disk:size:ok-or-bad" to the answer. The content is compared
      // with Pattern of the reported size, so a test must upload Pattern data to see "ok".
      for (const auto* f : req.Files("file")) {
        std::string content;
        auto in = f->Open();
        content.assign(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>());
        out += Sprintf(";%s:%s:%llu:%s", f->filename.c_str(), f->InMemory() ? "mem" : "disk",
                       static_cast<unsigned long long>(f->Size()), content == Pattern(f->Size()) ? "ok" : "bad");
        if (!f->InMemory()) {
          seen_.push_back(f->TempPath());
          // The spilled file must still be there while the handler runs. The path is kept so that
          // the test can check its removal later.
          EXPECT_TRUE(fs::exists(f->TempPath()));
        }
      }
      res.Text(200, out);
    });
    router_ = router;

    LoopbackFrontOptions options;
    options.limits.multipart_memory = 64 * 1024;  // small, so a modest upload spills to disk
    // 1 MiB is 1048576 bytes: the 300 KiB upload fits, while a declared length of 2000000 does
    // not.
    options.limits.body_limit = 1024 * 1024;
    front_ = std::make_unique<LoopbackFront>(router_, options);
    port_ = front_->port();
    base_ = front_->base_url();
  }

  // The server has to stop first. The handlers capture this, and mu_ and seen_ are declared after
  // front_, so plain member destruction would remove them while the server still existed.
  void TearDown() override { front_.reset(); }

  TempDir public_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<LoopbackFront> front_;
  uint16_t port_ = 0;
  std::string base_;
  // Guards seen_, which the upload handler writes and the test thread reads.
  std::mutex mu_;
  std::vector<fs::path> seen_;
};

TEST_F(HttpFrontTest, RoutingParamsAndNotFoundCarryCors) {
  struct Case {
    std::string method, path;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/t/echo/app1/room%201?q=v", 200, "app1|room 1|v"},
      {"GET", "/t/echo/fixed/literal", 200, "literal"},
      {"GET", "/t/echo/onlyone", 404, "404 page not found"},
      {"POST", "/t/echo/a/b", 404, "404 page not found"},  // known path, wrong method
      {"GET", "/nowhere", 404, "404 page not found"},
      {"GET", "/t/echo/a/b/c", 404, "404 page not found"},
  };
  // A parameter takes exactly one path segment, so one segment too few or too many is a 404. The
  // percent-encoded blank in room%201 must reach the handler decoded.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto a = Fetch({tc.method, base_ + tc.path, {}, {}, {}});
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body, tc.body);
    // The header is checked on the 404 rows as well, because a browser hides an error answer from
    // a cross-origin page when it is missing.
    EXPECT_EQ(a.Header("access-control-allow-origin"), "*");
  }
}

TEST_F(HttpFrontTest, GuardStopsTheChainWhenItAnswers) {
  EXPECT_EQ(Get(base_ + "/t/guarded").status, 401);
  // The guard writes no body, so an empty one shows that the second handler added nothing.
  EXPECT_EQ(Get(base_ + "/t/guarded").body, "");
  auto ok = Get(base_ + "/t/guarded?token=ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "inside");
}

// Both requests carry name in the query. The first also has it in the form body, which wins; the
// second form lacks the field, so the lookup falls back to the query.
TEST_F(HttpFrontTest, RequestValuesBodyBeforeQuery) {
  auto a = Fetch({"POST", base_ + "/t/value?name=query", {"Content-Type: application/x-www-form-urlencoded"},
                  "name=body", {}});
  EXPECT_EQ(a.body, "body");
  auto b = Fetch({"POST", base_ + "/t/value?name=query", {"Content-Type: application/x-www-form-urlencoded"},
                  "other=1", {}});
  EXPECT_EQ(b.body, "query");
}

TEST_F(HttpFrontTest, ThrowingHandlerGives500AndTheServerKeepsServing) {
  ::testing::internal::CaptureStderr();
  auto a = Get(base_ + "/t/boom");
  // Stderr is read as soon as the answer is in, so the test depends on the failure being reported
  // before the client sees the 500.
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.Header("access-control-allow-origin"), "*");
  EXPECT_NE(err.find("handler failed"), std::string::npos) << err;
  // A normal request afterwards shows that the exception did not take the server down.
  EXPECT_EQ(Get(base_ + "/t/echo/a/b").status, 200);
}

TEST_F(HttpFrontTest, CompressionRules) {
  struct Case {
    std::string what, path, type;
    bool accept_gzip;
    bool compressed;
  };
  const Case cases[] = {
      {"json list type", "/t/typed/x", "application/json", true, true},
      {"plain text", "/t/typed/x", "text/plain", true, true},
      {"svg", "/t/typed/x", "image/svg+xml", true, true},
      {"no gzip accepted", "/t/typed/x", "application/json", false, false},
      {"whole-string compare", "/t/typed/x", "application/json; charset=utf-8", true, false},
      {"type not in list", "/t/typed/x", "text/html", true, false},
      {".png path whatever the type", "/t/typed/x.png", "text/plain", true, false},
      {".jpeg path", "/t/typed/a.jpeg", "text/css", true, false},
      {"short extension passes", "/t/typed/x.js", "application/javascript", true, true},
      {"other long extension passes", "/t/typed/x.json", "application/json", true, true},
  };
  // Compression needs a client that accepts gzip, a listed type that matches as a whole string,
  // and a path without an excluded image extension. Each row that expects no compression breaks
  // one of these three.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string type;
    // In a query '+' stands for a blank, so a real plus must travel as %2B: image/svg+xml is sent
    // as image/svg%2Bxml. A blank in the type becomes '+'.
    for (char c : tc.type) type += c == '+' ? std::string("%2B") : c == ' ' ? std::string("+") : std::string(1, c);
    HttpCall call{"GET", base_ + tc.path + "?type=" + type, {}, {}, {}};
    call.headers.push_back(tc.accept_gzip ? "Accept-Encoding: deflate, gzip" : "Accept-Encoding: identity");
    auto a = Fetch(call);
    ASSERT_EQ(a.status, 200);
    if (tc.compressed) {
      EXPECT_EQ(a.Header("content-encoding"), "gzip");
      // Vary tells caches to keep the gzip and plain forms apart, so a client without gzip is not
      // handed the compressed one.
      EXPECT_EQ(a.Header("vary"), "Accept-Encoding");
      EXPECT_EQ(Gunzip(a.body), std::string(3000, 'y'));
    } else {
      EXPECT_EQ(a.Header("content-encoding"), "");
      EXPECT_EQ(a.body, std::string(3000, 'y'));
    }
  }
  // The envelope's own type is not in the list.
  HttpCall env{"GET", base_ + "/t/json", {"Accept-Encoding: gzip"}, {}, {}};
  EXPECT_EQ(Fetch(env).Header("content-encoding"), "");
}

TEST_F(HttpFrontTest, StreamedAnswersSizedChunkedAndCompressed) {
  // 3 MiB plus 17 is 3145745 bytes. The odd tail means the last read is a partial one, so a lost
  // or repeated end shows up.
  const std::string expected = Pattern(3 * 1024 * 1024 + 17);
  auto sized = Get(base_ + "/t/stream/sized?type=application/octet-stream");
  // The source knows its size, so the length can be announced before the first byte is read.
  EXPECT_EQ(sized.Header("content-length"), std::to_string(expected.size()));
  EXPECT_EQ(sized.body, expected);
  auto chunked = Get(base_ + "/t/stream/open?type=application/octet-stream");
  EXPECT_EQ(chunked.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(chunked.body, expected);
  // The source is sized, but its size is that of the plain bytes, so the check is on the
  // decompressed content and not on a length.
  auto gz = Fetch({"GET", base_ + "/t/stream/sized?type=text/plain", {"Accept-Encoding: gzip"}, {}, {}});
  EXPECT_EQ(gz.Header("content-encoding"), "gzip");
  EXPECT_EQ(Gunzip(gz.body), expected);
}

TEST_F(HttpFrontTest, StaticFolder) {
  struct Case {
    std::string path;
    long status;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {"/cloud/", 200, "<h1>home</h1>", "text/html"},
      {"/cloud", 200, "<h1>home</h1>", "text/html"},
      {"/cloud/app.js", 200, "console.log('x');", "application/javascript"},
      {"/cloud/sub/a.txt", 200, "alpha", "text/plain"},
      {"/cloud/sub/", 404, "404 page not found", ""},  // no index.html, no listing
      {"/cloud/withindex/", 200, "inner", "text/html"},
      {"/cloud/missing.txt", 404, "404 page not found", ""},
      {"/favicon.ico", 200, "ICON", "image/x-icon"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto a = Get(base_ + tc.path);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body, tc.body);
    // An empty type in the table means that the content type is not checked, as on the 404 rows.
    if (!tc.type.empty()) {
      EXPECT_EQ(a.Header("content-type"), tc.type);
    }
    EXPECT_EQ(a.Header("access-control-allow-origin"), "*");
  }
}

TEST_F(HttpFrontTest, StaticFolderNeverLeavesItsRoot) {
  // Raw requests: a client library would clean these paths itself.
  const char* attempts[] = {
      "/cloud/../secret.txt",
      "/cloud/%2e%2e/secret.txt",
      "/cloud/sub/..%2f..%2fsecret.txt",
      "/cloud/..%5c..%5csecret.txt",
      "/cloud/%00../secret.txt",
  };
  // The attempts spell the climb in several ways: plain dots, encoded dots (%2e), encoded slashes
  // (%2f), encoded backslashes (%5c) and a NUL byte (%00) before the dots.
  for (const char* path : attempts) {
    SCOPED_TRACE(path);
    std::string answer = testing::RawExchange(
        port_, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.find("do not serve"), std::string::npos) << answer;
    // The exact refusal status is left open; what counts is that the answer is no 200 and that the
    // file's text is absent.
    EXPECT_FALSE(answer.starts_with("HTTP/1.1 200")) << answer;
  }
  // A ".." at the root has nothing to remove and is dropped, so the result stays under /r.
  EXPECT_EQ(ResolveBelow("/r", "/../../etc/passwd"), "/r/etc/passwd");
  // "." and the empty segment are skipped and ".." takes back b, which leaves a and c.
  EXPECT_EQ(ResolveBelow("/r", "/a/./b//../c"), "/r/a/c");
}

TEST_F(HttpFrontTest, MultipartSpillsToDiskAndCleansUp) {
  HttpCall call{"POST", base_ + "/t/upload?name=query", {}, {}, {}};
  // The same field is also in the query as "query"; the expected "name=form" shows that a
  // multipart field takes precedence, as a urlencoded one does.
  call.form.push_back({"name", "form", "", ""});
  // 1000 bytes stay below the 64 KiB memory limit set in SetUp, so this part is expected in
  // memory.
  call.form.push_back({"file", Pattern(1000), "small.bin", "application/octet-stream"});
  // 300 KiB is 307200 bytes, over the 65536-byte limit, so this part goes to disk. The handler
  // must see the name without its Windows directories.
  call.form.push_back({"file", Pattern(300 * 1024), "C:\\dir\\big.bin", "application/octet-stream"});
  auto a = Fetch(call);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "name=form;small.bin:mem:1000:ok;big.bin:disk:307200:ok");
  std::vector<fs::path> seen;
  {
    std::lock_guard lock(mu_);
    seen = seen_;
  }
  // One path only, because the small file never touched the disk. The assertion also protects the
  // seen[0] accesses that follow.
  ASSERT_EQ(seen.size(), 1u);
  // The temporary file goes when the request ends; the answer may arrive a moment before.
  for (int i = 0; i < 200 && fs::exists(seen[0]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above polls up to 200 times at 10 ms, so the file has about 2 s to disappear before
  // this fails.
  EXPECT_FALSE(fs::exists(seen[0]));
}

TEST_F(HttpFrontTest, MalformedAndOversizedRequests) {
  struct Case {
    std::string what, raw, status_line;
  };
  const Case cases[] = {
      {"garbage request line", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400"},
      {"target without slash", "GET nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"huge header", "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"body over the limit", "POST /t/value HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", "HTTP/1.1 413"},
  };
  // The oversized body is only declared, never sent, so the 413 has to come from the
  // Content-Length. The 70 KiB header exceeds the default limit of 64 KiB.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string answer = testing::RawExchange(port_, tc.raw);
    EXPECT_TRUE(answer.starts_with(tc.status_line)) << answer.substr(0, 200);
  }
  EXPECT_EQ(Get(base_ + "/t/echo/a/b").status, 200);
}

TEST_F(HttpFrontTest, BlanksAfterAPartBoundaryAreBounded) {
  // A few blanks of padding after a boundary are allowed; a run longer than a header block
  // makes the body malformed (the handler then sees no form) instead of being kept.
  const std::pair<size_t, std::string> cases[] = {{3, "v"}, {20 * 1024, ""}};
  // Three blanks keep the part readable and give "v". With 20480 blanks the status is still 200,
  // since the handler runs and merely finds no value for name.
  for (const auto& [blanks, expect] : cases) {
    const std::string body = "--X" + std::string(blanks, ' ') +
                             "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nv\r\n--X--\r\n";
    auto a = Fetch({"POST", base_ + "/t/value", {"Content-Type: multipart/form-data; boundary=X"}, body, {}});
    EXPECT_EQ(a.status, 200) << blanks;
    EXPECT_EQ(a.body, expect) << blanks;
  }
}

TEST_F(HttpFrontTest, Http10StreamedAnswersOfUnknownSizeEndWithTheConnection) {
  // HTTP/1.0 has no chunked coding: the body is sent as it is and the connection closes.
  std::string answer = testing::RawExchange(port_, "GET /t/stream/unsized HTTP/1.0\r\n\r\n");
  // The blank line splits head from body by hand, as the raw answer is not parsed by a client
  // library.
  size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << answer.substr(0, 300);
  const std::string head = answer.substr(0, head_end);
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200")) << head;
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  const std::string body = answer.substr(head_end + 4);
  EXPECT_EQ(body.size(), 3u * 1024 * 1024 + 17);
  // Compared with EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB.
  EXPECT_TRUE(body == Pattern(body.size()));
}

TEST_F(HttpFrontTest, DualStackListenerNamesIpv4PeersAsIpv4) {
  HttpServer dual(front_->runtime(), router_, ServerLimits{});
  // Port 0 lets the system pick a free port, which Listen returns. No host is given, so the
  // listener is not tied to the IPv4 loopback address.
  const uint16_t port = dual.Listen(":0");
  auto a = Get("http://127.0.0.1:" + std::to_string(port) + "/t/peer");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "127.0.0.1");
}

TEST_F(HttpFrontTest, AServerMayGoAwayRightAfterListening) {
  // Its accept loop has not started yet when it is destroyed: nothing may touch it after.
  for (int i = 0; i < 20; ++i) {
    // Destroyed at the end of each pass while the runtime it borrowed keeps running, so work left
    // behind on that runtime would reach a dead server.
    HttpServer brief(front_->runtime(), router_, ServerLimits{});
    brief.Listen("127.0.0.1:0");
  }
  EXPECT_EQ(Get(base_ + "/t/echo/a/b").status, 200);
}

TEST_F(HttpFrontTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string two =
      "GET /t/echo/a/b HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /t/echo/c/d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Both requests go out together, so the second is already waiting while the first is served. Its
  // Connection: close ends the exchange.
  std::string answer = testing::RawExchange(port_, two);
  EXPECT_NE(answer.find("a|b|"), std::string::npos);
  EXPECT_NE(answer.find("c|d|"), std::string::npos);
}

TEST_F(HttpFrontTest, HeadAnswersHeadersOnly) {
  std::string answer = testing::RawExchange(port_, "HEAD /cloud/sub/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // 5 is the length of "alpha": the header describes the body a GET would get, although none is
  // sent.
  EXPECT_NE(answer.find("Content-Length: 5"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("alpha"), std::string::npos);
}

TEST_F(HttpFrontTest, UntrustworthyFramingIsRefusedAndTheConnectionCloses) {
  // After each request comes a complete second one. Where the first request's framing cannot
  // be trusted, the answer is 400 and the connection closes: the second is never served.
  const std::string second = "GET /t/echo/s/m HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Needed on the accepted bodies, so that they are sent as the form data they contain.
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    std::string what, first, status_line;
    bool second_served;
  };
  const Case cases[] = {
      {"gzip as the only coding", "POST /t/value HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400", false},
      {"chunked, then gzip", "POST /t/value HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "HTTP/1.1 400", false},
      {"deflate on a GET", "GET /t/echo/a/b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: deflate\r\n\r\n",
       "HTTP/1.1 400", false},
      {"gzip beside a length",
       "POST /t/value HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nname=",
       "HTTP/1.1 400", false},
      {"chunked twice", "POST /t/value HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400", false},
      {"HTTP/1.1 without Host", "GET /t/echo/a/b HTTP/1.1\r\n\r\n", "HTTP/1.1 400", false},
      {"two Host headers", "GET /t/echo/a/b HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400", false},
      // Framing that is fine.
      {"chunked", "POST /t/value HTTP/1.1\r\nHost: x\r\n" + form +
       "Transfer-Encoding: chunked\r\n\r\n6\r\nname=v\r\n0\r\n\r\n", "HTTP/1.1 200", true},
      {"gzip, then chunked last", "POST /t/value HTTP/1.1\r\nHost: x\r\n" + form +
       "Transfer-Encoding: gzip, chunked\r\n\r\n6\r\nname=v\r\n0\r\n\r\n", "HTTP/1.1 200", true},
      {"a length", "POST /t/value HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 6\r\n\r\nname=v",
       "HTTP/1.1 200", true},
      {"HTTP/1.0 needs no Host", "GET /t/echo/a/b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The second request follows without a gap. Misjudging where the first one ends would either
    // swallow it or run it as a request of its own.
    const std::string answer = testing::RawExchange(port_, tc.first + second);
    EXPECT_TRUE(answer.starts_with(tc.status_line)) << answer.substr(0, 300);
    // "s|m|" can only come from the second request, since no first request uses those path parts.
    EXPECT_EQ(answer.find("s|m|") != std::string::npos, tc.second_served) << answer.substr(0, 600);
    // Counting status lines also catches an extra answer made from leftover bytes: two are
    // expected when the second request is served, otherwise just the single 400.
    EXPECT_EQ(Count(answer, " 200 OK\r\n") + Count(answer, " 400 Bad Request\r\n"), tc.second_served ? 2u : 1u)
        << answer.substr(0, 600);
  }
  EXPECT_EQ(Get(base_ + "/t/echo/a/b").status, 200);
}

TEST_F(HttpFrontTest, ChunkExtensionsAndTrailersCountAgainstTheHeaderLimit) {
  // The default header limit is 64 KiB. A chunk header or a trailer beyond it is refused
  // with 431 before the server takes in the rest, whether it ends or not.
  const std::string post = "POST /t/value HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 64 MiB without a line end. A server that waited for the end of the line would not answer, so
  // the refusal must come from counting bytes as they arrive.
  const std::string endless(64 * 1024 * 1024, 'e');
  const std::pair<std::string, std::string> cases[] = {
      {"trailer field of 64 KiB", post + "5\r\nhello\r\n0\r\nX-Big: " + std::string(64 * 1024, 't') + "\r\n\r\n"},
      {"trailer field of 70 KiB", post + "5\r\nhello\r\n0\r\nX-Big: " + std::string(70 * 1024, 't') + "\r\n\r\n"},
      {"many small trailer fields", [&] {
         std::string s = post + "0\r\n";
         // Each field is short, but 8000 of them make 94890 bytes, above the limit of 65536. The
         // limit must therefore hold for the trailer as a whole, not per field.
         for (int i = 0; i < 8000; ++i) s += "X-T" + std::to_string(i) + ": v\r\n";
         return s + "\r\n";
       }()},
      {"chunk extension of 70 KiB", post + "5;ext=" + std::string(70 * 1024, 'x') + "\r\nhello\r\n0\r\n\r\n"},
      {"endless chunk extension", post + "5;ext=" + endless},
      {"endless trailer field", post + "5\r\nhello\r\n0\r\nX-Trailer: " + endless},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    // RawExchange would push the whole request first; here sending stops at the early 431, which
    // matters for the two endless cases.
    const Flood f = SendUntilAnswered(port_, bytes);
    EXPECT_TRUE(f.answer.starts_with("HTTP/1.1 431")) << f.answer.substr(0, 300);
    // Exactly one status line, so the handler did not answer as well, although the body chunk
    // before the trailer was complete.
    EXPECT_EQ(Count(f.answer, "HTTP/1.1 "), 1u) << f.answer.substr(0, 600);
  }
  EXPECT_EQ(Get(base_ + "/t/echo/a/b").status, 200);
  // Small metadata within the limit is fine.
  const std::string ok = "POST /t/value HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\n\r\n6;ext=" + std::string(1000, 'x') + "\r\nname=v\r\n0\r\nX-T: " +
                         std::string(1000, 'y') + "\r\n\r\n";
  const std::string answer = testing::RawExchange(port_, ok);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 300);
  // The body is just the form value, so neither the extension nor the trailer leaked into it.
  EXPECT_TRUE(answer.ends_with("\r\n\r\nv")) << answer.substr(0, 300);
}

TEST_F(HttpFrontTest, AFailureInsideOneConnectionEndsOnlyThatConnection) {
  // With a header limit above what one header field can hold, a 70 KiB trailer field makes
  // the parser throw. The connection ends, the failure is logged at ERROR, the server goes on.
  LoopbackFrontOptions options;
  // At 1 MiB the header limit no longer refuses the 70 KiB field with a 431, so it gets through to
  // the parser's own limit.
  options.limits.header_limit = 1024 * 1024;
  LoopbackFront roomy(router_, options);
  const std::string request = "POST /t/value HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\nhello\r\n0\r\nX-Big: " + std::string(70 * 1024, 't') + "\r\n\r\n";
  ::testing::internal::CaptureStdout();
  const std::string answer = testing::RawExchange(roomy.port(), request);
  // Asked of the same server on a new connection, before the capture ends, to show that it
  // survived the failure.
  const auto after = Get(roomy.Url("/t/echo/a/b"));
  // Pushes out pending log lines while stdout is still captured; without it the ERROR line could
  // be missing from out.
  log::Flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer.substr(0, 300);
  EXPECT_NE(out.find("[EROR]"), std::string::npos) << out;
  EXPECT_NE(out.find("field value too large"), std::string::npos) << out;
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "a|b|");
}

TEST_F(HttpFrontTest, NoAnswerNamesTheHttpLibrary) {
  const std::string close = "Host: x\r\nConnection: close\r\n";
  const std::string requests[] = {
      "GET /t/echo/a/b HTTP/1.1\r\n" + close + "\r\n",
      "GET /nowhere HTTP/1.1\r\n" + close + "\r\n",
      "GET /t/stream/open?type=application/octet-stream HTTP/1.1\r\n" + close + "\r\n",
      "HEAD /cloud/sub/a.txt HTTP/1.1\r\n" + close + "\r\n",
      "POST /t/value HTTP/1.1\r\n" + close + "Expect: 100-continue\r\nContent-Length: 6\r\n\r\nname=v",
      "NOT HTTP AT ALL\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    // Header names ignore case, so the whole answer is lowered before the search. That is why the
    // status line is compared in lower case too.
    const std::string answer = ToLower(testing::RawExchange(port_, request));
    // Without this an empty answer would pass the next check, having no server header either.
    ASSERT_TRUE(answer.starts_with("http/1.1 ")) << answer.substr(0, 300);
    EXPECT_EQ(answer.find("\r\nserver:"), std::string::npos) << answer.substr(0, 300);
  }
}

}  // namespace
}  // namespace velmora::net
