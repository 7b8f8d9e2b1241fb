// EmbeddedStore: the document store kept in one SQLite file on this machine (the default).
//
// Each collection is a table of (row id, "_id", document as MessagePack); each index is a
// side table of (key values, row id) with an SQLite index over the keys, UNIQUE for unique
// indexes, so a clash is refused by SQLite inside the writing transaction. Writes run in
// one transaction each (WAL, synchronous=FULL: an acknowledged write survives a crash or
// power loss); reads see one consistent snapshot. Filters are answered through the "_id"
// column or an index where one serves (equality, $in, and sorting by an indexed field)
// and are checked in C++ in every case. No text of a filter or document ever becomes SQL:
// values are bound parameters, table names are made by the store.
#pragma once

#include <memory>
#include <string>

#include "store/document_store.h"

namespace velmora::store {

class EmbeddedStore final : public DocumentStore {
 public:
  // Opens the database file at path, creating it (not its folder) when missing, and sets
  // *out. The store keeps a small pool of connections, one per concurrently calling
  // thread. Several stores (or processes) may open the same file; writes are serialised.
  static Status Open(const std::string& path, std::shared_ptr<EmbeddedStore>* out);

  ~EmbeddedStore() override;
  EmbeddedStore(const EmbeddedStore&) = delete;
  EmbeddedStore& operator=(const EmbeddedStore&) = delete;

  const std::string& path() const;

  // Inserts every document in one transaction (bulk loading, seeding): all of them or, on
  // the first failure (e.g. DuplicateKey), none.
  Status InsertMany(const std::string& collection, const std::vector<Document>& docs);

 protected:
  Status DoInsert(const std::string& collection, const Document& doc) override;
  Status DoRemove(const std::string& collection, const Document& selector, bool just_one,
                  int64_t* removed) override;
  Status DoUpdate(const std::string& collection, const Document& selector, const Document& update,
                  bool multi, int64_t* matched) override;
  Status DoEnsureIndex(const std::string& collection, const IndexSpec& index) override;
  Status DoFind(const std::string& collection, const Document& selector, const FindOptions& options,
                std::vector<Document>* out) override;
  Status DoCount(const std::string& collection, const Document& selector, int64_t* count) override;

 private:
  struct Impl;
  explicit EmbeddedStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::store
