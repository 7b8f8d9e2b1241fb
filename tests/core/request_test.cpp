/*
 * Feeds literal methods, content types, bodies and query strings to the request code and compares
 * what comes out. The lookup tests go through a Request, which picks among url-encoded body,
 * multipart form and query, while the form tests call the parser and its field counter directly
 * and check that the two agree. The decoder and the uploaded file are tested last, each on its
 * own. Every test builds its own objects, so the order in which they run does not matter.
 */
#include "core/request.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace {

// Where both sources carry the field their values differ, so the text that comes back tells which
// source answered. Body and query are both set for every row, even a GET, so that it is the method
// and content type that rule the body out. A missing field reads as an empty string.
TEST(RequestValues, BodyBeforeMultipartBeforeQuery) {
  struct Case {
    const char* what;
    const char* method;
    const char* content_type;
    const char* body;
    const char* query;
    std::string expected;
  };
  const Case cases[] = {
      {"body wins", "POST", "application/x-www-form-urlencoded", "name=body", "name=query", "body"},
      {"charset suffix", "POST", "application/x-www-form-urlencoded; charset=UTF-8", "name=body", "name=q", "body"},
      {"query when body lacks it", "POST", "application/x-www-form-urlencoded", "other=1", "name=query", "query"},
      {"GET body ignored", "GET", "application/x-www-form-urlencoded", "name=body", "name=query", "query"},
      {"PUT and PATCH read the body", "PATCH", "application/x-www-form-urlencoded", "name=body", "", "body"},
      {"json body is not a form", "POST", "application/json", "name=body", "name=query", "query"},
      {"first value", "POST", "application/x-www-form-urlencoded", "name=a&name=b", "", "a"},
      {"decoding", "POST", "application/x-www-form-urlencoded", "name=a+b%2Fc%26", "", "a b/c&"},
      {"absent", "POST", "application/x-www-form-urlencoded", "x=1", "y=2", ""},
      {"bad escape skipped", "POST", "application/x-www-form-urlencoded", "name=%zz&name=ok", "", "ok"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Request req;
    req.method = tc.method;
    req.headers.Set("Content-Type", tc.content_type);
    req.body = tc.body;
    req.raw_query = tc.query;
    // The lookup passes over a pair it cannot decode: for "name=%zz&name=ok" the first pair drops
    // out and the answer is "ok", not an empty string.
    EXPECT_EQ(req.Value("name"), tc.expected);
  }
}

// The form is put in place already parsed and the body stays empty, so only the order of the two
// sources is tested. Value stops at the first source that has the name, while Values goes on and
// gives "form" followed by "query".
TEST(RequestValues, MultipartFieldsComeBeforeQuery) {
  Request req;
  req.method = "POST";
  req.headers.Set("Content-Type", "multipart/form-data; boundary=x");
  req.raw_query = "name=query&only=q";
  req.form = std::make_unique<MultipartForm>();
  req.form->values.Add("name", "form");
  EXPECT_EQ(req.Value("name"), "form");
  EXPECT_EQ(req.Value("only"), "q");
  EXPECT_EQ(req.Values("name"), (std::vector<std::string>{"form", "query"}));
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies each entry into strings of its own, so that a list can be compared with the expected
// pairs in order, duplicates included.
Pairs Entries(const ValueList& list) {
  Pairs out;
  for (const auto& [k, v] : list) out.emplace_back(k, v);
  return out;
}

TEST(UrlEncodedForm, FieldsDecodeInOrder) {
  const std::string long_name(200, 'n');     // lengths past one byte of the compact form
  const std::string long_value(20000, 'v');  // and past two
  struct Case {
    const char* what;
    std::string text;
    Pairs want;
  };
  const Case cases[] = {
      {"empty text", "", {}},
      {"plus is a blank, an escaped plus is a plus", "a=x+y&b=x%2By&c=%2b", {{"a", "x y"}, {"b", "x+y"}, {"c", "+"}}},
      {"escapes in names too", "n%41me+1=v", {{"nAme 1", "v"}}},
      {"bad escapes drop only their pair", "a=%zz&b=1&c=%4&d=%&e=%4g&f=2", {{"b", "1"}, {"f", "2"}}},
      {"bad escape in the name", "%x=1&ok=2", {{"ok", "2"}}},
      {"empty names and values are kept", "=v&k=&=", {{"", "v"}, {"k", ""}, {"", ""}}},
      {"a name alone has an empty value", "flag&x=1", {{"flag", ""}, {"x", "1"}}},
      {"empty pieces are skipped", "&&a=1&&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"duplicates keep their order", "a=1&b=2&a=3&a=1", {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"a", "1"}}},
      {"only the first '=' splits", "a=b=c", {{"a", "b=c"}}},
      {"bytes of every value pass", "z=%00%ff%0D%0A", {{"z", std::string("\0\xff\r\n", 4)}}},
      {"long names and values", long_name + "=" + long_value + "&x=" + long_name,
       {{long_name, long_value}, {"x", long_name}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const ValueList list = ParseUrlEncoded(tc.text);
    EXPECT_EQ(Entries(list), tc.want);
    // The size is checked apart from the entries because the iteration above does not use it.
    EXPECT_EQ(list.size(), tc.want.size());
    // The parser counts the same fields the front's cap counts (bad escapes included).
    EXPECT_GE(CountUrlEncodedFields(tc.text), list.size());
  }
}

TEST(UrlEncodedForm, ListsCompareByContent) {
  ValueList built{{"a", "1"}, {"", ""}, {"a", std::string(300, 'x')}};
  EXPECT_EQ(built, ParseUrlEncoded("a=1&=&a=" + std::string(300, 'x')));
  EXPECT_NE(built, ParseUrlEncoded("a=1&=&a=" + std::string(299, 'x')));
  // Both lists hold the same letters in the same order, so a comparison that ignored where the
  // name ends would call them equal.
  EXPECT_NE(ValueList({{"ab", ""}}), ValueList({{"a", "b"}}));
  // Of the two entries named "a" the first one wins. The next two lines keep a present but empty
  // value apart from a missing name, which gives nullopt.
  EXPECT_EQ(built.Find("a"), "1");
  EXPECT_EQ(built.Find(""), "");
  EXPECT_EQ(built.Find("b"), std::nullopt);
  const ValueList none;
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.begin() == none.end());
}

// The parsed list of a body is bounded by a small multiple of the body, whatever its shape:
// the degenerate "a&a&a..." (one field per two bytes) most of all.
TEST(UrlEncodedForm, ParsedSizeStaysWithinTheBody) {
  auto repeat = [](const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += (i ? "&" : "") + piece;
    return out;
  };
  struct Case {
    const char* what;
    std::string body;
    size_t fields;
  };
  const Case cases[] = {
      {"one-letter fields", repeat("a", 512 * 1024), 512 * 1024},
      {"empty pairs", repeat("=", 300 * 1024), 300 * 1024},
      {"one-letter names and values", repeat("a=b", 200 * 1024), 200 * 1024},
      {"escaped fields", repeat("%41=%42", 100 * 1024), 100 * 1024},
      {"an ordinary form", repeat("user_name=alice+smith&password=s3cr%21t&remember=on", 2000), 6000},
      {"names of 128 letters", repeat(std::string(128, 'k'), 5000), 5000},
      {"one long value", "data=" + std::string(4 << 20, 'x'), 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const ValueList list = ParseUrlEncoded(tc.body);
    // The count must be right before the size means anything: a parser that lost fields would pass
    // the bound below easily.
    ASSERT_EQ(list.size(), tc.fields);
    EXPECT_EQ(CountUrlEncodedFields(tc.body), tc.fields);
    // For 524288 one-letter fields the body has 1048575 bytes, and 1048575 * 3 / 2 + 2 is 1572864,
    // exactly three bytes a field. The 2 makes up for the "&" the last field lacks and for the
    // rounding down.
    EXPECT_LE(list.ByteSize(), tc.body.size() * 3 / 2 + 2) << "body " << tc.body.size();
  }
}

TEST(UrlEncodedForm, FieldCapCountsOnlyFormBodies) {
  // Gives "f=0&&f=1&&", so empty pieces lie between the fields and at the end, and a counter that
  // took them for fields would already fail the row at the cap.
  auto fields = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "f=" + std::to_string(i) + "&&";
    return out;
  };
  auto ones = [](size_t n) {
    std::string out = "a";
    for (size_t i = 1; i < n; ++i) out += "&a";
    return out;
  };
  struct Case {
    const char* what;
    const char* method;
    const char* content_type;
    std::string body;
    bool too_many;
  };
  const Case cases[] = {
      {"at the cap", "POST", "application/x-www-form-urlencoded", fields(kMaxFormFields), false},
      {"one beyond", "POST", "application/x-www-form-urlencoded", fields(kMaxFormFields + 1), true},
      {"one-letter fields beyond", "PUT", "Application/X-WWW-Form-Urlencoded; charset=utf-8",
       ones(kMaxFormFields + 1), true},
      {"empty pieces do not count", "POST", "application/x-www-form-urlencoded",
       "a" + std::string(3 * kMaxFormFields, '&') + "b", false},
      {"bad escapes count", "PATCH", "application/x-www-form-urlencoded", fields(kMaxFormFields) + "%zz", true},
      {"not a form", "POST", "application/json", fields(kMaxFormFields + 1), false},
      {"not read for GET", "GET", "application/x-www-form-urlencoded", fields(kMaxFormFields + 1), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Request req;
    req.method = tc.method;
    req.headers.Set("Content-Type", tc.content_type);
    req.body = tc.body;
    // The cap itself is still allowed and one more is too many. A body that is not read as a form
    // is not held to the cap, whatever its bytes look like.
    EXPECT_EQ(req.TooManyFormFields(), tc.too_many);
  }
}

// The second argument decides only whether a plus becomes a blank; %20 is decoded either way. A
// cut-off or non-hex escape fails the whole text instead of giving the part before it.
TEST(UrlDecode, Escapes) {
  EXPECT_EQ(UrlDecode("a%20b+c", true), "a b c");
  EXPECT_EQ(UrlDecode("a%20b+c", false), "a b+c");
  EXPECT_EQ(UrlDecode("%", false), std::nullopt);
  EXPECT_EQ(UrlDecode("%4", false), std::nullopt);
  EXPECT_EQ(UrlDecode("%4g", false), std::nullopt);
}

TEST(UploadedFile, SpooledPartIsRemovedWithTheObject) {
  std::filesystem::path path;
  {
    UploadedFile f;
    f.AppendMemory("hello ");
    // The bytes gathered in memory so far must reach the file ahead of those appended later, which
    // the text "hello world" read back below confirms.
    ASSERT_TRUE(f.SpoolTo(std::filesystem::temp_directory_path()));
    ASSERT_TRUE(f.AppendFile("world"));
    ASSERT_TRUE(f.FinishFile());
    // Copied out because the object is gone by the time the last check needs the path.
    path = f.TempPath();
    EXPECT_EQ(f.Size(), 11u);
    EXPECT_FALSE(f.InMemory());
    // Declared after the file object, so it is destroyed before it when the block ends.
    auto in = f.Open();
    std::string all((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "hello world");
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace velmora
