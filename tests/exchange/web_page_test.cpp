// Outbound requests against stand-in peers on loopback: a raw scripted peer (what arrives
// byte for byte, silence, redirects across 127.0.0.1 and 127.0.0.2), the self-signed HTTPS
// stand-in, and the server's own HTTP front parsing what WebPage sends.
#include "exchange/web_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "fixtures/stand_in_peer.h"
#include "net/http_client.h"
#include "net/router.h"
#include "support/loopback_front.h"
#include "support/test_support.h"
#include "support/tls_peer.h"

namespace velmora::exchange {
namespace {

using ::testing::HasSubstr;
using velmora::testing::PeerAnswer;
using velmora::testing::PeerRequest;
using velmora::testing::StandInPeer;

// Sends requests through WebPage and checks both ends: the status and response fields the caller
// sees, and the request the peer recorded. A page is filled in field by field and then sent once
// by DoRequest, DoRequestFile, PostFile or PostMultiformSync. An HTTP error status still counts as
// a completed call; a failed Status means that the arguments, the transport, a limit or a body
// source ended it. DoRequest leaves the answer in RespBody, while DoRequestFile and PostFile leave
// a reader that the caller drains or closes.
PeerAnswer Answer(int status, std::string reason, std::string body = {}) {
  PeerAnswer a;
  a.status = status;
  a.reason = std::move(reason);
  a.body = std::move(body);
  return a;
}

// A port nothing listens on: bound once, then let go.
uint16_t RefusedPort() { return velmora::testing::FreePort(); }

// A file body that fails after handing out `good` bytes.
class FailingSource final : public BodySource {
 public:
  // The size is reported as unknown, so the sender cannot announce a length in advance and learns
  // of the failure only while reading.
  explicit FailingSource(size_t good) : good_(good) {}
  std::optional<uint64_t> Size() const override { return std::nullopt; }
  size_t Read(char* buf, size_t cap) override {
    // A return of 0 would mean a normal end of the body, so the failure is thrown instead. With
    // good = 200000 and a 65536-byte buffer the reads give 65536 three times, then 3392, and the
    // fifth call throws.
    if (sent_ >= good_) throw std::runtime_error("disk gone");
    size_t n = std::min(cap, good_ - sent_);
    std::fill(buf, buf + n, 'x');
    sent_ += n;
    return n;
  }

 private:
  size_t good_;
  size_t sent_ = 0;
};

// The call succeeds although the peer answers 500; callers must look at StatusCode themselves. One
// request sets most of the input fields together, to show that they don't displace one another.
TEST(WebPageTest, AnErrorStatusIsAnAnswerWithItsFieldsSet) {
  StandInPeer peer([](const PeerRequest&) {
    PeerAnswer a = Answer(500, "Internal Server Error", "boom");
    // Set-Cookie is given twice on purpose: each line must become its own cookie, in the order
    // received.
    a.headers = {{"Set-Cookie", "sid=abc; Path=/; HttpOnly"}, {"Set-Cookie", "lang=en; Max-Age=60"}, {"X-Reply", "1"}};
    return a;
  });
  WebPage page;
  page.Url = peer.Url("/x?y=1");
  page.Method = "PUT";
  page.Header = std::make_unique<Headers>();
  page.Header->Set("X-Given", "g");
  page.BodyType = "application/json";
  page.Body = MemoryBody("{\"a\":1}");
  page.User = "admin";
  page.Password = "pw";
  ASSERT_TRUE(page.DoRequest().ok());
  EXPECT_EQ(page.StatusCode, 500);
  EXPECT_EQ(page.Status, "500 Internal Server Error");
  EXPECT_EQ(page.RespBody, "boom");
  EXPECT_EQ(page.RespHeader.Get("X-Reply"), "1");
  ASSERT_EQ(page.Cookies.size(), 2u);
  EXPECT_EQ(page.Cookies[0].Name, "sid");
  EXPECT_EQ(page.Cookies[0].Value, "abc");
  EXPECT_TRUE(page.Cookies[0].HttpOnly);
  EXPECT_EQ(page.Cookies[1].MaxAge, 60);

  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/x?y=1");
  EXPECT_EQ(reqs[0].Header("X-Given"), "g");                  // the given header set ...
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");  // ... with the body type added
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic YWRtaW46cHc=");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
}

// With a name but no password the request still goes out, just without an Authorization header.
TEST(WebPageTest, BasicAuthNeedsBothNameAndPassword) {
  StandInPeer peer([](const PeerRequest&) { return Answer(200, "OK"); });
  WebPage page;
  page.Url = peer.Url("/");
  page.User = "admin";
  ASSERT_TRUE(page.DoRequest().ok());
  EXPECT_FALSE(peer.Requests().at(0).HasHeader("Authorization"));
}

// The calls here must fail on their arguments alone. Names made only of blanks count as empty, and
// a missing File is reported even when both names are given.
TEST(WebPageTest, ArgumentErrorsFailBeforeConnecting) {
  StandInPeer peer([](const PeerRequest&) { return Answer(200, "OK"); });
  struct Case {
    bool file;
    std::string field;
    std::string name;
    std::string error;
  } cases[] = {
      {false, "block", "block", "invalid multipart file."},
      {true, "", "block", "FieldName can not be empty."},
      {true, " \t", "block", "FieldName can not be empty."},
      {true, "block", "  ", "FileName can not be empty."},
  };
  for (const Case& c : cases) {
    WebPage page;
    page.Url = peer.Url("/upload");
    page.Method = "POST";
    if (c.file) page.File = MemoryBody("abc");
    page.FieldName = c.field;
    page.FileName = c.name;
    util::Status st = page.PostFile();
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.error) << c.field << "/" << c.name;
  }
  // Inside this namespace, plain testing means velmora::testing, the nearest enclosing match;
  // GoogleTest's own names need the leading colons.
  testing::TempDir dir;
  auto present = dir.Write("a.bin", "aaa");
  WebPage page;
  page.Url = peer.Url("/upload");
  page.Method = "POST";
  // The first file exists and the second does not, so the files must all be checked before a
  // connection is opened, not as each part is sent.
  util::Status st = page.PostMultiformSync({{"a", present.string()}, {"b", dir.str() + "/missing.bin"}});
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("missing.bin"));
  // Covers the table above as well, since the same peer was used throughout.
  EXPECT_EQ(peer.Connections(), 0);
}

