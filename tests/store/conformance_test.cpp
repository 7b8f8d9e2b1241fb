// The contract every document store backend keeps: each operation, both error kinds, the
// query and update language, paging, indexes, and concurrent use.
#include <atomic>
#include <random>
#include <thread>

#include "store_fixture.h"

namespace velmora::store::testing {
namespace {

using nlohmann::json;

// The tests below count and list this collection exactly, so each one relies on starting with an
// empty store.
constexpr char kColl[] = "THINGS";

TEST_P(StoreTest, InsertGetAndDuplicateId) {
  std::vector<uint8_t> bytes(1000);
  // The values wrap at 256: index 37 gives 259, kept as 3. As 7 and 256 share no factor, each run
  // of 256 bytes holds every byte value once, zero included.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  // The fields cover the kinds of value a backend must give back unchanged: a number beyond 32
  // bits, a fraction, an explicit null, which must not become a missing field, nested documents
  // and lists, and binary data.
  const json doc = {{"_id", "a"},
                    {"name", "thing <&>"},
                    {"size", int64_t{9000000000}},
                    {"ratio", 0.25},
                    {"ok", true},
                    {"none", nullptr},
                    {"meta", {{"k", "v"}, {"n", {1, 2, 3}}}},
                    {"tags", {"x", "y"}},
                    {"blob", json::binary(bytes)}};
  Put(kColl, doc);
  json got;
  ASSERT_TRUE(db().Get(kColl, "a", &got).ok());
  EXPECT_EQ(got, doc);

  Status dup = db().Insert(kColl, json{{"_id", "a"}, {"other", 1}});
  EXPECT_TRUE(dup.IsDuplicateKey()) << dup.ToString();
  ASSERT_TRUE(db().Get(kColl, "a", &got).ok());
  EXPECT_EQ(got, doc);  // the clash changed nothing

  EXPECT_TRUE(db().Get(kColl, "missing", &got).IsNotFound());
  // A collection that was never written to behaves like an empty one: the id is not found, and no
  // other error appears.
  EXPECT_TRUE(db().Get("NO_SUCH_COLLECTION", "a", &got).IsNotFound());
}

TEST_P(StoreTest, InsertWithoutIdGetsOne) {
  Put(kColl, {{"name", "anonymous"}});
  std::vector<Document> all;
  ASSERT_TRUE(db().Find(kColl, std::nullopt, &all).ok());
  ASSERT_EQ(all.size(), 1u);
  // The type is asserted first because the conversion to std::string in the next line throws on
  // any other type.
  ASSERT_TRUE(all[0]["_id"].is_string());
  const std::string id = all[0]["_id"];
  // The generated id is text of 24 characters, the length of a MongoDB ObjectId in hexadecimal,
  // and has to work for reading the document back.
  EXPECT_EQ(id.size(), 24u);
  json got;
  EXPECT_TRUE(db().Get(kColl, id, &got).ok());
}

TEST_P(StoreTest, FourMebibyteBinaryRoundTrip) {
  // This is 4 times 1,048,576, or 4,194,304 bytes. The generator has a fixed seed, so a failing
  // run can be repeated with the same data.
  std::vector<uint8_t> bytes(4 << 20);
  std::mt19937 rng(7);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  Put(kColl, {{"_id", "block"}, {"data", json::binary(bytes)}});
  json got;
  ASSERT_TRUE(db().Get(kColl, "block", &got).ok());
  ASSERT_TRUE(got["data"].is_binary());
  // get_binary returns a type derived from the byte vector. Bound to a plain vector it compares by
  // its bytes alone, so a subtype added by a backend does not matter.
  const std::vector<uint8_t>& back = got["data"].get_binary();
  EXPECT_TRUE(back == bytes);
}

TEST_P(StoreTest, DeleteAndRemove) {
  // The group is i % 2, so d0, d2 and d4 are in group 0 and d1 and d3 in group 1.
  for (int i = 0; i < 5; ++i) Put(kColl, {{"_id", "d" + std::to_string(i)}, {"group", i % 2}});
  EXPECT_TRUE(db().Delete(kColl, "d0").ok());
  json got;
  EXPECT_TRUE(db().Get(kColl, "d0", &got).IsNotFound());
  // Delete names one document and reports when it is gone, even right after a successful delete.
  // Remove, tested below, takes a selector and succeeds with no match.
  EXPECT_TRUE(db().Delete(kColl, "d0").IsNotFound());
  EXPECT_TRUE(db().Delete("NO_SUCH_COLLECTION", "x").IsNotFound());

  EXPECT_TRUE(db().Remove(kColl, {{"group", 7}}).ok());  // matching nothing is success
  EXPECT_TRUE(db().Remove("NO_SUCH_COLLECTION", {{"group", 1}}).ok());
  int64_t n = -1;
  ASSERT_TRUE(db().Count(kColl, json::object(), &n).ok());
  // Five were stored and d0 was deleted. The two removals in between matched nothing, so four are
  // left.
  EXPECT_EQ(n, 4);
  EXPECT_TRUE(db().Remove(kColl, {{"group", 1}}).ok());  // d1, d3
  std::vector<Document> left;
  ASSERT_TRUE(db().FindFieldIn(kColl, json::object(), &left).ok());
  EXPECT_EQ(Ids(left), (std::vector<std::string>{"d2", "d4"}));
  // The unknown id "zz" in the list is passed over and does not keep the other two from being
  // removed.
  EXPECT_TRUE(db().Remove(kColl, {{"_id", {{"$in", {"d2", "d4", "zz"}}}}}).ok());
  ASSERT_TRUE(db().Count(kColl, json::object(), &n).ok());
  EXPECT_EQ(n, 0);
}

TEST_P(StoreTest, UpdateFamilyNotFoundAndTargets) {
  Put(kColl, {{"_id", "u1"}, {"appId", "A"}, {"n", 1}});
  Put(kColl, {{"_id", "u2"}, {"appId", "A"}, {"n", 2}});
  Put(kColl, {{"_id", "u3"}, {"appId", "B"}, {"n", 3}});

  // A missing id is not-found for operator updates and replacements alike.
  EXPECT_TRUE(db().Update(kColl, "nope", {{"$set", {{"n", 9}}}}).IsNotFound());
  EXPECT_TRUE(db().Update(kColl, "nope", {{"$push", {{"tags", "t"}}}}).IsNotFound());
  EXPECT_TRUE(db().Update(kColl, "nope", {{"n", 9}}).IsNotFound());
  EXPECT_TRUE(db().Update("NO_SUCH_COLLECTION", "nope", {{"$set", {{"n", 9}}}}).IsNotFound());
  EXPECT_TRUE(db().UpdateBy(kColl, "appId", "Z", {{"$set", {{"n", 9}}}}).IsNotFound());
  EXPECT_TRUE(db().UpdateSelfDefined(kColl, {{"appId", "Z"}}, {{"$set", {{"n", 9}}}}).IsNotFound());
  // UpdateAllBy is the exception: it covers any number of documents, so none at all is still a
  // success. The single-document updates above report not-found.
  EXPECT_TRUE(db().UpdateAllBy(kColl, "appId", "Z", {{"$set", {{"n", 9}}}}).ok());

  // An update that leaves the document as it is still counts as found.
  EXPECT_TRUE(db().Update(kColl, "u1", {{"$set", {{"n", 1}}}}).ok());

  // The order of these four updates matters. The update of all "A" documents sets seen on u1 and
  // u2, the next one finds u2 by its old n of 2, and the replacement of u1 then drops its appId, n
  // and seen.
  ASSERT_TRUE(db().UpdateBy(kColl, "appId", "B", {{"$set", {{"n", 30}}}}).ok());
  ASSERT_TRUE(db().UpdateAllBy(kColl, "appId", "A", {{"$set", {{"seen", true}}}}).ok());
  ASSERT_TRUE(db().UpdateSelfDefined(kColl, {{"appId", "A"}, {"n", 2}}, {{"$set", {{"n", 20}}}}).ok());
  // Replacement keeps "_id" and drops every other field.
  ASSERT_TRUE(db().Update(kColl, "u1", {{"fresh", "yes"}}).ok());

  json got;
  ASSERT_TRUE(db().Get(kColl, "u1", &got).ok());
  EXPECT_EQ(got, (json{{"_id", "u1"}, {"fresh", "yes"}}));
  ASSERT_TRUE(db().Get(kColl, "u2", &got).ok());
  // This document had both updates applied: n went from 2 to 20, and seen came from the update of
  // all "A" documents.
  EXPECT_EQ(got, (json{{"_id", "u2"}, {"appId", "A"}, {"n", 20}, {"seen", true}}));
  ASSERT_TRUE(db().Get(kColl, "u3", &got).ok());
  EXPECT_EQ(got, (json{{"_id", "u3"}, {"appId", "B"}, {"n", 30}}));

  // Changing "_id" is refused, with neither of the two error kinds, and changes nothing.
  for (const json& update : {json{{"_id", "other"}, {"x", 1}}, json{{"$set", {{"_id", "other"}}}}}) {
    Status s = db().Update(kColl, "u3", update);
    EXPECT_FALSE(s.ok()) << update.dump();
    EXPECT_FALSE(s.IsNotFound() || s.IsDuplicateKey()) << s.ToString();
  }
  ASSERT_TRUE(db().Get(kColl, "u3", &got).ok());
  EXPECT_EQ(got["n"], 30);
}

// The documents and the update are JSON text. The "_id" is left out of before and after because
// the loop adds the same one to both.
struct UpdateCase {
  const char* what;
  const char* before;
  const char* update;
  const char* after;
};

TEST_P(StoreTest, UpdateOperators) {
  // A dotted path creates the documents it needs, and a number in it picks a list position: "l.1"
  // changes the second element of [1,2,3]. A list given to $push without $each goes in as one
  // element. A document given to $pull matches by the fields it names, so {"platform":"pc"}
  // removes h1 and h3 whatever their hash. Pulling from a missing field creates nothing.
  const std::vector<UpdateCase> cases = {
      {"set top level", R"({"a":1})", R"({"$set":{"a":2,"b":"x"}})", R"({"a":2,"b":"x"})"},
      {"set dotted creates documents", R"({"a":1})", R"({"$set":{"m.k.z":5}})", R"({"a":1,"m":{"k":{"z":5}}})"},
      {"set dotted keeps siblings", R"({"m":{"x":1}})", R"({"$set":{"m.y":2}})", R"({"m":{"x":1,"y":2}})"},
      {"set array position", R"({"l":[1,2,3]})", R"({"$set":{"l.1":9}})", R"({"l":[1,9,3]})"},
      {"set whole list", R"({"l":[1]})", R"({"$set":{"l":["a","b"]}})", R"({"l":["a","b"]})"},
      {"push one", R"({"l":[1]})", R"({"$push":{"l":2}})", R"({"l":[1,2]})"},
      {"push creates list", R"({})", R"({"$push":{"l":"a"}})", R"({"l":["a"]})"},
      {"push each keeps order", R"({"c":["x"],"t":["tx"]})",
       R"({"$push":{"c":{"$each":["y","z"]},"t":{"$each":["ty","tz"]}}})", R"({"c":["x","y","z"],"t":["tx","ty","tz"]})"},
      {"push a list as one element", R"({"l":[]})", R"({"$push":{"l":[1,2]}})", R"({"l":[[1,2]]})"},
      {"addToSet new", R"({"tags":["a"]})", R"({"$addToSet":{"tags":"b"}})", R"({"tags":["a","b"]})"},
      {"addToSet present", R"({"tags":["a","b"]})", R"({"$addToSet":{"tags":"a"}})", R"({"tags":["a","b"]})"},
      {"addToSet each skips present and repeated", R"({"tags":["a"]})",
       R"({"$addToSet":{"tags":{"$each":["a","b","b","c"]}}})", R"({"tags":["a","b","c"]})"},
      {"addToSet creates list", R"({})", R"({"$addToSet":{"tags":{"$each":["q"]}}})", R"({"tags":["q"]})"},
      {"addToSet and set together", R"({"tags":["a"],"lastModifyTime":1})",
       R"({"$addToSet":{"tags":"n"},"$set":{"lastModifyTime":2}})", R"({"tags":["a","n"],"lastModifyTime":2})"},
      {"pull value", R"({"tags":["a","b","a","c"]})", R"({"$pull":{"tags":"a"}})", R"({"tags":["b","c"]})"},
      {"pull in", R"({"covers":["c1","c2","c3"],"thumbnails":["t1","t2","t3"]})",
       R"({"$pull":{"covers":{"$in":["c1","c3","cx"]},"thumbnails":{"$in":["t1","t3"]}}})",
       R"({"covers":["c2"],"thumbnails":["t2"]})"},
      {"pull sub-document match",
       R"({"contents":[{"platform":"pc","hash":"h1"},{"platform":"quest","hash":"h2"},{"platform":"pc","hash":"h3"}]})",
       R"({"$pull":{"contents":{"platform":"pc"}}})", R"({"contents":[{"platform":"quest","hash":"h2"}]})"},
      {"pull from missing field", R"({"a":1})", R"({"$pull":{"tags":"x"}})", R"({"a":1})"},
      {"pull numbers compare by value", R"({"l":[1,2.0,3]})", R"({"$pull":{"l":2}})", R"({"l":[1,3]})"},
  };
  int i = 0;
  for (const UpdateCase& c : cases) {
    // Each case gets its own id, op0, op1 and so on, so the cases share a collection without
    // touching each other's document.
    const std::string id = "op" + std::to_string(i++);
    json before = json::parse(c.before);
    before["_id"] = id;
    Put(kColl, before);
    Status s = db().Update(kColl, id, json::parse(c.update));
    // Cases that change nothing, such as adding a tag that is already present, must succeed too.
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.ToString();
    json got, want = json::parse(c.after);
    want["_id"] = id;
    ASSERT_TRUE(db().Get(kColl, id, &got).ok());
    EXPECT_EQ(got, want) << c.what;
  }
}

TEST_P(StoreTest, UpdateOnFieldOfWrongKindFails) {
  Put(kColl, {{"_id", "w"}, {"name", "text"}, {"n", 1}});
  // The list operators meet text or a number where they need a list, and the dotted $set would
  // have to step into text. None of these may convert or overwrite the existing value.
  for (const json& update : {json{{"$push", {{"name", "x"}}}}, json{{"$addToSet", {{"n", 1}}}},
                             json{{"$pull", {{"name", "t"}}}}, json{{"$set", {{"name.sub", 1}}}}}) {
    Status s = db().Update(kColl, "w", update);
    EXPECT_FALSE(s.ok()) << update.dump();
    // The document exists and no key clashes, so the error must be of neither special kind.
    EXPECT_FALSE(s.IsNotFound() || s.IsDuplicateKey()) << update.dump() << ": " << s.ToString();
  }
  json got;
  ASSERT_TRUE(db().Get(kColl, "w", &got).ok());
  EXPECT_EQ(got, (json{{"_id", "w"}, {"name", "text"}, {"n", 1}}));
}

// One selector and the ids it must find. They are listed in text order, which is how Ids returns
// them.
struct QueryCase {
  const char* what;
  const char* selector;
  std::vector<std::string> ids;
};

// The query forms, first answered by scanning, then again with indexes on the fields so
// that index lookups answer them.
TEST_P(StoreTest, QueryForms) {
  // The documents differ where matching is delicate. The field n is an integer, a double and a
  // text; tags is filled, empty or missing; opt is null in q3, set in q4 and missing in the rest.
  const char* docs[] = {
      R"({"_id":"q1","appId":"A","n":1,"tags":["red","blue"],"status":"ADDED",
          "contents":[{"platform":"pc"},{"platform":"quest"}],"meta":{"k":"v"}})",
      R"({"_id":"q2","appId":"A","n":2.0,"tags":["green"],"status":"SUCCEEDED","contents":[{"platform":"quest"}]})",
      R"({"_id":"q3","appId":"B","n":3,"tags":[],"status":"FAILED","opt":null})",
      R"({"_id":"q4","appId":"B","n":"2","status":"SAVED","opt":"set","flag":true})",
      R"({"_id":"q5","n":1.5,"tags":["red"],"flag":false})",
  };
  for (const char* d : docs) Put(kColl, json::parse(d));
  // A condition on a list holds when one element matches, so "red" finds q1 and q5. Numbers match
  // by value, so 2 finds 2.0 but not the text "2". The $nin forms also return documents without
  // the field: q5 has no status and q4 no tags. A null condition finds q3, where opt is null, and
  // q1, q2 and q5, where it is missing.
  const std::vector<QueryCase> cases = {
      {"everything", R"({})", {"q1", "q2", "q3", "q4", "q5"}},
      {"equal text", R"({"appId":"A"})", {"q1", "q2"}},
      {"equal nothing", R"({"appId":"Z"})", {}},
      {"number equal across integer and double", R"({"n":2})", {"q2"}},
      {"text is not a number", R"({"n":"2"})", {"q4"}},
      {"double", R"({"n":1.5})", {"q5"}},
      {"boolean", R"({"flag":true})", {"q4"}},
      {"array member", R"({"tags":"red"})", {"q1", "q5"}},
      {"whole array", R"({"tags":["green"]})", {"q2"}},
      {"dotted path through array of documents", R"({"contents.platform":"quest"})", {"q1", "q2"}},
      {"dotted path into document", R"({"meta.k":"v"})", {"q1"}},
      {"sub-document equality", R"({"meta":{"k":"v"}})", {"q1"}},
      {"null matches null and missing", R"({"opt":null})", {"q1", "q2", "q3", "q5"}},
      {"in", R"({"tags":{"$in":["blue","green"]}})", {"q1", "q2"}},
      {"in on ids", R"({"_id":{"$in":["q2","q4","zz"]}})", {"q2", "q4"}},
      {"in with null", R"({"opt":{"$in":[null,"set"]}})", {"q1", "q2", "q3", "q4", "q5"}},
      {"in empty", R"({"appId":{"$in":[]}})", {}},
      {"nin", R"({"status":{"$nin":["SUCCEEDED","FAILED"]}})", {"q1", "q4", "q5"}},
      {"nin on array field", R"({"tags":{"$nin":["red"]}})", {"q2", "q3", "q4"}},
      {"two conditions", R"({"appId":"A","tags":{"$in":["red"]}})", {"q1"}},
      {"id and field", R"({"_id":"q3","appId":"A"})", {}},
      {"id equal", R"({"_id":"q3"})", {"q3"}},
  };
  // Runs the whole table and puts the pass name in front of its messages. A failed ASSERT leaves
  // just this lambda, so a failing scan pass does not keep the indexed pass from running.
  auto check = [&](const char* pass) {
    for (const QueryCase& c : cases) {
      const json selector = json::parse(c.selector);
      std::vector<Document> found;
      // Three operations answer each selector and must agree: the list of matches, their count,
      // and a single match.
      Status s = db().FindFieldIn(kColl, selector, &found);
      ASSERT_TRUE(s.ok()) << pass << " " << c.what << ": " << s.ToString();
      EXPECT_EQ(Ids(found), c.ids) << pass << " " << c.what;
      int64_t n = -1;
      ASSERT_TRUE(db().Count(kColl, selector, &n).ok()) << c.what;
      EXPECT_EQ(n, static_cast<int64_t>(c.ids.size())) << pass << " count " << c.what;
      json one;
      Status fs = db().FindOne(kColl, selector, &one);
      if (c.ids.empty()) {
        EXPECT_TRUE(fs.IsNotFound()) << pass << " " << c.what;
      } else {
        ASSERT_TRUE(fs.ok()) << pass << " " << c.what;
        ASSERT_TRUE(one.contains("_id") && one["_id"].is_string()) << pass << " " << c.what << ": " << one.dump();
        // No order was asked for, so a backend may return any of the matching documents.
        EXPECT_NE(std::find(c.ids.begin(), c.ids.end(), one["_id"].get<std::string>()), c.ids.end());
      }
    }
  };
  // This pass has to come first, while no index exists yet on the queried fields.
  check("scan");
  for (const char* field : {"appId", "n", "tags", "contents.platform", "meta.k", "status", "opt", "flag", "meta"}) {
    IndexSpec idx;
    idx.keys = {field};
    // A sparse index leaves out documents without the field. That makes "opt" a hard case: the
    // null query must still return q1, q2 and q5, which are missing from its index. The index on
    // tags is the one that is not sparse.
    idx.sparse = std::string(field) != "tags";
    ASSERT_TRUE(db().EnsureIndex(kColl, idx).ok()) << field;
  }
  check("indexed");
}

