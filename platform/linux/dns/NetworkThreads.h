#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/DNSProxy.h"
#include "platform/linux/Backend.h"

namespace velto::platform {

class LoopExchanges;
class TCPExchanges;

// Threads for socket work: the UDP listeners, the upstream exchanges and the stream flows. Each
// thread runs an Asio event loop of its own, so the handlers of one loop run one at a time, and
// work that starts on a thread (an upstream exchange for a query that thread read) can stay on
// it: no hand-over between threads and no lock shared by all of them. Destroying the pool stops
// the loops and joins the threads; handlers still pending are dropped.
class NetworkThreads {
 public:
  // How upstream exchanges reach the kernel: through an io_uring per loop when this kernel
  // offers one, else with a system call for each step of each exchange.
  enum class ExchangeIO { ring, syscalls };

  // Throws std::system_error when the loops or threads cannot be made (no descriptor left for
  // a loop, no thread).
  explicit NetworkThreads(std::size_t threadCount, ExchangeIO io = ExchangeIO::ring);
  // The same without throwing: nothing, with the reason in `error`.
  static std::unique_ptr<NetworkThreads> start(std::size_t threadCount, ExchangeIO io,
                                               std::string& error);
  ~NetworkThreads();

  NetworkThreads(const NetworkThreads&) = delete;
  NetworkThreads& operator=(const NetworkThreads&) = delete;

  std::size_t size() const { return loops_.size(); }
  // The loop of thread `index` (modulo the thread count).
  asio::io_context& context(std::size_t index) { return loops_[index % loops_.size()]->context; }
  // The loops in turn: for work that has no thread of its own.
  asio::any_io_executor executor();
  // Upstream datagram exchanges served on these loops: an exchange started on a pool thread
  // stays on it. Once the pool is gone, exchanges still open end without completing and new ones
  // fail at once.
  std::shared_ptr<DatagramExchanges> datagramExchanges() const;
  // Upstream stream exchanges served on these loops, alike.
  std::shared_ptr<StreamExchanges> streamExchanges() const;

 private:
  struct Loop {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  };

  void stop();

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::shared_ptr<LoopExchanges> exchanges_;
  std::shared_ptr<TCPExchanges> streams_;
};

}  // namespace velto::platform