// The file is real, so the argument checks pass and the error comes from the connection.
// StatusCode stays 0 because no answer arrived.
TEST(WebPageTest, RefusedConnectionIsATransportError) {
  testing::TempDir dir;
  auto file = dir.Write("pkg.appx", "package");
  WebPage page;
  page.Url = "http://127.0.0.1:" + std::to_string(RefusedPort()) + "/upload";
  page.Method = "POST";
  util::Status st = page.PostMultiformSync({{"pkg.appx", file.string()}});
  EXPECT_TRUE(st.IsUnavailable()) << st.ToString();
  EXPECT_EQ(page.StatusCode, 0);
}

// Compares whole bodies byte for byte, for a form of several files and for one with a plain field
// and a single file.
TEST(WebPageTest, MultipartBodiesAreLaidOutPartByPart) {
  StandInPeer peer([](const PeerRequest&) { return Answer(200, "OK"); });
  testing::TempDir dir;
  auto one = dir.Write("one", "first file");
  auto two = dir.Write("two", std::string(300'000, 'z'));
  {
    WebPage page;
    page.Url = peer.Url("/multi");
    page.Method = "POST";
    // Given as b.bin, a.bin but expected on the wire as a.bin, b.bin: the parts are ordered by
    // name, not by position in the call.
    ASSERT_TRUE(page.PostMultiformSync({{"b.bin", two.string()}, {"a.bin", one.string()}}).ok());
    EXPECT_EQ(page.StatusCode, 200);
  }
  {
    WebPage page;
    page.Url = peer.Url("/post");
    page.Method = "POST";
    page.Fields = {{"k", "v"}};
    page.FieldName = "block";
    page.FileName = "block";
    page.File = MemoryBody("bytes");
    ASSERT_TRUE(page.PostFile().ok());
    std::string rest;
    // The answer is read to its end so that the exchange is over before the recorded requests are
    // examined.
    ASSERT_TRUE(page.RespReader->ReadAll(&rest).ok());
  }
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const PeerRequest& r : reqs) {
    const std::string type = r.Header("Content-Type");
    ASSERT_THAT(type, HasSubstr("multipart/form-data; boundary="));
    // The boundary is made by the sender, so the expected body has to be built from the one that
    // arrived. The first '=' in the header is the one after "boundary".
    const std::string b = type.substr(type.find('=') + 1);
    EXPECT_EQ(b.size(), 60u);
    std::string expected;
    if (r.target == "/multi") {
      expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"a.bin\"; filename=\"a.bin\"\r\n" +
                 "Content-Type: application/octet-stream\r\n\r\nfirst file\r\n--" + b +
                 "\r\nContent-Disposition: form-data; name=\"b.bin\"; filename=\"b.bin\"\r\n" +
                 "Content-Type: application/octet-stream\r\n\r\n" + std::string(300'000, 'z') + "\r\n--" + b + "--\r\n";
      // The sizes of the files are known beforehand, so the total, including delimiters and part
      // headers, is announced as a length.
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(expected.size()));
    } else {
      // Plain fields come before the file and carry no content type of their own. Each part's data
      // is followed by a line break that belongs to the delimiter, and the last delimiter ends in
      // two extra dashes.
      expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--" + b +
                 "\r\nContent-Disposition: form-data; name=\"block\"; filename=\"block\"\r\n" +
                 "Content-Type: application/octet-stream\r\n\r\nbytes\r\n--" + b + "--\r\n";
    }
    EXPECT_EQ(r.body, expected) << r.target;
  }
}

// The server's own multipart reader takes the escaped names as one part with one name.
TEST(WebPageTest, NamesCannotAddHeadersOrParts) {
  // Starts at -1 so that a handler that never ran differs from one that found no form, which
  // stores 0.
  std::atomic<int> parts{-1};
  std::string seen_name, seen_field, seen_type;
  auto router = std::make_shared<net::Router>();
  router->Root().POST("/upload", [&](Request& req, Response& res) {
    // Files and values are added up, so a part smuggled in as either kind would raise the count
    // above one.
    parts = req.form ? static_cast<int>(req.form->files.size() + req.form->values.size()) : 0;
    if (const UploadedFile* f = req.File("block")) {
      seen_name = f->filename;
      seen_type = f->headers.Get("Content-Type");
      seen_field = f->field;
    }
    res.Text(200, "ok");
  });
  testing::LoopbackFront front(router);
  WebPage page;
  page.Url = front.Url("/upload");
  page.Method = "POST";
  page.FieldName = "block";
  // (No slash or backslash: the reader keeps only the last element of a path.)
  page.FileName = "evil\"; name=\"x\r\nContent-Type: text-html\r\n\r\n--fake";
  page.File = MemoryBody("payload");
  ASSERT_TRUE(page.PostFile().ok());
  std::string body;
  ASSERT_TRUE(page.RespReader->ReadAll(&body).ok());
  EXPECT_EQ(page.StatusCode, 200);
  EXPECT_EQ(parts.load(), 1);
  EXPECT_EQ(seen_field, "block");
  EXPECT_EQ(seen_type, "application/octet-stream");
  // The quotes come back as they were, because the reader undoes their backslash. The line breaks
  // stay as %0D%0A text, so they cannot end the header line.
  EXPECT_THAT(seen_name, HasSubstr("evil\"; name=\"x%0D%0AContent-Type: text-html%0D%0A%0D%0A--fake"));
  // Shows the wire form directly: a quote and a backslash each gain a backslash, CR becomes %0D
  // and LF becomes %0A.
  EXPECT_EQ(EscapePartName("a\"b\\c\r\nd"), "a\\\"b\\\\c%0D%0Ad");
}

// The source breaks after 200000 bytes, when part of the body may already be on its way. The
// exception must surface as a failed Status with its text, and not escape from PostFile.
TEST(WebPageTest, AFailingFileAbortsTheRequest) {
  StandInPeer peer([](const PeerRequest&) { return Answer(200, "OK"); });
  WebPage page;
  page.Url = peer.Url("/upload");
  page.Method = "POST";
  page.FieldName = "block";
  page.FileName = "block";
  page.File = std::make_unique<FailingSource>(200'000);
  util::Status st = page.PostFile();
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("disk gone"));
  // The body never ended, so the peer never saw a whole request.
  EXPECT_TRUE(peer.Requests().empty());
}

// The peer's certificate is self-signed, so a request succeeds only if it skips verification
// itself.
TEST(WebPageTest, InsecureSkipVerifyHoldsForThatRequestOnly) {
  testing::TlsPeer peer("secret");
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
  struct Step {
    bool insecure;
    std::string follow;
    // Strict steps directly follow lax ones to the same address, so a setting or connection
    // carried over would let them succeed. The pair is repeated with redirects turned off, and the
    // last step returns to the default mode.
    bool ok;
  } steps[] = {{true, "", true}, {false, "", false}, {true, "no", true}, {false, "no", false}, {false, "", false}};
  for (const Step& s : steps) {
    WebPage page;
    page.Url = url;
    page.InsecureSkipVerify = s.insecure;
    page.FollowRedirects = s.follow;
    util::Status st = page.DoRequest();
    EXPECT_EQ(st.ok(), s.ok) << s.insecure << s.follow << " " << st.ToString();
    if (s.ok) {
      EXPECT_EQ(page.RespBody, "secret");
    }
  }
}

// The chain is /start to /same on one host, then /landing on 127.0.0.2. Credentials must survive
// the first hop and be dropped at the second, where ordinary headers still go along.
TEST(WebPageTest, RedirectToAnotherHostLosesTheCredentials) {
  // Declared before the origin, whose handler refers to it, so it is also destroyed after it.
  StandInPeer other([](const PeerRequest&) { return Answer(200, "OK", "elsewhere"); }, "127.0.0.2");
  StandInPeer origin([&](const PeerRequest& r) {
    PeerAnswer a = Answer(302, "Found");
    a.headers = {{"Location", r.target == "/start" ? "/same" : other.Url("/landing")}};
    return a;
  });
  WebPage page;
  page.Url = origin.Url("/start");
  page.Method = "POST";
  page.Header = std::make_unique<Headers>();
  page.Header->Set("xtoken", "tok");
  page.Header->Set("Cookie", "sid=1");
  page.Header->Set("X-Plain", "p");
  page.User = "u";
  page.Password = "p";
  page.Body = MemoryBody("data");
  page.BodyType = "application/json";
  ASSERT_TRUE(page.DoRequest().ok());
  EXPECT_EQ(page.StatusCode, 200);
  EXPECT_EQ(page.RespBody, "elsewhere");

  auto first = origin.Requests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].target, "/same");  // the same host keeps every header
  EXPECT_EQ(first[1].Header("xtoken"), "tok");
  EXPECT_EQ(first[1].Header("Cookie"), "sid=1");
  EXPECT_EQ(first[1].method, "GET");    // 302 turns a POST into a GET without body
  EXPECT_TRUE(first[1].body.empty());
  auto there = other.Requests();
  ASSERT_EQ(there.size(), 1u);
  // The header built from User and Password is dropped just like the ones set by hand, and xtoken
  // counts as a credential although it is not a standard header.
  for (const char* h : {"xtoken", "Cookie", "Authorization"}) EXPECT_FALSE(there[0].HasHeader(h)) << h;
  EXPECT_EQ(there[0].Header("X-Plain"), "p");
}

