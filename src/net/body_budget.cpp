#include "net/body_budget.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::net {

namespace asio = boost::asio;

// A request waiting for budget. Its timer runs until the deadline; a grant cancels it (on the
// timer's own executor, the waiting connection's strand) to wake the request early.
struct BodyBudget::Waiter {
  Waiter(const asio::any_io_executor& executor, uint64_t bytes, bool is_top_up)
      : n(bytes), top_up(is_top_up), timer(executor) {}
  uint64_t n;
  bool top_up;
  bool granted = false;  // under mu_
  asio::steady_timer timer;
};

uint64_t BodyBudget::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

size_t BodyBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return top_ups_.size() + fresh_.size();
}

void BodyBudget::GrantLocked() {
  auto grant = [this](std::deque<std::shared_ptr<Waiter>>& queue) {
    std::shared_ptr<Waiter> w = std::move(queue.front());
    queue.pop_front();
    used_ += w->n;
    if (!w->top_up) ++holders_;
    w->granted = true;
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  };
  for (;;) {
    if (!top_ups_.empty()) {
      // Every holder waiting for more: none would ever give any back, so the oldest goes on.
      const bool stuck = top_ups_.size() >= holders_;
      if (used_ + top_ups_.front()->n <= capacity_ || stuck) {
        grant(top_ups_);
        continue;
      }
      return;  // fresh requests wait behind a body that is half read
    }
    if (!fresh_.empty() && used_ + fresh_.front()->n <= capacity_) {
      grant(fresh_);
      continue;
    }
    return;
  }
}

void BodyBudget::Release(uint64_t n, bool last) {
  std::lock_guard lock(mu_);
  used_ -= std::min(used_, n);
  if (last && holders_ > 0) --holders_;
  GrantLocked();
}

asio::awaitable<bool> BodyBudget::Acquire(uint64_t n, bool top_up, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(executor, n, top_up);
  {
    std::lock_guard lock(mu_);
    (top_up ? top_ups_ : fresh_).push_back(w);
    GrantLocked();
    if (w->granted) co_return true;
  }
  // Whatever ends the wait (grant, deadline, the coroutine destroyed at shutdown), the
  // request leaves the queue, and a grant it can no longer use goes back.
  struct Leave {
    BodyBudget& budget;
    const std::shared_ptr<Waiter>& w;
    bool keep = false;
    ~Leave() {
      std::lock_guard lock(budget.mu_);
      if (w->granted) {
        if (keep) return;
        budget.used_ -= std::min(budget.used_, w->n);
        if (!w->top_up && budget.holders_ > 0) --budget.holders_;
      } else {
        auto& queue = w->top_up ? budget.top_ups_ : budget.fresh_;
        queue.erase(std::remove(queue.begin(), queue.end(), w), queue.end());
      }
      // A request leaving the head of a queue may let the ones behind it go.
      budget.GrantLocked();
    }
  } leave{*this, w};
  w->timer.expires_at(deadline);
  boost::system::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lock(mu_);
    leave.keep = w->granted;
  }
  co_return leave.keep;
}

asio::awaitable<bool> BodyBudget::Hold::Reach(uint64_t bytes, Clock::time_point deadline) {
  if (!budget_ || budget_->capacity_ == 0 || bytes <= held_) co_return true;
  const bool top_up = held_ != 0;
  // A body larger than the whole budget waits until it can have all of it.
  const uint64_t n = top_up ? bytes - held_ : std::min(bytes, budget_->capacity_);
  if (!co_await budget_->Acquire(n, top_up, deadline)) co_return false;
  held_ += n;
  co_return true;
}

void BodyBudget::Hold::Reset() {
  if (budget_ && held_ != 0) budget_->Release(held_, true);
  held_ = 0;
}

}  // namespace velmora::net
