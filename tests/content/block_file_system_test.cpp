// The block file system over the embedded store, with block bytes kept in the block
// documents and in block files: hashing across the block boundary, bit-exact round trips,
// idempotent saves, missing-block sets, the hash format test and the failure answers.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "content/hashing.h"
#include "content_fixture.h"

namespace velmora::content {
namespace {

namespace fs = std::filesystem;
using testing::TestBytes;

// The hash computed independently with one-shot digests.
std::string ReferenceHash(std::string_view bytes) {
  // The hash is the SHA-1 digest followed by the SHA-256 digest, both in lower-case hex: 20 and 32
  // bytes give 40 + 64 = 104 characters.
  std::string out;
  for (const char* name : {"SHA1", "SHA256"}) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_get_digestbyname(name), nullptr);
    char hex[3];
    for (unsigned i = 0; i < n; ++i) {
      snprintf(hex, sizeof hex, "%02x", md[i]);
      out += hex;
    }
  }
  return out;
}

// Literal digests pin the format without any digest code of the test's own: the first string is
// the 40-character SHA-1 part, the second the 64-character SHA-256 part.
TEST(HashingTest, EmptyContentHasTheDigestsOfZeroBytes) {
  EXPECT_EQ(HashBytes(""),
            "da39a3ee5e6b4b0d3255bfef95601890afd80709"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashingTest, FileHasherMatchesOneShotDigestsWhateverTheCutting) {
  std::string data = TestBytes(1 << 20, 7);
  // Small pieces are hashed on the caller's thread, large ones partly on a helper.
  for (size_t cut : {size_t{1}, size_t{999}, size_t{300000}, size_t{1} << 20}) {
    if (cut == 1) data.resize(5000);
    FileHasher h;
    for (size_t pos = 0; pos < data.size(); pos += cut) {
      std::string_view block = std::string_view(data).substr(pos, cut);
      // Add answers the hash of the piece alone and also feeds the running hash of the whole,
      // which Finish answers. The piece's hash must not depend on what came before it.
      EXPECT_EQ(h.Add(block), ReferenceHash(block)) << "cut " << cut << " at " << pos;
    }
    EXPECT_EQ(h.Finish(), ReferenceHash(data)) << "cut " << cut;
  }
}

// Hashes serve as file names in the block folder, so the check must cover the whole value. Text
// around a good run would pass an unanchored search, and "../" plus 101 good characters has the
// right length of 104, so it can be refused for its characters alone.
TEST(HashingTest, FormatTestIsAnchored) {
  const std::string good = ReferenceHash("x");
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {good, true},
      {std::string(104, 'a'), true},
      {std::string(104, '0'), true},
      {std::string(104, 'A'), false},                  // upper case
      {good.substr(0, 103), false},                    // one short
      {good + "0", false},                             // one long
      {"xyz" + good + "abc", false},                   // text around a valid run
      {"../" + good.substr(3), false},                 // path characters
      {good.substr(0, 50) + "g" + good.substr(51), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidHash(c.value), c.valid) << c.value;
}

// Looks at the top level of the folder only. The error_code forms do not throw, so a folder that
// does not exist counts as 0, and rfind with position 0 tests for the prefix.
size_t CountStaged(const fs::path& block_dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(block_dir, ec), end; !ec && it != end; it.increment(ec))
    n += it->path().filename().string().rfind(".staged-", 0) == 0;
  return n;
}

// Delivers its bytes, then fails the read (like a client connection that drops).
class BreakingBuf : public std::streambuf {
 public:
  // The read area must point into the member and not the parameter, which is gone after
  // construction; bytes_ is filled before the body runs.
  explicit BreakingBuf(std::string bytes) : bytes_(std::move(bytes)) {
    setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
  }

 protected:
  // Called once the bytes are used up. By default std::istream catches this exception and sets
  // badbit, so the reader sees a broken stream; answering end of file here would look like a
  // complete one.
  int_type underflow() override { throw std::runtime_error("connection reset"); }

