// Bodies sent from files (sendfile of file spans) over a real loopback socket: static files
// whole and in ranges on every path the front has (in one write, from the page cache on the
// loop, from the workers), files changed on disk between answers, bodies that mix file spans
// and pieces read into memory, and a file that ends before the span it promised.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/response.h"
#include "net/router.h"
#include "support/loopback_front.h"
#include "support/test_support.h"

namespace velmora::net {
namespace {

namespace fs = std::filesystem;
using testing::Fetch;
using testing::Get;
using testing::HttpAnswer;
using testing::HttpCall;
using testing::LoopbackFront;
using testing::RawExchange;
using testing::TempDir;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// The bytes and headers of a raw answer: the head up to the blank line, the rest after it.
struct RawAnswer {
  std::string head;
  std::string rest;
};

RawAnswer Split(const std::string& raw) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end), raw.substr(end + 4)};
}

// Decodes a chunked body as far as it goes; *ended tells whether the last chunk came.
std::string Dechunk(const std::string& raw, bool* ended) {
  std::string out;
  *ended = false;
  size_t at = 0;
  for (;;) {
    const size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return out;
    const size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (n == 0) {
      *ended = raw.compare(eol, 4, "\r\n\r\n") == 0;
      return out;
    }
    if (raw.size() < eol + 2 + n) return out + raw.substr(eol + 2);
    out += raw.substr(eol + 2, n);
    if (raw.compare(eol + 2 + n, 2, "\r\n") != 0) {
      ADD_FAILURE() << "a chunk of " << n << " bytes is not followed by CRLF";
      return out;
    }
    at = eol + 2 + n + 2;
  }
}

class StaticSpansTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sizes around the front's thresholds: answered in one write (256 KiB and below), sent
    // from the loop (up to 1 MiB), and larger.
    small_ = RandomBytes(5000, 1);
    medium_ = RandomBytes(700'000, 2);
    large_ = RandomBytes(3 * 1024 * 1024 + 333, 3);
    dir_.Write("web/small.bin", small_);
    dir_.Write("web/medium.bin", medium_);
    dir_.Write("web/large.bin", large_);
    auto router = std::make_shared<Router>();
    router->StaticFolder("/cloud", dir_.str() + "/web");
    front_ = std::make_unique<LoopbackFront>(router);
  }

  HttpAnswer Call(const std::string& method, const std::string& path, std::vector<std::string> headers = {}) {
    return Fetch(HttpCall{method, front_->Url(path), std::move(headers), {}, {}});
  }

  TempDir dir_;
  std::string small_, medium_, large_;
  std::unique_ptr<LoopbackFront> front_;
};

