#include "store/embedded_store.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_set>

#include "store/query.h"
#include "store/sqlite_db.h"

namespace velmora::store {

using nlohmann::json;
using sqlite::Connection;
using sqlite::Quote;
using sqlite::Statement;
using sqlite::Value;

namespace {

// Most parameters one IN (...) list takes; longer lists run in several statements.
constexpr size_t kMaxInList = 512;
// Most connections a store opens (the worker pool is smaller than this).
constexpr size_t kMaxConnections = 32;

// Key bytes of non-scalar values sort after text in SQLite; the first byte orders the kinds
// as CompareValues does: documents < arrays < binary < booleans.
constexpr char kKeyObject = 0x03, kKeyArray = 0x04, kKeyBinary = 0x05, kKeyBool = 0x08;

// The SQL form of a value inside an index key or the "_id" column. Values equal under
// CompareValues get equal keys for every scalar kind (1 and 1.0 both become the integer 1),
// and SQLite's order of keys follows CompareValues across kinds.
Value KeyOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return Value::Null();
    case json::value_t::string: return Value::Text(v.get<std::string>());
    case json::value_t::number_integer: return Value::Int(v.get<int64_t>());
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value::Int(static_cast<int64_t>(u));
      return Value::Real(static_cast<double>(u));
    }
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return Value::Null();
      if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return Value::Int(static_cast<int64_t>(d));
      return Value::Real(d);
    }
    case json::value_t::boolean: return Value::Blob(std::string{kKeyBool, static_cast<char>(v.get<bool>())});
    case json::value_t::binary: {
      const auto& b = v.get_binary();
      std::string bytes{kKeyBinary, static_cast<char>(b.has_subtype() ? b.subtype() : 0)};
      bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
      return Value::Blob(std::move(bytes));
    }
    case json::value_t::object:
    case json::value_t::array: {
      std::vector<uint8_t> packed = json::to_msgpack(v);
      std::string bytes(1, v.is_object() ? kKeyObject : kKeyArray);
      bytes.append(packed.begin(), packed.end());
      return Value::Blob(std::move(bytes));
    }
  }
  return Value::Null();
}

// A value an index lookup can serve exactly: equality on it matches the same documents as
// the index rows holding its key.
bool Indexable(const json& v) { return v.is_string() || v.is_boolean() || (v.is_number() && KeyOf(v).kind != Value::Kind::kNull); }

// The values a condition asks an index for: equality with one indexable value, or $in
// with a non-empty list of them. Empty when the condition cannot use an index.
std::vector<Value> LookupKeys(const json& cond) {
  std::vector<Value> keys;
  if (cond.is_object() && cond.size() == 1 && cond.contains("$in")) {
    const json& list = cond["$in"];
    if (!list.is_array() || list.empty()) return {};
    for (const json& v : list) {
      if (!Indexable(v)) return {};
      keys.push_back(KeyOf(v));
    }
    return keys;
  }
  if (Indexable(cond)) keys.push_back(KeyOf(cond));
  return keys;
}

bool ValidCollectionName(const std::string& name) {
  return !name.empty() && name.size() <= 200 && name.find('\0') == std::string::npos &&
         name.find('$') == std::string::npos;
}

// Table names are made by the store: a prefix, a number and the collection's letters.
std::string TableName(int64_t seq, const std::string& collection) {
  std::string out = "c" + std::to_string(seq) + "_";
  for (char c : collection) {
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  }
  return out;
}

std::string KeyPath(const std::string& key) { return !key.empty() && key[0] == '-' ? key.substr(1) : key; }

json SpecToJson(const IndexSpec& spec) {
  return json{{"keys", spec.keys}, {"unique", spec.unique}, {"sparse", spec.sparse}};
}

struct IndexMeta {
  std::string name;
  std::string table;  // side table: k0 .. kN-1, rid
  IndexSpec spec;
  std::vector<std::string> paths;
};

struct CollMeta {
  std::string name;
  std::string table;  // rid INTEGER PRIMARY KEY, id UNIQUE, doc BLOB
  std::vector<IndexMeta> indexes;
};

struct Catalog {
  int64_t schema_version = -1;
  std::map<std::string, std::shared_ptr<const CollMeta>> colls;
  const CollMeta* Find(const std::string& name) const {
    auto it = colls.find(name);
    return it == colls.end() ? nullptr : it->second.get();
  }
};

struct Row {
  int64_t rid = 0;
  json doc;
};

