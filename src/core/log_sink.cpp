/*
 * Builds the sinks that a configuration names and implements the console one, which formats each
 * record into standard output's buffer and leaves it there until Flush.
 */
#include "core/log_sink.h"

#include <algorithm>
#include <cstdio>

#include "core/log_file_sink.h"

namespace velmora::log::internal {

void ConsoleSink::Write(const Record& r) {
  std::string text = FormatRecord(format_, r.level, r.when, r.where, r.message);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void ConsoleSink::Flush() { std::fflush(stdout); }

int OpenSinks(const std::vector<FilterSpec>& filters, std::vector<std::unique_ptr<Sink>>* out) {
  out->clear();
  int min_level = kNothingEnabled;
  for (const FilterSpec& f : filters) {
    if (!f.enabled) continue;
    std::unique_ptr<Sink> sink;
    if (f.type == "console") {
      sink = std::make_unique<ConsoleSink>(f.level, f.format);
    } else if (f.type == "file" || f.type == "xml") {
      auto file = std::make_unique<FileSink>(f.level, FileSinkOptionsOf(f));
      if (file->Start()) sink = std::move(file);
    }
    if (sink == nullptr) continue;
    // Reached only by sinks that were really made, so a FINEST file that fails to open beside an
    // INFO console leaves the minimum at INFO.
    min_level = std::min(min_level, static_cast<int>(f.level));
    out->push_back(std::move(sink));
  }
  return min_level;
}

}  // namespace velmora::log::internal
