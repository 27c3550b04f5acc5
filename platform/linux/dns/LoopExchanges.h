#pragma once

#include <asio/post.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "platform/DNSProxy.h"
#include "platform/linux/Backend.h"

namespace velto::platform {

// Datagram exchanges served by one engine per event loop of one thread each (the network
// threads): an exchange started on one of those threads stays on it, from the socket's creation
// to its completion; one started on any other thread goes to the loops in turn.
//
// The engines differ in how an exchange reaches the kernel; what they share is here. An engine
// has loop(), start(record, server, port, datagram, timeout) and end(record, reply, error) on its
// loop's thread, close() and closed(); its exchanges' records are made from a weak pointer to it
// and the completion.
class LoopExchanges : public DatagramExchanges {
 public:
  // Once no thread runs the loops any more, before they are destroyed: ends every open exchange
  // without completing it. An exchange asked for afterwards fails at once.
  virtual void shutdown() = 0;

 protected:
  template <typename Record, typename Engine>
  std::shared_ptr<DatagramExchange> dispatch(const std::vector<std::shared_ptr<Engine>>& engines,
                                             const std::string& server, std::uint16_t port,
                                             const Bytes& datagram,
                                             std::chrono::nanoseconds timeout,
                                             Completion completion) {
    if (shutDown_.load(std::memory_order_acquire) || engines.empty()) {
      auto failed = std::make_shared<Record>(std::weak_ptr<Engine>(), nullptr);
      completion(std::nullopt, std::nullopt);
      return failed;
    }
    for (const auto& engine : engines) {
      if (!engine->loop().get_executor().running_in_this_thread()) continue;
      auto record = std::make_shared<Record>(engine, std::move(completion));
      engine->start(record, server, port, datagram, timeout);
      return record;
    }
    const auto& engine = engines[next_.fetch_add(1, std::memory_order_relaxed) % engines.size()];
    auto record = std::make_shared<Record>(engine, std::move(completion));
    asio::post(engine->loop(),
               [weak = std::weak_ptr(engine), record, server, port, datagram, timeout] {
                 if (auto engine = weak.lock())
                   engine->start(record, server, port, datagram, timeout);
               });
    return record;
  }

  // Ends the exchange as failed on its engine's loop, unless the engine is gone or closed: what a
  // record's cancel does.
  template <typename Engine, typename Record>
  static void cancel(const std::weak_ptr<Engine>& owner, std::shared_ptr<Record> record) {
    const auto engine = owner.lock();
    if (!engine || engine->closed()) return;
    asio::post(engine->loop(), [owner, record = std::move(record)] {
      if (auto engine = owner.lock()) engine->end(*record, std::nullopt, std::nullopt);
    });
  }

  template <typename Engine>
  void closeAll(const std::vector<std::shared_ptr<Engine>>& engines) {
    shutDown_.store(true, std::memory_order_release);
    for (const auto& engine : engines) engine->close();
  }

 private:
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> shutDown_{false};
};

}  // namespace velto::platform
