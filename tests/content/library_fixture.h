// The content library routes (applications and tags, assets, recordings, storage browsing)
// on a real loopback front over an embedded store in a temporary folder, with a guard that
// lets a request pass only with the header "X-Test-Pass: yes", and the same services over a
// store that always fails under the prefix "/down".
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "content/app_routes.h"
#include "content/asset_routes.h"
#include "content/content_models.h"
#include "content/recording_routes.h"
#include "content/storage_routes.h"
#include "content_fixture.h"
#include "support/loopback_front.h"

namespace velmora::content::testing {

using nlohmann::json;
using velmora::testing::Fetch;
using velmora::testing::FormPart;
using velmora::testing::HttpAnswer;
using velmora::testing::HttpCall;

// Test classes derive from this to send requests with the Post and Get helpers and to put content,
// assets and recordings straight into the store with the Save helpers, without going through the
// routes under test.
class LibraryFixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The unique indexes must exist before any route writes, as duplicate checks depend on them. A
    // fatal failure here leaves the rest of the set-up undone.
    ASSERT_TRUE(EnsureIndexes(*store_).ok());
    fs_ = std::make_shared<FileSystem>(store_, dir_.str() + "/blocks");
    // A local pointer is enough: the handlers below capture it by value and so keep the failing
    // file system alive after SetUp returns.
    auto down = std::make_shared<FileSystem>(std::make_shared<FailingStore>());
    auto router = std::make_shared<net::Router>();
    Handler guard = [](Request& req, Response& res) {
      if (req.headers.Get("X-Test-Pass") != "yes") res.Status(401);
    };
    RegisterAppRoutes(*router, guard, fs_);
    RegisterAssetRoutes(*router, guard, fs_);
    RegisterRecordingRoutes(*router, guard, fs_);
    // The storage routes take no guard, which is why Get below can call them without the pass
    // header.
    RegisterStorageRoutes(*router, fs_);
    // Registers one service as a POST route under "/down", with no guard in front. This lambda may
    // capture by reference as it is used only inside SetUp, but the handler it creates runs later
    // and must copy both down and service.
    auto down_router = [&](const std::string& path, void (*service)(FileSystem&, Request&, Response&)) {
      router->Root().POST("/down" + path, [down, service](Request& q, Response& r) { service(*down, q, r); });
    };
    down_router("/apps/list", ListAppService);
    down_router("/apps/add", AddAppService);
    down_router("/tags/list", ListTagsService);
    down_router("/tags/add", AddTagService);
    down_router("/tags/file/add", AddFileTagsService);
    down_router("/assets/list", ListAssetService);
    down_router("/assets/remove", RemoveAssetService);
    down_router("/assets/cover/remove", RemoveAssetCoverService);
    down_router("/recordings/list", ListRecordingService);
    down_router("/recordings/remove", RemoveRecordingService);
    // A GET route, so the POST helper above does not fit.
    router->Root().GET("/down/vl/storage/asset/list",
                       [down](Request& q, Response& r) { StorageListAssetService(*down, q, r); });
    // This service takes the shared pointer itself and not a reference to the file system, so its
    // signature does not match the helper's function pointer either.
    router->Root().GET("/down/vl/storage/recording/video/download",
                       [down](Request& q, Response& r) { StorageDownloadVideoService(down, q, r); });
    front_ = std::make_unique<velmora::testing::LoopbackFront>(router, velmora::testing::LoopbackFrontOptions{1, 4, {}});
    base_ = front_->base_url();
  }

  // The form must already be URL-encoded. With pass set to false the pass header is left out, to
  // test what the guard refuses.
  HttpAnswer PostForm(const std::string& path, const std::string& form, bool pass = true) {
    std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
    if (pass) headers.push_back("X-Test-Pass: yes");
    return Fetch(HttpCall{"POST", base_ + path, headers, form, {}});
  }
  HttpAnswer PostJson(const std::string& path, const std::string& body) {
    return Fetch(HttpCall{"POST", base_ + path, {"X-Test-Pass: yes", "Content-Type: application/json"}, body, {}});
  }
  // No Content-Type is set here: a multipart one has to name the boundary used in the body, which
  // is not known at this point.
  HttpAnswer PostMultipart(const std::string& path, std::vector<FormPart> parts) {
    return Fetch(HttpCall{"POST", base_ + path, {"X-Test-Pass: yes"}, {}, std::move(parts)});
  }
  // Sends no pass header, so a guarded route answers this with 401.
  HttpAnswer Get(const std::string& path_and_query) { return Fetch(HttpCall{"GET", base_ + path_and_query, {}, {}, {}}); }

  // Stores content in the block store and answers its file hash.
  std::string StoreContent(const std::string& content) {
    std::string hash;
    std::vector<std::string> blocks;
    EXPECT_TRUE(fs_->SaveContent(content, &hash, &blocks).ok());
    return hash;
  }

  // Saves an asset of app with the given bundles (platform, name, content), tags and covers;
  // answers its id. Saved one after another, later ones are newer.
  struct Bundle {
    std::string platform, name, content;
  };
  // Each bundle's content is stored first, so BundleHash points at content that can really be
  // downloaded. Tags, covers and thumbnails are assigned as plain vectors, which makes them set
  // but empty when left out; they are stored as [] and not as null.
  std::string SaveAsset(const std::string& app, const std::vector<Bundle>& bundles,
                        const std::vector<std::string>& tags = {}, const std::vector<std::string>& covers = {},
                        const std::vector<std::string>& thumbnails = {}) {
    Asset a;
    a.SetStorageEngine(store_);
    a.ID = NewContentId();
    a.Name = "asset " + a.ID;
    a.AppId = app;
    a.Tags = tags;
    a.Covers = covers;
    a.Thumbnails = thumbnails;
    a.Meta = std::map<std::string, std::string>{};
    std::vector<AssetContent> contents;
    for (const auto& b : bundles) {
      AssetContent c;
      c.Platform = b.platform;
      c.BundleName = b.name;
      c.Version = 1;
      c.BundleHash = StoreContent(b.content);
      c.Thumbnails = std::vector<std::string>{};
      c.BundleSize = static_cast<int64_t>(b.content.size());
      contents.push_back(std::move(c));
    }
    a.Contents = std::move(contents);
    // The counter rises before use, so the first saved item gets 1001 and the next 1002. Listings
    // sorted by time are then predictable without sleeping between saves.
    a.CreateTime = a.LastModifyTime = ++clock_;
    EXPECT_TRUE(a.Save().ok());
    return a.ID;
  }

  // On an unknown id the test is marked as failed and the caller still gets a record, with little
  // more than its id filled in.
  Asset LoadAsset(const std::string& id) {
    Asset a;
    a.SetStorageEngine(store_);
    a.ID = id;
    EXPECT_TRUE(a.GetAsset().ok()) << id;
    return a;
  }

  // Without a video its hash, name and size keep their defaults. The model name is set either way,
  // so a recording without a model is named just ".model" with size 0.
  std::string SaveRecording(const std::string& app, const std::vector<std::string>& tags,
                            const std::string& video = "", const std::string& model = "") {
    Recording r;
    r.SetStorageEngine(store_);
    r.ID = NewContentId();
    r.Name = "recording " + r.ID;
    r.AppId = app;
    r.Tags = tags;
    if (!video.empty()) {
      r.VideoHash = StoreContent(video);
      r.VideoName = r.VideoHash + ".mp4";
      r.VideoSize = static_cast<int64_t>(video.size());
    }
    if (!model.empty()) r.ModelHash = StoreContent(model);
    r.ModelName = r.ModelHash + ".model";
    r.ModelSize = static_cast<int64_t>(model.size());
    // The same counter as for assets, so times are ordered across both kinds.
    r.CreateTime = r.LastModifyTime = ++clock_;
    EXPECT_TRUE(r.Save().ok());
    return r.ID;
  }

  // Takes the "data" value of a listing answer. Null, which some models send for an empty listing,
  // gives an empty list, and an entry without an id gives "" so that the count still matches.
  static std::vector<std::string> Ids(const json& page_data) {
    std::vector<std::string> ids;
    if (page_data.is_array())
      for (const auto& d : page_data) ids.push_back(d.value("id", std::string()));
    return ids;
  }

  std::shared_ptr<FileSystem> fs_;
  // Declared after fs_, so the front is destroyed before the fixture gives up its file system.
  std::unique_ptr<velmora::testing::LoopbackFront> front_;
  std::string base_;
  // Last time handed out by SaveAsset and SaveRecording; it must only grow, or the newest-first
  // order the tests expect is lost.
  int64_t clock_ = 1000;
};

}  // namespace velmora::content::testing
