#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "namesieve/dns/DNSTCP.h"
#include "platform/DNSProxy.h"

namespace velto::namesieve {

class DNSProxyProvider;

// Serves one stream flow (DNS over TCP): cuts the client's bytes into messages, decides each,
// and writes the replies back framed, one write at a time, in the order they became ready (not
// necessarily query order; clients match replies by ID). It closes the flow once the client has
// stopped sending, nothing is outstanding upstream and every queued reply has been written.
//
// Owned only by its outstanding callbacks; every callback holds the provider weakly.
class TCPFlowSession : public std::enable_shared_from_this<TCPFlowSession> {
 public:
  struct State {
    bool readClosed = false;
    std::int64_t inFlight = 0;
    bool closed = false;
  };

  static std::shared_ptr<TCPFlowSession> create(std::weak_ptr<DNSProxyProvider> provider,
                                                std::shared_ptr<platform::StreamFlow> flow);

  TCPFlowSession(const TCPFlowSession&) = delete;
  TCPFlowSession& operator=(const TCPFlowSession&) = delete;

  void start();

  State stateForTesting() const;

 private:
  TCPFlowSession(std::weak_ptr<DNSProxyProvider> provider,
                 std::shared_ptr<platform::StreamFlow> flow);

  void opened(const std::optional<platform::FlowError>& error);
  void read();
  void handleData(std::optional<platform::Bytes> data, std::optional<platform::FlowError> error);
  void forward(DNSProxyProvider& provider, platform::Bytes message);
  void replied(const platform::Bytes& message, std::optional<platform::Bytes> reply);
  void enqueue(platform::Bytes framed);
  void writeNext();
  void written(const std::optional<platform::FlowError>& error);
  void closeIfDone();
  void abort();
  bool isClosed() const;

  const std::weak_ptr<DNSProxyProvider> provider_;
  const std::shared_ptr<platform::StreamFlow> flow_;
  // Only touched by the read completion, which never runs twice at once.
  DNSTCP::Reassembler reassembler_;
  mutable std::mutex stateLock_;  // guards state_
  State state_;
  std::mutex writeLock_;  // guards the two fields below; never held with stateLock_
  std::deque<platform::Bytes> writeQueue_;
  bool writing_ = false;  // a write is outstanding or about to be issued
  const std::optional<std::string> sourceApp_;
};

}  // namespace velto::namesieve
