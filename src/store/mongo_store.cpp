#include "store/mongo_store.h"

#include <mongoc/mongoc.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <mutex>

#include "store/open_store.h"
#include "store/query.h"

namespace velmora::store {

using nlohmann::json;

namespace {

// Every way a client may take: 10 s to connect or pick a server, 60 s per operation, and
// writes acknowledged only once journaled.
constexpr char kUriOptions[] =
    "connectTimeoutMS=10000&serverSelectionTimeoutMS=10000&socketTimeoutMS=60000&journal=true";

void InitDriverOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    ForgetDriverCounters();
  });
}

std::string PercentEncode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool IsDuplicateCode(uint32_t code) { return code == 11000 || code == 11001 || code == 12582; }

// Owning wrappers for the driver's handles.
class BsonPtr {
 public:
  BsonPtr() = default;
  explicit BsonPtr(bson_t* b) : b_(b) {}
  ~BsonPtr() { reset(); }
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
  bson_t* get() const { return b_; }
  void reset(bson_t* b = nullptr) {
    if (b_ != nullptr) bson_destroy(b_);
    b_ = b;
  }

 private:
  bson_t* b_ = nullptr;
};

Status ToBson(const json& doc, BsonPtr* out) {
  const json& obj = doc.is_null() ? json::object() : doc;
  if (!obj.is_object()) return Status::InvalidArgument("a document must be an object");
  std::vector<uint8_t> bytes;
  try {
    bytes = json::to_bson(obj);
  } catch (const json::exception& e) {
    return Status::InvalidArgument(std::string("document cannot be sent: ") + e.what());
  }
  bson_t* b = bson_new_from_data(bytes.data(), bytes.size());
  if (b == nullptr) return Status::InvalidArgument("document cannot be sent");
  out->reset(b);
  return Status::OK();
}

json FromIter(bson_iter_t* it);

json FromDocument(bson_iter_t* child, bool array) {
  json out = array ? json::array() : json::object();
  while (bson_iter_next(child)) {
    json v = FromIter(child);
    if (array) {
      out.push_back(std::move(v));
    } else {
      out[bson_iter_key(child)] = std::move(v);
    }
  }
  return out;
}

// One BSON value as JSON. Kinds JSON lacks become their nearest form: object ids and
// decimals their text, dates their milliseconds since 1970, timestamps one integer.
json FromIter(bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE: return bson_iter_double(it);
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) return nullptr;
      return FromDocument(&child, bson_iter_type(it) == BSON_TYPE_ARRAY);
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      std::vector<uint8_t> bytes(data, data + len);
      if (subtype == BSON_SUBTYPE_BINARY) return json::binary(std::move(bytes));
      return json::binary(std::move(bytes), static_cast<uint8_t>(subtype));
    }
    case BSON_TYPE_OID: {
      char text[25];
      bson_oid_to_string(bson_iter_oid(it), text);
      return std::string(text);
    }
    case BSON_TYPE_BOOL: return bson_iter_bool(it);
    case BSON_TYPE_DATE_TIME: return bson_iter_date_time(it);
    case BSON_TYPE_INT32: return bson_iter_int32(it);
    case BSON_TYPE_INT64: return bson_iter_int64(it);
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      return static_cast<int64_t>(static_cast<uint64_t>(t) << 32 | i);
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      bson_iter_decimal128(it, &d);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&d, text);
      return std::string(text);
    }
    case BSON_TYPE_SYMBOL:
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* s = bson_iter_type(it) == BSON_TYPE_CODE ? bson_iter_code(it, &len) : bson_iter_symbol(it, &len);
      return std::string(s, len);
    }
    default: return nullptr;
  }
}

json FromBson(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return json::object();
  return FromDocument(&it, false);
}

}  // namespace

