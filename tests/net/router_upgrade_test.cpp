// Socket routes in the router: one Group::Upgrade call serves every method of kSocketMethods
// with the same handler, so a wrong method reaches the WebSocket layer (and its 405) instead of
// the router's 404. The 405 itself over loopback is in ws_connection_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "net/router.h"

namespace velmora::net {
namespace {

class RouterUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Group ws = router_.Sub("/ws");
    ws.Upgrade("/room/:id", [this](std::shared_ptr<UpgradeRequest>) { ++room_calls_; });
    ws.Upgrade("/time", [this](std::shared_ptr<UpgradeRequest>) { ++time_calls_; });
    ws.GET("/room/list", [](Request&, Response& res) { res.Text(200, "list"); });
  }

  Router router_;
  int room_calls_ = 0;
  int time_calls_ = 0;
};

TEST_F(RouterUpgradeTest, EverySocketMethodReachesTheOneHandler) {
  ASSERT_EQ(kSocketMethods.size(), 6u);
  int want_calls = 0;
  for (std::string_view method : kSocketMethods) {
    std::map<std::string, std::string> params;
    const Route* r = router_.Find(method, "/ws/room/7", params);
    ASSERT_NE(r, nullptr) << method;
    EXPECT_EQ(r->method, method);
    EXPECT_TRUE(r->chain.empty()) << method;
    ASSERT_TRUE(r->upgrade) << method;
    EXPECT_EQ(params, (std::map<std::string, std::string>{{"id", "7"}})) << method;
    r->upgrade(nullptr);
    EXPECT_EQ(room_calls_, ++want_calls) << method;

    const Route* t = router_.Find(method, "/ws/time", params);
    ASSERT_NE(t, nullptr) << method;
    ASSERT_TRUE(t->upgrade) << method;
    t->upgrade(nullptr);
    EXPECT_EQ(time_calls_, want_calls) << method;
  }
  EXPECT_EQ(room_calls_, 6);
}

TEST_F(RouterUpgradeTest, OtherMethodsAndPathsStayWithTheRouter) {
  struct Case {
    const char* method;
    const char* path;
    bool found;
    bool upgrade;
  } cases[] = {
      {"HEAD", "/ws/room/7", false, false},   // left to the router's 404
      {"TRACE", "/ws/time", false, false},
      {"GET", "/ws/room", false, false},      // the parameter may not be missing
      {"GET", "/ws/room/7/x", false, false},
      {"GET", "/ws/room/list", true, false},  // a literal route wins over the socket route
      {"POST", "/ws/room/list", true, true},  // ... for its own method only
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> params;
    const Route* r = router_.Find(c.method, c.path, params);
    EXPECT_EQ(r != nullptr, c.found) << c.method << " " << c.path;
    if (r) {
      EXPECT_EQ(bool(r->upgrade), c.upgrade) << c.method << " " << c.path;
      EXPECT_EQ(r->chain.empty(), c.upgrade) << c.method << " " << c.path;
    }
  }
}

TEST_F(RouterUpgradeTest, ASocketPathTakenTwiceIsAProgrammingFault) {
  Group ws = router_.Sub("/ws");
  EXPECT_THROW(ws.Upgrade("/time", [](std::shared_ptr<UpgradeRequest>) {}), std::invalid_argument);
  // A plain route of one of the socket methods on that path collides as well.
  EXPECT_THROW(ws.POST("/time", [](Request&, Response&) {}), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::net
