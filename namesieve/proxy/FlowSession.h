#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "namesieve/dns/DNSMessage.h"
#include "namesieve/platform/VeltoUDPFlowIO.h"
#include "platform/DNSProxy.h"

namespace velto::namesieve {

class DNSProxyProvider;

// Serves one datagram flow: reads batches of queries, answers blocked names at once, forwards
// the rest and writes each reply back to the endpoint its query came with. It closes the flow
// once the client has stopped sending and every forwarded query has been answered.
//
// Owned only by its outstanding callbacks; every callback holds the provider weakly and does
// nothing once it is gone.
class FlowSession : public std::enable_shared_from_this<FlowSession> {
 public:
  struct State {
    bool readClosed = false;    // the client will send nothing more
    std::int64_t inFlight = 0;  // forwarded queries not yet answered
    bool closed = false;        // set once, when the flow is closed
  };

  static std::shared_ptr<FlowSession> create(std::weak_ptr<DNSProxyProvider> provider,
                                             std::shared_ptr<platform::DatagramFlow> flow);

  FlowSession(const FlowSession&) = delete;
  FlowSession& operator=(const FlowSession&) = delete;

  // Opens the flow; reading starts once it is open.
  void start();

  State stateForTesting() const;

 private:
  FlowSession(std::weak_ptr<DNSProxyProvider> provider,
              std::shared_ptr<platform::DatagramFlow> flow);

  void opened(const std::optional<platform::FlowError>& error);
  void read();
  void handleDatagrams(std::optional<VeltoUDPFlowIO::Datagrams> datagrams,
                       std::optional<VeltoUDPFlowIO::Endpoints> endpoints,
                       std::optional<platform::FlowError> error);
  void forward(DNSProxyProvider& provider, platform::Bytes datagram, DNSMessage::Query query,
               VeltoFlowEndpoint endpoint);
  void replied(const platform::Bytes& datagram, const DNSMessage::Query& query,
               const VeltoFlowEndpoint& endpoint, std::optional<platform::Bytes> reply);
  void send(platform::Bytes reply, const VeltoFlowEndpoint& endpoint);
  void finishQuery();
  // Under the lock: true when the caller is the one to close the flow.
  bool takeCloseLocked();
  void closeFlow(std::optional<platform::FlowError> readError);

  const std::weak_ptr<DNSProxyProvider> provider_;
  const std::shared_ptr<platform::DatagramFlow> flow_;
  VeltoUDPFlowIO io_;
  const std::optional<std::string> sourceApp_;
  mutable std::mutex stateLock_;  // guards state_
  State state_;
};

}  // namespace velto::namesieve
