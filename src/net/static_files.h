// Static content: a folder served under a prefix and single files under fixed paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/response.h"

namespace velmora::net {

// Resolves a request path below a folder: the path is cleaned as an absolute path ("..",
// "." and repeated slashes resolved, never above "/"), then joined to root. nullopt for a
// path holding a NUL byte.
std::optional<std::string> ResolveBelow(const std::string& root, std::string_view request_path);

// Handler for a folder route: reads the "filepath" parameter. A file answers 200 with a type
// from its extension; a folder answers its index.html, or 404 when it has none (never a
// listing); anything else 404.
Handler MakeStaticFolderHandler(std::string dir);
Handler MakeStaticFileHandler(std::string file);

// Content type for a static file: the shared extension table, else octet-stream.
std::string StaticContentType(const std::string& path);

// Serves one regular file as the static routes do, with the given content type (empty: by
// its extension): Last-Modified from the file, 304 when If-Modified-Since is not older than
// it, and a single byte range ("bytes=0-99", "bytes=100-", "bytes=-10") answered 206 with
// Content-Range, or 416 with "bytes */SIZE" when no byte of it is in the file. Several
// ranges, or an If-Range that does not name the file's date, get the whole file (200).
// Anything but a readable regular file answers 404.
void ServeStaticFile(const Request& req, const std::string& path, const std::string& content_type, Response& res);

// The HTTP date form of a time ("Tue, 15 Nov 1994 08:12:31 GMT").
std::string HttpDate(int64_t unix_seconds);
// Reads the three HTTP date forms (IMF-fixdate, RFC 850, asctime); nullopt otherwise.
std::optional<int64_t> ParseHttpDate(std::string_view text);

// A single byte range of a body of `size` bytes, as [first, last] inclusive.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};
enum class RangeAnswer { kWhole, kPartial, kUnsatisfiable };
// What a Range header asks of a body of `size` bytes: the whole body (no header, a form
// not understood, or several ranges), one range (*range set) or nothing satisfiable.
RangeAnswer ParseSingleRange(std::string_view header, uint64_t size, ByteRange* range);

}  // namespace velmora::net
