// Row writes of the embedded store: inserting, rewriting and deleting one row of a collection
// table together with its entries in every index of the collection, and applying an update
// (store/query.h's ApplyUpdate) to a stored row. Each runs inside the caller's write
// transaction, so a failure half-way is rolled back with everything else the call did.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "store/embedded_catalog.h"
#include "store/embedded_executor.h"
#include "store/sqlite_db.h"

namespace velmora::store::embedded {

// A document checked and encoded for insertion, before any transaction begins.
struct NewRow {
  nlohmann::json doc;  // with its "_id"
  sqlite::Value id;    // the "_id" column's key
  std::string body;    // the row bytes
};

// *out for doc: a store-made "_id" (NewDocumentId) when doc has none. InvalidArgument when
// doc is not an object, its "_id" is null or an array, or it cannot be encoded.
Status PrepareRow(const nlohmann::json& doc, NewRow* out);

// Inserts row into meta's table and every index of meta. DuplicateKey (naming the "_id_"
// index or the index that clashed) when a key is taken.
Status InsertRow(sqlite::Connection& c, const CollMeta& meta, const NewRow& row);

// Deletes row rid and its index entries.
Status DeleteRow(sqlite::Connection& c, const CollMeta& meta, int64_t rid);

// Applies update to the stored row: the changed document replaces the row's bytes, and the
// entries of each index whose keys changed are replaced. A row the update leaves equal is
// not written. Errors of ApplyUpdate (InvalidArgument, NotSupported) or DuplicateKey.
Status UpdateRow(sqlite::Connection& c, const CollMeta& meta, const Row& row, const nlohmann::json& update);

}  // namespace velmora::store::embedded