 private:
  std::string bytes_;
};

// Both places block bytes can live.
class FileSystemTest : public testing::StoreFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // The store and the folder come from the base, so its SetUp must run first. An empty folder name
  // selects blocks kept in their documents.
  void SetUp() override {
    StoreFixture::SetUp();
    fs_ = std::make_unique<FileSystem>(store_, GetParam() ? dir_.str() + "/blocks" : std::string());
  }

  // Reads a stored file back through its block list.
  std::string ReadBack(const std::string& file_hash) {
    std::vector<std::string> blocks;
    EXPECT_TRUE(fs_->GetFileBlocks(file_hash, &blocks).ok());
    std::string out, bytes;
    for (const auto& b : blocks) {
      EXPECT_TRUE(fs_->GetBlock(b, &bytes).ok()) << b;
      out += bytes;
    }
    return out;
  }

  // Counts regular files at any depth, temporary ones included, since blocks lie in subfolders.
  // The answer is 0 when blocks live in documents or no folder was made yet; the iterator would
  // throw on a missing folder.
  size_t BlockFileCount() {
    if (!GetParam() || !fs::exists(dir_.path() / "blocks")) return 0;
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "blocks")) n += e.is_regular_file();
    return n;
  }

  // Temporary block files left in the block folder (a save must never leave any).
  size_t StagedLeftovers() { return CountStaged(dir_.path() / "blocks"); }

  std::unique_ptr<FileSystem> fs_;
};

