#include "content/asset_routes.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "content/library_common.h"
#include "core/log.h"
#include "core/strings.h"

namespace velmora::content {

using nlohmann::json;

namespace {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

bool IsBundlePlatform(const std::string& p) {
  return std::any_of(kBundlePlatforms.begin(), kBundlePlatforms.end(), [&](const char* q) { return p == q; });
}

// The file name without the directories a client may have put in front of it.
std::string BaseName(const std::string& name) {
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string Extension(const std::string& base) {
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// The first value of name among the URL query values, then the body's.
std::string QueryFirstValue(const Request& req, std::string_view name) {
  if (auto v = req.QueryValues().Find(name)) return std::string(*v);
  return req.Value(name);
}

}  // namespace

void ReadBundle(FileSystem& fs, const Request& req, const std::string& platform, int* status, AssetContent* content) {
  const std::vector<const UploadedFile*> parts = req.Files(platform);
  if (parts.empty()) {
    *status = 0;
    return;
  }
  if (parts.size() > 1) {
    log::Error("Upload asset file, more than one file for platform " + platform);
    *status = 400;
    return;
  }
  const UploadedFile& part = *parts.front();
  const std::string name = BaseName(part.filename);
  if (ToLower(Extension(name)) != kBundleExtension) {
    log::Error("Upload asset file, bad file format.");
    *status = 400;
    return;
  }
  if (part.Size() > kMaxBundleSize) {
    log::Error("Upload asset file, file exceeds size limit.");
    *status = 400;
    return;
  }
  std::unique_ptr<std::istream> in = part.Open();
  if (!in || !*in) {
    log::Error("Upload asset file, cannot open the file of platform " + platform);
    *status = 400;
    return;
  }
  std::string hash;
  std::vector<std::string> blocks;
  Status s = fs.SaveStreamFile(*in, &hash, &blocks);
  if (!s.ok()) {
    log::Error("Upload asset file, save " + name + " failed, error: " + s.message());
    *status = 500;
    return;
  }
  AssetContent c;
  c.Platform = platform;
  c.BundleName = name;
  c.Version = 1;
  c.BundleHash = hash;
  c.Thumbnails = std::vector<std::string>{};
  c.BundleSize = static_cast<int64_t>(part.Size());
  c.Description = "";
  *content = std::move(c);
  *status = 200;
}

void ListAssetService(FileSystem& fs, Request& req, Response& res) {
  ListPagedService<Asset>(fs, req, res, "List assets");
}

void RemoveAssetService(FileSystem& fs, Request& req, Response& res) {
  const std::string list = req.Value("assetIds");
  if (Blank(list)) {
    res.Status(400);
    return;
  }
  Asset a;
  a.SetStorageEngine(fs.GetStorageEngine());
  Status s = a.DeleteIds(SplitIds(list));
  if (!s.ok()) return AnswerStoreFailure(res, "Remove assets", s);
  res.Status(200);
}

void AddAssetContentService(FileSystem& fs, Request& req, Response& res) {
  if (!req.form) {
    log::Error("Add asset content: the body is not a multipart form");
    res.Status(400);
    return;
  }
  const std::string asset_id = req.Value("assetId");
  const std::string platform = req.Value("platform");
  if (Blank(asset_id) || !IsBundlePlatform(platform)) {
    res.Status(400);
    return;
  }
  int status = 0;
  AssetContent content;
  ReadBundle(fs, req, platform, &status, &content);
  if (status == 0) {
    res.Status(400);
    return;
  }
  if (status != 200) {
    res.Status(status);
    return;
  }
  Asset a;
  a.SetStorageEngine(fs.GetStorageEngine());
  a.ID = asset_id;
  Status s = a.AddContent(content);
  if (s.IsDuplicateKey()) {
    res.Status(409);
    return;
  }
  if (!s.ok()) return AnswerStoreFailure(res, "Add " + platform + " content to asset " + asset_id, s);
  res.Status(200);
}

void RemoveAssetContentService(FileSystem& fs, Request& req, Response& res) {
  const std::string asset_id = req.Value("assetId");
  const std::string platform = req.Value("platform");
  if (Blank(asset_id) || Blank(platform)) {
    res.Status(400);
    return;
  }
  Asset a;
  a.SetStorageEngine(fs.GetStorageEngine());
  a.ID = asset_id;
  Status s = a.Update({{"$pull", {{"contents", {{"platform", platform}}}}}});
  if (!s.ok()) return AnswerStoreFailure(res, "Remove " + platform + " content of asset " + asset_id, s);
  res.Status(200);
}

void UpdateAssetTagsService(FileSystem& fs, Request& req, Response& res) {
  const std::string asset_id = req.Value("assetId");
  const std::string tags = req.Value("tags");
  if (Blank(asset_id) || Blank(tags)) {
    res.Status(400);
    return;
  }
  Asset a;
  a.SetStorageEngine(fs.GetStorageEngine());
  a.ID = asset_id;
  Status s = a.Update({{"$set", {{"tags", Split(tags, ',')}}}});
  if (!s.ok()) return AnswerStoreFailure(res, "Update tags of asset " + asset_id, s);
  res.Status(200);
}

void RemoveAssetCoverService(FileSystem& fs, Request& req, Response& res) {
  const std::string asset_id = req.Value("assetId");
  const std::string cover_id = req.Value("coverId");
  if (Blank(asset_id) || Blank(cover_id)) {
    res.Status(400);
    return;
  }
  Asset a;
  a.SetStorageEngine(fs.GetStorageEngine());
  a.ID = asset_id;
  Status s = a.RemoveCover(cover_id);
  if (!s.ok()) return AnswerStoreFailure(res, "Remove cover " + cover_id + " of asset " + asset_id, s);
  res.Status(200);
}

void UpdateResourceMetaService(FileSystem& fs, Request& req, Response& res) {
  const std::string id = req.Value("id");
  const std::string category = req.Value("category");
  if (Blank(id) || Blank(category)) {
    res.Status(400);
    return;
  }
  const std::string name = QueryFirstValue(req, "name");
  const std::string description = QueryFirstValue(req, "description");
  Status s = WithCategoryModel(category, fs.GetStorageEngine(), id,
                               [&](auto& model) { return model.UpdateResourceMeta(name, description); });
  if (!s.ok()) return AnswerStoreFailure(res, "Update name and description of " + id, s);
  res.Status(200);
}

void RegisterAssetRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs) {
  auto with = [fs](void (*service)(FileSystem&, Request&, Response&)) -> Handler {
    return [fs, service](Request& req, Response& res) { service(*fs, req, res); };
  };
  auto root = router.Root();
  root.POST("/assets/list", guard, with(ListAssetService));
  root.POST("/assets/remove", guard, with(RemoveAssetService));
  root.POST("/assets/content/add", guard, with(AddAssetContentService));
  root.POST("/assets/content/remove", guard, with(RemoveAssetContentService));
  root.POST("/assets/tag/update", guard, with(UpdateAssetTagsService));
  root.POST("/assets/cover/remove", guard, with(RemoveAssetCoverService));
  root.POST("/resources/meta/update", guard, with(UpdateResourceMetaService));
  root.POST("/vl/storage/assets/list", with(ListAssetService));
}

}  // namespace velmora::content
