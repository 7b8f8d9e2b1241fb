/*
 * Writes log records to a plain or XML file and starts a new file when a size, count or day limit
 * is reached. Start opens the file through Rotate, and Write calls Rotate again when RotationDue
 * says so, before the record goes out. An open file_ is the sign of a working sink: after a
 * failure it is null, and later writes return at once.
 */
#include "core/log_file_sink.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/strings.h"

namespace velmora::log::internal {

namespace fs = std::filesystem;

FileSinkOptions FileSinkOptionsOf(const FilterSpec& filter) {
  FileSinkOptions o;
  o.filename = filter.filename;
  o.format = filter.format;
  o.xml = filter.type == "xml";
  o.rotate = filter.rotate;
  o.daily = filter.daily;
  o.max_bytes = filter.maxsize;
  o.max_records = o.xml ? filter.maxrecords : filter.maxlines;
  return o;
}

std::string RotatedName(const std::string& filename, int n) { return filename + Sprintf(".%03d", n); }

std::optional<std::string> FirstFreeRotatedName(const std::string& filename,
                                                const std::function<bool(const std::string&)>& taken) {
  for (int n = 1; n <= kMaxRotatedFiles; ++n) {
    // The lowest free number wins: with .001 and .003 taken, the result ends in .002.
    std::string candidate = RotatedName(filename, n);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

bool RotationDue(const FileSinkOptions& options, int64_t records, int64_t bytes, int open_day, int record_day) {
  // A limit of 0 switches its test off. Counts are those before the new record, so with
  // max_records 3 the fourth record triggers the rotation, and a file can pass max_bytes by part
  // of its last record.
  return (options.max_records > 0 && records >= options.max_records) ||
         (options.max_bytes > 0 && bytes >= options.max_bytes) || (options.daily && record_day != open_day);
}

FileSink::FileSink(Level level, FileSinkOptions options) : Sink(level), options_(std::move(options)) {}

FileSink::~FileSink() { Close(); }

bool FileSink::Start() { return Rotate(Clock::now()); }

void FileSink::Write(const Record& r) {
  if (file_ == nullptr) return;
  // The record's day is looked up only when it matters.
  const int record_day = options_.daily ? LocalTime(r.when).tm_mday : open_day_;
  // Rotate gets the record's own time, so open_day_ matches that record and the next one of the
  // same day does not rotate again.
  if (RotationDue(options_, records_, bytes_, open_day_, record_day) && !Rotate(r.when)) return;
  const std::string text =
      options_.xml ? XmlRecord(r) : FormatRecord(options_.format, r.level, r.when, r.where, r.message);
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
    Fail(std::strerror(errno));
    return;
  }
  ++records_;
  bytes_ += static_cast<int64_t>(text.size());
}

void FileSink::Flush() {
  if (file_ != nullptr && std::fflush(file_) != 0) Fail(std::strerror(errno));
}

const char* FileSink::WriterName() const { return options_.xml ? "XMLLogWriter" : "FileLogWriter"; }

void FileSink::Fail(const std::string& error) {
  std::fprintf(stderr, "%s(%s): %s\n", WriterName(), Quote(options_.filename).c_str(), error.c_str());
  // Closes without the XML tail, and the null pointer keeps Close from touching the file again.
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void FileSink::Close() {
  if (file_ == nullptr) return;
  if (options_.xml) std::fwrite(kXmlLogTail.data(), 1, kXmlLogTail.size(), file_);
  std::fclose(file_);
  file_ = nullptr;
}

bool FileSink::Rotate(Clock::time_point now) {
  // Must come before the rename, so that the closing XML tag ends up in the old file.
  Close();
  const std::string& filename = options_.filename;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as an existing file.
  if (options_.rotate && fs::exists(fs::symlink_status(filename, ec))) {
    std::optional<std::string> free_name = FirstFreeRotatedName(filename, [](const std::string& name) {
      std::error_code exists_ec;
      return fs::exists(fs::symlink_status(name, exists_ec));
    });
    if (!free_name) {
      Fail("Rotate: Cannot find free log number to rename " + filename + "\n");
      return false;
    }
    if (std::rename(filename.c_str(), free_name->c_str()) != 0) {
      Fail(Sprintf("Rotate: %s\n", std::strerror(errno)));
      return false;
    }
  }
  fs::path parent = fs::path(filename).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  // Append mode keeps existing content when rotate is off; reaching a limit then just reopens the
  // same file.
  file_ = std::fopen(filename.c_str(), "a");
  if (file_ == nullptr) {
    Fail(std::strerror(errno));
    return false;
  }
  records_ = 0;
  bytes_ = 0;
  open_day_ = LocalTime(now).tm_mday;
  if (options_.xml) {
    const std::string head = XmlLogHead(now);
    std::fwrite(head.data(), 1, head.size(), file_);
  }
  return true;
}

}  // namespace velmora::log::internal
