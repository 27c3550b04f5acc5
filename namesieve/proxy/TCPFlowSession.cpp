#include "namesieve/proxy/TCPFlowSession.h"

#include <utility>

#include "namesieve/dns/DNSMessage.h"
#include "namesieve/proxy/DNSProxyProvider.h"

namespace velto::namesieve {

std::shared_ptr<TCPFlowSession> TCPFlowSession::create(std::weak_ptr<DNSProxyProvider> provider,
                                                       std::shared_ptr<platform::StreamFlow> flow) {
  return std::shared_ptr<TCPFlowSession>(new TCPFlowSession(std::move(provider), std::move(flow)));
}

TCPFlowSession::TCPFlowSession(std::weak_ptr<DNSProxyProvider> provider,
                               std::shared_ptr<platform::StreamFlow> flow)
    : provider_(std::move(provider)),
      flow_(std::move(flow)),
      sourceApp_(flow_->sourceAppSigningIdentifier()) {}

void TCPFlowSession::start() {
  flow_->open([self = shared_from_this()](std::optional<platform::FlowError> error) {
    self->opened(error);
  });
}

TCPFlowSession::State TCPFlowSession::stateForTesting() const {
  std::lock_guard guard(stateLock_);
  return state_;
}

void TCPFlowSession::opened(const std::optional<platform::FlowError>& error) {
  auto provider = provider_.lock();
  if (!provider) return;
  if (!error) return read();
  provider->log().error("tcp flow open failed: {}", error->localizedDescription);
  flow_->closeRead(error);
  flow_->closeWrite(error);
}

void TCPFlowSession::read() {
  flow_->readData([self = shared_from_this()](std::optional<platform::Bytes> data,
                                              std::optional<platform::FlowError> error) {
    self->handleData(std::move(data), std::move(error));
  });
}

void TCPFlowSession::handleData(std::optional<platform::Bytes> data,
                                std::optional<platform::FlowError> error) {
  auto provider = provider_.lock();
  if (!provider) return;
  if (error || !data || data->empty()) {
    if (error) provider->log().error("tcp flow read error: {}", error->localizedDescription);
    {
      std::lock_guard guard(stateLock_);
      state_.readClosed = true;
    }
    return closeIfDone();
  }
  reassembler_.append(*data);
  while (auto message = reassembler_.nextMessage()) {
    if (provider->decideQuery(*message, sourceApp_, {flow_.get(), nullptr}) ==
        DNSProxyProvider::Decision::forward) {
      forward(*provider, std::move(*message));
      continue;
    }
    auto reply = DNSMessage::makeResponse(*message, DNSProxyProvider::kNXDomain, true);
    if (!reply) continue;
    if (auto framed = DNSTCP::frame(*reply)) enqueue(std::move(*framed));
  }
  read();
}

void TCPFlowSession::forward(DNSProxyProvider& provider, platform::Bytes message) {
  {
    std::lock_guard guard(stateLock_);
    ++state_.inFlight;
  }
  auto servers = provider.upstreamServers(message);
  auto query = message;
  provider.resolver()->resolveTCP(
      std::move(query), std::move(servers),
      [self = shared_from_this(), message = std::move(message)](
          std::optional<platform::Bytes> reply) { self->replied(message, std::move(reply)); });
}

void TCPFlowSession::replied(const platform::Bytes& message, std::optional<platform::Bytes> reply) {
  if (!provider_.lock()) return;
  if (!reply) reply = DNSMessage::makeResponse(message, DNSProxyProvider::kServFail, false);
  if (reply) {
    if (auto framed = DNSTCP::frame(*reply)) enqueue(std::move(*framed));
  }
  {
    std::lock_guard guard(stateLock_);
    --state_.inFlight;
  }
  closeIfDone();
}

bool TCPFlowSession::isClosed() const {
  std::lock_guard guard(stateLock_);
  return state_.closed;
}

void TCPFlowSession::enqueue(platform::Bytes framed) {
  if (isClosed()) return;
  {
    std::lock_guard guard(writeLock_);
    writeQueue_.push_back(std::move(framed));
    if (writing_) return;
    writing_ = true;
  }
  writeNext();
}

void TCPFlowSession::writeNext() {
  platform::Bytes next;
  {
    std::lock_guard guard(writeLock_);
    if (writeQueue_.empty()) {
      writing_ = false;
    } else {
      // Every reply queued so far goes out in this one write, in queue order.
      next = std::move(writeQueue_.front());
      writeQueue_.pop_front();
      while (!writeQueue_.empty()) {
        next.insert(next.end(), writeQueue_.front().begin(), writeQueue_.front().end());
        writeQueue_.pop_front();
      }
    }
  }
  if (next.empty()) return closeIfDone();
  flow_->writeData(std::move(next),
                   [self = shared_from_this()](std::optional<platform::FlowError> error) {
                     self->written(error);
                   });
}

void TCPFlowSession::written(const std::optional<platform::FlowError>& error) {
  auto provider = provider_.lock();
  if (!provider) return;
  if (!error) return writeNext();
  provider->log().error("tcp write failed: {}", error->localizedDescription);
  abort();
}

void TCPFlowSession::closeIfDone() {
  {
    std::lock_guard guard(stateLock_);
    if (!state_.readClosed || state_.inFlight != 0 || state_.closed) return;
  }
  {
    std::lock_guard guard(writeLock_);
    if (!writeQueue_.empty() || writing_) return;
  }
  {
    std::lock_guard guard(stateLock_);
    if (state_.closed) return;
    state_.closed = true;
  }
  flow_->closeRead(std::nullopt);
  flow_->closeWrite(std::nullopt);
}

void TCPFlowSession::abort() {
  {
    std::lock_guard guard(stateLock_);
    if (state_.closed) return;
    state_.closed = true;
  }
  {
    std::lock_guard guard(writeLock_);
    writeQueue_.clear();
    writing_ = false;
  }
  flow_->closeRead(std::nullopt);
  flow_->closeWrite(std::nullopt);
}

}  // namespace velto::namesieve
