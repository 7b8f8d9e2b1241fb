/*
 * Serves HLS playlists and segments from a folder through two GET paths that share one handler.
 * The names from the URL are checked first, then the client's entity tag, and only after that is
 * the static file code called.
 */
#include "media/hls_routes.h"

#include "core/strings.h"
#include "net/static_files.h"
#include "util/encoding.h"

namespace velmora::media {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

}  // namespace

bool ValidHlsSubLocation(const std::string& s) {
  if (s.size() < 2 || s[0] != 's') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
  }
  return true;
}

bool ValidHlsFileName(const std::string& f) {
  const size_t dot = f.find('.');
  // The first dot splits the name, so "a.b.ts" has the extension "b.ts" and is refused.
  if (dot == 0 || dot == std::string::npos) return false;
  for (size_t i = 0; i < dot; ++i) {
    if (!IsNameChar(f[i])) return false;
  }
  const std::string ext = f.substr(dot + 1);
  return ext == "ts" || ext == "m3u8";
}

void HlsStreamHandler(const std::string& hls_dir, Request& req, Response& res) {
  const std::string subloc = req.Param("subloc");
  const std::string filename = req.Param("filename");
  if (!ValidHlsSubLocation(subloc) || !ValidHlsFileName(filename)) return res.Status(404);
  const std::string etag = util::MD5Encode(filename);
  const std::string if_none_match = req.headers.Get("If-None-Match");
  if (!if_none_match.empty() && if_none_match == etag) return res.Status(304);
  res.SetHeader("Etag", etag);
  res.SetHeader("Cache-Control", "max-age=2592000");
  net::ServeStaticFile(req, hls_dir + "/" + subloc + "/" + filename, "application/x-mpegURL", res);
  // The headers had to be set before the file was served; a 404 must lose them again, or the miss
  // could be cached for 30 days (2592000 = 30 * 86400 seconds).
  if (res.status == 404) {
    res.headers.Remove("Etag");
    res.headers.Remove("Cache-Control");
  }
}

void RegisterHlsRoutes(net::Router& router, std::string hls_dir) {
  // The handler keeps its own copy of the folder, since it outlives this call.
  auto handler = [dir = std::move(hls_dir)](Request& req, Response& res) { HlsStreamHandler(dir, req, res); };
  router.Root().GET("/hls/:subloc/:filename", handler);
  router.Root().GET("/vl/storage/hls/:subloc/:filename", handler);
}

}  // namespace velmora::media
