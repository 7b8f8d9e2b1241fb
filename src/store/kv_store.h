// KvStore: the persistent key-value store with time to live that holds login sessions and
// password-reset tokens. One SQLite file per database number under the store directory
// (database 0 is "kv0.sqlite", table "kv" with the columns key, value and expires_at in
// Unix milliseconds, NULL for a key without a time to live), on the store's SQLite
// connection (WAL with synchronous=FULL), so an acknowledged write survives a crash and
// sessions survive a restart. Expiry is exact to the millisecond of the injected clock: a
// key written with a time to live of N seconds at time t is absent from t + N s on. Expired
// rows are removed lazily (every read ignores them; a sweep runs at open and every few
// hundred writes). Error messages never carry a key or a value (keys hold session ids and
// tokens). Safe for concurrent use: one connection, one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/clock.h"
#include "util/status.h"

namespace velmora::store {

namespace sqlite {
class Connection;
}  // namespace sqlite

class KvStore {
 public:
  // Opens database db under dir into *out. A missing dir is created with its parents (mode
  // 0755) after logging "cfg.DataDir = <dir>" at info level. IOError starting with
  // "kv store: " on failure (*out untouched).
  static util::Status Open(const std::string& dir, int db, std::shared_ptr<const util::Clock> clock,
                           std::unique_ptr<KvStore>* out);
  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  // The value in *value, or empty when the key is absent or expired. Errors only on a store
  // failure.
  util::Status Get(const std::string& key, std::string* value);
  // Sets the value and a time to live of seconds in one step. InvalidArgument when seconds
  // is not positive.
  util::Status Expire(const std::string& key, const std::string& value, int64_t seconds);
  // Gives an existing key a new time to live of seconds (> 0). A key that is absent or has
  // expired gives NotFound with the text "Set expire error.".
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
  KvStore(std::unique_ptr<sqlite::Connection> conn, std::shared_ptr<const util::Clock> clock);

  // The helpers below run under mu_.
  // Reads a live key: *found false for an absent or expired one; value and expires (-1:
  // none) are filled when not null.
  util::Status Read(const std::string& key, int64_t now, bool* found, std::string* value, int64_t* expires);
  // Inserts or replaces the key; no expires_at stores it without a time to live.
  util::Status Write(const std::string& key, const std::string& value, std::optional<int64_t> expires_at);
  // Removes every row whose time has come.
  util::Status Sweep(int64_t now);
  // Counts a write and sweeps every few hundred of them.
  void AfterWrite(int64_t now);
  // IOError "kv store: <what>: <SQLite's message>".
  util::Status Failed(const char* what) const;

  std::mutex mu_;
  std::unique_ptr<sqlite::Connection> conn_;
  std::shared_ptr<const util::Clock> clock_;
  int writes_ = 0;
};

}  // namespace velmora::store
