#include "content/image_store.h"

#include "content/mime_sniff.h"
#include "content/model_fields.h"
#include "core/log.h"
#include "core/strings.h"

namespace velmora::content {

Status SaveImage(FileSystem& fs, const std::string& name, std::string_view bytes, ImageMeta* out) {
  ImageMeta meta;
  meta.engine = fs.GetStorageEngine();
  meta.ImageId = NewContentId();
  meta.ImageName = name;
  size_t dot = name.rfind('.');
  meta.ImageExt = dot == std::string::npos ? std::string() : ToLower(name.substr(dot));
  meta.ImageMime = SniffContentType(bytes);
  meta.CreateTime = meta.LastModifyTime = NowNanos();
  std::vector<std::string> blocks;
  Status s = fs.SaveContent(bytes, &meta.ImageHash, &blocks);
  if (!s.ok()) return s;
  s = meta.Save();
  if (!s.ok()) return s;
  *out = std::move(meta);
  return Status::OK();
}

Status GetImageMeta(FileSystem& fs, const std::string& id, std::optional<ImageMeta>* out) {
  ImageMeta meta;
  meta.engine = fs.GetStorageEngine();
  meta.ImageId = id;
  Status s = meta.GetImageMeta();
  out->reset();
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return s;
  *out = std::move(meta);
  return Status::OK();
}

Status GetMissingImages(FileSystem& fs, const std::vector<std::string>& ids, std::vector<std::string>* missing) {
  std::vector<bool> found;
  Status s = fs.GetStorageEngine()->CheckDocs(kImageMetaCollection, ids, &found);
  if (!s.ok()) return s;
  missing->clear();
  for (size_t i = 0; i < ids.size() && i < found.size(); ++i)
    if (!found[i]) missing->push_back(ids[i]);
  return Status::OK();
}

void GetImageService(FileSystem& fs, Request& req, Response& res) {
  // Images never change under their id: any cached copy is current.
  if (req.headers.Has("If-None-Match")) {
    res.Status(304);
    return;
  }
  const std::string id = req.Value("id");
  std::optional<ImageMeta> meta;
  Status s = GetImageMeta(fs, id, &meta);
  if (!s.ok()) {
    log::Error("Get image meta " + id + " failed, error: " + s.message());
    res.Status(500);
    return;
  }
  if (!meta) {
    res.Status(404);
    return;
  }
  std::vector<std::string> blocks;
  s = fs.GetFileBlocks(meta->ImageHash, &blocks);
  std::string body, bytes;
  for (size_t i = 0; s.ok() && i < blocks.size(); ++i) {
    s = fs.GetBlock(blocks[i], &bytes);
    body += bytes;
  }
  if (!s.ok()) {
    log::Error("Read image " + id + " failed, error: " + s.message());
    res.Status(500);
    return;
  }
  res.SetHeader("Etag", meta->ImageHash);
  res.SetHeader("Cache-Control", "max-age=2592000");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.Write(200, IsImageType(meta->ImageMime) ? meta->ImageMime : "application/octet-stream", std::move(body));
}

void RegisterImageRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs) {
  Handler serve = [fs](Request& req, Response& res) { GetImageService(*fs, req, res); };
  router.Root().GET("/imagestore/get", std::move(guard), serve);
  router.Root().GET("/vl/storage/imagestore/get", serve);
  router.Root().GET("/vl/imagestore/get", serve);
  router.Root().GET("/vl/image/get", serve);
}

}  // namespace velmora::content
