#include "store/open_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace velmora::store {
namespace {

using velmora::testing::TempDir;

TEST(OpenDocumentStore, EmbeddedMakesFolderAndSharesOneStorePerFile) {
  TempDir dir;
  ServiceConfigs cfg;
  cfg.DbDir = dir.str() + "/data/db";
  std::shared_ptr<DocumentStore> a, b, other;
  ASSERT_TRUE(OpenDocumentStore(cfg, &a).ok());
  ASSERT_TRUE(OpenDocumentStore(cfg, &b).ok());
  ASSERT_TRUE(OpenDocumentStore(cfg, &other, "OtherDB").ok());
  EXPECT_TRUE(std::filesystem::exists(cfg.DbDir + "/VelmoraDB.sqlite"));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  ASSERT_TRUE(a->Insert("C", nlohmann::json{{"_id", "x"}}).ok());
  nlohmann::json got;
  EXPECT_TRUE(b->Get("C", "x", &got).ok());
  EXPECT_TRUE(other->Get("C", "x", &got).IsNotFound());
}

TEST(OpenDocumentStore, Failures) {
  TempDir dir;
  const std::string file = dir.Write("plain", "x").string();
  struct Case {
    std::string engine, db_dir, database, message_part;
  };
  const std::vector<Case> cases = {
      {"sqlite", dir.str(), "VelmoraDB", "unknown db_engine \"sqlite\""},
      {"embedded", "", "VelmoraDB", "db_dir is not set"},
      {"embedded", file + "/sub", "VelmoraDB", "cannot make db_dir"},
      {"embedded", dir.str(), "../escape", "invalid database name"},
  };
  for (const Case& c : cases) {
    ServiceConfigs cfg;
    cfg.DbEngine = c.engine;
    cfg.DbDir = c.db_dir;
    std::shared_ptr<DocumentStore> out;
    Status s = OpenDocumentStore(cfg, &out, c.database);
    EXPECT_FALSE(s.ok()) << c.engine;
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(s.message().find(c.message_part), std::string::npos) << s.message();
  }
}

}  // namespace
}  // namespace velmora::store
