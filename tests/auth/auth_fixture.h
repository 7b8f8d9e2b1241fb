// A fresh account subsystem on a temporary folder: an embedded document store, the
// key-value store, a manual clock and a low bcrypt cost (production keeps 10).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "auth/password.h"
#include "store/embedded_store.h"
#include "support/test_support.h"

namespace velmora::auth::testing {

inline constexpr const char* kAdminEmail = "admin@velmora.test";
inline constexpr const char* kAdminPassword = "Admin.Pass_1";
inline constexpr const char* kTestToken = "TestToken123456";                 // 15 characters
inline constexpr const char* kPeerToken = "0123456789abcdef0123456789abcdef";
inline constexpr int kTestCost = 4;

// Stands in for the password check (AuthSettings::check_password): counts the checks and
// keeps the hashes they were made against; while its gate is closed every check waits at
// it. Past the gate it checks with bcrypt. The hook shares the spy's state, so it may
// outlive the spy.
class CheckSpy {
 public:
  std::function<bool(std::string_view, const std::string&)> Hook() const {
    return [st = state_](std::string_view password, const std::string& hash) {
      std::unique_lock lock(st->mu);
      st->hashes.push_back(hash);
      st->cv.notify_all();
      st->cv.wait(lock, [&] { return st->open; });
      lock.unlock();
      return CheckPassword(password, hash);
    };
  }
  void Close() { Set(false); }
  void Open() { Set(true); }
  // Checks begun so far (those waiting at the gate included).
  size_t Checks() const {
    std::lock_guard lock(state_->mu);
    return state_->hashes.size();
  }
  std::vector<std::string> Hashes() const {
    std::lock_guard lock(state_->mu);
    return state_->hashes;
  }
  // Waits until n checks have begun; false when that has not happened within the bound
  // (a hang guard, not a timing assertion).
  bool WaitForChecks(size_t n, std::chrono::seconds bound = std::chrono::seconds(30)) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, bound, [&] { return state_->hashes.size() >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    std::vector<std::string> hashes;
  };
  void Set(bool open) {
    std::lock_guard lock(state_->mu);
    state_->open = open;
    state_->cv.notify_all();
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Counts events and lets a test wait for a number of them (bounded, as a hang guard).
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  size_t Value() {
    std::lock_guard lock(mu_);
    return n_;
  }
  bool WaitFor(size_t n, std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t n_ = 0;
};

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