// One peer serves the cases: /loop redirects to itself, /keep answers 307, and other targets echo
// the method and body, which shows what was really sent after a redirect.
TEST(WebPageTest, RedirectModes) {
  StandInPeer peer([&](const PeerRequest& r) {
    if (r.target == "/loop") {
      PeerAnswer a = Answer(302, "Found");
      a.headers = {{"Location", "/loop"}};
      return a;
    }
    if (r.target == "/keep") {
      PeerAnswer a = Answer(307, "Temporary Redirect");
      a.headers = {{"Location", "/echo"}};
      return a;
    }
    return Answer(200, "OK", r.method + ":" + r.body);
  });
  {  // "no": the redirect itself is the answer
    WebPage page;
    page.Url = peer.Url("/keep");
    page.FollowRedirects = "no";
    ASSERT_TRUE(page.DoRequest().ok());
    EXPECT_EQ(page.StatusCode, 307);
    EXPECT_EQ(page.RespHeader.Get("Location"), "/echo");
  }
  {  // 307 sends an in-memory body again, with its method
    WebPage page;
    page.Url = peer.Url("/keep");
    page.Method = "POST";
    page.Body = MemoryBody("again");
    ASSERT_TRUE(page.DoRequest().ok());
    EXPECT_EQ(page.RespBody, "POST:again");
  }
  {  // a streamed body cannot be sent twice: the 307 is the answer
    WebPage page;
    page.Url = peer.Url("/keep");
    page.Method = "POST";
    // The callback gives one byte and then 0 for the end. It has no way back to the start, so
    // unlike MemoryBody it cannot supply the same data for a second request.
    page.Body = net::CallbackBodySource(
        [sent = false](char* buf, size_t) mutable {
          if (sent) return size_t{0};
          sent = true;
          buf[0] = 'z';
          return size_t{1};
        },
        1);
    ASSERT_TRUE(page.DoRequest().ok());
    EXPECT_EQ(page.StatusCode, 307);
  }
  // The earlier cases used the same peer, so only the difference belongs to the loop.
  const size_t before = peer.Requests().size();
  {  // at most 10 redirects
    WebPage page;
    page.Url = peer.Url("/loop");
    util::Status st = page.DoRequest();
    EXPECT_FALSE(st.ok());
    EXPECT_THAT(st.message(), HasSubstr("stopped after 10 redirects"));
  }
  // The first request plus ten followed redirects; the eleventh redirect answer gives the error
  // instead of another request.
  EXPECT_EQ(peer.Requests().size() - before, 11u);
}