TEST_F(StaticSpansTest, WholeFilesAndSingleRangesAreExact) {
  struct Case {
    const char* file;
    const std::string* bytes;
    std::string range;  // empty: no Range header
    long status;
    uint64_t first, last;  // the part expected for 206
  };
  const uint64_t L = large_.size(), M = medium_.size(), S = small_.size();
  const Case cases[] = {
      {"small.bin", &small_, "", 200, 0, S - 1},
      {"medium.bin", &medium_, "", 200, 0, M - 1},
      {"large.bin", &large_, "", 200, 0, L - 1},
      {"small.bin", &small_, "bytes=10-99", 206, 10, 99},
      {"medium.bin", &medium_, "bytes=1-", 206, 1, M - 1},
      {"medium.bin", &medium_, "bytes=-300000", 206, M - 300000, M - 1},
      // Ranges of the large file cross page and socket-buffer boundaries at odd offsets.
      {"large.bin", &large_, "bytes=4095-2100000", 206, 4095, 2100000},
      {"large.bin", &large_, "bytes=1048577-", 206, 1048577, L - 1},
      {"large.bin", &large_, "bytes=-1", 206, L - 1, L - 1},
      {"large.bin", &large_, "bytes=0-0", 206, 0, 0},
      {"large.bin", &large_, "bytes=3000000-99999999", 206, 3000000, L - 1},
      // Several ranges: the whole file.
      {"large.bin", &large_, "bytes=0-1,5-9", 200, 0, L - 1},
      {"large.bin", &large_, "bytes=" + std::to_string(L) + "-", 416, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.range);
    std::vector<std::string> headers;
    if (!c.range.empty()) headers.push_back("Range: " + c.range);
    HttpAnswer a = Call("GET", std::string("/cloud/") + c.file, headers);
    ASSERT_EQ(a.status, c.status);
    if (c.status == 416) {
      EXPECT_EQ(a.Header("content-range"), "bytes */" + std::to_string(L));
      EXPECT_EQ(a.body, "");
      continue;
    }
    const std::string want = c.bytes->substr(c.first, c.last - c.first + 1);
    EXPECT_EQ(a.Header("content-length"), std::to_string(want.size()));
    EXPECT_EQ(a.body.size(), want.size());
    EXPECT_TRUE(a.body == want);
    EXPECT_FALSE(a.Header("last-modified").empty());
    if (c.status == 206) {
      EXPECT_EQ(a.Header("content-range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" +
                                               std::to_string(c.bytes->size()));
    }
  }
}

TEST_F(StaticSpansTest, HeadAndConditionalAnswersCarryNoBody) {
  HttpAnswer head = Call("HEAD", "/cloud/large.bin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), std::to_string(large_.size()));
  EXPECT_EQ(head.body, "");
  HttpAnswer first = Call("GET", "/cloud/large.bin");
  const std::string date = first.Header("last-modified");
  ASSERT_FALSE(date.empty());
  HttpAnswer again = Call("GET", "/cloud/large.bin", {"If-Modified-Since: " + date});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  // The connection goes on after answers with and without bodies (kept alive).
  const std::string raw = RawExchange(
      front_->port(),
      "GET /cloud/medium.bin HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /cloud/large.bin HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /cloud/small.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  RawAnswer one = Split(raw);
  ASSERT_TRUE(one.head.starts_with("HTTP/1.1 200")) << one.head;
  ASSERT_GE(one.rest.size(), medium_.size());
  EXPECT_TRUE(one.rest.compare(0, medium_.size(), medium_) == 0);
  RawAnswer two = Split(one.rest.substr(medium_.size()));
  ASSERT_TRUE(two.head.starts_with("HTTP/1.1 200")) << two.head;
  EXPECT_NE(two.head.find("Content-Length: " + std::to_string(large_.size())), std::string::npos);
  RawAnswer three = Split(two.rest);
  ASSERT_TRUE(three.head.starts_with("HTTP/1.1 200")) << three.head;
  EXPECT_NE(three.head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(three.rest == small_);
}

// A static file is kept open between answers; a change on disk must show at once.
TEST_F(StaticSpansTest, AFileChangedOnDiskIsServedFresh) {
  const fs::path web = dir_.path() / "web";
  for (const char* name : {"small.bin", "large.bin"}) {
    SCOPED_TRACE(name);
    const fs::path file = web / name;
    const std::string path = std::string("/cloud/") + name;
    const std::string before = testing::ReadFile(file);
    ASSERT_TRUE(Get(front_->Url(path)).body == before);

    // Replaced by a rename, same size.
    const std::string replaced = RandomBytes(before.size(), 11);
    dir_.Write("web/next.tmp", replaced);
    fs::rename(web / "next.tmp", file);
    HttpAnswer a = Get(front_->Url(path));
    EXPECT_TRUE(a.body == replaced) << "the old file was served after a rename over it";

    // Rewritten in place, shorter.
    const std::string shorter = RandomBytes(before.size() / 2 + 1, 12);
    dir_.Write(std::string("web/") + name, shorter);
    a = Get(front_->Url(path));
    EXPECT_EQ(a.Header("content-length"), std::to_string(shorter.size()));
    EXPECT_TRUE(a.body == shorter);

    // Only its date changes: the new date is announced.
    const std::string old_date = a.Header("last-modified");
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    a = Get(front_->Url(path));
    EXPECT_NE(a.Header("last-modified"), old_date);
    EXPECT_EQ(a.Header("last-modified"), "Sun, 09 Sep 2001 01:46:40 GMT");

    // Removed: 404.
    fs::remove(file);
    EXPECT_EQ(Get(front_->Url(path)).status, 404);
    // And back with new content.
    dir_.Write(std::string("web/") + name, before);
    EXPECT_TRUE(Get(front_->Url(path)).body == before);
  }
}

// A body source over a file that hands out some parts as file spans and others as pieces
// read into memory, in a fixed pattern; optionally promising more bytes in its last span
// than the file holds.
class MixedSource final : public BodySource {
 public:
  MixedSource(const std::string& path, std::vector<size_t> parts, bool known, size_t promised_extra = 0)
      : parts_(std::move(parts)), known_(known), extra_(promised_extra) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open failed");
    for (size_t p : parts_) total_ += p;
  }
  ~MixedSource() override { ::close(fd_); }
  std::optional<uint64_t> Size() const override {
    return known_ ? std::optional<uint64_t>(total_ + extra_) : std::nullopt;
  }
  // Even parts are file spans, odd parts are pieces.
  Next NextSpan(FileSpan* span) override {
    if (part_ == parts_.size()) return Next::kEnd;
    if (part_ % 2 == 1) return Next::kRead;
    const bool last = part_ + 1 == parts_.size();
    *span = FileSpan{fd_, pos_, parts_[part_] - in_part_ + (last ? extra_ : 0)};
    return Next::kSpan;
  }
  void Advance(uint64_t n) override { Move(n); }
  size_t Read(char* buf, size_t cap) override {
    if (part_ == parts_.size()) return 0;
    const size_t n = std::min(cap, parts_[part_] - in_part_);
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(pos_));
    if (got != static_cast<ssize_t>(n)) throw std::runtime_error("short read");
    Move(n);
    return n;
  }

 private:
  void Move(uint64_t n) {
    pos_ += n;
    in_part_ += n;
    while (part_ < parts_.size() && in_part_ >= parts_[part_]) {
      in_part_ -= parts_[part_];
      ++part_;
    }
  }
  int fd_ = -1;
  std::vector<size_t> parts_;
  bool known_;
  size_t extra_;
  size_t total_ = 0;
  size_t part_ = 0, in_part_ = 0;
  uint64_t pos_ = 0;
};

class MixedBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = RandomBytes(2'500'000, 21);
    file_ = dir_.Write("f.bin", bytes_).string();
    auto router = std::make_shared<Router>();
    // Parts: span, piece, span, piece, span; sizes that cross pieces and pages unevenly.
    const std::vector<size_t> parts = {1'000'001, 300'000, 4096, 777, bytes_.size() - 1'000'001 - 300'000 - 4096 - 777};
    auto serve = [this, parts](bool known, size_t extra) {
      return [this, parts, known, extra](Request&, Response& res) {
        res.Stream(200, "application/octet-stream", std::make_unique<MixedSource>(file_, parts, known, extra));
      };
    };
    for (bool loop : {false, true}) {
      const std::string at = loop ? "/loop" : "/work";
      router->Root().GET(at + "/sized", serve(true, 0)).on_loop = loop;
      router->Root().GET(at + "/chunked", serve(false, 0)).on_loop = loop;
      router->Root().GET(at + "/sized-short", serve(true, 5000)).on_loop = loop;
      router->Root().GET(at + "/chunked-short", serve(false, 5000)).on_loop = loop;
    }
    front_ = std::make_unique<LoopbackFront>(router);
  }

  TempDir dir_;
  std::string bytes_;
  std::string file_;
  std::unique_ptr<LoopbackFront> front_;
};

