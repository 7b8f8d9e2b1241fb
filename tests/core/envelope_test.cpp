/*
 * Pins the JSON reply envelope byte for byte, together with the status texts and global tables. A
 * reply holds code, msg and data in that order, indented by four spaces, and goes out with HTTP
 * status 200 even for failures, so a client has to read the code in the body. WriteJson and
 * WriteJsonData look the message up by code, while the Raw forms take the caller's text.
 */
#include "core/envelope.h"

#include <gtest/gtest.h>

#include "core/global.h"

namespace velmora::cons {
namespace {

TEST(Envelope, ExactBytes) {
  struct Case {
    const char* what;
    int code;
    // This also selects the writer: with a text the case goes through WriteJsonRawData, without
    // one through WriteJsonData.
    std::optional<std::string> msg;  // nullopt: looked up
    nlohmann::ordered_json data;
    std::string body;
  };
  // An ordered_json object keeps insertion order, so name stays ahead of count although it sorts
  // after it.
  nlohmann::ordered_json record;
  record["name"] = "a<b>&c";
  record["count"] = 2;  // records keep their field order
  // A plain nlohmann::json object is sorted by key as it is built, so alpha already comes first
  // when it is converted to ordered_json below.
  nlohmann::json map = {{"zeta", 1}, {"alpha", {1, 2}}};  // maps come out sorted
  // A code without a text gives an empty msg and not an error. In strings the quotes are escaped
  // as JSON demands, while <, > and & stay literal.
  const Case cases[] = {
      {"success", 10200, std::nullopt, nullptr,
       "{\n    \"code\": 10200,\n    \"msg\": \"Succeeded\",\n    \"data\": null\n}"},
      {"unknown code", 12345, std::nullopt, nullptr,
       "{\n    \"code\": 12345,\n    \"msg\": \"\",\n    \"data\": null\n}"},
      {"html characters unescaped", 10200, std::nullopt, "<a href=\"x\">&</a>",
       "{\n    \"code\": 10200,\n    \"msg\": \"Succeeded\",\n    \"data\": \"<a href=\\\"x\\\">&</a>\"\n}"},
      {"raw message, nested record", 10400, "bad <input>", record,
       "{\n    \"code\": 10400,\n    \"msg\": \"bad <input>\",\n    \"data\": {\n        \"name\": \"a<b>&c\",\n"
       "        \"count\": 2\n    }\n}"},
      {"sorted map keys, empty list", 10200, std::nullopt, nlohmann::ordered_json(map),
       "{\n    \"code\": 10200,\n    \"msg\": \"Succeeded\",\n    \"data\": {\n        \"alpha\": [\n"
       "            1,\n            2\n        ],\n        \"zeta\": 1\n    }\n}"},
      {"empty list and object", 10200, std::nullopt, nlohmann::ordered_json::array(),
       "{\n    \"code\": 10200,\n    \"msg\": \"Succeeded\",\n    \"data\": []\n}"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Response res;
    if (tc.msg) {
      WriteJsonRawData(res, tc.code, *tc.msg, tc.data);
    } else {
      WriteJsonData(res, tc.code, tc.data);
    }
    EXPECT_EQ(res.body, tc.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(res.Written());
  }
}

TEST(Envelope, FailureCodesTravelWithStatus200) {
  for (int code : {10400, 10500, 20602, 80202}) {
    Response res;
    WriteJson(res, code);
    EXPECT_EQ(res.status, 200);
    // The expected text comes from statusTextEN, so this checks the lookup and not the wording.
    EXPECT_NE(res.body.find("\"msg\": \"" + statusTextEN(code) + "\""), std::string::npos);
  }
  Response res;
  WriteJsonRaw(res, 10500, "disk full");
  EXPECT_EQ(res.body, "{\n    \"code\": 10500,\n    \"msg\": \"disk full\",\n    \"data\": null\n}");
}

TEST(Envelope, InvalidUtf8IsReplacedNotFatal) {
  Response res;
  // The byte 0xff cannot occur in UTF-8, and nlohmann's dump throws on it by default. The literal
  // is split because b is a hex digit and would otherwise extend the escape.
  WriteJsonData(res, 10200, std::string("a\xff" "b"));
  EXPECT_NE(res.body.find("\"a\xEF\xBF\xBD" "b\""), std::string::npos);
}

TEST(StatusText, VerbatimMessages) {
  // Texts are compared letter for letter: 6003 and 80203 differ just in the final full stop.
  const std::pair<int, const char*> cases[] = {
      {10505, "Too man requests"},
      {20603, "Too many failed login attempts, please retry 10 minutes later"},
      {40207, "RoomNotAllowJoin"},
      {40301, "Finite-State Machine init fail"},
      {6003, "Room not initialized."},
      {6005, "You can not enter the room now since the game is already started."},
      {80203, "Room not initialized"},
      {20605, ""},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(statusTextEN(code), text) << code;
}

TEST(GlobalTables, MimeMappingIsExact) {
  // The count catches an entry added or lost that the samples below would miss.
  EXPECT_EQ(global::MIME_MAPPING.size(), 176u);
  // Keys include the dot and are case sensitive, so .MP4 and mp4 both miss and give an empty
  // string. The blank at the end of the .ots type is part of the value.
  const std::pair<const char*, const char*> cases[] = {
      {".mp4", "video/mp4"},
      {".MP4", ""},
      {".ots", "application/vnd.oasis.opendocument.spreadsheet-template "},
      {".wmls", "text/vnd.wap.wmlsc"},
      {".jsf", "text/plain"},
      {".z", "application/x-compress"},
      {".abs", "audio/x-mpeg"},
      {"mp4", ""},
      {"", ""},
  };
  for (const auto& [ext, type] : cases) EXPECT_EQ(global::MimeTypeOf(ext), type) << ext;
}

TEST(GlobalTables, Sets) {
  EXPECT_TRUE(global::Contains(global::SUPPORTED_LOCALES, "zh-cn"));
  EXPECT_FALSE(global::Contains(global::SUPPORTED_LOCALES, "fr-fr"));
  EXPECT_EQ(global::FILE_CATEGORIES.size(), 7u);
  EXPECT_TRUE(global::Contains(global::IMAGE_FILE_EXTENSIONS, ".bmp"));
  EXPECT_FALSE(global::Contains(global::VIDEO_FILE_EXTENSIONS, ".mov"));
}

}  // namespace
}  // namespace velmora::cons
