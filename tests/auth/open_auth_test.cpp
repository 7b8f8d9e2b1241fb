// The start-up entry the server calls: OpenAuth on a configuration record, then the
// process-wide AuthRequired and account routes (production bcrypt cost: one hash here).
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "core/envelope.h"
#include "store/embedded_store.h"
#include "support/test_support.h"

namespace velmora::auth {
namespace {

// Runs the chain of the route for method and path as the front would.
Response Call(const net::Router& router, const std::string& path, Request req) {
  Response res;
  std::map<std::string, std::string> params;
  const net::Route* route = router.Find("POST", path, params);
  // EXPECT only records the failure and lets the function go on, so a missing route yields an
  // empty Response instead of a null dereference.
  EXPECT_NE(route, nullptr) << path;
  if (!route) return res;
  req.method = "POST";
  req.path = path;
  for (const auto& h : route->chain) {
    // The first handler that writes ends the chain. That is how AuthRequired keeps later handlers
    // from running: its 401 means the one that writes "inside" is not reached.
    h(req, res);
    if (res.Written()) break;
  }
  return res;
}

TEST(OpenAuthTest, StartsFromTheConfigurationAndServesTheProcessWideRoutes) {
  velmora::testing::TempDir dir;
  ServiceConfigs cfg = DefaultConfigs(dir.str());
  cfg.LedisDir = (dir.path() / "ledis" / "deep").string();  // made at start-up
  // The database is new, so the login at the end can succeed only if OpenAuth created this
  // account.
  cfg.AdminEmail = "root@velmora.test";
  cfg.AdminPassword = "Root.pass_1";
  cfg.XToken = "00112233445566778899aabbccddeeff";
  cfg.TestToken = "";
  std::shared_ptr<store::EmbeddedStore> db;
  ASSERT_TRUE(store::EmbeddedStore::Open((dir.path() / "db.sqlite").string(), &db).ok());

  auto err = OpenAuth(db, cfg);
  ASSERT_FALSE(err.has_value()) << *err;
  ASSERT_NE(Instance(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(cfg.LedisDir));

  net::Router router;
  // Neither this call nor AuthRequired is handed a service, so OpenAuth has to come first.
  RegisterAccountRoutes(router);
  router.Root().POST("/apps/list", AuthRequired, [](Request&, Response& res) { res.Text(200, "inside"); });

  Request with_token;
  with_token.headers.Add("xtoken", cfg.XToken);
  EXPECT_EQ(Call(router, "/apps/list", std::move(with_token)).body, "inside");
  EXPECT_EQ(Call(router, "/apps/list", Request{}).status, 401);

  Request login;
  login.method = "POST";
  login.body = "email=root%40velmora.test&password=Root.pass_1";
  login.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  Response res = Call(router, "/login", std::move(login));
  // The outcome is read from the code in the body. The search text includes the space after the
  // colon, so it depends on the JSON layout too.
  EXPECT_NE(res.body.find("\"code\": 10200"), std::string::npos) << res.body;
  EXPECT_NE(res.headers.Get("Set-Cookie").find("vlsession="), std::string::npos);
}

TEST(OpenAuthTest, UnusableKeyValueDirectoryStopsStartUp) {
  velmora::testing::TempDir dir;
  ServiceConfigs cfg = DefaultConfigs(dir.str());
  // The parent of this path is a regular file, so the directory cannot be made and the key-value
  // store cannot open.
  cfg.LedisDir = (dir.Write("file", "x") / "sub").string();
  std::shared_ptr<store::EmbeddedStore> db;
  ASSERT_TRUE(store::EmbeddedStore::Open((dir.path() / "db.sqlite").string(), &db).ok());
  auto err = OpenAuth(db, cfg);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("kv store"), std::string::npos) << *err;
}

}  // namespace
}  // namespace velmora::auth