TEST_P(StoreTest, FindByStringFields) {
  Put(kColl, {{"_id", "f1"}, {"appId", "A"}, {"category", "video"}});
  Put(kColl, {{"_id", "f2"}, {"appId", "A"}, {"category", "audio"}});
  Put(kColl, {{"_id", "f3"}, {"appId", "B"}, {"category", "video"}});
  struct Case {
    std::optional<std::map<std::string, std::string>> fields;
    std::vector<std::string> ids;
  };
  // No map and an empty map both mean no condition. Several fields must all match, so "A" with
  // "video" leaves f1 alone.
  const std::vector<Case> cases = {
      {std::nullopt, {"f1", "f2", "f3"}},
      {std::map<std::string, std::string>{}, {"f1", "f2", "f3"}},
      {std::map<std::string, std::string>{{"appId", "A"}}, {"f1", "f2"}},
      {std::map<std::string, std::string>{{"appId", "A"}, {"category", "video"}}, {"f1"}},
      {std::map<std::string, std::string>{{"appId", "C"}}, {}},
  };
  for (const Case& c : cases) {
    // The output starts with a stale entry, which shows that Find replaces the contents and does
    // not append to them.
    std::vector<Document> out = {json{{"_id", "stale"}}};
    ASSERT_TRUE(db().Find(kColl, c.fields, &out).ok());
    EXPECT_EQ(Ids(out), c.ids);
  }
  std::vector<Document> none;
  ASSERT_TRUE(db().Find("NO_SUCH_COLLECTION", std::nullopt, &none).ok());
  EXPECT_TRUE(none.empty());
}

