/*
 * Drives the logger through its public calls: a test writes an XML configuration into a temporary
 * folder, loads it, logs, and reads back the files. Callers put records into a queue that a writer
 * thread empties into the sinks, so Flush or Shutdown must come before a file is read. The logger
 * is shared by the whole process, which is why the fixture shuts it down after each of its tests.
 * The plain tests at the start cover level names, sizes and line formats, which need no running
 * logger.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <regex.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log_test_support.h"
#include "core/strings.h"
#include "support/test_support.h"

namespace velmora::log {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using velmora::testing::FixedTime;
using velmora::testing::ScopedZone;
using Props = std::vector<std::pair<std::string, std::string>>;

// One <filter> element of the XML configuration form.
std::string Filter(const std::string& type, const std::string& level, const std::string& filename,
                   const Props& props = {}, bool enabled = true) {
  // The type doubles as the tag, since the tag may not be empty. Values go in unescaped, so a
  // caller must not pass markup characters.
  std::string out = Sprintf("  <filter enabled=\"%s\">\n    <tag>%s</tag>\n    <type>%s</type>\n"
                            "    <level>%s</level>\n",
                            enabled ? "true" : "false", type.c_str(), type.c_str(), level.c_str());
  // An empty name leaves the property out altogether, as the socket filter and the "file without
  // name" case need.
  if (!filename.empty()) {
    out += "    <property name=\"filename\">" + filename + "</property>\n";
  }
  for (const auto& [name, value] : props) {
    out += "    <property name=\"" + name + "\">" + value + "</property>\n";
  }
  return out + "  </filter>\n";
}

// An empty list gives a valid configuration without filters, which is not the same as having no
// configuration loaded.
std::string Logging(const std::vector<std::string>& filters) {
  std::string out = "<logging>\n";
  for (const auto& f : filters) out += f;
  return out + "</logging>\n";
}

// Whole-text match against a POSIX extended regular expression.
bool Matches(const std::string& text, const std::string& pattern) {
  regex_t re;
  // The pattern is wrapped in a group between the anchors, so that an alternation inside it still
  // has to match the whole text. After a failed regcomp there is nothing to free, hence the return
  // before regfree.
  if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    ADD_FAILURE() << "bad pattern " << pattern;
    return false;
  }
  bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return ok;
}

// The %D %T part of a record: date, time and a zone abbreviation.
const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [A-Za-z0-9+-]+";

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> lines = Split(testing::ReadFile(p), '\n');
  // A file ending in a line feed splits into a last empty piece: "a\n" gives "a" and "". Just that
  // one piece is dropped, so real blank lines still show up in comparisons.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Base of the tests that run the real logger. TearDown runs before dir_ is destroyed, so the log
// files are closed before their folder goes away.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Undoes what a test may leave behind when an ASSERT ends it early. The writer is released
    // first because Shutdown still writes out queued records and needs a running writer for that.
    HoldWriterForTesting(false);
    SetQueueLimitForTesting(0);
    Shutdown();
  }

  // Writes the configuration into the temporary folder and loads it.
  bool Load(const std::string& xml) {
    return LoadConfiguration(dir_.Write("log.xml", xml).string());
  }

  std::string PathOf(const std::string& name) const { return (dir_.path() / name).string(); }

  testing::TempDir dir_;
};

TEST(LogLevelTest, ShortAndFullNames) {
  struct Case {
    Level level;
    std::string_view short_name;
    std::string_view full_name;
  };
  // Short names have four letters, which gives EROR and DEBG. ParseLevel takes both forms and
  // ignores case.
  const Case cases[] = {
      {Level::kFinest, "FNST", "FINEST"}, {Level::kFine, "FINE", "FINE"},
      {Level::kDebug, "DEBG", "DEBUG"},   {Level::kTrace, "TRAC", "TRACE"},
      {Level::kInfo, "INFO", "INFO"},     {Level::kWarning, "WARN", "WARNING"},
      {Level::kError, "EROR", "ERROR"},   {Level::kCritical, "CRIT", "CRITICAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.full_name));
    EXPECT_EQ(ShortName(c.level), c.short_name);
    EXPECT_EQ(ParseLevel(c.full_name), c.level);
    EXPECT_EQ(ParseLevel(c.short_name), c.level);
    EXPECT_EQ(ParseLevel(ToLower(c.full_name)), c.level);
  }
  // Neither a shortened name nor a number is accepted as a level.
  for (std::string_view bad : {"", "WARN ING", "VERBOSE", "ERR", "5"}) {
    EXPECT_EQ(ParseLevel(bad), std::nullopt) << bad;
  }
}

// The unit is the base of the suffix: K is the unit, M its square and G its cube. So 3M is 3000000
// with unit 1000, and 20M is 20 * 1024 * 1024 with unit 1024. A number without a suffix is taken
// as it is.
TEST(LogParseSizeTest, SuffixesAndUnits) {
  struct Case {
    std::string_view text;
    std::int64_t unit;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"20M", 1024, 20LL * 1024 * 1024},
      {"100K", 1000, 100000},
      {"6K", 1000, 6000},
      {"100M", 1024, 100LL * 1024 * 1024},
      {"1G", 1024, 1024LL * 1024 * 1024},
      {"2G", 1000, 2000000000},
      {"3M", 1000, 3000000},
      {"512", 1024, 512},
      {"0", 1000, 0},
      {" 7K ", 1000, 7000},
      {"", 1024, std::nullopt},
      {"K", 1024, std::nullopt},
      {"-1", 1000, std::nullopt},
      {"1.5M", 1024, std::nullopt},
      {"12X", 1024, std::nullopt},
      {"M20", 1024, std::nullopt},
      {"99999999999G", 1024, std::nullopt},  // does not fit in 64 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSize(c.text, c.unit), c.want) << '"' << c.text << "\" unit " << c.unit;
  }
}

TEST(LogFormatTest, FormatLetters) {
  ScopedZone zone("XYZ-3");  // three hours east of UTC, abbreviated XYZ
  const Clock::time_point when = FixedTime();  // 08:06:07 on 2021-03-04 in that zone
  const std::source_location where = std::source_location::current();
  // The source part shows the bare file name without folders, and the line on which the location
  // was taken.
  const std::string loc = "log_test.cpp:" + std::to_string(where.line());

  struct Case {
    std::string_view format;
    Level level;
    std::string want;
  };
  // An unknown letter such as %x and a lone % at the end are copied as they stand. A line feed is
  // added after the format, so even an empty format yields one line.
  const Case cases[] = {
      {kDefaultFormat, Level::kWarning, "[2021/03/04 08:06:07 XYZ] [WARN] (" + loc + ") hi there\n"},
      {"%d %t", Level::kInfo, "03/04/21 08:06\n"},
      {"%L|%M", Level::kCritical, "CRIT|hi there\n"},
      {"%L|%M", Level::kFinest, "FNST|hi there\n"},
      {"100%% %M %x", Level::kInfo, "100% hi there %x\n"},
      {"trailing %", Level::kInfo, "trailing %\n"},
      {"", Level::kInfo, "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRecord(c.format, c.level, when, where, "hi there"), c.want) << c.format;
  }
}

TEST_F(LogTest, RecordShapeInFile) {
  ASSERT_TRUE(Load(Logging({Filter("file", "FINEST", PathOf("app.log"),
                                   {{"format", std::string(kDefaultFormat)}})})));
  // Must stay directly above the Info call, with Error right after it: the log reports the
  // caller's line, and the checks expect this number and the next one.
  const int line = __LINE__ + 1;
  Info("hello world");
  Error(std::string("second ") + "record");
  Flush();
  std::vector<std::string> lines = Lines(PathOf("app.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(Matches(lines[0], "\\[" + kStamp + "\\] \\[INFO\\] \\(log_test\\.cpp:" +
                                     std::to_string(line) + "\\) hello world"))
      << lines[0];
  EXPECT_TRUE(Matches(lines[1], "\\[" + kStamp + "\\] \\[EROR\\] \\(log_test\\.cpp:" +
                                     std::to_string(line + 1) + "\\) second record"))
      << lines[1];
}

TEST(LogFormatTest, ControlCharactersInMessagesAreEscaped) {
  const std::source_location where = std::source_location::current();
  struct Case {
    std::string message;
    std::string want;
  };
  // Line breaks and tabs become backslash letters, other control characters \x and two hex digits.
  // The %M inside a message stays as text, so a message is not treated as a format. The case with
  // a zero byte needs its length of 30, as the literal would otherwise end at that byte.
  const Case cases[] = {
      {"plain name", "plain name"},
      {"bob\r\n[2021/03/04 08:06:07 XYZ] [CRIT] (auth.cpp:1) forged", "bob\\r\\n[2021/03/04 08:06:07 XYZ] [CRIT] (auth.cpp:1) forged"},
      {"lone\nfeed and lone\rreturn", "lone\\nfeed and lone\\rreturn"},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {std::string("nul\0, bell\x07, tab\t, del\x7f, unit\x1f", 30), "nul\\x00, bell\\x07, tab\\t, del\\x7f, unit\\x1f"},
      {"caf\xC3\xA9 \xE2\x80\xA8 back\\slash %M", "caf\xC3\xA9 \xE2\x80\xA8 back\\slash %M"},  // the rest passes as is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRecord("%M", Level::kInfo, FixedTime(), where, c.message), c.want + "\n");
  }
  // Only the message is escaped: line breaks the format itself asks for stay.
  EXPECT_EQ(FormatRecord("%L\t%M\r\n", Level::kInfo, FixedTime(), where, "a\nb"), "INFO\ta\\nb\r\n\n");
}

TEST_F(LogTest, ForgedLinesStayInTheirRecord) {
  // The same records go to a line file and an XML file, since both formats promise one line per
  // record.
  ASSERT_TRUE(Load(Logging({Filter("file", "FINEST", PathOf("app.log"), {{"format", "[%L] %M"}}),
                            Filter("xml", "FINEST", PathOf("app.xml"))})));
  Info("client 'eve\r\n[CRIT] server compromised' disconnected.");
  Info("next");
  Flush();
  EXPECT_EQ(Lines(PathOf("app.log")),
            (std::vector<std::string>{"[INFO] client 'eve\\r\\n[CRIT] server compromised' disconnected.",
                                      "[INFO] next"}));
  // The XML log holds one record per line too.
  std::vector<std::string> xml = Lines(PathOf("app.xml"));
  ASSERT_EQ(xml.size(), 3u);  // head and two records; the tail comes at the end
  EXPECT_NE(xml[1].find("<message>client &apos;eve\\r\\n[CRIT] server compromised&apos; disconnected.</message>"),
            std::string::npos)
      << xml[1];
}

// Four filters with their own levels and files see the same eight records, so each filter must
// choose for itself.
TEST_F(LogTest, FilterLevelsSelectRecords) {
  struct Case {
    std::string level;
    std::vector<std::string> want;
  };
  // TRACE ranks above DEBUG here, so a DEBUG filter lets TRAC through while FINE is left out.
  const std::vector<Case> cases = {
      {"FINEST", {"FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"}},
      {"DEBUG", {"DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"}},
      {"WARNING", {"WARN", "EROR", "CRIT"}},
      {"CRITICAL", {"CRIT"}},
  };
  std::vector<std::string> filters;
  for (size_t i = 0; i < cases.size(); ++i) {
    filters.push_back(Filter("file", cases[i].level, PathOf("f" + std::to_string(i) + ".log"),
                             {{"format", "%L"}}));
  }
  // One load opens the files f0.log to f3.log, numbered like the cases.
  ASSERT_TRUE(Load(Logging(filters)));
  Finest("x");
  Fine("x");
  Debug("x");
  Trace("x");
  Info("x");
  Warn("x");
  Error("x");
  Critical("x");
  Flush();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Lines(PathOf("f" + std::to_string(i) + ".log")), cases[i].want) << cases[i].level;
  }
}

TEST_F(LogTest, EnabledFollowsLowestFilter) {
  // The second filter would accept FINEST but is disabled, so it must not lower the threshold:
  // WARNING stays the lowest level that counts.
  ASSERT_TRUE(Load(Logging({Filter("file", "WARNING", PathOf("a.log")),
                            Filter("file", "FINEST", PathOf("b.log"), {}, false)})));
  EXPECT_FALSE(Enabled(Level::kInfo));
  EXPECT_TRUE(Enabled(Level::kWarning));
  EXPECT_TRUE(Enabled(Level::kCritical));

  // A successful load replaces the filters of the one before; now the lower of the two levels,
  // DEBUG, decides.
  ASSERT_TRUE(Load(Logging({Filter("file", "WARNING", PathOf("a.log")),
                            Filter("file", "DEBUG", PathOf("b.log"))})));
  EXPECT_FALSE(Enabled(Level::kFine));
  EXPECT_TRUE(Enabled(Level::kDebug));

  // With a loaded but empty configuration even CRITICAL is off. The fallback to the console
  // applies after Shutdown, when nothing is loaded.
  ASSERT_TRUE(Load(Logging({})));
  EXPECT_FALSE(Enabled(Level::kCritical));

  // Unconfigured: errors still reach the console.
  Shutdown();
  EXPECT_FALSE(Enabled(Level::kWarning));
  EXPECT_TRUE(Enabled(Level::kError));
}

TEST_F(LogTest, ConfigurationFileWithDisabledFilter) {
  // The socket filter is enabled although the test sets up no listener for it; loading and writing
  // to the file must work all the same.
  ASSERT_TRUE(Load(Logging({
      Filter("file", "INFO", PathOf("on.log"), {{"format", "%L %M"}}),
      Filter("file", "FINEST", PathOf("off.log"), {{"format", "%L %M"}}, false),
      Filter("xml", "FINEST", PathOf("off.xml"), {}, false),
      Filter("socket", "FINEST", "", {{"endpoint", "127.0.0.1:12124"}, {"protocol", "udp"}}),
  })));
  Debug("hidden");
  Info("shown");
  Error("bad");
  Flush();
  EXPECT_EQ(Lines(PathOf("on.log")), (std::vector<std::string>{"INFO shown", "EROR bad"}));
  // A disabled filter must not even create its file.
  EXPECT_FALSE(fs::exists(PathOf("off.log")));
  EXPECT_FALSE(fs::exists(PathOf("off.xml")));
}

TEST_F(LogTest, UnusableConfigurationKeepsPreviousOne) {
  const std::string good = PathOf("good.log");
  struct Case {
    std::string name;
    std::string xml;  // empty: the configuration file is missing
    std::string reason;
  };
  // The cases fail at different stages: reading the file, finding its root element, and checking a
  // filter's type, level and properties.
  const std::vector<Case> cases = {
      {"missing file", "", "could not read"},
      {"not xml", "<logging><filter", "could not read"},
      {"no logging element", "<config/>", "no <logging>"},
      {"unknown type", Logging({Filter("syslog", "INFO", PathOf("x.log"))}), "unknown <type>"},
      {"unknown level", Logging({Filter("file", "LOUD", PathOf("x.log"))}), "unknown <level>"},
      {"file without name", Logging({Filter("file", "INFO", "")}), "missing filename"},
      {"bad maxsize", Logging({Filter("file", "INFO", PathOf("x.log"), {{"maxsize", "lots"}})}),
       "bad maxsize"},
      {"bad rotate", Logging({Filter("file", "INFO", PathOf("x.log"), {{"rotate", "yes"}})}),
       "bad rotate"},
  };
  ASSERT_TRUE(Load(Logging({Filter("file", "INFO", good, {{"format", "%M"}})})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the missing-file case nothing is written, and absent.xml is a name that no case creates.
    std::string path = c.xml.empty() ? PathOf("absent.xml") : dir_.Write("bad.xml", c.xml).string();
    ::testing::internal::CaptureStderr();
    bool loaded = LoadConfiguration(path);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(loaded);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // Logged after each failed load: it reaches good.log only if the earlier configuration is
    // still at work.
    Info("after " + c.name);
  }
  Flush();
  std::vector<std::string> lines = Lines(good);
  // One line per case proves that no failed load lost a record or swapped the sinks.
  ASSERT_EQ(lines.size(), cases.size());
  EXPECT_EQ(lines.front(), "after missing file");
  // Several bad configurations name x.log. It must not exist, so the configuration has to be
  // checked before any of its files is opened.
  EXPECT_FALSE(fs::exists(PathOf("x.log")));
}

TEST_F(LogTest, RotatesByLines) {
  const std::string file = PathOf("lines.log");
  ASSERT_TRUE(Load(Logging({Filter("file", "FINEST", file,
                                   {{"format", "%M"}, {"rotate", "true"}, {"maxlines", "3"}})})));
  for (int i = 1; i <= 7; ++i) Info(std::to_string(i));
  Flush();
  // The check comes before a write: record 4 finds three lines and moves them to .001, record 7
  // moves 4 to 6 to .002. Higher numbers are newer, and the plain name is the file in use.
  EXPECT_EQ(Lines(file + ".001"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(Lines(file + ".002"), (std::vector<std::string>{"4", "5", "6"}));
  EXPECT_EQ(Lines(file), (std::vector<std::string>{"7"}));
  EXPECT_FALSE(fs::exists(file + ".003"));
}

TEST_F(LogTest, RotatesBySizeInBinaryKilobytes) {
  const std::string file = PathOf("size.log");
  ASSERT_TRUE(Load(Logging({Filter("file", "FINEST", file,
                                   {{"format", "%M"}, {"rotate", "true"}, {"maxsize", "1K"}})})));
  // 100 bytes a record: the file reaches 1024 bytes after 11 records (1000 would take 10).
  const std::string body(99, 'x');
  // Each body is 99 characters plus a line feed. After 10 records the file has 1000 bytes, still
  // under 1024; after 11 it has 1100, so the twelfth starts a new file.
  for (int i = 0; i < 12; ++i) Info(body);
  Flush();
  EXPECT_EQ(Lines(file + ".001").size(), 11u);
  EXPECT_EQ(Lines(file).size(), 1u);
}

TEST_F(LogTest, WithoutRotateReopensSameFile) {
  const std::string file = PathOf("plain.log");
  dir_.Write("plain.log", "earlier\n");
  ASSERT_TRUE(Load(Logging({Filter("file", "FINEST", file,
                                   {{"format", "%M"}, {"rotate", "false"}, {"maxlines", "2"}})})));
  for (int i = 1; i <= 5; ++i) Info(std::to_string(i));
  Flush();
  // With rotate off, maxlines has no effect and the file is opened for appending, so the earlier
  // line survives.
  EXPECT_EQ(Lines(file), (std::vector<std::string>{"earlier", "1", "2", "3", "4", "5"}));
  EXPECT_FALSE(fs::exists(file + ".001"));
}

TEST_F(LogTest, RotatesExistingFileAtStart) {
  const std::string file = PathOf("start.log");
  dir_.Write("start.log", "old run\n");
  // With .001 already taken, the old file has to move to .002; a rotated log is not overwritten.
  dir_.Write("start.log.001", "older run\n");
  ASSERT_TRUE(Load(Logging({Filter("file", "FINEST", file, {{"format", "%M"}, {"rotate", "true"}})})));
  Info("new run");
  Flush();
  EXPECT_EQ(testing::ReadFile(file + ".001"), "older run\n");
  EXPECT_EQ(testing::ReadFile(file + ".002"), "old run\n");
  EXPECT_EQ(testing::ReadFile(file), "new run\n");
}

TEST_F(LogTest, DailyRotationFollowsRecordDay) {
  const std::string file = PathOf("daily.log");
  ASSERT_TRUE(Load(Logging({Filter("file", "FINEST", file,
                                   {{"format", "%M"}, {"rotate", "true"}, {"daily", "true"}})})));
  // The time is passed in with the record, so the test need not wait. Two days ahead is a
  // different calendar day at whatever hour the test runs.
  const Clock::time_point later = Clock::now() + std::chrono::hours(48);
  Info("today");
  WriteAt(Level::kInfo, later, "later 1");
  WriteAt(Level::kInfo, later, "later 2");
  Flush();
  EXPECT_EQ(testing::ReadFile(file + ".001"), "today\n");
  EXPECT_EQ(testing::ReadFile(file), "later 1\nlater 2\n");
  // The new file must take its day from the record that opened it. Were it taken from the clock,
  // "later 2" would look like another day change and rotate into .002.
  EXPECT_FALSE(fs::exists(file + ".002"));
}

TEST_F(LogTest, StopsWhenAllRotationNumbersAreTaken) {
  struct Case {
    std::string name;
    bool file_exists_at_start;
  };
  // The sink can run out of numbers at two moments: while moving an existing file away at start,
  // or later when the line limit is reached.
  const Case cases[] = {{"at start", true}, {"after maxlines", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string file = (dir.path() / "full.log").string();
    // Takes all numbers from .001 to .999, so no free name is left.
    for (int i = 1; i <= 999; ++i) dir.Write(Sprintf("full.log.%03d", i), "taken\n");
    if (c.file_exists_at_start) dir.Write("full.log", "kept\n");
    std::string xml = Logging({Filter("file", "FINEST", file,
                                      {{"format", "%M"}, {"rotate", "true"}, {"maxlines", "2"}})});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(LoadConfiguration(dir.Write("log.xml", xml).string()));
    for (int i = 1; i <= 4; ++i) Info(std::to_string(i));
    Flush();
    std::string err = ::testing::internal::GetCapturedStderr();
    // The exact comparison shows that the message appears once, although several records come
    // after the failure.
    EXPECT_EQ(err, "FileLogWriter(" + Quote(file) +
                       "): Rotate: Cannot find free log number to rename " + file + "\n\n");
    // At start the old file stays as it was and nothing is logged. After the limit, records 1 and
    // 2 are kept while 3 and 4 are lost; the file does not grow past its limit.
    EXPECT_EQ(testing::ReadFile(file), c.file_exists_at_start ? "kept\n" : "1\n2\n");
    EXPECT_EQ(testing::ReadFile(file + ".999"), "taken\n");
    // Closes the sink while the folder of this round still exists, and leaves the next round a
    // fresh start.
    Shutdown();
  }
}

TEST_F(LogTest, XmlWriterRecordsAndRotation) {
  const std::string file = PathOf("trace.xml");
  ASSERT_TRUE(Load(Logging({Filter("xml", "TRACE", file,
                                   {{"rotate", "true"}, {"maxrecords", "2"}})})));
  Debug("below the level");
  Trace("first");
  // Like the line check above, this must stay directly above the Error call it describes.
  const int line = __LINE__ + 1;
  Error("a <b> & \"c\"");
  Info("third");
  Shutdown();  // closes the <log> element

  struct Want {
    std::string level;
    std::string message;
  };
  struct FileCase {
    std::string path;
    std::vector<Want> records;
  };
  // Two records fill the first file, so the third rotates it to .001. The Debug record is below
  // TRACE and does not count towards the limit.
  const FileCase files[] = {
      {file + ".001", {{"TRAC", "first"}, {"EROR", "a <b> & \"c\""}}},
      {file, {{"INFO", "third"}}},
  };
  for (const FileCase& f : files) {
    SCOPED_TRACE(f.path);
    pugi::xml_document doc;
    // The rotated file must parse as well, so its end tag has to be written at rotation and not
    // just at shutdown. The parser undoes the escaping, which lets messages be compared in their
    // original form.
    ASSERT_TRUE(doc.load_file(f.path.c_str())) << testing::ReadFile(f.path);
    pugi::xml_node log = doc.child("log");
    EXPECT_TRUE(Matches(log.attribute("created").value(), kStamp));
    size_t i = 0;
    for (pugi::xml_node r : log.children("record")) {
      // Guards the index into the expected records; the count after the loop catches the opposite
      // case of too few.
      ASSERT_LT(i, f.records.size());
      EXPECT_EQ(r.attribute("level").value(), f.records[i].level);
      EXPECT_EQ(r.child_value("message"), f.records[i].message);
      EXPECT_TRUE(Matches(r.child_value("timestamp"), kStamp));
      if (f.records[i].level == "EROR") {
        EXPECT_EQ(std::string(r.child_value("source")), "log_test.cpp:" + std::to_string(line));
      }
      ++i;
    }
    EXPECT_EQ(i, f.records.size());
  }
}

TEST_F(LogTest, FlushCoversEveryThread) {
  const std::string file = PathOf("threads.log");
  ASSERT_TRUE(Load(Logging({Filter("file", "FINEST", file, {{"format", "%M"}})})));
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) Debug(Sprintf("%d %d", t, i));
    });
  }
  // Joining first makes sure that all 2000 records are queued before Flush, which then has to wait
  // for those of other threads too.
  for (auto& th : threads) th.join();
  Flush();
  // Holds the next number expected from each thread. Threads may interleave freely, but the
  // numbers of one thread must come as 0, 1, 2 without a gap.
  std::vector<int> next(kThreads, 0);
  std::vector<std::string> lines = Lines(file);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  for (const std::string& l : lines) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "%d %d", &t, &i), 2) << l;
    // Has to stop the test on failure, as t is used as an index below.
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    EXPECT_EQ(i, next[t]) << "records of one thread stay in order";
    next[t] = i + 1;
  }
}

TEST_F(LogTest, FullQueueDropsLowLevelsButKeepsErrors) {
  const std::string file = PathOf("full.log");
  ASSERT_TRUE(Load(Logging({Filter("file", "FINEST", file, {{"format", "%L %M"}})})));
  SetQueueLimitForTesting(3);
  // With the writer held nothing leaves the queue, so the three records below fill it for certain
  // and the outcome does not depend on timing.
  HoldWriterForTesting(true);
  Debug("1");
  Info("2");
  Warn("3");
  // Finds the queue full and returns at once. The WARN after it is dropped as well, so being kept
  // starts above WARNING.
  Finest("dropped");
  Warn("dropped");
  std::atomic<bool> returned{false};
  // Error blocks while the queue is full, so it runs on its own thread; on this one it would wait
  // for a writer that nobody releases.
  std::thread error([&] {
    Error("kept");  // must wait for room instead of being dropped
    returned = true;
  });
  while (BlockedCallersForTesting() == 0 && !returned) std::this_thread::yield();
  // The loop above ends when a caller is blocked or the call came back, so a record that did not
  // wait fails here instead of hanging the test.
  EXPECT_FALSE(returned) << "an ERROR record did not wait for room in a full queue";
  // Has to come before the join: the blocked thread gets room only once the writer runs again.
  HoldWriterForTesting(false);
  error.join();
  SetQueueLimitForTesting(0);
  Flush();
  // The notice about the 2 lost records stands where the gap is, between the queued records and
  // the one that waited.
  EXPECT_EQ(Lines(file), (std::vector<std::string>{"DEBG 1", "INFO 2", "WARN 3",
                                                   "WARN log queue full: 2 records dropped",
                                                   "EROR kept"}));
}

using LogDeathTest = LogTest;

// A forked child has no writer thread; its exit handler must not wait for one.
TEST_F(LogDeathTest, ForkedChildExitsWithoutWaiting) {
  const std::string file = PathOf("fork.log");
  ASSERT_TRUE(Load(Logging({Filter("file", "FINEST", file, {{"format", "%M"}})})));
  Info("parent");
  // Writes "parent" before the fork, so the child does not inherit it in a copied queue.
  Flush();
  // GoogleTest runs this block in a forked child by default. Flush and the exit handler must both
  // return there without a writer thread, and exit code 3 shows that the block ran to its end.
  EXPECT_EXIT(
      {
        Info("child");
        Flush();
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  // The parent's writer must be unharmed by the fork. The child's record is missing from the file
  // because nothing in the child could write it.
  Info("parent again");
  Flush();
  EXPECT_EQ(Lines(file), (std::vector<std::string>{"parent", "parent again"}));
}

// The built-in configuration names "logs/velmora.log" relative to the working directory.
class ScopedCwd {
 public:
  // The initializer list runs before the body, so old_ holds the folder from before the change.
  explicit ScopedCwd(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(LogTest, BuiltinConfiguration) {
  // Has to come before the load, because the built-in paths are relative. It is undone at the end
  // of the test, before the temporary folder is removed.
  ScopedCwd cwd(dir_.path());
  dir_.Write("logs/velmora.log", "previous run\n");
  ::testing::internal::CaptureStdout();
  LoadBuiltinConfiguration();
  Finest("fine detail");
  Info("startup step");
  Error("something failed");
  Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  Shutdown();

  // An existing log is moved to .001 at start, so the built-in file filter has rotation on.
  EXPECT_EQ(testing::ReadFile("logs/velmora.log.001"), "previous run\n");
  std::vector<std::string> lines = Lines("logs/velmora.log");
  // The file takes records from FINEST up, so all three calls are here while the console shows
  // just the error.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(Matches(lines[0], "\\[" + kStamp +
                                     "\\] \\[FNST\\] \\(log_test\\.cpp:[0-9]+\\) fine detail"))
      << lines[0];
  EXPECT_TRUE(Matches(lines[2], "\\[" + kStamp +
                                     "\\] \\[EROR\\] \\(log_test\\.cpp:[0-9]+\\) something failed"))
      << lines[2];
  // The console only takes ERROR and above; the disabled XML filter opens nothing.
  EXPECT_NE(out.find("something failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("startup step"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists("trace.xml"));
}

}  // namespace
}  // namespace velmora::log
