// Row bytes and index keys of the embedded store. The key order is checked by SQLite itself:
// keys stored in a table come back from ORDER BY in the order CompareValues gives.
#include "store/embedded_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "store/query.h"

namespace velmora::store::embedded {
namespace {

using nlohmann::json;
using sqlite::Value;

TEST(EmbeddedCodecTest, KeysOfValues) {
  struct Case {
    json value;
    Value want;
  };
  const Case cases[] = {
      {nullptr, Value::Null()},
      {std::nan(""), Value::Null()},
      {"x", Value::Text("x")},
      {-3, Value::Int(-3)},
      {1.0, Value::Int(1)},  // a whole double is the integer, so 1 and 1.0 share a key
      {1.5, Value::Real(1.5)},
      {json(uint64_t{7}), Value::Int(7)},
      {json(std::numeric_limits<uint64_t>::max()), Value::Real(18446744073709551615.0)},
      {1e300, Value::Real(1e300)},
      {false, Value::Blob(std::string("\x08\x00", 2))},
      {true, Value::Blob("\x08\x01")},
      {json::binary({1, 2}, 4), Value::Blob("\x05\x04\x01\x02")},
      {json::binary({7}), Value::Blob(std::string("\x05\x00\x07", 3))},
      {json::array(), Value::Blob("\x04\x90")},   // 0x04, then MessagePack of []
      {json::object(), Value::Blob("\x03\x80")},  // 0x03, then MessagePack of {}
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyOf(c.value), c.want) << c.value.dump();
  }
}

TEST(EmbeddedCodecTest, IndexableValues) {
  struct Case {
    json value;
    bool want;
  };
  const Case cases[] = {
      {"x", true}, {"", true}, {0, true}, {2.5, true}, {true, true},
      {std::nan(""), false}, {nullptr, false}, {json::array({1}), false},
      {json::object({{"a", 1}}), false}, {json::binary({1}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Indexable(c.value), c.want) << c.value.dump();
}

TEST(EmbeddedCodecTest, SqliteOrdersKeysAsCompareValuesDoes) {
  // One value or more of every kind, in CompareValues order; within documents and arrays
  // only one each, since their bytes order them only by kind.
  const std::vector<json> ascending = {
      nullptr, -7.5, -3, 0, 1.5, 2, json(std::numeric_limits<uint64_t>::max()), "", "A", "a", "ab", "b",
      {{"k", 1}}, {1, 2}, json::binary({9}), false, true,
  };
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    ASSERT_LT(CompareValues(ascending[i], ascending[i + 1]), 0) << "fixture out of order at " << i;
  }
  std::unique_ptr<sqlite::Connection> c;
  ASSERT_TRUE(sqlite::Connection::Open(":memory:", &c).ok());
  ASSERT_TRUE(c->Exec("CREATE TABLE t(k, pos INTEGER)").ok());
  // Inserted in reverse so that the row order cannot pass for the key order.
  for (size_t i = ascending.size(); i-- > 0;) {
    sqlite::Statement st(*c, "INSERT INTO t(k, pos) VALUES(?, ?)");
    st.Bind(1, KeyOf(ascending[i]));
    st.BindInt(2, static_cast<int64_t>(i));
    ASSERT_TRUE(st.Run().ok());
  }
  sqlite::Statement st(*c, "SELECT pos FROM t ORDER BY k");
  std::vector<int64_t> order;
  bool row = false;
  while (st.Step(&row).ok() && row) order.push_back(st.Int(0));
  ASSERT_EQ(order.size(), ascending.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int64_t>(i)) << ascending[i].dump();
}

TEST(EmbeddedCodecTest, DocumentsRoundTrip) {
  const json doc = {
      {"_id", "d1"},
      {"big", std::numeric_limits<int64_t>::max()},
      {"neg", std::numeric_limits<int64_t>::min()},
      {"f", 0.25},
      {"bin", json::binary({0, 1, 255}, 4)},
      {"nested", {{"list", {1, "two", nullptr, false}}, {"empty", json::object()}}},
  };
  std::string bytes;
  ASSERT_TRUE(EncodeDocument(doc, &bytes).ok());
  json back;
  ASSERT_TRUE(DecodeDocument(bytes, &back).ok());
  EXPECT_EQ(back, doc);
}

TEST(EmbeddedCodecTest, DamagedRowsAreIOErrors) {
  std::string array_bytes;
  ASSERT_TRUE(EncodeDocument(json::array({1, 2}), &array_bytes).ok());
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"never used byte", "\xc1"},
      {"truncated map", "\x81\xa1"},
      {"trailing bytes", "\x80\x80"},
      {"not a document", array_bytes},
  };
  for (const Case& c : cases) {
    json out;
    EXPECT_TRUE(DecodeDocument(c.bytes, &out).IsIOError()) << c.name;
  }
}

}  // namespace
}  // namespace velmora::store::embedded
