/*
 * Builds the public store operations on a backend's Do primitives, so that backends share the same
 * argument checks and the same NotFound rules. Calls by id become a selector on "_id"; updates of
 * one document pass through UpdateSelfDefined and Get through FindOne, where an empty match turns
 * into NotFound. The operations keep no state between calls; the only shared value here is the
 * counter behind NewDocumentId.
 */
#include "store/document_store.h"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>

namespace velmora::store {

using nlohmann::json;

namespace {

json IdSelector(const std::string& id) { return json{{"_id", id}}; }

}  // namespace

// A given name wins. Otherwise the keys {"-size", "tag"} give "size_-1", then "_", then "tag_1",
// so "size_-1_tag_1".
std::string IndexSpec::EffectiveName() const {
  if (!name.empty()) return name;
  std::string out;
  for (const std::string& k : keys) {
    if (!out.empty()) out += '_';
    if (!k.empty() && k[0] == '-') {
      out += k.substr(1) + "_-1";
    } else {
      out += k + "_1";
    }
  }
  return out;
}

std::string NewDocumentId() {
  // Seeded once, on the first call, then shared by all threads; initialising a function-local
  // static is thread-safe.
  static std::atomic<uint32_t> counter = [] {
    uint32_t seed = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
    return seed;
  }();
  unsigned char b[12];
  uint32_t secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The high byte goes first, so ids from a later second sort after earlier ones as text while the
  // seconds fit in 32 bits.
  b[0] = static_cast<unsigned char>(secs >> 24);
  b[1] = static_cast<unsigned char>(secs >> 16);
  b[2] = static_cast<unsigned char>(secs >> 8);
  b[3] = static_cast<unsigned char>(secs);
  // These bytes of b are still uninitialised, so going on after a failure would build the id from
  // indeterminate values; the process ends instead.
  if (RAND_bytes(b + 4, 5) != 1) std::abort();
  uint32_t c = counter.fetch_add(1, std::memory_order_relaxed);
  // Only the low 24 bits enter the id, so this part repeats after 16,777,216 calls; the seconds
  // and the fresh random bytes tell such ids apart.
  b[9] = static_cast<unsigned char>(c >> 16);
  b[10] = static_cast<unsigned char>(c >> 8);
  b[11] = static_cast<unsigned char>(c);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Twelve bytes become 24 digits, the high half of each first: 0xAF gives "af".
  for (unsigned char x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 15]);
  }
  return out;
}

Status DocumentStore::Insert(const std::string& collection, const Document& doc) {
  if (!doc.is_object()) return Status::InvalidArgument("a document must be an object");
  return DoInsert(collection, doc);
}

Status DocumentStore::Delete(const std::string& collection, const std::string& id) {
  int64_t removed = 0;
  // Removing nothing is a success for the primitive, so only the count reveals that the id was
  // missing.
  Status s = DoRemove(collection, IdSelector(id), /*just_one=*/true, &removed);
  if (s.ok() && removed == 0) return Status::NotFound();
  return s;
}

Status DocumentStore::Remove(const std::string& collection, const Document& selector) {
  int64_t removed = 0;
  return DoRemove(collection, selector, /*just_one=*/false, &removed);
}

Status DocumentStore::Update(const std::string& collection, const std::string& id,
                             const Document& update) {
  return UpdateSelfDefined(collection, IdSelector(id), update);
}

Status DocumentStore::UpdateBy(const std::string& collection, const std::string& key,
                               const Document& value, const Document& update) {
  return UpdateSelfDefined(collection, json{{key, value}}, update);
}

Status DocumentStore::UpdateAllBy(const std::string& collection, const std::string& key,
                                  const Document& value, const Document& update) {
  // The primitive needs somewhere to put the count, but it is not looked at: no match is a success
  // here.
  int64_t matched = 0;
  return DoUpdate(collection, json{{key, value}}, update, /*multi=*/true, &matched);
}

Status DocumentStore::UpdateSelfDefined(const std::string& collection, const Document& selector,
                                        const Document& update) {
  int64_t matched = 0;
  // matched also counts documents the update left as they were, so setting a field to the value it
  // already has does not come back as NotFound.
  Status s = DoUpdate(collection, selector, update, /*multi=*/false, &matched);
  if (s.ok() && matched == 0) return Status::NotFound();
  return s;
}