Status Decode(std::string_view bytes, json* out) {
  try {
    *out = json::from_msgpack(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {
    return Status::IOError(std::string("stored document cannot be read: ") + e.what());
  }
  if (!out->is_object()) return Status::IOError("stored document is not an object");
  return Status::OK();
}

Status Encode(const json& doc, std::string* out) {
  try {
    std::vector<uint8_t> packed = json::to_msgpack(doc);
    out->assign(packed.begin(), packed.end());
  } catch (const json::exception& e) {
    return Status::InvalidArgument(std::string("document cannot be stored: ") + e.what());
  }
  return Status::OK();
}

// "IN (?, ?, ...)" with n placeholders.
std::string InList(size_t n) {
  std::string out = "IN (";
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out + ")";
}

// Placeholder counts are rounded up to a power of two (the list padded with its last
// value) so few distinct statements reach the cache.
size_t Bucket(size_t n) {
  size_t b = 1;
  while (b < n) b <<= 1;
  return b;
}

// Splits keys into chunks that fit one IN list; calls fn(first, count, bucket).
template <typename Fn>
Status ForEachChunk(const std::vector<Value>& keys, Fn fn) {
  for (size_t first = 0; first < keys.size(); first += kMaxInList) {
    size_t n = std::min(kMaxInList, keys.size() - first);
    if (Status s = fn(first, n, Bucket(n)); !s.ok()) return s;
  }
  return Status::OK();
}

void BindChunk(Statement& st, int first_param, const std::vector<Value>& keys, size_t first, size_t n,
               size_t bucket) {
  for (size_t i = 0; i < bucket; ++i) {
    st.Bind(first_param + static_cast<int>(i), keys[first + std::min(i, n - 1)]);
  }
}

std::string DuplicateMessage(const std::string& coll, const std::string& index) {
  return "E11000 duplicate key error collection: " + coll + " index: " + index;
}

}  // namespace

struct EmbeddedStore::Impl {
  explicit Impl(std::string p) : path(std::move(p)), pool(path, kMaxConnections) {}

  std::string path;
  sqlite::Pool pool;
  // One writer at a time inside this process; other processes wait on SQLite's lock.
  std::mutex write_mu;
  std::mutex catalog_mu;
  std::shared_ptr<const Catalog> catalog = std::make_shared<Catalog>();

  // ---- catalog -------------------------------------------------------------------------

  Status LoadCatalog(Connection& c, int64_t version, std::shared_ptr<const Catalog>* out) {
    auto cat = std::make_shared<Catalog>();
    cat->schema_version = version;
    {
      Statement st(c, "SELECT name, tbl FROM _velmora_collections");
      bool row = false;
      while (true) {
        if (Status s = st.Step(&row); !s.ok()) return s;
        if (!row) break;
        auto meta = std::make_shared<CollMeta>();
        meta->name = std::string(st.Bytes(0));
        meta->table = std::string(st.Bytes(1));
        cat->colls[meta->name] = meta;
      }
    }
    Statement st(c, "SELECT collection, name, tbl, spec FROM _velmora_indexes ORDER BY rowid");
    bool row = false;
    while (true) {
      if (Status s = st.Step(&row); !s.ok()) return s;
      if (!row) break;
      auto it = cat->colls.find(std::string(st.Bytes(0)));
      if (it == cat->colls.end()) continue;
      IndexMeta idx;
      idx.name = std::string(st.Bytes(1));
      idx.table = std::string(st.Bytes(2));
      json spec = json::parse(st.Bytes(3), nullptr, false);
      if (spec.is_discarded()) return Status::IOError("index description of " + idx.name + " cannot be read");
      idx.spec.name = idx.name;
      idx.spec.keys = spec.value("keys", std::vector<std::string>{});
      idx.spec.unique = spec.value("unique", false);
      idx.spec.sparse = spec.value("sparse", false);
      for (const std::string& k : idx.spec.keys) idx.paths.push_back(KeyPath(k));
      auto meta = std::make_shared<CollMeta>(*it->second);
      meta->indexes.push_back(std::move(idx));
      it->second = meta;
    }
    *out = std::move(cat);
    return Status::OK();
  }

  // The catalog as of the connection's current transaction: reloaded when the schema
  // changed since it was last read (by this store, another store or another process).
  Status CurrentCatalog(Connection& c, std::shared_ptr<const Catalog>* out) {
    int64_t version = 0;
    {
      Statement st(c, "PRAGMA schema_version");
      bool row = false;
      if (Status s = st.Step(&row); !s.ok()) return s;
      version = row ? st.Int(0) : 0;
    }
    {
      std::lock_guard<std::mutex> lock(catalog_mu);
      if (catalog->schema_version == version) {
        *out = catalog;
        return Status::OK();
      }
    }
    std::shared_ptr<const Catalog> fresh;
    if (Status s = LoadCatalog(c, version, &fresh); !s.ok()) return s;
    std::lock_guard<std::mutex> lock(catalog_mu);
    catalog = fresh;
    *out = fresh;
    return Status::OK();
  }

  // ---- transactions --------------------------------------------------------------------

  // Runs fn in a read transaction (one snapshot).
  Status Read(const std::function<Status(Connection&, const Catalog&)>& fn) {
    sqlite::Pool::Lease lease;
    if (Status s = pool.Acquire(&lease); !s.ok()) return s;
    if (Status s = lease->Run("BEGIN"); !s.ok()) return s;
    std::shared_ptr<const Catalog> cat;
    Status s = CurrentCatalog(*lease, &cat);
    if (s.ok()) s = fn(*lease, *cat);
    Status end = lease->Run(s.ok() ? "COMMIT" : "ROLLBACK");
    return s.ok() ? end : s;
  }

  // Runs fn in a write transaction: committed when fn answers OK, rolled back otherwise.
  // fn gets a private copy of the catalog that it may extend with new tables.
  Status Write(const std::function<Status(Connection&, Catalog&)>& fn) {
    std::lock_guard<std::mutex> wl(write_mu);
    sqlite::Pool::Lease lease;
    if (Status s = pool.Acquire(&lease); !s.ok()) return s;
    if (Status s = lease->Run("BEGIN IMMEDIATE"); !s.ok()) return s;
    std::shared_ptr<const Catalog> cat;
    Status s = CurrentCatalog(*lease, &cat);
    Catalog work;
    if (s.ok()) {
      work = *cat;
      s = fn(*lease, work);
    }
    if (!s.ok()) {
      lease->Run("ROLLBACK");
      return s;
    }
    if (Status c = lease->Run("COMMIT"); !c.ok()) {
      lease->Run("ROLLBACK");
      return c;
    }
    return Status::OK();
  }

  Status Init() {
    std::lock_guard<std::mutex> wl(write_mu);
    sqlite::Pool::Lease lease;
    if (Status s = pool.Acquire(&lease); !s.ok()) return s;
    // IF NOT EXISTS: a second store or process may be opening the same file.
    for (const char* sql : {
             "CREATE TABLE IF NOT EXISTS _velmora_collections("
             "name TEXT PRIMARY KEY, tbl TEXT NOT NULL UNIQUE)",
             "CREATE TABLE IF NOT EXISTS _velmora_indexes("
             "collection TEXT NOT NULL, name TEXT NOT NULL, tbl TEXT NOT NULL UNIQUE, "
             "spec TEXT NOT NULL, PRIMARY KEY(collection, name))",
         }) {
      if (Status s = lease->Exec(sql); !s.ok()) return s;
    }
    return Status::OK();
  }

  // ---- schema --------------------------------------------------------------------------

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
      seq = st.Int(0) + 1;
    }
    auto meta = std::make_shared<CollMeta>();
    meta->name = name;
    meta->table = TableName(seq, name);
    if (Status s = c.Exec("CREATE TABLE " + Quote(meta->table) +
                          "(rid INTEGER PRIMARY KEY, id NOT NULL UNIQUE, doc BLOB NOT NULL)");
        !s.ok()) {
      return s;
    }
    Statement st(c, "INSERT INTO _velmora_collections(name, tbl) VALUES(?, ?)");
    st.Bind(1, Value::Text(name));
    st.Bind(2, Value::Text(meta->table));
    if (Status s = st.Run(); !s.ok()) return s;
    cat.colls[name] = meta;
    *out = meta.get();
    return Status::OK();
  }

  // ---- index entries -------------------------------------------------------------------

  // The key rows of doc in idx: one per combination of the values at each key path (arrays
  // contribute each element). Nothing for a sparse index when every key field is missing.
  static Status IndexKeys(const IndexMeta& idx, const json& doc, std::vector<std::vector<Value>>* out) {
    out->clear();
    std::vector<std::vector<Value>> per_key;
    bool any_present = false, multi = false;
    for (const std::string& path : idx.paths) {
      std::vector<const json*> values = PathValues(doc, path, /*with_arrays=*/false);
      std::vector<Value> keys;
      for (const json* v : values) {
        Value k = KeyOf(*v);
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
      }
      if (keys.empty()) {
        keys.push_back(Value::Null());
      } else {
        any_present = true;
      }
      if (keys.size() > 1) {
        if (multi) return Status::InvalidArgument("cannot index parallel arrays in index " + idx.name);
        multi = true;
      }
      per_key.push_back(std::move(keys));
    }
    if (idx.spec.sparse && !any_present) return Status::OK();
    out->push_back({});
    for (const std::vector<Value>& choices : per_key) {
      std::vector<std::vector<Value>> next;
      for (const auto& prefix : *out) {
        for (const Value& v : choices) {
          next.push_back(prefix);
          next.back().push_back(v);
        }
      }
      *out = std::move(next);
    }
    return Status::OK();
  }

  static std::string KeyColumns(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? ", k" : "k") + std::to_string(i);
    return out;
  }

  Status AddEntries(Connection& c, const CollMeta& meta, const IndexMeta& idx, int64_t rid, const json& doc) {
    std::vector<std::vector<Value>> rows;
    if (Status s = IndexKeys(idx, doc, &rows); !s.ok()) return s;
    const size_t n = idx.paths.size();
    for (const std::vector<Value>& key : rows) {
      // SQLite lets NULLs repeat in a UNIQUE index; a missing or null field is one value for
      // the store, so such keys are checked here (writes are serialised, so this is exact).
      if (idx.spec.unique && std::any_of(key.begin(), key.end(), [](const Value& v) { return v.kind == Value::Kind::kNull; })) {
        std::string sql = "SELECT 1 FROM " + Quote(idx.table) + " WHERE ";
        for (size_t i = 0; i < n; ++i) sql += "k" + std::to_string(i) + " IS ? AND ";
        sql += "rid <> ? LIMIT 1";
        Statement st(c, sql);
        for (size_t i = 0; i < n; ++i) st.Bind(static_cast<int>(i + 1), key[i]);
        st.BindInt(static_cast<int>(n + 1), rid);
        bool row = false;
        if (Status s = st.Step(&row); !s.ok()) return s;
        if (row) return Status::DuplicateKey(DuplicateMessage(meta.name, idx.name));
      }
      std::string sql = "INSERT INTO " + Quote(idx.table) + "(" + KeyColumns(n) + ", rid) VALUES(";
      for (size_t i = 0; i <= n; ++i) sql += i ? ",?" : "?";
      sql += ")";
      Statement st(c, sql);
      for (size_t i = 0; i < n; ++i) st.Bind(static_cast<int>(i + 1), key[i]);
      st.BindInt(static_cast<int>(n + 1), rid);
      if (Status s = st.Run(); !s.ok()) {
        return s.IsDuplicateKey() ? Status::DuplicateKey(DuplicateMessage(meta.name, idx.name)) : s;
      }
    }
    return Status::OK();
  }

  Status DropEntries(Connection& c, const IndexMeta& idx, int64_t rid) {
    Statement st(c, "DELETE FROM " + Quote(idx.table) + " WHERE rid = ?");
    st.BindInt(1, rid);
    return st.Run();
  }

  // ---- reading -------------------------------------------------------------------------

  // Calls visit(rid, document bytes) for candidate rows; visit answers false to stop.
  using Visit = std::function<Status(int64_t rid, std::string_view bytes, bool* more)>;

  static Status RunVisit(Statement& st, const Visit& visit, int rid_col, int doc_col) {
    bool row = false, more = true;
    while (more) {
      if (Status s = st.Step(&row); !s.ok()) return s;
      if (!row) break;
      if (Status s = visit(st.Int(rid_col), st.Bytes(doc_col), &more); !s.ok()) return s;
    }
    return Status::OK();
  }

  // Rows whose "_id" is one of keys, in row order.
  Status VisitIds(Connection& c, const CollMeta& meta, const std::vector<Value>& keys, const Visit& visit) {
    std::vector<std::pair<int64_t, std::string>> rows;
    Status s = ForEachChunk(keys, [&](size_t first, size_t n, size_t bucket) {
      Statement st(c, "SELECT rid, doc FROM " + Quote(meta.table) + " WHERE id " + InList(bucket));
      BindChunk(st, 1, keys, first, n, bucket);
      return RunVisit(st, [&](int64_t rid, std::string_view bytes, bool*) {
        rows.emplace_back(rid, std::string(bytes));
        return Status::OK();
      }, 0, 1);
    });
    if (!s.ok()) return s;
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    rows.erase(std::unique(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first == b.first; }), rows.end());
    bool more = true;
    for (const auto& [rid, bytes] : rows) {
      if (Status v = visit(rid, bytes, &more); !v.ok()) return v;
      if (!more) break;
    }
    return Status::OK();
  }

  // Rows with a key of idx's first field among keys, in row order.
  Status VisitIndexed(Connection& c, const CollMeta& meta, const IndexMeta& idx, const std::vector<Value>& keys,
                      const Visit& visit) {
    if (keys.size() <= kMaxInList) {
      const size_t bucket = Bucket(keys.size());
      Statement st(c, "SELECT rid, doc FROM " + Quote(meta.table) + " WHERE rid IN (SELECT rid FROM " +
                          Quote(idx.table) + " WHERE k0 " + InList(bucket) + ") ORDER BY rid");
      BindChunk(st, 1, keys, 0, keys.size(), bucket);
      return RunVisit(st, visit, 0, 1);
    }
    std::vector<int64_t> rids;
    Status s = ForEachChunk(keys, [&](size_t first, size_t n, size_t bucket) {
      Statement st(c, "SELECT rid FROM " + Quote(idx.table) + " WHERE k0 " + InList(bucket));
      BindChunk(st, 1, keys, first, n, bucket);
      bool row = false;
      while (true) {
        if (Status e = st.Step(&row); !e.ok()) return e;
        if (!row) return Status::OK();
        rids.push_back(st.Int(0));
      }
    });
    if (!s.ok()) return s;
    std::sort(rids.begin(), rids.end());
    rids.erase(std::unique(rids.begin(), rids.end()), rids.end());
    Statement st(c, "SELECT rid, doc FROM " + Quote(meta.table) + " WHERE rid = ?");
    bool more = true;
    for (int64_t rid : rids) {
      st.Reset();
      st.BindInt(1, rid);
      bool row = false;
      if (Status e = st.Step(&row); !e.ok()) return e;
      if (row) {
        if (Status v = visit(st.Int(0), st.Bytes(1), &more); !v.ok()) return v;
      }
      if (!more) break;
    }
    return Status::OK();
  }

  Status VisitAll(Connection& c, const CollMeta& meta, const Visit& visit) {
    Statement st(c, "SELECT rid, doc FROM " + Quote(meta.table) + " ORDER BY rid");
    return RunVisit(st, visit, 0, 1);
  }

  // Rows in the order of idx's first key (documents missing from a sparse index take the
  // place of null: first ascending, last descending). A document with several keys comes
  // at its first one, which is its smallest ascending and its largest descending.
  Status VisitSorted(Connection& c, const CollMeta& meta, const IndexMeta& idx, bool descending,
                     const Visit& visit) {
    std::unordered_set<int64_t> seen;
    bool stopped = false;
    auto once = [&](int64_t rid, std::string_view bytes, bool* more) -> Status {
      if (!seen.insert(rid).second) return Status::OK();
      Status s = visit(rid, bytes, more);
      stopped = !*more;
      return s;
    };
    auto absent = [&]() -> Status {
      if (!idx.spec.sparse || stopped) return Status::OK();
      Statement st(c, "SELECT m.rid, m.doc FROM " + Quote(meta.table) + " m WHERE NOT EXISTS (SELECT 1 FROM " +
                          Quote(idx.table) + " x WHERE x.rid = m.rid) ORDER BY m.rid");
      return RunVisit(st, once, 0, 1);
    };
    if (!descending) {
      if (Status s = absent(); !s.ok() || stopped) return s;
    }
    {
      Statement st(c, "SELECT x.rid, m.doc FROM " + Quote(idx.table) + " x CROSS JOIN " + Quote(meta.table) +
                          " m ON m.rid = x.rid ORDER BY x.k0 " + (descending ? "DESC" : "ASC"));
      if (Status s = RunVisit(st, once, 0, 1); !s.ok() || stopped) return s;
    }
    return descending ? absent() : Status::OK();
  }

  Status ScalarQuery(Connection& c, const std::string& sql, const std::vector<Value>& params, int64_t* out) {
    Statement st(c, sql);
    for (size_t i = 0; i < params.size(); ++i) st.Bind(static_cast<int>(i + 1), params[i]);
    bool row = false;
    if (Status s = st.Step(&row); !s.ok()) return s;
    *out = row ? st.Int(0) : 0;
    return Status::OK();
  }

  // An index whose first key is path (unique ones preferred).
  static const IndexMeta* IndexOn(const CollMeta& meta, const std::string& path) {
    const IndexMeta* best = nullptr;
    for (const IndexMeta& idx : meta.indexes) {
      if (idx.paths.front() != path) continue;
      if (best == nullptr || (idx.spec.unique && !best->spec.unique)) best = &idx;
    }
    return best;
  }

  struct Lookup {
    const IndexMeta* index = nullptr;  // null: the "_id" column
    std::vector<Value> keys;
    bool whole_selector = false;       // the lookup alone decides a match
  };

  // The best lookup a selector allows: "_id" first, then a unique index, then any index.
  static bool FindLookup(const CollMeta& meta, const json& selector, Lookup* out) {
    if (!selector.is_object()) return false;
    bool found = false;
    for (auto it = selector.begin(); it != selector.end(); ++it) {
      std::vector<Value> keys = LookupKeys(it.value());
      if (keys.empty()) continue;
      if (it.key() == "_id") {
        out->index = nullptr;
        out->keys = std::move(keys);
        out->whole_selector = selector.size() == 1;
        return true;
      }
      const IndexMeta* idx = IndexOn(meta, it.key());
      if (idx == nullptr) continue;
      if (!found || (idx->spec.unique && !out->index->spec.unique)) {
        out->index = idx;
        out->keys = std::move(keys);
        out->whole_selector = selector.size() == 1;
        found = true;
      }
    }
    return found;
  }

  // The matching rows of meta in the order and window asked for.
  Status Select(Connection& c, const CollMeta& meta, const json& selector, const std::string& sort,
                int64_t skip, int64_t limit, std::vector<Row>* out) {
    const bool sorted = !sort.empty();
    const SortKey key = SortKey::Parse(sort);
    Lookup lookup;
    const bool have_lookup = FindLookup(meta, selector, &lookup);
    const IndexMeta* sort_index = sorted ? IndexOn(meta, key.path) : nullptr;

    // Walking the sort index reads about (skip + limit) * N / hits documents; looking up
    // and sorting reads the hits. Pick the smaller (an "_id" lookup always wins).
    bool walk = sort_index != nullptr && limit > 0;
    if (walk && have_lookup) {
      if (lookup.index == nullptr) {
        walk = false;
      } else {
        int64_t hits = 0, total = 0;
        if (lookup.keys.size() <= kMaxInList) {
          const size_t bucket = Bucket(lookup.keys.size());
          std::vector<Value> params;
          for (size_t i = 0; i < bucket; ++i) params.push_back(lookup.keys[std::min(i, lookup.keys.size() - 1)]);
          if (Status s = ScalarQuery(c, "SELECT count(*) FROM " + Quote(lookup.index->table) + " WHERE k0 " + InList(bucket), params, &hits); !s.ok()) return s;
        } else {
          hits = std::numeric_limits<int64_t>::max() / 4;
        }
        if (Status s = ScalarQuery(c, "SELECT coalesce(max(rid), 0) FROM " + Quote(meta.table), {}, &total); !s.ok()) return s;
        const double walk_cost = (static_cast<double>(skip) + static_cast<double>(limit)) * static_cast<double>(total) / std::max<double>(1, static_cast<double>(hits));
        walk = walk_cost < static_cast<double>(hits);
      }
    }

    // A condition that needs a string value (equality, or $in over strings only) can only
    // hold for a document whose stored bytes contain that string: MessagePack keeps strings
    // verbatim. Rows without it are skipped before the costly decoding.
    std::vector<std::vector<std::string>> needles;
    if (selector.is_object()) {
      for (auto it = selector.begin(); it != selector.end(); ++it) {
        const json& cond = it.value();
        std::vector<std::string> alternatives;
        if (cond.is_string()) {
          alternatives.push_back(cond.get<std::string>());
        } else if (cond.is_object() && cond.size() == 1 && cond.contains("$in") && cond["$in"].is_array() &&
                   !cond["$in"].empty()) {
          for (const json& v : cond["$in"]) {
            if (!v.is_string()) {
              alternatives.clear();
              break;
            }
            alternatives.push_back(v.get<std::string>());
          }
        }
        if (!alternatives.empty()) needles.push_back(std::move(alternatives));
      }
    }
    auto may_match = [&](std::string_view bytes) {
      for (const auto& alternatives : needles) {
        if (std::none_of(alternatives.begin(), alternatives.end(),
                         [&](const std::string& n) { return bytes.find(n) != std::string_view::npos; })) {
          return false;
        }
      }
      return true;
    };

    // Without a sort (or walking the sort index) the window can be cut while reading.
    const bool stream = !sorted || walk;
    int64_t to_skip = stream ? skip : 0;
    std::vector<Row> rows;
    Visit visit = [&](int64_t rid, std::string_view bytes, bool* more) -> Status {
      if (!may_match(bytes)) return Status::OK();
      json doc;
      if (Status s = Decode(bytes, &doc); !s.ok()) return s;
      if (!Matches(doc, selector)) return Status::OK();
      if (to_skip > 0) {
        --to_skip;
        return Status::OK();
      }
      rows.push_back(Row{rid, std::move(doc)});
      if (stream && limit > 0 && static_cast<int64_t>(rows.size()) >= limit) *more = false;
      return Status::OK();
    };
    Status s;
    if (walk) {
      s = VisitSorted(c, meta, *sort_index, key.descending, visit);
    } else if (have_lookup && lookup.index == nullptr) {
      s = VisitIds(c, meta, lookup.keys, visit);
    } else if (have_lookup) {
      s = VisitIndexed(c, meta, *lookup.index, lookup.keys, visit);
    } else {
      s = VisitAll(c, meta, visit);
    }
    if (!s.ok()) return s;
    if (!stream) {
      std::vector<std::pair<json, size_t>> keys;
      keys.reserve(rows.size());
      for (size_t i = 0; i < rows.size(); ++i) keys.emplace_back(SortValue(rows[i].doc, key), i);
      std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        int cmp = CompareValues(a.first, b.first);
        return key.descending ? cmp > 0 : cmp < 0;
      });
      std::vector<Row> ordered;
      const size_t begin = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(rows.size())));
      size_t end = rows.size();
      if (limit > 0) end = std::min(end, begin + static_cast<size_t>(limit));
      for (size_t i = begin; i < end; ++i) ordered.push_back(std::move(rows[keys[i].second]));
      rows = std::move(ordered);
    }
    *out = std::move(rows);
    return Status::OK();
  }
};

