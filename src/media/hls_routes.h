// The HLS route: playlists and segments published under the HLS folder, served with a
// 30-day cache lifetime and an entity tag made from the file's name, so players revalidate
// without the server touching the disk.
#pragma once

#include <string>

#include "core/request.h"
#include "core/response.h"
#include "net/router.h"

namespace velmora::media {

// Whether subloc is "s" and digits, and filename letters, digits and hyphens then ".ts" or
// ".m3u8" (nothing else: no path, no dots, no underscores).
bool ValidHlsSubLocation(const std::string& subloc);
bool ValidHlsFileName(const std::string& filename);

// GET with path parameters "subloc" and "filename": 404 (no body) for names of another
// shape; 304 when "If-None-Match" is the lower-case MD5 of filename (before any lookup);
// else the file <hls_dir>/<subloc>/<filename> as a static file (ranges, Last-Modified,
// If-Modified-Since) with Content-Type "application/x-mpegURL", "Etag" the MD5 of the name
// and "Cache-Control: max-age=2592000"; 404 when missing.
void HlsStreamHandler(const std::string& hls_dir, Request& req, Response& res);

// GET /hls/:subloc/:filename and /vl/storage/hls/:subloc/:filename, no account check.
void RegisterHlsRoutes(net::Router& router, std::string hls_dir);

}  // namespace velmora::media
