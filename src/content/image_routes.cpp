/*
 * Serves a stored image in three steps: id to metadata, the metadata's file hash to a block list,
 * and the blocks joined into one body. The answer is written only after every block has been read,
 * so a failure midway still yields a clean 500 instead of a cut-off image. Registration binds one
 * shared handler to all the paths.
 */
#include "content/image_routes.h"

#include <optional>
#include <string>
#include <vector>

#include "content/image_store.h"
#include "content/mime_sniff.h"
#include "core/log.h"

namespace velmora::content {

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
  // A missing image arrives as OK with an empty meta, which is what separates 404 from the 500
  // above.
  if (!meta) {
    res.Status(404);
    return;
  }
  std::vector<std::string> blocks;
  s = fs.GetFileBlocks(meta->ImageHash, &blocks);
  std::string body, bytes;
  // Testing s first skips the loop when the block list failed and stops it at the first unreadable
  // block.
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
