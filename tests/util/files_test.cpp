/*
 * Checks the file helpers against real entries in a temporary folder that is set up anew for each
 * test. The fixture offers one path of each kind: a regular file of five bytes, a folder, a named
 * pipe and a name with nothing behind it. The tests put those paths through the queries, the
 * opening and writing helpers and the folder maker, and compare error texts word for word, so
 * rewording a message breaks them. Stream sizes are also checked on sources that are not files.
 */
#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "support/test_support.h"

namespace velmora::util {
namespace {

using velmora::testing::TempDir;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.Write("f.txt", "hello").string();
    sub_ = (dir_.path() / "sub").string();
    std::filesystem::create_directory(sub_);
    // A pipe exists but is neither a folder nor a regular file, which shows that IsRegularFile
    // does not simply mean "not a folder".
    fifo_ = (dir_.path() / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    missing_ = (dir_.path() / "nothing").string();
  }
  TempDir dir_;
  std::string file_, sub_, fifo_, missing_;
};

TEST_F(FilesTest, KindQueries) {
  struct Case {
    std::string path;
    bool exists, dir, regular;
    bool stat_fails;
  };
  const std::vector<Case> cases = {
      {file_, true, false, true, false},
      {sub_, true, true, false, false},
      {fifo_, true, false, false, false},
      {missing_, false, false, false, true},
  };
  for (const Case& c : cases) {
    // Each answer starts as the opposite of the expected one, so a helper that reports success
    // without setting it is caught.
    bool exists = !c.exists, is_dir = !c.dir, regular = !c.regular;
    EXPECT_TRUE(IsFileOrDirExists(c.path, &exists).ok()) << c.path;
    EXPECT_EQ(exists, c.exists) << c.path;
    Status sd = IsDir(c.path, &is_dir);
    Status sr = IsRegularFile(c.path, &regular);
    EXPECT_EQ(sd.ok(), !c.stat_fails) << c.path;
    EXPECT_EQ(sr.ok(), !c.stat_fails) << c.path;
    if (!c.stat_fails) {
      EXPECT_EQ(is_dir, c.dir) << c.path;
      EXPECT_EQ(regular, c.regular) << c.path;
    } else {
      EXPECT_EQ(sd.message(), "stat " + c.path + ": no such file or directory");
    }
  }
}

TEST_F(FilesTest, ExistsCheckThatFailsAnswersTrueWithError) {
  // Examining a name below a regular file fails with "not a directory", which is not
  // "nothing there".
  bool exists = false;
  Status s = IsFileOrDirExists(file_ + "/x", &exists);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(exists);
}

TEST_F(FilesTest, GetFileSize) {
  int64_t size = -1;
  ASSERT_TRUE(GetFileSize(file_, &size).ok());
  EXPECT_EQ(size, 5);
  EXPECT_EQ(GetFileSize(sub_, &size).message(), "not a file");
  EXPECT_EQ(GetFileSize(missing_, &size).message(), "stat " + missing_ + ": no such file or directory");
}

TEST_F(FilesTest, OpenReadFileMessages) {
  std::ifstream in;
  EXPECT_EQ(OpenReadFile(missing_, &in).message(), "File " + missing_ + " dose not exists.");
  EXPECT_EQ(OpenReadFile(sub_, &in).message(), "File " + sub_ + " is not a regular file");
  // Opening a pipe for reading normally waits for a writer, so the kind has to be checked before
  // the open or this line would hang.
  EXPECT_EQ(OpenReadFile(fifo_, &in).message(), "File " + fifo_ + " is not a regular file");
  ASSERT_TRUE(OpenReadFile(file_, &in).ok());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hello");
}

TEST_F(FilesTest, WriteFileCopiesAcrossPiecesAndTruncates) {
  // 9 MiB + 3 bytes crosses two 4 MiB piece borders.
  std::string big(9 * 1024 * 1024 + 3, '\0');
  // The pattern runs through all 256 byte values, zero and line ends included, so the copy must be
  // binary.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  std::istringstream src(big);
  std::ifstream back;
  ASSERT_TRUE(WriteFile(file_, src, &back).ok());
  std::string got((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
  // A plain comparison, because EXPECT_EQ would print megabytes on a failure.
  EXPECT_TRUE(got == big);
  std::istringstream small("xy");
  // Two bytes over a file of 9 MiB: a size of 2 shows that the old content was cut off.
  ASSERT_TRUE(WriteFile(file_, small, &back).ok());
  int64_t size = 0;
  ASSERT_TRUE(GetFileSize(file_, &size).ok());
  EXPECT_EQ(size, 2);
  std::istringstream any("z");
  // The parent folder is missing, and the write fails instead of creating it.
  EXPECT_FALSE(WriteFile(sub_ + "/missing/x", any, &back).ok());
}

// A stream over a source that cannot tell its size.
class PipeBuf : public std::streambuf {};

TEST_F(FilesTest, FileSizeOfStreams) {
  std::istringstream mem("0123456789");
  // Moves the position to 1. The size must still be the full 10, not the 9 characters left.
  mem.get();
  int64_t size = 0;
  ASSERT_TRUE(FileSize(mem, &size).ok());
  EXPECT_EQ(size, 10);
  EXPECT_EQ(mem.get(), '1');  // position kept
  std::ifstream f(file_);
  ASSERT_TRUE(FileSize(f, &size).ok());
  EXPECT_EQ(size, 5);
  PipeBuf pb;
  std::istream pipe(&pb);
  // The standard stream buffer refuses to seek by default, so there is no way to learn a size
  // here.
  Status s = FileSize(pipe, &size);
  EXPECT_EQ(s.message(), "Can not assert reader(type std::istream) to Size or Stat.");
}

TEST_F(FilesTest, MakeDirsIfNotExist) {
  std::string a = (dir_.path() / "a/b/c").string();
  // Makes three levels in one call, and sub_ being there already is no error.
  ASSERT_TRUE(MakeDirsIfNotExist({a, sub_}).ok());
  bool is_dir = false;
  ASSERT_TRUE(IsDir(a, &is_dir).ok());
  EXPECT_TRUE(is_dir);
  // A regular file in the way stops at that path; later paths are not made.
  std::string later = (dir_.path() / "later").string();
  EXPECT_FALSE(MakeDirsIfNotExist({file_ + "/x", later}).ok());
  bool exists = true;
  ASSERT_TRUE(IsFileOrDirExists(later, &exists).ok());
  EXPECT_FALSE(exists);
}

}  // namespace
}  // namespace velmora::util
