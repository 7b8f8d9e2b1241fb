// The document store: every document the server keeps goes through this one interface.
//
// Documents are nlohmann::json objects with an "_id" (a string chosen by the program; the
// store makes a 24-hex-digit one when a document arrives without). Selectors and updates
// use the language described in store/query.h. Two failures are told apart everywhere:
// Status::IsNotFound() (a read that expected one document found none; an update or delete
// by id matched nothing) and Status::IsDuplicateKey() (a write broke a unique index). Any
// other failure comes back with the backend's message.
//
// Backends: EmbeddedStore (SQLite, the default) and MongoStore (a MongoDB server). A store
// is shared by every thread of the process without outside locking; each call is
// independent and the order of two concurrent writes is not defined.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/status.h"

namespace velmora::store {

using util::Status;
using Document = nlohmann::json;

// An index: key fields in order ("-" in front makes a key descending), and its flags.
// drop_dups and background are accepted for compatibility and have no effect.
struct IndexSpec {
  std::vector<std::string> keys;
  bool unique = false;
  bool drop_dups = false;
  bool background = false;
  bool sparse = false;
  // Empty: the default name, each key and its direction joined by "_" ("appId_1_name_-1").
  std::string name;

  std::string EffectiveName() const;
};

class DocumentStore {
 public:
  virtual ~DocumentStore() = default;

  // Inserts doc (an object). DuplicateKey when its "_id" or a unique index clashes.
  Status Insert(const std::string& collection, const Document& doc);

  // Removes the document with this "_id"; NotFound when there is none.
  Status Delete(const std::string& collection, const std::string& id);

  // Removes every document matching selector; matching none is success.
  Status Remove(const std::string& collection, const Document& selector);

  // Applies update to the document with this "_id"; NotFound when there is none (also for an
  // update made only of operators).
  Status Update(const std::string& collection, const std::string& id, const Document& update);

  // Applies update to one document whose field key equals value; NotFound when none does.
  Status UpdateBy(const std::string& collection, const std::string& key, const Document& value,
                  const Document& update);

  // Applies update to every document whose field key equals value; none is success. A
  // failure (e.g. DuplicateKey) on the embedded store leaves every document unchanged.
  Status UpdateAllBy(const std::string& collection, const std::string& key, const Document& value,
                     const Document& update);

  // Applies update to one document matching selector; NotFound when none does.
  Status UpdateSelfDefined(const std::string& collection, const Document& selector,
                           const Document& update);

  // Creates the index unless one of the same name exists; an existing one with other keys or
  // flags is an error. DuplicateKey when a unique index meets documents that already clash.
  Status EnsureIndex(const std::string& collection, const IndexSpec& index);

  // *exists = whether a document with this "_id" is stored; OK either way, an error only
  // when the store cannot answer (then *exists is false).
  Status CheckDoc(const std::string& collection, const std::string& id, bool* exists);

  // One query for all ids: (*found)[i] is whether ids[i] is stored, in the input's order
  // (repeated ids get the same answer; an empty list answers an empty list). On error *found
  // is left empty.
  Status CheckDocs(const std::string& collection, const std::vector<std::string>& ids,
                   std::vector<bool>* found);

  // The document with this "_id" in *out; NotFound when there is none.
  Status Get(const std::string& collection, const std::string& id, Document* out);

  // Every document whose fields equal all the given string values (the whole collection when
  // fields is absent) in *out, replacing its contents; no match gives an empty list.
  Status Find(const std::string& collection,
              const std::optional<std::map<std::string, std::string>>& fields,
              std::vector<Document>* out);

  // One document matching selector in *out; NotFound when none does.
  Status FindOne(const std::string& collection, const Document& selector, Document* out);

  // Every document matching selector in *out (replacing its contents).
  Status FindFieldIn(const std::string& collection, const Document& selector,
                     std::vector<Document>* out);

  // The documents matching selector ordered by sort ("field" ascending, "-field"
  // descending, empty for the store's order), without the first skip and at most limit of
  // them (0: no limit) in *out. InvalidArgument for a negative skip.
  Status PagingFindAndSort(const std::string& collection, const Document& selector, int64_t skip,
                           int64_t limit, std::vector<Document>* out, const std::string& sort);

  // The number of documents matching selector in *count.
  Status Count(const std::string& collection, const Document& selector, int64_t* count);

 protected:
  struct FindOptions {
    std::string sort;
    int64_t skip = 0;
    int64_t limit = 0;      // 0: no limit
    bool id_only = false;   // answer documents holding only "_id"
  };

  // The backend's primitives; the public operations above are built on them. Each is
  // thread-safe. A collection that does not exist behaves as an empty one.
  virtual Status DoInsert(const std::string& collection, const Document& doc) = 0;
  // Removes the first (just_one) or every document matching selector; *removed = how many.
  virtual Status DoRemove(const std::string& collection, const Document& selector, bool just_one,
                          int64_t* removed) = 0;
  // Applies update to the first (multi false) or every matching document; *matched = how
  // many documents matched (changed or not).
  virtual Status DoUpdate(const std::string& collection, const Document& selector,
                          const Document& update, bool multi, int64_t* matched) = 0;
  virtual Status DoEnsureIndex(const std::string& collection, const IndexSpec& index) = 0;
  // Appends the matching documents to *out in the order and window of options.
  virtual Status DoFind(const std::string& collection, const Document& selector,
                        const FindOptions& options, std::vector<Document>* out) = 0;
  virtual Status DoCount(const std::string& collection, const Document& selector, int64_t* count) = 0;
};

// A new store-made "_id": 24 lower-case hex digits (seconds, then random bytes and a
// process counter), unique within and across processes.
std::string NewDocumentId();

}  // namespace velmora::store