EmbeddedStore::EmbeddedStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EmbeddedStore::~EmbeddedStore() = default;

const std::string& EmbeddedStore::path() const { return impl_->path; }

Status EmbeddedStore::Open(const std::string& path, std::shared_ptr<EmbeddedStore>* out) {
  if (sqlite3_threadsafe() == 0) return Status::NotSupported("SQLite was built without thread support");
  auto impl = std::make_unique<Impl>(path);
  if (Status s = impl->Init(); !s.ok()) return s;
  out->reset(new EmbeddedStore(std::move(impl)));
  return Status::OK();
}

Status EmbeddedStore::DoInsert(const std::string& collection, const Document& doc) {
  return InsertMany(collection, std::vector<Document>{doc});
}

Status EmbeddedStore::InsertMany(const std::string& collection, const std::vector<Document>& docs) {
  if (!ValidCollectionName(collection)) return Status::InvalidArgument("invalid collection name");
  struct Prepared {
    json doc;
    Value id;
    std::string body;
  };
  std::vector<Prepared> rows;
  rows.reserve(docs.size());
  for (const Document& doc : docs) {
    if (!doc.is_object()) return Status::InvalidArgument("a document must be an object");
    Prepared p{doc, Value(), std::string()};
    auto id = p.doc.find("_id");
    if (id == p.doc.end()) {
      p.doc["_id"] = NewDocumentId();
    } else if (id->is_null() || id->is_array()) {
      return Status::InvalidArgument("\"_id\" must not be null or an array");
    }
    p.id = KeyOf(p.doc["_id"]);
    if (Status s = Encode(p.doc, &p.body); !s.ok()) return s;
    rows.push_back(std::move(p));
  }
  return impl_->Write([&](Connection& c, Catalog& cat) {
    const CollMeta* meta = cat.Find(collection);
    if (meta == nullptr) {
      if (Status s = impl_->EnsureCollection(c, cat, collection, &meta); !s.ok()) return s;
    }
    for (const Prepared& p : rows) {
      {
        Statement st(c, "INSERT INTO " + Quote(meta->table) + "(id, doc) VALUES(?, ?)");
        st.Bind(1, p.id);
        st.BindBlob(2, p.body);
        if (Status s = st.Run(); !s.ok()) {
          return s.IsDuplicateKey() ? Status::DuplicateKey(DuplicateMessage(collection, "_id_")) : s;
        }
      }
      const int64_t rid = sqlite3_last_insert_rowid(c.db());
      for (const IndexMeta& idx : meta->indexes) {
        if (Status s = impl_->AddEntries(c, *meta, idx, rid, p.doc); !s.ok()) return s;
      }
    }
    return Status::OK();
  });
}

