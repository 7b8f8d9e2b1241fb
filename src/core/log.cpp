// Levelled logger: record formatting, the console and file sinks, the XML configuration and
// the one writer thread that owns the sinks.
//
// A log call checks the level against an atomic minimum, builds a Record and pushes it on a
// queue under a short mutex. The writer thread takes the whole queue at once, hands every
// record to each sink whose level it reaches, flushes the sinks and publishes how far it got,
// which is what Flush() waits for. A reconfiguration travels through the same queue, so the
// records queued before it go to the old sinks and the ones after to the new sinks.
#include "core/log.h"

#include <pugixml.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/strings.h"

namespace velmora::log {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::string_view kShortNames[] = {"FNST", "FINE", "DEBG", "TRAC",
                                            "INFO", "WARN", "EROR", "CRIT"};
constexpr std::string_view kFullNames[] = {"FINEST", "FINE",    "DEBUG", "TRACE",
                                           "INFO",   "WARNING", "ERROR", "CRITICAL"};

// Records waiting for the writer; beyond this, records below ERROR are dropped and ERROR and
// CRITICAL records wait. 100 000 short records is a few tens of megabytes at worst.
constexpr size_t kMaxQueued = 100000;

// Minimum level when no sink writes anything.
constexpr int kNothingEnabled = static_cast<int>(Level::kCritical) + 1;

// Rotation keeps at most this many numbered old files ("<file>.001" .. "<file>.999").
constexpr int kMaxRotatedFiles = 999;

struct Record {
  Level level = Level::kInfo;
  Clock::time_point when;
  std::source_location where;
  std::string message;
};

// One filter of a configuration, as read from the XML form or the built-in table.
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

std::tm LocalTime(Clock::time_point when) {
  std::time_t t = Clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string_view BaseName(const char* path) {
  std::string_view p = path == nullptr ? "" : path;
  size_t slash = p.find_last_of('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void AppendFormatted(std::string& out, std::string_view format, Level level,
                     Clock::time_point when, const std::source_location& where,
                     std::string_view message) {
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
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char letter = format[++i];
    switch (letter) {
      case 'D': {
        const std::tm& t = local();
        std::snprintf(buf, sizeof buf, "%04d/%02d/%02d", t.tm_year + 1900, t.tm_mon + 1,
                      t.tm_mday);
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
        std::snprintf(buf, sizeof buf, "%02d/%02d/%02d", t.tm_mon + 1, t.tm_mday,
                      (t.tm_year + 1900) % 100);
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
        out += message;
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

// Text for XML character data and attribute values. Control characters that XML 1.0 cannot
// carry become U+FFFD.
void AppendXmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
}

class Sink {
 public:
  explicit Sink(Level level) : level_(level) {}
  virtual ~Sink() = default;
  Level level() const { return level_; }
  virtual void Write(const Record& r) = 0;
  virtual void Flush() {}

 private:
  Level level_;
};

// Standard output, one formatted line per record.
class ConsoleSink : public Sink {
 public:
  ConsoleSink(Level level, std::string format) : Sink(level), format_(std::move(format)) {}
  void Write(const Record& r) override {
    std::string text = FormatRecord(format_, r.level, r.when, r.where, r.message);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  void Flush() override { std::fflush(stdout); }

 private:
  std::string format_;
};

// A log file: formatted lines (type file) or <record> elements inside a <log> element (type
// xml). Rotates before a record when the records since the last rotation reach the limit,
// when the bytes written reach maxsize, or, with daily, when the record's day of the month
// differs from the day the file was opened. With rotate, the existing file is first renamed to
// the first free "<file>.NNN". A failure to open or rename is reported on standard error and
// the sink writes nothing more.
class FileSink : public Sink {
 public:
  FileSink(const FilterSpec& spec, bool xml)
      : Sink(spec.level),
        xml_(xml),
        filename_(spec.filename),
        format_(spec.format),
        rotate_(spec.rotate),
        daily_(spec.daily),
        max_bytes_(spec.maxsize),
        max_records_(xml ? spec.maxrecords : spec.maxlines) {}
  ~FileSink() override { Close(); }

  // Opens the file (rotating an existing one away first when rotate is set). False when the
  // sink cannot write; the reason is already on standard error.
  bool Start() { return Rotate(Clock::now()); }

  void Write(const Record& r) override {
    if (file_ == nullptr) return;
    bool due = (max_records_ > 0 && records_ >= max_records_) ||
               (max_bytes_ > 0 && bytes_ >= max_bytes_) ||
               (daily_ && LocalTime(r.when).tm_mday != open_day_);
    if (due && !Rotate(r.when)) return;
    std::string text;
    if (xml_) {
      text += "\t<record level=\"";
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
      AppendXmlEscaped(text, r.message);
      text += "</message></record>\n";
    } else {
      text = FormatRecord(format_, r.level, r.when, r.where, r.message);
    }
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
      Fail(std::strerror(errno));
      return;
    }
    ++records_;
    bytes_ += static_cast<std::int64_t>(text.size());
  }

  void Flush() override {
    if (file_ != nullptr && std::fflush(file_) != 0) Fail(std::strerror(errno));
  }

 private:
  const char* WriterName() const { return xml_ ? "XMLLogWriter" : "FileLogWriter"; }

  void Fail(const std::string& error) {
    std::fprintf(stderr, "%s(%s): %s\n", WriterName(), Quote(filename_).c_str(), error.c_str());
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

  void Close() {
    if (file_ == nullptr) return;
    if (xml_) std::fputs("</log>\n", file_);
    std::fclose(file_);
    file_ = nullptr;
  }

  bool Rotate(Clock::time_point now) {
    Close();
    std::error_code ec;
    if (rotate_ && fs::exists(fs::symlink_status(filename_, ec))) {
      std::string free_name;
      for (int num = 1; num <= kMaxRotatedFiles && free_name.empty(); ++num) {
        std::string candidate = filename_ + Sprintf(".%03d", num);
        if (!fs::exists(fs::symlink_status(candidate, ec))) free_name = std::move(candidate);
      }
      if (free_name.empty()) {
        Fail("Rotate: Cannot find free log number to rename " + filename_ + "\n");
        return false;
      }
      if (std::rename(filename_.c_str(), free_name.c_str()) != 0) {
        Fail(Sprintf("Rotate: %s\n", std::strerror(errno)));
        return false;
      }
    }
    fs::path parent = fs::path(filename_).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    file_ = std::fopen(filename_.c_str(), "a");
    if (file_ == nullptr) {
      Fail(std::strerror(errno));
      return false;
    }
    records_ = 0;
    bytes_ = 0;
    open_day_ = LocalTime(now).tm_mday;
    if (xml_) {
      std::string head = "<log created=\"";
      std::string stamp;
      AppendFormatted(stamp, "%D %T", Level::kInfo, now, std::source_location::current(), {});
      AppendXmlEscaped(head, stamp);
      head += "\">\n";
      std::fputs(head.c_str(), file_);
    }
    return true;
  }

  const bool xml_;
  const std::string filename_;
  const std::string format_;
  const bool rotate_;
  const bool daily_;
  const std::int64_t max_bytes_;
  const std::int64_t max_records_;
  std::FILE* file_ = nullptr;
  std::int64_t records_ = 0;
  std::int64_t bytes_ = 0;
  int open_day_ = 0;
};

std::vector<FilterSpec> UnconfiguredFilters() {
  FilterSpec console;
  console.tag = "stdout";
  console.type = "console";
  console.enabled = true;
  console.level = Level::kError;
  return {console};
}

std::vector<FilterSpec> BuiltinFilters() {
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

struct Reconfigure {
  std::vector<FilterSpec> filters;
};
using Item = std::variant<Record, Reconfigure>;

class Logger {
 public:
  // Created on first use and never destroyed: the writer thread and late log calls from other
  // objects' destructors may still use it while the process exits.
  static Logger& Get() {
    static Logger* logger = new Logger;
    return *logger;
  }

  bool Enabled(Level level) const {
    return static_cast<int>(level) >= min_level_.load(std::memory_order_relaxed);
  }

  void Push(Record r) {
    bool may_drop = r.level < Level::kError;
    Enqueue(std::move(r), may_drop);
  }

  // Queues the new sinks and waits until the writer has put them in place.
  void Apply(std::vector<FilterSpec> filters) {
    Enqueue(Reconfigure{std::move(filters)}, false);
    Flush();
  }

  void Flush() {
    // A forked child has no writer thread: waiting would never end (a child that calls exit()
    // runs the exit handler too).
    if (::getpid() != owner_pid_) return;
    std::unique_lock lock(mu_);
    std::uint64_t target = enqueued_;
    written_cv_.wait(lock, [&] { return written_ >= target; });
  }

  void Hold(bool hold) {
    {
      std::lock_guard lock(mu_);
      held_ = hold;
    }
    work_cv_.notify_one();
  }

  void SetLimit(size_t limit) {
    {
      std::lock_guard lock(mu_);
      limit_ = limit == 0 ? kMaxQueued : limit;
    }
    room_cv_.notify_all();
  }

  size_t Blocked() {
    std::lock_guard lock(mu_);
    return blocked_;
  }

 private:
  Logger() : owner_pid_(::getpid()) {
    Install(UnconfiguredFilters());
    std::thread([this] { Run(); }).detach();
    std::atexit([] { Logger::Get().Apply(UnconfiguredFilters()); });
  }

  void Enqueue(Item item, bool may_drop) {
    std::unique_lock lock(mu_);
    if (queue_.size() >= limit_) {
      if (may_drop) {
        ++dropped_;
        return;
      }
      ++blocked_;
      room_cv_.wait(lock, [&] { return queue_.size() < limit_; });
      --blocked_;
    }
    // The writer only sleeps on an empty queue, so only the first record needs to wake it.
    bool was_empty = queue_.empty();
    queue_.push_back(std::move(item));
    ++enqueued_;
    lock.unlock();
    if (was_empty) work_cv_.notify_one();
  }

  void Run() {
    for (;;) {
      std::uint64_t last = 0;
      std::uint64_t dropped = 0;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return !queue_.empty() && !held_; });
        batch_.swap(queue_);
        last = enqueued_;
        dropped = std::exchange(dropped_, 0);
      }
      room_cv_.notify_all();
      for (Item& item : batch_) {
        if (auto* record = std::get_if<Record>(&item)) {
          Dispatch(*record);
        } else {
          Install(std::move(std::get<Reconfigure>(item).filters));
        }
      }
      batch_.clear();
      if (dropped > 0) {
        Dispatch(Record{Level::kWarning, Clock::now(), std::source_location::current(),
                        Sprintf("log queue full: %llu records dropped",
                                static_cast<unsigned long long>(dropped))});
      }
      for (auto& sink : sinks_) sink->Flush();
      {
        std::lock_guard lock(mu_);
        written_ = last;
      }
      written_cv_.notify_all();
    }
  }

  void Dispatch(const Record& r) {
    for (auto& sink : sinks_) {
      if (r.level >= sink->level()) sink->Write(r);
    }
  }

  // Closes the current sinks (before opening new ones, which may rotate the same files) and
  // opens those of the enabled filters. Socket filters write nothing.
  void Install(std::vector<FilterSpec> filters) {
    sinks_.clear();
    int min_level = kNothingEnabled;
    for (const FilterSpec& f : filters) {
      if (!f.enabled) continue;
      std::unique_ptr<Sink> sink;
      if (f.type == "console") {
        sink = std::make_unique<ConsoleSink>(f.level, f.format);
      } else if (f.type == "file" || f.type == "xml") {
        auto file = std::make_unique<FileSink>(f, f.type == "xml");
        if (file->Start()) sink = std::move(file);
      }
      if (sink == nullptr) continue;
      min_level = std::min(min_level, static_cast<int>(f.level));
      sinks_.push_back(std::move(sink));
    }
    min_level_.store(min_level, std::memory_order_relaxed);
  }

  std::atomic<int> min_level_{kNothingEnabled};
  const pid_t owner_pid_;  // the process whose writer thread this is

  std::mutex mu_;
  std::condition_variable work_cv_;     // queue not empty
  std::condition_variable room_cv_;     // queue below its bound
  std::condition_variable written_cv_;  // written_ moved on
  std::deque<Item> queue_;
  std::uint64_t enqueued_ = 0;  // items ever queued
  std::uint64_t written_ = 0;   // items handled by the writer and flushed
  std::uint64_t dropped_ = 0;   // low-level records dropped since the writer last looked
  size_t limit_ = kMaxQueued;   // queue bound (lowered by tests)
  size_t blocked_ = 0;          // ERROR/CRITICAL callers waiting for room
  bool held_ = false;           // tests: the writer leaves the queue alone

  // Writer thread only (and the constructor). The batch is a member rather than a local of
  // Run so that its memory stays reachable from here: a forked child has no writer thread
  // whose stack a leak checker could scan.
  std::deque<Item> batch_;
  std::vector<std::unique_ptr<Sink>> sinks_;
};

bool ParseBool(std::string_view text, bool& out) {
  text = TrimSpace(text);
  if (EqualsIgnoreCase(text, "true")) {
    out = true;
  } else if (EqualsIgnoreCase(text, "false")) {
    out = false;
  } else {
    return false;
  }
  return true;
}

void ConfigError(const std::string& path, const std::string& what) {
  std::fprintf(stderr, "LoadConfiguration: Error: %s: %s\n", Quote(path).c_str(), what.c_str());
}

// Reads the XML form. Disabled filters are skipped without checks. nullopt (with every
// problem on standard error) when the file cannot be used.
std::optional<std::vector<FilterSpec>> ReadConfiguration(const std::string& path) {
  pugi::xml_document doc;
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
    ++number;
    FilterSpec f;
    if (!ParseBool(node.attribute("enabled").value(), f.enabled) || !f.enabled) continue;
    auto fail = [&](const std::string& what) {
      ConfigError(path, Sprintf("filter %d: %s", number, what.c_str()));
      ok = false;
    };
    f.tag = std::string(TrimSpace(node.child_value("tag")));
    f.type = ToLower(TrimSpace(node.child_value("type")));
    std::string_view level = TrimSpace(node.child_value("level"));
    if (f.tag.empty()) fail("missing <tag>");
    if (f.type != "console" && f.type != "file" && f.type != "xml" && f.type != "socket") {
      fail(Sprintf("unknown <type> %s", Quote(f.type).c_str()));
    }
    if (std::optional<Level> l = ParseLevel(level)) {
      f.level = *l;
    } else {
      fail(Sprintf("unknown <level> %s", Quote(level).c_str()));
    }
    for (pugi::xml_node prop : node.children("property")) {
      std::string name = ToLower(TrimSpace(prop.attribute("name").value()));
      std::string_view value = TrimSpace(prop.child_value());
      auto size = [&](std::int64_t& out, std::int64_t unit) {
        if (std::optional<std::int64_t> n = ParseSize(value, unit)) {
          out = *n;
        } else {
          fail(Sprintf("bad %s value %s", name.c_str(), Quote(value).c_str()));
        }
      };
      auto flag = [&](bool& out) {
        if (!ParseBool(value, out)) {
          fail(Sprintf("bad %s value %s", name.c_str(), Quote(value).c_str()));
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
        std::fprintf(stderr, "LoadConfiguration: Warning: %s: filter %d: unknown property %s\n",
                     Quote(path).c_str(), number, Quote(name).c_str());
      }
    }
    if ((f.type == "file" || f.type == "xml") && f.filename.empty()) {
      fail("missing filename property");
    }
    filters.push_back(std::move(f));
  }
  if (!ok) return std::nullopt;
  return filters;
}

}  // namespace

std::string_view ShortName(Level level) {
  size_t i = static_cast<size_t>(level);
  return i < std::size(kShortNames) ? kShortNames[i] : std::string_view("????");
}

std::optional<Level> ParseLevel(std::string_view name) {
  name = TrimSpace(name);
  for (size_t i = 0; i < std::size(kFullNames); ++i) {
    if (EqualsIgnoreCase(name, kFullNames[i]) || EqualsIgnoreCase(name, kShortNames[i])) {
      return static_cast<Level>(i);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> ParseSize(std::string_view text, std::int64_t unit) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  std::int64_t multiplier = 1;
  switch (text.back()) {
    case 'G': case 'g': multiplier *= unit; [[fallthrough]];
    case 'M': case 'm': multiplier *= unit; [[fallthrough]];
    case 'K': case 'k': multiplier *= unit; text.remove_suffix(1); break;
    default: break;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  if (n > std::numeric_limits<std::int64_t>::max() / multiplier) return std::nullopt;
  return n * multiplier;
}

std::string FormatRecord(std::string_view format, Level level, Clock::time_point when,
                         const std::source_location& where, std::string_view message) {
  std::string out;
  out.reserve(format.size() + message.size() + 48);
  AppendFormatted(out, format, level, when, where, message);
  out += '\n';
  return out;
}

void LoadBuiltinConfiguration() { Logger::Get().Apply(BuiltinFilters()); }

bool LoadConfiguration(const std::string& path) {
  std::optional<std::vector<FilterSpec>> filters = ReadConfiguration(path);
  if (!filters) return false;
  Logger::Get().Apply(std::move(*filters));
  return true;
}

bool Enabled(Level level) { return Logger::Get().Enabled(level); }

void Write(Level level, std::string message, const std::source_location& where) {
  Logger& logger = Logger::Get();
  if (!logger.Enabled(level)) return;
  logger.Push(Record{level, Clock::now(), where, std::move(message)});
}

void WriteAt(Level level, Clock::time_point when, std::string message,
             const std::source_location& where) {
  Logger& logger = Logger::Get();
  if (!logger.Enabled(level)) return;
  logger.Push(Record{level, when, where, std::move(message)});
}

void Flush() { Logger::Get().Flush(); }

void Shutdown() { Logger::Get().Apply(UnconfiguredFilters()); }

void HoldWriterForTesting(bool hold) { Logger::Get().Hold(hold); }

void SetQueueLimitForTesting(std::size_t limit) { Logger::Get().SetLimit(limit); }

std::size_t BlockedCallersForTesting() { return Logger::Get().Blocked(); }

}  // namespace velmora::log
