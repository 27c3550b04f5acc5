/*
 * Opens UDP and TCP listeners on each configured address and passes one handler for new flows to
 * all of them. bind() returns a server with every socket open or none at all, start() gives the
 * listeners the handler, and stop(), also run by the destructor, stops them.
 */
#include "platform/linux/DNSFlowServer.h"

#include "platform/linux/TCPFlowListener.h"
#include "platform/linux/UDPFlowListener.h"

namespace velto::platform {

std::unique_ptr<DNSFlowServer> DNSFlowServer::bind(const Settings& settings,
                                                   const asio::any_io_executor& executor,
                                                   std::string& error) {
  std::unique_ptr<DNSFlowServer> server(new DNSFlowServer());
  for (auto address : settings.listen) {
    std::string reason;
    // Sockets share a port only if each one sets the option, so the first must set it too when
    // more will follow.
    auto first = UDPFlowListener::bind(
        address,
        {.idleTimeout = settings.datagramIdleTimeout, .reusePort = settings.udpThreads > 1},
        reason);
    if (!first) {
      error = "cannot listen on " + address.text() + " (udp): " + reason;
      return nullptr;
    }
    // Port 0 picks one; TCP and the other UDP sockets take the same.
    address = first->localAddress();
    server->udp_.push_back(std::move(first));
    // Counts from 1 because the first is already bound: 4 threads mean 3 more sockets, 0 or 1 mean
    // none.
    for (std::size_t i = 1; i < settings.udpThreads; ++i) {
      auto more = UDPFlowListener::bind(
          address, {.idleTimeout = settings.datagramIdleTimeout, .reusePort = true}, reason);
      if (!more) {
        error = "cannot listen on " + address.text() + " (udp): " + reason;
        return nullptr;
      }
      server->udp_.push_back(std::move(more));
    }
    auto tcp = TCPFlowListener::bind(executor, address, reason);
    if (!tcp) {
      error = "cannot listen on " + address.text() + " (tcp): " + reason;
      return nullptr;
    }
    server->tcp_.push_back(std::move(tcp));
  }
  return server;
}

DNSFlowServer::~DNSFlowServer() { stop(); }

void DNSFlowServer::start(const NewFlowHandler& handler) {
  for (auto& listener : udp_) listener->start(handler);
  for (auto& listener : tcp_) listener->start(handler);
}

void DNSFlowServer::stop() {
  for (auto& listener : udp_) listener->stop();
  for (auto& listener : tcp_) listener->stop();
  tcp_.clear();
}

// One entry per socket, so with 4 UDP threads each listen address appears four times.
std::vector<SocketAddress> DNSFlowServer::udpAddresses() const {
  std::vector<SocketAddress> addresses;
  for (const auto& listener : udp_) addresses.push_back(listener->localAddress());
  return addresses;
}

}  // namespace velto::platform
