#include "core/request.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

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
    EXPECT_EQ(req.Value("name"), tc.expected);
  }
}

TEST(RequestValues, MultipartFieldsComeBeforeQuery) {
  Request req;
  req.method = "POST";
  req.headers.Set("Content-Type", "multipart/form-data; boundary=x");
  req.raw_query = "name=query&only=q";
  req.form = std::make_unique<MultipartForm>();
  req.form->values.emplace_back("name", "form");
  EXPECT_EQ(req.Value("name"), "form");
  EXPECT_EQ(req.Value("only"), "q");
  EXPECT_EQ(req.Values("name"), (std::vector<std::string>{"form", "query"}));
}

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
    ASSERT_TRUE(f.SpoolTo(std::filesystem::temp_directory_path()));
    ASSERT_TRUE(f.AppendFile("world"));
    ASSERT_TRUE(f.FinishFile());
    path = f.TempPath();
    EXPECT_EQ(f.Size(), 11u);
    EXPECT_FALSE(f.InMemory());
    auto in = f.Open();
    std::string all((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "hello world");
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace velmora