Status EmbeddedStore::DoRemove(const std::string& collection, const Document& selector, bool just_one,
                               int64_t* removed) {
  *removed = 0;
  if (Status s = ValidateSelector(selector); !s.ok()) return s;
  return impl_->Write([&](Connection& c, Catalog& cat) {
    const CollMeta* meta = cat.Find(collection);
    if (meta == nullptr) return Status::OK();
    std::vector<Row> rows;
    if (Status s = impl_->Select(c, *meta, selector, "", 0, just_one ? 1 : 0, &rows); !s.ok()) return s;
    Statement del(c, "DELETE FROM " + Quote(meta->table) + " WHERE rid = ?");
    for (const Row& r : rows) {
      del.Reset();
      del.BindInt(1, r.rid);
      if (Status s = del.Run(); !s.ok()) return s;
      for (const IndexMeta& idx : meta->indexes) {
        if (Status s = impl_->DropEntries(c, idx, r.rid); !s.ok()) return s;
      }
    }
    *removed = static_cast<int64_t>(rows.size());
    return Status::OK();
  });
}

Status EmbeddedStore::DoUpdate(const std::string& collection, const Document& selector, const Document& update,
                               bool multi, int64_t* matched) {
  *matched = 0;
  if (Status s = ValidateSelector(selector); !s.ok()) return s;
  bool operators = false;
  if (Status s = IsOperatorUpdate(update, &operators); !s.ok()) return s;
  return impl_->Write([&](Connection& c, Catalog& cat) {
    const CollMeta* meta = cat.Find(collection);
    if (meta == nullptr) return Status::OK();
    std::vector<Row> rows;
    if (Status s = impl_->Select(c, *meta, selector, "", 0, multi ? 0 : 1, &rows); !s.ok()) return s;
    for (const Row& r : rows) {
      json changed = r.doc;
      if (Status s = ApplyUpdate(&changed, update); !s.ok()) return s;
      if (changed == r.doc) continue;
      std::string body;
      if (Status s = Encode(changed, &body); !s.ok()) return s;
      {
        Statement st(c, "UPDATE " + Quote(meta->table) + " SET doc = ? WHERE rid = ?");
        st.BindBlob(1, body);
        st.BindInt(2, r.rid);
        if (Status s = st.Run(); !s.ok()) return s;
      }
      for (const IndexMeta& idx : meta->indexes) {
        std::vector<std::vector<Value>> before, after;
        if (Status s = Impl::IndexKeys(idx, r.doc, &before); !s.ok()) return s;
        if (Status s = Impl::IndexKeys(idx, changed, &after); !s.ok()) return s;
        if (before == after) continue;
        if (Status s = impl_->DropEntries(c, idx, r.rid); !s.ok()) return s;
        if (Status s = impl_->AddEntries(c, *meta, idx, r.rid, changed); !s.ok()) return s;
      }
    }
    *matched = static_cast<int64_t>(rows.size());
    return Status::OK();
  });
}