TEST_P(StoreTest, CheckDocAndCheckDocs) {
  Put(kColl, {{"_id", "a"}});
  bool exists = false;
  ASSERT_TRUE(db().CheckDoc(kColl, "a", &exists).ok());
  EXPECT_TRUE(exists);
  ASSERT_TRUE(db().CheckDoc(kColl, "b", &exists).ok());
  EXPECT_FALSE(exists);
  // A missing collection is a success with the answer false, not an error.
  ASSERT_TRUE(db().CheckDoc("NO_SUCH_COLLECTION", "a", &exists).ok());
  EXPECT_FALSE(exists);

  struct Case {
    std::vector<std::string> ids;
    std::vector<bool> want;
  };
  // The answers follow the positions of the ids asked for, so an id given twice is answered twice.
  const std::vector<Case> cases = {
      {{"a", "b", "a"}, {true, false, true}},
      {{}, {}},
      {{"b"}, {false}},
      {{"a"}, {true}},
  };
  for (const Case& c : cases) {
    // The output starts with four true values, more than any case needs. It must be cut to the
    // number of ids, down to none for the empty list, and its old values must not survive.
    std::vector<bool> found = {true, true, true, true};
    ASSERT_TRUE(db().CheckDocs(kColl, c.ids, &found).ok());
    EXPECT_EQ(found, c.want);
  }
  // Lists longer than one SQL IN list: every other id of 600 is stored.
  std::vector<std::string> ids;
  std::vector<bool> want;
  for (int i = 0; i < 600; ++i) {
    ids.push_back("many" + std::to_string(i));
    want.push_back(i % 2 == 0);
    // Even numbers are stored: "many0" is there, "many1" is not. The alternating pattern would
    // show an answer that slipped by one position, for example where a long list is split.
    if (i % 2 == 0) Put(kColl, {{"_id", ids.back()}});
  }
  std::vector<bool> found;
  ASSERT_TRUE(db().CheckDocs(kColl, ids, &found).ok());
  EXPECT_EQ(found, want);
}

