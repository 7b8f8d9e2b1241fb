// The application and tag routes: list, add and remove applications (each made with one
// room), list, add and remove the tags of an application's category vocabulary, and add or
// remove tags on a stored asset, recording or single file. The vocabulary and the tags on
// documents are separate. Answers are plain statuses, "text/plain" messages and JSON.
#pragma once

#include <memory>

#include "content/block_file_system.h"
#include "core/request.h"
#include "core/response.h"
#include "net/router.h"

namespace velmora::content {

// POST: 200 with every application as a JSON list (empty when none); 500 (logged).
void ListAppService(FileSystem& fs, Request& req, Response& res);

// POST, values appName and appId: 400 when appId holds no run of 3 to 15 letters, digits or
// underscores or appName is blank; 409 "app id '<id>' or app name '<name>' already exists."
// when either is taken; 500 (logged); 200 when added, with one room "Garden of Eden".
void AddAppService(FileSystem& fs, Request& req, Response& res);

// POST, value appId: 400 when blank; 200 also when there was none; 500 (logged).
void RemoveAppService(FileSystem& fs, Request& req, Response& res);

// POST, values appId and category: 400 when either is blank; 200 {"tags": [...]} (empty
// for a vocabulary never made); 500 (logged).
void ListTagsService(FileSystem& fs, Request& req, Response& res);

// POST, values appId, category and tag: 400 when any is blank; 400 "Tag '<tag>' is too
// long." beyond 20 bytes (untrimmed); the trimmed tag added; 200; 500 (logged).
void AddTagService(FileSystem& fs, Request& req, Response& res);

// POST, values appId, category and tag: 400 when any is blank; the trimmed tag removed;
// 200 also when it was not there; 500 (logged).
void RemoveTagService(FileSystem& fs, Request& req, Response& res);

// POST, values id, category and tags (comma-separated, trimmed, blanks dropped): 400 when
// any is blank or no tag is left; the tags added to (or removed from) the document of the
// model the category names; 200 also when there is no such document; 500 (logged).
void AddFileTagsService(FileSystem& fs, Request& req, Response& res);
void RemoveFileTagsService(FileSystem& fs, Request& req, Response& res);

// Adds /apps/list, /apps/add, /apps/remove, /tags/list, /tags/add, /tags/remove,
// /tags/file/add and /tags/file/remove behind guard, and the open /vl/storage/apps/list.
void RegisterAppRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs);

}  // namespace velmora::content
