// The block and file transfer routes over a real loopback socket: block limits and
// idempotence, the hash checks, the mark with its missing-block answer and its refusal of
// lists that do not make the file hash, the streamed download and how it ends when a block
// is gone, and the answers to store failures.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "content/block_routes.h"
#include "content/hashing.h"
#include "content_fixture.h"
#include "support/loopback_front.h"
#include "util/encoding.h"

namespace velmora::content {
namespace {

using velmora::testing::Fetch;
using velmora::testing::FormPart;
using velmora::testing::HttpAnswer;
using velmora::testing::HttpCall;

const std::vector<std::string> kPass = {"X-Test-Pass: yes"};
const std::string kForm = "Content-Type: application/x-www-form-urlencoded";

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

std::vector<std::string> SplitSorted(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t pos; (pos = s.find(',', start)) != std::string::npos; start = pos + 1) out.push_back(s.substr(start, pos - start));
  out.push_back(s.substr(start));
  std::sort(out.begin(), out.end());
  return out;
}

// The pieces of a file cut into blocks as a client does, with their hashes.
struct CutFile {
  std::string content;
  std::vector<std::string> blocks;  // bytes
  std::vector<std::string> hashes;
  std::string hash;
};

CutFile Cut(std::string content) {
  CutFile f;
  f.content = std::move(content);
  for (size_t at = 0; at == 0 || at < f.content.size(); at += kBlockSize) {
    f.blocks.push_back(f.content.substr(at, kBlockSize));
    f.hashes.push_back(HashBytes(f.blocks.back()));
  }
  f.hash = HashBytes(f.content);
  return f;
}

class BlockRoutesTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    fs_ = std::make_shared<FileSystem>(store_, dir_.str() + "/blocks");
    auto down = std::make_shared<FileSystem>(std::make_shared<testing::FailingStore>());
    auto router = std::make_shared<net::Router>();
    Handler guard = [](Request& req, Response& res) {
      if (req.headers.Get("X-Test-Pass") != "yes") res.Status(401);
    };
    RegisterBlockRoutes(*router, guard, fs_);
    // The same services over a store that fails every call.
    router->Root().POST("/down/blocks/upload", [down](Request& q, Response& r) { UploadBlockService(*down, q, r); });
    router->Root().POST("/down/blocks/check", [down](Request& q, Response& r) { CheckBlockService(*down, q, r); });
    router->Root().GET("/down/blocks/download", [down](Request& q, Response& r) { DownloadBlockService(*down, q, r); });
    router->Root().POST("/down/files/blocks", [down](Request& q, Response& r) { ListFileBlocksService(*down, q, r); });
    router->Root().POST("/down/files/mark", [down](Request& q, Response& r) { MarkFileService(*down, q, r); });
    router->Root().GET("/down/files/download", [down](Request& q, Response& r) { DownloadFileService(down, q, r); });
    front_ = std::make_unique<velmora::testing::LoopbackFront>(router, velmora::testing::LoopbackFrontOptions{1, 2, {}});
    base_ = front_->base_url();
  }

  HttpAnswer Upload(const std::string& bytes, const std::string& prefix = "") {
    return Fetch(HttpCall{"POST", base_ + prefix + "/blocks/upload", kPass, {}, {FormPart{"block", bytes, "b.bin", ""}}});
  }
  HttpAnswer Post(const std::string& path, const std::string& form) {
    std::vector<std::string> headers = kPass;
    headers.push_back(kForm);
    return Fetch(HttpCall{"POST", base_ + path, headers, form, {}});
  }
  HttpAnswer Mark(const std::string& file_hash, const std::vector<std::string>& blocks) {
    return Post("/files/mark", "fileHash=" + file_hash + "&blockHashes=" + Join(blocks));
  }
  HttpAnswer Get(const std::string& path_and_query, std::vector<std::string> headers = kPass) {
    return Fetch(HttpCall{"GET", base_ + path_and_query, std::move(headers), {}, {}});
  }
  // Stores a file the way a client does: mark, upload what is missing, mark again.
  void Store(const CutFile& f) {
    HttpAnswer first = Mark(f.hash, f.hashes);
    ASSERT_TRUE(first.status == 200 || first.status == 202) << first.status;
    if (first.status == 202) {
      for (const auto& b : f.blocks) ASSERT_EQ(Upload(b).status, 200);
    }
    ASSERT_EQ(Mark(f.hash, f.hashes).status, 200);
  }

  std::shared_ptr<FileSystem> fs_;
  std::unique_ptr<velmora::testing::LoopbackFront> front_;
  std::string base_;
};

