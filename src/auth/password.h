// bcrypt password hashes through libxcrypt. New hashes use the "$2b$" form; stored "$2a$"
// (and "$2y$") hashes verify as well. One hash at cost 10 takes about 58 ms: the account
// services call these through their PasswordPool (auth/password_pool.h), never on an I/O
// loop or straight on an HTTP worker. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace velmora::auth {

// The cost every stored password uses in production.
inline constexpr int kBcryptCost = 10;

// Hashes password with a fresh salt at the given cost (4..31) into *hash. IOError when the
// salt or the hash cannot be made; the message never carries the password.
util::Status HashPassword(std::string_view password, int cost, std::string* hash);

// Whether password matches the stored bcrypt hash. A malformed hash never matches.
bool CheckPassword(std::string_view password, const std::string& hash);

}  // namespace velmora::auth