INSTANTIATE_TEST_SUITE_P(Places, FileSystemTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BlockFiles" : "InDocuments"; });

TEST_P(FileSystemTest, ContentAcrossTheBlockBoundaryRoundTripsThroughEverySaver) {
  // Block files are saved through a ring of 512 KiB pieces: the sizes around one piece,
  // one block and past two blocks cover the small path, a ring of one piece, exact and
  // partial last blocks, and a last block shorter than a piece.
  constexpr size_t kPiece = 524288;
  // The last size is two whole blocks plus 524291 bytes, which is one piece and 3 bytes, so its
  // list has three blocks.
  for (size_t size : {size_t{0}, size_t{1}, kPiece - 1, kPiece, kPiece + 1, size_t{4194304}, size_t{4194305},
                      size_t{8388608} + kPiece + 3}) {
    SCOPED_TRACE(size);
    std::string data = TestBytes(size, static_cast<uint32_t>(size));
    std::vector<std::string> expect_blocks;
    // The pos == 0 test gives empty content one block of no bytes. 4194304 bytes give one block
    // with no empty one after it, and 4194305 give two, the last of 1 byte.
    for (size_t pos = 0; pos == 0 || pos < size; pos += kBlockSize)
      expect_blocks.push_back(ReferenceHash(std::string_view(data).substr(pos, kBlockSize)));
    const std::string expect_file = ReferenceHash(data);
    if (expect_blocks.size() == 1) {
      EXPECT_EQ(expect_file, expect_blocks[0]);
    }

    std::string hash;
    std::vector<std::string> blocks;
    ASSERT_TRUE(fs_->SaveContent(data, &hash, &blocks).ok());
    EXPECT_EQ(hash, expect_file);
    EXPECT_EQ(blocks, expect_blocks);
    EXPECT_EQ(ReadBack(hash), data);
    std::vector<std::string> listed;
    ASSERT_TRUE(fs_->GetFileBlocks(hash, &listed).ok());
    EXPECT_EQ(listed, expect_blocks);

    // SaveContent has stored this content already, so the stream and local savers are checked for
    // equal hashes and lists while they meet existing blocks.
    std::istringstream in(data);
    std::string stream_hash;
    std::vector<std::string> stream_blocks;
    ASSERT_TRUE(fs_->SaveStreamFile(in, &stream_hash, &stream_blocks).ok());
    EXPECT_EQ(stream_hash, expect_file);
    EXPECT_EQ(stream_blocks, expect_blocks);

    fs::path local = dir_.Write("local.bin", data);
    std::string local_hash;
    std::vector<std::string> local_blocks;
    ASSERT_TRUE(fs_->SaveLocalFile(local.string(), &local_hash, &local_blocks).ok());
    EXPECT_EQ(local_hash, expect_file);
    EXPECT_EQ(local_blocks, expect_blocks);

    std::string path;
    ASSERT_TRUE(fs_->SaveOssFileToLocal(hash, &path).ok());
    EXPECT_EQ(velmora::testing::ReadFile(path), data);
    fs::remove(path);
  }
}

TEST_P(FileSystemTest, SavingTheSameContentTwiceStoresNothingNew) {
  std::string data = TestBytes(kBlockSize + 10, 3);
  std::string h1, h2;
  std::vector<std::string> b1, b2;
  ASSERT_TRUE(fs_->SaveContent(data, &h1, &b1).ok());
  const int64_t blocks = CountDocs(kBlockCollection), files = CountDocs(kFileBlocksCollection);
  const size_t block_files = BlockFileCount();
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(block_files, GetParam() ? 2u : 0u);

  ASSERT_TRUE(fs_->SaveContent(data, &h2, &b2).ok());
  EXPECT_EQ(h2, h1);
  EXPECT_EQ(b2, b1);
  // Saving a block or a list directly must change as little as a repeated whole save. SaveFile
  // gets only the second block here, so an overwritten list would show in the last comparison as
  // one entry instead of two.
  ASSERT_TRUE(fs_->SaveBlock(b1[0], std::string_view(data).substr(0, kBlockSize)).ok());
  ASSERT_TRUE(fs_->SaveFile(h1, {b1[1]}).ok());  // an existing list stays as it was
  EXPECT_EQ(CountDocs(kBlockCollection), blocks);
  EXPECT_EQ(CountDocs(kFileBlocksCollection), files);
  EXPECT_EQ(BlockFileCount(), block_files);
  std::vector<std::string> listed;
  ASSERT_TRUE(fs_->GetFileBlocks(h1, &listed).ok());
  EXPECT_EQ(listed, b1);
}

TEST_P(FileSystemTest, MissingBlocksAreAnsweredOnce) {
  const std::string a = "aa", b = "bb";
  const std::string ha = HashBytes(a), hb = HashBytes(b), hc = HashBytes("cc");
  ASSERT_TRUE(fs_->SaveBlock(ha, a).ok());
  std::vector<std::string> missing;
  // hb is asked for twice but must be answered once. The answer is sorted before the comparison,
  // so the test relies on no order.
  ASSERT_TRUE(fs_->GetMissingBlocks({hb, ha, hb, hc}, &missing).ok());
  std::sort(missing.begin(), missing.end());
  std::vector<std::string> expect = {hb, hc};
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(missing, expect);

  std::vector<bool> found;
  // Unlike GetMissingBlocks, CheckBlocks answers by position: one entry for each hash asked,
  // duplicates too.
  ASSERT_TRUE(fs_->CheckBlocks({hb, ha, hb}, &found).ok());
  EXPECT_EQ(found, (std::vector<bool>{false, true, false}));
  bool exists = false;
  ASSERT_TRUE(fs_->CheckBlock(ha, &exists).ok());
  EXPECT_TRUE(exists);
  // The vector still holds two entries here, so an empty question must clear it.
  ASSERT_TRUE(fs_->GetMissingBlocks({}, &missing).ok());
  EXPECT_TRUE(missing.empty());
}

TEST_P(FileSystemTest, ReadsOfWhatWasNeverStoredAreNotFound) {
  const std::string h = HashBytes("never");
  // The outputs start with marks that show what a failed read does to them: the block list stays
  // untouched, while the path further down is cleared.
  std::vector<std::string> blocks = {"left alone"};
  Status s = fs_->GetFileBlocks(h, &blocks);
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  EXPECT_EQ(blocks, std::vector<std::string>{"left alone"});
  std::string bytes;
  s = fs_->GetBlock(h, &bytes);
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  // Starts as true, so the false must come from the call. CheckFile treats an unknown file as a
  // normal answer and not as an error.
  bool exists = true;
  ASSERT_TRUE(fs_->CheckFile(h, &exists).ok());
  EXPECT_FALSE(exists);
  std::string path = "unset";
  s = fs_->SaveOssFileToLocal(h, &path);
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  EXPECT_TRUE(path.empty());
}

TEST_P(FileSystemTest, ProgrammingFaultsAreRefusedWithTheirTexts) {
  const std::string good = HashBytes("x");
  // One bad hash in the list refuses the whole save, even after a good one. The 104 capital
  // letters have the right length and fail on their case alone.
  struct Case {
    std::string file;
    std::vector<std::string> blocks;
    std::string message;
  } cases[] = {
      {good, {}, "no file blocks provided."},
      {"x" + good, {good}, "invalid file hash format"},
      {good, {good, std::string(104, 'F')}, "invalid block hash format"},
  };
  for (const auto& c : cases) {
    Status s = fs_->SaveFile(c.file, c.blocks);
    EXPECT_TRUE(IsIrrecoverable(s)) << c.message;
    EXPECT_EQ(s.message(), c.message);
  }
  Status s = fs_->SaveBlock(good, std::string(kBlockSize + 1, 'x'));
  EXPECT_EQ(s.message(), "invalid block: bad block size.");
  EXPECT_EQ(CountDocs(kFileBlocksCollection), 0);
  EXPECT_EQ(CountDocs(kBlockCollection), 0);
}

TEST_P(FileSystemTest, AStreamThatBreaksSavesNoListAndLeavesNoTemporaryFiles) {
  // Past one whole block, so the first block may already be stored when the read fails.
  for (size_t cut : {size_t{1000}, size_t{kBlockSize} + 700000}) {
    SCOPED_TRACE(cut);
    BreakingBuf buf(TestBytes(cut, 9));
    std::istream in(&buf);
    std::string hash = "untouched";
    std::vector<std::string> blocks;
    Status s = fs_->SaveStreamFile(in, &hash, &blocks);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "stream read failed");
    // The outputs are set only on success, so half a stream yields no hash and no blocks.
    EXPECT_EQ(hash, "untouched");
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(CountDocs(kFileBlocksCollection), 0);
    // 1000 bytes fill no block, so none may be stored. In the longer stream the first block may or
    // may not be recorded before the failure, hence an upper limit of 1 and no exact count.
    EXPECT_LE(CountDocs(kBlockCollection), cut > static_cast<size_t>(kBlockSize) ? 1 : 0);
    EXPECT_EQ(BlockFileCount(), GetParam() ? static_cast<size_t>(CountDocs(kBlockCollection)) : 0u);
  }
  EXPECT_EQ(StagedLeftovers(), 0u);
}

