// The logger's configuration: the filters of the XML form (log4go-compatible:
// <logging><filter enabled="true"><tag/><type/><level/><property name="...">...</property>),
// the built-in configuration, and the one used before any is loaded. Internal to the logger;
// ParseLevel and ParseSize (core/log.h) are the public parts. Pure apart from reading the
// file and reporting problems on standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace velmora::log::internal {

// One filter of a configuration, as read from the XML form or a built-in table.
struct FilterSpec {
  std::string tag;
  std::string type;  // console, file, xml or socket
  bool enabled = false;
  Level level = Level::kFinest;
  std::string filename;
  std::string format{kDefaultFormat};
  bool rotate = false;
  bool daily = false;
  std::int64_t maxsize = 0;     // bytes, 0 = no limit
  std::int64_t maxlines = 0;    // records per file of a file sink, 0 = no limit
  std::int64_t maxrecords = 0;  // records per file of an XML sink, 0 = no limit
};

// "true" or "false" in any case, blanks around allowed; nullopt for anything else.
std::optional<bool> ParseBool(std::string_view text);

// The filters of the XML configuration file at path: enabled filters only (a disabled one
// is skipped without checks), with their properties read (maxsize in binary units, maxlines
// and maxrecords in decimal ones; a format kept exactly as written). nullopt when the file
// cannot be used: unreadable, no <logging> element, or a filter with an unknown type or
// level, a bad property value or a file without filename. Every problem is reported on
// standard error ("LoadConfiguration: Error: ..."); an unknown property only warns.
std::optional<std::vector<FilterSpec>> ReadConfiguration(const std::string& path);

// Before any configuration (and after Shutdown): ERROR and above on the console.
std::vector<FilterSpec> UnconfiguredFilters();

// The built-in configuration: the console from ERROR, "logs/velmora.log" from FINEST
// (rotating at 20 MiB, 100 000 lines or a new day) and a disabled XML trace file.
std::vector<FilterSpec> BuiltinFilters();

}  // namespace velmora::log::internal
