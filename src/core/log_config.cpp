/*
 * Produces the list of FilterSpec records that describes the logger's sinks, either parsed from an
 * XML file or built in code. Reading goes from ReadConfiguration through ReadFilter to
 * ReadProperties, and each level reports problems and carries on, so one run shows every bad value
 * it meets. A single unusable enabled filter rejects the whole file, so no partly valid
 * configuration is returned.
 */
#include "core/log_config.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstdio>
#include <limits>

#include "core/strings.h"

namespace velmora::log {

std::optional<std::int64_t> ParseSize(std::string_view text, std::int64_t unit) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  std::int64_t multiplier = 1;
  // The cases fall through on purpose: G multiplies by unit three times, M twice, K once. With
  // unit 1024, "20M" gives 20 * 1024 * 1024 = 20971520; with unit 1000, "100K" gives 100000.
  switch (text.back()) {
    case 'G': case 'g': multiplier *= unit; [[fallthrough]];
    case 'M': case 'm': multiplier *= unit; [[fallthrough]];
    case 'K': case 'k': multiplier *= unit; text.remove_suffix(1); break;
    default: break;
  }
  // A suffix alone, such as "M", has no number left at this point.
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be consumed: "12x" stops at the x, and "20 M" stops at the blank left
  // after the suffix is removed.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  // Dividing the maximum, rather than multiplying first, detects a product too large for 64 bits
  // without signed overflow.
  if (n > std::numeric_limits<std::int64_t>::max() / multiplier) return std::nullopt;
  return n * multiplier;
}

