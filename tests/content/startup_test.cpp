// Start-up of the content store: the file systems and indexes, and the user settings that
// override the configuration.
#include "content/app_models.h"
#include "content/content_models.h"
#include "content/content_startup.h"
#include "content_fixture.h"

namespace velmora::content {
namespace {

using nlohmann::json;

class ContentStartupTest : public testing::StoreFixture {};

TEST_F(ContentStartupTest, UserSettingsOverrideTheConfiguration) {
  ServiceConfigs base;
  base.XToken = "file-token";
  base.Locale = "en-us";
  base.HlsConfig.UseGPU = true;
  struct Case {
    const char* name;
    json settings;  // null: no settings document
    std::string xtoken, locale;
    bool use_gpu;
  } cases[] = {
      {"no document", nullptr, "file-token", "en-us", true},
      {"empty document", json::object(), "file-token", "en-us", true},
      {"token replaced", {{"xtoken", " stored-token "}}, " stored-token ", "en-us", true},
      {"blank token ignored", {{"xtoken", " \t"}}, "file-token", "en-us", true},
      {"gpu off", {{"use_gpu", "false"}}, "file-token", "en-us", false},
      {"gpu upper case ignored", {{"use_gpu", "FALSE"}}, "file-token", "en-us", true},
      {"gpu yes ignored", {{"use_gpu", "no"}}, "file-token", "en-us", true},
      {"locale trimmed", {{"locale", " zh-cn "}}, "file-token", "zh-cn", true},
      {"unsupported locale ignored", {{"locale", "fr-fr"}}, "file-token", "en-us", true},
      {"all three", {{"xtoken", "t"}, {"use_gpu", "false"}, {"locale", "zh-cn"}, {"extra", "x"}}, "t", "zh-cn", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Remove(kUserConfigsCollection, json::object()).ok());
    if (!c.settings.is_null()) {
      json doc = c.settings;
      doc["_id"] = kUserConfigsId;
      ASSERT_TRUE(store_->Insert(kUserConfigsCollection, doc).ok());
    }
    ServiceConfigs cfg = base;
    FileSystem fs(store_);
    ASSERT_TRUE(ApplyUserConfigs(fs, cfg).ok());
    EXPECT_EQ(cfg.XToken, c.xtoken);
    EXPECT_EQ(cfg.Locale, c.locale);
    EXPECT_EQ(cfg.HlsConfig.UseGPU, c.use_gpu);
  }
  // With the GPU off in the file, "true" turns it on.
  ASSERT_TRUE(store_->Remove(kUserConfigsCollection, json::object()).ok());
  ASSERT_TRUE(store_->Insert(kUserConfigsCollection, {{"_id", kUserConfigsId}, {"use_gpu", "true"}}).ok());
  ServiceConfigs cfg = base;
  cfg.HlsConfig.UseGPU = false;
  FileSystem fs(store_);
  ASSERT_TRUE(ApplyUserConfigs(fs, cfg).ok());
  EXPECT_TRUE(cfg.HlsConfig.UseGPU);
}

TEST_F(ContentStartupTest, AStoreFailureStopsStartUpAndLeavesTheConfiguration) {
  ServiceConfigs cfg;
  cfg.XToken = "file-token";
  FileSystem fs(std::make_shared<testing::FailingStore>());
  Status s = ApplyUserConfigs(fs, cfg);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.IsNotFound());
  EXPECT_EQ(cfg.XToken, "file-token");
}

TEST_F(ContentStartupTest, OpeningTheFileSystemsEnsuresTheIndexes) {
  std::shared_ptr<FileSystem> cloud = OpenCloudFileSystem(store_);
  std::shared_ptr<FileSystem> local = OpenLocalFileSystem(store_);
  ASSERT_TRUE(cloud && local);
  EXPECT_NE(cloud, local);
  EXPECT_EQ(cloud->GetStorageEngine(), store_);
  EXPECT_EQ(local->GetStorageEngine(), store_);
  EXPECT_EQ(cloud->block_dir(), local->block_dir());
  // The unique index on (appId, category) is in place.
  ASSERT_TRUE(store_->Insert(kTagCollection, {{"_id", "1"}, {"appId", "a"}, {"category", "c"}}).ok());
  EXPECT_TRUE(store_->Insert(kTagCollection, {{"_id", "2"}, {"appId", "a"}, {"category", "c"}}).IsDuplicateKey());
  // Content saved through one is seen by the other.
  std::string hash;
  std::vector<std::string> blocks;
  ASSERT_TRUE(cloud->SaveContent("shared", &hash, &blocks).ok());
  bool exists = false;
  ASSERT_TRUE(local->CheckFile(hash, &exists).ok());
  EXPECT_TRUE(exists);

  // An index failure does not stop start-up: the file system still comes back.
  auto failing = std::make_shared<testing::FailingStore>();
  std::shared_ptr<FileSystem> degraded = OpenCloudFileSystem(failing);
  ASSERT_TRUE(degraded != nullptr);
  EXPECT_EQ(degraded->GetStorageEngine(), failing);
}

}  // namespace
}  // namespace velmora::content
