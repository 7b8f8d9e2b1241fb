// Device portal passwords at rest. Every portal request sends the plain password, so it must
// be recoverable: it is sealed with AES-256-GCM under a server-side key and a fresh random
// nonce per write. Records written by older servers hold standard base64 of the password;
// those are still read, and sealed the next time their record is written.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "util/status.h"

namespace velmora::devices {

using util::Status;

class PasswordBox {
 public:
  // A box over a 32-byte key.
  explicit PasswordBox(const std::array<unsigned char, 32>& key) : key_(key) {}

  // The key of the setting: its text when it is base64 of exactly 32 bytes, otherwise the
  // SHA-256 of the text. An empty setting uses the key file at key_path, made with 32 random
  // bytes (mode 0600) when it does not exist. Errors: the key file cannot be read or made.
  static Status Open(const std::string& setting, const std::string& key_path, std::shared_ptr<PasswordBox>* out);

  // "gcm:" followed by base64 of nonce, cipher text and tag.
  std::string Seal(const std::string& plain) const;
  // The plain password of a stored value: sealed (checked against its tag) or the older
  // base64 form. InvalidArgument when it is neither.
  Status Open(const std::string& stored, std::string* plain) const;

 private:
  std::array<unsigned char, 32> key_;
};

}  // namespace velmora::devices
