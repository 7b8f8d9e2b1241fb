/*
 * Stores uploaded bundles and cover images, and edits the asset documents that refer to them.
 * ReadBundle and ReadCover each check and store uploaded parts and report through an HTTP status,
 * which the calling handler forwards unless it is 200; ReadBundle adds 0 for "no such part". The
 * asset document is written last, after its parts are stored, so it refers only to content whose
 * saving succeeded. The remaining handlers check their values and make one model call. Upload
 * routes are registered apart from the others because they need a thumbnail maker and an executor
 * besides the file system.
 */
#include "content/asset_routes.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/image_store.h"
#include "content/library_common.h"
#include "core/log.h"
#include "core/strings.h"

namespace velmora::content {

using nlohmann::json;

namespace {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

bool IsBundlePlatform(const std::string& p) {
  // Comparing a std::string with a char pointer compares the text, not addresses. The match is
  // exact, including upper and lower case.
  return std::any_of(kBundlePlatforms.begin(), kBundlePlatforms.end(), [&](const char* q) { return p == q; });
}

// The file name without the directories a client may have put in front of it.
std::string BaseName(const std::string& name) {
  // Looks for both kinds of slash, since a client on Windows may send backslashes: "pics\a.png"
  // and "pics/a.png" both give "a.png". A name ending in a slash gives an empty string.
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string Extension(const std::string& base) {
  // The last dot counts and stays in the result: "a.tar.gz" gives ".gz", and a name without a dot
  // gives an empty string.
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// The first value of name among the URL query values, then the body's.
std::string QueryFirstValue(const Request& req, std::string_view name) {
  if (auto v = req.QueryValues().Find(name)) return std::string(*v);
  return req.Value(name);
}

// The pieces of text between the separators, left to right; a text without one is one piece.
std::vector<std::string> SplitOn(std::string_view text, std::string_view sep) {
  std::vector<std::string> pieces;
  size_t from = 0;
  // For "a::b" and "::" the separator is found at 1, giving "a"; from moves to 3, and the rest,
  // "b", is added after the loop. Empty pieces are kept, so "a::::b" gives "a", "" and "b". The
  // separator must not be empty: from would then never advance and the loop would not end.
  for (size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep, from)) {
    pieces.emplace_back(text.substr(from, at - from));
    from = at + sep.size();
  }
  pieces.emplace_back(text.substr(from));
  return pieces;
}

}  // namespace

// Stores one cover part and a thumbnail made from it. Every path sets the status, but the two ids
// are written only together with 200, so a caller must test the status before using them. The
// original is saved before the thumbnail is made, and both are saved under the same base name.
void ReadCover(const AssetUploads& u, const UploadedFile& part, int* status, std::string* cover_id,
               std::string* thumbnail_id) {
  const std::string name = BaseName(part.filename);
  std::unique_ptr<std::istream> in = part.Open();
  // Covers both a null pointer and a stream that opened in a failed state.
  if (!in || !*in) {
    log::Error("Upload cover, cannot open the image " + name);
    *status = 500;
    return;
  }
  // The limit is checked before any byte is read: an oversized part never reaches memory.
  if (part.Size() > kMaxCoverSize) {
    log::Error("Upload cover, file exceeds size limit.");
    *status = 400;
    return;
  }
  std::string bytes(static_cast<size_t>(part.Size()), '\0');
  // Asks for exactly the announced size; a stream that ends earlier sets its fail state and is
  // answered with 500. A size of zero reads nothing and succeeds.
  if (!in->read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    log::Error("Upload cover, cannot read the image " + name);
    *status = 500;
    return;
  }
  // Releases the part's stream here, because saving and making the thumbnail need only the bytes
  // in memory.
  in.reset();
  ImageMeta cover;
  if (Status s = SaveImage(*u.fs, name, bytes, &cover); !s.ok()) {
    log::Error("Upload cover, save " + name + " failed, error: " + s.message());
    *status = 500;
    return;
  }
  std::string png;
  // A failure here is put down to the uploaded picture, hence 400, while failures to save are 500.
  if (Status s = u.thumbnail(bytes, &png); !s.ok()) {
    log::Error("Upload cover, cannot make a thumbnail of " + name + ": " + s.message());
    *status = 400;
    return;
  }
  ImageMeta thumbnail;
  if (Status s = SaveImage(*u.fs, name, png, &thumbnail); !s.ok()) {
    log::Error("Upload cover, save the thumbnail of " + name + " failed, error: " + s.message());
    *status = 500;
    return;
  }
  *cover_id = cover.ImageId;
  *thumbnail_id = thumbnail.ImageId;
  *status = 200;
}

// Makes a new asset from one form: values are checked first, then bundles are stored, then covers,
// and only then the document is written. The first part that fails ends the request with that
// part's status, before any asset document exists.
void UploadAssetService(const AssetUploads& u, Request& req, Response& res) {
  if (!req.form) {
    log::Error("Upload asset, the body is not a readable multipart form.");
    res.Status(400);
    return;
  }
  const std::string app_id = req.Value("appId");
  const std::string name = req.Value("name");
  const std::string description = req.Value("description");
  const std::string tags = req.Value("tags");
  // The name limit is in bytes, and a name of exactly kMaxAssetNameBytes passes.
  if (!HasAppIdRun(app_id) || Blank(name) || name.size() > kMaxAssetNameBytes) {
    res.Status(400);
    return;
  }

  // Step timings for the log line of a stored asset (bundles dominate a large upload).
  const auto started = std::chrono::steady_clock::now();
  std::vector<AssetContent> contents;
  // Going through the known platforms, not the parts sent, fixes the order of the contents and
  // passes over bundle parts under unknown field names.
  for (const char* platform : kBundlePlatforms) {
    int status = 0;
    AssetContent content;
    ReadBundle(*u.fs, req, platform, &status, &content);
    // Zero means that the form has no part for this platform. Bundles are optional here, so an
    // asset may be made with none.
    if (status == 0) continue;
    if (status != 200) {
      res.Status(status);
      return;
    }
    contents.push_back(std::move(content));
  }

  const auto bundles_done = std::chrono::steady_clock::now();
  std::vector<std::string> covers, thumbnails;
  for (const UploadedFile* part : req.Files("covers")) {
    int status = 0;
    std::string cover, thumbnail;
    ReadCover(u, *part, &status, &cover, &thumbnail);
    if (status != 200) {
      res.Status(status);
      return;
    }
    // Both lists grow together, so the cover and the thumbnail at the same index belong to each
    // other.
    covers.push_back(std::move(cover));
    thumbnails.push_back(std::move(thumbnail));
  }

  Asset a;
  a.SetStorageEngine(u.fs->GetStorageEngine());
  a.ID = NewContentId();
  a.Name = name;
  a.Description = description;
  a.AppId = app_id;
  a.Covers = std::move(covers);
  a.Thumbnails = std::move(thumbnails);
  a.IsPublished = false;
  // Tags are separated by "::" here, but by commas in UpdateAssetTagsService: "a::b" gives two
  // tags and "a,b" gives one. The blank case is handled apart because SplitOn would turn an empty
  // text into one empty tag.
  a.Tags = Blank(tags) ? std::vector<std::string>{} : SplitOn(tags, "::");
  a.Meta = std::map<std::string, std::string>{};
  a.Contents = std::move(contents);
  a.CreateTime = NowNanos();
  a.LastModifyTime = a.CreateTime;
  Status s = a.Save();  // logs its own failure
  // Comes before the general test because a duplicate is also not ok and would otherwise be
  // answered with 500.
  if (s.IsDuplicateKey()) {
    res.Status(409);
    return;
  }
  if (!s.ok()) {
    res.Text(500, s.message());
    return;
  }
  using Seconds = std::chrono::duration<double>;
  // The covers figure runs until this call, so it also includes building and saving the document.
  // Contents and Covers were both set above, so reading through them holds even when the lists are
  // empty.
  log::Info(Sprintf("Upload asset %s: %zu bundles stored in %.3f s, %zu covers in %.3f s.", a.ID.c_str(),
                    a.Contents->size(), Seconds(bundles_done - started).count(), a.Covers->size(),
                    Seconds(std::chrono::steady_clock::now() - bundles_done).count()));
  res.Write(200, kJsonType, a.ToJson().dump());
}

void AddAssetCoverService(const AssetUploads& u, Request& req, Response& res) {
  if (!req.form) {
    log::Error("Add asset cover, the body is not a readable multipart form.");
    res.Status(400);
    return;
  }
  const std::string asset_id = req.Value("assetId");
  // The image is expected under the form field "filename", exactly once; none or two are answered
  // with 400.
  const std::vector<const UploadedFile*> parts = req.Files("filename");
  if (Blank(asset_id) || parts.size() != 1) {
    res.Status(400);
    return;
  }
  int status = 0;
  std::string cover, thumbnail;
  ReadCover(u, *parts.front(), &status, &cover, &thumbnail);
  if (status != 200) {
    res.Status(status);
    return;
  }
  Asset a;
  a.SetStorageEngine(u.fs->GetStorageEngine());
  a.ID = asset_id;
  // The image and its thumbnail are stored before the asset is addressed. Both ids go in one call
  // so that the pair is added together.
  Status s = a.AddCover(cover, thumbnail);
  if (!s.ok()) return AnswerStoreFailure(res, "Add cover " + cover + " to asset " + asset_id, s);
  res.Status(200);
}

// Checks and stores the bundle sent under the platform's name. The status is 0 when there is no
// such part, 200 when content is filled in, and an error code otherwise; content is left untouched
// except with 200. Number of parts, extension and size are checked before the stream is opened, so
// a refused part costs no store work.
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
  // Only the file's extension is lowered, so kBundleExtension has to be in lower case and include
  // the dot for anything to match.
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
  // The stream itself is handed over, so no buffer for the whole bundle is made here, unlike for
  // covers. Of the two results, only the hash goes into the content.
  Status s = fs.SaveStreamFile(*in, &hash, &blocks);
  if (!s.ok()) {
    log::Error("Upload asset file, save " + name + " failed, error: " + s.message());
    *status = 500;
    return;
  }
  AssetContent c;
  c.Platform = platform;
  c.BundleName = name;
  // Each content made here starts at version 1, with an empty thumbnail list and no description.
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
  // The whole list goes into one call, so a single status answers for all the ids.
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
  // The platform must be a known one, because it also serves as the name of the form field
  // ReadBundle looks for.
  if (Blank(asset_id) || !IsBundlePlatform(platform)) {
    res.Status(400);
    return;
  }
  int status = 0;
  AssetContent content;
  ReadBundle(fs, req, platform, &status, &content);
  // A missing file is an error here, while UploadAssetService skips it. This test must stay ahead
  // of the next one, which would send 0 as the HTTP status.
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
  // Unlike when adding, the platform need not be in kBundlePlatforms, so content stored under a
  // name no longer listed can still be removed.
  if (Blank(asset_id) || Blank(platform)) {
    res.Status(400);
    return;
  }
  Asset a;
  a.SetStorageEngine(fs.GetStorageEngine());
  a.ID = asset_id;
  // Pulls the elements of contents whose platform equals the given one and leaves the others in
  // place. This update changes the document only, not the stored bundle.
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
  // Replaces the whole list: an asset tagged a and b that gets "c" ends up with c alone. The
  // pieces go in as Split returns them, without the CleanTags step used for file tags.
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
  // For these two values the URL query goes ahead of the body. Neither is tested for being blank,
  // so an empty one is passed on to the model.
  const std::string name = QueryFirstValue(req, "name");
  const std::string description = QueryFirstValue(req, "description");
  Status s = WithCategoryModel(category, fs.GetStorageEngine(), id,
                               [&](auto& model) { return model.UpdateResourceMeta(name, description); });
  if (!s.ok()) return AnswerStoreFailure(res, "Update name and description of " + id, s);
  res.Status(200);
}

void RegisterAssetRoutes(net::Router& router, Handler guard, std::shared_ptr<FileSystem> fs) {
  // Each handler keeps its own copy of the shared pointer, so the file system outlives this call
  // and stays alive as long as the routes do.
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

void RegisterAssetUploadRoutes(net::Router& router, Handler guard, AssetUploads u,
                               std::shared_ptr<util::Executor> pool) {
  // Both routes share this one object. It is const because requests running at the same time on
  // the executor may read it together.
  auto services = std::make_shared<const AssetUploads>(std::move(u));
  // The outer lambda may capture by reference because it is used only inside this function. The
  // inner one stays in the router after the function returns, so it holds services and service by
  // value.
  auto pooled = [&](const char* path, void (*service)(const AssetUploads&, Request&, Response&)) {
    net::Route r;
    r.method = "POST";
    r.pattern = path;
    r.chain = {guard, [services, service](Request& req, Response& res) { service(*services, req, res); }};
    r.guarded = true;  // the access check runs before the body is read
    r.runner = pool;
    router.Add(std::move(r));
  };
  pooled("/assets/upload", UploadAssetService);
  pooled("/assets/cover/add", AddAssetCoverService);
}

}  // namespace velmora::content
