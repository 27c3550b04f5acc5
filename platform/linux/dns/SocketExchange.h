#pragma once

#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "platform/DNSProxy.h"
#include "platform/linux/Backend.h"
#include "platform/linux/dns/ExchangeDeadlines.h"
#include "platform/linux/dns/LoopExchanges.h"

namespace velto::platform {

// One exchange on a socket of its own, served by an Engine of LoopEngines that polls its sockets.
// Every member but `engine` is touched only on the engine's loop.
template <typename Record, typename Engine>
class SocketExchange : public ServerExchange, public std::enable_shared_from_this<Record> {
 public:
  void cancel() override { LoopEngines<Engine>::cancel(this->shared_from_this()); }

  // Set before the exchange starts.
  std::weak_ptr<Engine> engine;
  int fd = -1;
  // In the loop's ExchangeDeadlines.
  std::chrono::steady_clock::time_point deadline;
  Record* earlier = nullptr;
  Record* later = nullptr;
  // An open exchange keeps itself: its user may drop the handle and still get the completion.
  std::shared_ptr<Record> self;
};

// The open exchanges of one engine's loop, with their sockets and time limits. Touched only on the
// loop's thread, or by closeAll once no thread runs the loop.
template <typename Record>
class OpenExchanges {
 public:
  // `expire` ends an exchange whose time ran out.
  OpenExchanges(asio::io_context& loop, std::function<void(Record&)> expire)
      : deadlines_(loop, std::move(expire)) {}

  // Keeps the exchange, whose socket is open, until it ends or its time runs out.
  void keep(const std::shared_ptr<Record>& record, std::chrono::nanoseconds timeout) {
    record->self = record;
    deadlines_.add(*record, std::chrono::steady_clock::now() + timeout);
  }

  // Closes the socket of an exchange that ends and lets go of it: the caller holds what it gets
  // until the completion has returned.
  std::shared_ptr<Record> release(Record& record) {
    // Closing the socket also takes it out of any epoll set.
    if (record.fd >= 0) ::close(record.fd);
    record.fd = -1;
    if (record.self) deadlines_.remove(record);
    return std::move(record.self);
  }

  // Closes every open exchange; `forget` drops its callbacks without calling them.
  void closeAll(const std::function<void(Record&)>& forget) {
    while (Record* first = deadlines_.first()) {
      const auto gone = release(*first);
      forget(*gone);
    }
    deadlines_.stop();
  }

 private:
  ExchangeDeadlines<Record> deadlines_;
};

}  // namespace velto::platform
