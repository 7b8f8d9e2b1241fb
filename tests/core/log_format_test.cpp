// The XML side of record formatting: escaping and the <record>/<log> text of an XML log.
// The format letters of line formats are covered in log_test.cpp through FormatRecord.
#include "core/log_format.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log_test_support.h"

namespace velmora::log::internal {
namespace {

using velmora::testing::FixedTime;
using velmora::testing::ScopedZone;

TEST(LogXmlTest, EscapesMarkupAndControlCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;"},
      {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},           // the control characters XML keeps
      {std::string("nul\0bell\x07", 9), "nul\xEF\xBF\xBD" "bell\xEF\xBF\xBD"},
      {"\x1f\x7f", "\xEF\xBF\xBD\x7f"},                         // DEL is allowed in XML 1.0
      {"caf\xC3\xA9", "caf\xC3\xA9"},                           // UTF-8 passes unchanged
      {"&amp;", "&amp;amp;"},                                   // escaping is not idempotent
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    AppendXmlEscaped(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want) << c.in;
  }
}

TEST(LogXmlTest, RecordAndLogHead) {
  ScopedZone zone("XYZ-3");
  const std::source_location where = std::source_location::current();
  const std::string source = "log_format_test.cpp:" + std::to_string(where.line());
  const Record r{Level::kError, FixedTime(), where, "a<b & 'c'\x01"};
  EXPECT_EQ(XmlRecord(r),
            "\t<record level=\"EROR\"><timestamp>2021/03/04 08:06:07 XYZ</timestamp><source>" + source +
                "</source><message>a&lt;b &amp; &apos;c&apos;\\x01</message></record>\n");
  // Line breaks in a message are escaped too: one record stays one line of the file.
  const Record broken{Level::kInfo, FixedTime(), where, "one\r\ntwo\x1b"};
  EXPECT_NE(XmlRecord(broken).find("<message>one\\r\\ntwo\\x1b</message></record>\n"), std::string::npos);
  EXPECT_EQ(XmlLogHead(FixedTime()), "<log created=\"2021/03/04 08:06:07 XYZ\">\n");
  EXPECT_EQ(kXmlLogTail, "</log>\n");
}

}  // namespace
}  // namespace velmora::log::internal
