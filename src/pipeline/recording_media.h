// The media work a recording gets, shared by the recording commit (on the content store the
// clients use) and the recording pipeline's local streaming (on the server's own store):
// screenshots of the video become covers with thumbnails in the image store, and the video
// is published as an HLS stream named after its video hash.
#pragma once

#include <memory>
#include <string>

#include "content/block_file_system.h"
#include "content/content_models.h"
#include "content/recording_routes.h"
#include "core/config.h"
#include "util/status.h"

namespace velmora::pipeline {

using util::Status;

// Largest screenshot taken as a cover (inclusive).
inline constexpr uint64_t kMaxScreenshotBytes = 20ull * 1024 * 1024;

// ScreenshotsAndHls of a Recording whose VideoHash is set: removes video when it ends,
// whatever the outcome. Creates hls.WorkDir when missing; takes a screenshot every
// hls.ScreenshotInterval seconds in a job folder of its own (removed at the end); stores
// each, earliest first, as the next cover under its base name with its thumbnail under the
// same name; then PushHls. On failure *failed (may be null) names the step: kScreenshots
// (taking them), kCovers (a screenshot too large or without a thumbnail: InvalidArgument;
// reading or storing: the cause), kHls. Blocks for the ffmpeg runs.
Status ScreenshotsAndHls(content::FileSystem& fs, const HlsConf& hls, const std::string& video,
                         content::Recording* rec, content::RecordingMediaStep* failed = nullptr);

// Publishes video as HLS under hls.HlsDir in the sub-location of rec->VideoHash and sets
// rec->HlsM3u8File (the hash and ".m3u8") and rec->HlsSubLocation.
Status PushHls(const HlsConf& hls, const std::string& video, content::Recording* rec);

// ScreenshotsAndHls over fs with the given settings, as the commit route takes it.
content::RecordingMedia MakeRecordingMedia(std::shared_ptr<content::FileSystem> fs, HlsConf hls);

}  // namespace velmora::pipeline
