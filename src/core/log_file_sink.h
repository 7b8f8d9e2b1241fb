// The file sink of the logger: formatted lines (a "file" filter) or <record> elements inside
// a <log> element (an "xml" filter) written to one file, with rotation.
//
// Before a record, the file rotates when the records written since it was opened reach the
// limit (maxlines for lines, maxrecords for XML), when the bytes written reach maxsize, or,
// with daily, when the record's day of the month differs from the day the file was opened.
// With rotate, an existing file is first renamed to the first free "<file>.001" ..
// "<file>.999" (also when the sink starts); without, the same file is reopened for
// appending. A failure to open or rename is reported on standard error and the sink writes
// nothing more. Used by the writer thread only. Internal to the logger.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "core/log_config.h"
#include "core/log_sink.h"

namespace velmora::log::internal {

// Most numbered old files rotation keeps ("<file>.001" .. "<file>.999").
inline constexpr int kMaxRotatedFiles = 999;

struct FileSinkOptions {
  std::string filename;
  std::string format;       // the line format (lines only)
  bool xml = false;         // XML elements instead of formatted lines
  bool rotate = false;      // rename the old file away instead of appending to it
  bool daily = false;       // rotate when the day of the month changes
  int64_t max_bytes = 0;    // 0: no limit
  int64_t max_records = 0;  // 0: no limit
};

// The options a file or xml filter describes (maxlines or maxrecords by the kind).
FileSinkOptions FileSinkOptionsOf(const FilterSpec& filter);

// "<filename>.NNN": n with three digits.
std::string RotatedName(const std::string& filename, int n);

// The first of RotatedName(filename, 1 .. kMaxRotatedFiles) for which taken answers false;
// nullopt when every number is taken.
std::optional<std::string> FirstFreeRotatedName(const std::string& filename,
                                                const std::function<bool(const std::string&)>& taken);

// Whether a file holding records records and bytes bytes, opened on day open_day of the
// month, rotates before a record made on day record_day. Pure.
bool RotationDue(const FileSinkOptions& options, int64_t records, int64_t bytes, int open_day, int record_day);

class FileSink : public Sink {
 public:
  FileSink(Level level, FileSinkOptions options);
  ~FileSink() override;

  // Opens the file (rotating an existing one away first when rotate is set). False when the
  // sink cannot write; the reason is already on standard error.
  bool Start();

  void Write(const Record& r) override;
  void Flush() override;

 private:
  const char* WriterName() const;
  // Reports error on standard error and stops writing.
  void Fail(const std::string& error);
  // Closes the file; an XML log gets its closing tag.
  void Close();
  // Closes the file, renames it away when rotate is set, and opens a fresh one stamped with
  // now. False (after Fail) when that cannot be done.
  bool Rotate(Clock::time_point now);

  const FileSinkOptions options_;
  std::FILE* file_ = nullptr;
  int64_t records_ = 0;
  int64_t bytes_ = 0;
  int open_day_ = 0;
};

}  // namespace velmora::log::internal
