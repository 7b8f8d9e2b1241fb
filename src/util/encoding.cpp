#include "util/encoding.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace velmora::util {

namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kSafeAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of every input byte in one or both alphabets; -1 for a byte outside them.
struct DecodeTable {
  int8_t value[256];
};

constexpr DecodeTable MakeTable(bool standard, bool safe) {
  DecodeTable t{};
  for (int c = 0; c < 256; ++c) t.value[c] = -1;
  for (int v = 0; v < 64; ++v) {
    if (standard) t.value[static_cast<unsigned char>(kStandardAlphabet[v])] = static_cast<int8_t>(v);
    if (safe) t.value[static_cast<unsigned char>(kSafeAlphabet[v])] = static_cast<int8_t>(v);
  }
  return t;
}

constexpr DecodeTable kStandardTable = MakeTable(true, false);
constexpr DecodeTable kSafeTable = MakeTable(false, true);
constexpr DecodeTable kEitherTable = MakeTable(true, true);

Status Illegal(size_t at) {
  return Status::InvalidArgument("illegal base64 data at input byte " + std::to_string(at));
}

// Groups of three bytes become four characters; a last group of one or two bytes becomes two
// or three characters, followed by "=" up to four when pad is set.
std::string Encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes text whose length is a multiple of 4. "=" may stand only at the third and fourth
// places of the last group, and only "=" may follow it.
Status DecodeGroups(std::string_view text, const DecodeTable& table, std::string* out) {
  out->clear();
  out->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only at the very end, and at most two of them.
        if (i + 4 != text.size() || k < 2) return Illegal(i + k);
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0 || (v[k] = table.value[static_cast<unsigned char>(c)]) < 0) return Illegal(i + k);
    }
    uint32_t w = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out->push_back(static_cast<char>(w >> 16 & 0xff));
    if (pad < 2) out->push_back(static_cast<char>(w >> 8 & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(w & 0xff));
  }
  return Status::OK();
}

// text with "=" appended up to a multiple of 4.
std::string PadToGroups(std::string_view text) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  return padded;
}

}  // namespace

std::string MD5Encode(std::string_view text) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "MD5", nullptr),
                                                     &EVP_MD_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!md || EVP_Digest(text.data(), text.size(), digest, &len, md.get(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStandardAlphabet, true); }

Status Base64Decode(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return Illegal(text.size());
  return DecodeGroups(text, kStandardTable, out);
}

std::string Base64EncodeSafe(std::string_view bytes) { return Encode(bytes, kSafeAlphabet, false); }

Status Base64DecodeSafe(std::string_view text, std::string* out) {
  return DecodeGroups(PadToGroups(text), kSafeTable, out);
}

Status Base64DecodeLenient(std::string_view text, std::string* out) {
  // The trailing "=" say nothing a lenient reader needs: they are dropped and the groups
  // completed again, so a short or missing padding reads like the correct one.
  size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  if (text.size() - data > 2) return Illegal(data + 2);
  return DecodeGroups(PadToGroups(text.substr(0, data)), kEitherTable, out);
}

std::string JsonEncode(const nlohmann::json& value, bool pretty, bool allow_null, bool plain_html) {
  static const nlohmann::json kEmptyObject = nlohmann::json::object();
  const nlohmann::json& v = (value.is_null() && !allow_null) ? kEmptyObject : value;
  std::string text = v.dump(pretty ? 4 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (plain_html) return text;
  // "<", ">" and "&" can only occur inside string literals of JSON text (the structural
  // characters, numbers and literals never use them), so escaping every occurrence in the
  // finished text escapes exactly the string contents.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string FormEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace velmora::util
