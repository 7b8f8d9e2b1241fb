// The process's two kinds of threads: I/O loops (one io_context per thread, one per core by
// default: sockets, timers, coroutines of the real-time core) and a bounded worker pool for
// blocking work (handlers, store calls, file and child-process work).
//
// Each loop is run by exactly one thread, so whatever lives on one loop (a live room with its
// clients' sockets, an HTTP connection) runs serially without strands or locks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/associated_executor.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace velmora::net {

class Runtime {
 public:
  // io_threads = 0 means one loop per processor; workers = 0 means 4 per processor (at least 8).
  Runtime(size_t io_threads = 0, size_t workers = 0);
  ~Runtime();  // stops every loop and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A loop for code that just needs one (the first loop).
  boost::asio::io_context& Io() { return *loops_.front(); }
  // Every loop, in a fixed order.
  const std::vector<boost::asio::io_context*>& Loops() const { return loop_ptrs_; }
  size_t LoopCount() const { return loops_.size(); }
  // The loops in turn: spreads connections over them. Thread-safe.
  boost::asio::io_context& NextLoop();
  boost::asio::thread_pool& Workers() { return workers_; }
  void Stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // A loop whose pending handlers can be destroyed before any loop goes away: destroying a
  // handler (a connection's coroutine) may release something that posts to another loop.
  struct Loop : boost::asio::io_context {
    using boost::asio::io_context::io_context;
    using boost::asio::io_context::shutdown;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<boost::asio::io_context*> loop_ptrs_;
  std::vector<Guard> guards_;
  std::atomic<size_t> next_{0};
  boost::asio::thread_pool workers_;
  std::vector<std::thread> threads_;
};

// Runs fn() on the worker pool and resumes the awaiting coroutine on its own executor when
// fn returns. fn must not throw (catch inside). fn is referenced, not copied: it lives in
// the awaiting coroutine's frame until completion.
template <typename Fn>
boost::asio::awaitable<void> OnWorkers(boost::asio::thread_pool& pool, Fn& fn) {
  auto initiation = [&pool, &fn](auto handler) {
    boost::asio::post(pool, [&fn, h = std::move(handler)]() mutable {
      fn();
      auto ex = boost::asio::get_associated_executor(h);
      boost::asio::dispatch(ex, std::move(h));
    });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      initiation, boost::asio::use_awaitable);
}

}  // namespace velmora::net
