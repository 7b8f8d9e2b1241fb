// Index keys, index matching and catalog names of the embedded store as tables. Keeping the
// entries in step with rows through real writes is the conformance suite's part.
#include "store/embedded_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/embedded_codec.h"

namespace velmora::store::embedded {
namespace {

using nlohmann::json;
using sqlite::Value;

// Builds the metadata the way the tests need it: the name is derived from the keys, so {"email"}
// becomes "email_1", and the table name "t_i1" is a fixed filler. The flags are positional, sparse
// before unique, so a unique index that isn't sparse is Index(keys, false, true).
IndexMeta Index(std::vector<std::string> keys, bool sparse = false, bool unique = false) {
  IndexSpec spec;
  spec.keys = std::move(keys);
  spec.sparse = sparse;
  spec.unique = unique;
  return MakeIndexMeta(spec.EffectiveName(), "t_i1", spec);
}

// Key rows written as JSON: [[v, ...], ...] (null for a missing field). A row of a string
// and one more value is spelled json::array(...): braces alone would make it an object.
std::vector<IndexKey> Rows(const json& rows) {
  std::vector<IndexKey> out;
  for (const json& row : rows) {
    IndexKey key;
    // Expected values go through KeyOf like any stored key, so a wanted 1 also stands for 1.0, and
    // null becomes the SQL null key.
    for (const json& v : row) key.push_back(KeyOf(v));
    out.push_back(std::move(key));
  }
  return out;
}

TEST(EmbeddedIndexTest, IndexKeysOfDocuments) {
  struct Case {
    std::string name;
    IndexMeta idx;
    json doc;
    json want;  // key rows
  };
  // Sparse leaves a document out only when it has none of the indexed fields: with keys a and b,
  // {"b": 1} still gives the row (null, 1), while {"c": 1} gives no row. A field that is present
  // but null counts as present.
  const std::vector<Case> cases = {
      {"one field", Index({"a"}), {{"a", "x"}}, {{"x"}}},
      {"descending key, same values", Index({"-a"}), {{"a", 2}}, {{2}}},
      {"missing field is null", Index({"a"}), {{"b", 1}}, {{nullptr}}},
      {"null field", Index({"a"}), {{"a", nullptr}}, {{nullptr}}},
      {"sparse skips a missing field", Index({"a"}, true), {{"b", 1}}, json::array()},
      {"sparse keeps a null field", Index({"a"}, true), {{"a", nullptr}}, {{nullptr}}},
      {"array: each distinct element", Index({"a"}), {{"a", {"x", "y", "x"}}}, {{"x"}, {"y"}}},
      {"1 and 1.0 are one key", Index({"a"}), {{"a", {1, 1.0}}}, {{1}}},
      {"empty array", Index({"a"}), {{"a", json::array()}}, {{nullptr}}},
      {"dotted path through an array", Index({"items.id"}), {{"items", {{{"id", 1}}, {{"id", 2}}}}}, {{1}, {2}}},
      {"compound", Index({"a", "b"}), {{"a", "x"}, {"b", 1}}, json::array({json::array({"x", 1})})},
      {"compound with one array", Index({"a", "b"}), {{"a", {"x", "y"}}, {"b", 1}},
       json::array({json::array({"x", 1}), json::array({"y", 1})})},
      {"compound sparse with one field", Index({"a", "b"}, true), {{"b", 1}}, {{nullptr, 1}}},
      {"compound sparse with none", Index({"a", "b"}, true), {{"c", 1}}, json::array()},
      {"a one-element array is not parallel", Index({"a", "b"}), {{"a", {1}}, {"b", {2, 3}}}, {{1, 2}, {1, 3}}},
  };
  for (const Case& c : cases) {
    std::vector<IndexKey> got;
    Status s = IndexKeys(c.idx, c.doc, &got);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.ToString();
    // Compares whole vectors, so the order of the key rows and the absence of duplicates are
    // checked too.
    EXPECT_EQ(got, Rows(c.want)) << c.name;
  }
  // Two arrays of two elements each in one compound key are refused rather than expanded into four
  // rows. The table above shows the limit: {1} beside {2, 3} is accepted and gives (1, 2) and (1,
  // 3).
  std::vector<IndexKey> got;
  Status s = IndexKeys(Index({"a", "b"}), json{{"a", {1, 2}}, {"b", {3, 4}}}, &got);
  EXPECT_TRUE(s.IsInvalidArgument()) << "parallel arrays: " << s.ToString();
}

TEST(EmbeddedIndexTest, MatchExistingIndex) {
  CollMeta meta;
  meta.name = "C";
  meta.table = "t";
  meta.indexes.push_back(Index({"email"}, false, true));  // "email_1", unique
  IndexSpec same;
  same.keys = {"email"};
  same.unique = true;
  IndexSpec not_unique = same;
  not_unique.unique = false;
  IndexSpec sparse = same;
  sparse.sparse = true;
  IndexSpec other;
  other.keys = {"name"};
  struct Case {
    std::string name;
    IndexSpec spec;
    IndexMatch want;
  };
  // An equal definition is kSame whatever the name. Otherwise a name already taken is kConflict,
  // and a free name is kNew, even over the same keys: "byEmail" without unique differs from
  // "email_1" by that flag alone.
  const Case cases[] = {
      {"email_1", same, IndexMatch::kSame},
      {"byEmail", same, IndexMatch::kSame},  // the same index under another name
      {"email_1", not_unique, IndexMatch::kConflict},
      {"email_1", sparse, IndexMatch::kConflict},
      {"email_1", other, IndexMatch::kConflict},
      {"name_1", other, IndexMatch::kNew},
      {"byEmail", not_unique, IndexMatch::kNew},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchExistingIndex(meta, c.name, c.spec), c.want) << c.name;
  }
}

TEST(EmbeddedCatalogTest, NamesMadeByTheStore) {
  struct TableCase {
    int64_t seq;
    std::string collection;
    std::string want;
  };
  // Replacement works byte by byte: the two bytes C3 A9 turn into two underscores. Different
  // collection names can therefore end in the same text, and the sequence number in front keeps
  // their tables apart.
  const TableCase tables[] = {
      {1, "USERS", "c1_USERS"},
      {12, "app_files", "c12_app_files"},
      {3, "a b\"; DROP", "c3_a_b___DROP"},
      {4, "caf\xC3\xA9", "c4_caf__"},
  };
  for (const TableCase& c : tables) EXPECT_EQ(TableName(c.seq, c.collection), c.want) << c.collection;

  struct NameCase {
    std::string name;
    bool valid;
  };
  // Names of 200 bytes pass and 201 fail. The explicit length 3 keeps the zero byte inside the
  // string; without it the literal would end at "a", a valid name.
  const NameCase names[] = {
      {"USERS", true}, {"a.b", true}, {std::string(200, 'x'), true}, {"", false},
      {std::string(201, 'x'), false}, {"a$b", false}, {std::string("a\0b", 3), false},
  };
  for (const NameCase& c : names) EXPECT_EQ(ValidCollectionName(c.name), c.valid) << c.name;

  // The minus sign shows up in the name as "_-1" but is stripped from paths, which hold plain
  // field paths. The spec started without a name, so MakeIndexMeta has to fill it in.
  const IndexMeta idx = Index({"appId", "-name"});
  EXPECT_EQ(idx.name, "appId_1_name_-1");
  EXPECT_EQ(idx.spec.name, idx.name);
  EXPECT_EQ(idx.paths, (std::vector<std::string>{"appId", "name"}));
}

}  // namespace
}  // namespace velmora::store::embedded
