/*
 * Checks the text encoders against fixed tables: MD5, three Base64 decoders with their two
 * encoders, JSON output and form escaping. The Base64 tables run both ways, so each pair proves
 * encoding and decoding together, while separate lists pin what the decoders must reject and with
 * which kind of status. Inputs with NUL or non-ASCII bytes show that the functions work on bytes
 * and not on C strings.
 */
#include "util/encoding.h"

#include <gtest/gtest.h>

namespace velmora::util {
namespace {

TEST(MD5Encode, KnownDigests) {
  // The explicit length in the last row keeps the embedded NUL; a plain literal would end at "a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MD5Encode(in), want) << in;
}

TEST(Base64Safe, EncodeDecodeTable) {
  // The rows cover one, two and three bytes in the last group. 0xFB 0xFF splits into the six-bit
  // values 62, 63 and 60, which reach both URL-safe letters and give "-_8".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xfb\xff", "-_8"},
      {"\xfb\xef\xbe\xff", "----_w"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64EncodeSafe(bytes), text);
    std::string back;
    ASSERT_TRUE(Base64DecodeSafe(text, &back).ok()) << text;
    EXPECT_EQ(back, bytes) << text;
  }
}

TEST(Base64Safe, DecodeAcceptsPaddingAndRejectsGarbage) {
  std::string out;
  ASSERT_TRUE(Base64DecodeSafe("Zg==", &out).ok());
  EXPECT_EQ(out, "f");
  // "Z" and "Zm9vY" end in a lone letter, whose six bits cannot make a byte. The others hold a
  // foreign letter, a standard-alphabet letter, or padding that is misplaced or too long.
  for (const char* bad : {"Z", "Zm9v!", "Zm+v", "Zm/v", "Z=g=", "=Zg", "Zg===", "Zm9vY"}) {
    Status s = Base64DecodeSafe(bad, &out);
    EXPECT_FALSE(s.ok()) << bad;
    EXPECT_TRUE(s.IsInvalidArgument()) << bad;
  }
}

TEST(Base64Standard, EncodeDecodeTable) {
  // The same bytes as in the URL-safe table show the difference: 0xFB 0xFF is now "+/8=", with
  // padding to a multiple of four.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
      {"\xfb\xef\xbe\xff", "++++/w=="},
      {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text);
    std::string back;
    ASSERT_TRUE(Base64Decode(text, &back).ok()) << text;
    EXPECT_EQ(back, bytes) << text;
  }
}

TEST(Base64Standard, DecodeWantsPaddingAndTheStandardLetters) {
  std::string out;
  // "Zg==Zg==" has a valid length but padding in the middle, so a length check alone would let it
  // through.
  for (const char* bad : {"Zg", "Zm8", "Zg=", "-_8=", "Zm9v!", "Z===", "=Zg=", "Zg==Zg==", "Zm9vY==="}) {
    Status s = Base64Decode(bad, &out);
    EXPECT_FALSE(s.ok()) << bad;
    EXPECT_TRUE(s.IsInvalidArgument()) << bad;
  }
}

// Both alphabets come from one encoder: the URL-safe text is the standard one with "-" for
// "+", "_" for "/" and no padding.
TEST(Base64, AlphabetsDifferOnlyInTwoLettersAndPadding) {
  std::string bytes;
  // Counting down from 255 puts high bytes first, so the values 62 and 63 turn up even in the
  // shortest non-empty input.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(255 - i));
  // 17 leaves remainder 2 when divided by 3, so the lengths 0, 17, 34 and 51 leave 0, 2, 1 and 0,
  // which covers each padding case. The last length is 255.
  for (size_t len = 0; len <= bytes.size(); len += 17) {
    const std::string_view in(bytes.data(), len);
    std::string standard = Base64Encode(in);
    ASSERT_EQ(standard.size() % 4, 0u) << len;
    while (!standard.empty() && standard.back() == '=') standard.pop_back();
    for (char& c : standard) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(standard, Base64EncodeSafe(in)) << len;
  }
}

TEST(Base64Lenient, AcceptsEitherAlphabetWithOrWithoutPadding) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // Leniency covers letters and padding, not length: "+_8" mixes both alphabets and passes, while
  // "Zm9vY=" still fails because five letters remain without the padding.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zg=", true, "f"},
      {"Zg", true, "f"},
      {"Zm9v", true, "foo"},
      {"+/8=", true, "\xfb\xff"},
      {"-_8", true, "\xfb\xff"},
      {"+_8", true, "\xfb\xff"},
      {"AP8Q", true, std::string("\0\xff\x10", 3)},
      // Up to two "=" are taken at the end whatever the length asks for.
      {"Zm9v=", true, "foo"},
      {"=", true, ""},
      {"Zg===", false, ""},
      {"Z", false, ""},
      {"Zm9vY", false, ""},
      {"Zm9vY=", false, ""},
      {"Z=g=", false, ""},
      {"Zm9v==Zg", false, ""},
      {"!!", false, ""},
      {"Zm 9v", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    Status s = Base64DecodeLenient(c.text, &out);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    // The output is compared for accepted text alone; a refused row checks the status kind.
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    } else {
      EXPECT_TRUE(s.IsInvalidArgument()) << c.text;
    }
  }
}

TEST(JsonEncode, FlagsTable) {
  using nlohmann::json;
  struct Case {
    json value;
    bool pretty, allow_null, plain_html;
    std::string want;
  };
  // A top-level null becomes "{}" unless allow_null is set. HTML escaping reaches keys as well as
  // values, object keys come out sorted, and the invalid byte 0xFF is replaced by U+FFFD, the
  // bytes EF BF BD.
  const std::vector<Case> cases = {
      {nullptr, false, false, false, "{}"},
      {nullptr, true, false, true, "{}"},
      {nullptr, false, true, false, "null"},
      {"a<b", false, false, true, "\"a<b\""},
      {"a<b", false, false, false, "\"a\\u003cb\""},
      {json{{"x&y", "<p>&amp;</p>"}}, false, false, false,
       "{\"x\\u0026y\":\"\\u003cp\\u003e\\u0026amp;\\u003c/p\\u003e\"}"},
      {json{{"x&y", "<p>"}}, false, false, true, "{\"x&y\":\"<p>\"}"},
      // A literal backslash-u sequence stays as the escaped text it is.
      {"\\u003c", false, false, true, "\"\\\\u003c\""},
      {json{{"a", json::array({1, "b"})}, {"c", json::object()}}, true, true, true,
       "{\n    \"a\": [\n        1,\n        \"b\"\n    ],\n    \"c\": {}\n}"},
      {json{{"b", 1}, {"a", 2}}, false, true, true, "{\"a\":2,\"b\":1}"},
      {std::string("bad\xff"), false, false, true, "\"bad\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    // The failure message needs the replace handler too, since a strict dump would throw on the
    // row with the invalid byte.
    EXPECT_EQ(JsonEncode(c.value, c.pretty, c.allow_null, c.plain_html), c.want) << c.value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// Form values: what a peer's form parser must read back as the same text.
TEST(FormEscape, Table) {
  // A space becomes "+", so a literal plus has to be "%2B" to survive the round trip. Escaping
  // goes byte by byte: the two UTF-8 bytes C3 A9 give "%C3%A9".
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"},
      {"h1,h2", "h1%2Ch2"},
      {std::string("\x00\xff/%", 4), "%00%FF%2F%25"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmora::util
