// The catalog of the embedded store: which collections exist, the table each lives in and
// the indexes each has. It is kept in two tables of the database file itself
// (_velmora_collections and _velmora_indexes) so that every store and process opening the
// file sees the same collections; an in-memory copy is reloaded whenever SQLite's schema
// version moves on.
//
// A collection is a table of (rid INTEGER PRIMARY KEY, id UNIQUE, doc BLOB); its table name
// is made by the store ("c<number>_<letters of the name>"), never taken from the caller.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/document_store.h"
#include "store/sqlite_db.h"

namespace velmora::store::embedded {

// One index of a collection and the side table holding its entries.
struct IndexMeta {
  std::string name;
  std::string table;               // side table: k0 .. kN-1, rid
  IndexSpec spec;                  // spec.name == name
  std::vector<std::string> paths;  // the key fields without their direction
};

// One collection: its table and its indexes in the order they were made.
struct CollMeta {
  std::string name;
  std::string table;
  std::vector<IndexMeta> indexes;
};

// Every collection as of one schema version. Shared read-only between threads once built; a
// write transaction works on its own copy.
struct Catalog {
  int64_t schema_version = -1;
  std::map<std::string, std::shared_ptr<const CollMeta>> colls;

  // The collection called name, or null. Valid while this catalog holds it.
  const CollMeta* Find(const std::string& name) const;
};

// Whether name may name a collection: 1 to 200 bytes, no NUL and no "$".
bool ValidCollectionName(const std::string& name);

// The table name of the seq-th collection: "c<seq>_" and the name's letters, digits and
// underscores (anything else becomes "_").
std::string TableName(int64_t seq, const std::string& collection);

// The field of an index key without its direction ("-name" -> "name").
std::string KeyPath(const std::string& key);

// The description of an index called name with side table table (paths from spec's keys).
IndexMeta MakeIndexMeta(const std::string& name, const std::string& table, const IndexSpec& spec);

// Creates the two catalog tables unless they exist (a second store or process may be
// opening the same file at the same time).
Status CreateCatalogTables(sqlite::Connection& c);

// The catalog as stored, tagged with version, in *out.
Status LoadCatalog(sqlite::Connection& c, int64_t version, std::shared_ptr<const Catalog>* out);

// The collection called name in cat, making its table and catalog row (inside the caller's
// write transaction) when it does not exist yet. *out stays valid while cat is unchanged.
Status EnsureCollection(sqlite::Connection& c, Catalog& cat, const std::string& name, const CollMeta** out);

// The number for the next index side table (one more than any index made so far).
Status NextIndexNumber(sqlite::Connection& c, int64_t* out);

// Stores the catalog row of idx, an index of collection (inside a write transaction).
Status RecordIndex(sqlite::Connection& c, const std::string& collection, const IndexMeta& idx);

// Replaces collection's entry in cat by a copy that also holds idx. Pointers to the old
// entry obtained from cat become invalid.
void AddIndexToCatalog(Catalog& cat, const std::string& collection, IndexMeta idx);

// The latest catalog a store has seen, shared between its threads. Thread-safe.
class CatalogCache {
 public:
  // The catalog as of c's current transaction in *out: the cached one while the schema
  // version is unchanged, else reloaded (another store or process may have changed it).
  Status Current(sqlite::Connection& c, std::shared_ptr<const Catalog>* out);

 private:
  std::mutex mu_;
  std::shared_ptr<const Catalog> catalog_ = std::make_shared<Catalog>();
};

}  // namespace velmora::store::embedded