std::string BuildMongoUri(const MongoParams& p) {
  std::string uri;
  if (!p.username.empty()) {
    uri = "mongodb://" + PercentEncode(p.username) + ":" + PercentEncode(p.password) + "@" + p.host + ":" +
          std::to_string(p.port) + "/" + p.database;
  } else {
    uri = "mongodb://" + p.host + ":" + std::to_string(p.port) + "/";
  }
  return uri + "?" + kUriOptions;
}

std::string RedactMongoUri(const std::string& uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return uri;
  const size_t start = scheme + 3;
  const size_t at = uri.find('@', start);
  const size_t slash = uri.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return uri;
  const size_t colon = uri.find(':', start);
  if (colon == std::string::npos || colon > at) return uri;
  return uri.substr(0, colon + 1) + "xxxxx" + uri.substr(at);
}

struct MongoStore::Impl {
  mongoc_client_pool_t* pool = nullptr;
  mongoc_uri_t* uri = nullptr;
  std::string database;
  std::vector<std::string> secrets;  // texts that must never reach a message

  ~Impl() {
    if (pool) mongoc_client_pool_destroy(pool);
    if (uri) mongoc_uri_destroy(uri);
  }

  std::string Scrub(std::string msg) const {
    for (const std::string& s : secrets) {
      if (s.empty()) continue;
      for (size_t p = msg.find(s); p != std::string::npos; p = msg.find(s, p + 5)) msg.replace(p, s.size(), "xxxxx");
    }
    return msg;
  }

  Status Fail(const bson_error_t& error) const {
    const std::string msg = Scrub(error.message);
    if (IsDuplicateCode(error.code)) return Status::DuplicateKey(msg);
    return Status::IOError(msg);
  }

  // A client from the pool with the collection; both given back when it goes out of scope.
  class Op {
   public:
    Op(Impl& impl, const std::string& collection) : impl_(impl) {
      client_ = mongoc_client_pool_pop(impl.pool);
      coll_ = mongoc_client_get_collection(client_, impl.database.c_str(), collection.c_str());
    }
    ~Op() {
      mongoc_collection_destroy(coll_);
      mongoc_client_pool_push(impl_.pool, client_);
    }
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    mongoc_collection_t* coll() const { return coll_; }
    mongoc_client_t* client() const { return client_; }

   private:
    Impl& impl_;
    mongoc_client_t* client_;
    mongoc_collection_t* coll_;
  };
};

MongoStore::MongoStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MongoStore::~MongoStore() = default;

Status MongoStore::NewMongo(const MongoParams& params, std::shared_ptr<MongoStore>* out) {
  std::shared_ptr<MongoStore> store;
  Status s = OpenUri(BuildMongoUri(params), params.database, &store);
  if (!s.ok()) return s;
  store->impl_->secrets.push_back(params.password);
  store->impl_->secrets.push_back(PercentEncode(params.password));
  *out = std::move(store);
  return Status::OK();
}