TEST_P(FileSystemTest, ConcurrentSavesOfTheSameContentAllSucceed) {
  // Two whole blocks and 12345 bytes make three blocks, which must be stored once however the four
  // savers interleave.
  const std::string data = TestBytes(2 * kBlockSize + 12345, 21);
  const std::string expect = ReferenceHash(data);
  std::vector<std::string> hashes(4);
  std::vector<Status> results(4);
  std::vector<std::thread> savers;
  for (size_t i = 0; i < hashes.size(); ++i) {
    savers.emplace_back([&, i] {
      std::vector<std::string> blocks;
      // Each thread writes only its own elements of the two vectors, so no lock is needed; they
      // are read after the joins.
      results[i] = fs_->SaveContent(data, &hashes[i], &blocks);
    });
  }
  for (auto& t : savers) t.join();
  for (size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_TRUE(results[i].ok()) << results[i].message();
    EXPECT_EQ(hashes[i], expect);
  }
  EXPECT_EQ(CountDocs(kBlockCollection), 3);
  EXPECT_EQ(CountDocs(kFileBlocksCollection), 1);
  EXPECT_EQ(BlockFileCount(), GetParam() ? 3u : 0u);
  EXPECT_EQ(StagedLeftovers(), 0u);
  EXPECT_EQ(ReadBack(expect), data);
}

