// The social sharing routes under /vl/social (open, answered in the envelope): companion
// applications upload a picture or a video, which is stored in the local block store, given
// a thumbnail, recorded in "Velmora_SOCIAL" and queued for the social cloud (social_queue.h);
// further routes list, download and delete the records and show or extend the queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "content/block_file_system.h"
#include "core/request.h"
#include "core/response.h"
#include "exchange/social_queue.h"
#include "net/router.h"
#include "util/status.h"

namespace velmora::exchange::social {

// How shared files get their thumbnails: the media tools, passed in so that this family does
// not depend on them. Each member may be left empty; the file is then recorded without a
// thumbnail. Both are blocking (they run on the request's worker thread).
struct ThumbnailMaker {
  // The PNG thumbnail of the image file at image_path, in *png. InvalidArgument when the
  // file is not a decodable image; any other kind for a failure to read or run.
  std::function<util::Status(const std::string& image_path, std::string* png)> FromImage;
  // Screenshots of the video at video_path, one every interval_s seconds, written into
  // work_dir (a fresh folder of this job's own, removed by the caller; key names the
  // pictures); their paths, oldest first, in *shots. A video too short for
  // one gives an empty list and OK. The caller deletes the files.
  std::function<util::Status(const std::string& video_path, const std::string& work_dir, const std::string& key,
                             int64_t interval_s, std::vector<std::string>* shots)>
      Screenshots;
};

// What the handlers work with; built once at start-up.
struct SocialContext {
  std::shared_ptr<content::FileSystem> fs;  // the local block store (and its document store)
  std::shared_ptr<SocialQueue> queue;
  ThumbnailMaker thumbnails;
  std::string work_dir;              // screenshots of videos go below it
  int64_t screenshot_interval = 60;  // seconds
};

// Screenshots larger than this are not made into thumbnails (10400).
inline constexpr uint64_t kMaxScreenshotBytes = 20u * 1024 * 1024;

// POST /vl/social/upload/image: multipart, file part "image", values "appId" and "albumId"
// (non-blank after trimming; stored trimmed). 10200 with the new file id; 10400 for an
// unparsable body, a missing part or value ("Missing required param: appId" / "albumId"
// logged) or an image that cannot be decoded; 10500 for store and temporary-file failures.
void ImageUploadService(const SocialContext& ctx, Request& req, Response& res);
// POST /vl/social/upload/video: the same with the part "video" (values checked first); the
// thumbnail comes from the first screenshot (none for a video too short for one; a
// screenshot over 20 MiB or undecodable: 10400; a screenshot failure: 10500).
void VideoUploadService(const SocialContext& ctx, Request& req, Response& res);
// GET /vl/social/file/list: 10200 with a PagingFile (see MakeListQuery for the values);
// thumbnails become "http://<Host>/vl/image/get?id=<image id>". 10500 for a store failure.
void FileListService(const SocialContext& ctx, Request& req, Response& res);
// GET /vl/social/file/delete?id=: 10200; blank id 10400; unknown id or store failure 10500.
// Blocks and thumbnail stay; a queued item is not withdrawn.
void FileDeleteService(const SocialContext& ctx, Request& req, Response& res);
// GET /vl/social/file/download?id=: 200 with the file's bytes (Content-Length its size); a
// block that cannot be read ends the connection. Blank id 10400; unknown id 10500.
void FileDownloadService(const SocialContext& ctx, Request& req, Response& res);
// GET /vl/social/queue/list: 10200 with {"<id>": true, ...} for every queued id.
void UploadQueueListService(const SocialContext& ctx, Request& req, Response& res);
// POST /vl/social/queue/add, "id" and optional integer "priority" (else 0): status 0 stored,
// then a fresh item queued (no-op when queued or being sent already). Blank id 10400; unknown
// id or store failure 10500.
void UploadQueueAddService(const SocialContext& ctx, Request& req, Response& res);

// Adds the seven open routes.
void RegisterSocialRoutes(net::Router& router, std::shared_ptr<const SocialContext> ctx);

}  // namespace velmora::exchange::social
