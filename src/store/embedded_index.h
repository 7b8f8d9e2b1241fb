// Index side tables of the embedded store: the key rows a document gives an index, keeping
// those entries in step with a row, and building a new index over the rows already stored.
//
// An index is a side table of (k0 .. kN-1, rid) with an SQLite index over the key columns,
// UNIQUE for a unique index, so a clash is refused by SQLite inside the writing transaction.
// A document holding an array at a key field gets one entry per element ("multikey"); a
// sparse index has no entry for a document missing every key field.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "store/embedded_catalog.h"
#include "store/sqlite_db.h"

namespace velmora::store::embedded {

// One entry's key: a value per key field of the index.
using IndexKey = std::vector<sqlite::Value>;

// The keys doc gives idx in *out: one per combination of the values at each key path (an
// array contributes each distinct element; a missing field is null). Empty for a sparse
// index when every key field is missing. InvalidArgument when two key fields both hold
// arrays of several values. Pure.
Status IndexKeys(const IndexMeta& idx, const nlohmann::json& doc, std::vector<IndexKey>* out);

// The DuplicateKey message for a clash in the named index of a collection ("_id_" for the
// "_id" column), in the form callers of either backend see.
std::string DuplicateMessage(const std::string& collection, const std::string& index);

// Adds the entries of doc, stored at row rid, to idx of meta. DuplicateKey when a unique
// index already holds one of the keys for another row (a missing or null field counts as
// one value, as it does for the other backend).
Status AddEntries(sqlite::Connection& c, const CollMeta& meta, const IndexMeta& idx, int64_t rid,
                  const nlohmann::json& doc);

// Removes every entry of row rid from idx.
Status DropEntries(sqlite::Connection& c, const IndexMeta& idx, int64_t rid);

// Brings idx's entries for row rid from document before to after; nothing is written when
// both give the same keys. Errors as AddEntries.
Status ReplaceEntries(sqlite::Connection& c, const CollMeta& meta, const IndexMeta& idx, int64_t rid,
                      const nlohmann::json& before, const nlohmann::json& after);

// How an asked-for index relates to the indexes a collection has.
enum class IndexMatch {
  kNew,       // nothing like it: make it
  kSame,      // an index with these keys and flags exists (under this name or another)
  kConflict,  // an index of this name exists with other keys or flags
};
// Pure: compares name and spec with every index of meta.
IndexMatch MatchExistingIndex(const CollMeta& meta, const std::string& name, const IndexSpec& spec);

// Makes the index called name over spec for collection meta inside the caller's write
// transaction: its side table, its catalog row and the entries of every stored row, then
// adds it to cat (which must hold meta). DuplicateKey when a unique index meets rows that
// already clash (the caller's transaction then rolls everything back).
Status CreateIndex(sqlite::Connection& c, Catalog& cat, const CollMeta& meta, const std::string& name,
                   const IndexSpec& spec);

}  // namespace velmora::store::embedded