TEST_P(FileSystemTest, LocalFileProblemsAreIrrecoverable) {
  const std::string missing = dir_.str() + "/nope.bin";
  const std::string big = dir_.str() + "/big.bin";
  {
    // Creates the file empty; the scope closes it before truncate stretches it to one byte over
    // the limit.
    std::ofstream f(big);
  }
  ASSERT_EQ(::truncate(big.c_str(), kMaxFileSize + 1), 0);  // sparse: no disk space used
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {missing, "can not open file for read, error: File " + missing + " dose not exists."},
      {dir_.str(), "can not open file for read, error: File " + dir_.str() + " is not a regular file"},
      {big, "file size exceeds limit"},
  };
  for (const auto& c : cases) {
    std::string hash;
    std::vector<std::string> blocks;
    Status s = fs_->SaveLocalFile(c.path, &hash, &blocks);
    EXPECT_TRUE(IsIrrecoverable(s)) << c.path;
    EXPECT_EQ(s.message(), c.message);
  }
  EXPECT_EQ(CountDocs(kBlockCollection), 0);
}

// Block files whose recording fails: the save answers the store's failure, records no
// list and leaves no temporary or named block file behind.
TEST(BlockFilesTest, AStoreFailureLeavesNothingBehind) {
  velmora::testing::TempDir dir;
  FileSystem fsys(std::make_shared<testing::FailingStore>(), dir.str() + "/blocks");
  // 100 bytes take the small path, while one byte over a block makes two blocks and goes through
  // the ring of pieces.
  for (size_t size : {size_t{100}, size_t{kBlockSize} + 1}) {
    SCOPED_TRACE(size);
    std::string hash;
    std::vector<std::string> blocks;
    Status s = fsys.SaveContent(TestBytes(size, 4), &hash, &blocks);
    EXPECT_EQ(s.message(), "store is down");
    EXPECT_TRUE(blocks.empty());
  }
  EXPECT_EQ(fsys.SaveBlock(HashBytes("x"), "x").message(), "store is down");
  size_t files = 0;
  if (fs::exists(dir.path() / "blocks"))
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "blocks")) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
}

TEST(BlockFilesTest, AFolderThatCannotBeMadeFailsTheSave) {
  velmora::testing::TempDir dir;
  std::shared_ptr<store::EmbeddedStore> store;
  ASSERT_TRUE(store::EmbeddedStore::Open(dir.str() + "/db.sqlite", &store).ok());
  // A plain file in the place of a parent folder makes creating the block folder fail for any
  // user, which missing permissions would not do for root.
  dir.Write("occupied", "a file where the block folder should go");
  FileSystem fsys(store, dir.str() + "/occupied/blocks");
  for (size_t size : {size_t{10}, size_t{kBlockSize} * 2}) {
    std::string hash;
    std::vector<std::string> blocks;
    Status s = fsys.SaveContent(TestBytes(size, 5), &hash, &blocks);
    EXPECT_FALSE(s.ok()) << size;
    EXPECT_NE(s.message().find("occupied/blocks"), std::string::npos) << s.message();
  }
  // Starts at -1 so that the 0 must come from the count. No document may exist for a block whose
  // bytes found no place.
  int64_t n = -1;
  ASSERT_TRUE(store->Count(kBlockCollection, nlohmann::json::object(), &n).ok());
  EXPECT_EQ(n, 0);
}

