#include "net/runtime.h"

#include <algorithm>

namespace velmora::net {

namespace {
size_t Cores() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(size_t io_threads, size_t workers)
    : guard_(boost::asio::make_work_guard(io_)),
      workers_(workers ? workers : std::max<size_t>(8, 4 * Cores())) {
  size_t n = io_threads ? io_threads : Cores();
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { Stop(); }

void Runtime::Stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  workers_.stop();
  workers_.join();
}

}  // namespace velmora::net
