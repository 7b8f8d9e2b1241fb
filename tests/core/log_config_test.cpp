// Reading the XML configuration form into filters, below the logger that applies them.
// What an unusable file does to a running logger is covered in log_test.cpp.
#include "core/log_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/strings.h"
#include "support/test_support.h"

namespace velmora::log::internal {
namespace {

// Case and surrounding blanks do not matter, but the whole word must match, so truex is refused.
// An empty optional keeps a bad value apart from a plain false.
TEST(LogConfigTest, ParseBool) {
  struct Case {
    std::string_view text;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"true", true}, {"TRUE", true}, {" False ", false}, {"false", false},
      {"", std::nullopt}, {"yes", std::nullopt}, {"1", std::nullopt}, {"truex", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBool(c.text), c.want) << '"' << c.text << '"';
}

// The file has six filters and four come back. The disabled one and the one with enabled="yes",
// which is no boolean, are dropped before their bad types and levels are looked at.
TEST(LogConfigTest, FiltersAndTheirProperties) {
  velmora::testing::TempDir dir;
  const std::string path = dir.Write("log.xml", R"(<logging>
  <filter enabled="true">
    <tag>stdout</tag><type> Console </type><level>warning</level>
    <property name="format">  %L %M  </property>
  </filter>
  <filter enabled="false">
    <tag>skipped unchecked</tag><type>nonsense</type><level>LOUD</level>
  </filter>
  <filter enabled="TRUE">
    <tag>file</tag><type>file</type><level>FNST</level>
    <property name="filename"> logs/app.log </property>
    <property name="Rotate">TRUE</property>
    <property name="daily">false</property>
    <property name="maxsize">2M</property>
    <property name="maxlines">3K</property>
  </filter>
  <filter enabled="true">
    <tag>xmllog</tag><type>xml</type><level>TRACE</level>
    <property name="filename">trace.xml</property>
    <property name="maxsize">1K</property>
    <property name="maxrecords">2K</property>
    <property name="colour">blue</property>
  </filter>
  <filter enabled="true">
    <tag>net</tag><type>socket</type><level>INFO</level>
    <property name="endpoint">127.0.0.1:12124</property><property name="protocol">udp</property>
  </filter>
  <filter enabled="yes"><tag>not enabled</tag><type>bogus</type><level>x</level></filter>
</logging>
)").string();
  ::testing::internal::CaptureStderr();
  std::optional<std::vector<FilterSpec>> filters = ReadConfiguration(path);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(filters.has_value()) << err;
  // Comparing the whole output also proves that the dropped filters caused no message. The number
  // counts elements in file order, dropped ones included: the xml filter is the third result but
  // filter 4. An unknown property is a mere warning and the load goes on.
  EXPECT_EQ(err, "LoadConfiguration: Warning: " + velmora::Quote(path) + ": filter 4: unknown property \"colour\"\n");
  ASSERT_EQ(filters->size(), 4u);

  const FilterSpec& console = (*filters)[0];
  EXPECT_TRUE(console.enabled);
  EXPECT_EQ(console.tag, "stdout");
  // The type is trimmed and lowered, from " Console " to "console", so later code can compare it
  // directly.
  EXPECT_EQ(console.type, "console");
  EXPECT_EQ(console.level, Level::kWarning);
  EXPECT_EQ(console.format, "  %L %M  ");  // blanks at the ends of a format are kept

  const FilterSpec& file = (*filters)[1];
  EXPECT_EQ(file.type, "file");
  // Levels are accepted by short name too: FNST is the same as FINEST.
  EXPECT_EQ(file.level, Level::kFinest);
  EXPECT_EQ(file.filename, "logs/app.log");
  // This filter sets no format, so it gets the default one.
  EXPECT_EQ(file.format, kDefaultFormat);
  // Property names match without regard to case: the file says Rotate.
  EXPECT_TRUE(file.rotate);
  EXPECT_FALSE(file.daily);
  EXPECT_EQ(file.maxsize, 2 * 1024 * 1024);  // sizes count in binary units
  EXPECT_EQ(file.maxlines, 3000);            // record counts in decimal ones

  const FilterSpec& xml = (*filters)[2];
  EXPECT_EQ(xml.type, "xml");
  EXPECT_EQ(xml.level, Level::kTrace);
  // One filter shows both units: maxsize 1K is 1024 bytes, maxrecords 2K is 2000 records.
  EXPECT_EQ(xml.maxsize, 1024);
  EXPECT_EQ(xml.maxrecords, 2000);
  // Rotation stays off unless the filter asks for it.
  EXPECT_FALSE(xml.rotate);

  // Nothing was printed for this filter, so endpoint and protocol count as known properties.
  EXPECT_EQ((*filters)[3].type, "socket");
  EXPECT_EQ((*filters)[3].level, Level::kInfo);
}

// Reading goes on after an error, so one run shows what is wrong in several filters. The disabled
// first filter has no filename, yet it is not reported and still takes number 1.
TEST(LogConfigTest, EveryProblemIsReportedWithItsFilterNumber) {
  velmora::testing::TempDir dir;
  const std::string path = dir.Write("log.xml", R"(<logging>
  <filter enabled="false"><tag>off</tag><type>file</type><level>INFO</level></filter>
  <filter enabled="true"><tag>a</tag><type>file</type><level>LOUD</level>
    <property name="filename">a.log</property></filter>
  <filter enabled="true"><tag></tag><type>xml</type><level>INFO</level>
    <property name="maxrecords">many</property></filter>
</logging>
)").string();
  ::testing::internal::CaptureStderr();
  std::optional<std::vector<FilterSpec>> filters = ReadConfiguration(path);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // An error rejects the file as a whole; the caller gets no partial list that it might apply by
  // mistake.
  EXPECT_FALSE(filters.has_value());
  const std::string prefix = "LoadConfiguration: Error: " + velmora::Quote(path) + ": ";
  // Messages come in file order. Within filter 3 the missing filename is reported last, after the
  // bad maxrecords value.
  EXPECT_EQ(err, prefix + "filter 2: unknown <level> \"LOUD\"\n" +  //
                     prefix + "filter 3: missing <tag>\n" +         //
                     prefix + "filter 3: bad maxrecords value \"many\"\n" +
                     prefix + "filter 3: missing filename property\n");
}

TEST(LogConfigTest, BuiltinFiltersOpenConsoleAndFileOnly) {
  std::vector<FilterSpec> filters = BuiltinFilters();
  std::vector<std::string> enabled;
  // The built-in list may hold disabled entries, so the enabled ones are picked out. A console
  // filter has no filename, which leaves "console:" with nothing after the colon.
  for (const FilterSpec& f : filters) {
    if (f.enabled) enabled.push_back(f.type + ":" + f.filename);
  }
  EXPECT_EQ(enabled, (std::vector<std::string>{"console:", "file:logs/velmora.log"}));
  // This is the fallback for a logger with no configuration loaded: errors still reach the console
  // and no file is opened.
  std::vector<FilterSpec> unconfigured = UnconfiguredFilters();
  ASSERT_EQ(unconfigured.size(), 1u);
  EXPECT_EQ(unconfigured[0].type, "console");
  EXPECT_EQ(unconfigured[0].level, Level::kError);
}

}  // namespace
}  // namespace velmora::log::internal