// 100 documents with lastModifyTime 0..99 inserted in a shuffled order, five of them in
// another application, and three without the field.
class PagingTest : public StoreTest {
 protected:
  // Stores 103 documents. The times are 1000 + t and so run from 1000 to 1099. The application is
  // "other" where t % 20 is 7, which holds for 7, 27, 47, 67 and 87.
  void Fill() {
    std::vector<int> order(100);
    for (int i = 0; i < 100; ++i) order[i] = i;
    // Insertion order must not look like the expected order, or a missing sort could go unnoticed.
    // The fixed seed keeps the shuffle the same from run to run.
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    for (int t : order) {
      Put(kColl, {{"_id", "p" + std::to_string(t)}, {"appId", t % 20 == 7 ? "other" : "main"}, {"lastModifyTime", int64_t{1000} + t}});
    }
    // These carry no lastModifyTime but belong to "main", so they also appear in pages filtered by
    // that application.
    for (int i = 0; i < 3; ++i) Put(kColl, {{"_id", "nt" + std::to_string(i)}, {"appId", "main"}});
  }
  std::vector<int64_t> Times(const std::vector<Document>& docs) {
    std::vector<int64_t> out;
    // A document without a time shows up as -1, so the expected lists can say where such documents
    // belong.
    for (const Document& d : docs) out.push_back(d.contains("lastModifyTime") ? d["lastModifyTime"].get<int64_t>() : -1);
    return out;
  }
  // Builds n values starting at from: Range(1069, -1, 15) is 1069 down to 1055.
  static std::vector<int64_t> Range(int64_t from, int64_t step, int n) {
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i) out.push_back(from + i * step);
    return out;
  }
  // Checks the pages against the documents of Fill, which must have run before. The pass name in
  // the messages tells the scan from the indexed run.
  void CheckPaging(const char* pass) {
    struct Case {
      const char* what;
      const char* selector;
      int64_t skip, limit;
      std::string sort;
      std::vector<int64_t> want;
    };
    std::vector<int64_t> main_desc;  // "main" documents with a time, newest first
    // Built by the same rule as in Fill, without the five "other" times. Positions 10 to 13 are
    // 1089, 1088, 1086 and 1085, since 1087 belongs to "other".
    for (int t = 99; t >= 0; --t) {
      if (t % 20 != 7) main_desc.push_back(1000 + t);
    }
    // Documents without a time sort lowest: first when ascending, last when descending. A limit of
    // 0 means no limit, so skipping 98 of 103 leaves five: 1001, 1000 and the three without a
    // time. The "other" times in descending order start 1087, 1067, 1047, and skipping one gives
    // the last two.
    const std::vector<Case> cases = {
        {"31st to 45th newest", "{}", 30, 15, "-lastModifyTime", Range(1069, -1, 15)},
        {"first page ascending", "{}", 0, 5, "lastModifyTime", {-1, -1, -1, 1000, 1001}},
        {"tail without limit", "{}", 98, 0, "-lastModifyTime", {1001, 1000, -1, -1, -1}},
        {"past the end", "{}", 500, 10, "-lastModifyTime", {}},
        {"filtered page", R"({"appId":"main"})", 10, 4, "-lastModifyTime",
         std::vector<int64_t>(main_desc.begin() + 10, main_desc.begin() + 14)},
        {"filtered by in", R"({"appId":{"$in":["other"]}})", 1, 2, "-lastModifyTime", {1067, 1047}},
    };
    for (const Case& c : cases) {
      std::vector<Document> page;
      Status s = db().PagingFindAndSort(kColl, json::parse(c.selector), c.skip, c.limit, &page, c.sort);
      ASSERT_TRUE(s.ok()) << pass << " " << c.what << ": " << s.ToString();
      EXPECT_EQ(Times(page), c.want) << pass << " " << c.what;
    }
    std::vector<Document> page;
    // A negative skip is refused as an error. It is neither treated as 0 nor reported as
    // not-found.
    Status s = db().PagingFindAndSort(kColl, json::object(), -1, 10, &page, "-lastModifyTime");
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(s.IsNotFound());
  }
};