// The peer accepts the request and never answers, so each call can end only through a limit or a
// stop on the caller's side.
TEST(WebPageTest, ASilentPeerCannotHoldTheThread) {
  StandInPeer peer([](const PeerRequest&) {
    PeerAnswer a;
    a.silent = true;
    return a;
  });
  {  // without a time-out: the stall bound ends it
    WebPage page;
    page.Url = peer.Url("/");
    // Bounds the time without progress, so a page with no overall Timeout still returns.
    page.StallTimeout = std::chrono::seconds(1);
    util::Status st = page.DoRequest();
    EXPECT_TRUE(st.IsTimedOut()) << st.ToString();
  }
  {  // with one, in both redirect modes
    for (const char* follow : {"", "no"}) {
      WebPage page;
      page.Url = peer.Url("/");
      page.Timeout = std::chrono::milliseconds(500);
      page.FollowRedirects = follow;
      util::Status st = page.DoRequest();
      EXPECT_TRUE(st.IsTimedOut()) << st.ToString();
    }
  }
  {  // a stop ends it too
    WebPage page;
    page.Url = peer.Url("/");
    // Reported as aborted and not as timed out, so a caller can tell a requested stop from a slow
    // peer.
    page.Cancelled = [] { return true; };
    EXPECT_TRUE(page.DoRequest().IsAborted());
  }
}

