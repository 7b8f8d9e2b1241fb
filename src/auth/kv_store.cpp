/*
 * Keeps keys, values and an optional absolute expiry in Unix milliseconds in one SQLite table. An
 * operation takes the mutex, gets a cached statement from Stmt, binds its arguments, steps it and
 * resets it for the next caller. Reads compare the expiry with the clock themselves, so correct
 * answers do not depend on when Sweep last deleted rows. Open creates the schema and sweeps once
 * before it hands the store out.
 */
#include "auth/kv_store.h"

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "core/log.h"
#include "core/strings.h"

namespace velmora::auth {

namespace fs = std::filesystem;
using util::Status;

namespace {

// Sweep expired rows after this many writes, so keys nobody reads again do not pile up.
constexpr int kWritesPerSweep = 256;

// A text of SQLite's own error without any bound value in it.
Status SqlError(sqlite3* db, const char* what) {
  // sqlite3_errmsg describes the latest failure on the connection, so call this before any other
  // SQLite call on db.
  return Status::IOError(Sprintf("kv store: %s: %s", what, db ? sqlite3_errmsg(db) : "no handle"));
}

}  // namespace

// Methods here do not lock: callers hold mu, except in Open, where no other thread can reach the
// object yet.
struct KvStore::Impl {
  sqlite3* db = nullptr;
  std::shared_ptr<const util::Clock> clock;
  std::mutex mu;  // one connection, one caller at a time
  std::unordered_map<std::string, sqlite3_stmt*> stmts;
  int writes = 0;

  ~Impl() {
    // Statements go before the connection, since sqlite3_close refuses to close while one is still
    // unfinalized. This also cleans up when Open fails halfway.
    for (auto& [sql, st] : stmts) sqlite3_finalize(st);
    if (db) sqlite3_close(db);
  }

  // A cached statement, reset and with its bindings cleared.
  sqlite3_stmt* Stmt(const char* sql) {
    auto it = stmts.find(sql);
    if (it != stmts.end()) {
      sqlite3_reset(it->second);
      // Drops the text pointers of the previous call, whose strings may be gone by now.
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    // A failed prepare is not cached, so the next call tries again.
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return nullptr;
    stmts.emplace(sql, st);
    return st;
  }

  static void BindText(sqlite3_stmt* st, int i, const std::string& s) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so s must outlive the step.
    // Callers bind their own parameters, which last for the whole call.
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  }

  // Runs a statement that returns no rows; *changes = rows touched.
  Status Run(sqlite3_stmt* st, const char* what, int* changes = nullptr) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return SqlError(db, what);
    // Counts the rows of the latest write on this connection, so it must be read before another
    // statement runs.
    if (changes) *changes = sqlite3_changes(db);
    return Status::OK();
  }

  Status Sweep(int64_t now) {
    // A row whose expiry equals now is deleted, matching Read, which needs at > now. Rows with a
    // null expiry stay.
    sqlite3_stmt* st = Stmt("DELETE FROM kv WHERE expires_at IS NOT NULL AND expires_at <= ?1");
    if (!st) return SqlError(db, "prepare sweep");
    sqlite3_bind_int64(st, 1, now);
    return Run(st, "sweep");
  }

  // Called after every write, under mu.
  void AfterWrite(int64_t now) {
    // Calls 1 to 255 return here; call 256 resets the counter and sweeps. A failed sweep is only
    // logged, because the caller's write has already succeeded.
    if (++writes < kWritesPerSweep) return;
    writes = 0;
    Status s = Sweep(now);
    if (!s.ok()) log::Warn(s.message());
  }

