#include "exchange/social_routes.h"

#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "content/anchor_routes.h"
#include "content/image_store.h"
#include "core/envelope.h"
#include "core/log.h"
#include "core/strings.h"
#include "util/ids.h"

namespace velmora::exchange::social {

namespace {

namespace fs = std::filesystem;
using util::Status;

// Removes the listed files when the request ends.
struct RemoveOnExit {
  std::vector<std::string> paths;
  std::string folder;  // removed with everything in it
  ~RemoveOnExit() {
    std::error_code ec;
    for (const auto& p : paths) {
      if (!p.empty()) fs::remove(p, ec);
    }
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
};

// A fresh folder of its own under work_dir for one screenshot job: uploads of the same
// content at the same time never write over each other's pictures.
Status MakeJobFolder(const std::string& work_dir, const std::string& key, std::string* out) {
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  std::string templ = (fs::path(work_dir) / (key + ".XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    return Status::IOError("cannot make a work folder under " + work_dir + ": " + std::strerror(errno));
  }
  *out = std::move(templ);
  return Status::OK();
}

bool Missing(Response& res, const std::string& value, const char* name) {
  if (!TrimSpace(value).empty()) return false;
  log::Error(Sprintf("Missing required param: %s", name));
  cons::WriteJson(res, cons::BAD_REQUEST);
  return true;
}

// Makes the thumbnail of the image file at path and stores it under name; *id is its image
// id. Answers (and returns false) on failure: 10400 for an undecodable image, else 10500.
bool StoreThumbnail(const SocialContext& ctx, const std::string& path, const std::string& name, Response& res,
                    std::string* id) {
  if (!ctx.thumbnails.FromImage) return true;  // no thumbnail maker: recorded without one
  std::string png;
  if (Status st = ctx.thumbnails.FromImage(path, &png); !st.ok()) {
    if (st.IsInvalidArgument()) {
      log::Error("Generate thumbnail failed, error: " + st.message());
      cons::WriteJson(res, cons::BAD_REQUEST);
    } else {
      cons::WriteInternalError(res, "Generate thumbnail failed", st);
    }
    return false;
  }
  content::ImageMeta meta;
  if (Status st = content::SaveImage(*ctx.fs, name, png, &meta); !st.ok()) {
    cons::WriteInternalError(res, "Save thumbnail failed", st);
    return false;
  }
  *id = meta.ImageId;
  return true;
}

// The shared steps of both uploads once the values are checked: store the part, write it
// back to a temporary file, make the thumbnail (make_thumbnail), record and queue the file.
void Record(const SocialContext& ctx, const UploadedFile& part, const std::string& app_id, const std::string& album_id,
            const char* category, Response& res,
            const std::function<bool(const std::string& tmp, const std::string& hash, std::string* thumb)>& make_thumbnail) {
  File f;
  if (Status st = content::SaveUploadedPart(*ctx.fs, part, &f.hash, &f.blocks); !st.ok()) {
    return cons::WriteInternalError(res, "Save file failed", st);
  }
  RemoveOnExit tmp;
  tmp.paths.emplace_back();
  Status st = ctx.fs->SaveOssFileToLocal(f.hash, &tmp.paths[0]);
  if (!st.ok()) return cons::WriteInternalError(res, "Save file to local failed", st);
  if (!make_thumbnail(tmp.paths[0], f.hash, &f.thumbnail)) return;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  f.id = util::GenUniqueString(8);
  f.name = part.filename;
  f.size = static_cast<int64_t>(part.Size());
  f.appId = app_id;
  f.albumId = album_id;
  f.category = category;
  f.createTime = now;
  f.lastModifyTime = now;
  f.status = kWaiting;
  if (st = SocialFileStore(ctx.fs->GetStorageEngine()).Save(f); !st.ok()) {
    return cons::WriteInternalError(res, "Save social file failed", st);
  }
  ctx.queue->Add(QueueItem{f, 0, 0});
  cons::WriteJsonData(res, cons::SUCCEEDED, f.id);
}

bool FormParsed(Request& req, Response& res) {
  if (req.form) return true;
  log::Error("Parse multipart form failed, error: not a readable multipart/form-data body");
  cons::WriteJson(res, cons::BAD_REQUEST);
  return false;
}

std::optional<int64_t> ParseInt(std::string_view text) {
  text = TrimSpace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

void ImageUploadService(const SocialContext& ctx, Request& req, Response& res) {
  if (!FormParsed(req, res)) return;
  const UploadedFile* part = req.File("image");
  if (part == nullptr) {
    log::Error("Missing required file: image");
    return cons::WriteJson(res, cons::BAD_REQUEST);
  }
  const std::string app_id(TrimSpace(req.Value("appId")));
  if (Missing(res, app_id, "appId")) return;
  const std::string album_id(TrimSpace(req.Value("albumId")));
  if (Missing(res, album_id, "albumId")) return;
  Record(ctx, *part, app_id, album_id, "image", res,
         [&](const std::string& tmp, const std::string&, std::string* thumb) {
           return StoreThumbnail(ctx, tmp, fs::path(tmp).filename().string(), res, thumb);
         });
}

void VideoUploadService(const SocialContext& ctx, Request& req, Response& res) {
  if (!FormParsed(req, res)) return;
  const std::string app_id(TrimSpace(req.Value("appId")));
  if (Missing(res, app_id, "appId")) return;
  const std::string album_id(TrimSpace(req.Value("albumId")));
  if (Missing(res, album_id, "albumId")) return;
  const UploadedFile* part = req.File("video");
  if (part == nullptr) {
    log::Error("Missing required file: video");
    return cons::WriteJson(res, cons::BAD_REQUEST);
  }
  Record(ctx, *part, app_id, album_id, "video", res,
         [&](const std::string& tmp, const std::string& hash, std::string* thumb) {
           if (!ctx.thumbnails.Screenshots) return true;  // no screenshot maker: no thumbnail
           RemoveOnExit shots;
           Status st = MakeJobFolder(ctx.work_dir, hash, &shots.folder);
           if (st.ok()) st = ctx.thumbnails.Screenshots(tmp, shots.folder, hash, ctx.screenshot_interval, &shots.paths);
           if (!st.ok()) {
             cons::WriteInternalError(res, "Take screenshots failed", st);
             return false;
           }
           if (shots.paths.empty()) return true;  // too short for one: no thumbnail
           const std::string& first = shots.paths.front();
           std::error_code ec;
           const uint64_t size = fs::file_size(first, ec);
           if (ec) {
             cons::WriteInternalError(res, "Read screenshot size failed", Status::IOError(ec.message()));
             return false;
           }
           if (size > kMaxScreenshotBytes) {
             log::Error(Sprintf("Screenshot %s is too large: %llu bytes", first.c_str(),
                                static_cast<unsigned long long>(size)));
             cons::WriteJson(res, cons::BAD_REQUEST);
             return false;
           }
           return StoreThumbnail(ctx, first, fs::path(first).filename().string(), res, thumb);
         });
}

void FileListService(const SocialContext& ctx, Request& req, Response& res) {
  ListQuery q = MakeListQuery(req.Value("category"), req.Value("status"), req.Value("appId"), req.Value("page"),
                              req.Value("perPage"), req.Value("sortBy"));
  PagingFile page;
  if (Status st = SocialFileStore(ctx.fs->GetStorageEngine()).PagingList(q, &page); !st.ok()) {
    return cons::WriteInternalError(res, "List social files failed", st);
  }
  const std::string host = req.headers.Get("Host");
  for (File& f : page.data) {
    if (!f.thumbnail.empty()) f.thumbnail = "http://" + host + "/vl/image/get?id=" + f.thumbnail;
  }
  cons::WriteJsonData(res, cons::SUCCEEDED, page.ToJson());
}

void FileDeleteService(const SocialContext& ctx, Request& req, Response& res) {
  const std::string id = req.Value("id");
  if (Missing(res, id, "id")) return;
  if (Status st = SocialFileStore(ctx.fs->GetStorageEngine()).Delete(id); !st.ok()) {
    return cons::WriteInternalError(res, "Delete social file " + id + " failed", st);
  }
  cons::WriteJson(res, cons::SUCCEEDED);
}

void FileDownloadService(const SocialContext& ctx, Request& req, Response& res) {
  const std::string id = req.Value("id");
  if (Missing(res, id, "id")) return;
  File f;
  if (Status st = SocialFileStore(ctx.fs->GetStorageEngine()).Get(id, &f); !st.ok()) {
    return cons::WriteInternalError(res, "Get social file " + id + " failed", st);
  }
  res.Stream(200, "application/octet-stream",
             content::SizedBlocksBody(ctx.fs, std::move(f.blocks), static_cast<uint64_t>(f.size)));
}

void UploadQueueListService(const SocialContext& ctx, Request&, Response& res) {
  nlohmann::ordered_json ids = nlohmann::ordered_json::object();
  for (const std::string& id : ctx.queue->Uploading()) ids[id] = true;
  cons::WriteJsonData(res, cons::SUCCEEDED, ids);
}

void UploadQueueAddService(const SocialContext& ctx, Request& req, Response& res) {
  const std::string id = req.Value("id");
  if (Missing(res, id, "id")) return;
  SocialFileStore files(ctx.fs->GetStorageEngine());
  QueueItem item;
  if (Status st = files.Get(id, &item.file); !st.ok()) {
    return cons::WriteInternalError(res, "Get social file " + id + " failed", st);
  }
  if (Status st = files.Update(id, kWaiting, item.file.errMessage); !st.ok()) {
    return cons::WriteInternalError(res, "Update social file " + id + " failed", st);
  }
  item.file.status = kWaiting;
  item.priority = static_cast<int>(std::clamp<int64_t>(ParseInt(req.Value("priority")).value_or(0), -1000000000, 1000000000));
  ctx.queue->Add(std::move(item));
  cons::WriteJson(res, cons::SUCCEEDED);
}

void RegisterSocialRoutes(net::Router& router, std::shared_ptr<const SocialContext> ctx) {
  auto with = [ctx](void (*service)(const SocialContext&, Request&, Response&)) -> Handler {
    return [ctx, service](Request& req, Response& res) { service(*ctx, req, res); };
  };
  net::Group social = router.Sub("/vl/social");
  social.POST("/upload/image", with(ImageUploadService));
  social.POST("/upload/video", with(VideoUploadService));
  social.GET("/file/list", with(FileListService));
  social.GET("/file/delete", with(FileDeleteService));
  social.GET("/file/download", with(FileDownloadService));
  social.GET("/queue/list", with(UploadQueueListService));
  social.POST("/queue/add", with(UploadQueueAddService));
}

}  // namespace velmora::exchange::social
