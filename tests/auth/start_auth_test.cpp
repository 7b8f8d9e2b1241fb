// The account start-up the server runs: StartAuth on the settings of a configuration
// record, then the guard and the account routes built on the AuthService it makes
// (production bcrypt cost: one hash here).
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
  // Find also fills params, but nothing passes them on to req, so this helper suits routes without
  // path parameters only.
  const net::Route* route = router.Find("POST", path, params);
  EXPECT_NE(route, nullptr) << path;
  // EXPECT_NE records a failure and carries on, so this return is what keeps the loop below from
  // dereferencing a null route.
  if (!route) return res;
  req.method = "POST";
  req.path = path;
  for (const auto& h : route->chain) {
    h(req, res);
    // The first handler that writes an answer ends the chain. This is how a guard that refuses
    // keeps the handlers after it from running.
    if (res.Written()) break;
  }
  return res;
}

Request LoginForm(const std::string& body) {
  Request login;
  login.method = "POST";
  login.body = body;
  login.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  return login;
}

TEST(StartAuthTest, StartsFromTheConfigurationAndServesItsRoutes) {
  velmora::testing::TempDir dir;
  ServiceConfigs cfg = DefaultConfigs(dir.str());
  cfg.LedisDir = (dir.path() / "ledis" / "deep").string();  // made at start-up
  cfg.AdminEmail = "root@velmora.test";
  cfg.AdminPassword = "Root.pass_1";
  cfg.XToken = "00112233445566778899aabbccddeeff";
  cfg.TestToken = "";
  // Split at the commas, this gives two addresses with blanks around them and one empty entry. The
  // blanks are trimmed and the empty entry is dropped, which leaves the two addresses expected
  // below.
  cfg.TrustedProxies = " 10.0.0.1 ,, 10.0.0.2";
  cfg.PermissionCacheEntries = 7;
  cfg.PasswordThreads = 3;
  cfg.PasswordQueueDepth = -2;  // read as none waiting
  std::shared_ptr<store::EmbeddedStore> db;
  ASSERT_TRUE(store::EmbeddedStore::Open((dir.path() / "db.sqlite").string(), &db).ok());

  const AuthSettings settings = AuthSettings::FromConfigs(cfg);
  EXPECT_EQ(settings.trusted_proxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(settings.bcrypt_cost, kBcryptCost);
  EXPECT_EQ(settings.permission_cache_entries, 7u);
  EXPECT_EQ(settings.password_threads, 3u);
  EXPECT_EQ(settings.password_queue_depth, 0u);
  std::shared_ptr<AuthService> service;
  Status s = StartAuth(db, settings, &service);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_NE(service, nullptr);
  // From here on the checks read the running service, not the settings, so a value that was parsed
  // but never handed on would show up.
  EXPECT_EQ(service->passwords().threads(), 3u);
  EXPECT_EQ(service->passwords().queue_depth(), 0u);
  EXPECT_EQ(service->tables().Table(kXtokenCacheTable)->max_entries(), 7u);
  EXPECT_EQ(service->options().max_credential_length, kLongestIssuedCredential);
  EXPECT_TRUE(std::filesystem::exists(cfg.LedisDir));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(cfg.LedisDir) / "kv0.sqlite"));

  net::Router router;
  // The guard and the account routes share one service, so both work on the same accounts and
  // tokens.
  const Handler guard = MakeAuthRequired(service);
  RegisterAccountRoutes(router, service, guard);
  router.Root().POST("/apps/list", guard, [](Request&, Response& res) { res.Text(200, "inside"); });

  Request with_token;
  with_token.headers.Add("xtoken", cfg.XToken);
  // The body is "inside" only if the guard lets the request through without writing. The second
  // call has no token and must stop at the guard with 401.
  EXPECT_EQ(Call(router, "/apps/list", std::move(with_token)).body, "inside");
  EXPECT_EQ(Call(router, "/apps/list", Request{}).status, 401);

  // %40 is the form encoding of @, so these are the administrator's address and password from the
  // configuration. The login can succeed only if start-up created that account.
  Response res = Call(router, "/login", LoginForm("email=root%40velmora.test&password=Root.pass_1"));
  // The text is matched literally, including the blank after the colon, so a change in how the
  // envelope is printed fails here too.
  EXPECT_NE(res.body.find("\"code\": 10200"), std::string::npos) << res.body;
  EXPECT_NE(res.headers.Get("Set-Cookie").find("vlsession="), std::string::npos);
}

TEST(StartAuthTest, AccountCreationRunsBehindTheGivenGuardAndTheOtherRoutesDoNot) {
  velmora::testing::TempDir dir;
  AuthSettings settings;
  settings.kv_dir = (dir.path() / "kv").string();
  settings.seeds = {"root@velmora.test", "Root.pass_1", "", ""};
  // Cost 4 is the lowest bcrypt accepts. It keeps the hashing at start-up short, since this test
  // is about routing and not about password strength.
  settings.bcrypt_cost = 4;
  std::shared_ptr<store::EmbeddedStore> db;
  ASSERT_TRUE(store::EmbeddedStore::Open((dir.path() / "db.sqlite").string(), &db).ok());
  std::shared_ptr<AuthService> service;
  ASSERT_TRUE(StartAuth(db, settings, &service).ok());

  // A guard that refuses everything and remembers what it saw.
  std::vector<std::string> guarded;
  // The lambda holds guarded by reference and the router keeps a copy of the lambda, so guarded
  // has to be declared before the router in order to outlive it.
  Handler refuse = [&guarded](Request& req, Response& res) {
    guarded.push_back(req.path);
    res.Status(403);
  };
  net::Router router;
  RegisterAccountRoutes(router, service, refuse);

  EXPECT_EQ(Call(router, "/users/add", Request{}).status, 403);
  // These requests carry no values at all. The routes still answer HTTP 200, because their outcome
  // is reported by the code inside the envelope.
  for (const char* path : {"/login", "/password/reset", "/logout", "/cookieValidate", "/password/update"}) {
    Response res = Call(router, path, Request{});
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_NE(res.body.find("\"code\""), std::string::npos) << path << ": an envelope, not the guard's answer";
  }
  // One entry proves two things: the guard ran once for account creation, and none of the five
  // calls in the loop reached it.
  EXPECT_EQ(guarded, std::vector<std::string>{"/users/add"});
}

TEST(StartAuthTest, UnusableKeyValueDirectoryStopsStartUp) {
  velmora::testing::TempDir dir;
  ServiceConfigs cfg = DefaultConfigs(dir.str());
  // The parent of this path is a regular file, so the directory cannot be created and opening the
  // key-value store has to fail.
  cfg.LedisDir = (dir.Write("file", "x") / "sub").string();
  std::shared_ptr<store::EmbeddedStore> db;
  ASSERT_TRUE(store::EmbeddedStore::Open((dir.path() / "db.sqlite").string(), &db).ok());
  std::shared_ptr<AuthService> service;
  Status s = StartAuth(db, AuthSettings::FromConfigs(cfg), &service);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("kv store"), std::string::npos) << s.message();
  // A failed start hands out no service, so a caller cannot go on with a partly built one.
  EXPECT_EQ(service, nullptr);
}

}  // namespace
}  // namespace velmora::auth
