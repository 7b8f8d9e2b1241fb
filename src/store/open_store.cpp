/*
 * Turns the configured engine name into an open store. The embedded branch checks the database
 * name, makes the folder and looks the file up in a process-wide table before opening it; the
 * mongodb branch copies the connection settings and opens a new MongoStore on each call. Failures
 * are wrapped with the engine they came from, and *out is assigned after a successful open.
 */
#include "store/open_store.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "store/embedded_store.h"
#include "store/mongo_store.h"
#include "util/files.h"

namespace velmora::store {

namespace {

// Stores opened on one file share everything (pool, writer lock, catalog).
Status OpenSharedEmbedded(const std::string& path, std::shared_ptr<DocumentStore>* out) {
  static std::mutex mu;
  // Weak pointers: the table does not keep a store alive, and an expired entry is replaced by the
  // next open.
  static std::map<std::string, std::weak_ptr<EmbeddedStore>> open;
  std::error_code ec;
  // Spellings such as "d/a.sqlite" and "d/../d/a.sqlite" must give one key. The weak form also
  // accepts a file that does not exist yet.
  std::string key = std::filesystem::weakly_canonical(path, ec).string();
  if (ec) key = path;
  // Held across the open, so two threads asking for one new file cannot both open it.
  std::lock_guard<std::mutex> lock(mu);
  if (auto existing = open[key].lock()) {
    *out = existing;
    return Status::OK();
  }
  std::shared_ptr<EmbeddedStore> store;
  if (Status s = EmbeddedStore::Open(path, &store); !s.ok()) return s;
  open[key] = store;
  *out = store;
  return Status::OK();
}

// The name becomes a file name, so separators and dots are refused: "../x" fails at its first
// character.
bool ValidDatabaseName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace

Status OpenDocumentStore(const ServiceConfigs& cfg, std::shared_ptr<DocumentStore>* out,
                         const std::string& database) {
  const std::string& engine = cfg.DbEngine;
  if (engine.empty() || engine == "embedded") {
    if (!ValidDatabaseName(database)) {
      return Status::InvalidArgument("document store: invalid database name \"" + database + "\"");
    }
    if (cfg.DbDir.empty()) return Status::InvalidArgument("document store: db_dir is not set");
    if (Status s = util::MakeDirsIfNotExist({cfg.DbDir}); !s.ok()) {
      return Status::IOError("document store: cannot make db_dir: " + s.message());
    }
    const std::string path = (std::filesystem::path(cfg.DbDir) / (database + ".sqlite")).string();
    Status s = OpenSharedEmbedded(path, out);
    if (!s.ok()) return Status::IOError("document store (embedded, " + path + "): " + s.message());
    return s;
  }
  if (engine == "mongodb") {
    MongoParams p;
    p.host = cfg.MongoConfig.Host;
    p.port = cfg.MongoConfig.Port;
    p.username = cfg.MongoConfig.Username;
    p.password = cfg.MongoConfig.Password;
    p.database = database;
    std::shared_ptr<MongoStore> store;
    Status s = MongoStore::NewMongo(p, &store);
    if (!s.ok()) return Status::IOError("document store (mongodb): " + s.message());
    *out = store;
    return s;
  }
  return Status::InvalidArgument("document store: unknown db_engine \"" + engine +
                                 "\" (use \"embedded\" or \"mongodb\")");
}

}  // namespace velmora::store
