/*
 * Checks that the service settings are built in layers: defaults derived from a base folder, then
 * a TOML or JSON file told apart by its extension, then environment variables, which win over the
 * file. The loading tests start from a fresh DefaultConfigs record, which LoadConfigs or
 * ApplyEnvironment changes in place while a Status carries the outcome. A failed load has to name
 * the file, key or variable at fault. Variables and files are set up inside the test that needs
 * them, so the tests do not depend on their order.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace velmora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Directories are pinned as full literals here because the port test further down takes its
// expected ones from DefaultConfigs itself and would not notice a changed default.
TEST(ConfigDefaults, EveryDefaultAndDerivedDirectory) {
  ServiceConfigs c = DefaultConfigs("/opt/velmora");
  EXPECT_EQ(c.ServicePort, ":80");
  EXPECT_EQ(c.HlsConfig.HlsTime, 10);
  EXPECT_EQ(c.HlsConfig.ScreenshotInterval, 60);
  EXPECT_EQ(c.HlsConfig.WorkDir, "/opt/velmora/tmp/work_dir");
  EXPECT_EQ(c.HlsConfig.HlsDir, "/opt/velmora/data/stream");
  EXPECT_TRUE(c.HlsConfig.UseGPU);
  EXPECT_EQ(c.HlsConfig.TransVideoRate, 1000);
  EXPECT_EQ(c.HlsConfig.TransVideoScale, "-1:720");
  EXPECT_EQ(c.MongoConfig.Host, "127.0.0.1");
  EXPECT_EQ(c.MongoConfig.Port, 27017);
  EXPECT_EQ(c.MongoConfig.Username, "");
  EXPECT_EQ(c.XToken, "");
  EXPECT_EQ(c.CloudServer, "http://127.0.0.1:80");
  EXPECT_EQ(c.LedisDir, "/opt/velmora/data/cache");
  EXPECT_EQ(c.Locale, "en-us");
  EXPECT_TRUE(c.IsLocal);
  EXPECT_EQ(c.DbEngine, "embedded");
  EXPECT_EQ(c.DbDir, "/opt/velmora/data/db");
  EXPECT_EQ(c.DiagAddr, "127.0.0.1:8765");
}

TEST(ConfigDefaults, BaseDirectoryIsTheParentOfTheExecutablesFolder) {
  // A non-empty start value shows that a successful call replaces the string instead of appending
  // to it.
  std::string base = "unchanged";
  ASSERT_TRUE(BaseDirectory(&base).ok());
  // On Linux this link points at the running binary, which gives an expected value independent of
  // BaseDirectory. Two parent steps turn /x/bin/app into /x.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(base, exe.parent_path().parent_path().string());
}

// An empty path means that there is no file to read and is not an error, unlike a path to a file
// that does not exist, which fails with kNotFound.
TEST(ConfigFile, AnEmptyPathAppliesOnlyTheEnvironment) {
  ScopedEnv locale("SERVICECONFIGS_LOCALE", "zh-cn");
  ServiceConfigs c = DefaultConfigs("/b");
  ASSERT_TRUE(LoadConfigs(c, "").ok());
  EXPECT_EQ(c.Locale, "zh-cn");
  EXPECT_EQ(c.ServicePort, ":80");
}

TEST(ConfigFile, TomlSettingOnlyThePortKeepsEveryOtherDefault) {
  TempDir dir;
  // The load has to succeed in spite of unknown_key: keys the record does not know are ignored.
  auto path = dir.Write("conf.toml", "service_port = \":9090\"\nunknown_key = 5\n");
  ServiceConfigs c = DefaultConfigs("/base");
  ASSERT_TRUE(LoadConfigs(c, path.string()).ok());
  ServiceConfigs expected = DefaultConfigs("/base");
  expected.ServicePort = ":9090";
  EXPECT_EQ(c.ServicePort, ":9090");
  EXPECT_EQ(c.HlsConfig.WorkDir, expected.HlsConfig.WorkDir);
  EXPECT_EQ(c.HlsConfig.HlsDir, expected.HlsConfig.HlsDir);
  EXPECT_EQ(c.LedisDir, expected.LedisDir);
  EXPECT_EQ(c.MongoConfig.Port, 27017);
}

TEST(ConfigFile, TomlTablesAndEveryType) {
  TempDir dir;
  // TOML has its own key names, such as hls_conf for HlsConfig and is_local for IsLocal. They are
  // mostly snake case, but xToken is not.
  auto path = dir.Write("conf.toml", R"(
xToken = "0123456789abcdef0123456789abcdef"
is_local = false
locale = "zh-cn"
[hls_conf]
hls_time = 4
use_gpu = false
trans_video_scale = "-1:480"
[mongo_config]
host = "db.local"
port = 27018
username = "u"
password = "p"
)");
  ServiceConfigs c = DefaultConfigs("/b");
  ASSERT_TRUE(LoadConfigs(c, path.string()).ok());
  EXPECT_EQ(c.XToken, "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(c.IsLocal);
  EXPECT_EQ(c.Locale, "zh-cn");
  EXPECT_EQ(c.HlsConfig.HlsTime, 4);
  EXPECT_FALSE(c.HlsConfig.UseGPU);
  EXPECT_EQ(c.HlsConfig.TransVideoScale, "-1:480");
  // The [hls_conf] table above leaves this setting out, so a table replaces just the keys it names
  // and not the whole nested record.
  EXPECT_EQ(c.HlsConfig.ScreenshotInterval, 60);
  EXPECT_EQ(c.MongoConfig.Host, "db.local");
  EXPECT_EQ(c.MongoConfig.Port, 27018);
  EXPECT_EQ(c.MongoConfig.Username, "u");
  EXPECT_EQ(c.MongoConfig.Password, "p");
}

TEST(ConfigFile, JsonUsesFieldNames) {
  TempDir dir;
  // JSON keys are the C++ field names, so HlsConfig.HlsTime here is hls_conf.hls_time in TOML. The
  // unknown member Other is skipped.
  auto path = dir.Write("conf.json",
                        R"({"ServicePort": ":81", "HlsConfig": {"HlsTime": 7, "UseGPU": false},
                            "MongoConfig": {"Port": 1234}, "Other": 1})");
  ServiceConfigs c = DefaultConfigs("/b");
  ASSERT_TRUE(LoadConfigs(c, path.string()).ok());
  EXPECT_EQ(c.ServicePort, ":81");
  EXPECT_EQ(c.HlsConfig.HlsTime, 7);
  EXPECT_FALSE(c.HlsConfig.UseGPU);
  EXPECT_EQ(c.MongoConfig.Port, 1234);
}

TEST(ConfigFile, LoadErrorsLeaveTheRecordUntouched) {
  TempDir dir;
  using Code = util::Status::Code;
  struct Case {
    const char* name;
    const char* content;  // nullptr: the file does not exist
    const char* needle;   // expected in the error text
    Code kind;
  };
  // Syntax errors have no key to blame, so the message must name the file. Type errors must name
  // the key as the file spells it, with a dot for nesting: hls_conf.use_gpu in TOML,
  // HlsConfig.HlsTime in JSON. Values are not converted, so the number 80 is refused for a text
  // setting.
  const Case cases[] = {
      {"missing.toml", nullptr, "missing.toml", Code::kNotFound},
      {"bad-syntax.toml", "service_port = \n", "bad-syntax.toml", Code::kInvalidArgument},
      {"wrong-type.toml", "service_port = 80\n", "service_port", Code::kInvalidArgument},
      {"wrong-nested-type.toml", "[hls_conf]\nuse_gpu = \"yes\"\n", "hls_conf.use_gpu", Code::kInvalidArgument},
      {"not-a-table.toml", "hls_conf = 3\n", "hls_conf", Code::kInvalidArgument},
      {"bad.json", "{\"HlsConfig\": {\"HlsTime\": \"ten\"}}", "HlsConfig.HlsTime", Code::kInvalidArgument},
      {"bad-syntax.json", "{\"ServicePort\": ", "bad-syntax.json", Code::kInvalidArgument},
      {"conf.yaml", "service_port: 1\n", "conf.yaml", Code::kNotSupported},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string path = (dir.path() / tc.name).string();
    if (tc.content) dir.Write(tc.name, tc.content);
    ServiceConfigs c = DefaultConfigs("/b");
    util::Status st = LoadConfigs(c, path);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.code(), tc.kind);
    EXPECT_NE(st.message().find(tc.needle), std::string::npos) << st.message();
    // These are the two fields that the wrong-type TOML cases try to set, so a half-applied value
    // would show here.
    EXPECT_EQ(c.ServicePort, ":80");
    EXPECT_TRUE(c.HlsConfig.UseGPU);
  }
}

TEST(ConfigEnvironment, OverridesWinOverTheFile) {
  TempDir dir;
  auto path = dir.Write("conf.toml", "[mongo_config]\nport = 27017\nhost = \"a\"\n");
  // A variable name is the prefix SERVICECONFIGS_ and the field path in upper case, joined by
  // underscores: MongoConfig.Port becomes MONGOCONFIG_PORT.
  ScopedEnv port("SERVICECONFIGS_MONGOCONFIG_PORT", "27018");
  ScopedEnv gpu("SERVICECONFIGS_HLSCONFIG_USEGPU", "false");
  ScopedEnv listen("SERVICECONFIGS_SERVICEPORT", ":8081");
  ScopedEnv empty("SERVICECONFIGS_MONGOCONFIG_HOST", "");  // empty changes nothing
  ScopedEnv engine("SERVICECONFIGS_DBENGINE", "mongodb");
  ServiceConfigs c = DefaultConfigs("/b");
  ASSERT_TRUE(LoadConfigs(c, path.string()).ok());
  EXPECT_EQ(c.MongoConfig.Port, 27018);
  EXPECT_FALSE(c.HlsConfig.UseGPU);
  EXPECT_EQ(c.ServicePort, ":8081");
  EXPECT_EQ(c.MongoConfig.Host, "a");
  EXPECT_EQ(c.DbEngine, "mongodb");
}

TEST(ConfigEnvironment, ValuesThatDoNotParseAreLoadErrors) {
  // The whole text has to parse: 27o17 must not pass as 27, nor 1.5 as 1, and a boolean accepts
  // neither yes nor a trailing character.
  const std::pair<const char*, const char*> cases[] = {
      {"SERVICECONFIGS_MONGOCONFIG_PORT", "27o17"},
      {"SERVICECONFIGS_HLSCONFIG_HLSTIME", "1.5"},
      {"SERVICECONFIGS_HLSCONFIG_USEGPU", "yes"},
      {"SERVICECONFIGS_ISLOCAL", "TRUE!"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    ScopedEnv env(name, value);
    ServiceConfigs c = DefaultConfigs("/b");
    util::Status st = ApplyEnvironment(c);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.IsInvalidArgument()) << st.message();
    EXPECT_NE(st.message().find(name), std::string::npos) << st.message();
  }
}

}  // namespace
}  // namespace velmora
