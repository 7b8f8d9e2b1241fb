// The image routes: an image of the image store (content/image_store.h) served by its id, on
// the guarded /imagestore/get and on the three open /vl paths.
#pragma once

#include <memory>

#include "content/block_file_system.h"
#include "core/request.h"
#include "core/response.h"
#include "net/router.h"

namespace velmora::content {

// GET with the value "id": the image's bytes with its type, "Etag" = its file hash and a
// 30-day "Cache-Control". A request with If-None-Match answers 304 without looking
// anything up; an unknown id 404; a store or block failure 500 (logged at ERROR). An image
// whose sniffed type is not an image type is sent as "application/octet-stream", and every
// image answer says "X-Content-Type-Options: nosniff", so stored bytes never run as a page
// of this origin. Reads the whole image into memory; thread-safe as fs is.
void GetImageService(FileSystem& fs, Request& req, Response& res);

// Adds the image routes: /imagestore/get behind guard (the account check), and
// /vl/storage/imagestore/get, /vl/imagestore/get and /vl/image/get open; all serve from fs,
// which the handlers keep alive.
void RegisterImageRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs);

}  // namespace velmora::content
