#include "net/static_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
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

// A part of a file: `length` bytes from `offset`, exactly (a file that shrinks meanwhile
// fails the answer rather than leaving the peer waiting).
class FileRangeSource : public BodySource {
 public:
  FileRangeSource(const std::string& path, uint64_t offset, uint64_t length) : left_(length), size_(length) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
      std::fclose(file_);
      throw std::runtime_error("seek " + path + ": " + std::strerror(errno));
    }
  }
  ~FileRangeSource() override { std::fclose(file_); }
  std::optional<uint64_t> Size() const override { return size_; }
  size_t Read(char* buf, size_t cap) override {
    if (left_ == 0) return 0;
    size_t n = std::fread(buf, 1, static_cast<size_t>(std::min<uint64_t>(cap, left_)), file_);
    if (n == 0) throw std::runtime_error(std::ferror(file_) ? "read failed" : "file ended before its announced size");
    left_ -= n;
    return n;
  }

 private:
  std::FILE* file_ = nullptr;
  uint64_t left_;
  uint64_t size_;
};

void ServeFile(const Request& req, const std::string& path, Response& res) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return NotFound(res);
  std::string file = path;
  if (fs::is_directory(st)) {
    file = path + "/index.html";
    if (!fs::is_regular_file(file, ec)) return NotFound(res);
  } else if (!fs::is_regular_file(st)) {
    return NotFound(res);
  }
  ServeStaticFile(req, file, "", res);
}

}  // namespace

void ServeStaticFile(const Request& req, const std::string& path, const std::string& content_type, Response& res) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return NotFound(res);
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  const int64_t mtime = static_cast<int64_t>(info.st_mtime);
  const std::string type = content_type.empty() ? StaticContentType(path) : content_type;

  res.SetHeader("Last-Modified", HttpDate(mtime));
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
  try {
    switch (answer) {
      case RangeAnswer::kUnsatisfiable:
        res.SetHeader("Content-Range", Sprintf("bytes */%llu", static_cast<unsigned long long>(size)));
        return res.Status(416);
      case RangeAnswer::kPartial: {
        const uint64_t length = range.last - range.first + 1;
        res.SetHeader("Content-Range", Sprintf("bytes %llu-%llu/%llu", static_cast<unsigned long long>(range.first),
                                               static_cast<unsigned long long>(range.last),
                                               static_cast<unsigned long long>(size)));
        return res.Stream(206, type, std::make_unique<FileRangeSource>(path, range.first, length));
      }
      case RangeAnswer::kWhole:
        return res.Stream(200, type, FileBodySource(path));
    }
  } catch (const std::exception&) {
    res.headers.Remove("Last-Modified");
    res.headers.Remove("Accept-Ranges");
    res.headers.Remove("Content-Range");
    return NotFound(res);
  }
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
