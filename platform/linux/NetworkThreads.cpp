/*
 * Runs one event loop on at least one thread, since a count of zero becomes one; the work guard
 * keeps idle threads waiting until destruction.
 */
#include "platform/linux/NetworkThreads.h"

#include <algorithm>

namespace velto::platform {

NetworkThreads::NetworkThreads(std::size_t threadCount)
    : io_(static_cast<int>(std::max<std::size_t>(threadCount, 1))), work_(io_.get_executor()) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threadCount, 1); ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

NetworkThreads::~NetworkThreads() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace velto::platform
