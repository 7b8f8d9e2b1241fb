// The fixture of the media routes end to end: the server's own route table on a loopback
// front (real multipart, real ffmpeg, the embedded store, the account check with a seeded
// token), the uploads' loopback commit going to that same front.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "content/content_startup.h"
#include "live/manager.h"
#include "media/media_fixture.h"
#include "media/upload_support.h"
#include "server/routes.h"
#include "store/embedded_store.h"
#include "support/loopback_front.h"
#include "support/test_support.h"

namespace velmora::media {

namespace media_routes_fixture {
namespace fs = std::filesystem;
using nlohmann::json;
using velmora::testing::Fetch;
using velmora::testing::FormPart;
using velmora::testing::HttpAnswer;
using velmora::testing::HttpCall;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;

// A form value (not a file).
inline FormPart Field(std::string name, std::string value) { return FormPart{std::move(name), std::move(value), "", ""}; }

inline const std::string kToken = "media-test-token-0123456789abcdef";

// The clip and pictures are made once for the suite and kept as bytes; the folders, store,
// accounts and front are new for each test, so records do not carry over.
class MediaRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempDir();
    clip_ = ReadFile(testing::MakeClip(fixtures_->path()));
    png_ = ReadFile(testing::MakePicture(fixtures_->path(), ".png"));
    jpg_ = ReadFile(testing::MakePicture(fixtures_->path(), ".jpg"));
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  void SetUp() override {
    std::shared_ptr<store::EmbeddedStore> embedded;
    ASSERT_TRUE(store::EmbeddedStore::Open((dir_.path() / "db.sqlite").string(), &embedded).ok());
    deps_.documents = embedded;
    deps_.cloud_files = content::OpenCloudFileSystem(deps_.documents);
    deps_.local_files = content::OpenLocalFileSystem(deps_.documents);

    ServiceConfigs cfg = DefaultConfigs(dir_.str());
    cfg.LedisDir = (dir_.path() / "cache").string();
    cfg.TestToken = kToken;
    cfg.HlsConfig.WorkDir = (dir_.path() / "work").string();
    cfg.HlsConfig.HlsDir = (dir_.path() / "hls").string();
    // One screenshot per second gives the 3 s clip the three covers the tests count. One-second
    // segments can be cut because the clip has a keyframe every 25 frames at 25 frames per second.
    cfg.HlsConfig.ScreenshotInterval = 1;
    cfg.HlsConfig.HlsTime = 1;
    // The HLS route test writes segments straight into this folder, and an ofstream does not
    // create missing directories.
    fs::create_directories(fs::path(cfg.HlsConfig.HlsDir) / "s1331");
    fs::create_directories(cfg.HlsConfig.WorkDir);
    // The settings are frozen here, so changes to cfg have to come before this line.
    deps_.settings = std::make_shared<const ServiceConfigs>(cfg);

    auth::AuthSettings accounts = auth::AuthSettings::FromConfigs(cfg);
    // The lowest cost bcrypt allows, which keeps logins quick.
    accounts.bcrypt_cost = 4;
    util::Status st = auth::StartAuth(deps_.documents, accounts, &deps_.accounts);
    ASSERT_TRUE(st.ok()) << st.message();
    deps_.live = live::SyncManager::Create(front_.runtime().Io());
    deps_.runtime = &front_.runtime();
    // The commit goes where service_port says, read at each commit: the port is known once
    // the front listens.
    deps_.self_url = [this] { return LoopbackBaseUrl(service_port_); };
    // The router is built from deps_, so its fields are filled in before this. The port is read
    // only after Start, and self_url picks it up through this.
    front_.Start(server::BuildRouter(deps_));
    service_port_ = "127.0.0.1:" + std::to_string(front_.port());
  }

  void TearDown() override {
    // Requests are stopped before the live manager they may use is let go.
    front_.StopServer();
    deps_.live.reset();
  }

  // Sends the seeded token unless the caller passes its own headers; an empty list makes the
  // request anonymous. Get is the opposite: it sends no credentials unless they are given.
  HttpAnswer Upload(const std::string& route, std::vector<FormPart> form, std::vector<std::string> headers = {"xtoken: " + kToken}) {
    return Fetch(HttpCall{"POST", front_.Url(route), std::move(headers), {}, std::move(form)});
  }
  HttpAnswer Get(const std::string& path, std::vector<std::string> headers = {}) {
    return Fetch(HttpCall{"GET", front_.Url(path), std::move(headers), {}, {}});
  }
  HttpAnswer Post(const std::string& path, const std::string& body) {
    return Fetch(HttpCall{"POST", front_.Url(path), {"xtoken: " + kToken, "Content-Type: application/x-www-form-urlencoded"}, body, {}});
  }
  json Record(const std::string& id) {
    HttpAnswer a = Get("/single/get?id=" + id, {"xtoken: " + kToken});
    EXPECT_EQ(a.status, 200) << a.body;
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
    return json::parse(a.body, nullptr, false);
  }

  inline static TempDir* fixtures_ = nullptr;
  inline static std::string clip_, png_, jpg_;
  // Members are destroyed in reverse order: deps_ with the store and live manager goes before the
  // front whose runtime they were given, and the folder holding the database goes last.
  TempDir dir_;
  velmora::testing::LoopbackFront front_{velmora::testing::LoopbackFrontOptions{1, 2, {}}};
  server::Dependencies deps_;
  std::string service_port_;
};

}  // namespace media_routes_fixture

using media_routes_fixture::Field;
using media_routes_fixture::kToken;
using media_routes_fixture::MediaRoutesTest;

}  // namespace velmora::media
