// Field tables: the two forms a table writes (keys per form, omissions, null versus empty,
// declaration order in ordered output, nested records), strict versus lenient reading of
// missing fields and fields of the wrong type, and round trips through both forms.
#include "util/field_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::util {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The nested record, used alone, in a list and in an optional list. Its defaults matter to the
// reading tests: a list entry that gives only a name comes out with count 0, because new entries
// start from a fresh Part.
struct Part {
  std::string name;
  int64_t count = 0;
};

// One member for each kind of field the tables handle: plain values, string lists and maps that
// can be unset, a raw JSON object, and records held singly, in a list and in an optional list. An
// unset list, map or maybe is written as null and a set but empty one as [], so the two states
// must stay apart in both directions.
struct Thing {
  std::string id;
  std::string title;  // left out of the JSON form when empty
  int64_t size = 0;
  bool flag = false;  // left out of both forms when false
  std::vector<std::string> names;
  StringList list;
  StringMap map;
  OrderedJson extra = OrderedJson::object();  // JSON form only
  std::string secret;                         // stored form only
  Part main;
  std::vector<Part> parts;
  std::optional<std::vector<Part>> maybe;
};

// The two Part tables name the same fields and differ only in their reading rule. Each is paired
// below with the Thing table of the same rule; NestedRecordsFollowTheRuleOfTheirHolder mixes them
// on purpose.
constexpr auto kStrictPart = Table<Part>("Part", Reading::kStrict, Field("name", &Part::name),
                                         Field("count", &Part::count));
constexpr auto kLenientPart = Table<Part>("Part", Reading::kLenient, Field("name", &Part::name),
                                          Field("count", &Part::count));

// Builds the table of Thing for one reading rule, so that the strict and the lenient table cannot
// drift apart in their fields. The order of the fields here is a fixed part of the tests: ordered
// output follows it, and so does strict reading when it stops at a bad field. Moving a field means
// changing the want_ordered texts too.
template <class PartTable>
constexpr auto ThingTable(Reading reading, const PartTable& parts) {
  // IdField takes no key because the key depends on the form: "_id" when stored, "id" in JSON. The
  // omit flags are per form as well, so an empty id is left out of the stored form but written as
  // "id":"" in JSON, while an empty title does the opposite.
  return Table<Thing>("Thing", reading, IdField(&Thing::id, kOmitEmptyStored), Field("title", &Thing::title, kOmitEmptyJson),
                      Field("size", &Thing::size), Field("flag", &Thing::flag, kOmitEmpty),
                      Field("names", &Thing::names), Field("list", &Thing::list), Field("map", &Thing::map),
                      Field("extra", &Thing::extra, kJsonOnly), Field("secret", &Thing::secret, kStoredOnly),
                      Nested("main", &Thing::main, parts), Nested("parts", &Thing::parts, parts),
                      Nested("maybe", &Thing::maybe, parts));
}
constexpr auto kStrictThing = ThingTable(Reading::kStrict, kStrictPart);
constexpr auto kLenientThing = ThingTable(Reading::kLenient, kLenientPart);

// A record in which each member differs from its default, so a field that is lost, reset or
// wrongly kept shows up in a comparison. The strict and lenient reading tests start from it, and
// the expected texts in WritesEachForm spell out its values.
Thing FullThing() {
  Thing t;
  t.id = "t1";
  t.title = "T";
  t.size = 5;
  t.flag = true;
  t.names = {"a", "b"};
  // Set but empty, as is maybe below: the expected text is [] and not the null of a default Thing.
  t.list = std::vector<std::string>{};
  t.map = std::map<std::string, std::string>{{"k", "v"}};
  // The keys are put in as z, then a. Ordered output must keep that order, {"z":1,"a":2}, while
  // sorted output gives {"a":2,"z":1}.
  t.extra = OrderedJson{{"z", 1}, {"a", 2}};
  t.secret = "s";
  t.main = {"m", 1};
  t.parts = {{"p", 2}, {"q", 3}};
  t.maybe = std::vector<Part>{};
  return t;
}