  // Reads value and expiry of a live key. *found false for an absent or expired key.
  Status Read(const std::string& key, int64_t now, bool* found, std::string* value, int64_t* expires) {
    sqlite3_stmt* st = Stmt("SELECT value, expires_at FROM kv WHERE key = ?1");
    if (!st) return SqlError(db, "prepare get");
    BindText(st, 1, key);
    int rc = sqlite3_step(st);
    *found = false;
    if (rc == SQLITE_ROW) {
      bool has_expiry = sqlite3_column_type(st, 1) != SQLITE_NULL;
      // -1 stands for no expiry and reaches the caller through *expires.
      int64_t at = has_expiry ? sqlite3_column_int64(st, 1) : -1;
      if (!has_expiry || at > now) {
        *found = true;
        if (value) {
          // The text pointer is valid only until the next step or reset, so the value is copied
          // out first. Taking the text before its byte count gives the length of that same text.
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
          value->assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
        }
        if (expires) *expires = at;
      }
      // The key is unique, so this second step should report SQLITE_DONE, the code the check below
      // expects after both a hit and a miss.
      rc = sqlite3_step(st);
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return SqlError(db, "get");
    return Status::OK();
  }

  // Insert or replace in one statement, so value and expiry change together. Without with_expiry,
  // expires_at is ignored and null is stored, which clears an earlier expiry.
  Status Write(const std::string& key, const std::string& value, int64_t expires_at, bool with_expiry) {
    sqlite3_stmt* st = Stmt(
        "INSERT INTO kv(key, value, expires_at) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, expires_at = excluded.expires_at");
    if (!st) return SqlError(db, "prepare set");
    BindText(st, 1, key);
    BindText(st, 2, value);
    if (with_expiry) sqlite3_bind_int64(st, 3, expires_at); else sqlite3_bind_null(st, 3);
    return Run(st, "set");
  }
};

KvStore::KvStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KvStore::~KvStore() = default;

Status KvStore::Open(const std::string& dir, int db, std::shared_ptr<const util::Clock> clock,
                     std::unique_ptr<KvStore>* out) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    log::Info(Sprintf("cfg.DataDir = %s", dir.c_str()));
    fs::create_directories(dir, ec);
    if (ec) return Status::IOError(Sprintf("kv store: cannot create %s: %s", dir.c_str(), ec.message().c_str()));
    // Set explicitly because the process umask may have narrowed the mode at creation. A failure
    // here does not stop the open.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec, ec);
  }
  auto impl = std::make_unique<Impl>();
  impl->clock = std::move(clock);
  std::string path = (fs::path(dir) / Sprintf("kv%d.sqlite", db)).string();
  // NOMUTEX turns off SQLite's own lock on the connection, so Impl::mu must serialize its use.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &impl->db, flags, nullptr) != SQLITE_OK) {
    // The message is built before impl is destroyed, which closes the handle it reads from.
    return SqlError(impl->db, "open");
  }
  // Waits up to 5 seconds for a lock held by another connection before a call fails as busy.
  sqlite3_busy_timeout(impl->db, 5000);
  // Runs on each open, hence IF NOT EXISTS. The index holds only rows with an expiry, so a sweep
  // need not walk the permanent ones.
  const char* setup =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL,"
      " expires_at INTEGER) WITHOUT ROWID;"
      "CREATE INDEX IF NOT EXISTS kv_expiry ON kv(expires_at) WHERE expires_at IS NOT NULL;";
  if (sqlite3_exec(impl->db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqlError(impl->db, "set up");
  }
  Status s = impl->Sweep(impl->clock->UnixMs());
  if (!s.ok()) return s;
  out->reset(new KvStore(std::move(impl)));
  return Status::OK();
}

Status KvStore::Get(const std::string& key, std::string* value) {
  std::lock_guard lock(impl_->mu);
  // An absent key therefore gives OK with an empty string, the same as a stored empty value;
  // Exists tells them apart.
  value->clear();
  bool found = false;
  return impl_->Read(key, impl_->clock->UnixMs(), &found, value, nullptr);
}

Status KvStore::Expire(const std::string& key, const std::string& value, int64_t seconds) {
  if (seconds <= 0) return Status::InvalidArgument("kv store: invalid expire value");
  std::lock_guard lock(impl_->mu);
  int64_t now = impl_->clock->UnixMs();
  // With now at 1000 and 2 seconds the expiry is 3000: readable at 2999, absent at 3000.
  Status s = impl_->Write(key, value, now + seconds * 1000, true);
  if (s.ok()) impl_->AfterWrite(now);
  return s;
}

Status KvStore::SetExpire(const std::string& key, int64_t seconds) {
  if (seconds <= 0) return Status::InvalidArgument("kv store: invalid expire value");
  std::lock_guard lock(impl_->mu);
  int64_t now = impl_->clock->UnixMs();
  // The expiry test keeps an expired row that is not swept yet from being revived. Zero changed
  // rows thus means absent or expired, with no separate read.
  sqlite3_stmt* st = impl_->Stmt(
      "UPDATE kv SET expires_at = ?2 WHERE key = ?1 AND (expires_at IS NULL OR expires_at > ?3)");
  if (!st) return SqlError(impl_->db, "prepare expire");
  Impl::BindText(st, 1, key);
  sqlite3_bind_int64(st, 2, now + seconds * 1000);
  sqlite3_bind_int64(st, 3, now);
  int changes = 0;
  Status s = impl_->Run(st, "expire", &changes);
  if (!s.ok()) return s;
  if (changes == 0) return Status::NotFound("Set expire error.");
  impl_->AfterWrite(now);
  return Status::OK();
}

Status KvStore::Delete(const std::string& key) {
  std::lock_guard lock(impl_->mu);
  sqlite3_stmt* st = impl_->Stmt("DELETE FROM kv WHERE key = ?1");
  if (!st) return SqlError(impl_->db, "prepare delete");
  Impl::BindText(st, 1, key);
  return impl_->Run(st, "delete");
}

Status KvStore::Set(const std::string& key, const std::string& value) {
  std::lock_guard lock(impl_->mu);
  int64_t now = impl_->clock->UnixMs();
  Status s = impl_->Write(key, value, 0, false);
  if (s.ok()) impl_->AfterWrite(now);
  return s;
}

Status KvStore::Exists(const std::string& key, bool* exists) {
  std::lock_guard lock(impl_->mu);
  *exists = false;
  return impl_->Read(key, impl_->clock->UnixMs(), exists, nullptr, nullptr);
}

Status KvStore::TtlMs(const std::string& key, int64_t* ms) {
  std::lock_guard lock(impl_->mu);
  int64_t now = impl_->clock->UnixMs();
  bool found = false;
  int64_t at = -1;
  Status s = impl_->Read(key, now, &found, nullptr, &at);
  if (!s.ok()) return s;
  // A key found with an expiry has at > now, so the result is at least 1: expiry 5000 at time 3200
  // gives 1800.
  if (!found) return Status::NotFound("kv store: no such key");
  *ms = at < 0 ? -1 : at - now;
  return Status::OK();
}

}  // namespace velmora::auth
