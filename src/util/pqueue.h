// PQueue: a thread-safe priority queue of (value, priority) items kept as a binary heap.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace velmora::util {

// Items leave in the order given by the comparator on priorities: first(a, b) is true when
// priority a must leave before priority b (std::less puts the smaller priority first, which
// is how the social upload queue builds it). Items of equal priority leave in no defined
// order. Every method is thread-safe: writers (Push, Pop) take the lock exclusively, readers
// (Head, Size, Empty) share it.
template <typename Value, typename Priority>
class PQueue {
 public:
  struct Item {
    Value value;
    Priority priority;
  };
  using First = std::function<bool(const Priority&, const Priority&)>;

  explicit PQueue(First first) : first_(std::move(first)) {}

  // Adds the item.
  void Push(Value value, Priority priority) {
    std::unique_lock lock(mu_);
    heap_.push_back(Item{std::move(value), std::move(priority)});
    std::push_heap(heap_.begin(), heap_.end(), HeapLess());
  }

  // Removes and answers the first item; nothing when the queue is empty.
  std::optional<Item> Pop() {
    std::unique_lock lock(mu_);
    if (heap_.empty()) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), HeapLess());
    Item item = std::move(heap_.back());
    heap_.pop_back();
    return item;
  }

  // The first item without removing it (a copy); nothing when the queue is empty.
  std::optional<Item> Head() const {
    std::shared_lock lock(mu_);
    if (heap_.empty()) return std::nullopt;
    return heap_.front();
  }

  size_t Size() const {
    std::shared_lock lock(mu_);
    return heap_.size();
  }

  bool Empty() const {
    std::shared_lock lock(mu_);
    return heap_.empty();
  }

 private:
  // std heap functions keep the largest element in front; "largest" here is the item that
  // must leave first.
  auto HeapLess() const {
    return [this](const Item& a, const Item& b) { return first_(b.priority, a.priority); };
  }

  mutable std::shared_mutex mu_;
  First first_;
  std::vector<Item> heap_;
};

}  // namespace velmora::util
