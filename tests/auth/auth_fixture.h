// A fresh account subsystem on a temporary folder: an embedded document store, the
// key-value store, a manual clock and a low bcrypt cost (production keeps 10).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/auth.h"
#include "store/embedded_store.h"
#include "support/test_support.h"

namespace velmora::auth::testing {

inline constexpr const char* kAdminEmail = "admin@velmora.test";
inline constexpr const char* kAdminPassword = "Admin.Pass_1";
inline constexpr const char* kTestToken = "TestToken123456";                 // 15 characters
inline constexpr const char* kPeerToken = "0123456789abcdef0123456789abcdef";
inline constexpr int kTestCost = 4;

class AuthFixture : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  AuthSettings Settings() const {
    AuthSettings s;
    s.kv_dir = (dir_.path() / "cache").string();
    s.seeds = {kAdminEmail, kAdminPassword, kTestToken, kPeerToken};
    s.builtin_admin_password = "Builtin.Default1";
    s.bcrypt_cost = kTestCost;
    s.clock = clock_;
    return s;
  }

  // (Re)starts the subsystem on the same folder, as a server restart would.
  void Start() { Start(Settings()); }
  void Start(const AuthSettings& settings) {
    svc_.reset();
    db_.reset();
    std::shared_ptr<store::EmbeddedStore> db;
    ASSERT_TRUE(store::EmbeddedStore::Open((dir_.path() / "db.sqlite").string(), &db).ok());
    db_ = db;
    Status s = StartAuth(db_, settings, &svc_);
    ASSERT_TRUE(s.ok()) << s.message();
  }

  int64_t CountDocs(const char* collection) {
    int64_t n = -1;
    EXPECT_TRUE(db_->Count(collection, nlohmann::json::object(), &n).ok());
    return n;
  }

  velmora::testing::TempDir dir_;
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  std::shared_ptr<store::DocumentStore> db_;
  std::shared_ptr<AuthService> svc_;
};

}  // namespace velmora::auth::testing
