#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/DNSProxy.h"
#include "platform/linux/Backend.h"
#include "platform/linux/core/SocketAddress.h"

namespace velto::platform {

class NetworkThreads;

// Serves DNS over TCP on one listening socket: each accepted connection is one stream flow, served
// on the network threads' loops in turn.
// Closing a flow's read side shuts the connection down for receiving, its write side for
// sending; the socket is closed once both are.
//
// When the process (or the system) has no descriptor left for a new connection, accepting pauses
// for kAcceptPause: the connection stays in the listen queue, and taking it again at once would
// only fail again at once, a busy loop.
class TCPFlowListener : public std::enable_shared_from_this<TCPFlowListener> {
 public:
  static constexpr std::chrono::milliseconds kAcceptPause{100};

  // Binds and listens; nothing on error, with the reason in `error`.
  static std::shared_ptr<TCPFlowListener> bind(NetworkThreads& network,
                                               const SocketAddress& address, std::string& error);

  // Accepts connections until stop; each new flow goes to `handler`.
  void start(NewFlowHandler handler);
  void stop();

  // The bound address, with the port chosen for port 0.
  SocketAddress localAddress() const;

  // Accepts that failed for want of a descriptor.
  std::int64_t acceptFailuresForTesting() const { return acceptFailures_.load(); }

  class Flow;

 private:
  TCPFlowListener(NetworkThreads& network, asio::ip::tcp::acceptor acceptor);
  void accept();
  void pauseAccepting(const std::error_code& error);

  NetworkThreads& network_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer pause_;  // on the acceptor's strand
  bool paused_ = false;       // since the last accept that worked; on the strand
  NewFlowHandler handler_;
  std::atomic<std::int64_t> acceptFailures_{0};
};

}  // namespace velto::platform
