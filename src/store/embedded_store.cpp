// The embedded backend's face: each DocumentStore operation checks its arguments, opens one
// transaction and hands the work to the parts that do it:
//
//   embedded_catalog   collections and indexes known to the file, their tables
//   embedded_index     index side tables: keys of a document, entries, building an index
//   embedded_plan      which index or "_id" lookup serves a selector, and at what cost
//   embedded_executor  running a plan: candidate rows, the C++ check, sort/skip/limit
//   embedded_rows      inserting, updating and deleting rows with their index entries
//   embedded_sql       the SQL text; embedded_codec the bytes of documents and keys
#include "store/embedded_store.h"

#include <functional>
#include <mutex>

#include "store/embedded_catalog.h"
#include "store/embedded_executor.h"
#include "store/embedded_index.h"
#include "store/embedded_rows.h"
#include "store/query.h"
#include "store/sqlite_db.h"

namespace velmora::store {

using nlohmann::json;
using sqlite::Connection;

namespace {

// Most connections a store opens (the worker pool is smaller than this).
constexpr size_t kMaxConnections = 32;

}  // namespace

struct EmbeddedStore::Impl {
  explicit Impl(std::string p) : path(std::move(p)), pool(path, kMaxConnections) {}

  std::string path;
  sqlite::Pool pool;
  // One writer at a time inside this process; other processes wait on SQLite's lock.
  std::mutex write_mu;
  embedded::CatalogCache catalog;

  Status Init() {
    std::lock_guard<std::mutex> wl(write_mu);
    sqlite::Pool::Lease lease;
    if (Status s = pool.Acquire(&lease); !s.ok()) return s;
    return embedded::CreateCatalogTables(*lease);
  }

  // Runs fn in a read transaction (one snapshot).
  Status Read(const std::function<Status(Connection&, const embedded::Catalog&)>& fn) {
    sqlite::Pool::Lease lease;
    if (Status s = pool.Acquire(&lease); !s.ok()) return s;
    if (Status s = lease->Run("BEGIN"); !s.ok()) return s;
    std::shared_ptr<const embedded::Catalog> cat;
    Status s = catalog.Current(*lease, &cat);
    if (s.ok()) s = fn(*lease, *cat);
    Status end = lease->Run(s.ok() ? "COMMIT" : "ROLLBACK");
    return s.ok() ? end : s;
  }

  // Runs fn in a write transaction: committed when fn answers OK, rolled back otherwise.
  // fn gets a private copy of the catalog that it may extend with new tables.
  Status Write(const std::function<Status(Connection&, embedded::Catalog&)>& fn) {
    std::lock_guard<std::mutex> wl(write_mu);
    sqlite::Pool::Lease lease;
    if (Status s = pool.Acquire(&lease); !s.ok()) return s;
    if (Status s = lease->Run("BEGIN IMMEDIATE"); !s.ok()) return s;
    std::shared_ptr<const embedded::Catalog> cat;
    Status s = catalog.Current(*lease, &cat);
    embedded::Catalog work;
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
  if (!embedded::ValidCollectionName(collection)) return Status::InvalidArgument("invalid collection name");
  std::vector<embedded::NewRow> rows(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    if (Status s = embedded::PrepareRow(docs[i], &rows[i]); !s.ok()) return s;
  }
  return impl_->Write([&](Connection& c, embedded::Catalog& cat) {
    const embedded::CollMeta* meta = nullptr;
    if (Status s = embedded::EnsureCollection(c, cat, collection, &meta); !s.ok()) return s;
    for (const embedded::NewRow& row : rows) {
      if (Status s = embedded::InsertRow(c, *meta, row); !s.ok()) return s;
    }
    return Status::OK();
  });
}

Status EmbeddedStore::DoRemove(const std::string& collection, const Document& selector, bool just_one,
                               int64_t* removed) {
  *removed = 0;
  if (Status s = ValidateSelector(selector); !s.ok()) return s;
  return impl_->Write([&](Connection& c, embedded::Catalog& cat) {
    const embedded::CollMeta* meta = cat.Find(collection);
    if (meta == nullptr) return Status::OK();
    std::vector<embedded::Row> rows;
    if (Status s = embedded::ReadRows(c, *meta, selector, "", 0, just_one ? 1 : 0, &rows); !s.ok()) return s;
    for (const embedded::Row& r : rows) {
      if (Status s = embedded::DeleteRow(c, *meta, r.rid); !s.ok()) return s;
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
  return impl_->Write([&](Connection& c, embedded::Catalog& cat) {
    const embedded::CollMeta* meta = cat.Find(collection);
    if (meta == nullptr) return Status::OK();
    std::vector<embedded::Row> rows;
    if (Status s = embedded::ReadRows(c, *meta, selector, "", 0, multi ? 0 : 1, &rows); !s.ok()) return s;
    for (const embedded::Row& r : rows) {
      if (Status s = embedded::UpdateRow(c, *meta, r, update); !s.ok()) return s;
    }
    *matched = static_cast<int64_t>(rows.size());
    return Status::OK();
  });
}

Status EmbeddedStore::DoEnsureIndex(const std::string& collection, const IndexSpec& index) {
  if (!embedded::ValidCollectionName(collection)) return Status::InvalidArgument("invalid collection name");
  const std::string name = index.EffectiveName();
  return impl_->Write([&](Connection& c, embedded::Catalog& cat) {
    const embedded::CollMeta* meta = nullptr;
    if (Status s = embedded::EnsureCollection(c, cat, collection, &meta); !s.ok()) return s;
    switch (embedded::MatchExistingIndex(*meta, name, index)) {
      case embedded::IndexMatch::kSame: return Status::OK();
      case embedded::IndexMatch::kConflict:
        return Status::InvalidArgument("index " + name + " already exists with different options");
      case embedded::IndexMatch::kNew: break;
    }
    return embedded::CreateIndex(c, cat, *meta, name, index);
  });
}

Status EmbeddedStore::DoFind(const std::string& collection, const Document& selector, const FindOptions& options,
                             std::vector<Document>* out) {
  if (Status s = ValidateSelector(selector); !s.ok()) return s;
  return impl_->Read([&](Connection& c, const embedded::Catalog& cat) {
    const embedded::CollMeta* meta = cat.Find(collection);
    if (meta == nullptr) return Status::OK();
    std::vector<embedded::Row> rows;
    if (Status s = embedded::ReadRows(c, *meta, selector, options.sort, options.skip, options.limit, &rows);
        !s.ok()) {
      return s;
    }
    for (embedded::Row& r : rows) {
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
  return impl_->Read([&](Connection& c, const embedded::Catalog& cat) {
    const embedded::CollMeta* meta = cat.Find(collection);
    if (meta == nullptr) return Status::OK();
    return embedded::CountRows(c, *meta, selector, count);
  });
}

}  // namespace velmora::store