Status DocumentStore::EnsureIndex(const std::string& collection, const IndexSpec& index) {
  if (index.keys.empty()) return Status::InvalidArgument("an index needs at least one key");
  for (const std::string& k : index.keys) {
    // A lone "-" is a direction without a field; EffectiveName would turn it into "_-1".
    if (k.empty() || k == "-") return Status::InvalidArgument("an index key must name a field");
  }
  return DoEnsureIndex(collection, index);
}

Status DocumentStore::CheckDoc(const std::string& collection, const std::string& id, bool* exists) {
  *exists = false;
  std::vector<Document> found;
  FindOptions opt;
  // One document holding just its id is enough to prove existence, so the rest of it is not asked
  // for.
  opt.limit = 1;
  opt.id_only = true;
  Status s = DoFind(collection, IdSelector(id), opt, &found);
  if (!s.ok()) return s;
  *exists = !found.empty();
  return Status::OK();
}

Status DocumentStore::CheckDocs(const std::string& collection, const std::vector<std::string>& ids,
                                std::vector<bool>* found) {
  found->clear();
  if (ids.empty()) return Status::OK();
  // Distinct ids in the order of first occurrence, asked for in one query.
  json distinct = json::array();
  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) distinct.push_back(id);
  }
  std::vector<Document> docs;
  FindOptions opt;
  opt.id_only = true;
  // An id that is not stored has no document in the reply, and the reply's order is not relied on:
  // its ids go into a set and are matched with the input below.
  Status s = DoFind(collection, json{{"_id", json{{"$in", distinct}}}}, opt, &docs);
  if (!s.ok()) return s;
  std::unordered_set<std::string> present;
  for (const Document& d : docs) {
    auto it = d.find("_id");
    if (it != d.end() && it->is_string()) present.insert(it->get<std::string>());
  }
  found->reserve(ids.size());
  // For ids {"a", "b", "a"} with only "b" stored, the query asks for "a" and "b", and the answer
  // is {false, true, false}.
  for (const std::string& id : ids) found->push_back(present.count(id) != 0);
  return Status::OK();
}

Status DocumentStore::Get(const std::string& collection, const std::string& id, Document* out) {
  return FindOne(collection, IdSelector(id), out);
}

Status DocumentStore::Find(const std::string& collection,
                           const std::optional<std::map<std::string, std::string>>& fields,
                           std::vector<Document>* out) {
  // A default json value is null, so the selector is made an object explicitly; without fields it
  // stays {} and matches the whole collection.
  json selector = json::object();
  if (fields) {
    for (const auto& [k, v] : *fields) selector[k] = v;
  }
  // DoFind appends, so the old contents have to go first.
  out->clear();
  return DoFind(collection, selector, FindOptions{}, out);
}

Status DocumentStore::FindOne(const std::string& collection, const Document& selector, Document* out) {
  std::vector<Document> found;
  FindOptions opt;
  opt.limit = 1;
  Status s = DoFind(collection, selector, opt, &found);
  if (!s.ok()) return s;
  // *out is assigned only after a hit; on NotFound or an error the caller's document keeps its old
  // value.
  if (found.empty()) return Status::NotFound();
  *out = std::move(found.front());
  return Status::OK();
}

Status DocumentStore::FindFieldIn(const std::string& collection, const Document& selector,
                                  std::vector<Document>* out) {
  out->clear();
  return DoFind(collection, selector, FindOptions{}, out);
}

// Clearing comes before the check of skip, so a refused call leaves *out empty too. A limit of -10
// becomes 10 and 0 stays unlimited; INT64_MIN has no positive counterpart and negating it would
// overflow, so INT64_MAX takes its place.
Status DocumentStore::PagingFindAndSort(const std::string& collection, const Document& selector,
                                        int64_t skip, int64_t limit, std::vector<Document>* out,
                                        const std::string& sort) {
  out->clear();
  if (skip < 0) return Status::InvalidArgument("skip must not be negative");
  FindOptions opt;
  opt.sort = sort;
  opt.skip = skip;
  // A negative limit asks for at most that many, as a positive one does.
  opt.limit = limit >= 0 ? limit : (limit == INT64_MIN ? INT64_MAX : -limit);
  return DoFind(collection, selector, opt, out);
}

Status DocumentStore::Count(const std::string& collection, const Document& selector, int64_t* count) {
  *count = 0;
  return DoCount(collection, selector, count);
}

}  // namespace velmora::store
