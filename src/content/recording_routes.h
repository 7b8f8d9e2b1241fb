// The recording listing and removal routes. Answers are plain statuses, "text/plain"
// messages and the paging document as JSON.
#pragma once

#include <memory>

#include "content/block_file_system.h"
#include "core/request.h"
#include "core/response.h"
#include "net/router.h"

namespace velmora::content {

// POST, values appId (required), tags (comma-separated), page and perPage from the form or
// query, or a JSON body: 400 "missing parameters" when appId is empty or a number is not an
// integer, 400 "invalid parameters" when appId is only white space; 200 with the page
// (newest change first, clamped like every listing); 500 on a store failure (logged).
void ListRecordingService(FileSystem& fs, Request& req, Response& res);

// POST, value ids (comma-separated; trimmed, blanks dropped): the listed recordings deleted;
// 200 also for an empty list; 500 on a store failure. Content, images and streams stay.
void RemoveRecordingService(FileSystem& fs, Request& req, Response& res);

// Adds /recordings/list and /recordings/remove behind guard and the open
// /vl/storage/recordings/list.
void RegisterRecordingRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs);

}  // namespace velmora::content
