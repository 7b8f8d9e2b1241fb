// The storage browsing routes the site's devices and companion applications use without an
// account: list the assets that have a bundle for a platform and the recordings of an
// application, and download an asset's bundle, a recording's video or its model track. The
// lists answer in the envelope; the downloads stream the stored blocks with the content's
// stored length as Content-Length, and fail before the content starts with a bare status
// (asset bundles) or the envelope (recordings).
#pragma once

#include <memory>

#include "content/block_file_system.h"
#include "core/request.h"
#include "core/response.h"
#include "net/router.h"

namespace velmora::content {

// GET, values appId, platform (both required), tags, page, perPage: envelope 10400 when a
// required value is blank or a number is not an integer ("missing parameters" logged);
// 10500 on a store failure; 10200 with the page of assets having a bundle for the platform,
// each with its contents cut to its first bundle of the platform.
void StorageListAssetService(FileSystem& fs, Request& req, Response& res);

// GET, values id and platform: 400 when either is blank; 404 for no such asset; 500 when it
// cannot be read, has no bundle for the platform or its content is not all stored; else the
// bundle ("application/octet-stream", attachment named after the bundle).
void StorageDownloadAssetService(std::shared_ptr<FileSystem> fs, Request& req, Response& res);

// GET, values appId (required), tags, page, perPage: as the asset listing, for recordings.
void StorageListRecordingService(FileSystem& fs, Request& req, Response& res);

// GET, value id: envelope 10400 when blank, 10404 for no such recording, 10500 when it
// cannot be read, (for the model) has no model track, or its content is not all stored;
// else the video (or model track) as an attachment named videoName (modelName).
void StorageDownloadVideoService(std::shared_ptr<FileSystem> fs, Request& req, Response& res);
void StorageDownloadModelService(std::shared_ptr<FileSystem> fs, Request& req, Response& res);

// Adds the five open GET routes /vl/storage/asset/list, /vl/storage/asset/download,
// /vl/storage/recording/list, /vl/storage/recording/video/download and
// /vl/storage/recording/model/download over fs.
void RegisterStorageRoutes(net::Router& router, std::shared_ptr<FileSystem> fs);

}  // namespace velmora::content