Status EmbeddedStore::DoEnsureIndex(const std::string& collection, const IndexSpec& index) {
  if (!ValidCollectionName(collection)) return Status::InvalidArgument("invalid collection name");
  const std::string name = index.EffectiveName();
  return impl_->Write([&](Connection& c, Catalog& cat) {
    const CollMeta* meta = nullptr;
    if (Status s = impl_->EnsureCollection(c, cat, collection, &meta); !s.ok()) return s;
    for (const IndexMeta& idx : meta->indexes) {
      const bool same = idx.spec.keys == index.keys && idx.spec.unique == index.unique &&
                        idx.spec.sparse == index.sparse;
      if (idx.name == name) {
        return same ? Status::OK()
                    : Status::InvalidArgument("index " + name + " already exists with different options");
      }
      if (same) return Status::OK();  // the same index under another name
    }
    IndexMeta idx;
    idx.name = name;
    idx.spec = index;
    idx.spec.name = name;
    for (const std::string& k : index.keys) idx.paths.push_back(KeyPath(k));
    int64_t seq = 0;
    if (Status s = impl_->ScalarQuery(c, "SELECT coalesce(max(rowid), 0) + 1 FROM _velmora_indexes", {}, &seq); !s.ok()) return s;
    idx.table = meta->table + "_i" + std::to_string(seq);
    const std::string cols = Impl::KeyColumns(idx.paths.size());
    for (const std::string& sql : {
             "CREATE TABLE " + Quote(idx.table) + "(" + cols + ", rid INTEGER NOT NULL)",
             std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + Quote(idx.table + "_k") +
                 " ON " + Quote(idx.table) + "(" + cols + ")",
             "CREATE INDEX " + Quote(idx.table + "_r") + " ON " + Quote(idx.table) + "(rid)",
         }) {
      if (Status s = c.Exec(sql); !s.ok()) return s;
    }
    {
      Statement st(c, "INSERT INTO _velmora_indexes(collection, name, tbl, spec) VALUES(?, ?, ?, ?)");
      st.Bind(1, Value::Text(collection));
      st.Bind(2, Value::Text(name));
      st.Bind(3, Value::Text(idx.table));
      st.Bind(4, Value::Text(SpecToJson(index).dump()));
      if (Status s = st.Run(); !s.ok()) return s;
    }
    // Entries for the documents already stored.
    Statement all(c, "SELECT rid, doc FROM " + Quote(meta->table) + " ORDER BY rid");
    Status s = Impl::RunVisit(all, [&](int64_t rid, std::string_view bytes, bool*) {
      json doc;
      if (Status d = Decode(bytes, &doc); !d.ok()) return d;
      return impl_->AddEntries(c, *meta, idx, rid, doc);
    }, 0, 1);
    if (!s.ok()) return s;
    auto updated = std::make_shared<CollMeta>(*meta);
    updated->indexes.push_back(std::move(idx));
    cat.colls[collection] = updated;
    return Status::OK();
  });
}

