/*
 * Builds statement text whose placeholders callers bind by position. Queries over key lists go
 * through KeyListQuery, which sizes both the text and the values with Bucket so that their numbers
 * agree; the other builders return text alone. Side tables refer to collection rows by rid with no
 * foreign key, so a write to one table needs its matching statements on the others.
 */
#include "store/embedded_sql.h"

#include <algorithm>

namespace velmora::store::embedded {

using sqlite::Quote;
using sqlite::Value;

namespace {

// A query over keys[first, first + n): head + " " + InList(bucket) + tail.
SqlQuery KeyListQuery(const std::string& head, const std::vector<Value>& keys, size_t first, size_t n,
                      const std::string& tail = "") {
  // Three keys a, b, c give "IN (?,?,?,?)" with a, b, c, c bound.
  return SqlQuery{head + " " + InList(Bucket(n)) + tail, PaddedKeys(keys, first, n)};
}

}  // namespace

size_t Bucket(size_t n) {
  // As kMaxInList is itself a power of two, lists within it never round past it and take only ten
  // sizes, 1 to 512.
  size_t b = 1;
  while (b < n) b <<= 1;
  return b;
}

std::string InList(size_t n) {
  std::string out = "IN (";
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out + ")";
}

std::vector<Value> PaddedKeys(const std::vector<Value>& keys, size_t first, size_t n) {
  const size_t bucket = Bucket(n);
  std::vector<Value> out;
  out.reserve(bucket);
  // Repeating the last key is harmless because IN only tests membership. With n = 0 the
  // subtraction would wrap and keys[first] would still be read.
  for (size_t i = 0; i < bucket; ++i) out.push_back(keys[first + std::min(i, n - 1)]);
  return out;
}

std::string CreateCollectionTableSql(const std::string& table) {
  // id has no declared type, so SQLite stores keys as bound and text "1" stays distinct from the
  // number 1. rid aliases the rowid, which lets InsertRow take it from sqlite3_last_insert_rowid.
  return "CREATE TABLE " + Quote(table) + "(rid INTEGER PRIMARY KEY, id NOT NULL UNIQUE, doc BLOB NOT NULL)";
}

std::string InsertRowSql(const std::string& table) {
  return "INSERT INTO " + Quote(table) + "(id, doc) VALUES(?, ?)";
}

std::string UpdateRowSql(const std::string& table) {
  return "UPDATE " + Quote(table) + " SET doc = ? WHERE rid = ?";
}

std::string DeleteRowSql(const std::string& table) { return "DELETE FROM " + Quote(table) + " WHERE rid = ?"; }

std::string KeyColumns(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? ", k" : "k") + std::to_string(i);
  return out;
}

std::vector<std::string> CreateIndexTableSql(const std::string& index_table, size_t n, bool unique) {
  // A row may own several entries, so the rid index is not unique. SQLite's UNIQUE index lets null
  // keys repeat, so clashes among those need NullKeyClashSql.
  const std::string cols = KeyColumns(n);
  return {
      "CREATE TABLE " + Quote(index_table) + "(" + cols + ", rid INTEGER NOT NULL)",
      std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + Quote(index_table + "_k") + " ON " +
          Quote(index_table) + "(" + cols + ")",
      "CREATE INDEX " + Quote(index_table + "_r") + " ON " + Quote(index_table) + "(rid)",
  };
}

std::string InsertIndexEntrySql(const std::string& index_table, size_t n) {
  std::string sql = "INSERT INTO " + Quote(index_table) + "(" + KeyColumns(n) + ", rid) VALUES(";
  for (size_t i = 0; i <= n; ++i) sql += i ? ",?" : "?";
  return sql + ")";
}

std::string NullKeyClashSql(const std::string& index_table, size_t n) {
  std::string sql = "SELECT 1 FROM " + Quote(index_table) + " WHERE ";
  for (size_t i = 0; i < n; ++i) sql += "k" + std::to_string(i) + " IS ? AND ";
  // Leaving out the row's own rid keeps its other entries from counting as a clash.
  return sql + "rid <> ? LIMIT 1";
}

std::string DeleteIndexEntriesSql(const std::string& index_table) {
  return "DELETE FROM " + Quote(index_table) + " WHERE rid = ?";
}

std::string AllRowsSql(const std::string& table) { return "SELECT rid, doc FROM " + Quote(table) + " ORDER BY rid"; }

std::string RowByRidSql(const std::string& table) { return "SELECT rid, doc FROM " + Quote(table) + " WHERE rid = ?"; }

SqlQuery RowsWithIdsQuery(const std::string& table, const std::vector<Value>& keys, size_t first, size_t n) {
  return KeyListQuery("SELECT rid, doc FROM " + Quote(table) + " WHERE id", keys, first, n);
}

SqlQuery RowsWithIndexKeysQuery(const std::string& table, const std::string& index_table,
                                const std::vector<Value>& keys) {
  // The tail closes the subquery's parenthesis. Filtering through IN yields a row once even when
  // several of its entries match, where a join would repeat it.
  return KeyListQuery("SELECT rid, doc FROM " + Quote(table) + " WHERE rid IN (SELECT rid FROM " +
                          Quote(index_table) + " WHERE k0",
                      keys, 0, keys.size(), ") ORDER BY rid");
}

SqlQuery RidsWithIndexKeysQuery(const std::string& index_table, const std::vector<Value>& keys, size_t first,
                                size_t n) {
  return KeyListQuery("SELECT rid FROM " + Quote(index_table) + " WHERE k0", keys, first, n);
}

std::string RowsInIndexOrderSql(const std::string& table, const std::string& index_table, bool descending) {
  // CROSS JOIN makes SQLite keep the side table as the outer loop, so its key index can supply the
  // order without a sort.
  return "SELECT x.rid, m.doc FROM " + Quote(index_table) + " x CROSS JOIN " + Quote(table) +
         " m ON m.rid = x.rid ORDER BY x.k0 " + (descending ? "DESC" : "ASC");
}

std::string RowsMissingFromIndexSql(const std::string& table, const std::string& index_table) {
  return "SELECT m.rid, m.doc FROM " + Quote(table) + " m WHERE NOT EXISTS (SELECT 1 FROM " + Quote(index_table) +
         " x WHERE x.rid = m.rid) ORDER BY m.rid";
}

std::string CountAllSql(const std::string& table) { return "SELECT count(*) FROM " + Quote(table); }

// max over an empty table is null, hence coalesce. Deleted rows leave gaps, so the result can
// exceed the true count.
std::string MaxRidSql(const std::string& table) { return "SELECT coalesce(max(rid), 0) FROM " + Quote(table); }

SqlQuery CountIdsQuery(const std::string& table, const std::vector<Value>& keys) {
  return KeyListQuery("SELECT count(*) FROM " + Quote(table) + " WHERE id", keys, 0, keys.size());
}

SqlQuery CountIndexEntriesQuery(const std::string& index_table, const std::vector<Value>& keys) {
  return KeyListQuery("SELECT count(*) FROM " + Quote(index_table) + " WHERE k0", keys, 0, keys.size());
}

SqlQuery CountIndexedRowsQuery(const std::string& index_table, const std::vector<Value>& keys) {
  // A row with entries a and b, looked up by both keys, counts once here but twice in
  // CountIndexEntriesQuery.
  return KeyListQuery("SELECT count(DISTINCT rid) FROM " + Quote(index_table) + " WHERE k0", keys, 0, keys.size());
}

}  // namespace velmora::store::embedded