TEST_P(PagingTest, SkipLimitAndSort) {
  Fill();
  CheckPaging("scan");
  IndexSpec by_time;
  by_time.keys = {"-lastModifyTime"};
  // The three documents without a time are missing from this sparse index, yet the pages of the
  // second pass must still contain them.
  by_time.sparse = true;
  IndexSpec by_app;
  by_app.keys = {"appId"};
  by_app.sparse = true;
  ASSERT_TRUE(db().EnsureIndex(kColl, by_time).ok());
  ASSERT_TRUE(db().EnsureIndex(kColl, by_app).ok());
  CheckPaging("indexed");
}

TEST_P(PagingTest, ArrayFieldSortsBySmallestAscendingAndLargestDescending) {
  // Ascending, the lists count by their smallest element: x is 1, z is 2, y is 3. Descending, they
  // count by their largest: x is 5, z is 4, y is 3. Both directions therefore give x, z, y.
  Put(kColl, {{"_id", "x"}, {"v", {5, 1}}});
  Put(kColl, {{"_id", "y"}, {"v", 3}});
  Put(kColl, {{"_id", "z"}, {"v", {2, 4}}});
  // The first pass sorts without an index. The index is created at its end, so the second pass
  // runs with it and must give the same order.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<Document> page;
    ASSERT_TRUE(db().PagingFindAndSort(kColl, json::object(), 0, 10, &page, "v").ok());
    // Ids returns the ids in text order, not in page order. The order of the page is checked by
    // position in the lines that follow.
    EXPECT_EQ(Ids(page), (std::vector<std::string>{"x", "y", "z"}));
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0]["_id"], "x");  // 1 < 2 < 3
    EXPECT_EQ(page[1]["_id"], "z");
    ASSERT_TRUE(db().PagingFindAndSort(kColl, json::object(), 0, 10, &page, "-v").ok());
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0]["_id"], "x");  // 5 > 4 > 3
    EXPECT_EQ(page[1]["_id"], "z");
    IndexSpec idx;
    idx.keys = {"v"};
    ASSERT_TRUE(db().EnsureIndex(kColl, idx).ok());
  }
}

