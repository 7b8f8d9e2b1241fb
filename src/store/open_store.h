// Opening the document store the configuration names.
#pragma once

#include <memory>
#include <string>

#include "core/config.h"
#include "store/document_store.h"

namespace velmora::store {

// Opens the store of cfg.DbEngine on the given database:
//  - "embedded" (or empty): the SQLite file <DbDir>/<database>.sqlite, the folder made when
//    missing; every call for the same file answers the same shared store;
//  - "mongodb": MongoStore::NewMongo on cfg.MongoConfig.
// On failure *out is untouched and the message says which engine, where, and why (never
// the password). Thread-safe.
Status OpenDocumentStore(const ServiceConfigs& cfg, std::shared_ptr<DocumentStore>* out,
                         const std::string& database = "VelmoraDB");

// The MongoDB driver publishes its per-process counters in a shared memory segment named
// "/mongoc-<pid>" (made when the library is loaded or first used) and removes it only in its
// clean-up at a normal exit, which the server, ending with _Exit, never reaches. This drops
// the name (the counters stay mapped and working), so no run leaves one behind in /dev/shm.
// Harmless when there is no such segment.
void ForgetDriverCounters();

}  // namespace velmora::store
