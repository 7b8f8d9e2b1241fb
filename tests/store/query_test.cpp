// The query and update language on plain documents: paths, selectors, updates and the order
// of values, each as a table of cases. Both backends must agree with these meanings; the
// conformance suite checks that through the stores.
#include "store/query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmora::store {
namespace {

using nlohmann::json;

// The values PathValues finds, as one array (pointers copied out).
json Found(const json& doc, const std::string& path, bool with_arrays = true) {
  json out = json::array();
  for (const json* v : PathValues(doc, path, with_arrays)) out.push_back(*v);
  return out;
}

TEST(QueryPathTest, PathValues) {
  struct Case {
    json doc;
    std::string path;
    bool with_arrays;
    json want;
  };
  const Case cases[] = {
      {{{"a", {{"b", 1}}}}, "a.b", true, {1}},
      {{{"a", 1}}, "a.b", true, json::array()},                      // through a scalar: nothing
      {{{"a", 1}}, "b", true, json::array()},
      {{{"a", {1, 2}}}, "a", true, {{1, 2}, 1, 2}},                  // the array and its elements
      {{{"a", {1, 2}}}, "a", false, {1, 2}},
      {{{"a", json::array()}}, "a", false, json::array()},
      {{{"a", {{{"b", 1}}, {{"b", 2}}, 3}}}, "a.b", true, {1, 2}},   // arrays searched element-wise
      {{{"a", {10, 20}}}, "a.1", true, {20}},                        // a number indexes an array
      {{{"a", {10, 20}}}, "a.2", true, json::array()},
      {{{"a", {10, 20}}}, "a.01", true, json::array()},              // not a position
      {{{"a", {{{"1", "x"}}, 5}}}, "a.1", true, {5, "x"}},           // position, then member fields
      {{{"a", {{"b", {{{"c", 1}}, {{"c", {2, 3}}}}}}}}, "a.b.c", false, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Found(c.doc, c.path, c.with_arrays), c.want) << c.doc.dump() << " " << c.path;
  }
}

TEST(QuerySelectorTest, ValidateSelector) {
  enum Want { kOk, kInvalid, kUnsupported };
  struct Case {
    json selector;
    Want want;
  };
  const Case cases[] = {
      {nullptr, kOk},
      {json::object(), kOk},
      {{{"a", 1}, {"b.c", "x"}}, kOk},
      {{{"a", {{"x", 1}}}}, kOk},  // a sub-document to equal
      {{{"a", {{"$in", {1, 2}}}}, {"b", {{"$nin", json::array()}}}}, kOk},
      {{{"a", {{"$in", {1}}, {"$nin", {2}}}}}, kOk},
      {json::array({1}), kInvalid},
      {"text", kInvalid},
      {{{"a", {{"$in", 1}}}}, kInvalid},
      {{{"a", {{"$in", {1}}, {"x", 2}}}}, kInvalid},  // operators mixed with fields
      {{{"$or", json::array({{{"a", 1}}})}}, kUnsupported},
      {{{"a", {{"$gt", 1}}}}, kUnsupported},
      {{{"a", {{"$exists", true}}}}, kUnsupported},
  };
  for (const Case& c : cases) {
    Status s = ValidateSelector(c.selector);
    switch (c.want) {
      case kOk: EXPECT_TRUE(s.ok()) << c.selector.dump() << ": " << s.ToString(); break;
      case kInvalid: EXPECT_TRUE(s.IsInvalidArgument()) << c.selector.dump() << ": " << s.ToString(); break;
      case kUnsupported: EXPECT_TRUE(s.IsNotSupported()) << c.selector.dump() << ": " << s.ToString(); break;
    }
  }
}

TEST(QuerySelectorTest, Matches) {
  const json doc = {
      {"_id", "d1"},
      {"name", "Ann"},
      {"n", 1},
      {"tags", {"x", "y"}},
      {"sub", {{"k", "v"}}},
      {"items", {{{"id", 1}, {"ok", true}}, {{"id", 2}}}},
      {"nul", nullptr},
  };
  struct Case {
    json selector;
    bool want;
  };
  const Case cases[] = {
      {nullptr, true},
      {json::object(), true},
      {{{"name", "Ann"}}, true},
      {{{"name", "Bob"}}, false},
      {{{"name", "ann"}}, false},
      {{{"n", 1.0}}, true},  // numbers compare by value
      {{{"n", "1"}}, false},
      {{{"tags", "x"}}, true},  // an array holding the value
      {{{"tags", {"x", "y"}}}, true},
      {{{"tags", {"y", "x"}}}, false},
      {{{"sub.k", "v"}}, true},
      {{{"sub", {{"k", "v"}}}}, true},
      {{{"sub", {{"k", "w"}}}}, false},
      {{{"items.id", 2}}, true},
      {{{"items.ok", true}}, true},
      {{{"items.id", 3}}, false},
      {{{"items.1.id", 2}}, true},
      {{{"missing", nullptr}}, true},  // null also matches a missing field
      {{{"nul", nullptr}}, true},
      {{{"name", nullptr}}, false},
      {{{"name", {{"$in", {"Bob", "Ann"}}}}}, true},
      {{{"name", {{"$in", json::array()}}}}, false},
      {{{"missing", {{"$in", {nullptr}}}}}, true},
      {{{"tags", {{"$in", {"z", "y"}}}}}, true},
      {{{"name", {{"$nin", {"Ann"}}}}}, false},
      {{{"missing", {{"$nin", {"a"}}}}}, true},
      {{{"missing", {{"$nin", {nullptr}}}}}, false},
      {{{"tags", {{"$nin", {"z"}}}}}, true},
      {{{"tags", {{"$nin", {"x"}}}}}, false},
      {{{"name", {{"$in", {"Ann"}}, {"$nin", {"Ann"}}}}}, false},
      {{{"name", "Ann"}, {"n", 1}}, true},  // every condition must hold
      {{{"name", "Ann"}, {"n", 2}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Matches(doc, c.selector), c.want) << c.selector.dump();
}

TEST(QuerySelectorTest, ElementMatches) {
  struct Case {
    json element;
    json condition;
    bool want;
  };
  const Case cases[] = {
      {5, 5.0, true},
      {5, 6, false},
      {"a", {{"$in", {"a", "b"}}}, true},
      {"c", {{"$in", {"a", "b"}}}, false},
      {"c", {{"$nin", {"a", "b"}}}, true},
      {{{"k", 1}, {"x", 2}}, {{"k", 1}}, true},  // a sub-selector on a document element
      {{{"k", 2}}, {{"k", 1}}, false},
      {"text", {{"k", 1}}, false},
      {{{"k", 1}}, json::object(), false},  // an empty document equals only itself
      {json::object(), json::object(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ElementMatches(c.element, c.condition), c.want) << c.element.dump() << " vs " << c.condition.dump();
  }
}

TEST(QueryUpdateTest, IsOperatorUpdate) {
  struct Case {
    json update;
    bool ok;
    bool operators;
  };
  const Case cases[] = {
      {{{"$set", {{"a", 1}}}}, true, true},
      {{{"$set", {{"a", 1}}}, {"$push", {{"b", 1}}}}, true, true},
      {{{"a", 1}}, true, false},
      {json::object(), true, false},
      {{{"$set", {{"a", 1}}}, {"a", 1}}, false, false},
      {json::array(), false, false},
      {5, false, false},
  };
  for (const Case& c : cases) {
    bool operators = !c.operators;
    Status s = IsOperatorUpdate(c.update, &operators);
    EXPECT_EQ(s.ok(), c.ok) << c.update.dump();
    if (!c.ok) {
      EXPECT_TRUE(s.IsInvalidArgument()) << c.update.dump();
    } else {
      EXPECT_EQ(operators, c.operators) << c.update.dump();
    }
  }
}

TEST(QueryUpdateTest, ApplyUpdate) {
  const json base = {
      {"_id", "d"},
      {"n", 1},
      {"tags", {"a"}},
      {"sub", {{"k", 1}}},
      {"list", {1, 2, 3, 2}},
      {"objs", {{{"k", 1}, {"x", 1}}, {{"k", 2}}}},
  };
  // The base with one field replaced (or added).
  auto with = [&](const std::string& field, json value) {
    json d = base;
    d[field] = std::move(value);
    return d;
  };
  enum Want { kOk, kInvalid, kUnsupported };
  struct Case {
    json update;
    Want want;
    json result;  // for kOk
  };
  const Case cases[] = {
      // $set
      {{{"$set", {{"n", 2}}}}, kOk, with("n", 2)},
      {{{"$set", {{"sub.m", 3}}}}, kOk, with("sub", {{"k", 1}, {"m", 3}})},
      {{{"$set", {{"fresh.deep", 1}}}}, kOk, with("fresh", {{"deep", 1}})},
      {{{"$set", {{"list.1", 9}}}}, kOk, with("list", {1, 9, 3, 2})},
      {{{"$set", {{"list.5", 9}}}}, kOk, with("list", {1, 2, 3, 2, nullptr, 9})},
      {{{"$set", {{"_id", "d"}}}}, kOk, base},
      {{{"$set", {{"_id", "e"}}}}, kInvalid, nullptr},
      {{{"$set", {{"n.x", 1}}}}, kInvalid, nullptr},
      {{{"$set", {{"list.x", 1}}}}, kInvalid, nullptr},
      {{{"$set", 5}}, kInvalid, nullptr},
      {{{"$set", json::object()}}, kOk, base},
      // $push
      {{{"$push", {{"tags", "b"}}}}, kOk, with("tags", {"a", "b"})},
      {{{"$push", {{"tags", {{"$each", {"a", "c"}}}}}}}, kOk, with("tags", {"a", "a", "c"})},
      {{{"$push", {{"tags", {{"k", 1}}}}}}, kOk, with("tags", {"a", {{"k", 1}}})},
      {{{"$push", {{"fresh", 1}}}}, kOk, with("fresh", {1})},
      {{{"$push", {{"n", 1}}}}, kInvalid, nullptr},
      {{{"$push", {{"_id", 1}}}}, kInvalid, nullptr},
      {{{"$push", {{"tags", {{"$each", {"x"}}, {"$slice", 1}}}}}}, kUnsupported, nullptr},
      {{{"$push", {{"tags", {{"$each", "x"}}}}}}, kUnsupported, nullptr},
      // $addToSet
      {{{"$addToSet", {{"tags", "a"}}}}, kOk, base},
      {{{"$addToSet", {{"tags", {{"$each", {"a", "b", "b"}}}}}}}, kOk, with("tags", {"a", "b"})},
      {{{"$addToSet", {{"list", 2.0}}}}, kOk, base},  // 2.0 equals 2
      {{{"$addToSet", {{"sub", 1}}}}, kInvalid, nullptr},
      // $pull
      {{{"$pull", {{"list", 2}}}}, kOk, with("list", {1, 3})},
      {{{"$pull", {{"list", {{"$in", {1, 3}}}}}}}, kOk, with("list", {2, 2})},
      {{{"$pull", {{"list", {{"$nin", {1}}}}}}}, kOk, with("list", {1})},
      {{{"$pull", {{"objs", {{"k", 1}}}}}}, kOk, with("objs", {{{"k", 2}}})},
      {{{"$pull", {{"absent", 1}}}}, kOk, base},
      {{{"$pull", {{"n", 1}}}}, kInvalid, nullptr},
      {{{"$pull", {{"list", {{"$gt", 1}}}}}}, kUnsupported, nullptr},
      // several operators, in order
      {{{"$set", {{"n", 5}}}, {"$push", {{"tags", "z"}}}}, kOk, [&] {
         json d = with("n", 5);
         d["tags"] = {"a", "z"};
         return d;
       }()},
      {{{"$inc", {{"n", 1}}}}, kUnsupported, nullptr},
      {{{"$set", {{"n", 2}}}, {"plain", 1}}, kInvalid, nullptr},
      // whole-document replacement keeps "_id"
      {{{"x", 1}}, kOk, {{"_id", "d"}, {"x", 1}}},
      {{{"_id", "d"}, {"x", 1}}, kOk, {{"_id", "d"}, {"x", 1}}},
      {json::object(), kOk, {{"_id", "d"}}},
      {{{"_id", "other"}, {"x", 1}}, kInvalid, nullptr},
      {5, kInvalid, nullptr},
  };
  for (const Case& c : cases) {
    json doc = base;
    Status s = ApplyUpdate(&doc, c.update);
    switch (c.want) {
      case kOk:
        ASSERT_TRUE(s.ok()) << c.update.dump() << ": " << s.ToString();
        EXPECT_EQ(doc, c.result) << c.update.dump();
        break;
      case kInvalid: EXPECT_TRUE(s.IsInvalidArgument()) << c.update.dump() << ": " << s.ToString(); break;
      case kUnsupported: EXPECT_TRUE(s.IsNotSupported()) << c.update.dump() << ": " << s.ToString(); break;
    }
  }
}

TEST(QueryOrderTest, CompareValuesIsATotalOrderAcrossKinds) {
  // Strictly ascending: null < numbers < strings < documents < arrays < binary < booleans.
  const std::vector<json> ascending = {
      nullptr,
      std::numeric_limits<double>::quiet_NaN(),  // NaN before every other number
      -5,
      1,
      1.5,
      json(uint64_t{2}),
      json(std::numeric_limits<uint64_t>::max()),
      "",
      "a",
      "b",
      {{"a", 1}},
      {{"a", 1}, {"b", 1}},  // a document that starts the same but is longer sorts later
      {{"a", 2}},
      {{"b", 0}},
      {{"a", "x"}},  // a string value ranks above a number at the same place
      {1},
      {1, 2},
      {2},
      json::binary({9}),
      json::binary({1, 2}),  // longer binary sorts later whatever its bytes
      json::binary({1, 2}, 4),
      false,
      true,
  };
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(CompareValues(ascending[i], ascending[j]), want)
          << ascending[i].dump() << " vs " << ascending[j].dump();
    }
  }
}

TEST(QueryOrderTest, EqualValuesOfDifferentRepresentation) {
  struct Case {
    json a, b;
  };
  const Case cases[] = {
      {1, 1.0},
      {json(uint64_t{7}), json(int64_t{7})},
      {0, -0.0},
      {{{"n", 1}}, {{"n", 1.0}}},
      {{1, "x"}, {1.0, "x"}},
      {nullptr, json::value_t::discarded},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareValues(c.a, c.b), 0) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(CompareValues(c.b, c.a), 0) << c.b.dump() << " vs " << c.a.dump();
  }
}

TEST(QueryOrderTest, SortKeysAndSortValues) {
  struct KeyCase {
    std::string text;
    std::string path;
    bool descending;
  };
  const KeyCase keys[] = {
      {"name", "name", false}, {"-name", "name", true}, {"+name", "name", false}, {"a.b", "a.b", false}, {"", "", false},
  };
  for (const KeyCase& c : keys) {
    SortKey k = SortKey::Parse(c.text);
    EXPECT_EQ(k.path, c.path) << c.text;
    EXPECT_EQ(k.descending, c.descending) << c.text;
  }

  struct ValueCase {
    json doc;
    std::string key;
    json want;
  };
  const ValueCase values[] = {
      {{{"a", 3}}, "a", 3},
      {{{"a", {3, 1, 2}}}, "a", 1},   // the smallest element ascending
      {{{"a", {3, 1, 2}}}, "-a", 3},  // the largest descending
      {{{"a", json::array()}}, "a", nullptr},
      {{{"b", 1}}, "a", nullptr},
      {{{"a", {{{"b", 5}}, {{"b", 4}}}}}, "a.b", 4},
      {{{"a", {1, "x"}}}, "-a", "x"},
  };
  for (const ValueCase& c : values) {
    EXPECT_EQ(SortValue(c.doc, SortKey::Parse(c.key)), c.want) << c.doc.dump() << " by " << c.key;
  }
}

}  // namespace
}  // namespace velmora::store
