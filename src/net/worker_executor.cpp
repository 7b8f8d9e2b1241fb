#include "net/worker_executor.h"

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <utility>

#include "net/runtime.h"

namespace velmora::net {

bool WorkerExecutor::Post(Task fn) {
  boost::asio::post(runtime_.Workers(), std::move(fn));
  return true;
}

bool WorkerExecutor::PostAfter(std::chrono::milliseconds delay, Task fn) {
  if (delay.count() <= 0) return Post(std::move(fn));
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime_.Workers().get_executor(), delay);
  // The handler holds the timer, so it lives until it fires or the pool goes away.
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
  return true;
}

}  // namespace velmora::net
