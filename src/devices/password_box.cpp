/*
 * Encrypts passwords with AES-256-GCM for storage as text and decrypts them again. The static Open
 * settles the 32-byte key, from the setting if one is given, else from the key file, which it
 * creates when it cannot read one, and hands out a box holding that key. Seal and the member Open
 * must agree on the key and on one layout: the prefix, then base64 of nonce, ciphertext and tag.
 */
#include "devices/password_box.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/encoding.h"

namespace velmora::devices {

namespace {

constexpr const char* kSealedPrefix = "gcm:";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Accepts only text that decodes to exactly 32 bytes; on failure key is left untouched.
bool KeyFromBase64(const std::string& text, std::array<unsigned char, 32>* key) {
  std::string raw;
  if (!util::Base64Decode(text, &raw).ok() || raw.size() != key->size()) return false;
  std::memcpy(key->data(), raw.data(), key->size());
  return true;
}

}  // namespace

Status PasswordBox::Open(const std::string& setting, const std::string& key_path, std::shared_ptr<PasswordBox>* out) {
  std::array<unsigned char, 32> key{};
  if (!setting.empty()) {
    // Any other non-empty setting is hashed with SHA-256 into a key, so changing one character of
    // it makes earlier sealed values unreadable.
    if (!KeyFromBase64(setting, &key)) {
      unsigned int len = 0;
      EVP_Digest(setting.data(), setting.size(), key.data(), &len, EVP_sha256(), nullptr);
    }
    *out = std::make_shared<PasswordBox>(key);
    return Status::OK();
  }
  std::ifstream in(key_path);
  if (in) {
    std::string text;
    std::getline(in, text);
    // A malformed file is an error and is not replaced, since a new key could not open values
    // sealed under the old one.
    if (!KeyFromBase64(text, &key)) return Status::IOError("device password key file " + key_path + " is malformed");
    *out = std::make_shared<PasswordBox>(key);
    return Status::OK();
  }
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return Status::IOError("random source failed");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(key_path).parent_path(), ec);
  // O_EXCL makes this fail if the file exists, so a key that is unreadable, or was just written by
  // another process, is not overwritten. Mode 0600 limits access to the owner.
  int fd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Status::IOError("cannot make device password key file " + key_path + ": " + std::strerror(errno));
  std::string text = util::Base64Encode(std::string_view(reinterpret_cast<char*>(key.data()), key.size())) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return Status::IOError("cannot write device password key file " + key_path);
  *out = std::make_shared<PasswordBox>(key);
  return Status::OK();
}

std::string PasswordBox::Seal(const std::string& plain) const {
  // GCM needs a fresh nonce for each message under a key; it also makes equal passwords seal to
  // different text.
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("random source failed");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  // GCM ciphertext is as long as the plaintext: an 8-byte password takes 12 + 8 + 16 = 36 bytes,
  // with the tag at offset 20.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(o, nonce, kNonceSize);
  int len = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + kNonceSize + plain.size()) != 1) {
    throw std::runtime_error("password sealing failed");
  }
  return kSealedPrefix + util::Base64Encode(out);
}

Status PasswordBox::Open(const std::string& stored, std::string* plain) const {
  if (stored.rfind(kSealedPrefix, 0) == 0) {
    std::string raw;
    // The minimum of 28 bytes keeps n from wrapping below zero; exactly 28 is a sealed empty
    // password.
    if (util::Base64Decode(stored.substr(std::strlen(kSealedPrefix)), &raw).ok() && raw.size() >= kNonceSize + kTagSize) {
      const auto* r = reinterpret_cast<const unsigned char*>(raw.data());
      const size_t n = raw.size() - kNonceSize - kTagSize;
      std::string out(n, '\0');
      std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
      int len = 0, fin = 0;
      std::array<unsigned char, kTagSize> tag{};
      std::memcpy(tag.data(), r + kNonceSize + n, kTagSize);
      // The tag must be set before the final call, which verifies it. Only then is plain assigned,
      // so a wrong key or altered data leaves it unchanged.
      if (ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), r) == 1 &&
          EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, r + kNonceSize,
                            static_cast<int>(n)) == 1 &&
          EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
          EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1) {
        *plain = std::move(out);
        return Status::OK();
      }
    }
    return Status::InvalidArgument("stored device password does not open with this server's key");
  }
  // The colon in the prefix is outside the base64 alphabet, so an older value cannot be mistaken
  // for a sealed one.
  std::string decoded;
  if (util::Base64Decode(stored, &decoded).ok()) {
    *plain = std::move(decoded);
    return Status::OK();
  }
  return Status::InvalidArgument("stored device password is neither sealed nor in the older base64 form");
}

}  // namespace velmora::devices
