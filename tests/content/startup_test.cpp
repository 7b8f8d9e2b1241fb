// Start-up of the content store: the file systems and indexes.
#include "content/app_models.h"
#include "content/content_models.h"
#include "content/content_startup.h"
#include "content_fixture.h"

namespace velmora::content {
namespace {

using nlohmann::json;

class ContentStartupTest : public testing::StoreFixture {};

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
