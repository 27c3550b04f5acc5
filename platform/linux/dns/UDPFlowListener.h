#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/DNSProxy.h"
#include "platform/linux/Backend.h"
#include "platform/linux/core/SocketAddress.h"

namespace velto::platform {

// Serves DNS over UDP on one bound socket as datagram flows: the datagrams of one client address
// form one flow. The endpoint of each datagram is the local address the client sent it to
// (IP_PKTINFO / IPV6_RECVPKTINFO), so that on a wildcard bind a reply leaves from the address the
// query reached. A flow whose client has sent nothing for `idleTimeout` ends: its read reports the
// end of data. A flow that its user closed is forgotten; the client's next datagram starts a new
// one.
//
// An event loop of one thread serves the socket: it reads in batches (recvmmsg) and hands each
// flow the datagrams of the batch at once. Replies written on that thread (blocked names answered
// while a batch is handed out, upstream replies of exchanges that run on the same loop) leave
// together in one sendmmsg; replies written on any other thread are sent at once.
class UDPFlowListener {
 public:
  struct Settings {
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(30);
    // Several listeners on one address share its traffic (SO_REUSEPORT), by client address
    // unless spreadEvenly says otherwise.
    bool reusePort = false;
  };

  // Binds the socket; nothing on error, with the reason in `error`.
  static std::unique_ptr<UDPFlowListener> bind(const SocketAddress& address, Settings settings,
                                               std::string& error);
  ~UDPFlowListener();

  UDPFlowListener(const UDPFlowListener&) = delete;
  UDPFlowListener& operator=(const UDPFlowListener&) = delete;

  // Starts serving on `loop`, which exactly one thread runs; each new flow goes to `handler`
  // first, on that thread.
  void start(asio::io_context& loop, NewFlowHandler handler);
  // Stops reading and ends every flow, and waits until the loop has done so (unless the loop has
  // stopped). Replies may still be written until the flows are gone.
  void stop();

  SocketAddress localAddress() const;

  // For the first of `groupSize` listeners bound with reusePort on one address, once all are
  // bound: from now on each datagram goes to one of them at random, whatever its client. A
  // client's datagrams then form one flow per listener. False when the system refuses.
  bool spreadEvenly(std::size_t groupSize);

  struct Socket;
  class Flow;
  class Server;

 private:
  UDPFlowListener(std::shared_ptr<Socket> socket, Settings settings);

  const std::shared_ptr<Socket> socket_;
  const Settings settings_;
  std::shared_ptr<Server> server_;
};

}  // namespace velto::platform
