// What every upload service shares (media, asset, script and recording uploads): the bounded
// pool upload routes run on, and the loopback commit that turns stored content into a
// single-file record through this server's own /single/commit route.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/response.h"
#include "net/router.h"
#include "util/executor.h"
#include "util/status.h"

namespace velmora::media {

// Upload routes hold a thread through whole ffmpeg runs and wait for their own loopback
// commit, which needs a worker of the front: they run here instead of on the front's worker
// pool, so ping, logins and commits are always served however many uploads come at once
// (the uploads beyond the pool's threads queue up).
inline constexpr size_t kUploadPoolThreads = 2;
std::shared_ptr<util::ThreadPoolExecutor> MakeUploadPool(size_t threads = kUploadPoolThreads);

// A guarded POST route whose handler runs on pool (the access check runs before the body is
// read, as on every guarded route).
void AddPooledPost(net::Router& router, const std::string& path, Handler guard, Handler handler,
                   std::shared_ptr<util::Executor> pool);

// The base URL of this server as seen from itself, from the service_port setting (":80",
// "0.0.0.0:80", "127.0.0.1:8080", "[::]:80", "host:80"): "http://127.0.0.1:PORT" when the front
// listens on every interface, else the given host.
std::string LoopbackBaseUrl(const std::string& service_port);

// Where the commit goes: a function answering the base URL ("http://127.0.0.1:PORT") at each
// call (the port may be known only once the front listens).
using SelfUrl = std::function<std::string()>;

// What a commit carries.
struct CommitRequest {
  std::string appId;
  std::string category;     // "video", "audio", "image", "other", ...
  std::string fileName;     // base name of the uploaded file
  std::string description;
  int64_t fileSize = 0;
  std::string fileHash;
  std::vector<std::string> covers;
  std::vector<std::string> thumbnails;
  std::string tags;         // comma-separated as sent; blank gives no tags
  std::optional<std::map<std::string, std::string>> meta;
  std::string xtoken;       // the caller's "xtoken" header
  std::string cookie;       // the caller's "Cookie" header
  // The server's own token, sent only for a caller that brought no credential at all (an
  // open route); empty for routes that pass the caller's credential only.
  std::string service_xtoken;
};

// The commit document (RestFileModel as JSON): tags split at commas (pieces untouched, blank
// text gives []), contentType from the file name's extension as written ("" when unknown),
// lists as arrays, meta as an object.
std::string CommitBody(const CommitRequest& c);

// POSTs the commit document to <self_url>/single/commit with no Content-Type, carrying only
// the caller's own credentials: its "xtoken" header when not blank, its "Cookie" when not
// blank; service_xtoken as "xtoken" only when both are blank (never beside a cookie). 200:
// *answer is the body. Another status: an error "<code> <reason>" ("401 Unauthorized"). A
// transport failure comes back as it is.
util::Status helpCommitSingleFile(const SelfUrl& self_url, const CommitRequest& c, std::string* answer);

}  // namespace velmora::media
