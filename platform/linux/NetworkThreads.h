#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <vector>

namespace velto::platform {

// A pool of threads running one Asio event loop, for socket work: the upstream connections and
// the stream flows. Its executor is a concurrent queue: handlers that need to run one at a time
// take a strand of it. Destroying the pool stops the loop and joins the threads; handlers still
// pending are dropped.
class NetworkThreads {
 public:
  explicit NetworkThreads(std::size_t threadCount);
  ~NetworkThreads();

  NetworkThreads(const NetworkThreads&) = delete;
  NetworkThreads& operator=(const NetworkThreads&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velto::platform