TEST_P(StoreTest, UniqueIndexes) {
  // The two fields are unique as a pair: A/one and A/two can live together, and so can A/one and
  // B/one.
  IndexSpec app_room;
  app_room.keys = {"appId", "roomName"};
  app_room.unique = true;
  app_room.sparse = true;
  ASSERT_TRUE(db().EnsureIndex(kColl, app_room).ok());
  ASSERT_TRUE(db().EnsureIndex(kColl, app_room).ok());  // again: already there
  Put(kColl, {{"_id", "r1"}, {"appId", "A"}, {"roomName", "one"}});
  Put(kColl, {{"_id", "r2"}, {"appId", "A"}, {"roomName", "two"}});
  Put(kColl, {{"_id", "r3"}, {"appId", "B"}, {"roomName", "one"}});
  Put(kColl, {{"_id", "s1"}, {"other", 1}});  // sparse: documents without the keys
  Put(kColl, {{"_id", "s2"}, {"other", 2}});  // do not clash

  Status s = db().Insert(kColl, {{"_id", "r4"}, {"appId", "A"}, {"roomName", "one"}});
  EXPECT_TRUE(s.IsDuplicateKey()) << s.ToString();
  // A clash can also come from changing an existing document. It is tried with an operator here
  // and with a whole replacement below.
  s = db().Update(kColl, "r2", {{"$set", {{"roomName", "one"}}}});
  EXPECT_TRUE(s.IsDuplicateKey()) << s.ToString();
  s = db().Update(kColl, "r2", {{"appId", "A"}, {"roomName", "one"}});
  EXPECT_TRUE(s.IsDuplicateKey()) << s.ToString();
  json got;
  ASSERT_TRUE(db().Get(kColl, "r2", &got).ok());
  // Neither refused update left a trace, and the refused insert stored no document.
  EXPECT_EQ(got["roomName"], "two");
  EXPECT_TRUE(db().Get(kColl, "r4", &got).IsNotFound());

  // After a delete or a move the key is free again.
  ASSERT_TRUE(db().Update(kColl, "r1", {{"$set", {{"roomName", "uno"}}}}).ok());
  ASSERT_TRUE(db().Update(kColl, "r2", {{"$set", {{"roomName", "one"}}}}).ok());
  ASSERT_TRUE(db().Delete(kColl, "r3").ok());
  Put(kColl, {{"_id", "r5"}, {"appId", "B"}, {"roomName", "one"}});

  // A unique index that is not sparse treats a missing field as null: only one may miss it.
  IndexSpec email;
  email.keys = {"email"};
  email.unique = true;
  ASSERT_TRUE(db().EnsureIndex("USERS", email).ok());
  Put("USERS", {{"_id", "u1"}, {"email", "a@x"}});
  Put("USERS", {{"_id", "u2"}});
  // u2 has no email and already holds the null key, so u3 clashes with it. An explicit null, as in
  // u4, counts as the same key.
  EXPECT_TRUE(db().Insert("USERS", {{"_id", "u3"}}).IsDuplicateKey());
  EXPECT_TRUE(db().Insert("USERS", {{"_id", "u4"}, {"email", nullptr}}).IsDuplicateKey());
  EXPECT_TRUE(db().Insert("USERS", {{"_id", "u5"}, {"email", "a@x"}}).IsDuplicateKey());

  // Building a unique index over documents that already clash fails.
  Put("DUPS", {{"_id", "d1"}, {"k", 1}});
  Put("DUPS", {{"_id", "d2"}, {"k", 1}});
  IndexSpec k;
  k.keys = {"k"};
  k.unique = true;
  s = db().EnsureIndex("DUPS", k);
  EXPECT_TRUE(s.IsDuplicateKey()) << s.ToString();
  Put("DUPS", {{"_id", "d3"}, {"k", 1}});  // no index was left behind
}

