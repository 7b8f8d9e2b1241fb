// ExpiringTable: an in-memory table whose items may carry a lifespan. An item with a lifespan
// is gone once the time since its last access through Value (or since it was added) reaches
// the lifespan; a lifespan of 0 never expires. Expiry is lazy: every call ignores and drops
// items whose time has come, and a sweep runs whenever the earliest possible expiry has
// passed, so memory is given back without a timer thread. A table may also be bounded in
// entries: adding beyond the bound drops the least recently used item (the one whose last
// Add or Value is oldest). Safe for concurrent use.
#pragma once

#include <any>
#include <cstdint>
#include <list>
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
  // max_entries 0: no bound on the number of items.
  ExpiringTable(std::string name, std::shared_ptr<const util::Clock> clock, size_t max_entries = 0);

  const std::string& name() const { return name_; }
  size_t max_entries() const { return max_entries_; }

  // Stores or replaces the item; lifespan_ms 0 means it never expires. In a bounded table
  // that is full, the least recently used other item makes room.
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
    std::list<std::string>::iterator use;  // its place in recent_
    int64_t Deadline() const { return accessed_ms + lifespan_ms; }
  };
  using Items = std::unordered_map<std::string, Item>;

  // Under mu_: drops key when expired; true when it is (still) present.
  bool Live(const std::string& key, int64_t now);
  // Under mu_: sweeps when the earliest possible expiry has passed.
  void MaybeSweep(int64_t now);
  // Under mu_: removes the item and its place in recent_.
  Items::iterator Erase(Items::iterator it);
  // Under mu_: marks the item as the most recently used.
  void Touch(Item& item);

  const std::string name_;
  std::shared_ptr<const util::Clock> clock_;
  std::mutex mu_;
  const size_t max_entries_;
  Items items_;
  std::list<std::string> recent_;      // keys, most recently used first
  int64_t next_check_ms_ = INT64_MAX;  // earliest moment an item can expire
};

// Tables found by name: asking for a name returns the same table every time and makes it on
// first use. Thread-safe.
class TableRegistry {
 public:
  explicit TableRegistry(std::shared_ptr<const util::Clock> clock) : clock_(std::move(clock)) {}
  // The table of that name; max_entries bounds it when this call makes it (a table made
  // earlier keeps its own bound).
  std::shared_ptr<ExpiringTable> Table(const std::string& name, size_t max_entries = 0);

 private:
  std::shared_ptr<const util::Clock> clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ExpiringTable>> tables_;
};

}  // namespace velmora::auth