TEST(WebPageTest, DoRequestFileStreamsTheAnswer) {
  // The distinct ending shows that the tail of a large answer arrives, which a run of equal bytes
  // alone would not make plain.
  const std::string big = std::string(6 * 1024 * 1024, 'q') + "end";
  StandInPeer peer([&](const PeerRequest&) { return Answer(200, "OK", big); });
  {
    WebPage page;
    page.Url = peer.Url("/big");
    ASSERT_TRUE(page.DoRequestFile().ok());
    EXPECT_EQ(page.StatusCode, 200);
    // The body is left to the reader, so it is not also gathered in memory.
    EXPECT_TRUE(page.RespBody.empty());
    std::string got;
    ASSERT_TRUE(page.RespReader->ReadAll(&got).ok());
    EXPECT_EQ(got, big);
  }
  {  // closed after a little: the transfer ends without reading the rest
    WebPage page;
    page.Url = peer.Url("/big");
    ASSERT_TRUE(page.DoRequestFile().ok());
    char buf[100];
    size_t got = 0;
    // A single read may give fewer than 100 bytes, so the check only asks for some.
    ASSERT_TRUE(page.RespReader->Read(buf, sizeof buf, &got).ok());
    EXPECT_GT(got, 0u);
    page.RespReader->Close();
    // After Close a read must fail; a success with zero bytes could be mistaken for the end of the
    // answer.
    EXPECT_FALSE(page.RespReader->Read(buf, sizeof buf, &got).ok());
  }
  {  // a refused send is the call's error, with no reader
    WebPage page;
    page.Url = "http://127.0.0.1:" + std::to_string(RefusedPort()) + "/";
    EXPECT_TRUE(page.DoRequestFile().IsUnavailable());
    EXPECT_EQ(page.RespReader, nullptr);
  }
}

// Quotes around a value are removed and the blank inside is kept. An attribute that is absent,
// here HttpOnly, stays false.
TEST(WebPageTest, SetCookieParsing) {
  Cookie c;
  ASSERT_TRUE(ParseSetCookie("CSRF-Token=\"a b\"; Domain=x.org; Path=/api; Secure; SameSite=Lax; Max-Age=0", &c));
  EXPECT_EQ(c.Name, "CSRF-Token");
  EXPECT_EQ(c.Value, "a b");
  EXPECT_EQ(c.Domain, "x.org");
  EXPECT_EQ(c.Path, "/api");
  EXPECT_TRUE(c.Secure);
  EXPECT_FALSE(c.HttpOnly);
  EXPECT_EQ(c.SameSite, "Lax");
  // Max-Age=0 tells the receiver to drop the cookie at once and is stored as -1, not as 0.
  EXPECT_EQ(c.MaxAge, -1);
  // A pair needs an '=' and a name in front of it, otherwise the line is turned down.
  EXPECT_FALSE(ParseSetCookie("novalue", &c));
  EXPECT_FALSE(ParseSetCookie("=x", &c));
}

}  // namespace
}  // namespace velmora::exchange
