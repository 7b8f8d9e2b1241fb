// The live settings as the configuration file names them.
#include <gtest/gtest.h>

#include "core/config.h"
#include "live/manager.h"
#include "support/test_support.h"

namespace velmora::live {
namespace {

TEST(LiveSettings, DefaultsAndTheConfigurationKeys) {
  const LiveSettings defaults = LiveSettings::FromConfigs(DefaultConfigs("/b"));
  EXPECT_EQ(defaults.idle_room_timeout_ms, 30 * 60 * 1000);
  EXPECT_EQ(defaults.max_queued_bytes, 16u * 1024 * 1024);

  velmora::testing::TempDir dir;
  auto path = dir.Write("conf.toml", "live_room_idle_timeout = 90\nws_max_queued_bytes = 65536\n");
  ServiceConfigs c = DefaultConfigs("/b");
  ASSERT_TRUE(LoadConfigs(c, path.string()).ok());
  const LiveSettings s = LiveSettings::FromConfigs(c);
  EXPECT_EQ(s.idle_room_timeout_ms, 90 * 1000);
  EXPECT_EQ(s.max_queued_bytes, 65536u);

  // A negative time-out means never; a bound below one byte is one byte.
  c.LiveRoomIdleTimeout = -5;
  c.WsMaxQueuedBytes = 0;
  EXPECT_EQ(LiveSettings::FromConfigs(c).idle_room_timeout_ms, 0);
  EXPECT_EQ(LiveSettings::FromConfigs(c).max_queued_bytes, 1u);
}

}  // namespace
}  // namespace velmora::live