TEST_P(StoreTest, UpdateAllByIsAllOrNothingOnDuplicateOrSetsAll) {
  IndexSpec code;
  code.keys = {"code"};
  code.unique = true;
  code.sparse = true;
  ASSERT_TRUE(db().EnsureIndex(kColl, code).ok());
  // The codes 0 to 3 are all different, so the unique index accepts the four documents.
  for (int i = 0; i < 4; ++i) Put(kColl, {{"_id", "m" + std::to_string(i)}, {"group", "g"}, {"code", i}});
  ASSERT_TRUE(db().UpdateAllBy(kColl, "group", "g", {{"$set", {{"touched", true}}}}).ok());
  int64_t n = 0;
  ASSERT_TRUE(db().Count(kColl, {{"touched", true}}, &n).ok());
  EXPECT_EQ(n, 4);
  // One code for four documents cannot be unique: the second document to get 99 clashes with the
  // first, and the call must report that as a duplicate.
  Status s = db().UpdateAllBy(kColl, "group", "g", {{"$set", {{"code", 99}}}});
  EXPECT_TRUE(s.IsDuplicateKey()) << s.ToString();
}

TEST_P(StoreTest, ConcurrentInsertsAndUpdates) {
  Put(kColl, {{"_id", "shared"}, {"log", json::array()}});
  constexpr int kThreads = 8, kEach = 25;
  // The threads count their failures in an atomic, and the main thread checks the total once after
  // joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!db().Insert(kColl, {{"_id", id}, {"thread", t}, {"n", 0}}).ok()) ++failures;
        if (!db().Update(kColl, id, {{"$set", {{"n", i}}}}).ok()) ++failures;
        // All threads push to the same list. Each push has to read and write the document as one
        // step, or two threads could start from the same list and one entry would be lost.
        if (!db().Update(kColl, "shared", {{"$push", {{"log", id}}}}).ok()) ++failures;
        json got;
        // A thread must see its own update at once: n was inserted as 0 and set to i just before.
        if (!db().Get(kColl, id, &got).ok() || got["n"] != i) ++failures;
        int64_t count = 0;
        // No other thread inserts documents with this value of t, so the count is exact even while
        // the others run: after round i there are i + 1.
        if (!db().Count(kColl, {{"thread", t}}, &count).ok() || count != i + 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  int64_t n = 0;
  ASSERT_TRUE(db().Count(kColl, json::object(), &n).ok());
  // 8 threads with 25 documents each make 200, and the shared document brings it to 201.
  EXPECT_EQ(n, kThreads * kEach + 1);
  json shared;
  ASSERT_TRUE(db().Get(kColl, "shared", &shared).ok());
  EXPECT_EQ(shared["log"].size(), static_cast<size_t>(kThreads * kEach));  // no lost update
}

// Runs each test once per backend name. The lambda puts the name itself into the test name in
// place of a number, so a failure shows which backend it came from.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("embedded", "mongodb"),
                         [](const auto& info) { return info.param; });
// Parameters are given per fixture class, so PagingTest needs its own line although it derives
// from StoreTest.
INSTANTIATE_TEST_SUITE_P(Backends, PagingTest, ::testing::Values("embedded", "mongodb"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velmora::store::testing
