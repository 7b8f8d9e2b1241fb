// The process's two kinds of threads: I/O threads running one io_context (sockets, timers,
// coroutines of the real-time core) and a bounded worker pool for blocking work (handlers,
// store calls, file and child-process work).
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

#include <memory>
#include <thread>
#include <vector>

namespace velmora::net {

class Runtime {
 public:
  // io_threads = 0 means one per processor; workers = 0 means 4 per processor (at least 8).
  Runtime(size_t io_threads = 0, size_t workers = 0);
  ~Runtime();  // stops the io_context and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& Io() { return io_; }
  boost::asio::thread_pool& Workers() { return workers_; }
  void Stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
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
