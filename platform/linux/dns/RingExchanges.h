#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <vector>

#include "platform/linux/Backend.h"
#include "platform/linux/dns/LoopExchanges.h"

namespace velto::platform {

class ExchangeRing;

// Datagram exchanges done by the kernel through one io_uring per event loop of one thread each
// (see LoopEngines).
//
// Each exchange is one chain of requests: open a socket into a slot of the ring's descriptor
// table, bind it (loopback servers only, see loopbackSource), connect it, send, receive under a
// time limit; the slot is closed when the receive ends.
// The chains that the handlers of one turn start go to the kernel together, in one system call,
// so the socket's life costs no system call of its own. The loop watches the ring's descriptor
// for completions.
class RingExchanges final : public EngineExchanges<ExchangeRing> {
 public:
  // Nothing when this kernel cannot run such chains (no io_uring, or one that is switched off or
  // too old to open and bind sockets: before 6.11), so that the caller can fall back to
  // UDPExchanges. `loops` outlive this object or its shutdown; each is run by exactly one thread.
  static std::shared_ptr<RingExchanges> create(const std::vector<asio::io_context*>& loops);
  ~RingExchanges() override;
  std::shared_ptr<ServerExchange> exchange(const std::string& server, std::uint16_t port,
                                           const Bytes& datagram, std::chrono::nanoseconds timeout,
                                           Completion completion) override;
  void shutdown() override;

  RingExchanges(const RingExchanges&) = delete;
  RingExchanges& operator=(const RingExchanges&) = delete;

 private:
  RingExchanges();
};

}  // namespace velto::platform
