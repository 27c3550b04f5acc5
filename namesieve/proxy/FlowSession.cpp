/*
 * Runs a UDP DNS conversation as a chain of callbacks: start() opens the flow, opened() asks for
 * the first batch, and handleDatagrams() decides each query before asking for the next batch.
 * Queries that are not forwarded are answered on the spot through send(); forwarded ones go to the
 * provider's resolver and come back through replied(), possibly after later batches were read.
 * stateLock_ guards the in-flight count and close flags these callbacks share, and whichever
 * callback meets the last condition closes the flow. The open, read and resolver callbacks hold a
 * shared pointer, which keeps the session alive between steps.
 */
#include "namesieve/proxy/FlowSession.h"

#include <algorithm>
#include <utility>

#include "namesieve/dns/DNSMessage.h"
#include "namesieve/proxy/DNSProxyProvider.h"

namespace velto::namesieve {

std::shared_ptr<FlowSession> FlowSession::create(std::weak_ptr<DNSProxyProvider> provider,
                                                 std::shared_ptr<platform::DatagramFlow> flow) {
  // The constructor is private and out of reach of std::make_shared, hence the plain new. start()
  // can only follow this step, as shared_from_this() needs an owning shared_ptr.
  return std::shared_ptr<FlowSession>(new FlowSession(std::move(provider), std::move(flow)));
}

FlowSession::FlowSession(std::weak_ptr<DNSProxyProvider> provider,
                         std::shared_ptr<platform::DatagramFlow> flow)
    : provider_(std::move(provider)),
      flow_(std::move(flow)),
      io_(flow_),
      sourceApp_(flow_->sourceAppSigningIdentifier()) {}

void FlowSession::start() {
  io_.open([self = shared_from_this()](std::optional<platform::FlowError> error) {
    self->opened(error);
  });
}

FlowSession::State FlowSession::stateForTesting() const {
  std::lock_guard guard(stateLock_);
  return state_;
}

void FlowSession::opened(const std::optional<platform::FlowError>& error) {
  auto provider = provider_.lock();
  if (!provider) return;
  if (!error) return read();
  provider->log().error("flow open failed: {}", error->localizedDescription);
  bool close;
  {
    std::lock_guard guard(stateLock_);
    close = takeCloseLocked();
  }
  // The close is claimed under the lock but carried out after it, so no call into the flow runs
  // with stateLock_ held.
  if (close) {
    flow_->closeRead(error);
    flow_->closeWrite(std::nullopt);
  }
}

void FlowSession::read() {
  io_.read([self = shared_from_this()](std::optional<VeltoUDPFlowIO::Datagrams> datagrams,
                                       std::optional<VeltoUDPFlowIO::Endpoints> endpoints,
                                       std::optional<platform::FlowError> error) {
    self->handleDatagrams(std::move(datagrams), std::move(endpoints), std::move(error));
  });
}

bool FlowSession::takeCloseLocked() {
  // Test and set happen in one locked step, so of two callbacks that both find the flow finished
  // only the first gets true.
  if (state_.closed) return false;
  state_.closed = true;
  return true;
}

void FlowSession::closeFlow(std::optional<platform::FlowError> readError) {
  flow_->closeRead(std::move(readError));
  flow_->closeWrite(std::nullopt);
}

void FlowSession::handleDatagrams(std::optional<VeltoUDPFlowIO::Datagrams> datagrams,
                                  std::optional<VeltoUDPFlowIO::Endpoints> endpoints,
                                  std::optional<platform::FlowError> error) {
  auto provider = provider_.lock();
  if (!provider) return;
  // An error, a missing value and an empty batch all end reading: no further read is issued after
  // this branch.
  if (error || !datagrams || !endpoints || datagrams->empty()) {
    if (error) provider->log().error("flow read error: {}", error->localizedDescription);
    bool close;
    {
      std::lock_guard guard(stateLock_);
      state_.readClosed = true;
      // With queries in flight the close is left to finishQuery(): if two are pending, the count
      // goes 2, 1, 0 and the second reply closes the flow. The order of the && matters, since
      // takeCloseLocked() sets `closed` as a side effect.
      close = state_.inFlight == 0 && takeCloseLocked();
    }
    if (close) closeFlow(std::move(error));
    return;
  }
  // Datagram i belongs to endpoint i. With 3 datagrams and 2 endpoints only the first 2 are
  // handled, as the third has no address to reply to.
  const std::size_t pairs = std::min(datagrams->size(), endpoints->size());
  for (std::size_t i = 0; i < pairs; ++i) {
    auto& datagram = (*datagrams)[i];
    auto& endpoint = (*endpoints)[i];
    auto query = DNSMessage::parseQuery(datagram);
    const DNSProxyProvider::Asker asker{flow_.get(), endpoint.get()};
    const auto decision = provider->decideQuery(query, sourceApp_, asker);
    // Both forward and nxdomain dereference `query`, so decideQuery() must not return either for a
    // datagram that did not parse.
    if (decision == DNSProxyProvider::Decision::forward) {
      forward(*provider, std::move(datagram), std::move(*query), std::move(endpoint));
      continue;
    }
    auto reply = decision == DNSProxyProvider::Decision::nxdomain
                     ? DNSMessage::makeResponse(datagram, *query, DNSProxyProvider::kNXDomain, true)
                     : DNSMessage::makeRefusal(datagram);
    if (reply) send(std::move(*reply), endpoint);
  }
  read();
}

void FlowSession::forward(DNSProxyProvider& provider, platform::Bytes datagram,
                          DNSMessage::Query query, VeltoFlowEndpoint endpoint) {
  {
    std::lock_guard guard(stateLock_);
    // Counted before resolve(), because the reply may run on another thread before resolve()
    // returns; counting afterwards could let finishQuery() see -1 instead of 0 and miss the close.
    ++state_.inFlight;
  }
  auto servers = provider.upstreamServers(query);
  // The resolver takes its own copy of the message; this one builds the SERVFAIL if needed.
  auto message = datagram;
  provider.resolver()->resolve(
      std::move(message), std::move(servers),
      [self = shared_from_this(), datagram = std::move(datagram), query = std::move(query),
       endpoint = std::move(endpoint)](std::optional<platform::Bytes> reply) {
        self->replied(datagram, query, endpoint, std::move(reply));
      });
}

void FlowSession::replied(const platform::Bytes& datagram, const DNSMessage::Query& query,
                          const VeltoFlowEndpoint& endpoint, std::optional<platform::Bytes> reply) {
  if (!provider_.lock()) return;
  if (!reply) reply = DNSMessage::makeResponse(datagram, query, DNSProxyProvider::kServFail, false);
  // The reply is handed to the writer before the count drops: finishQuery() may close the flow,
  // and send() discards replies once `closed` is set.
  if (reply) send(std::move(*reply), endpoint);
  finishQuery();
}

void FlowSession::send(platform::Bytes reply, const VeltoFlowEndpoint& endpoint) {
  {
    std::lock_guard guard(stateLock_);
    if (state_.closed) return;
  }
  VeltoUDPFlowIO::Datagrams datagrams;
  datagrams.push_back(std::move(reply));
  // A failed write is only logged; it neither changes the count nor closes the flow.
  io_.writeDatagrams(std::move(datagrams), VeltoUDPFlowIO::Endpoints{endpoint},
                     [weak = provider_](std::optional<platform::FlowError> error) {
                       if (!error) return;
                       if (auto provider = weak.lock()) {
                         provider->log().error("write failed: {}", error->localizedDescription);
                       }
                     });
}

void FlowSession::finishQuery() {
  bool close;
  {
    std::lock_guard guard(stateLock_);
    --state_.inFlight;
    close = state_.inFlight == 0 && state_.readClosed && takeCloseLocked();
  }
  if (close) closeFlow(std::nullopt);
}

}  // namespace velto::namesieve