TEST_F(BlockRoutesTest, BlockSizeLimitAndRepeatedUploads) {
  const std::string full = testing::TestBytes(kBlockSize, 1);
  const std::string over = testing::TestBytes(kBlockSize + 1, 2);
  EXPECT_EQ(Upload(full).status, 200);
  HttpAnswer refused = Upload(over);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "");
  // The same block again: still 200, still one block.
  EXPECT_EQ(Upload(full).status, 200);
  EXPECT_EQ(CountDocs(kBlockCollection), 1);
  bool exists = false;
  ASSERT_TRUE(fs_->CheckBlock(HashBytes(over), &exists).ok());
  EXPECT_FALSE(exists);
  // The empty block has a hash of its own and is stored like any other.
  EXPECT_EQ(Upload("").status, 200);
  EXPECT_EQ(Post("/blocks/check", "blockHash=" + HashBytes("")).status, 200);
  // No part named "block".
  HttpAnswer wrong = Fetch(HttpCall{"POST", base_ + "/blocks/upload", kPass, {}, {FormPart{"blob", "x", "b", ""}}});
  EXPECT_EQ(wrong.status, 400);
}

// The front gathers an uploaded block piece by piece as it arrives. Whatever the block's
// length and wherever its bytes fall among the front's read steps (a field of some length
// before the part moves them), the block is stored under the hash of exactly its bytes: the
// client's hash finds it and it comes back unchanged.
TEST_F(BlockRoutesTest, BlocksAreStoredUnderTheirOwnHashWhereverTheyFallInTheBody) {
  struct Shape {
    size_t block;
    size_t lead;  // bytes of a plain field sent before the block part
  };
  const size_t k64 = 64 * 1024, k256 = 256 * 1024;
  const Shape shapes[] = {{1, 0},          {4095, 0},        {4096, 1},         {k64 - 1, 7},
                          {k64, 0},        {k64 + 1, 4000},  {k256 - 1, 0},     {k256, 123},
                          {k256 + 1, k64}, {3 * k256 + 5, 1}, {static_cast<size_t>(kBlockSize) - 1, 0},
                          {static_cast<size_t>(kBlockSize), k64 - 100}};
  uint32_t seed = 20;
  for (const Shape& s : shapes) {
    SCOPED_TRACE("block of " + std::to_string(s.block) + " bytes after a field of " + std::to_string(s.lead));
    const std::string bytes = testing::TestBytes(s.block, ++seed);
    std::vector<FormPart> form;
    if (s.lead > 0) form.push_back(FormPart{"lead", std::string(s.lead, 'l'), "", ""});
    form.push_back(FormPart{"block", bytes, "b.bin", ""});
    ASSERT_EQ(Fetch(HttpCall{"POST", base_ + "/blocks/upload", kPass, {}, form}).status, 200);
    const std::string hash = HashBytes(bytes);
    HttpAnswer check = Post("/blocks/check", "blockHash=" + hash);
    EXPECT_EQ(check.status, 200);
    EXPECT_EQ(check.body, "ok");
    HttpAnswer back = Get("/blocks/download?blockHash=" + hash);
    ASSERT_EQ(back.status, 200);
    EXPECT_TRUE(back.body == bytes) << "the stored block differs from the upload";
  }
  // Nothing was stored under any other name.
  EXPECT_EQ(CountDocs(kBlockCollection), static_cast<int64_t>(std::size(shapes)));
}

