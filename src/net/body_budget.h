// The memory that request bodies held in memory may take across every connection of one
// front. A connection takes budget before it reads body bytes into memory and gives it back
// when the request is over; when the budget is used up it waits, asynchronously (no thread
// is blocked), until another request gives some back or its deadline passes.
//
// Two kinds of requests ask: fresh ones (holding nothing yet: a body of announced length asks
// for all of it at once, before any byte is read) and top-ups (a body of unknown length that
// already holds some and grows). Top-ups go first, in arrival order, then fresh ones in
// arrival order: finishing a body that is half read frees memory soonest, and a large request
// is never overtaken for ever by small ones. When every request that holds budget is itself
// waiting for more, none of them could ever go on; the oldest top-up is then granted beyond
// the budget (by at most one body, which the body limits bound).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace velmora::net {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  using Clock = std::chrono::steady_clock;

  // capacity in bytes; 0 means no bound (every request is granted at once).
  explicit BodyBudget(uint64_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // What one request holds. Gives it back when it goes away; used by one coroutine at a time.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<BodyBudget> budget = nullptr) : budget_(std::move(budget)) {}
    ~Hold() { Reset(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Makes the hold at least `bytes` (capped at the capacity when nothing is held yet),
    // waiting while the budget is used up. False when the deadline passed first.
    boost::asio::awaitable<bool> Reach(uint64_t bytes, Clock::time_point deadline);
    // Gives back everything held.
    void Reset();
    uint64_t held() const { return held_; }

   private:
    std::shared_ptr<BodyBudget> budget_;
    uint64_t held_ = 0;
  };

  uint64_t capacity() const { return capacity_; }
  // Bytes granted now (may pass the capacity, see above). Thread-safe.
  uint64_t InUse() const;
  // Requests waiting now. Thread-safe.
  size_t Waiting() const;

 private:
  struct Waiter;

  // Waits until n more bytes are granted (true) or the deadline passes (false). top_up: the
  // request holds some budget already.
  boost::asio::awaitable<bool> Acquire(uint64_t n, bool top_up, Clock::time_point deadline);
  void Release(uint64_t n, bool last);
  // Grants what can be granted now, in order. Caller holds mu_.
  void GrantLocked();

  const uint64_t capacity_;
  mutable std::mutex mu_;
  uint64_t used_ = 0;
  size_t holders_ = 0;  // requests holding some budget
  std::deque<std::shared_ptr<Waiter>> top_ups_;
  std::deque<std::shared_ptr<Waiter>> fresh_;
};

}  // namespace velmora::net
