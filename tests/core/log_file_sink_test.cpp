// The file sink below the queue: rotation names and triggers as pure functions, and the
// sink itself on a temporary folder. Rotation through the whole logger is in log_test.cpp.
#include "core/log_file_sink.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/strings.h"
#include "support/test_support.h"

namespace velmora::log::internal {
namespace {

namespace fs = std::filesystem;

TEST(LogFileSinkTest, RotatedNames) {
  struct Case {
    int n;
    std::string want;
  };
  // Numbers are padded to three digits, so sorting the names by text also sorts them by number up
  // to 999.
  const Case cases[] = {{1, "app.log.001"}, {42, "app.log.042"}, {999, "app.log.999"}};
  for (const Case& c : cases) EXPECT_EQ(RotatedName("app.log", c.n), c.want) << c.n;
}

TEST(LogFileSinkTest, FirstFreeRotatedName) {
  std::set<std::string> all;
  for (int n = 1; n <= kMaxRotatedFiles; ++n) all.insert(RotatedName("f", n));
  std::set<std::string> all_but_last = all;
  // The erased literal ties the test to a limit of 999: with another kMaxRotatedFiles, f.999 would
  // not be the last name.
  all_but_last.erase("f.999");
  struct Case {
    std::string name;
    std::set<std::string> taken;
    std::optional<std::string> want;
  };
  // The search takes the lowest free number and not the one after the highest, so with .002 and
  // .003 taken it returns .001. With every number taken it returns nothing and does not reuse a
  // name.
  const std::vector<Case> cases = {
      {"none taken", {}, "f.001"},
      {"first two taken", {"f.001", "f.002"}, "f.003"},
      {"a gap is filled first", {"f.002", "f.003"}, "f.001"},
      {"only the last is free", all_but_last, "f.999"},
      {"every number taken", all, std::nullopt},
  };
  for (const Case& c : cases) {
    // Counts the probes, so that a search running past the last number is caught even when its
    // result is right.
    int asked = 0;
    std::optional<std::string> got = FirstFreeRotatedName("f", [&](const std::string& name) {
      ++asked;
      return c.taken.count(name) > 0;
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(asked, kMaxRotatedFiles) << c.name;
  }
}

// The check looks at what the file already holds. Reaching a limit is enough: with a limit of 3
// records, 2 are not due and 3 are; with 100 bytes, 99 are not due and 100 are.
TEST(LogFileSinkTest, RotationDue) {
  FileSinkOptions limits;
  limits.max_records = 3;
  limits.max_bytes = 100;
  FileSinkOptions daily;
  daily.daily = true;
  // Default options have zero limits and no daily rotation, so even 2^40 bytes and a jump from day
  // 1 to day 9 leave the file in place.
  const FileSinkOptions unlimited;
  struct Case {
    std::string name;
    const FileSinkOptions* options;
    int64_t records, bytes;
    int open_day, record_day;
    bool want;
  };
  const Case cases[] = {
      {"below both limits", &limits, 2, 99, 1, 1, false},
      {"records reach the limit", &limits, 3, 0, 1, 1, true},
      {"bytes reach the limit", &limits, 0, 100, 1, 1, true},
      {"a day change without daily", &limits, 0, 0, 1, 2, false},
      {"a day change with daily", &daily, 0, 0, 1, 2, true},
      {"same day with daily", &daily, 5000, 1 << 30, 7, 7, false},
      {"zero limits mean none", &unlimited, 1 << 30, 1LL << 40, 1, 9, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RotationDue(*c.options, c.records, c.bytes, c.open_day, c.record_day), c.want) << c.name;
  }
}

TEST(LogFileSinkTest, OptionsTakeTheRecordLimitOfTheirKind) {
  FilterSpec f;
  f.filename = "x.log";
  f.format = "%M";
  f.rotate = true;
  f.daily = true;
  f.maxsize = 10;
  // maxlines and maxrecords both end up in max_records, chosen by the type. The values 5 and 7
  // differ so that a mix-up shows.
  f.maxlines = 5;
  f.maxrecords = 7;
  f.type = "file";
  FileSinkOptions lines = FileSinkOptionsOf(f);
  EXPECT_FALSE(lines.xml);
  EXPECT_EQ(lines.max_records, 5);
  EXPECT_EQ(lines.max_bytes, 10);
  EXPECT_EQ(lines.filename, "x.log");
  EXPECT_EQ(lines.format, "%M");
  EXPECT_TRUE(lines.rotate);
  EXPECT_TRUE(lines.daily);
  f.type = "xml";
  FileSinkOptions xml = FileSinkOptionsOf(f);
  EXPECT_TRUE(xml.xml);
  EXPECT_EQ(xml.max_records, 7);
}

TEST(LogFileSinkTest, UnopenableFileIsReportedAndWritesNothing) {
  velmora::testing::TempDir dir;
  dir.Write("plain", "a file, not a folder\n");
  FileSinkOptions o;
  // The path runs through a regular file, so opening fails with "Not a directory" whatever rights
  // the test runs with.
  o.filename = (dir.path() / "plain" / "x.log").string();
  FileSink sink(Level::kFinest, o);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sink.Start());
  // Writing and flushing after a failed Start must do nothing and add no second message, which the
  // exact comparison of the output below proves.
  sink.Write(Record{Level::kError, Clock::now(), std::source_location::current(), "lost"});
  sink.Flush();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "FileLogWriter(" + Quote(o.filename) + "): Not a directory\n");
  EXPECT_EQ(velmora::testing::ReadFile(dir.path() / "plain"), "a file, not a folder\n");
}

TEST(LogFileSinkTest, XmlFileIsOneLogElement) {
  velmora::testing::TempDir dir;
  FileSinkOptions o;
  o.filename = (dir.path() / "trace.xml").string();
  o.xml = true;
  // The record is kept outside the block so that XmlRecord can format the same time and source
  // line again for comparison.
  const Record r{Level::kTrace, Clock::now(), std::source_location::current(), "one"};
  {
    // The inner scope matters: the end tag is written when the sink is destroyed, so the file is
    // complete only after the brace.
    FileSink sink(Level::kTrace, o);
    ASSERT_TRUE(sink.Start());
    sink.Write(r);
  }  // closing writes the end tag
  std::vector<std::string> lines = Split(velmora::testing::ReadFile(o.filename), '\n');
  ASSERT_EQ(lines.size(), 4u);  // head, record, tail, and the empty rest after the last line feed
  // The sink stamps the head with its own time, so just the start of the line can be compared.
  EXPECT_TRUE(lines[0].starts_with("<log created=\"")) << lines[0];
  // Split removed the line feed, so it is put back before comparing with the full record text.
  EXPECT_EQ(lines[1] + "\n", XmlRecord(r));
  EXPECT_EQ(lines[2] + "\n", kXmlLogTail);
  EXPECT_EQ(lines[3], "");
}

}  // namespace
}  // namespace velmora::log::internal
