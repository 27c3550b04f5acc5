#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/DNSProxy.h"
#include "platform/linux/Backend.h"

namespace velto::platform {

// The front of exchanges served by one engine per event loop of one thread each (the network
// threads): an exchange started on one of those threads stays on it, from the socket's creation
// to its completion; one started on any other thread goes to the loops in turn.
//
// The engines differ in how an exchange reaches the kernel; what they share is here. An engine has
// loop(), start(record, arguments...), fail(record) and close() on its loop's thread, and closed();
// its records have a weak pointer `engine`, set here before anyone else sees the record, and
// failUnstarted(), which completes a record that no engine took.
template <typename Engine>
class LoopEngines {
 public:
  void add(std::shared_ptr<Engine> engine) { engines_.push_back(std::move(engine)); }

  // Starts the record's exchange on the calling thread's engine, or on the next engine's loop.
  template <typename Record, typename... Arguments>
  std::shared_ptr<ServerExchange> start(std::shared_ptr<Record> record,
                                        const Arguments&... arguments) {
    if (shutDown_.load(std::memory_order_acquire) || engines_.empty()) {
      record->failUnstarted();
      return record;
    }
    for (const auto& engine : engines_) {
      if (!engine->loop().get_executor().running_in_this_thread()) continue;
      record->engine = engine;
      engine->start(record, arguments...);
      return record;
    }
    const auto& engine = engines_[next_.fetch_add(1, std::memory_order_relaxed) % engines_.size()];
    record->engine = engine;
    asio::post(engine->loop(), [weak = std::weak_ptr(engine), record, ... arguments = arguments] {
      if (auto engine = weak.lock()) engine->start(record, arguments...);
    });
    return record;
  }

  // Ends the exchange as failed on its engine's loop, unless the engine is gone or closed: what a
  // record's cancel does.
  template <typename Record>
  static void cancel(std::shared_ptr<Record> record) {
    const auto engine = record->engine.lock();
    if (!engine || engine->closed()) return;
    asio::post(engine->loop(), [owner = record->engine, record = std::move(record)] {
      if (auto engine = owner.lock()) engine->fail(*record);
    });
  }

  // Once no thread runs the loops any more, before they are destroyed: ends every open exchange
  // without completing it. An exchange asked for afterwards fails at once.
  void shutdown() {
    shutDown_.store(true, std::memory_order_release);
    for (const auto& engine : engines_) engine->close();
  }

 private:
  std::vector<std::shared_ptr<Engine>> engines_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> shutDown_{false};
};

// Datagram exchanges on the network threads' loops, whichever engine serves them.
class LoopExchanges : public DatagramExchanges {
 public:
  // See LoopEngines::shutdown.
  virtual void shutdown() = 0;
};

// The datagram exchanges of one kind of engine, whose records are Engine::Record. The overrides
// live in each engine's own file, where Engine is complete: a compiler may instantiate a class
// template's virtual members wherever the class is named.
template <typename Engine>
class EngineExchanges : public LoopExchanges {
 protected:
  std::shared_ptr<ServerExchange> start(const std::string& server, std::uint16_t port,
                                        const Bytes& datagram, std::chrono::nanoseconds timeout,
                                        Completion completion) {
    return engines_.start(std::make_shared<typename Engine::Record>(std::move(completion)), server,
                          port, datagram, timeout);
  }

  LoopEngines<Engine> engines_;
};

}  // namespace velto::platform
