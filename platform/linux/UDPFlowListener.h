#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/DNSProxy.h"
#include "platform/linux/SocketAddress.h"

namespace velto::platform {

// Serves DNS over UDP on one bound socket as datagram flows: the datagrams of one client address
// form one flow. The endpoint of each datagram is the local address the client sent it to
// (IP_PKTINFO / IPV6_RECVPKTINFO), so that on a wildcard bind a reply leaves from the address the
// query reached. A flow whose client has sent nothing for `idleTimeout` ends: its read reports the
// end of data. A flow that its user closed is forgotten; the client's next datagram starts a new
// one.
//
// One thread reads the socket in batches (recvmmsg) and hands each flow the datagrams of the batch
// at once; replies are sent from whichever thread writes them.
class UDPFlowListener {
 public:
  struct Settings {
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(30);
    // Several listeners on one address share its traffic (SO_REUSEPORT), by client address.
    bool reusePort = false;
  };

  // Binds the socket; nothing on error, with the reason in `error`.
  static std::unique_ptr<UDPFlowListener> bind(const SocketAddress& address, Settings settings,
                                               std::string& error);
  ~UDPFlowListener();

  UDPFlowListener(const UDPFlowListener&) = delete;
  UDPFlowListener& operator=(const UDPFlowListener&) = delete;

  // Starts the reading thread; each new flow goes to `handler` first.
  void start(NewFlowHandler handler);
  // Stops reading and ends every flow. Replies may still be written until the flows are gone.
  void stop();

  SocketAddress localAddress() const;

  struct Socket;
  class Flow;

 private:
  UDPFlowListener(std::shared_ptr<Socket> socket, Settings settings);
  void run(NewFlowHandler handler);

  const std::shared_ptr<Socket> socket_;
  const Settings settings_;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace velto::platform
