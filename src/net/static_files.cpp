#include "net/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/global.h"
#include "core/strings.h"
#include "net/router.h"

namespace velmora::net {

namespace fs = std::filesystem;

std::optional<std::string> ResolveBelow(const std::string& root, std::string_view request_path) {
  if (request_path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  for (std::string& seg : Split(request_path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(seg));
  }
  std::string out = root;
  for (const std::string& p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

std::string StaticContentType(const std::string& path) {
  std::string ext = ToLower(fs::path(path).extension().string());
  std::string type = global::MimeTypeOf(ext);
  if (!type.empty()) return type;
  // Web console files the shared table does not list.
  static const std::pair<const char*, const char*> kWeb[] = {
      {".ico", "image/x-icon"}, {".mjs", "application/javascript"}, {".wasm", "application/wasm"},
      {".webp", "image/webp"}, {".map", "application/json"},
  };
  for (const auto& [e, t] : kWeb) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

std::string HttpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12],
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  const std::string s(TrimSpace(text));
  // strptime reads month and day names in the C locale's English, as HTTP writes them.
  static const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

RangeAnswer ParseSingleRange(std::string_view header, uint64_t size, ByteRange* range) {
  std::string_view h = TrimSpace(header);
  if (!StartsWith(h, "bytes=")) return RangeAnswer::kWhole;
  h = TrimSpace(h.substr(6));
  if (h.find(',') != std::string_view::npos) return RangeAnswer::kWhole;
  const size_t dash = h.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::kWhole;
  auto number = [](std::string_view t, uint64_t* out) {
    t = TrimSpace(t);
    if (t.empty() || t.size() > 19) return false;
    uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
  };
  std::string_view a = TrimSpace(h.substr(0, dash)), b = TrimSpace(h.substr(dash + 1));
  uint64_t first = 0, last = 0;
  if (a.empty()) {  // the last N bytes
    uint64_t n = 0;
    if (!number(b, &n)) return RangeAnswer::kWhole;
    if (n == 0 || size == 0) return RangeAnswer::kUnsatisfiable;
    first = n >= size ? 0 : size - n;
    last = size - 1;
  } else {
    if (!number(a, &first)) return RangeAnswer::kWhole;
    if (b.empty()) {
      last = size ? size - 1 : 0;
    } else {
      if (!number(b, &last) || last < first) return RangeAnswer::kWhole;
      if (size && last >= size) last = size - 1;
    }
    if (first >= size) return RangeAnswer::kUnsatisfiable;
  }
  range->first = first;
  range->last = last;
  return RangeAnswer::kPartial;
}

namespace {

// Open static files kept between answers. A hit costs one stat of the path instead of an
// open, a stat and a close, and the answer's fixed texts (Last-Modified, the type by
// extension) are made once. The stat tells a file replaced or removed (another inode, or
// none) and one rewritten (size or modification time): those are opened afresh. An open file
// keeps its inode alive, so an inode number seen again is the same file. Bounded: a full
// table drops an entry before taking a new one.
class OpenFileCache {
 public:
  struct File {
    std::shared_ptr<const SharedFile> file;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t size = 0;
    int64_t mtime = 0;       // seconds, for Last-Modified and the date checks
    int64_t mtime_ns = 0;    // nanoseconds part, to notice a rewrite within the same second
    std::string last_modified;
    std::string type;        // by extension
  };

  // Lets go of the file kept for path (gone from the disk: its space is given back).
  void Forget(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }

  // The open file at path, described by info (a stat of the path made just now); null when
  // it cannot be opened.
  std::shared_ptr<const File> Get(const std::string& path, const struct stat& info) {
    {
      std::lock_guard lock(mu_);
      auto it = files_.find(path);
      if (it != files_.end()) {
        const File& f = *it->second;
        if (f.dev == info.st_dev && f.ino == info.st_ino && f.size == static_cast<uint64_t>(info.st_size) &&
            f.mtime == static_cast<int64_t>(info.st_mtim.tv_sec) &&
            f.mtime_ns == static_cast<int64_t>(info.st_mtim.tv_nsec)) {
          return it->second;
        }
        files_.erase(it);
      }
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto opened = std::make_shared<File>();
    opened->file = std::make_shared<const SharedFile>(fd);
    // What is sent is what was opened: its own stat describes the answer.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    opened->dev = st.st_dev;
    opened->ino = st.st_ino;
    opened->size = static_cast<uint64_t>(st.st_size);
    opened->mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    opened->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_nsec);
    opened->last_modified = HttpDate(opened->mtime);
    opened->type = StaticContentType(path);
    std::lock_guard lock(mu_);
    if (files_.size() >= kMaxFiles) files_.erase(files_.begin());
    files_[path] = opened;
    return opened;
  }

 private:
  // Each entry holds a descriptor: enough for a web console and a few HLS streams.
  static constexpr size_t kMaxFiles = 256;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const File>> files_;
};

OpenFileCache& Cache() {
  static OpenFileCache cache;
  return cache;
}

// Serves the regular file at path, whose stat is info.
void ServeStat(const Request& req, const std::string& path, const struct stat& info, const std::string& content_type,
               Response& res) {
  if (!S_ISREG(info.st_mode)) return NotFound(res);
  std::shared_ptr<const OpenFileCache::File> file = Cache().Get(path, info);
  if (!file) return NotFound(res);
  const uint64_t size = file->size;
  const int64_t mtime = file->mtime;
  const std::string& type = content_type.empty() ? file->type : content_type;

  res.SetHeader("Last-Modified", file->last_modified);
  res.SetHeader("Accept-Ranges", "bytes");
  // If-None-Match, when sent, decides instead of the date.
  const std::string since = req.headers.Get("If-Modified-Since");
  if (!since.empty() && !req.headers.Has("If-None-Match") && (req.method == "GET" || req.method == "HEAD")) {
    if (auto t = ParseHttpDate(since); t && mtime <= *t) {
      res.headers.Remove("Accept-Ranges");
      return res.Status(304);
    }
  }

  ByteRange range;
  RangeAnswer answer = RangeAnswer::kWhole;
  const std::string range_header = req.headers.Get("Range");
  if (!range_header.empty() && req.method == "GET") {
    answer = ParseSingleRange(range_header, size, &range);
    // If-Range with a date other than the file's: the file changed, send it whole.
    const std::string if_range = req.headers.Get("If-Range");
    if (!if_range.empty()) {
      auto t = ParseHttpDate(if_range);
      if (!t || *t != mtime) answer = RangeAnswer::kWhole;
    }
  }
  switch (answer) {
    case RangeAnswer::kUnsatisfiable:
      res.SetHeader("Content-Range", Sprintf("bytes */%llu", static_cast<unsigned long long>(size)));
      return res.Status(416);
    case RangeAnswer::kPartial: {
      const uint64_t length = range.last - range.first + 1;
      res.SetHeader("Content-Range", Sprintf("bytes %llu-%llu/%llu", static_cast<unsigned long long>(range.first),
                                             static_cast<unsigned long long>(range.last),
                                             static_cast<unsigned long long>(size)));
      return res.Stream(206, type, FileRangeBodySource(file->file, range.first, length));
    }
    case RangeAnswer::kWhole:
      return res.Stream(200, type, FileRangeBodySource(file->file, 0, size));
  }
}

// A stat of path; a path that names nothing any more drops what the cache kept for it.
bool StatPath(const std::string& path, struct stat* info) {
  if (::stat(path.c_str(), info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) Cache().Forget(path);
  return false;
}

void ServeFile(const Request& req, const std::string& path, Response& res) {
  struct stat info {};
  if (!StatPath(path, &info)) return NotFound(res);
  if (S_ISDIR(info.st_mode)) {
    const std::string index = path + "/index.html";
    if (!StatPath(index, &info)) return NotFound(res);
    return ServeStat(req, index, info, "", res);
  }
  ServeStat(req, path, info, "", res);
}

}  // namespace

void ServeStaticFile(const Request& req, const std::string& path, const std::string& content_type, Response& res) {
  struct stat info {};
  if (!StatPath(path, &info)) return NotFound(res);
  ServeStat(req, path, info, content_type, res);
}

Handler MakeStaticFolderHandler(std::string dir) {
  return [dir = std::move(dir)](Request& req, Response& res) {
    auto path = ResolveBelow(dir, req.Param("filepath"));
    if (!path) return NotFound(res);
    ServeFile(req, *path, res);
  };
}

Handler MakeStaticFileHandler(std::string file) {
  return [file = std::move(file)](Request& req, Response& res) { ServeFile(req, file, res); };
}

}  // namespace velmora::net
