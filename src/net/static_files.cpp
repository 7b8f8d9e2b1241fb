#include "net/static_files.h"

#include <filesystem>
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

namespace {

void ServeFile(const std::string& path, Response& res) {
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
  std::unique_ptr<BodySource> source;
  try {
    source = FileBodySource(file);
  } catch (const std::exception&) {
    return NotFound(res);
  }
  res.Stream(200, StaticContentType(file), std::move(source));
}

}  // namespace

Handler MakeStaticFolderHandler(std::string dir) {
  return [dir = std::move(dir)](Request& req, Response& res) {
    auto path = ResolveBelow(dir, req.Param("filepath"));
    if (!path) return NotFound(res);
    ServeFile(*path, res);
  };
}

Handler MakeStaticFileHandler(std::string file) {
  return [file = std::move(file)](Request&, Response& res) { ServeFile(file, res); };
}

}  // namespace velmora::net
