/*
 * Serves the listing and download requests for stored assets and recordings over a shared file
 * system. The listings read their values through one helper, query a model object bound to the
 * file system's storage engine and answer with a page of documents. The downloads look up the
 * document, take a content hash from it, resolve that hash to blocks and a total length, and only
 * then start streaming. That order lets a failed lookup still be answered with an error, since
 * nothing has been sent yet.
 */
#include "content/storage_routes.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "content/content_models.h"
#include "content/library_common.h"
#include "core/envelope.h"
#include "core/log.h"
#include "core/strings.h"

namespace velmora::content {

namespace {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Goes through text because the two JSON types hold their members in different containers; the
// result keeps the key order of the dump, which nlohmann::json sorts.
nlohmann::ordered_json Ordered(const nlohmann::json& j) { return nlohmann::ordered_json::parse(j.dump()); }

// The listing values with the required ones present; false (answered) otherwise.
bool ReadStorageList(Request& req, Response& res, bool with_platform, ListValues* v) {
  // The read comes first because the blank tests look at what it stored in v. The platform is
  // required only when with_platform is set, so the recording listing passes without one.
  if (!ReadListValues(req, false, v) || Blank(v->appId) || (with_platform && Blank(v->platform))) {
    log::Error("missing parameters");
    cons::WriteJson(res, cons::BAD_REQUEST);
    return false;
  }
  ClampPaging(v);
  return true;
}

// The blocks of a stored file and their stored length; false (logged) when either cannot be
// read.
bool StoredContent(FileSystem& fs, const std::string& what, const std::string& hash, std::vector<std::string>* blocks,
                   uint64_t* size) {
  Status s = fs.GetFileBlocks(hash, blocks);
  // The length is worked out from the block list, so this runs only once that list has been read;
  // the check below then covers both failures.
  if (s.ok()) s = StoredSize(fs, *blocks, size);
  if (!s.ok()) {
    log::Error("Read the content of " + what + " failed, error: " + s.message());
    return false;
  }
  return true;
}

// The caller gives up its fs and blocks, which the body source holds while it produces the body.
// size must be the length StoredContent found for these same blocks.
void SendContent(std::shared_ptr<FileSystem> fs, Response& res, const std::string& name,
                 std::vector<std::string> blocks, uint64_t size) {
  res.SetHeader("Content-Disposition", ContentDisposition(name));
  res.Stream(200, "application/octet-stream", SizedBlocksBodySource(std::move(fs), std::move(blocks), size));
}

// The recording downloads: the video, or with model the model track.
void DownloadRecording(std::shared_ptr<FileSystem> fs, Request& req, Response& res, bool model) {
  const std::string id = req.Value("id");
  if (Blank(id)) {
    log::Error("missing parameters");
    cons::WriteJson(res, cons::BAD_REQUEST);
    return;
  }
  Recording r;
  r.SetStorageEngine(fs->GetStorageEngine());
  r.ID = id;
  Status s = r.GetRecording();
  if (s.IsNotFound()) {
    cons::WriteJson(res, cons::NOT_FOUND);
    return;
  }
  if (!s.ok()) return cons::WriteInternalError(res, "Get recording " + id, s);
  const std::string& hash = model ? r.ModelHash : r.VideoHash;
  if (hash.empty()) return cons::WriteInternalError(res, "Download recording " + id, Status::NotFound("no model track"));
  std::vector<std::string> blocks;
  uint64_t size = 0;
  if (!StoredContent(*fs, "recording " + id, hash, &blocks, &size)) {
    cons::WriteJson(res, cons::INTERNAL_SERVER_ERROR);
    return;
  }
  // fs is moved only here, after its last use in this function; an earlier move would leave
  // StoredContent dereferencing a null pointer.
  SendContent(std::move(fs), res, model ? r.ModelName : r.VideoName, std::move(blocks), size);
}

}  // namespace

void StorageListAssetService(FileSystem& fs, Request& req, Response& res) {
  ListValues v;
  if (!ReadStorageList(req, res, true, &v)) return;
  Asset a;
  a.SetStorageEngine(fs.GetStorageEngine());
  a.AppId = v.appId;
  a.Tags = CleanTags(Split(v.tags, ','));
  Paging<Asset> page;
  Status s = a.ListPlatform(v.page, v.perPage, v.platform, &page);
  if (!s.ok()) return cons::WriteInternalError(res, "List assets of " + v.appId, s);
  // The inner loop stops at the first match: for platform "b", contents a, b, b become a single b.
  // An asset whose Contents is null is left so, while one without a match gets an empty list.
  for (auto& asset : page.data) {
    if (!asset.Contents) continue;
    std::vector<AssetContent> cut;
    for (auto& c : *asset.Contents) {
      if (c.Platform == v.platform) {
        cut.push_back(std::move(c));
        break;
      }
    }
    asset.Contents = std::move(cut);
  }
  cons::WriteJsonData(res, cons::SUCCEEDED, Ordered(page.ToJson()));
}

void StorageListRecordingService(FileSystem& fs, Request& req, Response& res) {
  ListValues v;
  if (!ReadStorageList(req, res, false, &v)) return;
  Recording r;
  r.SetStorageEngine(fs.GetStorageEngine());
  r.AppId = v.appId;
  r.Tags = CleanTags(Split(v.tags, ','));
  Paging<Recording> page;
  Status s = r.List(v.page, v.perPage, &page);
  if (!s.ok()) return cons::WriteInternalError(res, "List recordings of " + v.appId, s);
  cons::WriteJsonData(res, cons::SUCCEEDED, Ordered(page.ToJson()));
}

void StorageDownloadAssetService(std::shared_ptr<FileSystem> fs, Request& req, Response& res) {
  const std::string id = req.Value("id");
  const std::string platform = req.Value("platform");
  // Blank only tests the values, which are used untrimmed afterwards: "b " passes here but does
  // not match a bundle whose Platform is "b".
  if (Blank(id) || Blank(platform)) {
    log::Error("missing parameters");
    res.Status(400);
    return;
  }
  Asset a;
  a.SetStorageEngine(fs->GetStorageEngine());
  a.ID = id;
  Status s = a.GetAsset();
  if (s.IsNotFound()) {
    res.Status(404);
    return;
  }
  if (!s.ok()) return AnswerStoreFailure(res, "Get asset " + id, s);
  // Points into a.Contents, so a must stay alive and unchanged until the hash and the name have
  // been read below.
  const AssetContent* bundle = nullptr;
  if (a.Contents) {
    for (const auto& c : *a.Contents) {
      if (c.Platform == platform) {
        bundle = &c;
        break;
      }
    }
  }
  if (bundle == nullptr) {
    log::Error("Download asset " + id + ": it has no bundle for " + platform);
    res.Status(500);
    return;
  }
  std::vector<std::string> blocks;
  uint64_t size = 0;
  if (!StoredContent(*fs, "asset " + id + " for " + platform, bundle->BundleHash, &blocks, &size)) {
    res.Status(500);
    return;
  }
  SendContent(std::move(fs), res, bundle->BundleName, std::move(blocks), size);
}

void StorageDownloadVideoService(std::shared_ptr<FileSystem> fs, Request& req, Response& res) {
  DownloadRecording(std::move(fs), req, res, false);
}

void StorageDownloadModelService(std::shared_ptr<FileSystem> fs, Request& req, Response& res) {
  DownloadRecording(std::move(fs), req, res, true);
}

void RegisterStorageRoutes(net::Router& router, std::shared_ptr<FileSystem> fs) {
  // The service gets a plain reference, valid throughout the call because the handler holds its
  // own copy of the shared pointer.
  auto with = [fs](void (*service)(FileSystem&, Request&, Response&)) -> Handler {
    return [fs, service](Request& req, Response& res) { service(*fs, req, res); };
  };
  // Passes the pointer itself, so the body source can keep a share of the file system after the
  // service has returned.
  auto streaming = [fs](void (*service)(std::shared_ptr<FileSystem>, Request&, Response&)) -> Handler {
    return [fs, service](Request& req, Response& res) { service(fs, req, res); };
  };
  auto root = router.Root();
  root.GET("/vl/storage/asset/list", with(StorageListAssetService));
  root.GET("/vl/storage/asset/download", streaming(StorageDownloadAssetService));
  root.GET("/vl/storage/recording/list", with(StorageListRecordingService));
  root.GET("/vl/storage/recording/video/download", streaming(StorageDownloadVideoService));
  root.GET("/vl/storage/recording/model/download", streaming(StorageDownloadModelService));
}

}  // namespace velmora::content
