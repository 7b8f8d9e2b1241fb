// What only the embedded backend promises: durability across reopening, several stores on
// one file, hostile text staying data, and the forms it refuses.
#include "store/embedded_store.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace velmora::store {
namespace {

using nlohmann::json;
using velmora::testing::TempDir;

std::shared_ptr<EmbeddedStore> OpenAt(const std::string& path) {
  std::shared_ptr<EmbeddedStore> s;
  Status st = EmbeddedStore::Open(path, &s);
  EXPECT_TRUE(st.ok()) << st.ToString();
  return s;
}

TEST(EmbeddedStore, DataAndIndexesSurviveReopening) {
  TempDir dir;
  const std::string path = dir.str() + "/db.sqlite";
  {
    auto s = OpenAt(path);
    IndexSpec email;
    email.keys = {"email"};
    email.unique = true;
    email.sparse = true;
    ASSERT_TRUE(s->EnsureIndex("USERS", email).ok());
    ASSERT_TRUE(s->Insert("USERS", json{{"_id", "u1"}, {"email", "a@x"}, {"bin", json::binary({1, 2, 3}, 4)}}).ok());
    ASSERT_TRUE(s->Update("USERS", "u1", json{{"$set", {{"name", "Ann"}}}}).ok());
  }
  auto s = OpenAt(path);
  json got;
  ASSERT_TRUE(s->Get("USERS", "u1", &got).ok());
  EXPECT_EQ(got, (json{{"_id", "u1"}, {"email", "a@x"}, {"name", "Ann"}, {"bin", json::binary({1, 2, 3}, 4)}}));
  EXPECT_TRUE(s->Insert("USERS", json{{"_id", "u2"}, {"email", "a@x"}}).IsDuplicateKey());
  std::vector<Document> found;
  ASSERT_TRUE(s->FindFieldIn("USERS", json{{"email", "a@x"}}, &found).ok());
  EXPECT_EQ(found.size(), 1u);
}

TEST(EmbeddedStore, SecondStoreOnSameFileSeesNewIndexes) {
  TempDir dir;
  const std::string path = dir.str() + "/db.sqlite";
  auto a = OpenAt(path);
  auto b = OpenAt(path);
  ASSERT_TRUE(b->Insert("APPS", json{{"_id", "x"}, {"appName", "one"}}).ok());  // b knows the collection
  IndexSpec name;
  name.keys = {"appName"};
  name.unique = true;
  ASSERT_TRUE(a->EnsureIndex("APPS", name).ok());
  // b must maintain and honour the index a made after b last looked.
  Status s = b->Insert("APPS", json{{"_id", "y"}, {"appName", "one"}});
  EXPECT_TRUE(s.IsDuplicateKey()) << s.ToString();
  ASSERT_TRUE(b->Insert("APPS", json{{"_id", "z"}, {"appName", "two"}}).ok());
  EXPECT_TRUE(a->Insert("APPS", json{{"_id", "w"}, {"appName", "two"}}).IsDuplicateKey());
}

TEST(EmbeddedStore, HostileTextIsOnlyData) {
  TempDir dir;
  auto s = OpenAt(dir.str() + "/db.sqlite");
  const std::string odd = "x\"; DROP TABLE _velmora_collections; --";
  ASSERT_TRUE(s->Insert("SAFE", json{{"_id", "keep"}}).ok());
  ASSERT_TRUE(s->Insert(odd, json{{"_id", "' OR 1=1 --"}, {"v", "') OR ('1'='1"}}).ok());
  IndexSpec v;
  v.keys = {"v"};
  ASSERT_TRUE(s->EnsureIndex(odd, v).ok());
  std::vector<Document> found;
  for (const json& sel : {json{{"v", "' OR 1=1 --"}}, json{{"_id", "x' OR '1'='1"}}, json{{"v", {{"$in", {"1) OR (1=1"}}}}}}) {
    ASSERT_TRUE(s->FindFieldIn(odd, sel, &found).ok()) << sel.dump();
    EXPECT_TRUE(found.empty()) << sel.dump();
  }
  ASSERT_TRUE(s->FindFieldIn(odd, json{{"v", "') OR ('1'='1"}}, &found).ok());
  EXPECT_EQ(found.size(), 1u);
  json got;
  EXPECT_TRUE(s->Get("SAFE", "keep", &got).ok());
  // Names that cannot be a collection.
  EXPECT_TRUE(s->Insert("", json{{"_id", "a"}}).IsInvalidArgument());
  EXPECT_TRUE(s->Insert("a$b", json{{"_id", "a"}}).IsInvalidArgument());
}

TEST(EmbeddedStore, UnsupportedFormsAreRefused) {
  TempDir dir;
  auto s = OpenAt(dir.str() + "/db.sqlite");
  ASSERT_TRUE(s->Insert("C", json{{"_id", "a"}, {"n", 1}}).ok());
  std::vector<Document> found;
  const std::vector<json> selectors = {
      json{{"$or", json::array({json{{"n", 1}}})}},
      json{{"n", {{"$gt", 0}}}},
      json{{"n", {{"$in", 1}}}},
      json{{"n", {{"$in", {1}}, {"x", 2}}}},
      json::array({1}),
  };
  for (const json& sel : selectors) {
    Status st = s->FindFieldIn("C", sel, &found);
    EXPECT_FALSE(st.ok()) << sel.dump();
    EXPECT_FALSE(st.IsNotFound()) << sel.dump();
  }
  const std::vector<json> updates = {
      json{{"$inc", {{"n", 1}}}},
      json{{"$set", {{"n", 2}}}, {"plain", 1}},
      json{{"$push", {{"l", {{"$each", {1}}, {"$slice", 2}}}}}},
      json{{"$set", 5}},
  };
  for (const json& upd : updates) {
    Status st = s->Update("C", "a", upd);
    EXPECT_FALSE(st.ok()) << upd.dump();
    EXPECT_FALSE(st.IsNotFound()) << upd.dump();
  }
  json got;
  ASSERT_TRUE(s->Get("C", "a", &got).ok());
  EXPECT_EQ(got, (json{{"_id", "a"}, {"n", 1}}));
  EXPECT_TRUE(s->Insert("C", json{{"_id", nullptr}}).IsInvalidArgument());
  EXPECT_TRUE(s->Insert("C", json::array()).IsInvalidArgument());
}

TEST(EmbeddedStore, LongInListOnIndexedField) {
  TempDir dir;
  auto s = OpenAt(dir.str() + "/db.sqlite");
  IndexSpec code;
  code.keys = {"code"};
  ASSERT_TRUE(s->EnsureIndex("C", code).ok());
  json docs = json::array();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(s->Insert("C", json{{"_id", "d" + std::to_string(i)}, {"code", i}}).ok());
  json wanted = json::array();
  for (int i = 0; i < 1200; i += 3) wanted.push_back(i);  // 400 values; 14 of them stored
  for (int i = 1200; i < 1900; ++i) wanted.push_back(i);  // pushes the list past one IN list
  std::vector<Document> found;
  ASSERT_TRUE(s->FindFieldIn("C", json{{"code", {{"$in", wanted}}}}, &found).ok());
  EXPECT_EQ(found.size(), 14u);
  int64_t n = 0;
  ASSERT_TRUE(s->Count("C", json{{"code", {{"$in", wanted}}}}, &n).ok());
  EXPECT_EQ(n, 14);
}

}  // namespace
}  // namespace velmora::store
