/*
 * Maps collections and indexes to the SQLite tables that hold them. Two catalog tables keep the
 * mapping in the database; LoadCatalog reads both into a Catalog, and CatalogCache hands that out
 * as a shared read-only snapshot until the schema version differs. EnsureCollection and
 * AddIndexToCatalog change the Catalog they are given, while RecordIndex writes only the row.
 * CreateCatalogTables must have run before the catalog tables are read or written.
 */
#include "store/embedded_catalog.h"

#include <cctype>

#include "store/embedded_sql.h"

namespace velmora::store::embedded {

using nlohmann::json;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::Value;

namespace {

// The stored description of an index (the catalog row's "spec" column).
json SpecToJson(const IndexSpec& spec) {
  // The name is left out because it has its own column; ReadIndexes must read the same keys back.
  return json{{"keys", spec.keys}, {"unique", spec.unique}, {"sparse", spec.sparse}};
}

Status ReadCollections(Connection& c, Catalog* cat) {
  Statement st(c, "SELECT name, tbl FROM _velmora_collections");
  bool row = false;
  while (true) {
    if (Status s = st.Step(&row); !s.ok()) return s;
    if (!row) return Status::OK();
    auto meta = std::make_shared<CollMeta>();
    meta->name = std::string(st.Bytes(0));
    meta->table = std::string(st.Bytes(1));
    cat->colls[meta->name] = meta;
  }
}

Status ReadIndexes(Connection& c, Catalog* cat) {
  // Ordering by rowid gives each load the same index order.
  Statement st(c, "SELECT collection, name, tbl, spec FROM _velmora_indexes ORDER BY rowid");
  bool row = false;
  while (true) {
    if (Status s = st.Step(&row); !s.ok()) return s;
    if (!row) return Status::OK();
    const std::string collection(st.Bytes(0));
    // An index whose collection is not in the catalog has no entry to attach to and is passed
    // over.
    if (cat->Find(collection) == nullptr) continue;
    const std::string name(st.Bytes(1));
    // With exceptions off, unparsable text gives a discarded value, which is not an object, so it
    // ends in the error below instead of a throw.
    json stored = json::parse(st.Bytes(3), nullptr, /*allow_exceptions=*/false);
    if (!stored.is_object()) return Status::IOError("index description of " + name + " cannot be read");
    IndexSpec spec;
    spec.keys = stored.value("keys", std::vector<std::string>{});
    spec.unique = stored.value("unique", false);
    spec.sparse = stored.value("sparse", false);
    AddIndexToCatalog(*cat, collection, MakeIndexMeta(name, std::string(st.Bytes(2)), spec));
  }
}

}  // namespace

// The pointer is borrowed: it lasts only as long as something still holds that entry.
const CollMeta* Catalog::Find(const std::string& name) const {
  auto it = colls.find(name);
  return it == colls.end() ? nullptr : it->second.get();
}

bool ValidCollectionName(const std::string& name) {
  return !name.empty() && name.size() <= 200 && name.find('\0') == std::string::npos &&
         name.find('$') == std::string::npos;
}

// Characters that could not stand in a plain SQL name become "_", so "a.b" and "a_b" look alike;
// the number in front keeps them apart, as in "c1_a_b" and "c2_a_b".
std::string TableName(int64_t seq, const std::string& collection) {
  std::string out = "c" + std::to_string(seq) + "_";
  for (char c : collection) {
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  }
  return out;
}

std::string KeyPath(const std::string& key) { return !key.empty() && key[0] == '-' ? key.substr(1) : key; }

IndexMeta MakeIndexMeta(const std::string& name, const std::string& table, const IndexSpec& spec) {
  IndexMeta idx;
  idx.name = name;
  idx.table = table;
  idx.spec = spec;
  // With the resolved name filled in, EffectiveName on this copy returns it unchanged.
  idx.spec.name = name;
  for (const std::string& k : spec.keys) idx.paths.push_back(KeyPath(k));
  return idx;
}

Status CreateCatalogTables(Connection& c) {
  for (const char* sql : {
           "CREATE TABLE IF NOT EXISTS _velmora_collections("
           "name TEXT PRIMARY KEY, tbl TEXT NOT NULL UNIQUE)",
           "CREATE TABLE IF NOT EXISTS _velmora_indexes("
           "collection TEXT NOT NULL, name TEXT NOT NULL, tbl TEXT NOT NULL UNIQUE, "
           "spec TEXT NOT NULL, PRIMARY KEY(collection, name))",
       }) {
    if (Status s = c.Exec(sql); !s.ok()) return s;
  }
  return Status::OK();
}

Status LoadCatalog(Connection& c, int64_t version, std::shared_ptr<const Catalog>* out) {
  auto cat = std::make_shared<Catalog>();
  cat->schema_version = version;
  // Collections must come first, since ReadIndexes drops an index whose collection it cannot find.
  if (Status s = ReadCollections(c, cat.get()); !s.ok()) return s;
  if (Status s = ReadIndexes(c, cat.get()); !s.ok()) return s;
  *out = std::move(cat);
  return Status::OK();
}

Status EnsureCollection(Connection& c, Catalog& cat, const std::string& name, const CollMeta** out) {
  if (const CollMeta* m = cat.Find(name)) {
    *out = m;
    return Status::OK();
  }
  int64_t seq = 0;
  {
    Statement st(c, "SELECT count(*) FROM _velmora_collections");
    bool row = false;
    if (Status s = st.Step(&row); !s.ok()) return s;
    // With two collections recorded, the third gets number 3 and "a.b" is kept in "c3_a_b".
    seq = st.Int(0) + 1;
  }
  auto meta = std::make_shared<CollMeta>();
  meta->name = name;
  meta->table = TableName(seq, name);
  if (Status s = c.Exec(CreateCollectionTableSql(meta->table)); !s.ok()) return s;
  Statement st(c, "INSERT INTO _velmora_collections(name, tbl) VALUES(?, ?)");
  st.Bind(1, Value::Text(name));
  st.Bind(2, Value::Text(meta->table));
  if (Status s = st.Run(); !s.ok()) return s;
  // The entry is added only after the table and its row were both written, so a failure leaves cat
  // as it was.
  cat.colls[name] = meta;
  *out = meta.get();
  return Status::OK();
}

Status NextIndexNumber(Connection& c, int64_t* out) {
  // On an empty table max(rowid) is null; coalesce makes it 0, so the first number is 1.
  Statement st(c, "SELECT coalesce(max(rowid), 0) + 1 FROM _velmora_indexes");
  bool row = false;
  if (Status s = st.Step(&row); !s.ok()) return s;
  *out = row ? st.Int(0) : 0;
  return Status::OK();
}

Status RecordIndex(Connection& c, const std::string& collection, const IndexMeta& idx) {
  Statement st(c, "INSERT INTO _velmora_indexes(collection, name, tbl, spec) VALUES(?, ?, ?, ?)");
  st.Bind(1, Value::Text(collection));
  st.Bind(2, Value::Text(idx.name));
  st.Bind(3, Value::Text(idx.table));
  st.Bind(4, Value::Text(SpecToJson(idx.spec).dump()));
  return st.Run();
}

void AddIndexToCatalog(Catalog& cat, const std::string& collection, IndexMeta idx) {
  auto it = cat.colls.find(collection);
  if (it == cat.colls.end()) return;
  // Copies of a catalog can share the entry, so a changed copy replaces it and other holders keep
  // the old index list. A pointer obtained earlier from Find may dangle afterwards; look the
  // collection up again.
  auto updated = std::make_shared<CollMeta>(*it->second);
  updated->indexes.push_back(std::move(idx));
  it->second = std::move(updated);
}

Status CatalogCache::Current(Connection& c, std::shared_ptr<const Catalog>* out) {
  int64_t version = 0;
  {
    // SQLite raises this number whenever the schema changes, also through another connection, so
    // comparing it shows whether the cached catalog is out of date.
    Statement st(c, "PRAGMA schema_version");
    bool row = false;
    if (Status s = st.Step(&row); !s.ok()) return s;
    version = row ? st.Int(0) : 0;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (catalog_->schema_version == version) {
      *out = catalog_;
      return Status::OK();
    }
  }
  std::shared_ptr<const Catalog> fresh;
  // The load runs without the lock, so two threads may both load and the later store wins. Should
  // an older catalog be stored last, its version will not match on the next call and it is loaded
  // again.
  if (Status s = LoadCatalog(c, version, &fresh); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(mu_);
  catalog_ = fresh;
  *out = std::move(fresh);
  return Status::OK();
}

}  // namespace velmora::store::embedded
