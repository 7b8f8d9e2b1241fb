/*
 * Exercises compression, extraction and the path check on real archives in temporary directories.
 * Archives come either from Compress or, where an entry name must be hostile, from a helper that
 * calls libzip directly. Results are then checked from outside, through libzip for entry names and
 * metadata and through the file system for extracted content. The path check also has its own
 * table, which needs no files.
 */
#include "util/zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include "support/test_support.h"

namespace velmora::util {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;

// Returns names in archive order. A failed open is recorded with EXPECT, because ASSERT cannot be
// used in a function that returns a value, and yields an empty list.
std::vector<std::string> EntryNames(const std::string& zip_path) {
  int err = 0;
  zip_t* z = zip_open(zip_path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr);
  std::vector<std::string> names;
  if (z == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.emplace_back(zip_get_name(z, i, 0));
  zip_discard(z);
  return names;
}

// Builds an archive with the given (name, content) entries in order.
void WriteArchive(const std::string& zip_path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : entries) {
    // A trailing slash marks a directory entry, whose content string is ignored.
    if (!name.empty() && name.back() == '/') {
      ASSERT_GE(zip_dir_add(z, name.c_str(), 0), 0);
      continue;
    }
    // The final 0 leaves ownership of the buffer with the caller. libzip reads it during
    // zip_close, so the strings in entries must live until then.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, 0), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

TEST(Zip, CompressThenDecompressRoundTrip) {
  TempDir tmp;
  tmp.Write("d/f.txt", "in d");
  // The explicit length is needed because the data starts with a NUL byte; without it the string
  // would be empty.
  tmp.Write("d/sub/g.bin", std::string("\0\1\2", 3));
  tmp.Write("x.txt", "top");
  const fs::path x = tmp.path() / "x.txt";
  // Two days back is far outside the 2 s tolerance below, so an entry stamped with the current
  // time would fail.
  const auto mtime = fs::last_write_time(x) - std::chrono::hours(48);
  fs::last_write_time(x, mtime);
  const std::string zip_path = (tmp.path() / "a.zip").string();
  ASSERT_TRUE(Compress({(tmp.path() / "d").string(), x.string()}, zip_path).ok());
  EXPECT_EQ(EntryNames(zip_path), (std::vector<std::string>{"/d/f.txt", "/d/sub/g.bin", "/x.txt"}));

  // The modification time travels with the entry.
  int err = 0;
  zip_t* z = zip_open(zip_path.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  zip_stat_t st;
  ASSERT_EQ(zip_stat(z, "/x.txt", 0, &st), 0);
  struct stat fst;
  ASSERT_EQ(::stat(x.c_str(), &fst), 0);
  EXPECT_LE(std::llabs(static_cast<long long>(st.mtime - fst.st_mtime)), 2);  // DOS time has 2 s steps
  EXPECT_EQ(st.size, 3u);
  zip_discard(z);

  // The out directory does not exist yet, so extraction has to create it along with d and d/sub.
  const std::string out = (tmp.path() / "out").string() + "/";
  ASSERT_TRUE(DeCompress(zip_path, out).ok());
  EXPECT_EQ(ReadFile(out + "d/f.txt"), "in d");
  EXPECT_EQ(ReadFile(out + "d/sub/g.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(ReadFile(out + "x.txt"), "top");
}

TEST(Zip, CompressMissingFileFailsWithoutArchive) {
  TempDir tmp;
  const std::string zip_path = (tmp.path() / "a.zip").string();
  EXPECT_FALSE(Compress({(tmp.path() / "nope").string()}, zip_path).ok());
  EXPECT_FALSE(fs::exists(zip_path));
}

TEST(Zip, TargetInsideTable) {
  struct Case {
    std::string dest, name;
    bool inside;
  };
  // The destination and name are joined as plain text before the check, so a trailing slash
  // matters. "a/../b" under "out/" resolves to out/b and passes, while "a/../../x" climbs to x and
  // fails. A name that resolves to the destination itself, such as "a/..", is refused too.
  const std::vector<Case> cases = {
      {"out/", "/d/f", true},            // names written by Compress start with "/"
      {"out/", "f", true},
      {"out/", "a/../b", true},
      {"out/", "/etc/passwd", true},      // joined: out//etc/passwd
      {"out/", "../x", false},
      {"out/", "a/../../x", false},
      {"out/", "./../x", false},
      {"out/", "", false},
      {"out/", "a/..", false},
      {"out", "/f", true},
      {"out", "x", false},               // outx is a sibling of out
      {"out", "../x", false},            // out../x
      {"", "a.txt", true},
      {"", "/etc/passwd", false},
      {"/tmp/dest/", "../../etc/passwd", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZipTargetInside(c.dest, c.name), c.inside) << c.dest << " + " << c.name;
  }
}

TEST(Zip, DecompressRefusesEscapingEntryAndStops) {
  TempDir tmp;
  const std::string zip_path = (tmp.path() / "evil.zip").string();
  // Entry order matters: the two before "../evil.txt" must be extracted and remain, and the one
  // after it shows that extraction stopped. From out/, the escaping name would land in the
  // temporary directory itself, where the test looks for it.
  WriteArchive(zip_path, {{"ok.txt", "1"}, {"dir/", ""}, {"../evil.txt", "x"}, {"after.txt", "2"}});
  fs::create_directory(tmp.path() / "out");
  const std::string out = (tmp.path() / "out").string() + "/";
  Status s = DeCompress(zip_path, out);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_EQ(ReadFile(out + "ok.txt"), "1");
  EXPECT_TRUE(fs::is_directory(out + "dir"));
  EXPECT_FALSE(fs::exists(tmp.path() / "evil.txt"));
  EXPECT_FALSE(fs::exists(out + "after.txt"));
}

TEST(Zip, DecompressOfMissingArchiveFails) {
  TempDir tmp;
  EXPECT_FALSE(DeCompress((tmp.path() / "none.zip").string(), tmp.str() + "/").ok());
}

}  // namespace
}  // namespace velmora::util
