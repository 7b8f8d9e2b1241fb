// Where log records go: the Sink interface, the console sink, and opening the sinks a
// configuration's filters name. Sinks are owned and used by the logger's one writer thread
// only (core/log_queue.h), so they need no locking. Internal to the logger.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/log_config.h"
#include "core/log_format.h"

namespace velmora::log::internal {

// One destination with its lowest level; the writer hands it only records at that level or
// above.
class Sink {
 public:
  explicit Sink(Level level) : level_(level) {}
  virtual ~Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  Level level() const { return level_; }
  // Writes one record. A sink that failed writes nothing more and says why on standard error.
  virtual void Write(const Record& r) = 0;
  // Hands what was written to the operating system.
  virtual void Flush() {}

 private:
  const Level level_;
};

// Standard output, one formatted line per record.
class ConsoleSink : public Sink {
 public:
  ConsoleSink(Level level, std::string format) : Sink(level), format_(std::move(format)) {}
  void Write(const Record& r) override;
  void Flush() override;

 private:
  const std::string format_;
};

// The sinks of the enabled filters, in their order, in *out (replacing its contents): a
// console filter gives a ConsoleSink, file and xml filters a FileSink (left out when its
// file cannot be opened; the reason is on standard error), socket filters nothing. Returns
// the lowest level among the sinks made, or kNothingEnabled when there is none.
int OpenSinks(const std::vector<FilterSpec>& filters, std::vector<std::unique_ptr<Sink>>* out);

// The "lowest level" of a logger without sinks: above every level.
inline constexpr int kNothingEnabled = static_cast<int>(Level::kCritical) + 1;

}  // namespace velmora::log::internal
