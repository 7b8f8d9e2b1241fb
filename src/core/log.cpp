// The logger's public entry points (core/log.h). The parts live beside this file:
//
//   log_format     the record, level names, format letters, the XML record element
//   log_config     the XML configuration form, the built-in and unconfigured filters
//   log_sink       the sink interface, the console sink, opening a configuration's sinks
//   log_file_sink  the file and XML file sink with its rotation
//   log_queue      the bounded queue and the one writer thread that owns the sinks
//
// A log call checks the level against the queue's atomic minimum, builds a Record on the
// calling thread and pushes it; everything else happens on the writer thread.
#include "core/log.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/log_config.h"
#include "core/log_format.h"
#include "core/log_queue.h"

namespace velmora::log {

using internal::LogQueue;
using internal::Record;

void LoadBuiltinConfiguration() { LogQueue::Get().Apply(internal::BuiltinFilters()); }

bool LoadConfiguration(const std::string& path) {
  std::optional<std::vector<internal::FilterSpec>> filters = internal::ReadConfiguration(path);
  if (!filters) return false;
  LogQueue::Get().Apply(std::move(*filters));
  return true;
}

bool Enabled(Level level) { return LogQueue::Get().Enabled(level); }

void Write(Level level, std::string message, const std::source_location& where) {
  LogQueue& queue = LogQueue::Get();
  if (!queue.Enabled(level)) return;  // before reading the clock: most calls stop here
  queue.Push(Record{level, std::chrono::system_clock::now(), where, std::move(message)});
}

void WriteAt(Level level, std::chrono::system_clock::time_point when, std::string message,
             const std::source_location& where) {
  LogQueue& queue = LogQueue::Get();
  if (!queue.Enabled(level)) return;
  queue.Push(Record{level, when, where, std::move(message)});
}

void Flush() { LogQueue::Get().Flush(); }

void Shutdown() { LogQueue::Get().Apply(internal::UnconfiguredFilters()); }

void HoldWriterForTesting(bool hold) { LogQueue::Get().Hold(hold); }

void SetQueueLimitForTesting(std::size_t limit) { LogQueue::Get().SetLimit(limit); }

std::size_t BlockedCallersForTesting() { return LogQueue::Get().Blocked(); }

}  // namespace velmora::log
