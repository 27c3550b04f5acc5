/*
 * Builds one event loop per thread, shares those loops between the datagram and stream exchanges,
 * and only then starts the threads. Teardown goes the other way: the loops stop, the threads are
 * joined, and the exchanges are shut down last, when no pool thread can run a handler.
 */
#include "platform/linux/dns/NetworkThreads.h"

#include <algorithm>
#include <system_error>

#include "platform/linux/dns/RingExchanges.h"
#include "platform/linux/dns/TCPExchanges.h"
#include "platform/linux/dns/UDPExchanges.h"

namespace velto::platform {

NetworkThreads::NetworkThreads(std::size_t threadCount, ExchangeIO io) {
  // A request for 0 threads still gives one loop, so the modulo in context() never divides by
  // zero.
  const std::size_t count = std::max<std::size_t>(threadCount, 1);
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
  std::vector<asio::io_context*> contexts;
  for (auto& loop : loops_) contexts.push_back(&loop->context);
  if (io == ExchangeIO::ring) exchanges_ = RingExchanges::create(contexts);
  // Reached for syscalls, and also when a ring could not be opened for one of the loops: the
  // fallback covers the whole pool, not single loops.
  if (!exchanges_) exchanges_ = std::make_shared<UDPExchanges>(contexts);
  streams_ = std::make_shared<TCPExchanges>(contexts);
  try {
    for (auto& loop : loops_) {
      threads_.emplace_back([&context = loop->context] { context.run(); });
    }
  } catch (...) {
    // No destructor runs for a constructor that throws: the threads already running end here.
    stop();
    throw;
  }
}

std::unique_ptr<NetworkThreads> NetworkThreads::start(std::size_t threadCount, ExchangeIO io,
                                                      std::string& error) {
  try {
    return std::make_unique<NetworkThreads>(threadCount, io);
  } catch (const std::system_error& failure) {
    // Other exception types pass through to the caller.
    error = failure.what();
    return nullptr;
  }
}

NetworkThreads::~NetworkThreads() { stop(); }

void NetworkThreads::stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& thread : threads_) thread.join();
  // While the loops still exist: the exchanges' sockets and timers belong to them.
  if (exchanges_) exchanges_->shutdown();
  if (streams_) streams_->shutdown();
}

std::shared_ptr<DatagramExchanges> NetworkThreads::datagramExchanges() const { return exchanges_; }

std::shared_ptr<StreamExchanges> NetworkThreads::streamExchanges() const { return streams_; }

asio::any_io_executor NetworkThreads::executor() {
  // The counter only spreads work and orders no other memory, so relaxed is enough.
  return context(next_.fetch_add(1, std::memory_order_relaxed)).get_executor();
}

}  // namespace velto::platform
