/*
 * Creates, looks up and checks image metadata, with the image bytes themselves handed to the file
 * system. The metadata documents go through the storage engine that the same file system supplies.
 */
#include "content/image_store.h"

#include "content/mime_sniff.h"
#include "content/model_fields.h"
#include "core/strings.h"

namespace velmora::content {

Status SaveImage(FileSystem& fs, const std::string& name, std::string_view bytes, ImageMeta* out) {
  ImageMeta meta;
  meta.engine = fs.GetStorageEngine();
  meta.ImageId = NewContentId();
  meta.ImageName = name;
  size_t dot = name.rfind('.');
  // Keeps the dot: "Cover.Old.PNG" gives ".png", and a name without a dot gives an empty
  // extension.
  meta.ImageExt = dot == std::string::npos ? std::string() : ToLower(name.substr(dot));
  meta.ImageMime = SniffContentType(bytes);
  meta.CreateTime = meta.LastModifyTime = NowNanos();
  std::vector<std::string> blocks;
  // Content goes first: it fills in ImageHash, and no metadata is saved for bytes that failed to
  // store.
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
  // Cleared before any return, so a failed lookup cannot leave an earlier image in *out.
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

}  // namespace velmora::content