// Compares whole dumped texts, so a missing key, an extra key, a null in place of [] or a changed
// order each fails the case.
TEST(FieldTable, WritesEachForm) {
  // The member can hold any JSON value, but the form promises an object there. The last case
  // expects this array to be written as {}, just like an empty object.
  Thing odd_extra;
  odd_extra.extra = OrderedJson::array();
  struct Case {
    const char* name;
    Thing thing;
    Form form;
    // nlohmann::json keeps its keys sorted, so this text is in byte order at each level. "_id"
    // comes first because the underscore sorts before the lower-case letters.
    const char* want_sorted;   // as nlohmann::json
    const char* want_ordered;  // as nlohmann::ordered_json
  } cases[] = {
      {"full, stored", FullThing(), Form::kStored,
       R"({"_id":"t1","flag":true,"list":[],"main":{"count":1,"name":"m"},"map":{"k":"v"},"maybe":[],"names":["a","b"],)"
       R"("parts":[{"count":2,"name":"p"},{"count":3,"name":"q"}],"secret":"s","size":5,"title":"T"})",
       R"({"_id":"t1","title":"T","size":5,"flag":true,"names":["a","b"],"list":[],"map":{"k":"v"},"secret":"s",)"
       R"("main":{"name":"m","count":1},"parts":[{"name":"p","count":2},{"name":"q","count":3}],"maybe":[]})"},
      {"full, JSON", FullThing(), Form::kJson,
       R"({"extra":{"a":2,"z":1},"flag":true,"id":"t1","list":[],"main":{"count":1,"name":"m"},"map":{"k":"v"},)"
       R"("maybe":[],"names":["a","b"],"parts":[{"count":2,"name":"p"},{"count":3,"name":"q"}],"size":5,"title":"T"})",
       R"({"id":"t1","title":"T","size":5,"flag":true,"names":["a","b"],"list":[],"map":{"k":"v"},)"
       R"("extra":{"z":1,"a":2},"main":{"name":"m","count":1},"parts":[{"name":"p","count":2},{"name":"q","count":3}],)"
       R"("maybe":[]})"},
      {"empty, stored", Thing(), Form::kStored,
       R"({"list":null,"main":{"count":0,"name":""},"map":null,"maybe":null,"names":[],"parts":[],"secret":"","size":0,)"
       R"("title":""})",
       R"({"title":"","size":0,"names":[],"list":null,"map":null,"secret":"","main":{"name":"","count":0},"parts":[],)"
       R"("maybe":null})"},
      {"empty, JSON", Thing(), Form::kJson,
       R"({"extra":{},"id":"","list":null,"main":{"count":0,"name":""},"map":null,"maybe":null,"names":[],"parts":[],)"
       R"("size":0})",
       R"({"id":"","size":0,"names":[],"list":null,"map":null,"extra":{},"main":{"name":"","count":0},"parts":[],)"
       R"("maybe":null})"},
      {"a JSON member that is not an object", odd_extra, Form::kJson,
       R"({"extra":{},"id":"","list":null,"main":{"count":0,"name":""},"map":null,"maybe":null,"names":[],"parts":[],)"
       R"("size":0})",
       R"({"id":"","size":0,"names":[],"list":null,"map":null,"extra":{},"main":{"name":"","count":0},"parts":[],)"
       R"("maybe":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kStrictThing.Write(c.thing, c.form).dump(), c.want_sorted);
    EXPECT_EQ(kStrictThing.Write<OrderedJson>(c.thing, c.form).dump(), c.want_ordered);
    // The reading rule does not change the forms.
    EXPECT_EQ(kLenientThing.Write<OrderedJson>(c.thing, c.form).dump(), c.want_ordered);
  }
}

// Gives the two fields opposite flags, so each form must leave out one of them and keep the other
// even when it is empty.
TEST(FieldTable, OmitsEmptyValuesOnlyWhereTold) {
  struct Row {
    Part part;
    const char* want;
  };
  constexpr auto omitting = Table<Part>("Part", Reading::kStrict, Field("name", &Part::name, kOmitEmptyStored),
                                        Field("count", &Part::count, kOmitEmptyJson));
  // In the stored form only name may go: {"", 0} becomes {"count":0}, and the zero count stays
  // because its flag is for JSON only.
  const Row stored[] = {{{"", 0}, R"({"count":0})"}, {{"n", 0}, R"({"count":0,"name":"n"})"}};
  // In JSON only count may go: {"", 0} becomes {"name":""}, and with count 3 both keys are
  // written, the empty name included.
  const Row sent[] = {{{"", 0}, R"({"name":""})"}, {{"", 3}, R"({"count":3,"name":""})"}};
  for (const auto& r : stored) EXPECT_EQ(omitting.Write(r.part, Form::kStored).dump(), r.want);
  for (const auto& r : sent) EXPECT_EQ(omitting.Write(r.part, Form::kJson).dump(), r.want);
}

// The record after a read, in the stored form (with the JSON-only extra added) so every
// member shows.
std::string Shown(const Thing& t) {
  // The stored form is the base because it carries secret, which JSON lacks. It leaves out an
  // empty id and a false flag, so both are set again below without a condition; otherwise a record
  // that lost them would show only as a missing key.
  Json j = kStrictThing.Write(t, Form::kStored);
  // Converting to the sorted type drops the key order of extra, so two records compare equal
  // whatever order their keys came in.
  j["extra"] = Json(t.extra);
  j["id"] = t.id;
  j["flag"] = t.flag;
  return j.dump();
}

// Each case reads into a full record. A success is compared with the full record plus the changes
// made by want; a failure must leave the record as it was, which can be checked as a whole because
// each failing input has a single field.
TEST(FieldTable, StrictReadingKeepsMissingFieldsAndRefusesWrongTypes) {
  struct Case {
    const char* name;
    Json input;
    Form form;
    const char* error;  // empty: the read succeeds
    // Null in the failing cases. The loop moves on before calling it there, and calling an empty
    // std::function would throw, so a case with an empty error text must supply one.
    std::function<void(Thing*)> want;  // applied to the starting record: the record afterwards
  } cases[] = {
      {"missing and null fields keep their values", Json{{"size", 9}, {"title", nullptr}}, Form::kStored, "",
       [](Thing* t) { t->size = 9; }},
      {"id key per form: stored", Json{{"_id", "x"}, {"id", "y"}}, Form::kStored, "", [](Thing* t) { t->id = "x"; }},
      {"id key per form: JSON", Json{{"_id", "x"}, {"id", "y"}}, Form::kJson, "", [](Thing* t) { t->id = "y"; }},
      {"a stored-only field is not read from JSON", Json{{"secret", "new"}, {"extra", {{"e", 1}}}}, Form::kJson, "",
       [](Thing* t) { t->extra = OrderedJson{{"e", 1}}; }},
      {"a JSON-only field is not read from the stored form", Json{{"secret", "new"}, {"extra", 5}}, Form::kStored,
       "", [](Thing* t) { t->secret = "new"; }},
      {"lists, maps and nested records",
       Json{{"names", {"x"}},
            {"list", {"l"}},
            {"map", {{"a", "b"}}},
            {"main", {{"count", 4}}},
            {"parts", Json::array({Json{{"name", "n"}}})},
            {"maybe", Json::array()}},
       Form::kStored, "",
       [](Thing* t) {
         t->names = {"x"};
         t->list = std::vector<std::string>{"l"};
         t->map = std::map<std::string, std::string>{{"a", "b"}};
         t->main.count = 4;  // its name stays
         // The list is replaced, not merged: the old entries p and q are gone, and the new one
         // starts from a default Part, so its count is 0 and not the 2 of the entry formerly in
         // that place. Compare main above, which is updated in place.
         t->parts = {{"n", 0}};
         t->maybe = std::vector<Part>{};
       }},
      {"fraction for an integer", Json{{"size", 1.5}}, Form::kStored, "Thing: field size has the wrong type", nullptr},
      {"string for an integer", Json{{"size", "1"}}, Form::kStored, "Thing: field size has the wrong type", nullptr},
      {"integer for a flag", Json{{"flag", 1}}, Form::kJson, "Thing: field flag has the wrong type", nullptr},
      {"integer for the id", Json{{"id", 1}}, Form::kJson, "Thing: field id has the wrong type", nullptr},
      {"non-string in a list", Json{{"names", {"a", 1}}}, Form::kStored, "Thing: field names has the wrong type",
       nullptr},
      {"string for an optional list", Json{{"list", "a"}}, Form::kStored, "Thing: field list has the wrong type",
       nullptr},
      {"non-string in a map", Json{{"map", {{"a", 1}}}}, Form::kStored, "Thing: field map has the wrong type", nullptr},
      {"list for a JSON object", Json{{"extra", Json::array()}}, Form::kJson, "Thing: field extra has the wrong type",
       nullptr},
      {"list for a nested record", Json{{"main", Json::array()}}, Form::kStored, "Thing: field main has the wrong type",
       nullptr},
      {"wrong type inside a nested record", Json{{"main", {{"count", "x"}}}}, Form::kStored,
       "Part: field count has the wrong type", nullptr},
      {"nested list entry not a record", Json{{"parts", {1}}}, Form::kStored, "Part: not an object", nullptr},
      {"not an object", Json("text"), Form::kJson, "Thing: not an object", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Thing t = FullThing();
    Status s = kStrictThing.Read(c.input, c.form, &t);
    // Tests the first character, so "" means that the read has to succeed.
    if (*c.error) {
      EXPECT_TRUE(s.IsInvalidArgument());
      EXPECT_EQ(s.message(), c.error);
      EXPECT_EQ(Shown(t), Shown(FullThing())) << "the offending member keeps its value";
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.ToString();
    Thing want = FullThing();
    c.want(&want);
    EXPECT_EQ(Shown(t), Shown(want));
  }
}

TEST(FieldTable, StrictReadingStopsAtTheFirstBadField) {
  Thing t;
  // The sorted input holds its keys as names, size, title, but reading walks the table: title,
  // size, names. Title is therefore taken over before size fails, and names is not reached
  // although it comes first in the input. A failed strict read can thus leave a record partly
  // updated.
  Status s = kStrictThing.Read(Json{{"size", "bad"}, {"names", {"read?"}}, {"title", "read"}}, Form::kStored, &t);
  EXPECT_EQ(s.message(), "Thing: field size has the wrong type");
  EXPECT_EQ(t.title, "read") << "declared before size";
  EXPECT_TRUE(t.names.empty()) << "declared after size";
}

// The reverse of the strict test: the read starts from a full record and the expectation from an
// empty one, so a field that is missing or of the wrong type has to be reset, not kept. The read
// reports success even when the input is not an object.
TEST(FieldTable, LenientReadingTurnsWrongTypesIntoEmptyValues) {
  struct Case {
    const char* name;
    Json input;
    Form form;
    std::function<void(Thing*)> want;  // applied to an empty record: the record afterwards
  } cases[] = {
      {"nothing given: everything empty", Json::object(), Form::kStored, [](Thing*) {}},
      {"not an object: everything empty", Json::array({1, 2}), Form::kJson, [](Thing*) {}},
      {"wrong types read as empty",
       Json{{"_id", 1},
            {"title", true},
            {"size", "5"},
            {"flag", 1},
            {"names", "a"},
            {"list", {{"a", "b"}}},
            {"map", {"a"}},
            {"main", "m"},
            {"parts", {{"p", 1}}},
            {"maybe", {{"x", 1}}}},
       Form::kStored, [](Thing*) {}},
      {"null reads as unset", Json{{"list", nullptr}, {"map", nullptr}, {"maybe", nullptr}}, Form::kStored,
       [](Thing*) {}},
      {"fractions are cut, foreign entries skipped",
       Json{{"size", -2.7}, {"names", {"a", 1, "b"}}, {"list", {nullptr, "l"}}, {"map", {{"k", "v"}, {"n", 2}}}},
       Form::kStored,
       [](Thing* t) {
         // The fraction is cut toward zero: -2.7 gives -2, where rounding down would give -3.
         t->size = -2;
         t->names = {"a", "b"};
         t->list = std::vector<std::string>{"l"};
         t->map = std::map<std::string, std::string>{{"k", "v"}};
       }},
      {"nested entries that are not records read as empty ones",
       Json{{"parts", Json::array({7, Json{{"name", "p"}, {"count", "x"}}})}, {"maybe", Json::array()}, {"main", {{"name", 3}}}},
       Form::kStored,
       [](Thing* t) {
         // A foreign entry keeps its place here as an empty Part, unlike in a list of strings,
         // where it is dropped. So 7 becomes {"", 0}, and in the second entry only the bad count
         // is reset: {"p", 0}.
         t->parts = {{"", 0}, {"p", 0}};
         t->maybe = std::vector<Part>{};
       }},
      {"JSON form: id and extra, no secret", Json{{"id", "i"}, {"extra", {{"e", 1}}}, {"secret", "s"}}, Form::kJson,
       [](Thing* t) {
         t->id = "i";
         t->extra = OrderedJson{{"e", 1}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from a full record: every field the form reads is overwritten.
    Thing t = FullThing();
    ASSERT_TRUE(kLenientThing.Read(c.input, c.form, &t).ok());
    Thing want;
    // The field the form does not read keeps the full record's value.
    if (c.form == Form::kStored) want.extra = FullThing().extra; else want.secret = FullThing().secret;
    c.want(&want);
    EXPECT_EQ(Shown(t), Shown(want));
  }
}

// The holder's rule wins over the one the nested table was built with, so a single read never
// mixes the two rules. Each holder is given the Part table of the opposite rule to show it.
TEST(FieldTable, NestedRecordsFollowTheRuleOfTheirHolder) {
  // The same nested table under a strict and a lenient holder.
  constexpr auto strict_holder =
      Table<Thing>("Thing", Reading::kStrict, Nested("parts", &Thing::parts, kLenientPart));
  constexpr auto lenient_holder =
      Table<Thing>("Thing", Reading::kLenient, Nested("parts", &Thing::parts, kStrictPart));
  const Json input = {{"parts", Json::array({Json{{"name", 5}}})}};
  Thing t;
  // The message names Part, the record in which the bad field lies, and not the Thing that holds
  // it.
  EXPECT_EQ(strict_holder.Read(input, Form::kStored, &t).message(), "Part: field name has the wrong type");
  ASSERT_TRUE(lenient_holder.Read(input, Form::kStored, &t).ok());
  ASSERT_EQ(t.parts.size(), 1u);
  EXPECT_EQ(t.parts[0].name, "");
}

TEST(FieldTable, EachFormReadsBackWhatItWrote) {
  Thing empty;
  empty.extra = OrderedJson::object();
  for (const Thing& original : {FullThing(), empty}) {
    for (Form form : {Form::kStored, Form::kJson}) {
      // Both tables have the same type, since the reading rule is a value and not a template
      // argument. That is what lets one list hold pointers to both.
      for (const auto* table : {&kStrictThing, &kLenientThing}) {
        SCOPED_TRACE(std::string(form == Form::kStored ? "stored" : "JSON") +
                     (table == &kStrictThing ? ", strict" : ", lenient"));
        Thing back;
        // Goes through text and is parsed into the sorted type, so the keys arrive in another
        // order than they were written. Fields left out as empty are not in the text; strict
        // reading then keeps the defaults of the fresh record, which are the same empty values.
        ASSERT_TRUE(table->Read(Json::parse(table->Write<OrderedJson>(original, form).dump()), form, &back).ok());
        // Compares the written forms and not the records: extra does not survive the stored form
        // nor secret the JSON form, so back may rightly differ from the original there.
        EXPECT_EQ(table->Write(back, form), table->Write(original, form));
      }
    }
  }
}

}  // namespace
}  // namespace velmora::util
