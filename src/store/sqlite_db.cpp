/*
 * Opens SQLite connections, caches their prepared statements and shares the connections among
 * threads. A caller takes a Lease from the Pool, builds a Statement on its connection, binds, then
 * steps or runs it. The Statement must be gone before the Lease is, because it resets a handle
 * that the connection owns. A failed prepare is kept in the Statement and comes out of Step or
 * Run.
 */
#include "store/sqlite_db.h"

namespace velmora::store::sqlite {

Status Connection::Open(const std::string& path, std::unique_ptr<Connection>* out) {
  sqlite3* db = nullptr;
  // NOMUTEX: a connection is used by one thread at a time (the pool hands it out).
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open normally still yields a handle that holds the message and needs closing; it is
    // null when memory for it ran out.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Status::IOError("open " + path + ": " + msg);
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  // Error depends on this: without extended codes a uniqueness clash looks like any other
  // constraint failure.
  sqlite3_extended_result_codes(db, 1);
  // Another writer (a second store on the file) holds the lock only for one transaction.
  sqlite3_busy_timeout(db, 30000);
  for (const char* pragma : {
           "PRAGMA journal_mode=WAL",
           // An acknowledged write is on disk: the WAL is synced at every commit.
           "PRAGMA synchronous=FULL",
           "PRAGMA cache_size=-8192",
           "PRAGMA temp_store=MEMORY",
           "PRAGMA mmap_size=268435456",
       }) {
    if (Status s = conn->Exec(pragma); !s.ok()) return s;
  }
  *out = std::move(conn);
  return Status::OK();
}

Connection::~Connection() {
  // Finalized first, since sqlite3_close_v2 keeps the handle alive while statements remain.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Status Connection::Exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Status::IOError("sqlite: " + msg);
  }
  return Status::OK();
}

Status Connection::Run(const std::string& sql) {
  Statement st(*this, sql);
  return st.Run();
}

// Keyed by the exact text and kept until the connection closes, so values belong in parameters,
// not in the SQL. Two Statements on the same text share one handle and must not be in use
// together.
Status Connection::Prepare(const std::string& sql, sqlite3_stmt** out) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    *out = it->second;
    return Status::OK();
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) return Error(rc, "prepare");
  cache_.emplace(sql, stmt);
  *out = stmt;
  return Status::OK();
}

Status Connection::Error(int rc, const std::string& what) const {
  // Reads the connection's latest error, so call this before any other SQLite call on it.
  const std::string msg = what + ": " + sqlite3_errmsg(db_);
  if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
    return Status::DuplicateKey(msg);
  }
  return Status::IOError(msg);
}

Statement::Statement(Connection& conn, const std::string& sql) : conn_(conn) {
  status_ = conn.Prepare(sql, &stmt_);
}

Statement::~Statement() {
  // Null when preparing failed. The reset ends the statement's hold on its read snapshot, and
  // clearing drops pointers left by BindBlob.
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

void Statement::Bind(int index, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull: sqlite3_bind_null(stmt_, index); break;
    case Value::Kind::kInt: sqlite3_bind_int64(stmt_, index, v.i); break;
    case Value::Kind::kReal: sqlite3_bind_double(stmt_, index, v.d); break;
    case Value::Kind::kText:
      // Copied: a Value is often a temporary.
      sqlite3_bind_text64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case Value::Kind::kBlob:
      sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
      break;
  }
}

void Statement::BindBlob(int index, const std::string& bytes) {
  // The caller keeps bytes alive until the statement has run (SQLITE_STATIC: no copy of a
  // document of several MiB).
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC);
}

Status Statement::Step(bool* row) {
  if (!status_.ok()) return status_;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    *row = true;
    return Status::OK();
  }
  *row = false;
  if (rc == SQLITE_DONE) return Status::OK();
  return conn_.Error(rc, "step");
}

Status Statement::Run() {
  bool row = true;
  while (row) {
    if (Status s = Step(&row); !s.ok()) return s;
  }
  return Status::OK();
}

// The view is good until the next step or reset. SQL NULL and an empty blob both give an empty
// view; Type tells them apart.
std::string_view Statement::Bytes(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

Status Pool::Acquire(Lease* out) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !idle_.empty() || open_ < max_open_; });
  if (!idle_.empty()) {
    // The last one returned goes out first, with its statement cache already filled.
    std::unique_ptr<Connection> conn = std::move(idle_.back());
    idle_.pop_back();
    *out = Lease(this, std::move(conn));
    return Status::OK();
  }
  // The slot is claimed under the lock and the slow open happens outside it. With a limit of 4 and
  // 3 open, one of two threads takes the slot and the other waits.
  ++open_;
  lock.unlock();
  std::unique_ptr<Connection> conn;
  Status s = Connection::Open(path_, &conn);
  if (!s.ok()) {
    std::lock_guard<std::mutex> relock(mu_);
    // Gives the slot back and wakes a waiter, which could otherwise sleep on with room free.
    --open_;
    cv_.notify_one();
    return s;
  }
  *out = Lease(this, std::move(conn));
  return Status::OK();
}

// open_ stays as it is, since it counts idle and leased connections alike. A transaction left open
// would pass to the next user, so end it before dropping the lease.
void Pool::Release(std::unique_ptr<Connection> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(std::move(conn));
  cv_.notify_one();
}

std::string Quote(const std::string& identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    // An inner quote is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace velmora::store::sqlite
