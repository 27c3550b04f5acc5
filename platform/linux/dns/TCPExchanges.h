#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <vector>

#include "platform/linux/Backend.h"
#include "platform/linux/dns/LoopExchanges.h"

namespace velto::platform {

class StreamPoller;

// Stream exchanges over TCP on event loops of one thread each (see LoopEngines).
//
// An exchange costs a socket, a connect, a send (tried at once: on loopback the connection is
// usually made by the time connect returns), the receives and a close. Its socket waits in an
// epoll set of the loop's own, for room to write while the request is not all sent and for bytes
// to read after that; the loop watches the set as one descriptor, so the replies that come in
// together are taken with one wait. The time limits of a loop share one timer.
class TCPExchanges final : public StreamExchanges {
 public:
  // `loops` outlive this object or its shutdown; each is run by exactly one thread.
  explicit TCPExchanges(const std::vector<asio::io_context*>& loops);
  ~TCPExchanges() override;

  TCPExchanges(const TCPExchanges&) = delete;
  TCPExchanges& operator=(const TCPExchanges&) = delete;

  std::shared_ptr<ServerExchange> exchange(const std::string& server, std::uint16_t port,
                                           const Bytes& request, std::chrono::nanoseconds timeout,
                                           Reader reader, Completion completion) override;

  // See LoopEngines::shutdown.
  void shutdown();

 private:
  LoopEngines<StreamPoller> engines_;
};

}  // namespace velto::platform