TEST_F(BlockRoutesTest, CheckFetchAndListAnswers) {
  const std::string block = testing::TestBytes(1000, 3);
  const std::string hash = HashBytes(block);
  const std::string unknown = HashBytes("never stored");
  ASSERT_EQ(Upload(block).status, 200);
  CutFile f = Cut(block);
  ASSERT_EQ(Mark(f.hash, f.hashes).status, 200);

  std::string upper = hash;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* name;
    std::string method, path, value;
    long status;
    std::string body;
  } cases[] = {
      {"check stored", "POST", "/blocks/check", "blockHash=" + hash, 200, "ok"},
      {"check unknown", "POST", "/blocks/check", "blockHash=" + unknown, 404, "block not found"},
      {"check upper case", "POST", "/blocks/check", "blockHash=" + upper, 400, "invalid file hash format"},
      {"check padded", "POST", "/blocks/check", "blockHash=x" + hash, 400, "invalid file hash format"},
      {"check short", "POST", "/blocks/check", "blockHash=" + hash.substr(1), 400, "invalid file hash format"},
      {"check absent", "POST", "/blocks/check", "", 400, "invalid file hash format"},
      {"fetch stored", "GET", "/blocks/download", "blockHash=" + hash, 200, block},
      {"fetch unknown", "GET", "/blocks/download", "blockHash=" + unknown, 404, "Block Not Found: " + unknown},
      {"fetch upper case", "GET", "/blocks/download", "blockHash=" + upper, 400, "invalid file hash format"},
      {"fetch padded", "GET", "/blocks/download", "blockHash=" + hash + "0", 400, "invalid file hash format"},
      {"list stored", "POST", "/files/blocks", "fileHash=" + f.hash, 200, hash},
      {"list unknown", "POST", "/files/blocks", "fileHash=" + unknown, 404, "Flock Not Found"},
      {"list upper case", "POST", "/files/blocks", "fileHash=" + upper, 400, "invalid file hash format"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = c.method == "GET" ? Get(c.path + "?" + c.value) : Post(c.path, c.value);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_TRUE(a.body == c.body) << c.name << ": " << a.body.substr(0, 120);
    if (c.status == 200 && c.method == "GET") {
      EXPECT_EQ(a.Header("content-type"), "application/octet-stream") << c.name;
    } else if (!c.body.empty()) {
      EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8") << c.name;
    }
  }
  // Values may come from the query of a POST as well.
  EXPECT_EQ(Fetch(HttpCall{"POST", base_ + "/blocks/check?blockHash=" + hash, kPass, {}, {}}).status, 200);
}

TEST_F(BlockRoutesTest, MarkAnswersMissingBlocksOnceAndStoresOnlyCompleteLists) {
  CutFile f = Cut(testing::TestBytes(2 * kBlockSize + 10, 4));
  ASSERT_EQ(f.hashes.size(), 3u);
  ASSERT_EQ(Upload(f.blocks[0]).status, 200);
  // The missing second block listed twice comes back once, beside the missing third.
  HttpAnswer a = Mark(f.hash, {f.hashes[0], f.hashes[1], f.hashes[1], f.hashes[2]});
  EXPECT_EQ(a.status, 202);
  std::vector<std::string> expected = {f.hashes[1], f.hashes[2]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SplitSorted(a.body), expected);
  EXPECT_EQ(CountDocs(kFileBlocksCollection), 0);

  ASSERT_EQ(Upload(f.blocks[1]).status, 200);
  ASSERT_EQ(Upload(f.blocks[2]).status, 200);
  EXPECT_EQ(Mark(f.hash, f.hashes).status, 200);
  std::vector<std::string> stored;
  ASSERT_TRUE(fs_->GetFileBlocks(f.hash, &stored).ok());
  EXPECT_EQ(stored, f.hashes);
  // A stored file answers 200 whatever list comes with it, and keeps its own.
  EXPECT_EQ(Mark(f.hash, {HashBytes("never stored")}).status, 200);
  ASSERT_TRUE(fs_->GetFileBlocks(f.hash, &stored).ok());
  EXPECT_EQ(stored, f.hashes);
}

