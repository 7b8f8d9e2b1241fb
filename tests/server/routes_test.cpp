// The route table start-up hands to the HTTP front, built in-process from real services (an
// embedded store on a temporary folder, the account service, a live manager) and served on
// a loopback port: every family answers from the services it was given.
#include "server/routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/account_routes.h"
#include "auth/auth.h"
#include "content/content_startup.h"
#include "content/image_store.h"
#include "core/envelope.h"
#include "live/manager.h"
#include "store/embedded_store.h"
#include "support/loopback_front.h"
#include "support/test_support.h"

namespace velmora::server {
namespace {

using nlohmann::json;
using testing::Fetch;
using testing::HttpAnswer;
using testing::HttpCall;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29) + "png-body";

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::shared_ptr<store::EmbeddedStore> embedded;
    ASSERT_TRUE(store::EmbeddedStore::Open((dir_.path() / "db.sqlite").string(), &embedded).ok());
    deps_.documents = embedded;
    deps_.cloud_files = content::OpenCloudFileSystem(deps_.documents);
    deps_.local_files = content::OpenLocalFileSystem(deps_.documents);

    ServiceConfigs cfg = DefaultConfigs(dir_.str());
    cfg.ServicePort = ":9999";
    cfg.LedisDir = (dir_.path() / "cache").string();
    deps_.settings = std::make_shared<const ServiceConfigs>(cfg);

    auth::AuthSettings accounts = auth::AuthSettings::FromConfigs(cfg);
    accounts.bcrypt_cost = 4;  // production keeps 10
    util::Status st = auth::StartAuth(deps_.documents, accounts, &deps_.accounts);
    ASSERT_TRUE(st.ok()) << st.message();

    deps_.live = live::SyncManager::Create(front_.runtime().Io());
    deps_.runtime = &front_.runtime();
    deps_.public_dir = (dir_.path() / "public").string();
    dir_.Write("public/web/index.html", "<p>web</p>");
    dir_.Write("public/favicon.ico", "icon");

    front_.Start(BuildRouter(deps_));
    base_ = front_.base_url();
  }

  void TearDown() override {
    front_.StopServer();
    deps_.live.reset();  // ends rooms and clients while the I/O threads still run
  }

  HttpAnswer Get(const std::string& path, std::vector<std::string> headers = {}) {
    return Fetch(HttpCall{"GET", base_ + path, std::move(headers), {}, {}});
  }

  testing::TempDir dir_;
  testing::LoopbackFront front_{testing::LoopbackFrontOptions{1, 2, {}}};
  Dependencies deps_;
  std::string base_;
};

TEST_F(RouterTest, OpenFamiliesAnswerFromTheGivenServices) {
  HttpAnswer ping = Get("/vl/portal/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "pong");

  HttpAnswer effective = Get("/vl/portal/effectiveConfigs");
  ASSERT_EQ(effective.status, 200);
  EXPECT_EQ(json::parse(effective.body)["ServicePort"], ":9999");

  HttpAnswer page = Get("/cloud/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>web</p>");
  HttpAnswer icon = Get("/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, "icon");

  // An image saved through the cloud file system is served by the open image routes.
  content::ImageMeta image;
  ASSERT_TRUE(content::SaveImage(*deps_.cloud_files, "a.png", kPng, &image).ok());
  HttpAnswer served = Get("/vl/image/get?id=" + image.ImageId);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, kPng);

  // A room made through the live routes (a status switch makes one) is a room of the given
  // manager.
  HttpAnswer query = Get("/vl/live/room/switch?app=a&room=r&st=pause");
  ASSERT_EQ(query.status, 200);
  EXPECT_EQ(json::parse(query.body)["code"], cons::SUCCEEDED) << query.body;
  auto rooms = deps_.live->GetAllRooms();
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms.begin()->first, "a::r");
}

TEST_F(RouterTest, GuardedRoutesRunBehindTheGivenAccounts) {
  content::ImageMeta image;
  ASSERT_TRUE(content::SaveImage(*deps_.cloud_files, "a.png", kPng, &image).ok());
  EXPECT_EQ(Get("/imagestore/get?id=" + image.ImageId).status, 401);

  // The built-in administrator of the configuration logs in through the account routes.
  HttpAnswer login = Fetch(HttpCall{"POST", base_ + "/login", {"Content-Type: application/x-www-form-urlencoded"},
                                    "email=" + deps_.settings->AdminEmail + "&password=" + deps_.settings->AdminPassword,
                                    {}});
  ASSERT_EQ(login.status, 200);
  ASSERT_EQ(json::parse(login.body)["code"], cons::SUCCEEDED) << login.body;
  const std::string cookie = login.Header("set-cookie");
  const size_t start = cookie.find("vlsession=");
  ASSERT_NE(start, std::string::npos) << cookie;
  const std::string session = cookie.substr(start, cookie.find(';', start) - start);

  HttpAnswer inside = Get("/imagestore/get?id=" + image.ImageId, {"Cookie: " + session});
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, kPng);
}

}  // namespace
}  // namespace velmora::server
