#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "platform/DNSProxy.h"
#include "platform/linux/SocketAddress.h"

namespace velto::platform {

class NetworkThreads;

// Serves DNS over TCP on one listening socket: each accepted connection is one stream flow, served
// on the network threads' loops in turn.
// Closing a flow's read side shuts the connection down for receiving, its write side for
// sending; the socket is closed once both are.
class TCPFlowListener : public std::enable_shared_from_this<TCPFlowListener> {
 public:
  // Binds and listens; nothing on error, with the reason in `error`.
  static std::shared_ptr<TCPFlowListener> bind(NetworkThreads& network,
                                               const SocketAddress& address, std::string& error);

  // Accepts connections until stop; each new flow goes to `handler`.
  void start(NewFlowHandler handler);
  void stop();

  class Flow;

 private:
  TCPFlowListener(NetworkThreads& network, asio::ip::tcp::acceptor acceptor);
  void accept();

  NetworkThreads& network_;
  asio::ip::tcp::acceptor acceptor_;
  NewFlowHandler handler_;
};

}  // namespace velto::platform
