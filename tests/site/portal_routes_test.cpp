// The /vl/portal routes: the handlers called directly (tables of cases), and the route table
// RegisterPortalRoutes builds, run through the front's middleware, answering from the
// settings snapshot and the file system it was given.
#include "site/portal_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "site/user_settings.h"
#include "content/content_fixture.h"
#include "content/block_file_system.h"
#include "net/middleware.h"
#include "store/embedded_store.h"
#include "support/test_support.h"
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
  cfg.SocialCloudToken = "social-secret";
  cfg.SocialCloudBase = "http://social.example";
  cfg.HlsConfig.UseGPU = false;
  auto j = EffectiveConfigsJson(cfg);
  std::string text = j.dump();
  // The second entry is the first half of the 32 character XToken, so a token that is shortened
  // but still partly shown fails as well.
  for (const char* secret : {"mongo-secret", "0123456789abcdef", "admin-secret", "abcdefghijklmno", "social-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(j["MongoConfig"]["Username"], "velmora");
  // Secret fields stay in the record as empty text. A field left out would read as null here, and
  // null does not equal "".
  EXPECT_EQ(j["MongoConfig"]["Password"], "");
  EXPECT_EQ(j["XToken"], "");
  EXPECT_EQ(j["SocialCloudToken"], "");
  EXPECT_EQ(j["SocialCloudBase"], "http://social.example");
  EXPECT_EQ(j["HlsConfig"]["UseGPU"], false);
  EXPECT_EQ(j["HlsConfig"]["HlsDir"], "/base/data/stream");
  // The record's field order.
  std::vector<std::string> keys;
  // Iteration gives the order in which the keys would be written. A JSON type that sorts its keys
  // would put "HlsConfig" ahead of "ServicePort" and fail the comparison below.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The size is asserted first because keys.begin() + 8 is valid only with at least eight keys.
  ASSERT_GE(keys.size(), 8u);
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
  // The addresses depend on the machine running the test, so the expected list is taken from the
  // same source and sorted here. A machine with no address gives two empty lists, which also
  // match.
  std::vector<std::string> expected = util::GetAllLocalIp();
  std::sort(expected.begin(), expected.end(), std::greater<>());
  EXPECT_EQ(got, expected);
}

// An embedded store on a temporary folder with a file system over it, a settings snapshot
// that differs from the defaults, and the portal routes registered on both.
class PortalRoutesTest : public ::testing::Test {
 protected:
  // A failed assertion in SetUp keeps the test body from running, so the tests can rely on an open
  // store. The routes are registered last because they take the settings and the file system built
  // before them.
  void SetUp() override {
    std::shared_ptr<store::EmbeddedStore> embedded;
    ASSERT_TRUE(store::EmbeddedStore::Open((dir_.path() / "db.sqlite").string(), &embedded).ok());
    db_ = embedded;
    fs_ = std::make_shared<content::FileSystem>(db_);
    ServiceConfigs cfg = DefaultConfigs(dir_.str());
    // The port and the GPU switch are set to values the tests can recognise, so an answer showing
    // them must come from this snapshot.
    cfg.ServicePort = ":9999";
    cfg.HlsConfig.UseGPU = false;
    // The snapshot is a copy of cfg and const, so nothing a request does can change it through
    // this pointer.
    settings_ = std::make_shared<const ServiceConfigs>(cfg);
    // Stands in for the account check: lets a request through while signed_in_ holds.
    Handler guard = [this](Request&, Response& res) {
      // The flag is read when a request arrives, not when the routes are registered, so a test can
      // sign out after SetUp. Leaving the response untouched is what lets a request through.
      if (!signed_in_) res.Status(401);
    };
    RegisterPortalRoutes(router_, settings_, fs_, guard);
  }

  // Runs the route of method and path through the front's middleware, as a request would.
  Response Serve(const std::string& method, const std::string& path, const std::string& form = "") {
    Request req;
    req.method = method;
    req.path = path;
    req.target = path;
    // A request without a form carries neither body nor content type, which is the case for the
    // GET routes.
    if (!form.empty()) {
      req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
      req.body = form;
    }
    // Find also fills req.params from the path, so it has to run before the handler.
    const net::Route* route = router_.Find(method, path, req.params);
    // Serve returns a value, and the ASSERT macros work only in functions returning void, so a
    // missing route is reported with EXPECT.
    EXPECT_NE(route, nullptr) << method << " " << path;
    Response res;
    net::RunWithMiddleware(route, req, res);
    return res;
  }

  // Members are destroyed in reverse order. The folder is declared first, so it goes after the
  // members that hold the database inside it.
  testing::TempDir dir_;
  std::shared_ptr<store::DocumentStore> db_;
  std::shared_ptr<content::FileSystem> fs_;
  std::shared_ptr<const ServiceConfigs> settings_;
  net::Router router_;
  bool signed_in_ = true;
};

TEST_F(PortalRoutesTest, EveryRouteAnswersFromWhatItWasGiven) {
  Response ping = Serve("GET", "/vl/portal/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "pong");

  Response effective = Serve("GET", "/vl/portal/effectiveConfigs");
  ASSERT_EQ(effective.status, 200);
  auto cfg = nlohmann::json::parse(effective.body);
  EXPECT_EQ(cfg["ServicePort"], ":9999");
  EXPECT_EQ(cfg["HlsConfig"]["UseGPU"], false);
  // The expected folder is read from the snapshot itself, since it is derived from the temporary
  // path and differs between runs.
  EXPECT_EQ(cfg["LedisDir"], settings_->LedisDir);

  Response gpu = Serve("GET", "/vl/portal/gpu");
  ASSERT_EQ(gpu.status, 200);
  auto status = nlohmann::json::parse(gpu.body);
  // The current status follows UseGPU, which SetUp turned off. Whether a GPU is available depends
  // on the machine, so for that field just the type is checked.
  EXPECT_EQ(status["current_gpu_status"], false);
  EXPECT_TRUE(status["gpu_available"].is_boolean()) << gpu.body;

  Response ip = Serve("GET", "/vl/portal/ip");
  ASSERT_EQ(ip.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ip.body)["code"], 10200);

  // The write goes through the route and is read back straight from the store, which shows that
  // the handler used the file system given at registration.
  Response update = Serve("POST", "/vl/portal/updateUserConfigs", "name=xtoken&value=stored-here");
  EXPECT_EQ(update.status, 200);
  UserSettings stored;
  stored.engine = db_;
  ASSERT_TRUE(stored.Get().ok());
  EXPECT_EQ(stored.XToken, "stored-here");
}

TEST_F(PortalRoutesTest, OnlyTheSettingsRouteIsGuarded) {
  // A stored xtoken becomes the next start's administrator token: without a credential
  // nothing is stored.
  signed_in_ = false;
  Response refused = Serve("POST", "/vl/portal/updateUserConfigs", "name=xtoken&value=planted");
  // The guard sets 401. The store is then checked as well, because a handler that ran after the
  // guard could have stored the value despite that status.
  EXPECT_EQ(refused.status, 401);
  UserSettings stored;
  stored.engine = db_;
  // Not found means that not even an empty settings document was created.
  EXPECT_TRUE(stored.Get().IsNotFound());
  // These four routes are called with signed_in_ still false, so a guard on one of them would turn
  // its 200 into 401.
  for (const char* path : {"/vl/portal/ping", "/vl/portal/gpu", "/vl/portal/effectiveConfigs", "/vl/portal/ip"}) {
    EXPECT_EQ(Serve("GET", path).status, 200) << path;
  }
}

TEST_F(PortalRoutesTest, UpdateUserConfigsChecksThenStoresForTheNextStart) {
  struct Case {
    std::string name, value;
    int status;
    std::string body;
  };
  // The cases share one store and run in order, so the accepted ones add up to the document
  // checked after the loop. Blank names or values, a GPU value in upper case and names with a dot
  // or dollar sign give 400. A well-formed but unsupported locale gives 409 with a message.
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
    // The values go into the form unescaped, so " zh-cn " arrives with its blanks and it is left
    // to the handler to trim them.
    req.body = "name=" + tc.name + "&value=" + tc.value;
    Response res;
    // The handler is called directly, so neither the guard nor the route table plays a part in
    // these statuses.
    UpdateUserConfigsService(*fs_, req, res);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
  }
  UserSettings stored;
  stored.engine = db_;
  ASSERT_TRUE(stored.Get().ok());
  // Sent as " zh-cn " and stored trimmed. The refused "fr-fr" came earlier and left no trace.
  EXPECT_EQ(stored.Locale, "zh-cn");
  EXPECT_EQ(stored.UseGPU, "false");
  EXPECT_EQ(stored.XToken, "abc");
  // The running settings wait for the next start.
  auto running = nlohmann::json::parse(Serve("GET", "/vl/portal/effectiveConfigs").body);
  // The locale in the snapshot is still the default, although "zh-cn" is in the store by now.
  EXPECT_EQ(running["Locale"], "en-us");
}

TEST_F(PortalRoutesTest, AStoreThatCannotBeWrittenAnswers500) {
  content::FileSystem down(std::make_shared<content::testing::FailingStore>());
  Request req;
  req.method = "POST";
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // The name and value are the ones accepted in the table above, so the request passes the checks
  // and the failure comes from the store.
  req.body = "name=xtoken&value=abc";
  Response res;
  UpdateUserConfigsService(down, req, res);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Failed to set the config value.");
}

}  // namespace
}  // namespace velmora::site
