#include "platform/linux/dns/DNSFlowServer.h"

#include "platform/linux/dns/NetworkThreads.h"
#include "platform/linux/dns/TCPFlowListener.h"
#include "platform/linux/dns/UDPFlowListener.h"

namespace velto::platform {

std::unique_ptr<DNSFlowServer> DNSFlowServer::bind(const Settings& settings,
                                                   NetworkThreads& network, std::string& error) {
  std::unique_ptr<DNSFlowServer> server(new DNSFlowServer(network));
  for (auto address : settings.listen) {
    std::string reason;
    auto first = UDPFlowListener::bind(
        address,
        {.idleTimeout = settings.datagramIdleTimeout, .reusePort = settings.udpSockets > 1},
        reason);
    if (!first) {
      error = "cannot listen on " + address.text() + " (udp): " + reason;
      return nullptr;
    }
    // Port 0 picks one; TCP and the other UDP sockets take the same.
    address = first->localAddress();
    auto* leader = first.get();
    server->udp_.push_back(std::move(first));
    for (std::size_t i = 1; i < settings.udpSockets; ++i) {
      auto more = UDPFlowListener::bind(
          address, {.idleTimeout = settings.datagramIdleTimeout, .reusePort = true}, reason);
      if (!more) {
        error = "cannot listen on " + address.text() + " (udp): " + reason;
        return nullptr;
      }
      server->udp_.push_back(std::move(more));
    }
    // Hashing by client address would leave the sockets of a few busy clients' loops idle or
    // swamped; when spreading fails, the hash still works.
    leader->spreadEvenly(settings.udpSockets);
    auto tcp = TCPFlowListener::bind(network, address, reason);
    if (!tcp) {
      error = "cannot listen on " + address.text() + " (tcp): " + reason;
      return nullptr;
    }
    server->tcp_.push_back(std::move(tcp));
  }
  return server;
}

DNSFlowServer::DNSFlowServer(NetworkThreads& network) : network_(network) {}

DNSFlowServer::~DNSFlowServer() { stop(); }

void DNSFlowServer::start(const NewFlowHandler& handler) {
  // The sockets of one address on different threads, so that their traffic is served in parallel.
  std::size_t next = 0;
  for (auto& listener : udp_) listener->start(network_.context(next++), handler);
  for (auto& listener : tcp_) listener->start(handler);
}

void DNSFlowServer::stop() {
  for (auto& listener : udp_) listener->stop();
  for (auto& listener : tcp_) listener->stop();
  tcp_.clear();
}

std::vector<SocketAddress> DNSFlowServer::udpAddresses() const {
  std::vector<SocketAddress> addresses;
  for (const auto& listener : udp_) addresses.push_back(listener->localAddress());
  return addresses;
}

}  // namespace velto::platform
