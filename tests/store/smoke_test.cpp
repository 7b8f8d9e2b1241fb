/*
 * Opens an embedded store on a file in a fresh temporary folder, inserts one document and reads it
 * back by id.
 */
#include <gtest/gtest.h>
#include "store/embedded_store.h"
#include "support/test_support.h"
TEST(Smoke, Basic) {
  velmora::testing::TempDir t;
  std::shared_ptr<velmora::store::EmbeddedStore> s;
  auto st = velmora::store::EmbeddedStore::Open(t.str() + "/x.db", &s); ASSERT_TRUE(st.ok()) << st.ToString();
  ASSERT_TRUE(s->Insert("c", {{"_id", "a"}, {"v", 1}}).ok());
  nlohmann::json d;
  ASSERT_TRUE(s->Get("c", "a", &d).ok());
  EXPECT_EQ(d["v"], 1);
}