// A RAM file system refuses writes that bypass the page cache: saves fall back to ordinary
// writes there.
TEST(BlockFilesTest, FileSystemsWithoutDirectWritesStillTakeBlocks) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm on this machine";
  velmora::testing::TempDir dir;
  std::shared_ptr<store::EmbeddedStore> store;
  ASSERT_TRUE(store::EmbeddedStore::Open(dir.str() + "/db.sqlite", &store).ok());
  const fs::path shm = fs::path("/dev/shm") / ("velmora-test-" + std::to_string(::getpid()));
  FileSystem fsys(store, shm.string());
  // The second block has 3 * 4096 + 17 = 12305 bytes, no multiple of 4096, so a tail that does not
  // fill a page is written too.
  const std::string data = TestBytes(kBlockSize + 4096 * 3 + 17, 6);
  std::string hash, path;
  std::vector<std::string> blocks;
  // Results are gathered and the file and folder removed before the first ASSERT on them, which
  // would leave the function and keep the files in memory. Leftovers must be counted before
  // remove_all.
  Status s = fsys.SaveContent(data, &hash, &blocks);
  if (s.ok()) s = fsys.SaveOssFileToLocal(hash, &path);
  std::string back = s.ok() ? velmora::testing::ReadFile(path) : "";
  if (!path.empty()) fs::remove(path);
  const size_t leftovers = CountStaged(shm);
  fs::remove_all(shm);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(hash, ReferenceHash(data));
  EXPECT_EQ(back, data);
  EXPECT_EQ(leftovers, 0u);
}

TEST(BlockFilesTest, StartUpRemovesTemporaryBlockFilesOnly) {
  velmora::testing::TempDir dir;
  std::shared_ptr<store::EmbeddedStore> store;
  ASSERT_TRUE(store::EmbeddedStore::Open(dir.str() + "/db.sqlite", &store).ok());
  FileSystem fsys(store, dir.str() + "/blocks");
  std::string hash;
  std::vector<std::string> blocks;
  ASSERT_TRUE(fsys.SaveContent("kept", &hash, &blocks).ok());
  // Planted by hand like the remains of a save cut short. The clean-up must take this file and
  // leave the real block, which is read back below.
  dir.Write("blocks/.staged-cut-short", "half a block");
  fsys.RemoveStagedLeftovers();
  EXPECT_FALSE(fs::exists(dir.path() / "blocks/.staged-cut-short"));
  std::string back;
  ASSERT_TRUE(fsys.GetBlock(hash, &back).ok());
  EXPECT_EQ(back, "kept");
}

TEST(NewFileSystemTest, EmbeddedStoreKeepsBlockBytesBesideItsDatabase) {
  velmora::testing::TempDir dir;
  std::shared_ptr<store::EmbeddedStore> s;
  ASSERT_TRUE(store::EmbeddedStore::Open(dir.str() + "/db.sqlite", &s).ok());
  auto fsys = NewFileSystem(s);
  EXPECT_EQ(fsys->block_dir(), dir.str() + "/db.sqlite.blocks");
  EXPECT_EQ(fsys->GetStorageEngine(), s);
  std::string hash;
  std::vector<std::string> blocks;
  ASSERT_TRUE(fsys->SaveContent("hello", &hash, &blocks).ok());
  // Block files lie in subfolders named by the first two characters of the hash.
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "db.sqlite.blocks" / hash.substr(0, 2) / hash));
  // A block whose document carries its bytes is read from the document.
  const std::string inline_bytes = "kept in the document";
  const std::string h = HashBytes(inline_bytes);
  // The document holds "kept" while h was computed from the longer text, and the test saves no
  // block file for h. The answer "kept" can therefore come only from the document.
  ASSERT_TRUE(s->Insert(kBlockCollection, {{"_id", h},
                                           {"block", nlohmann::json::binary({'k', 'e', 'p', 't'})}}).ok());
  std::string got;
  ASSERT_TRUE(fsys->GetBlock(h, &got).ok());
  EXPECT_EQ(got, "kept");
}

}  // namespace
}  // namespace velmora::content