namespace internal {
namespace {

void ConfigError(const std::string& path, const std::string& what) {
  std::fprintf(stderr, "LoadConfiguration: Error: %s: %s\n", Quote(path).c_str(), what.c_str());
}

// Reads the <property> elements of a filter into f; calls fail for each bad value.
template <typename Fail>
void ReadProperties(const std::string& path, int number, pugi::xml_node node, FilterSpec& f, Fail fail) {
  // Properties are taken in file order, so a repeated name overwrites the earlier value. The
  // string_view points into the parsed document, which is why text that must outlive it is copied
  // into f. A bad value leaves the field as it was.
  for (pugi::xml_node prop : node.children("property")) {
    std::string name = ToLower(TrimSpace(prop.attribute("name").value()));
    std::string_view value = TrimSpace(prop.child_value());
    auto bad_value = [&] { fail(Sprintf("bad %s value %s", name.c_str(), Quote(value).c_str())); };
    auto size = [&](std::int64_t& out, std::int64_t unit) {
      if (std::optional<std::int64_t> n = ParseSize(value, unit)) {
        out = *n;
      } else {
        bad_value();
      }
    };
    auto flag = [&](bool& out) {
      if (std::optional<bool> b = ParseBool(value)) {
        out = *b;
      } else {
        bad_value();
      }
    };
    if (name == "filename") {
      f.filename = std::string(value);
    } else if (name == "format") {
      f.format = prop.child_value();  // blanks at the ends of a format are meant
    } else if (name == "rotate") {
      flag(f.rotate);
    } else if (name == "daily") {
      flag(f.daily);
    } else if (name == "maxsize") {
      size(f.maxsize, 1024);
    } else if (name == "maxlines") {
      size(f.maxlines, 1000);
    } else if (name == "maxrecords") {
      size(f.maxrecords, 1000);
    } else if (name == "endpoint" || name == "protocol") {
      // where a socket filter would send to: socket filters write nothing here
    } else {
      // Only a warning: fail is not called, so a misspelled property name does not reject the
      // configuration.
      std::fprintf(stderr, "LoadConfiguration: Warning: %s: filter %d: unknown property %s\n",
                   Quote(path).c_str(), number, Quote(name).c_str());
    }
  }
}

// One enabled <filter> element, the number-th of the file, in *f. False when it is unusable
// (each problem already reported).
bool ReadFilter(const std::string& path, int number, pugi::xml_node node, FilterSpec* f) {
  bool ok = true;
  // Captures ok by reference, so the copy passed to ReadProperties still marks this filter as
  // unusable.
  auto fail = [&](const std::string& what) {
    ConfigError(path, Sprintf("filter %d: %s", number, what.c_str()));
    ok = false;
  };
  f->enabled = true;
  f->tag = std::string(TrimSpace(node.child_value("tag")));
  f->type = ToLower(TrimSpace(node.child_value("type")));
  std::string_view level = TrimSpace(node.child_value("level"));
  if (f->tag.empty()) fail("missing <tag>");
  if (f->type != "console" && f->type != "file" && f->type != "xml" && f->type != "socket") {
    fail(Sprintf("unknown <type> %s", Quote(f->type).c_str()));
  }
  if (std::optional<Level> l = ParseLevel(level)) {
    f->level = *l;
  } else {
    fail(Sprintf("unknown <level> %s", Quote(level).c_str()));
  }
  ReadProperties(path, number, node, *f, fail);
  // Checked after ReadProperties because that is where filename gets set; console and socket
  // filters need none.
  if ((f->type == "file" || f->type == "xml") && f->filename.empty()) {
    fail("missing filename property");
  }
  return ok;
}

}  // namespace

std::optional<bool> ParseBool(std::string_view text) {
  text = TrimSpace(text);
  if (EqualsIgnoreCase(text, "true")) return true;
  if (EqualsIgnoreCase(text, "false")) return false;
  return std::nullopt;
}

std::optional<std::vector<FilterSpec>> ReadConfiguration(const std::string& path) {
  pugi::xml_document doc;
  // The document owns the text that nodes and views refer to, so it has to live until all filters
  // are read.
  pugi::xml_parse_result parsed = doc.load_file(path.c_str());
  if (!parsed) {
    ConfigError(path, Sprintf("could not read XML configuration: %s", parsed.description()));
    return std::nullopt;
  }
  pugi::xml_node root = doc.child("logging");
  if (!root) {
    ConfigError(path, "no <logging> element");
    return std::nullopt;
  }
  std::vector<FilterSpec> filters;
  bool ok = true;
  int number = 0;
  for (pugi::xml_node node : root.children("filter")) {
    // Counted before the enabled test, so the number in a message is the filter's position in the
    // file, disabled ones included.
    ++number;
    // A missing enabled attribute reads as empty text, which ParseBool refuses, so the filter
    // counts as disabled.
    if (!ParseBool(node.attribute("enabled").value()).value_or(false)) continue;
    FilterSpec f;
    // The loop goes on after a failure so that later filters are checked as well; the collected
    // list is then discarded below.
    if (!ReadFilter(path, number, node, &f)) ok = false;
    filters.push_back(std::move(f));
  }
  if (!ok) return std::nullopt;
  return filters;
}

std::vector<FilterSpec> UnconfiguredFilters() {
  FilterSpec console;
  console.tag = "stdout";
  console.type = "console";
  console.enabled = true;
  console.level = Level::kError;
  return {console};
}

std::vector<FilterSpec> BuiltinFilters() {
  // Starts from the unconfigured console filter, so a change to that one also changes the built-in
  // configuration. Unlike ReadConfiguration, this list contains disabled entries, so whoever uses
  // it has to look at enabled.
  std::vector<FilterSpec> filters = UnconfiguredFilters();
  FilterSpec file;
  file.tag = "file";
  file.type = "file";
  file.enabled = true;
  file.level = Level::kFinest;
  file.filename = "logs/velmora.log";
  file.format = "[%D %T] [%L] (%S) %M";
  file.rotate = true;
  file.maxsize = 20LL * 1024 * 1024;
  file.maxlines = 100LL * 1000;
  file.daily = true;
  filters.push_back(file);
  FilterSpec xml;
  xml.tag = "xmllog";
  xml.type = "xml";
  xml.enabled = false;
  xml.level = Level::kTrace;
  xml.filename = "trace.xml";
  xml.rotate = true;
  xml.maxsize = 100LL * 1024 * 1024;
  xml.maxrecords = 6LL * 1000;
  xml.daily = false;
  filters.push_back(xml);
  FilterSpec socket;
  socket.tag = "donotopen";
  socket.type = "socket";
  socket.enabled = false;
  socket.level = Level::kFinest;
  filters.push_back(socket);
  return filters;
}

}  // namespace internal
}  // namespace velmora::log
