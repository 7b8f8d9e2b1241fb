// The image store: covers, thumbnails and screenshots kept in the block file system, each
// described by an ImageMeta document under its own image id, and the HTTP service that
// serves an image by id.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/app_models.h"
#include "content/file_system.h"
#include "core/request.h"
#include "core/response.h"
#include "net/router.h"

namespace velmora::content {

// Stores bytes as a new image named name (a new id every call; the bytes are stored once)
// and answers its metadata: extension of name in lower case, MIME type sniffed from the
// bytes, file hash. Failures of the file system or the store come back unchanged.
Status SaveImage(FileSystem& fs, const std::string& name, std::string_view bytes, ImageMeta* out);

// The metadata of an image in *out; *out empty (and OK) when no image has the id.
Status GetImageMeta(FileSystem& fs, const std::string& id, std::optional<ImageMeta>* out);

// The ids of the list that name no image, in list order with repeats kept (one query).
Status GetMissingImages(FileSystem& fs, const std::vector<std::string>& ids, std::vector<std::string>* missing);

// GET with the value "id": the image's bytes with its type, "Etag" = its file hash and a
// 30-day "Cache-Control". A request with If-None-Match answers 304 without looking
// anything up; an unknown id 404; a store or block failure 500. An image whose sniffed
// type is not an image type is sent as "application/octet-stream", and every image answer
// says "X-Content-Type-Options: nosniff", so stored bytes never run as a page of this origin.
void GetImageService(FileSystem& fs, Request& req, Response& res);

// Adds the image routes: /imagestore/get behind guard (the account check), and
// /vl/storage/imagestore/get, /vl/imagestore/get and /vl/image/get open; all serve from fs.
void RegisterImageRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs);

}  // namespace velmora::content
