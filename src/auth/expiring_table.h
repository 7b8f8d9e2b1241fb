// ExpiringTable: an in-memory table whose items may carry a lifespan. An item with a lifespan
// is gone once the time since its last access through Value (or since it was added) reaches
// the lifespan; a lifespan of 0 never expires. Expiry is lazy: every call ignores and drops
// items whose time has come, and a sweep runs whenever the earliest possible expiry has
// passed, so memory is given back without a timer thread. Safe for concurrent use.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/clock.h"
#include "util/status.h"

namespace velmora::auth {

class ExpiringTable {
 public:
  ExpiringTable(std::string name, std::shared_ptr<const util::Clock> clock);

  const std::string& name() const { return name_; }

  // Stores or replaces the item; lifespan_ms 0 means it never expires.
  void Add(const std::string& key, int64_t lifespan_ms, std::any value);
  // The item's value, marking it accessed now. NotFound for a missing (or expired) key.
  util::Status Value(const std::string& key, std::any* value);
  // Presence, without marking access.
  bool Exists(const std::string& key);
  // Removes the item. NotFound for a missing (or expired) key.
  util::Status Delete(const std::string& key);
  // Number of live items.
  size_t Count();
  // Drops everything.
  void Flush();

 private:
  struct Item {
    std::any value;
    int64_t lifespan_ms = 0;
    int64_t accessed_ms = 0;
    int64_t Deadline() const { return accessed_ms + lifespan_ms; }
  };

  // Under mu_: drops key when expired; true when it is (still) present.
  bool Live(const std::string& key, int64_t now);
  // Under mu_: sweeps when the earliest possible expiry has passed.
  void MaybeSweep(int64_t now);

  const std::string name_;
  std::shared_ptr<const util::Clock> clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Item> items_;
  int64_t next_check_ms_ = INT64_MAX;  // earliest moment an item can expire
};

// Tables found by name: asking for a name returns the same table every time and makes it on
// first use. Thread-safe.
class TableRegistry {
 public:
  explicit TableRegistry(std::shared_ptr<const util::Clock> clock) : clock_(std::move(clock)) {}
  std::shared_ptr<ExpiringTable> Table(const std::string& name);

 private:
  std::shared_ptr<const util::Clock> clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ExpiringTable>> tables_;
};

}  // namespace velmora::auth
