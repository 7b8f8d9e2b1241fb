// The SQL text of the embedded store: every statement that names a collection table, an index
// side table or a number of placeholders is made here, from names the store made itself.
// Values never become text: they travel as bound parameters (SqlQuery::params).
//
// Lists of keys go into "IN (?, ...)" lists of at most kMaxInList placeholders; the count is
// rounded up to a power of two and the list padded with its last key, so that few distinct
// texts reach a connection's statement cache. Everything here is pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/sqlite_db.h"
#include "util/status.h"

namespace velmora::store::embedded {

using util::Status;

// Most parameters one IN (...) list takes; longer lists run in several statements.
inline constexpr size_t kMaxInList = 512;

// A statement's text and the values bound to its parameters, numbered from 1 in order.
struct SqlQuery {
  std::string sql;
  std::vector<sqlite::Value> params;
};

// The placeholder count for a list of n keys: the smallest power of two >= n (1 for 0).
size_t Bucket(size_t n);

// "IN (?,?,...)" with n placeholders.
std::string InList(size_t n);

// keys[first, first + n) padded with keys[first + n - 1] to Bucket(n) values. n >= 1.
std::vector<sqlite::Value> PaddedKeys(const std::vector<sqlite::Value>& keys, size_t first, size_t n);

// Calls fn(first, n) for consecutive slices of keys of at most kMaxInList keys each, stopping
// at the first failure, which it returns.
template <typename Fn>
Status ForEachInListChunk(const std::vector<sqlite::Value>& keys, Fn fn) {
  for (size_t first = 0; first < keys.size(); first += kMaxInList) {
    const size_t n = keys.size() - first < kMaxInList ? keys.size() - first : kMaxInList;
    if (Status s = fn(first, n); !s.ok()) return s;
  }
  return Status::OK();
}

// ---- collection tables: (rid INTEGER PRIMARY KEY, id UNIQUE, doc BLOB) --------------------

std::string CreateCollectionTableSql(const std::string& table);
std::string InsertRowSql(const std::string& table);  // (id, doc)
std::string UpdateRowSql(const std::string& table);  // doc, rid
std::string DeleteRowSql(const std::string& table);  // rid

// ---- index side tables: (k0 .. kN-1, rid), an index over the keys and one over rid -------

// "k0, k1, ..." for n key columns.
std::string KeyColumns(size_t n);
// The statements that make an index side table of n key columns (the key index UNIQUE when
// unique), in the order they run.
std::vector<std::string> CreateIndexTableSql(const std::string& index_table, size_t n, bool unique);
std::string InsertIndexEntrySql(const std::string& index_table, size_t n);  // k0..kN-1, rid
// Finds another row's entry equal to a key holding nulls ("IS" compares nulls as equal):
// k0..kN-1, then the row's own rid.
std::string NullKeyClashSql(const std::string& index_table, size_t n);
std::string DeleteIndexEntriesSql(const std::string& index_table);  // rid

// ---- reads: each answers (rid, doc) rows ---------------------------------------------------

// Every row in row order.
std::string AllRowsSql(const std::string& table);
// The row with one rid (parameter 1).
std::string RowByRidSql(const std::string& table);
// Rows whose "_id" key is one of keys[first, first + n).
SqlQuery RowsWithIdsQuery(const std::string& table, const std::vector<sqlite::Value>& keys, size_t first,
                          size_t n);
// Rows with an entry among keys (at most kMaxInList) in the first key column, in row order.
SqlQuery RowsWithIndexKeysQuery(const std::string& table, const std::string& index_table,
                                const std::vector<sqlite::Value>& keys);
// Only the rids (one column) of entries whose first key is one of keys[first, first + n).
SqlQuery RidsWithIndexKeysQuery(const std::string& index_table, const std::vector<sqlite::Value>& keys,
                                size_t first, size_t n);
// Rows in the order of the index's first key column; a row appears once per entry.
std::string RowsInIndexOrderSql(const std::string& table, const std::string& index_table, bool descending);
// Rows without any entry in the index (documents a sparse index leaves out), in row order.
std::string RowsMissingFromIndexSql(const std::string& table, const std::string& index_table);

// ---- counts: each answers one integer --------------------------------------------------

std::string CountAllSql(const std::string& table);
// The highest rid in use (0 for an empty table): an upper bound of the row count.
std::string MaxRidSql(const std::string& table);
// Rows whose "_id" key is one of keys (at most kMaxInList).
SqlQuery CountIdsQuery(const std::string& table, const std::vector<sqlite::Value>& keys);
// Entries whose first key is one of keys (at most kMaxInList); a row counts once per entry.
SqlQuery CountIndexEntriesQuery(const std::string& index_table, const std::vector<sqlite::Value>& keys);
// Distinct rows with an entry whose first key is one of keys (at most kMaxInList).
SqlQuery CountIndexedRowsQuery(const std::string& index_table, const std::vector<sqlite::Value>& keys);

}  // namespace velmora::store::embedded
