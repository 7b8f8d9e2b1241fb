// The router on its own: method and decoded path in, route and path parameters out.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "net/router.h"

namespace velmora::net {
namespace {

void Nothing(Request&, Response&) {}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Root().GET("/", Nothing);
    router_.Root().GET("/vl/portal/ping", Nothing);
    Group t = router_.Sub("/t");
    t.GET("/echo/:app/:room", Nothing);
    t.GET("/echo/fixed/literal", Nothing);  // registered after the parameter route
    t.POST("/echo/:app/:room", Nothing, Nothing);
    t.GET("/:first/x", Nothing);
    t.GET("/:second/x", Nothing);  // same shape: the first registered wins
    router_.Root().GET("/files/*path", Nothing);
    router_.StaticFolder("/cloud", "/nonexistent");
    router_.Root().Upgrade("/ws/:room", [](std::shared_ptr<UpgradeRequest>) {});
  }

  Router router_;
};

TEST_F(RouterTest, PathsInRouteAndParametersOut) {
  struct Case {
    std::string method, path;
    std::string pattern;  // empty: no route
    std::map<std::string, std::string> params;
  };
  const Case cases[] = {
      {"GET", "/", "/", {}},
      {"GET", "/vl/portal/ping", "/vl/portal/ping", {}},
      // Literal routes win over parameter routes whatever the order of registration.
      {"GET", "/t/echo/fixed/literal", "/t/echo/fixed/literal", {}},
      {"GET", "/t/echo/a/b", "/t/echo/:app/:room", {{"app", "a"}, {"room", "b"}}},
      {"GET", "/t/echo/room 1/b%20c", "/t/echo/:app/:room", {{"app", "room 1"}, {"room", "b%20c"}}},
      {"POST", "/t/echo/a/b", "/t/echo/:app/:room", {{"app", "a"}, {"room", "b"}}},
      {"GET", "/t/y/x", "/t/:first/x", {{"first", "y"}}},
      // A catch-all takes the rest of the path with its leading slash; nothing left is "/".
      {"GET", "/files", "/files/*path", {{"path", "/"}}},
      {"GET", "/files/", "/files/*path", {{"path", "/"}}},
      {"GET", "/files/a/b.txt", "/files/*path", {{"path", "/a/b.txt"}}},
      {"GET", "/files/a/", "/files/*path", {{"path", "/a/"}}},
      {"GET", "/files//a", "/files/*path", {{"path", "//a"}}},
      {"HEAD", "/cloud/sub/a.txt", "/cloud/*filepath", {{"filepath", "/sub/a.txt"}}},
      {"GET", "/ws/r1", "/ws/:room", {{"room", "r1"}}},
      // Misses: a trailing slash is one more (empty) segment; parameters are never empty.
      {"GET", "/vl/portal/ping/", "", {}},
      {"GET", "//vl/portal/ping", "", {}},
      {"GET", "/vl//portal/ping", "", {}},
      {"GET", "/vl/portal", "", {}},
      {"GET", "/t/echo/a/b/", "", {}},
      {"GET", "/t/echo/a", "", {}},
      {"GET", "/t/echo//b", "", {}},
      {"GET", "/t/echo/a/b/c", "", {}},
      {"GET", "/filesx/a", "", {}},
      {"GET", "/nowhere", "", {}},
      // A known path with another method is no route either.
      {"POST", "/vl/portal/ping", "", {}},
      {"DELETE", "/", "", {}},
      {"PUT", "/t/echo/a/b", "", {}},
      {"get", "/vl/portal/ping", "", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    std::map<std::string, std::string> params;
    const Route* route = router_.Find(tc.method, tc.path, params);
    if (tc.pattern.empty()) {
      EXPECT_EQ(route, nullptr);
      continue;
    }
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->method, tc.method);
    EXPECT_EQ(route->pattern, tc.pattern);
    EXPECT_EQ(params, tc.params);
  }
}

TEST_F(RouterTest, RoutesCarryTheirChainOrUpgrade) {
  std::map<std::string, std::string> params;
  const Route* guarded = router_.Find("POST", "/t/echo/a/b", params);
  ASSERT_NE(guarded, nullptr);
  EXPECT_EQ(guarded->chain.size(), 2u);  // guard, then handler
  EXPECT_FALSE(guarded->upgrade);
  const Route* plain = router_.Find("GET", "/t/echo/a/b", params);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->chain.size(), 1u);
  const Route* ws = router_.Find("GET", "/ws/r", params);
  ASSERT_NE(ws, nullptr);
  EXPECT_TRUE(ws->chain.empty());
  EXPECT_TRUE(ws->upgrade);
}

TEST(RouterRegistration, RefusesDuplicatesAndACatchAllBeforeTheEnd) {
  Router router;
  router.Root().GET("/a/:x", Nothing);
  EXPECT_THROW(router.Root().GET("/a/:x", Nothing), std::invalid_argument);
  EXPECT_THROW(router.Root().GET("/b/*rest/more", Nothing), std::invalid_argument);
  // The same pattern under another method is another route.
  EXPECT_NO_THROW(router.Root().POST("/a/:x", Nothing));
}

TEST(RouterRegistration, NotFoundAnswer) {
  Response res;
  NotFound(res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(res.body, "404 page not found");
  EXPECT_TRUE(res.Written());
}

}  // namespace
}  // namespace velmora::net
