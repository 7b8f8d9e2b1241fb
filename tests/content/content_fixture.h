// Shared pieces of the content tests: an embedded store on a temporary folder and
// reproducible test bytes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "content/block_file_system.h"
#include "store/embedded_store.h"
#include "support/test_support.h"

namespace velmora::content::testing {

// Bytes of a fixed pseudo-random sequence (the same for the same seed).
inline std::string TestBytes(size_t n, uint32_t seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// A fresh embedded store in its own temporary folder.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::shared_ptr<store::EmbeddedStore> s;
    ASSERT_TRUE(store::EmbeddedStore::Open(dir_.str() + "/db.sqlite", &s).ok());
    store_ = s;
  }

  int64_t CountDocs(const std::string& collection) {
    int64_t n = -1;
    EXPECT_TRUE(store_->Count(collection, nlohmann::json::object(), &n).ok());
    return n;
  }

  velmora::testing::TempDir dir_;
  std::shared_ptr<store::DocumentStore> store_;
};

}  // namespace velmora::content::testing

namespace velmora::content::testing {

// A store whose every operation fails with an I/O error (or, when not_found is set, whose
// reads find nothing and whose writes fail): the answers callers give to a store failure.
class FailingStore final : public store::DocumentStore {
 protected:
  Status DoInsert(const std::string&, const store::Document&) override { return Fail(); }
  Status DoRemove(const std::string&, const store::Document&, bool, int64_t*) override { return Fail(); }
  Status DoUpdate(const std::string&, const store::Document&, const store::Document&, bool, int64_t*) override {
    return Fail();
  }
  Status DoEnsureIndex(const std::string&, const store::IndexSpec&) override { return Fail(); }
  Status DoFind(const std::string&, const store::Document&, const FindOptions&, std::vector<store::Document>*) override {
    return Fail();
  }
  Status DoCount(const std::string&, const store::Document&, int64_t*) override { return Fail(); }

 private:
  static Status Fail() { return Status::IOError("store is down"); }
};

}  // namespace velmora::content::testing
