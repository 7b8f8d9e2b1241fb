// The account records' two forms byte for byte (stored: "_id", sorted keys; JSON: "id",
// declaration order, the omissions of each record) and their strict reading: a missing or
// null field keeps the value it had, a field of the wrong type is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "auth/records.h"

namespace velmora::auth {
namespace {

// Pins down how the account records are written and read back. A table of cases compares the text
// of both forms of each record, a round trip feeds the written forms back into the readers, and
// two further tests give the readers partial, null and wrongly typed input. The reading tests fill
// the target record first, because the readers change only the fields they find, and a leftover
// value is what shows that a field was skipped. Error texts are compared in full, so the record
// and field names in them are part of what is fixed here.
struct FormCase {
  const char* name;
  // Type-erased, so that records of different types fit in one array of cases.
  std::function<Json()> doc;
  std::function<OrderedJson()> json;
  const char* want_doc;
  const char* want_json;
};

// Gives each field a value other than its default, so one that is dropped from a form or lost in a
// round trip shows up.
User FullUser() {
  User u;
  u.id = "u1";
  u.name = "Ann";
  u.password = "$2b$h";
  u.email = "a@b.c";
  u.phone = "123";
  u.createTime = 9;
  u.description = "d";
  u.initPassword = "ip";
  u.needUpdatePassword = true;
  u.enabled = true;
  u.extra = OrderedJson::object();
  // "z" goes in before "a" on purpose: the JSON form must keep this order, which sorted keys would
  // reverse.
  u.extra["z"] = 1;
  u.extra["a"] = 2;
  return u;
}

// Each lambda holds its own copy of the record, so a case outlives the temporary it was made from.
// The conversions run only when the loop calls them, inside the trace that names the case.
template <class R>
FormCase Forms(const char* name, R r, const char* want_doc, const char* want_json) {
  return {name, [r] { return r.ToDoc(); }, [r] { return r.ToJson(); }, want_doc, want_json};
}

// The empty records show what is left out. The stored form drops an empty id, except that a
// UserRelation still writes "_id":"". The JSON form keeps an empty id, but drops an empty role
// name and description, an empty user password and a user's flags when false.
TEST(AuthRecordForms, KeepTheirBytes) {
  User odd_extra;
  // An extra that is a list is not written as it stands: the JSON form must show {} in its place,
  // the same as for an empty user.
  odd_extra.extra = OrderedJson::array({1});
  const FormCase cases[] = {
      Forms("api", AuthApi{"a1", "/apps/list", "List apps", 42},
            R"({"_id":"a1","api":"/apps/list","createTime":42,"name":"List apps"})",
            R"({"id":"a1","api":"/apps/list","name":"List apps","createTime":42})"),
      Forms("empty api", AuthApi{}, R"({"api":"","createTime":0,"name":""})",
            R"({"id":"","api":"","name":"","createTime":0})"),
      Forms("function", AuthFunctionApi{"f1", "02", {"a1", "a2"}},
            R"({"_id":"f1","apiId":["a1","a2"],"bizCode":"02"})",
            R"({"id":"f1","bizCode":"02","apiId":["a1","a2"]})"),
      Forms("empty function", AuthFunctionApi{}, R"({"apiId":[],"bizCode":""})",
            R"({"id":"","bizCode":"","apiId":[]})"),
      Forms("role", AuthRole{"r1", "Admin", "All rights", 7},
            R"({"_id":"r1","createTime":7,"description":"All rights","name":"Admin"})",
            R"({"id":"r1","name":"Admin","description":"All rights","createTime":7})"),
      Forms("empty role", AuthRole{}, R"({"createTime":0,"description":"","name":""})",
            R"({"id":"","createTime":0})"),
      Forms("grant", AuthRoleFunction{"g1", "02", {"r1"}}, R"({"_id":"g1","bizCode":"02","roleId":["r1"]})",
            R"({"id":"g1","bizCode":"02","roleId":["r1"]})"),
      Forms("empty grant", AuthRoleFunction{}, R"({"bizCode":"","roleId":[]})",
            R"({"id":"","bizCode":"","roleId":[]})"),
      Forms("user", FullUser(),
            R"({"_id":"u1","createTime":9,"description":"d","email":"a@b.c","enabled":true,)"
            R"("initPassword":"ip","name":"Ann","needUpdatePassword":true,"password":"$2b$h","phone":"123"})",
            R"({"id":"u1","name":"Ann","password":"$2b$h","email":"a@b.c","phone":"123","createTime":9,)"
            R"("description":"d","initPassword":"ip","needUpdatePassword":true,"enabled":true,"extra":{"z":1,"a":2}})"),
      Forms("empty user", User{},
            R"({"createTime":0,"description":"","email":"","enabled":false,"initPassword":"","name":"",)"
            R"("needUpdatePassword":false,"password":"","phone":""})",
            R"({"id":"","name":"","email":"","phone":"","createTime":0,"description":"","initPassword":"","extra":{}})"),
      Forms("user whose extra is not an object", odd_extra,
            R"({"createTime":0,"description":"","email":"","enabled":false,"initPassword":"","name":"",)"
            R"("needUpdatePassword":false,"password":"","phone":""})",
            R"({"id":"","name":"","email":"","phone":"","createTime":0,"description":"","initPassword":"","extra":{}})"),
      Forms("relation", UserRelation{"", "u1", {"r1", "r2"}}, R"({"_id":"","roleId":["r1","r2"],"userId":"u1"})",
            R"({"id":"","userId":"u1","roleId":["r1","r2"]})"),
      Forms("token", AuthXtoken{"t1", "tok", 3, {"r1"}},
            R"({"_id":"t1","createTime":3,"roleIds":["r1"],"xtoken":"tok"})",
            R"({"id":"t1","xtoken":"tok","createTime":3,"roleIds":["r1"]})"),
      Forms("empty token", AuthXtoken{}, R"({"createTime":0,"roleIds":[],"xtoken":""})",
            R"({"id":"","xtoken":"","createTime":0,"roleIds":[]})"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the dumped text, not the parsed values, is what makes key order and omissions
    // count.
    EXPECT_EQ(c.doc().dump(), c.want_doc);
    EXPECT_EQ(c.json().dump(), c.want_json);
  }
}

TEST(AuthRecordForms, EachFormReadsBackWhatItWrote) {
  User u = FullUser();
  User from_doc;
  ASSERT_TRUE(User::FromDoc(u.ToDoc(), &from_doc).ok());
  EXPECT_EQ(from_doc.ToDoc(), u.ToDoc());
  EXPECT_EQ(from_doc.extra, OrderedJson::object()) << "extra is never stored";
  User from_json;
  // FromJson takes the sorted Json type, so the ordered output has to go through text and be
  // parsed again.
  ASSERT_TRUE(User::FromJson(Json::parse(u.ToJson().dump()), &from_json).ok());
  EXPECT_EQ(from_json.ToDoc(), u.ToDoc());
  // The keys come back as a, z although they were written as z, a, because parsing into Json
  // sorted them. Comparison of ordered objects depends on the order, so the expected value lists
  // "a" first.
  EXPECT_EQ(from_json.extra, (OrderedJson{{"a", 2}, {"z", 1}}));

  AuthXtoken t{"t1", "tok", 3, {"r1", "r2"}};
  AuthXtoken t_doc, t_json;
  ASSERT_TRUE(AuthXtoken::FromDoc(t.ToDoc(), &t_doc).ok());
  ASSERT_TRUE(AuthXtoken::FromJson(Json::parse(t.ToJson().dump()), &t_json).ok());
  // The JSON form serves for comparison here because it writes all four fields of a token,
  // whichever form was read.
  EXPECT_EQ(t_doc.ToJson(), t.ToJson());
  EXPECT_EQ(t_json.ToJson(), t.ToJson());

  UserRelation rel{"x", "u", {"r"}};
  UserRelation rel_doc;
  ASSERT_TRUE(UserRelation::FromDoc(rel.ToDoc(), &rel_doc).ok());
  EXPECT_EQ(rel_doc.ToJson(), rel.ToJson());
}

// Strict means that nothing is converted: the text "5" and the fraction 1.5 are both refused for
// createTime, and the number 1 is refused for a flag. Each form also reads only its own id key, so
// "id" in a stored record and "_id" in JSON are ignored without an error.
TEST(AuthRecordReading, IsStrict) {
  struct Case {
    const char* name;
    std::function<util::Status(User*)> read;
    const char* error;       // empty: the read succeeds
    const char* want_json;   // the record afterwards (on success)
  };
  // Every case starts from a user whose name is "keep" and whose extra holds "k".
  const Case cases[] = {
      {"stored form reads _id and leaves what is missing",
       [](User* u) { return User::FromDoc(Json{{"_id", "u9"}, {"id", "ignored"}, {"email", "e"}}, u); }, "",
       R"({"id":"u9","name":"keep","email":"e","phone":"","createTime":0,"description":"","initPassword":"","extra":{"k":1}})"},
      {"JSON form reads id and extra",
       [](User* u) {
         // The given extra replaces the old one as a whole and is not merged into it: "k" is gone
         // afterwards and only "n" is left.
         return User::FromJson(Json{{"_id", "ignored"}, {"id", "u9"}, {"enabled", true}, {"extra", {{"n", 2}}}}, u);
       },
       "",
       R"({"id":"u9","name":"keep","email":"","phone":"","createTime":0,"description":"","initPassword":"","enabled":true,"extra":{"n":2}})"},
      {"null is missing",
       [](User* u) { return User::FromJson(Json{{"name", nullptr}, {"createTime", 4}, {"extra", nullptr}}, u); }, "",
       R"({"id":"","name":"keep","email":"","phone":"","createTime":4,"description":"","initPassword":"","extra":{"k":1}})"},
      {"the stored form never reads extra",
       [](User* u) { return User::FromDoc(Json{{"extra", 5}}, u); }, "",
       R"({"id":"","name":"keep","email":"","phone":"","createTime":0,"description":"","initPassword":"","extra":{"k":1}})"},
      {"string for a number", [](User* u) { return User::FromDoc(Json{{"createTime", "5"}}, u); },
       "User: field createTime has the wrong type", ""},
      {"fraction for a number", [](User* u) { return User::FromJson(Json{{"createTime", 1.5}}, u); },
       "User: field createTime has the wrong type", ""},
      {"number for a string", [](User* u) { return User::FromJson(Json{{"email", 5}}, u); },
       "User: field email has the wrong type", ""},
      {"number for a flag", [](User* u) { return User::FromDoc(Json{{"enabled", 1}}, u); },
       "User: field enabled has the wrong type", ""},
      {"list for extra", [](User* u) { return User::FromJson(Json{{"extra", Json::array()}}, u); },
       "User: field extra has the wrong type", ""},
      {"number for the id", [](User* u) { return User::FromDoc(Json{{"_id", 7}}, u); },
       "User: field _id has the wrong type", ""},
      {"not an object", [](User* u) { return User::FromJson(Json::array({1}), u); }, "User: not an object", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh user for each case, so nothing read by one case can reach the next.
    User u;
    u.name = "keep";
    u.extra = OrderedJson{{"k", 1}};
    util::Status s = c.read(&u);
    // An empty error text marks a case that must succeed. For a refused one only the status is
    // checked, so these cases promise nothing about what the user holds after a failed read.
    if (*c.error) {
      EXPECT_TRUE(s.IsInvalidArgument());
      EXPECT_EQ(s.message(), c.error);
    } else {
      ASSERT_TRUE(s.ok()) << s.ToString();
      EXPECT_EQ(u.ToJson().dump(), c.want_json);
    }
  }
}

// One element of the wrong type refuses the whole list, so ["a", 1] does not come back as ["a"],
// and a bare string is not taken as a list of one.
TEST(AuthRecordReading, ListsHoldOnlyStrings) {
  struct Case {
    Json doc;
    const char* error;
    std::vector<std::string> want;
  } cases[] = {
      {Json{{"apiId", {"a", "b"}}}, "", {"a", "b"}},
      {Json{{"apiId", Json::array()}}, "", {}},
      {Json{{"apiId", {"a", 1}}}, "AuthFunctionApi: field apiId has the wrong type", {}},
      {Json{{"apiId", "a"}}, "AuthFunctionApi: field apiId has the wrong type", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.dump());
    AuthFunctionApi fn;
    // The old entry shows that a list is replaced, not appended to: ["a","b"] must not give three
    // entries, and an empty list, unlike a missing field, must clear it.
    fn.apiId = {"old"};
    util::Status s = AuthFunctionApi::FromDoc(c.doc, &fn);
    if (*c.error) {
      EXPECT_EQ(s.message(), c.error);
    } else {
      ASSERT_TRUE(s.ok()) << s.ToString();
      EXPECT_EQ(fn.apiId, c.want);
    }
  }
  // The plural key of the access token and the singular one of the grant and relation.
  AuthXtoken t;
  // Both spellings are present with different values, so reading the wrong key would give "x"
  // instead of "r".
  ASSERT_TRUE(AuthXtoken::FromJson(Json{{"roleIds", {"r"}}, {"roleId", {"x"}}}, &t).ok());
  EXPECT_EQ(t.roleIds, std::vector<std::string>{"r"});
  AuthRoleFunction g;
  // The reverse of the token: here the key is roleId, although the member is called roleIds.
  ASSERT_TRUE(AuthRoleFunction::FromJson(Json{{"roleIds", {"x"}}, {"roleId", {"r"}}}, &g).ok());
  EXPECT_EQ(g.roleIds, std::vector<std::string>{"r"});
  UserRelation rel;
  // No "_id" is given, and the read still succeeds: a missing id is no error.
  ASSERT_TRUE(UserRelation::FromDoc(Json{{"roleId", {"r"}}, {"userId", "u"}}, &rel).ok());
  EXPECT_EQ(rel.roleIds, std::vector<std::string>{"r"});
  EXPECT_EQ(rel.userId, "u");
}

}  // namespace
}  // namespace velmora::auth