Status EmbeddedStore::DoFind(const std::string& collection, const Document& selector, const FindOptions& options,
                             std::vector<Document>* out) {
  if (Status s = ValidateSelector(selector); !s.ok()) return s;
  return impl_->Read([&](Connection& c, const Catalog& cat) {
    const CollMeta* meta = cat.Find(collection);
    if (meta == nullptr) return Status::OK();
    std::vector<Row> rows;
    if (Status s = impl_->Select(c, *meta, selector, options.sort, options.skip, options.limit, &rows); !s.ok()) return s;
    for (Row& r : rows) {
      if (options.id_only) {
        json only = json::object();
        if (auto it = r.doc.find("_id"); it != r.doc.end()) only["_id"] = *it;
        out->push_back(std::move(only));
      } else {
        out->push_back(std::move(r.doc));
      }
    }
    return Status::OK();
  });
}

Status EmbeddedStore::DoCount(const std::string& collection, const Document& selector, int64_t* count) {
  if (Status s = ValidateSelector(selector); !s.ok()) return s;
  return impl_->Read([&](Connection& c, const Catalog& cat) {
    const CollMeta* meta = cat.Find(collection);
    if (meta == nullptr) return Status::OK();
    if (selector.is_null() || selector.empty()) {
      return impl_->ScalarQuery(c, "SELECT count(*) FROM " + Quote(meta->table), {}, count);
    }
    Impl::Lookup lookup;
    if (Impl::FindLookup(*meta, selector, &lookup) && lookup.whole_selector && lookup.keys.size() <= kMaxInList) {
      // One indexed condition decides alone: count the distinct rows holding a wanted key.
      const size_t bucket = Bucket(lookup.keys.size());
      std::vector<Value> params;
      for (size_t i = 0; i < bucket; ++i) params.push_back(lookup.keys[std::min(i, lookup.keys.size() - 1)]);
      if (lookup.index == nullptr) {
        return impl_->ScalarQuery(c, "SELECT count(*) FROM " + Quote(meta->table) + " WHERE id " + InList(bucket), params, count);
      }
      return impl_->ScalarQuery(c, "SELECT count(DISTINCT rid) FROM " + Quote(lookup.index->table) + " WHERE k0 " + InList(bucket), params, count);
    }
    std::vector<Row> rows;
    if (Status s = impl_->Select(c, *meta, selector, "", 0, 0, &rows); !s.ok()) return s;
    *count = static_cast<int64_t>(rows.size());
    return Status::OK();
  });
}

}  // namespace velmora::store
