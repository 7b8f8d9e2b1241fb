// The asset routes: upload a new asset with its bundles and covers, list assets, remove
// them, add and remove single platform bundles, replace an asset's tags, add and remove a
// cover, and edit the name and description of any asset, recording or single file. Answers
// are plain statuses, a few "text/plain" messages and the Asset and paging documents as JSON.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "content/block_file_system.h"
#include "content/content_models.h"
#include "core/request.h"
#include "core/response.h"
#include "net/router.h"
#include "util/executor.h"

namespace velmora::content {

// The bundle platforms, in the order an upload reads them.
inline constexpr std::array<const char*, 4> kBundlePlatforms = {"uwp", "pc", "ios", "android"};
inline constexpr const char* kBundleExtension = ".vldb";
inline constexpr uint64_t kMaxBundleSize = 4294967296;  // 4 GiB
inline constexpr uint64_t kMaxCoverSize = 20971520;     // 20 MiB
inline constexpr size_t kMaxAssetNameBytes = 128;

// Makes the PNG thumbnail of an image given as its bytes; a failure means the bytes are no
// decodable image. Start-up passes the media thumbnail maker; it must be thread-safe.
using ThumbnailMaker = std::function<Status(std::string_view image, std::string* png)>;

// What the asset upload and cover addition need besides the request.
struct AssetUploads {
  std::shared_ptr<FileSystem> fs;
  ThumbnailMaker thumbnail;
};

// Reads the bundle part named after platform into the block store. *status: 0 when the
// request has no such part (the platform is skipped); 400 for two or more such parts, a
// file name whose extension (lower-cased) is not ".vldb", a part that cannot be opened or
// one over 4 GiB; 500 when storing fails; 200 with *content filled (platform, the file name
// without directories, version 1, the stored file hash, no thumbnails, the part's size).
// Failures are logged.
void ReadBundle(FileSystem& fs, const Request& req, const std::string& platform, int* status, AssetContent* content);

// Reads one image part as a cover: the image stored under the part's file name (without
// directories), then its thumbnail under the same name. *status: 500 when the part cannot be
// opened or read, or storing fails; 400 for a part over 20 MiB (never read) or one no
// thumbnail can be made of (logged); 200 with both image ids filled.
void ReadCover(const AssetUploads& u, const UploadedFile& part, int* status, std::string* cover_id,
               std::string* thumbnail_id);

// POST multipart, values appId, name, description, tags ("::"-separated, untrimmed, empty
// pieces kept), at most one bundle part per platform (read in the order uwp, pc, ios,
// android) and any number of "covers" parts (in request order). 400 for an unparsable body,
// an appId without a run of 3 to 15 letters, digits or underscores, a blank name or one over
// 128 bytes; the first failing bundle's or cover's status; 409 (no body) when the new asset
// clashes with a unique index; 500 with the error's text when saving fails otherwise; 200
// with the new Asset. Bundles stream into the block store; what was stored before a failure
// stays there, unattached.
void UploadAssetService(const AssetUploads& u, Request& req, Response& res);

// POST multipart, value assetId and exactly one image part "filename": 400 for an
// unparsable body, a blank assetId or not exactly one such part; the cover's status when it
// fails; 500 (logged) when the asset is missing or the update fails; 200 when the cover and
// its thumbnail are appended. Never undoes a cover removal or addition running meanwhile.
void AddAssetCoverService(const AssetUploads& u, Request& req, Response& res);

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

// Adds /assets/upload and /assets/cover/add behind guard; their handlers run on pool (the
// upload pool: they hold a thread through whole bundle uploads and image decoding).
void RegisterAssetUploadRoutes(net::Router& router, Handler guard, AssetUploads u,
                               std::shared_ptr<util::Executor> pool);

}  // namespace velmora::content
