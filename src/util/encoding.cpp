#include "util/encoding.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace velmora::util {

namespace {

constexpr char kSafeAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int SafeValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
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

std::string Base64EncodeSafe(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kSafeAlphabet[v >> 18 & 63]);
    out.push_back(kSafeAlphabet[v >> 12 & 63]);
    out.push_back(kSafeAlphabet[v >> 6 & 63]);
    out.push_back(kSafeAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out.push_back(kSafeAlphabet[v >> 18 & 63]);
    out.push_back(kSafeAlphabet[v >> 12 & 63]);
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(kSafeAlphabet[v >> 18 & 63]);
    out.push_back(kSafeAlphabet[v >> 12 & 63]);
    out.push_back(kSafeAlphabet[v >> 6 & 63]);
  }
  return out;
}

Status Base64DecodeSafe(std::string_view text, std::string* out) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  out->clear();
  out->reserve(padded.size() / 4 * 3);
  for (size_t i = 0; i < padded.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = padded[i + k];
      if (c == '=') {
        // Padding only at the very end, and at most two of them.
        if (i + 4 != padded.size() || k < 2) {
          return Status::InvalidArgument("illegal base64 data at input byte " + std::to_string(i + k));
        }
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0 || (v[k] = SafeValue(c)) < 0) {
        return Status::InvalidArgument("illegal base64 data at input byte " + std::to_string(i + k));
      }
    }
    uint32_t w = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out->push_back(static_cast<char>(w >> 16 & 0xff));
    if (pad < 2) out->push_back(static_cast<char>(w >> 8 & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(w & 0xff));
  }
  return Status::OK();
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

}  // namespace velmora::util
