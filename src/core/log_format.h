// The log record and how it becomes text: level names, the format letters of a filter's
// format (log4go-compatible) and the <record> element of an XML log. Internal to the
// logger (core/log.h is the public header). Pure and thread-safe, except that local time
// follows the process's TZ as of the last tzset().
#pragma once

#include <chrono>
#include <ctime>
#include <source_location>
#include <string>
#include <string_view>

#include "core/log.h"

namespace velmora::log::internal {

using Clock = std::chrono::system_clock;

// One log call, as queued for the writer thread.
struct Record {
  Level level = Level::kInfo;
  Clock::time_point when;
  std::source_location where;
  std::string message;
};

// when in the local time zone.
std::tm LocalTime(Clock::time_point when);

// Appends the record laid out by format to out (see FormatRecord in core/log.h; no line feed
// is added). The time is converted only when the format uses it.
void AppendFormatted(std::string& out, std::string_view format, Level level, Clock::time_point when,
                     const std::source_location& where, std::string_view message);

// Appends text with its control characters (C0 and DEL) written as escapes: \r, \n, \t and
// \xHH for the others. A message is written this way wherever a record becomes text, so a
// value taken from a request (a client name, a header) can neither start a line that looks
// like a record of its own nor send terminal control sequences to whoever reads the log.
void AppendControlEscaped(std::string& out, std::string_view text);

// Appends text as XML character data or attribute value: the five special characters as
// entities, control characters that XML 1.0 cannot carry as U+FFFD.
void AppendXmlEscaped(std::string& out, std::string_view text);

// The line an XML log holds for r: a tab, <record level="LEVL"> with <timestamp> (%D %T),
// <source> (%S) and <message> (control characters escaped as for %M, then XML-escaped), a
// line feed.
std::string XmlRecord(const Record& r);

// The opening line of an XML log made at when: <log created="%D %T">.
std::string XmlLogHead(Clock::time_point when);

// The closing line of an XML log.
inline constexpr std::string_view kXmlLogTail = "</log>\n";

}  // namespace velmora::log::internal
