#include "store/kv_store.h"

#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/strings.h"
#include "store/sqlite_db.h"

namespace velmora::store {

namespace fs = std::filesystem;
using util::Status;

namespace {

// Sweep expired rows after this many writes, so keys nobody reads again do not pile up.
constexpr int kWritesPerSweep = 256;

// The one table of every database file; existing files open as they are.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL,"
    " expires_at INTEGER) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS kv_expiry ON kv(expires_at) WHERE expires_at IS NOT NULL",
};

}  // namespace

KvStore::KvStore(std::unique_ptr<sqlite::Connection> conn, std::shared_ptr<const util::Clock> clock)
    : conn_(std::move(conn)), clock_(std::move(clock)) {}

KvStore::~KvStore() = default;

Status KvStore::Open(const std::string& dir, int db, std::shared_ptr<const util::Clock> clock,
                     std::unique_ptr<KvStore>* out) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    log::Info(Sprintf("cfg.DataDir = %s", dir.c_str()));
    fs::create_directories(dir, ec);
    if (ec) return Status::IOError(Sprintf("kv store: cannot create %s: %s", dir.c_str(), ec.message().c_str()));
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec, ec);
  }
  const std::string path = (fs::path(dir) / Sprintf("kv%d.sqlite", db)).string();
  std::unique_ptr<sqlite::Connection> conn;
  if (Status s = sqlite::Connection::Open(path, &conn); !s.ok()) return Status::IOError("kv store: " + s.message());
  for (const char* sql : kSchema) {
    if (Status s = conn->Exec(sql); !s.ok()) return Status::IOError("kv store: set up: " + s.message());
  }
  std::unique_ptr<KvStore> kv(new KvStore(std::move(conn), std::move(clock)));
  {
    std::lock_guard lock(kv->mu_);
    if (Status s = kv->Sweep(kv->clock_->UnixMs()); !s.ok()) return s;
  }
  *out = std::move(kv);
  return Status::OK();
}

Status KvStore::Failed(const char* what) const {
  return Status::IOError(Sprintf("kv store: %s: %s", what, sqlite3_errmsg(conn_->db())));
}

Status KvStore::Sweep(int64_t now) {
  sqlite::Statement st(*conn_, "DELETE FROM kv WHERE expires_at IS NOT NULL AND expires_at <= ?1");
  if (!st.status().ok()) return Failed("prepare sweep");
  st.BindInt(1, now);
  if (!st.Run().ok()) return Failed("sweep");
  return Status::OK();
}

void KvStore::AfterWrite(int64_t now) {
  if (++writes_ < kWritesPerSweep) return;
  writes_ = 0;
  // A failed sweep loses nothing: the rows stay invisible and the next sweep tries again.
  if (Status s = Sweep(now); !s.ok()) log::Warn(s.message());
}

Status KvStore::Read(const std::string& key, int64_t now, bool* found, std::string* value, int64_t* expires) {
  *found = false;
  sqlite::Statement st(*conn_, "SELECT value, expires_at FROM kv WHERE key = ?1");
  if (!st.status().ok()) return Failed("prepare get");
  st.Bind(1, sqlite::Value::Text(key));
  bool row = false;
  if (!st.Step(&row).ok()) return Failed("get");
  if (!row) return Status::OK();
  const bool has_expiry = st.Type(1) != SQLITE_NULL;
  const int64_t at = has_expiry ? st.Int(1) : -1;
  if (has_expiry && at <= now) return Status::OK();
  *found = true;
  if (value) value->assign(st.Bytes(0));
  if (expires) *expires = at;
  return Status::OK();
}

Status KvStore::Write(const std::string& key, const std::string& value, std::optional<int64_t> expires_at) {
  sqlite::Statement st(*conn_,
                       "INSERT INTO kv(key, value, expires_at) VALUES(?1, ?2, ?3) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value, expires_at = excluded.expires_at");
  if (!st.status().ok()) return Failed("prepare set");
  st.Bind(1, sqlite::Value::Text(key));
  st.Bind(2, sqlite::Value::Text(value));
  st.Bind(3, expires_at ? sqlite::Value::Int(*expires_at) : sqlite::Value::Null());
  if (!st.Run().ok()) return Failed("set");
  return Status::OK();
}

Status KvStore::Get(const std::string& key, std::string* value) {
  std::lock_guard lock(mu_);
  value->clear();
  bool found = false;
  return Read(key, clock_->UnixMs(), &found, value, nullptr);
}

Status KvStore::Expire(const std::string& key, const std::string& value, int64_t seconds) {
  if (seconds <= 0) return Status::InvalidArgument("kv store: invalid expire value");
  std::lock_guard lock(mu_);
  const int64_t now = clock_->UnixMs();
  Status s = Write(key, value, now + seconds * 1000);
  if (s.ok()) AfterWrite(now);
  return s;
}

Status KvStore::SetExpire(const std::string& key, int64_t seconds) {
  if (seconds <= 0) return Status::InvalidArgument("kv store: invalid expire value");
  std::lock_guard lock(mu_);
  const int64_t now = clock_->UnixMs();
  sqlite::Statement st(*conn_, "UPDATE kv SET expires_at = ?2 WHERE key = ?1 AND (expires_at IS NULL OR expires_at > ?3)");
  if (!st.status().ok()) return Failed("prepare expire");
  st.Bind(1, sqlite::Value::Text(key));
  st.BindInt(2, now + seconds * 1000);
  st.BindInt(3, now);
  if (!st.Run().ok()) return Failed("expire");
  if (sqlite3_changes(conn_->db()) == 0) return Status::NotFound("Set expire error.");
  AfterWrite(now);
  return Status::OK();
}

Status KvStore::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  sqlite::Statement st(*conn_, "DELETE FROM kv WHERE key = ?1");
  if (!st.status().ok()) return Failed("prepare delete");
  st.Bind(1, sqlite::Value::Text(key));
  if (!st.Run().ok()) return Failed("delete");
  return Status::OK();
}

Status KvStore::Set(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  const int64_t now = clock_->UnixMs();
  Status s = Write(key, value, std::nullopt);
  if (s.ok()) AfterWrite(now);
  return s;
}

Status KvStore::Exists(const std::string& key, bool* exists) {
  std::lock_guard lock(mu_);
  return Read(key, clock_->UnixMs(), exists, nullptr, nullptr);
}

Status KvStore::TtlMs(const std::string& key, int64_t* ms) {
  std::lock_guard lock(mu_);
  const int64_t now = clock_->UnixMs();
  bool found = false;
  int64_t at = -1;
  Status s = Read(key, now, &found, nullptr, &at);
  if (!s.ok()) return s;
  if (!found) return Status::NotFound("kv store: no such key");
  *ms = at < 0 ? -1 : at - now;
  return Status::OK();
}

}  // namespace velmora::store
