#include "auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace velmora::auth {

namespace {

// crypt_r wants a NUL-terminated password; bcrypt reads at most 72 bytes of it anyway.
std::string Terminated(std::string_view s) { return std::string(s); }

// Runs crypt_r with a heap-held work area (struct crypt_data is ~32 KiB). Empty on failure.
std::string Crypt(const std::string& password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(password.c_str(), setting, data.get());
  std::string result;
  if (out != nullptr && out[0] != '*') result = out;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

util::Status HashPassword(std::string_view password, int cost, std::string* hash) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source makes libxcrypt draw the salt from the system's secure source.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) == nullptr ||
      salt[0] == '*') {
    return util::Status::IOError("bcrypt: cannot make a salt");
  }
  std::string plain = Terminated(password);
  std::string out = Crypt(plain, salt);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (out.empty()) return util::Status::IOError("bcrypt: hashing failed");
  *hash = std::move(out);
  return util::Status::OK();
}

bool CheckPassword(std::string_view password, const std::string& hash) {
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  std::string plain = Terminated(password);
  std::string out = Crypt(plain, hash.c_str());
  OPENSSL_cleanse(plain.data(), plain.size());
  return !out.empty() && out.size() == hash.size() &&
         CRYPTO_memcmp(out.data(), hash.data(), hash.size()) == 0;
}

}  // namespace velmora::auth
