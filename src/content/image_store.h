// The image store: covers, thumbnails and screenshots kept in the block file system, each
// described by an ImageMeta document under its own image id. The HTTP service that serves an
// image by id lives in content/image_routes.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/app_models.h"
#include "content/block_file_system.h"

namespace velmora::content {

// Stores bytes as a new image named name (a new id every call; the bytes are stored once)
// and answers its metadata: extension of name in lower case, MIME type sniffed from the
// bytes, file hash. Failures of the file system or the store come back unchanged.
Status SaveImage(FileSystem& fs, const std::string& name, std::string_view bytes, ImageMeta* out);

// The metadata of an image in *out; *out empty (and OK) when no image has the id.
Status GetImageMeta(FileSystem& fs, const std::string& id, std::optional<ImageMeta>* out);

// The ids of the list that name no image, in list order with repeats kept (one query).
Status GetMissingImages(FileSystem& fs, const std::vector<std::string>& ids, std::vector<std::string>* missing);

}  // namespace velmora::content
