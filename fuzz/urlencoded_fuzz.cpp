// The application/x-www-form-urlencoded parser and the request values read through it (the
// body of a form POST and the URL query): any bytes in, no crash, and what is parsed is what
// a client that encodes the same pairs would send.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/request.h"
#include "fuzz_check.h"

using velmora::ParseUrlEncoded;
using velmora::UrlDecode;
using velmora::ValueList;

namespace {

// Percent-encodes every byte outside the unreserved set, as a browser encodes a form field.
std::string Encode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeAll(const ValueList& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += Encode(k) + "=" + Encode(v);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const ValueList pairs = ParseUrlEncoded(text);
  // Every pair comes from a non-empty '&'-separated piece, and decoding never lengthens text.
  size_t pieces = 0, bytes = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    if (amp > start) ++pieces;
    start = amp + 1;
  }
  FUZZ_CHECK(pairs.size() <= pieces);
  for (const auto& [k, v] : pairs) bytes += k.size() + v.size();
  FUZZ_CHECK(bytes <= text.size());

  // The same pairs, encoded as a client would, parse back unchanged.
  FUZZ_CHECK(ParseUrlEncoded(EncodeAll(pairs)) == pairs);

  // Decoding is the inverse of encoding, with and without '+' as a blank.
  for (bool plus : {false, true}) {
    auto decoded = UrlDecode(text, plus);
    if (!decoded) continue;
    FUZZ_CHECK(decoded->size() <= text.size());
    FUZZ_CHECK(UrlDecode(Encode(*decoded), plus) == decoded);
  }

  // The request reads form bodies and the query through the same parser: a name's values are
  // those of the body first, then those of the query.
  velmora::Request req;
  req.method = "POST";
  req.headers.Add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req.body = std::string(text);
  req.raw_query = std::string(text);
  FUZZ_CHECK(req.QueryValues() == pairs);
  if (!pairs.empty()) {
    const auto [first_name, first_value] = *pairs.begin();
    const std::string name(first_name);
    FUZZ_CHECK(req.Value(name) == first_value);
    FUZZ_CHECK(req.Query(name) == first_value);
    std::vector<std::string> expected;
    for (int round = 0; round < 2; ++round) {
      for (const auto& [k, v] : pairs) {
        if (k == name) expected.emplace_back(v);
      }
    }
    FUZZ_CHECK(req.Values(name) == expected);
  }
  // A GET carries no form body: its body is not read as fields.
  velmora::Request get;
  get.method = "GET";
  get.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  get.body = std::string(text);
  if (!pairs.empty()) FUZZ_CHECK(get.Values((*pairs.begin()).first).empty());
  return 0;
}
