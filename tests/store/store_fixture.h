// Backends the conformance suite runs against: the embedded store always, MongoDB when
// VELMORA_TEST_MONGO_URI names a test server (each test gets its own database, dropped
// afterwards).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "store/document_store.h"
#include "store/embedded_store.h"
#include "store/mongo_store.h"
#include "support/test_support.h"
#include "util/ids.h"

namespace velmora::store::testing {

// The test parameter picks the backend: "embedded" opens a file in dir_, and any other value takes
// the MongoDB path. Tests reach either one through db(), which needs a SetUp that got as far as
// setting store_.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "embedded") {
      std::shared_ptr<EmbeddedStore> s;
      Status st = EmbeddedStore::Open(dir_.str() + "/store.sqlite", &s);
      ASSERT_TRUE(st.ok()) << st.ToString();
      store_ = s;
      return;
    }
    const char* uri = std::getenv("VELMORA_TEST_MONGO_URI");
    if (uri == nullptr || *uri == '\0') {
      GTEST_SKIP() << "VELMORA_TEST_MONGO_URI is not set: no MongoDB test server to run against";
    }
    std::shared_ptr<MongoStore> s;
    // The random suffix keeps tests that share one server out of each other's data.
    Status st = MongoStore::OpenUri(uri, "velmora_test_" + util::GenRandString(10), &s);
    ASSERT_TRUE(st.ok()) << st.ToString();
    mongo_ = s;
    store_ = s;
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a skipped or failed SetUp, so mongo_ can be null here,
    // as it is for the embedded backend.
    if (mongo_) mongo_->DropDatabase();
  }

  DocumentStore& db() { return *store_; }

  // The "_id" values of docs, sorted.
  static std::vector<std::string> Ids(const std::vector<Document>& docs) {
    std::vector<std::string> ids;
    for (const Document& d : docs) ids.push_back(d.at("_id").get<std::string>());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The assertion returns from Put only; the calling test is marked failed but runs on.
  void Put(const std::string& coll, const Document& doc) {
    Status s = db().Insert(coll, doc);
    ASSERT_TRUE(s.ok()) << s.ToString() << " inserting " << doc.dump();
  }

  // Declared before the stores so that it is destroyed after them, once the fixture's own
  // references are gone.
  velmora::testing::TempDir dir_;
  std::shared_ptr<DocumentStore> store_;
  std::shared_ptr<MongoStore> mongo_;
};

}  // namespace velmora::store::testing