TEST_F(BlockRoutesTest, MarkRefusesMalformedValues) {
  const std::string h = HashBytes("a");
  std::string upper = h;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* name;
    std::string form, body;
  } cases[] = {
      {"file hash absent", "blockHashes=" + h, "invalid file hash format"},
      {"file hash upper case", "fileHash=" + upper + "&blockHashes=" + h, "invalid file hash format"},
      {"file hash padded", "fileHash=%20" + h + "&blockHashes=" + h, "invalid file hash format"},
      {"block list empty", "fileHash=" + h + "&blockHashes=", "invalid block hash format"},
      {"block list absent", "fileHash=" + h, "invalid block hash format"},
      {"empty element", "fileHash=" + h + "&blockHashes=" + h + ",", "invalid block hash format"},
      {"upper-case element", "fileHash=" + h + "&blockHashes=" + h + "," + upper, "invalid block hash format"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = Post("/files/mark", c.form);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
  EXPECT_EQ(CountDocs(kFileBlocksCollection), 0);
}

TEST_F(BlockRoutesTest, MarkRefusesListsThatDoNotMakeTheFileHash) {
  CutFile f = Cut(testing::TestBytes(kBlockSize + 500, 5));
  CutFile other = Cut(testing::TestBytes(300, 6));
  for (const auto& b : f.blocks) ASSERT_EQ(Upload(b).status, 200);
  ASSERT_EQ(Upload(other.blocks[0]).status, 200);
  const std::vector<std::vector<std::string>> wrong = {
      {f.hashes[1], f.hashes[0]},           // the right blocks in the wrong order
      {f.hashes[0]},                         // a block short
      {f.hashes[0], f.hashes[1], f.hashes[1]},  // a block too many
      {other.hashes[0]},                     // other content entirely
  };
  for (const auto& list : wrong) {
    HttpAnswer a = Mark(f.hash, list);
    EXPECT_EQ(a.status, 400) << Join(list);
    EXPECT_EQ(a.body, "file hash mismatch");
  }
  // Another file's hash cannot be made to name this content either.
  EXPECT_EQ(Mark(other.hash, f.hashes).status, 400);
  EXPECT_EQ(CountDocs(kFileBlocksCollection), 0);
  // The right list is still taken afterwards.
  EXPECT_EQ(Mark(f.hash, f.hashes).status, 200);
  EXPECT_EQ(Get("/files/download?hash=" + f.hash).body.size(), f.content.size());
}

TEST_F(BlockRoutesTest, DownloadStreamsTheFileWithCachingHeaders) {
  CutFile big = Cut(testing::TestBytes(2 * kBlockSize + 4097, 7));
  CutFile one = Cut(testing::TestBytes(777, 8));
  CutFile empty = Cut("");
  for (const CutFile* f : {&big, &one, &empty}) {
    Store(*f);
    for (const char* path : {"/files/download", "/vl/storage/files/download"}) {
      SCOPED_TRACE(std::string(path) + " " + std::to_string(f->content.size()));
      HttpAnswer a = Get(std::string(path) + "?hash=" + f->hash);
      EXPECT_EQ(a.status, 200);
      EXPECT_TRUE(a.body == f->content);
      EXPECT_EQ(a.Header("etag"), util::MD5Encode(f->hash));
      EXPECT_EQ(a.Header("cache-control"), "max-age=2592000");
      EXPECT_EQ(a.Header("content-type"), "");
    }
  }
  // The open route needs no credentials; the guarded one does.
  EXPECT_EQ(Get("/vl/storage/files/download?hash=" + one.hash, {}).status, 200);
  EXPECT_EQ(Get("/files/download?hash=" + one.hash, {}).status, 401);
}

TEST_F(BlockRoutesTest, DownloadShortcutsAndFailures) {
  CutFile f = Cut(testing::TestBytes(100, 9));
  Store(f);
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"conditional, unknown file", "/files/download?hash=" + HashBytes("x"), {"X-Test-Pass: yes", "If-None-Match: \"abc\""}, 304},
      {"conditional, stored file", "/vl/storage/files/download?hash=" + f.hash, {"If-None-Match: *"}, 304},
      {"conditional, store down", "/down/files/download?hash=" + f.hash, {"If-None-Match: x"}, 304},
      {"unknown file", "/vl/storage/files/download?hash=" + HashBytes("x"), {}, 404},
      {"no hash", "/vl/storage/files/download", {}, 404},
      {"store down", "/down/files/download?hash=" + f.hash, {}, 500},
  };
  for (const auto& c : cases) {
    HttpAnswer a = Get(c.path, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, "") << c.name;
  }
}

// Decodes a chunked body as far as it goes; *ended tells whether the last chunk came.
std::string Dechunk(const std::string& raw, bool* ended) {
  std::string out;
  *ended = false;
  size_t at = 0;
  for (;;) {
    size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return out;
    size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (n == 0) {
      *ended = raw.compare(eol, 4, "\r\n\r\n") == 0;
      return out;
    }
    if (raw.size() < eol + 2 + n) return out + raw.substr(eol + 2);
    out += raw.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
}

TEST_F(BlockRoutesTest, ABlockGoneAfterTheStatusCutsTheAnswerWithoutItsEnd) {
  CutFile f = Cut(testing::TestBytes(kBlockSize + 1000, 10));
  Store(f);
  // The second block's bytes vanish; its record stays, so the list still names it.
  ASSERT_TRUE(std::filesystem::remove(dir_.path() / "blocks" / f.hashes[1].substr(0, 2) / f.hashes[1]));
  const std::string answer = velmora::testing::RawExchange(
      front_->port(), "GET /vl/storage/files/download?hash=" + f.hash + " HTTP/1.1\r\nHost: x\r\n\r\n");
  const size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << answer.substr(0, 200);
  const std::string head = answer.substr(0, head_end);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("chunked"), std::string::npos) << head;
  bool ended = true;
  const std::string body = Dechunk(answer.substr(head_end + 4), &ended);
  EXPECT_FALSE(ended) << "a cut answer must not carry the last chunk";
  EXPECT_TRUE(body == f.blocks[0]) << body.size();
}

