// The planner of the embedded store as tables: selector (and sort, window, row counts) in,
// access path, lookup keys and SQL out. Reading the rows a plan names is the conformance
// suite's part.
#include "store/embedded_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "store/embedded_codec.h"

namespace velmora::store::embedded {
namespace {

using nlohmann::json;
using sqlite::Value;

IndexSpec Spec(std::vector<std::string> keys, bool unique = false, bool sparse = false) {
  IndexSpec s;
  s.keys = std::move(keys);
  s.unique = unique;
  s.sparse = sparse;
  return s;
}

// A collection "C" with: a unique index on email, two on tag (the compound one made later),
// and a sparse one on n.
CollMeta Collection() {
  CollMeta meta;
  meta.name = "C";
  meta.table = "c1_C";
  meta.indexes.push_back(MakeIndexMeta("tag_1", "c1_C_i1", Spec({"tag"})));
  meta.indexes.push_back(MakeIndexMeta("email_1", "c1_C_i2", Spec({"email"}, true)));
  meta.indexes.push_back(MakeIndexMeta("tag_1_n_-1", "c1_C_i3", Spec({"tag", "-n"})));
  meta.indexes.push_back(MakeIndexMeta("n_-1", "c1_C_i4", Spec({"-n"}, false, true)));
  return meta;
}

// The name of the index a lookup or walk uses ("_id" for the "_id" column, "" for none).
std::string NameOf(const IndexMeta* idx) { return idx == nullptr ? "_id" : idx->name; }

std::vector<Value> Keys(const json& values) {
  std::vector<Value> out;
  for (const json& v : values) out.push_back(KeyOf(v));
  return out;
}

TEST(EmbeddedPlanTest, LookupKeysOfConditions) {
  struct Case {
    json condition;
    json want;  // the values whose keys come back; empty: no lookup
  };
  const Case cases[] = {
      {"x", {"x"}},
      {2.0, {2}},
      {true, {true}},
      {{{"$in", {"a", 1, false}}}, {"a", 1, false}},
      {{{"$in", json::array()}}, json::array()},
      {{{"$in", {"a", nullptr}}}, json::array()},  // null also matches a missing field
      {{{"$in", {"a", {1}}}}, json::array()},      // an array also matches its elements
      {{{"$nin", {"a"}}}, json::array()},
      {{{"$in", {"a"}}, {"$nin", {"b"}}}, json::array()},
      {nullptr, json::array()},
      {std::nan(""), json::array()},
      {{{"k", 1}}, json::array()},
      {json::array({1}), json::array()},
  };
  for (const Case& c : cases) EXPECT_EQ(LookupKeys(c.condition), Keys(c.want)) << c.condition.dump();
}

TEST(EmbeddedPlanTest, IndexOnPrefersUniqueThenFirstMade) {
  const CollMeta meta = Collection();
  struct Case {
    std::string path;
    std::string want;  // "" for none
  };
  const Case cases[] = {{"tag", "tag_1"}, {"email", "email_1"}, {"n", "n_-1"}, {"-n", ""}, {"other", ""}};
  for (const Case& c : cases) {
    const IndexMeta* idx = IndexOn(meta, c.path);
    EXPECT_EQ(idx == nullptr ? "" : idx->name, c.want) << c.path;
  }
  CollMeta twice = meta;
  twice.indexes.push_back(MakeIndexMeta("tag_unique", "c1_C_i5", Spec({"tag", "email"}, true)));
  ASSERT_NE(IndexOn(twice, "tag"), nullptr);
  EXPECT_EQ(IndexOn(twice, "tag")->name, "tag_unique");
}

TEST(EmbeddedPlanTest, FindLookup) {
  const CollMeta meta = Collection();
  struct Case {
    json selector;
    bool found;
    std::string index;  // "_id" for the "_id" column
    json keys;
    bool whole;
  };
  const Case cases[] = {
      {{{"_id", "a"}}, true, "_id", {"a"}, true},
      {{{"tag", "x"}, {"_id", {{"$in", {"a", "b"}}}}}, true, "_id", {"a", "b"}, false},
      {{{"tag", "x"}}, true, "tag_1", {"x"}, true},
      {{{"tag", {{"$in", {"x", "y"}}}}}, true, "tag_1", {"x", "y"}, true},
      {{{"email", "e"}, {"tag", "x"}}, true, "email_1", {"e"}, false},  // unique wins
      {{{"n", 3}, {"tag", "x"}}, true, "n_-1", {3}, false},            // else the first field
      {{{"other", "x"}, {"tag", "x"}}, true, "tag_1", {"x"}, false},
      {{{"other", "x"}}, false, "", json::array(), false},
      {{{"tag", nullptr}}, false, "", json::array(), false},
      {{{"tag", {{"$nin", {"x"}}}}}, false, "", json::array(), false},
      {{{"_id", nullptr}}, false, "", json::array(), false},
      {nullptr, false, "", json::array(), false},
      {json::object(), false, "", json::array(), false},
  };
  for (const Case& c : cases) {
    Lookup lookup;
    ASSERT_EQ(FindLookup(meta, c.selector, &lookup), c.found) << c.selector.dump();
    if (!c.found) continue;
    EXPECT_EQ(NameOf(lookup.index), c.index) << c.selector.dump();
    EXPECT_EQ(lookup.keys, Keys(c.keys)) << c.selector.dump();
    EXPECT_EQ(lookup.whole_selector, c.whole) << c.selector.dump();
  }
}

TEST(EmbeddedPlanTest, WalkIsCheaper) {
  struct Case {
    int64_t skip, limit, hits, total;
    bool want;
  };
  const Case cases[] = {
      {0, 10, 1000, 1000, true},  // most rows match: the walk stops after about ten
      {0, 10, 1, 1000, false},    // one row matches: look it up
      {90, 10, 100, 1000, false}, // the walk would read the whole table
      {0, 10, 101, 1000, true},   // just under
      {0, 10, 0, 0, false},       // nothing to find: no walk
      {0, 1, 5, 4, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WalkIsCheaper(c.skip, c.limit, Estimate{c.hits, c.total}), c.want)
        << c.skip << "+" << c.limit << " hits " << c.hits << " of " << c.total;
  }
}

TEST(EmbeddedPlanTest, NeedlesAndMayMatch) {
  const json selector = {
      {"name", "Ann"},
      {"code", {{"$in", {"a1", "b2"}}}},
      {"n", 1},
      {"mixed", {{"$in", {"x", 1}}}},  // not only strings: no needle
      {"no", {{"$nin", {"q"}}}},
  };
  const Needles needles = StringNeedles(selector);
  EXPECT_EQ(needles, (Needles{{"a1", "b2"}, {"Ann"}}));  // in the selector's (sorted) key order
  struct Case {
    std::string bytes;
    bool want;
  };
  const Case cases[] = {
      {"..Ann..b2..", true}, {"..a1Ann", true}, {"..Ann..", false}, {"..b2..", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MayMatch(c.bytes, needles), c.want) << c.bytes;
  EXPECT_TRUE(MayMatch("", {}));
  EXPECT_TRUE(StringNeedles(nullptr).empty());
}

TEST(EmbeddedPlanTest, PlanRead) {
  const CollMeta meta = Collection();
  struct Case {
    std::string name;
    json selector;
    std::string sort;
    int64_t skip, limit;
    Estimate estimate;
    bool want_estimate;  // whether the planner must ask for row counts
    Access access;
    std::string index;  // lookup index, or sort index for kIndexOrder; "" for a scan
    bool stream;
  };
  const std::vector<Case> cases = {
      {"no filter", json::object(), "", 0, 0, {}, false, Access::kScan, "", true},
      {"unindexed filter", {{"other", 1}}, "", 5, 5, {}, false, Access::kScan, "", true},
      {"by id", {{"_id", "a"}}, "", 0, 0, {}, false, Access::kIds, "_id", true},
      {"by index", {{"tag", "x"}}, "", 0, 0, {}, false, Access::kIndexKeys, "tag_1", true},
      {"sort without window", {{"other", 1}}, "tag", 0, 0, {}, false, Access::kScan, "", false},
      {"sort on unindexed field", {{"other", 1}}, "other", 0, 10, {}, false, Access::kScan, "", false},
      {"walk the sort index", {{"other", 1}}, "-tag", 0, 10, {}, false, Access::kIndexOrder, "tag_1", true},
      {"id lookup beats a walk", {{"_id", "a"}}, "tag", 0, 10, {}, false, Access::kIds, "_id", false},
      {"few hits: look up", {{"email", "e"}}, "tag", 0, 10, {1, 1000}, true, Access::kIndexKeys, "email_1",
       false},
      {"many hits: walk", {{"email", "e"}}, "tag", 0, 10, {900, 1000}, true, Access::kIndexOrder, "tag_1", true},
      {"sparse sort index", json::object(), "n", 0, 3, {}, false, Access::kIndexOrder, "n_-1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    EstimateFn estimate = [&](const Lookup& lookup, Estimate* out) {
      asked = true;
      EXPECT_NE(lookup.index, nullptr);
      *out = c.estimate;
      return Status::OK();
    };
    ReadPlan plan;
    ASSERT_TRUE(PlanRead(meta, c.selector, c.sort, c.skip, c.limit, estimate, &plan).ok());
    EXPECT_EQ(asked, c.want_estimate);
    EXPECT_EQ(plan.access, c.access);
    EXPECT_EQ(plan.stream, c.stream);
    EXPECT_EQ(plan.sorted, !c.sort.empty());
    switch (plan.access) {
      case Access::kScan: break;
      case Access::kIds:
      case Access::kIndexKeys: EXPECT_EQ(NameOf(plan.lookup.index), c.index); break;
      case Access::kIndexOrder:
        ASSERT_NE(plan.sort_index, nullptr);
        EXPECT_EQ(plan.sort_index->name, c.index);
        EXPECT_EQ(plan.sort.descending, c.sort.starts_with('-'));
        break;
    }
  }
}

TEST(EmbeddedPlanTest, PlanReadReturnsAFailedEstimate) {
  const CollMeta meta = Collection();
  ReadPlan plan;
  Status s = PlanRead(meta, {{"email", "e"}}, "tag", 0, 10,
                      [](const Lookup&, Estimate*) { return Status::IOError("disk"); }, &plan);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
}

TEST(EmbeddedPlanTest, PlanCount) {
  const CollMeta meta = Collection();
  json many = json::array();
  for (size_t i = 0; i <= kMaxInList; ++i) many.push_back(static_cast<int64_t>(i));
  struct Case {
    json selector;
    bool planned;
    std::string sql;
    json params;
  };
  const Case cases[] = {
      {nullptr, true, R"(SELECT count(*) FROM "c1_C")", json::array()},
      {json::object(), true, R"(SELECT count(*) FROM "c1_C")", json::array()},
      {{{"_id", {{"$in", {"a", "b", "c"}}}}}, true, R"(SELECT count(*) FROM "c1_C" WHERE id IN (?,?,?,?))",
       {"a", "b", "c", "c"}},
      {{{"tag", "x"}}, true, R"(SELECT count(DISTINCT rid) FROM "c1_C_i1" WHERE k0 IN (?))", {"x"}},
      {{{"email", {{"$in", {"e", "f"}}}}}, true, R"(SELECT count(DISTINCT rid) FROM "c1_C_i2" WHERE k0 IN (?,?))",
       {"e", "f"}},
      {{{"tag", "x"}, {"n", 1}}, false, "", nullptr},  // the other condition needs the documents
      {{{"other", 1}}, false, "", nullptr},
      {{{"tag", {{"$in", many}}}}, false, "", nullptr},  // too many keys for one statement
  };
  for (const Case& c : cases) {
    std::optional<SqlQuery> q = PlanCount(meta, c.selector);
    ASSERT_EQ(q.has_value(), c.planned) << c.selector.dump();
    if (!c.planned) continue;
    EXPECT_EQ(q->sql, c.sql);
    EXPECT_EQ(q->params, Keys(c.params)) << c.sql;
  }
}

}  // namespace
}  // namespace velmora::store::embedded
