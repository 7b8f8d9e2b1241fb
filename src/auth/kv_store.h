// KvStore: the persistent key-value store with time to live that holds login sessions and
// password-reset tokens. One SQLite file per database number under the store directory
// (database 0 is "kv0.sqlite"); WAL with synchronous=FULL, so an acknowledged write survives
// a crash and sessions survive a restart. Expiry is exact to the millisecond of the injected
// clock: a key written with a time to live of N seconds at time t is absent from t + N s on.
// Expired rows are removed lazily (every read ignores them; a sweep runs at open and every
// few hundred writes). Keys, values and error texts: error messages never carry a key or a
// value (keys hold session ids and tokens). Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/clock.h"
#include "util/status.h"

namespace velmora::auth {

class KvStore {
 public:
  // Opens database db under dir. A missing dir is created with its parents (mode 0755) after
  // logging "cfg.DataDir = <dir>" at info level. IOError with SQLite's text on failure.
  static util::Status Open(const std::string& dir, int db, std::shared_ptr<const util::Clock> clock,
                           std::unique_ptr<KvStore>* out);
  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  // The value in *value, or empty when the key is absent or expired. Errors only on a store
  // failure.
  util::Status Get(const std::string& key, std::string* value);
  // Sets the value and a time to live of seconds (> 0) in one step.
  util::Status Expire(const std::string& key, const std::string& value, int64_t seconds);
  // Gives an existing key a new time to live of seconds (> 0). A key that is absent or has
  // expired gives the error "Set expire error.".
  util::Status SetExpire(const std::string& key, int64_t seconds);
  // Removes the key; an absent key is not an error.
  util::Status Delete(const std::string& key);
  // Sets the value without a time to live (an earlier one is dropped).
  util::Status Set(const std::string& key, const std::string& value);
  // *exists = whether the key is present and not expired.
  util::Status Exists(const std::string& key, bool* exists);
  // Remaining time to live in milliseconds in *ms: -1 for a key without one. NotFound when
  // the key is absent or expired.
  util::Status TtlMs(const std::string& key, int64_t* ms);

 private:
  struct Impl;
  explicit KvStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::auth