// Drains a body source the way the front does, in turns: a file span is taken in part (its
// bytes read with pread, as sendfile sends them, then Advance), or the next bytes are read
// with Read, so the two ways must agree on the position. Throws what the source throws.
std::string Drain(BodySource& source) {
  std::string out;
  std::vector<char> buf(300'000);
  for (int turn = 0;; ++turn) {
    FileSpan span;
    const BodySource::Next next = source.NextSpan(&span);
    if (next == BodySource::Next::kEnd) return out;
    if (next == BodySource::Next::kSpan && turn % 3 != 2) {
      const uint64_t part = std::min<uint64_t>(span.length, 1'500'000 + static_cast<uint64_t>(turn));
      std::string bytes(static_cast<size_t>(part), '\0');
      EXPECT_EQ(::pread(span.fd, bytes.data(), bytes.size(), static_cast<off_t>(span.offset)),
                static_cast<ssize_t>(part));
      out += bytes;
      source.Advance(part);
      continue;
    }
    const size_t n = source.Read(buf.data(), buf.size());
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

// Block bodies with and without a known length, from block files (spans) and from blocks
// kept in their documents (reads): exact bytes, cut at the length, or a failure when the
// blocks make less than it.
TEST_F(BlockRoutesTest, BlockBodiesAreExactInSpansAndReads) {
  CutFile f = Cut(testing::TestBytes(2 * kBlockSize + 12'345, 13));
  Store(f);
  // The same blocks kept in their documents, in a store of their own.
  std::shared_ptr<store::EmbeddedStore> documents;
  ASSERT_TRUE(store::EmbeddedStore::Open(dir_.str() + "/documents.sqlite", &documents).ok());
  auto in_documents = std::make_shared<FileSystem>(documents);
  for (size_t i = 0; i < f.blocks.size(); ++i) ASSERT_TRUE(in_documents->SaveBlock(f.hashes[i], f.blocks[i]).ok());
  const uint64_t total = f.content.size();
  for (auto fs : {fs_, in_documents}) {
    SCOPED_TRACE(fs == fs_ ? "block files" : "block documents");
    struct Case {
      const char* name;
      std::optional<uint64_t> size;
      bool fails;
      uint64_t sent;
    } cases[] = {
        {"no length", std::nullopt, false, total},
        {"exact length", total, false, total},
        {"shorter length: cut there", total - 4097, false, total - 4097},
        {"within the first block", 100, false, 100},
        {"longer length: fails", total + 1, true, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto source = BlocksBodySource(fs, f.hashes, c.size);
      EXPECT_EQ(source->Size(), c.size);
      if (c.fails) {
        EXPECT_THROW(Drain(*source), std::runtime_error);
        continue;
      }
      const std::string got = Drain(*source);
      EXPECT_EQ(got.size(), c.sent);
      EXPECT_TRUE(got == f.content.substr(0, c.sent));
    }
  }
}

TEST_F(BlockRoutesTest, StoreFailuresAnswer500) {
  const std::string h = HashBytes("x");
  EXPECT_EQ(Upload("abc", "/down").status, 500);
  EXPECT_EQ(Post("/down/blocks/check", "blockHash=" + h).status, 500);
  EXPECT_EQ(Get("/down/blocks/download?blockHash=" + h).status, 500);
  EXPECT_EQ(Post("/down/files/blocks", "fileHash=" + h).status, 500);
  EXPECT_EQ(Post("/down/files/mark", "fileHash=" + h + "&blockHashes=" + h).status, 500);
}

TEST_F(BlockRoutesTest, GuardedRoutesNeedTheGuard) {
  const std::string h = HashBytes("x");
  const std::pair<std::string, std::string> routes[] = {
      {"POST", "/blocks/upload"}, {"POST", "/blocks/check"}, {"GET", "/blocks/download?blockHash=" + h},
      {"POST", "/files/blocks"},  {"POST", "/files/mark"},   {"GET", "/files/download?hash=" + h},
  };
  for (const auto& [method, path] : routes) EXPECT_EQ(Fetch(HttpCall{method, base_ + path, {}, {}, {}}).status, 401) << path;
}

}  // namespace
}  // namespace velmora::content
