// The media upload services: a video, audio, image or other file in one multipart request
// is stored as blocks, given covers and thumbnails (screenshots of a video, the image
// itself, or the "covers" parts sent along), for a video also published as HLS, and then
// committed as a single-file record through the server's own /single/commit route. Three
// further services edit a single-file record: name and description, and its covers.
//
// Answers are bare statuses (400, 404, 500) or, for a failed HLS publishing or commit, 500
// with the error's text; a successful upload answers 200 with the commit's answer (the new
// record as JSON), as plain text.
#pragma once

#include <memory>
#include <string>

#include "content/block_file_system.h"
#include "core/config.h"
#include "core/request.h"
#include "core/response.h"
#include "media/upload_support.h"
#include "net/router.h"
#include "util/executor.h"

namespace velmora::media {

// Largest main file of a video, audio or other upload, and of an image upload, a cover and a
// screenshot (both inclusive).
inline constexpr uint64_t kMaxMediaFileBytes = 4ull * 1024 * 1024 * 1024;
inline constexpr uint64_t kMaxImageBytes = 20ull * 1024 * 1024;

struct MediaServices {
  std::shared_ptr<content::FileSystem> fs;          // the content blocks and images
  std::shared_ptr<const ServiceConfigs> settings;   // hls_conf (work_dir, hls_dir, hls_time, screenshot_interval)
  SelfUrl self_url;                                 // where the loopback commit goes
};

void UploadVideoService(const MediaServices& m, Request& req, Response& res);
void UploadAudioService(const MediaServices& m, Request& req, Response& res);
void UploadImageService(const MediaServices& m, Request& req, Response& res);
void UploadOtherService(const MediaServices& m, Request& req, Response& res);
void UpdateSingleFileService(const MediaServices& m, Request& req, Response& res);
void AddSingleFileCoversService(const MediaServices& m, Request& req, Response& res);
void RemoveSingleFileCoversService(const MediaServices& m, Request& req, Response& res);

// The seven routes behind guard; the four uploads and the cover addition run on pool.
void RegisterMediaUploadRoutes(net::Router& router, Handler guard, MediaServices m,
                               std::shared_ptr<util::Executor> pool);

}  // namespace velmora::media
