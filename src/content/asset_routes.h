// The asset routes: list assets, remove them, add and remove single platform bundles,
// replace an asset's tags, remove a cover, and edit the name and description of any asset,
// recording or single file. Answers are plain statuses, a few "text/plain" messages and
// the Asset and paging documents as JSON.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "content/block_file_system.h"
#include "content/content_models.h"
#include "core/request.h"
#include "core/response.h"
#include "net/router.h"

namespace velmora::content {

// The bundle platforms, in the order an upload reads them.
inline constexpr std::array<const char*, 4> kBundlePlatforms = {"uwp", "pc", "ios", "android"};
inline constexpr const char* kBundleExtension = ".vldb";
inline constexpr uint64_t kMaxBundleSize = 4294967296;  // 4 GiB

// Reads the bundle part named after platform into the block store. *status: 0 when the
// request has no such part (the platform is skipped); 400 for two or more such parts, a
// file name whose extension (lower-cased) is not ".vldb", a part that cannot be opened or
// one over 4 GiB; 500 when storing fails; 200 with *content filled (platform, the file name
// without directories, version 1, the stored file hash, no thumbnails, the part's size).
// Failures are logged.
void ReadBundle(FileSystem& fs, const Request& req, const std::string& platform, int* status, AssetContent* content);

// POST, values appId (required), tags (comma-separated), page and perPage from the form or
// query, or a JSON body: 400 "missing parameters" / "invalid parameters"; 200 with the page;
// 500 on a store failure (logged).
void ListAssetService(FileSystem& fs, Request& req, Response& res);

// POST, value assetIds (comma-separated): 400 when blank; the listed assets deleted; 200;
// 500 on a store failure. Bundles and images stay stored.
void RemoveAssetService(FileSystem& fs, Request& req, Response& res);

// POST multipart, values assetId and platform and one bundle part named after the platform.
// 400 for an unparsable body, blank values, an unknown platform, no bundle part or a bad
// bundle; the bundle's status when storing it fails; 500 when there is no such asset; 409
// when the asset has a bundle for the platform; 200 when appended. Concurrent additions of
// different platforms all stay.
void AddAssetContentService(FileSystem& fs, Request& req, Response& res);

// POST, values assetId and platform: 400 when blank; every content of the platform pulled
// in one update; 200; 500 (logged) also when there is no such asset.
void RemoveAssetContentService(FileSystem& fs, Request& req, Response& res);

// POST, values assetId and tags: 400 when blank; the tags (split at ",", untrimmed, empty
// elements kept) replace the asset's; 200; 500 (logged) also when there is no such asset.
void UpdateAssetTagsService(FileSystem& fs, Request& req, Response& res);

// POST, values assetId and coverId: 400 when blank; 500 (logged) when the asset cannot be
// read or written; else every cover equal to coverId (letter case ignored) and the
// thumbnail at each such position dropped, and 200 (also when none matched).
void RemoveAssetCoverService(FileSystem& fs, Request& req, Response& res);

// POST, values id, category, name and description (the last two from the query first):
// 400 when id or category is blank; the model of the category gets the non-blank name and
// description; 200 also when there is no such document; 500 (logged).
void UpdateResourceMetaService(FileSystem& fs, Request& req, Response& res);

// Adds /assets/list, /assets/remove, /assets/content/add, /assets/content/remove,
// /assets/tag/update, /assets/cover/remove and /resources/meta/update behind guard, and the
// open /vl/storage/assets/list.
void RegisterAssetRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs);

}  // namespace velmora::content
