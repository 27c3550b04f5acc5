#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/DNSProxy.h"
#include "platform/linux/Backend.h"
#include "platform/linux/core/SocketAddress.h"

namespace velto::platform {

class NetworkThreads;
class UDPFlowListener;
class TCPFlowListener;

// The Linux stand-in for the system's DNS redirection: listens on the given addresses, UDP and
// TCP on each, and hands every client's traffic to the proxy as datagram and stream flows. All of
// it is served on the network threads: each UDP socket on one thread's loop, TCP connections
// spread over the loops.
class DNSFlowServer {
 public:
  struct Settings {
    std::vector<SocketAddress> listen;
    // UDP sockets per address, sharing its traffic (SO_REUSEPORT), each on its own network thread
    // as far as there are threads.
    std::size_t udpSockets = 1;
    std::chrono::nanoseconds datagramIdleTimeout = std::chrono::seconds(30);
  };

  // Binds every address; nothing when one cannot be bound, with a message naming it in `error`.
  static std::unique_ptr<DNSFlowServer> bind(const Settings& settings, NetworkThreads& network,
                                             std::string& error);
  ~DNSFlowServer();

  // Starts serving; each new flow goes to `handler`.
  void start(const NewFlowHandler& handler);
  // Stops reading and accepting; flows already handed over end.
  void stop();

  // The bound addresses, with the ports chosen for port 0.
  std::vector<SocketAddress> udpAddresses() const;

 private:
  explicit DNSFlowServer(NetworkThreads& network);

  NetworkThreads& network_;
  std::vector<std::unique_ptr<UDPFlowListener>> udp_;
  std::vector<std::shared_ptr<TCPFlowListener>> tcp_;
};

}  // namespace velto::platform
