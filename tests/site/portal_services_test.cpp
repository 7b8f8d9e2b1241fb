/*
 * Calls the portal handlers directly with a hand-made request and response, without a router or a
 * server. The checks of the ping, the shown configuration and the address list need no setup. The
 * test of the settings update depends on two globals, CLOUD_FILESYSTEM and CONFIGS, which must be
 * set before the handler is called because its arguments do not carry them. What the handler
 * stores is read back through a second record over the same database, while CONFIGS must stay as
 * it was.
 */
#include "site/portal_services.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/net_addr.h"

namespace velmora::site {
namespace {

TEST(PortalServices, PingAnswersPong) {
  Request req;
  Response res;
  PingPongService(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "pong");
}

TEST(PortalServices, EffectiveConfigsNeverShowSecrets) {
  ServiceConfigs cfg = DefaultConfigs("/base");
  cfg.MongoConfig.Password = "mongo-secret";
  cfg.MongoConfig.Username = "velmora";
  cfg.XToken = "0123456789abcdef0123456789abcdef";
  cfg.AdminPassword = "admin-secret";
  cfg.TestToken = "abcdefghijklmno";
  cfg.HlsConfig.UseGPU = false;
  auto j = EffectiveConfigsJson(cfg);
  std::string text = j.dump();
  // The whole text is searched, so a secret is found under whatever key it appears. The second
  // entry is half of the XToken and also catches a shortened one.
  for (const char* secret : {"mongo-secret", "0123456789abcdef", "admin-secret", "abcdefghijklmno"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(j["MongoConfig"]["Username"], "velmora");
  // A hidden field is kept with empty text. If it were dropped it would read as null and fail.
  EXPECT_EQ(j["MongoConfig"]["Password"], "");
  EXPECT_EQ(j["XToken"], "");
  EXPECT_EQ(j["HlsConfig"]["UseGPU"], false);
  EXPECT_EQ(j["HlsConfig"]["HlsDir"], "/base/data/stream");
  // The record's field order.
  std::vector<std::string> keys;
  // The keys are collected in the order they would be written, which has to be the record's order
  // and not the alphabet's.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> first(keys.begin(), keys.begin() + 8);
  EXPECT_EQ(first, (std::vector<std::string>{"ServicePort", "HlsConfig", "MongoConfig", "XToken", "CloudServer",
                                             "LedisDir", "Locale", "IsLocal"}));
}

TEST(PortalServices, AddressOrderIsDescendingText) {
  EXPECT_EQ(SortedIpList({"10.0.0.5", "192.168.1.20", "172.16.0.1", "9.1.1.1"}),
            (std::vector<std::string>{"9.1.1.1", "192.168.1.20", "172.16.0.1", "10.0.0.5"}));
}

TEST(PortalServices, AddressesInDescendingTextOrder) {
  Request req;
  Response res;
  GetServerIpListService(req, res);
  auto body = nlohmann::json::parse(res.body);
  EXPECT_EQ(body["code"], 10200);
  std::vector<std::string> got = body["data"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), std::greater<>()));
  // The host decides which addresses exist, so the same lookup gives the expected list and the
  // comparison also catches a lost or added address.
  std::vector<std::string> expected = util::GetAllLocalIp();
  std::sort(expected.begin(), expected.end(), std::greater<>());
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace velmora::site

#include "content/app_models.h"
#include "content/file_system.h"
#include "store/embedded_store.h"
#include "support/test_support.h"

namespace velmora::site {
namespace {

TEST(UpdateUserConfigs, ChecksThenStoresForTheNextStart) {
  testing::TempDir dir;
  std::shared_ptr<store::EmbeddedStore> embedded;
  ASSERT_TRUE(store::EmbeddedStore::Open((dir.path() / "db.sqlite").string(), &embedded).ok());
  std::shared_ptr<store::DocumentStore> db = embedded;
  // The handler reaches the store through this global, so it is set before the first call.
  content::CLOUD_FILESYSTEM = std::make_shared<content::FileSystem>(db);
  CONFIGS = DefaultConfigs(dir.str());
  struct Case {
    std::string name, value;
    int status;
    std::string body;
  };
  // All cases write to one store, and the three with status 200 together make up the stored
  // record. A refused case must leave the earlier values alone.
  const Case cases[] = {
      {"", "x", 400, ""},
      {"locale", " ", 400, ""},
      {"locale", "fr-fr", 409, "Locale 'fr-fr' is not supported."},
      {"use_gpu", "TRUE", 400, ""},
      {"use_gpu", "false", 200, ""},
      {"locale", " zh-cn ", 200, ""},
      {"xtoken", "abc", 200, ""},
      {"a.b", "1", 400, ""},
      {"$set", "1", 400, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name + "=" + tc.value);
    Request req;
    req.method = "POST";
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    // Nothing is escaped here, so the blanks around "zh-cn" reach the handler, which stores the
    // value without them.
    req.body = "name=" + tc.name + "&value=" + tc.value;
    Response res;
    UpdateUserConfigsService(req, res);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
  }
  content::UserConfigs stored;
  stored.engine = db;
  ASSERT_TRUE(stored.Get().ok());
  EXPECT_EQ(stored.Locale, "zh-cn");
  EXPECT_EQ(stored.UseGPU, "false");
  EXPECT_EQ(stored.XToken, "abc");
  EXPECT_EQ(CONFIGS.Locale, "en-us");  // the running configuration waits for the next start
  // The global would otherwise keep the file system, and the store it was built on, beyond this
  // test and its temporary folder.
  content::CLOUD_FILESYSTEM.reset();
}

}  // namespace
}  // namespace velmora::site
