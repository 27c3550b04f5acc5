#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/linux/Backend.h"
#include "platform/linux/core/SocketAddress.h"
#include "platform/linux/dns/LoopExchanges.h"

namespace velto::platform {

class ExchangePoller;

// The address an exchange socket for `server` is bound to before it connects, if any: the server's
// own address (port 0) for a loopback server, nothing for others.
// An unbound UDP socket that connects is bound to a port under the wildcard address and then moved
// to its source address in the kernel's table of sockets. A lookup for another socket that runs
// into the move can miss it, and the datagram for that socket is dropped as if nobody listened:
// with one socket per query, that hit about one reply in a million to the proxy's own clients. A
// socket bound to its source address first is entered once. A loopback server's own address is a
// source that needs no route lookup.
std::optional<SocketAddress> loopbackSource(const SocketAddress& server);

// Datagram exchanges made with a system call for each step, on event loops of one thread each
// (see LoopEngines).
//
// An exchange costs a socket, a connect (a bind before it for a loopback server), a send, a
// receive and a close. After the handler that started exchanges, one poll of their sockets takes
// the replies already back; only the sockets still waiting join an epoll set of the loop's own,
// which the loop watches as one descriptor, so that the replies that come in together are taken
// with one wait. The time limits of a loop share one timer.
class UDPExchanges final : public EngineExchanges<ExchangePoller> {
 public:
  // `loops` outlive this object or its shutdown; each is run by exactly one thread.
  explicit UDPExchanges(const std::vector<asio::io_context*>& loops);
  ~UDPExchanges() override;
  std::shared_ptr<ServerExchange> exchange(const std::string& server, std::uint16_t port,
                                           const Bytes& datagram, std::chrono::nanoseconds timeout,
                                           Completion completion) override;
  void shutdown() override;

  UDPExchanges(const UDPExchanges&) = delete;
  UDPExchanges& operator=(const UDPExchanges&) = delete;
};

}  // namespace velto::platform
