// The key-value store of sessions and reset tokens: values, times to live to the
// millisecond, persistence across a reopen, and concurrent use.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>
#include <vector>

#include "core/strings.h"
#include "store/kv_store.h"
#include "support/test_support.h"

namespace velmora::store {
namespace {

class KvStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen() {
    kv_.reset();
    auto s = KvStore::Open(dir_.str() + "/kv/sub", 0, clock_, &kv_);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  std::string Get(const std::string& key) {
    std::string v = "stale";
    EXPECT_TRUE(kv_->Get(key, &v).ok());
    return v;
  }

  velmora::testing::TempDir dir_;
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  std::unique_ptr<KvStore> kv_;
};

TEST_F(KvStoreTest, ValuesAndPresence) {
  EXPECT_EQ(Get("missing"), "");
  ASSERT_TRUE(kv_->Set("plain", "v1").ok());
  ASSERT_TRUE(kv_->Expire("timed", "v2", 10).ok());
  EXPECT_EQ(Get("plain"), "v1");
  EXPECT_EQ(Get("timed"), "v2");
  bool exists = false;
  ASSERT_TRUE(kv_->Exists("plain", &exists).ok());
  EXPECT_TRUE(exists);
  ASSERT_TRUE(kv_->Delete("plain").ok());
  ASSERT_TRUE(kv_->Exists("plain", &exists).ok());
  EXPECT_FALSE(exists);
  EXPECT_TRUE(kv_->Delete("plain").ok()) << "deleting an absent key is not an error";
  // Set drops an earlier time to live.
  ASSERT_TRUE(kv_->Set("timed", "v3").ok());
  clock_->AdvanceSeconds(100);
  EXPECT_EQ(Get("timed"), "v3");
  int64_t ttl = 0;
  ASSERT_TRUE(kv_->TtlMs("timed", &ttl).ok());
  EXPECT_EQ(ttl, -1);
}

TEST_F(KvStoreTest, TimeToLiveEndsExactlyOnTime) {
  ASSERT_TRUE(kv_->Expire("k", "v", 30).ok());
  clock_->AdvanceMs(30 * 1000 - 1);
  EXPECT_EQ(Get("k"), "v");
  int64_t ttl = 0;
  ASSERT_TRUE(kv_->TtlMs("k", &ttl).ok());
  EXPECT_EQ(ttl, 1);
  clock_->AdvanceMs(1);
  EXPECT_EQ(Get("k"), "");
  bool exists = true;
  ASSERT_TRUE(kv_->Exists("k", &exists).ok());
  EXPECT_FALSE(exists);
  EXPECT_TRUE(kv_->TtlMs("k", &ttl).IsNotFound());
}

TEST_F(KvStoreTest, SetExpireOnlyForLiveKeys) {
  ASSERT_TRUE(kv_->Expire("k", "v", 10).ok());
  clock_->AdvanceSeconds(9);
  ASSERT_TRUE(kv_->SetExpire("k", 10).ok());
  clock_->AdvanceSeconds(9);
  EXPECT_EQ(Get("k"), "v") << "the new time to live counts from the renewal";
  clock_->AdvanceSeconds(1);
  EXPECT_EQ(Get("k"), "");
  for (const char* key : {"k", "never-written"}) {
    auto s = kv_->SetExpire(key, 10);
    EXPECT_FALSE(s.ok()) << key;
    EXPECT_EQ(s.message(), "Set expire error.") << key;
  }
  EXPECT_EQ(Get("k"), "") << "a failed renewal does not bring an expired key back";
  EXPECT_FALSE(kv_->Expire("k", "v", 0).ok());
}

TEST_F(KvStoreTest, SurvivesReopenAndKeepsExpiries) {
  ASSERT_TRUE(kv_->Expire("session", "user-1", 60).ok());
  ASSERT_TRUE(kv_->Expire("short", "user-2", 5).ok());
  Reopen();
  EXPECT_EQ(Get("session"), "user-1");
  clock_->AdvanceSeconds(5);
  Reopen();  // the sweep at open removes what has expired
  EXPECT_EQ(Get("short"), "");
  EXPECT_EQ(Get("session"), "user-1");
  clock_->AdvanceSeconds(55);
  EXPECT_EQ(Get("session"), "");
}

TEST_F(KvStoreTest, ManyExpiredKeysAreSweptWhileWriting) {
  // Keys that nobody reads again must not pile up: after enough writes the sweep runs.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(kv_->Expire(Sprintf("old%d", i), "v", 1).ok());
  clock_->AdvanceSeconds(2);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(kv_->Expire(Sprintf("new%d", i), "v", 100).ok());
  kv_.reset();
  // Expired rows are invisible to every call, so look into the file itself.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.str() + "/kv/sub/kv0.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM kv", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 300) << "only the live keys are left";
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(KvStoreTest, ConcurrentWritersAndReaders) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 100; ++i) {
        std::string key = Sprintf("t%d-%d", t, i);
        ASSERT_TRUE(kv_->Expire(key, key, 100).ok());
        std::string v;
        ASSERT_TRUE(kv_->Get(key, &v).ok());
        ASSERT_EQ(v, key);
        if (i % 2) {
          ASSERT_TRUE(kv_->Delete(key).ok());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Get("t3-98"), "t3-98");
  EXPECT_EQ(Get("t3-99"), "");
}

TEST_F(KvStoreTest, OpensAFileWrittenWithTheStoredLayout) {
  // A file as earlier servers left it: table kv(key, value, expires_at in Unix ms or NULL).
  kv_.reset();
  velmora::testing::TempDir dir;
  const std::string path = (dir.path() / "kv3.sqlite").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const int64_t now = clock_->UnixMs();
  const std::string sql = Sprintf(
      "CREATE TABLE kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL, expires_at INTEGER) WITHOUT ROWID;"
      "INSERT INTO kv VALUES('forever', 'v1', NULL), ('live', 'v2', %lld), ('gone', 'v3', %lld);",
      static_cast<long long>(now + 5000), static_cast<long long>(now));
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  auto s = KvStore::Open(dir.str(), 3, clock_, &kv_);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Get("forever"), "v1");
  EXPECT_EQ(Get("live"), "v2");
  EXPECT_EQ(Get("gone"), "");
  int64_t ttl = 0;
  ASSERT_TRUE(kv_->TtlMs("live", &ttl).ok());
  EXPECT_EQ(ttl, 5000);
  ASSERT_TRUE(kv_->TtlMs("forever", &ttl).ok());
  EXPECT_EQ(ttl, -1);

  // And what this store writes reads back through the same columns.
  ASSERT_TRUE(kv_->Expire("new", "v4", 7).ok());
  kv_.reset();
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT value, expires_at FROM kv WHERE key = 'new'", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))), "v4");
  EXPECT_EQ(sqlite3_column_int64(st, 1), now + 7000);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(KvStoreOpen, UnusableDirectoryIsAnError) {
  velmora::testing::TempDir dir;
  auto file = dir.Write("plain-file", "x");
  std::unique_ptr<KvStore> kv;
  auto s = KvStore::Open((file / "sub").string(), 0, std::make_shared<util::ManualClock>(), &kv);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(kv, nullptr);
}

}  // namespace
}  // namespace velmora::store
