/*
 * Keeps values in a hash map beside a list of keys ordered by use, with one mutex over both. Add,
 * Value, Exists, Delete and Count read the steady clock once under the lock and let MaybeSweep
 * drop what has expired before they act on that same time. Each map item holds an iterator to its
 * list node, so the two containers must change together, which is why single removals go through
 * Erase.
 */
#include "auth/expiring_table.h"

#include <algorithm>

namespace velmora::auth {

using util::Status;

ExpiringTable::ExpiringTable(std::string name, std::shared_ptr<const util::Clock> clock, size_t max_entries)
    : name_(std::move(name)), clock_(std::move(clock)), max_entries_(max_entries) {}

ExpiringTable::Items::iterator ExpiringTable::Erase(Items::iterator it) {
  // The list node goes first: its iterator lives in the item that the next line destroys.
  recent_.erase(it->second.use);
  return items_.erase(it);
}

// splice relinks the node without copying it, so item.use stays valid.
void ExpiringTable::Touch(Item& item) { recent_.splice(recent_.begin(), recent_, item.use); }

bool ExpiringTable::Live(const std::string& key, int64_t now) {
  auto it = items_.find(key);
  if (it == items_.end()) return false;
  if (it->second.lifespan_ms > 0 && now >= it->second.Deadline()) {
    Erase(it);
    return false;
  }
  return true;
}

void ExpiringTable::MaybeSweep(int64_t now) {
  if (now < next_check_ms_) return;
  // Rebuilt from the survivors below. If none has a lifespan it stays at INT64_MAX and sweeps
  // pause until Add lowers it.
  next_check_ms_ = INT64_MAX;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second.lifespan_ms > 0) {
      if (now >= it->second.Deadline()) {
        it = Erase(it);
        continue;
      }
      next_check_ms_ = std::min(next_check_ms_, it->second.Deadline());
    }
    ++it;
  }
}

void ExpiringTable::Add(const std::string& key, int64_t lifespan_ms, std::any value) {
  std::lock_guard lock(mu_);
  int64_t now = clock_->SteadyMs();
  MaybeSweep(now);
  auto [it, added] = items_.try_emplace(key);
  // Erasing other items or rehashing leaves this reference valid, so it can still be filled after
  // the eviction loop.
  Item& item = it->second;
  if (added) {
    recent_.push_front(key);
    item.use = recent_.begin();
    // The least recently used items make room; the new one is at the front, never chosen.
    while (max_entries_ > 0 && items_.size() > max_entries_) Erase(items_.find(recent_.back()));
  } else {
    Touch(item);
  }
  item.value = std::move(value);
  item.lifespan_ms = std::max<int64_t>(lifespan_ms, 0);
  item.accessed_ms = now;
  if (item.lifespan_ms > 0) next_check_ms_ = std::min(next_check_ms_, item.Deadline());
}

Status ExpiringTable::Value(const std::string& key, std::any* value) {
  std::lock_guard lock(mu_);
  int64_t now = clock_->SteadyMs();
  MaybeSweep(now);
  if (!Live(key, now)) return Status::NotFound("Key not found in cache");
  // Live has just confirmed the key under the same lock, so find cannot return end().
  Item& item = items_.find(key)->second;
  item.accessed_ms = now;
  Touch(item);
  // A sweep planned for the old deadline simply finds nothing and re-plans.
  *value = item.value;
  return Status::OK();
}

bool ExpiringTable::Exists(const std::string& key) {
  std::lock_guard lock(mu_);
  int64_t now = clock_->SteadyMs();
  MaybeSweep(now);
  return Live(key, now);
}

Status ExpiringTable::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  int64_t now = clock_->SteadyMs();
  MaybeSweep(now);
  if (!Live(key, now)) return Status::NotFound("Key not found in cache");
  Erase(items_.find(key));
  return Status::OK();
}

size_t ExpiringTable::Count() {
  std::lock_guard lock(mu_);
  int64_t now = clock_->SteadyMs();
  next_check_ms_ = INT64_MIN;  // force a full sweep
  MaybeSweep(now);
  return items_.size();
}

void ExpiringTable::Flush() {
  std::lock_guard lock(mu_);
  items_.clear();
  recent_.clear();
  next_check_ms_ = INT64_MAX;
}

std::shared_ptr<ExpiringTable> TableRegistry::Table(const std::string& name, size_t max_entries) {
  std::lock_guard lock(mu_);
  // A new name gets a null pointer here, which the next line fills.
  auto& t = tables_[name];
  if (!t) t = std::make_shared<ExpiringTable>(name, clock_, max_entries);
  return t;
}

}  // namespace velmora::auth
