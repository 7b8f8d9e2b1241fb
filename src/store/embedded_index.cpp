/*
 * Keeps the side tables of indexes in step with the documents. IndexKeys works out which keys a
 * document gives an index; AddEntries, ReplaceEntries and CreateIndex all rely on it, so old rows
 * and new ones are indexed alike. Uniqueness rests on the side table's UNIQUE index for keys
 * without a null and on a separate query for keys with one. Nothing here undoes a partial write,
 * so callers must write inside a transaction and roll it back on failure.
 */
#include "store/embedded_index.h"

#include <algorithm>

#include "store/embedded_codec.h"
#include "store/embedded_executor.h"
#include "store/embedded_sql.h"
#include "store/query.h"

namespace velmora::store::embedded {

using nlohmann::json;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::Value;

namespace {

// The distinct keys of the values at path in doc, in the order first met.
std::vector<Value> DistinctKeysAt(const json& doc, const std::string& path) {
  std::vector<Value> keys;
  for (const json* v : PathValues(doc, path, /*with_arrays=*/false)) {
    Value k = KeyOf(*v);
    // An array [1, 1.0] gives one key, since KeyOf maps both to the integer 1. Two entries would
    // make the row clash with itself in a unique index.
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  }
  return keys;
}

bool HoldsNull(const IndexKey& key) {
  return std::any_of(key.begin(), key.end(), [](const Value& v) { return v.kind == Value::Kind::kNull; });
}

// SQLite lets NULLs repeat in a UNIQUE index; a missing or null field is one value for the
// store, so a key holding one is looked for here (writes are serialised, so this is exact).
Status CheckNullKeyClash(Connection& c, const CollMeta& meta, const IndexMeta& idx, int64_t rid,
                         const IndexKey& key) {
  const size_t n = idx.paths.size();
  Statement st(c, NullKeyClashSql(idx.table, n));
  for (size_t i = 0; i < n; ++i) st.Bind(static_cast<int>(i + 1), key[i]);
  st.BindInt(static_cast<int>(n + 1), rid);
  bool row = false;
  if (Status s = st.Step(&row); !s.ok()) return s;
  return row ? Status::DuplicateKey(DuplicateMessage(meta.name, idx.name)) : Status::OK();
}

}  // namespace

Status IndexKeys(const IndexMeta& idx, const json& doc, std::vector<IndexKey>* out) {
  out->clear();
  std::vector<std::vector<Value>> per_key;
  bool any_present = false, multi = false;
  for (const std::string& path : idx.paths) {
    std::vector<Value> keys = DistinctKeysAt(doc, path);
    if (keys.empty()) {
      keys.push_back(Value::Null());
    } else {
      any_present = true;
    }
    if (keys.size() > 1) {
      // {a: [1, 2], b: [3, 4]} is refused, but {a: [1, 1], b: [3, 4]} passes, as the repeated 1
      // leaves a with a single key.
      if (multi) return Status::InvalidArgument("cannot index parallel arrays in index " + idx.name);
      multi = true;
    }
    per_key.push_back(std::move(keys));
  }
  if (idx.spec.sparse && !any_present) return Status::OK();
  // At most one field has several values, so the combinations are that field's values.
  out->push_back({});
  // For {a: [1, 2], b: 5} the list grows from one empty key to [1], [2] and then to [1, 5], [2,
  // 5]. Without the empty key to start from, no keys would come out at all.
  for (const std::vector<Value>& choices : per_key) {
    std::vector<IndexKey> next;
    for (const IndexKey& prefix : *out) {
      for (const Value& v : choices) {
        next.push_back(prefix);
        next.back().push_back(v);
      }
    }
    *out = std::move(next);
  }
  return Status::OK();
}

std::string DuplicateMessage(const std::string& collection, const std::string& index) {
  return "E11000 duplicate key error collection: " + collection + " index: " + index;
}

Status AddEntries(Connection& c, const CollMeta& meta, const IndexMeta& idx, int64_t rid, const json& doc) {
  std::vector<IndexKey> keys;
  if (Status s = IndexKeys(idx, doc, &keys); !s.ok()) return s;
  const size_t n = idx.paths.size();
  for (const IndexKey& key : keys) {
    // Has to come before the insert, which would accept a second key holding a null.
    if (idx.spec.unique && HoldsNull(key)) {
      if (Status s = CheckNullKeyClash(c, meta, idx, rid, key); !s.ok()) return s;
    }
    Statement st(c, InsertIndexEntrySql(idx.table, n));
    for (size_t i = 0; i < n; ++i) st.Bind(static_cast<int>(i + 1), key[i]);
    st.BindInt(static_cast<int>(n + 1), rid);
    if (Status s = st.Run(); !s.ok()) {
      return s.IsDuplicateKey() ? Status::DuplicateKey(DuplicateMessage(meta.name, idx.name)) : s;
    }
  }
  return Status::OK();
}

Status DropEntries(Connection& c, const IndexMeta& idx, int64_t rid) {
  Statement st(c, DeleteIndexEntriesSql(idx.table));
  st.BindInt(1, rid);
  return st.Run();
}

Status ReplaceEntries(Connection& c, const CollMeta& meta, const IndexMeta& idx, int64_t rid, const json& before,
                      const json& after) {
  std::vector<IndexKey> old_keys, new_keys;
  if (Status s = IndexKeys(idx, before, &old_keys); !s.ok()) return s;
  if (Status s = IndexKeys(idx, after, &new_keys); !s.ok()) return s;
  // Keys are compared in the order met, so [1, 2] becoming [2, 1] still rewrites the entries, to
  // the same effect.
  if (old_keys == new_keys) return Status::OK();
  // Old entries go first: when [1, 2] becomes [2, 3] under a unique index, the row's own key 2
  // would otherwise be reported as a duplicate.
  if (Status s = DropEntries(c, idx, rid); !s.ok()) return s;
  return AddEntries(c, meta, idx, rid, after);
}

IndexMatch MatchExistingIndex(const CollMeta& meta, const std::string& name, const IndexSpec& spec) {
  for (const IndexMeta& idx : meta.indexes) {
    // Keys carry their direction, so an index on "-a" is not the same as one on "a".
    const bool same = idx.spec.keys == spec.keys && idx.spec.unique == spec.unique && idx.spec.sparse == spec.sparse;
    if (idx.name == name) return same ? IndexMatch::kSame : IndexMatch::kConflict;
    if (same) return IndexMatch::kSame;  // the same index under another name
  }
  return IndexMatch::kNew;
}

Status CreateIndex(Connection& c, Catalog& cat, const CollMeta& meta, const std::string& name,
                   const IndexSpec& spec) {
  int64_t seq = 0;
  if (Status s = NextIndexNumber(c, &seq); !s.ok()) return s;
  // For table c4_users and number 7 the side table is c4_users_i7.
  IndexMeta idx = MakeIndexMeta(name, meta.table + "_i" + std::to_string(seq), spec);
  for (const std::string& sql : CreateIndexTableSql(idx.table, idx.paths.size(), spec.unique)) {
    if (Status s = c.Exec(sql); !s.ok()) return s;
  }
  if (Status s = RecordIndex(c, meta.name, idx); !s.ok()) return s;
  // Entries for the documents already stored.
  Status s = VisitAll(c, meta, [&](int64_t rid, std::string_view bytes, bool*) {
    json doc;
    if (Status d = DecodeDocument(bytes, &doc); !d.ok()) return d;
    // Takes the same path as an ordinary write, so a clash among the old rows ends the scan with
    // DuplicateKey. The inserts go to the side table, not to the table being scanned.
    return AddEntries(c, meta, idx, rid, doc);
  });
  // A failure leaves before cat is touched, so the catalog copy does not list an index that was
  // not completed.
  if (!s.ok()) return s;
  AddIndexToCatalog(cat, meta.name, std::move(idx));  // meta is not used past this point
  return Status::OK();
}

}  // namespace velmora::store::embedded
