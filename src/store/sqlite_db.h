// Thin SQLite plumbing for the embedded store: connections with a prepared-statement cache,
// statements that reset themselves, bound values, and a pool of connections. Internal to
// src/store.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/status.h"

namespace velmora::store::sqlite {

using util::Status;

// One value bound as a statement parameter.
struct Value {
  enum class Kind { kNull, kInt, kReal, kText, kBlob };
  Kind kind = Kind::kNull;
  int64_t i = 0;
  double d = 0;
  std::string bytes;  // text or blob

  static Value Null() { return Value(); }
  static Value Int(int64_t v) { Value x; x.kind = Kind::kInt; x.i = v; return x; }
  static Value Real(double v) { Value x; x.kind = Kind::kReal; x.d = v; return x; }
  static Value Text(std::string v) { Value x; x.kind = Kind::kText; x.bytes = std::move(v); return x; }
  static Value Blob(std::string v) { Value x; x.kind = Kind::kBlob; x.bytes = std::move(v); return x; }
  bool operator==(const Value& o) const {
    return kind == o.kind && i == o.i && (d == o.d || (d != d && o.d != o.d)) && bytes == o.bytes;
  }
};

// An open database handle used by one thread at a time, with its statement cache.
class Connection {
 public:
  // Opens (creating) path with the store's settings: WAL, synchronous=FULL, a busy time-out.
  static Status Open(const std::string& path, std::unique_ptr<Connection>* out);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL text made by the store (no parameters, no rows), e.g. DDL.
  Status Exec(const std::string& sql);
  // Runs one parameterless statement through the cache (BEGIN, COMMIT, ...).
  Status Run(const std::string& sql);
  // The cached statement for sql, prepared on first use; owned by the connection.
  Status Prepare(const std::string& sql, sqlite3_stmt** out);
  // A Status for a failed call: DuplicateKey for a uniqueness clash, IOError otherwise.
  Status Error(int rc, const std::string& what) const;
  sqlite3* db() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A cached statement in use; on destruction it is reset and its bindings cleared.
class Statement {
 public:
  Statement(Connection& conn, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // OK unless preparing failed.
  const Status& status() const { return status_; }
  // Parameters are numbered from 1. Bind copies the value; BindBlob does not, the caller
  // keeps bytes alive until the statement is reset.
  void Bind(int index, const Value& v);
  void BindInt(int index, int64_t v) { sqlite3_bind_int64(stmt_, index, v); }
  void BindBlob(int index, const std::string& bytes);
  // *row = true when a row is ready, false at the end.
  Status Step(bool* row);
  // Runs to completion, ignoring rows.
  Status Run();
  // Makes the statement ready to run again with new bindings.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  int Type(int col) const { return sqlite3_column_type(stmt_, col); }
  std::string_view Bytes(int col) const;

 private:
  Connection& conn_;
  sqlite3_stmt* stmt_ = nullptr;
  Status status_;
};

// A bounded pool of connections to one file; Lease hands one to the calling thread.
class Pool {
 public:
  Pool(std::string path, size_t max_open) : path_(std::move(path)), max_open_(max_open) {}

  class Lease {
   public:
    Lease() = default;
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = default;
    ~Lease() {
      if (pool_ && conn_) pool_->Release(std::move(conn_));
    }
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    Pool* pool_ = nullptr;
    std::unique_ptr<Connection> conn_;
  };

  // An idle connection, a new one while fewer than max_open exist, or waits for one.
  Status Acquire(Lease* out);

 private:
  void Release(std::unique_ptr<Connection> conn);

  const std::string path_;
  const size_t max_open_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;
};

// Double-quoted SQL identifier for a name the store made itself.
std::string Quote(const std::string& identifier);

}  // namespace velmora::store::sqlite
