/*
 * Turns the parts of a log record into text, either a formatted line or XML. AppendFormatted is
 * the one place that interprets format letters: FormatRecord adds a line feed to its result, while
 * XmlRecord and XmlLogHead call it with fixed formats and pass what it made through the XML
 * escaping. A message goes through AppendControlEscaped on both paths, so a line feed inside it
 * cannot split the record. The Append functions add to the caller's string and leave what it
 * already holds.
 */
#include "core/log_format.h"

#include <cstdio>
#include <iterator>

#include "core/strings.h"

namespace velmora::log {
namespace {

// Both tables are indexed by the numeric value of Level, so their order must follow the enum. They
// must also stay equally long, since ParseLevel uses one index for both.
constexpr std::string_view kShortNames[] = {"FNST", "FINE", "DEBG", "TRAC",
                                            "INFO", "WARN", "EROR", "CRIT"};
constexpr std::string_view kFullNames[] = {"FINEST", "FINE",    "DEBUG", "TRACE",
                                           "INFO",   "WARNING", "ERROR", "CRITICAL"};

// A null path counts as empty, and a path without a slash comes back whole; "src/core/log.cpp"
// gives "log.cpp".
std::string_view BaseName(const char* path) {
  std::string_view p = path == nullptr ? "" : path;
  size_t slash = p.find_last_of('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string_view ShortName(Level level) {
  size_t i = static_cast<size_t>(level);
  // A negative level becomes a huge index in the unsigned cast, so this single comparison catches
  // values out of range on either side.
  return i < std::size(kShortNames) ? kShortNames[i] : std::string_view("????");
}

// The index of the matching name is the level: "warn" matches the short name at index 5, the same
// slot as "WARNING".
std::optional<Level> ParseLevel(std::string_view name) {
  name = TrimSpace(name);
  for (size_t i = 0; i < std::size(kFullNames); ++i) {
    if (EqualsIgnoreCase(name, kFullNames[i]) || EqualsIgnoreCase(name, kShortNames[i])) {
      return static_cast<Level>(i);
    }
  }
  return std::nullopt;
}

std::string FormatRecord(std::string_view format, Level level, std::chrono::system_clock::time_point when,
                         const std::source_location& where, std::string_view message) {
  std::string out;
  out.reserve(format.size() + message.size() + 48);
  internal::AppendFormatted(out, format, level, when, where, message);
  out += '\n';
  return out;
}

namespace internal {

std::tm LocalTime(Clock::time_point when) {
  std::time_t t = Clock::to_time_t(when);
  std::tm tm{};
  // localtime_r fills the caller's struct, so concurrent calls do not share a result buffer as
  // they would with localtime.
  localtime_r(&t, &tm);
  return tm;
}

void AppendFormatted(std::string& out, std::string_view format, Level level, Clock::time_point when,
                     const std::source_location& where, std::string_view message) {
  // The time is converted once, and only when the format uses it.
  std::tm tm{};
  bool have_tm = false;
  auto local = [&]() -> const std::tm& {
    if (!have_tm) {
      tm = LocalTime(when);
      have_tm = true;
    }
    return tm;
  };
  char buf[64];
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' that ends the format has no letter after it and is copied as it stands, which also
    // keeps the read of the next character in bounds.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    // The letter is consumed here, so "%%D" gives a literal "%D" and not a date.
    char letter = format[++i];
    switch (letter) {
      case 'D': {
        const std::tm& t = local();
        std::snprintf(buf, sizeof buf, "%04d/%02d/%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        out += buf;
        break;
      }
      case 'T': {
        const std::tm& t = local();
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d %s", t.tm_hour, t.tm_min, t.tm_sec,
                      t.tm_zone == nullptr ? "" : t.tm_zone);
        out += buf;
        break;
      }
      case 'd': {
        const std::tm& t = local();
        // tm_year counts from 1900: 2024 is stored as 124, and (124 + 1900) % 100 prints 24.
        std::snprintf(buf, sizeof buf, "%02d/%02d/%02d", t.tm_mon + 1, t.tm_mday, (t.tm_year + 1900) % 100);
        out += buf;
        break;
      }
      case 't': {
        const std::tm& t = local();
        std::snprintf(buf, sizeof buf, "%02d:%02d", t.tm_hour, t.tm_min);
        out += buf;
        break;
      }
      case 'L':
        out += ShortName(level);
        break;
      case 'S':
        out += BaseName(where.file_name());
        out += ':';
        out += std::to_string(where.line());
        break;
      case 'M':
        AppendControlEscaped(out, message);
        break;
      case '%':
        out += '%';
        break;
      default:  // not a format letter: kept as written
        out += '%';
        out += letter;
        break;
    }
  }
}

void AppendControlEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    // Plain char may be signed; without this cast the bytes of UTF-8 sequences, 0x80 and up, could
    // compare below 0x20 and be escaped as controls.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // The high half comes first: byte 0x1b gives digits 1 and b, written as \x1b.
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
}

void AppendXmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Tab, line feed and carriage return are the only characters below 0x20 that XML 1.0
        // allows.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
}

std::string XmlRecord(const Record& r) {
  std::string text = "\t<record level=\"";
  text += ShortName(r.level);
  text += "\"><timestamp>";
  std::string stamp;
  AppendFormatted(stamp, "%D %T", r.level, r.when, r.where, {});
  AppendXmlEscaped(text, stamp);
  text += "</timestamp><source>";
  std::string source;
  AppendFormatted(source, "%S", r.level, r.when, r.where, {});
  AppendXmlEscaped(text, source);
  text += "</source><message>";
  std::string message;
  // Control escapes come first. They consist of backslashes, letters and digits, which the XML
  // pass leaves alone, so "a<b" plus a line feed ends up as "a&lt;b\n" on one line.
  AppendControlEscaped(message, r.message);
  AppendXmlEscaped(text, message);
  text += "</message></record>\n";
  return text;
}

std::string XmlLogHead(Clock::time_point when) {
  std::string head = "<log created=\"";
  std::string stamp;
  // The level and source location are fillers, as this format uses neither.
  AppendFormatted(stamp, "%D %T", Level::kInfo, when, std::source_location::current(), {});
  AppendXmlEscaped(head, stamp);
  head += "\">\n";
  return head;
}

}  // namespace internal
}  // namespace velmora::log
