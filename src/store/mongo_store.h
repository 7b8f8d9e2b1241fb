// MongoStore: the document store on a MongoDB server, through the MongoDB C driver.
//
// One client pool per store; every operation takes a client from the pool for its own
// duration and gives it back on every way out. Writes are journaled (they return once the
// server has them in its journal). Connecting gives up after 10 s, an operation after 60 s;
// the next operation tries again. Server codes 11000, 11001 and 12582 come back as
// DuplicateKey. The password never appears in an error message.
#pragma once

#include <memory>
#include <string>

#include "store/document_store.h"

namespace velmora::store {

// Connection parameters of a MongoDB server.
struct MongoParams {
  std::string host = "127.0.0.1";
  int64_t port = 27017;
  std::string username;  // empty: no authentication
  std::string password;  // used only with a user name
  std::string database;  // empty: the connection's default database
};

// "mongodb://user:password@host:port/database" (user name and password percent-encoded;
// the database is also the authentication database) when a user name is given, else
// "mongodb://host:port"; followed by the store's time-out and journal options.
std::string BuildMongoUri(const MongoParams& params);

// The URI text with any password replaced by "xxxxx" (for messages and logs).
std::string RedactMongoUri(const std::string& uri);

class MongoStore final : public DocumentStore {
 public:
  // Connects with params (BuildMongoUri) and checks the server answers; IOError with the
  // driver's message (password removed) when it does not within the connect time-out.
  static Status NewMongo(const MongoParams& params, std::shared_ptr<MongoStore>* out);

  // The same from a complete connection URI (tests point it at a test server). database
  // empty: the one named in the URI.
  static Status OpenUri(const std::string& uri, const std::string& database, std::shared_ptr<MongoStore>* out);

  ~MongoStore() override;
  MongoStore(const MongoStore&) = delete;
  MongoStore& operator=(const MongoStore&) = delete;

  // Drops the store's database (test clean-up).
  Status DropDatabase();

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
  explicit MongoStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::store