TEST_F(MixedBodiesTest, SpansAndPiecesMakeOneExactBody) {
  for (const char* at : {"/work", "/loop"}) {
    SCOPED_TRACE(at);
    HttpAnswer sized = Get(front_->Url(std::string(at) + "/sized"));
    EXPECT_EQ(sized.status, 200);
    EXPECT_EQ(sized.Header("content-length"), std::to_string(bytes_.size()));
    EXPECT_TRUE(sized.body == bytes_) << sized.body.size();
    // Chunk by chunk, as sent, with the last chunk at the end.
    const std::string raw =
        RawExchange(front_->port(), "GET " + std::string(at) + "/chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    RawAnswer a = Split(raw);
    ASSERT_TRUE(a.head.starts_with("HTTP/1.1 200")) << a.head;
    EXPECT_NE(a.head.find("Transfer-Encoding: chunked"), std::string::npos) << a.head;
    bool ended = false;
    const std::string body = Dechunk(a.rest, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(body.size(), bytes_.size());
    EXPECT_TRUE(body == bytes_);
  }
}

// The file holds fewer bytes than the last span promised (a file cut short while it is
// sent): the answer must not look whole, and the connection ends.
TEST_F(MixedBodiesTest, AFileEndingBeforeItsSpanCutsTheAnswer) {
  for (const char* at : {"/work", "/loop"}) {
    SCOPED_TRACE(at);
    const std::string chunked = RawExchange(
        front_->port(), "GET " + std::string(at) + "/chunked-short HTTP/1.1\r\nHost: x\r\n\r\n");
    RawAnswer a = Split(chunked);
    ASSERT_TRUE(a.head.starts_with("HTTP/1.1 200")) << a.head;
    bool ended = true;
    const std::string body = Dechunk(a.rest, &ended);
    EXPECT_FALSE(ended) << "a cut answer must not carry the last chunk";
    EXPECT_TRUE(body == bytes_) << body.size();

    // With a length announced, the body stays short of it and the connection closes
    // (RawExchange returns once it does).
    const std::string sized =
        RawExchange(front_->port(), "GET " + std::string(at) + "/sized-short HTTP/1.1\r\nHost: x\r\n\r\n");
    RawAnswer b = Split(sized);
    ASSERT_TRUE(b.head.starts_with("HTTP/1.1 200")) << b.head;
    EXPECT_NE(b.head.find("Content-Length: " + std::to_string(bytes_.size() + 5000)), std::string::npos);
    EXPECT_TRUE(b.rest == bytes_) << b.rest.size();
  }
}

}  // namespace
}  // namespace velmora::net
