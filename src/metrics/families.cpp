#include "metrics/families.h"

#include <functional>

namespace velmora::metrics {

namespace {
// Stands for "no route matched" and "the table is full" as keys.
const char kUnmatchedKey = 0;
const char kOverflowKey = 0;
}  // namespace

HttpMetrics::Route::Route(const void* k, std::string m, std::string p)
    : key(k), method(std::move(m)), pattern(std::move(p)) {}

HttpMetrics::HttpMetrics() : unmatched_(&kUnmatchedKey, "none", "none"), overflow_(&kOverflowKey, "other", "other") {}

HttpMetrics::~HttpMetrics() {
  for (auto& s : slots_) delete s.load(std::memory_order_acquire);
}

HttpMetrics::Route& HttpMetrics::Find(const void* key, std::string_view method, std::string_view pattern) {
  if (key == nullptr) return unmatched_;
  // Open addressing over the route's address; a slot once filled never changes, so a reader
  // that finds its key is done, and a writer that loses the race for an empty slot looks at
  // what won it.
  size_t i = std::hash<const void*>{}(key) % kCapacity;
  Route* fresh = nullptr;
  for (size_t probes = 0; probes < kCapacity; ++probes, i = (i + 1) % kCapacity) {
    Route* r = slots_[i].load(std::memory_order_acquire);
    if (r == nullptr) {
      if (!fresh) fresh = new Route(key, std::string(method), std::string(pattern));
      if (slots_[i].compare_exchange_strong(r, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return *fresh;
      }
    }
    if (r->key == key) {
      delete fresh;
      return *r;
    }
  }
  delete fresh;
  return overflow_;
}

void HttpMetrics::Count(const void* key, std::string_view method, std::string_view pattern, int status,
                        uint64_t micros, uint64_t bytes_in, uint64_t bytes_out) {
  if (!Counting()) return;
  Route& r = Find(key, method, pattern);
  const int cls = status >= 100 && status <= 599 ? status / 100 - 1 : 4;
  r.by_class[static_cast<size_t>(cls)].Add();
  r.bytes_in.Add(bytes_in);
  r.bytes_out.Add(bytes_out);
  r.latency.Observe(micros);
}

void HttpMetrics::ForEach(const std::function<void(const Route&)>& fn) const {
  for (const auto& s : slots_) {
    if (const Route* r = s.load(std::memory_order_acquire)) fn(*r);
  }
  fn(unmatched_);
  fn(overflow_);
}

RealtimeMetrics& Realtime() {
  static RealtimeMetrics* const instance = new RealtimeMetrics();  // never destroyed: bumped until exit
  return *instance;
}

}  // namespace velmora::metrics
