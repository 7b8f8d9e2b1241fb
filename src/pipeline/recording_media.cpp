/*
 * Turns one local video into stored cover images, their thumbnails and an HLS stream, and writes
 * the results into the Recording it is given. ScreenshotsAndHls drives the run: screenshots land
 * in a job folder, StoreScreenshot puts them into the image store one by one, and PushHls then
 * publishes the stream. The first failing step ends the run. VideoHash must be set beforehand,
 * because the job folder, the screenshots and the stream all take it.
 */
#include "pipeline/recording_media.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "content/image_store.h"
#include "core/strings.h"
#include "media/thumbnail.h"
#include "media/video_tools.h"

namespace velmora::pipeline {

namespace fs = std::filesystem;

namespace {

// Passes st through unchanged, so a failing branch can name its step and return in one statement.
Status At(content::RecordingMediaStep step, content::RecordingMediaStep* failed, Status st) {
  if (failed) *failed = step;
  return st;
}

// One screenshot stored as a cover, and its thumbnail, under the screenshot's base name.
Status StoreScreenshot(content::FileSystem& files, const std::string& shot, std::vector<std::string>* covers,
                       std::vector<std::string>* thumbnails) {
  std::error_code ec;
  // The size is checked before reading, so an oversized file is never loaded into memory. Exactly
  // 20971520 bytes still passes; one more is refused.
  const uintmax_t size = fs::file_size(shot, ec);
  if (ec) return Status::IOError("screenshot " + shot + ": " + ec.message());
  if (size > kMaxScreenshotBytes) {
    return Status::InvalidArgument(Sprintf("screenshot %s is larger than %llu bytes", shot.c_str(),
                                           static_cast<unsigned long long>(kMaxScreenshotBytes)));
  }
  std::ifstream in(shot, std::ios::binary);
  if (!in) return Status::IOError("cannot open screenshot " + shot);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Status::IOError("cannot read screenshot " + shot);
  const std::string name = fs::path(shot).filename().string();
  content::ImageMeta cover;
  if (Status st = content::SaveImage(files, name, bytes, &cover); !st.ok()) return st;
  std::string png;
  if (Status st = media::GenThumbnail(bytes, &png); !st.ok()) {
    // Whatever the decoder said, the screenshot is what cannot be used.
    return st.IsInvalidArgument() ? st : Status::InvalidArgument(st.message());
  }
  content::ImageMeta thumb;
  if (Status st = content::SaveImage(files, name, png, &thumb); !st.ok()) return st;
  // Both ids are added only after both images are stored, so entry i of covers and entry i of
  // thumbnails belong to the same screenshot.
  covers->push_back(cover.ImageId);
  thumbnails->push_back(thumb.ImageId);
  return Status::OK();
}

}  // namespace

Status PushHls(const HlsConf& hls, const std::string& video, content::Recording* rec) {
  Status st = media::helpPushHLSToLocal(hls.HlsDir, video, rec->VideoHash, hls.WorkDir, hls.HlsTime);
  // On failure rec keeps its old HLS fields. On success a hash "abc" gives the playlist name
  // "abc.m3u8".
  if (!st.ok()) return st;
  rec->HlsM3u8File = rec->VideoHash + ".m3u8";
  rec->HlsSubLocation = media::CalHLSSubDir(rec->VideoHash);
  return Status::OK();
}

Status ScreenshotsAndHls(content::FileSystem& files, const HlsConf& hls, const std::string& video,
                         content::Recording* rec, content::RecordingMediaStep* failed) {
  using Step = content::RecordingMediaStep;
  // Declared before any return, so each way out removes the video, and only after HLS has read it.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  struct RemoveVideo {
    const std::string& path;
    ~RemoveVideo() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_video{video};

  std::error_code ec;
  fs::create_directories(hls.WorkDir, ec);
  std::vector<std::string> shots;
  {
    // Screenshots are named after the content: a folder of this job's own keeps two jobs of
    // the same video apart, and takes every screenshot with it when it goes.
    media::JobFolder job(hls.WorkDir, rec->VideoHash);
    if (!job.ok()) return At(Step::kScreenshots, failed, job.status());
    Status st = media::TakeScreenshots(video, job.path(), rec->VideoHash, hls.ScreenshotInterval, &shots);
    if (!st.ok()) return At(Step::kScreenshots, failed, st);
    std::vector<std::string> covers, thumbnails;
    for (const std::string& shot : shots) {
      st = StoreScreenshot(files, shot, &covers, &thumbnails);
      if (!st.ok()) return At(Step::kCovers, failed, st);
    }
    // Reached only when each screenshot was stored. The lists replace what rec held, and a failure
    // above leaves its earlier ones alone.
    rec->Covers = std::move(covers);
    rec->Thumbnails = std::move(thumbnails);
  }
  Status st = PushHls(hls, video, rec);
  if (!st.ok()) return At(Step::kHls, failed, st);
  return Status::OK();
}

content::RecordingMedia MakeRecordingMedia(std::shared_ptr<content::FileSystem> fs, HlsConf hls) {
  // The callable owns the settings and shares the file system, so it can outlive this call.
  return [fs = std::move(fs), hls = std::move(hls)](const std::string& video, content::Recording* rec,
                                                     content::RecordingMediaStep* failed) {
    return ScreenshotsAndHls(*fs, hls, video, rec, failed);
  };
}

}  // namespace velmora::pipeline