Status MongoStore::OpenUri(const std::string& uri_text, const std::string& database,
                           std::shared_ptr<MongoStore>* out) {
  InitDriverOnce();
  auto impl = std::make_unique<Impl>();
  bson_error_t error;
  impl->uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (impl->uri == nullptr) return Status::InvalidArgument("bad MongoDB address " + RedactMongoUri(uri_text));
  if (const char* pw = mongoc_uri_get_password(impl->uri)) impl->secrets.push_back(pw);
  // The URI's own options first; the store's time-outs and journal where it sets none.
  if (!mongoc_uri_has_option(impl->uri, MONGOC_URI_CONNECTTIMEOUTMS)) mongoc_uri_set_option_as_int32(impl->uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
  if (!mongoc_uri_has_option(impl->uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS)) mongoc_uri_set_option_as_int32(impl->uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 10000);
  if (!mongoc_uri_has_option(impl->uri, MONGOC_URI_SOCKETTIMEOUTMS)) mongoc_uri_set_option_as_int32(impl->uri, MONGOC_URI_SOCKETTIMEOUTMS, 60000);
  mongoc_write_concern_t* wc = mongoc_write_concern_new();
  mongoc_write_concern_set_journal(wc, true);
  mongoc_uri_set_write_concern(impl->uri, wc);
  mongoc_write_concern_destroy(wc);
  impl->database = database;
  if (impl->database.empty()) {
    const char* db = mongoc_uri_get_database(impl->uri);
    impl->database = db ? db : "test";
  }
  impl->pool = mongoc_client_pool_new(impl->uri);
  if (impl->pool == nullptr) return Status::InvalidArgument("bad MongoDB address " + RedactMongoUri(uri_text));
  mongoc_client_pool_set_error_api(impl->pool, MONGOC_ERROR_API_VERSION_2);
  {
    // Connect now: a server that cannot be reached stops the caller with the driver's error.
    mongoc_client_t* client = mongoc_client_pool_pop(impl->pool);
    BsonPtr ping(BCON_NEW("ping", BCON_INT32(1)));
    bool ok = mongoc_client_command_simple(client, impl->database.c_str(), ping.get(), nullptr, nullptr, &error);
    mongoc_client_pool_push(impl->pool, client);
    if (!ok) return Status::IOError("cannot connect to MongoDB at " + RedactMongoUri(uri_text) + ": " + impl->Scrub(error.message));
  }
  out->reset(new MongoStore(std::move(impl)));
  return Status::OK();
}

Status MongoStore::DropDatabase() {
  mongoc_client_t* client = mongoc_client_pool_pop(impl_->pool);
  mongoc_database_t* db = mongoc_client_get_database(client, impl_->database.c_str());
  bson_error_t error;
  bool ok = mongoc_database_drop(db, &error);
  mongoc_database_destroy(db);
  mongoc_client_pool_push(impl_->pool, client);
  return ok ? Status::OK() : impl_->Fail(error);
}

Status MongoStore::DoInsert(const std::string& collection, const Document& doc) {
  json copy = doc;
  if (!copy.contains("_id")) copy["_id"] = NewDocumentId();
  BsonPtr b;
  if (Status s = ToBson(copy, &b); !s.ok()) return s;
  Impl::Op op(*impl_, collection);
  bson_error_t error;
  if (!mongoc_collection_insert_one(op.coll(), b.get(), nullptr, nullptr, &error)) return impl_->Fail(error);
  return Status::OK();
}

Status MongoStore::DoRemove(const std::string& collection, const Document& selector, bool just_one,
                            int64_t* removed) {
  *removed = 0;
  BsonPtr filter;
  if (Status s = ToBson(selector, &filter); !s.ok()) return s;
  Impl::Op op(*impl_, collection);
  bson_t reply;
  bson_error_t error;
  bool ok = just_one ? mongoc_collection_delete_one(op.coll(), filter.get(), nullptr, &reply, &error)
                     : mongoc_collection_delete_many(op.coll(), filter.get(), nullptr, &reply, &error);
  json r = FromBson(&reply);
  bson_destroy(&reply);
  if (!ok) return impl_->Fail(error);
  *removed = r.value("deletedCount", int64_t{0});
  return Status::OK();
}

Status MongoStore::DoUpdate(const std::string& collection, const Document& selector, const Document& update,
                            bool multi, int64_t* matched) {
  *matched = 0;
  bool operators = false;
  if (Status s = IsOperatorUpdate(update, &operators); !s.ok()) return s;
  if (!operators && multi) return Status::InvalidArgument("a replacement applies to one document only");
  BsonPtr filter, upd;
  if (Status s = ToBson(selector, &filter); !s.ok()) return s;
  if (Status s = ToBson(update, &upd); !s.ok()) return s;
  Impl::Op op(*impl_, collection);
  bson_t reply;
  bson_error_t error;
  bool ok;
  if (!operators) {
    ok = mongoc_collection_replace_one(op.coll(), filter.get(), upd.get(), nullptr, &reply, &error);
  } else if (multi) {
    ok = mongoc_collection_update_many(op.coll(), filter.get(), upd.get(), nullptr, &reply, &error);
  } else {
    ok = mongoc_collection_update_one(op.coll(), filter.get(), upd.get(), nullptr, &reply, &error);
  }
  json r = FromBson(&reply);
  bson_destroy(&reply);
  if (!ok) return impl_->Fail(error);
  *matched = r.value("matchedCount", int64_t{0});
  return Status::OK();
}

Status MongoStore::DoEnsureIndex(const std::string& collection, const IndexSpec& index) {
  // Built with the bson API: the order of the keys matters and a JSON object would sort them.
  bson_t cmd, indexes, spec, keys;
  bson_init(&cmd);
  BSON_APPEND_UTF8(&cmd, "createIndexes", collection.c_str());
  BSON_APPEND_ARRAY_BEGIN(&cmd, "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &spec);
  BSON_APPEND_DOCUMENT_BEGIN(&spec, "key", &keys);
  for (const std::string& k : index.keys) {
    const bool desc = !k.empty() && k[0] == '-';
    BSON_APPEND_INT32(&keys, (desc ? k.substr(1) : k).c_str(), desc ? -1 : 1);
  }
  bson_append_document_end(&spec, &keys);
  BSON_APPEND_UTF8(&spec, "name", index.EffectiveName().c_str());
  if (index.unique) BSON_APPEND_BOOL(&spec, "unique", true);
  if (index.sparse) BSON_APPEND_BOOL(&spec, "sparse", true);
  if (index.background) BSON_APPEND_BOOL(&spec, "background", true);
  bson_append_document_end(&indexes, &spec);
  bson_append_array_end(&cmd, &indexes);
  Impl::Op op(*impl_, collection);
  mongoc_database_t* db = mongoc_client_get_database(op.client(), impl_->database.c_str());
  bson_error_t error;
  bool ok = mongoc_database_write_command_with_opts(db, &cmd, nullptr, nullptr, &error);
  mongoc_database_destroy(db);
  bson_destroy(&cmd);
  return ok ? Status::OK() : impl_->Fail(error);
}

Status MongoStore::DoFind(const std::string& collection, const Document& selector, const FindOptions& options,
                          std::vector<Document>* out) {
  BsonPtr filter;
  if (Status s = ToBson(selector, &filter); !s.ok()) return s;
  BsonPtr opts(bson_new());
  if (!options.sort.empty()) {
    SortKey key = SortKey::Parse(options.sort);
    bson_t sort;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
    BSON_APPEND_INT32(&sort, key.path.c_str(), key.descending ? -1 : 1);
    bson_append_document_end(opts.get(), &sort);
  }
  if (options.skip > 0) BSON_APPEND_INT64(opts.get(), "skip", options.skip);
  if (options.limit > 0) BSON_APPEND_INT64(opts.get(), "limit", options.limit);
  if (options.id_only) {
    bson_t proj;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &proj);
    BSON_APPEND_INT32(&proj, "_id", 1);
    bson_append_document_end(opts.get(), &proj);
  }
  Impl::Op op(*impl_, collection);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(op.coll(), filter.get(), opts.get(), nullptr);
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) out->push_back(FromBson(doc));
  bson_error_t error;
  bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  return failed ? impl_->Fail(error) : Status::OK();
}

Status MongoStore::DoCount(const std::string& collection, const Document& selector, int64_t* count) {
  BsonPtr filter;
  if (Status s = ToBson(selector, &filter); !s.ok()) return s;
  Impl::Op op(*impl_, collection);
  bson_error_t error;
  int64_t n = mongoc_collection_count_documents(op.coll(), filter.get(), nullptr, nullptr, nullptr, &error);
  if (n < 0) return impl_->Fail(error);
  *count = n;
  return Status::OK();
}

void ForgetDriverCounters() { ::shm_unlink(("/mongoc-" + std::to_string(::getpid())).c_str()); }

}  // namespace velmora::store
