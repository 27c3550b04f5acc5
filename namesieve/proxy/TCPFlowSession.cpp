/*
 * Turns a TCP byte stream into DNS messages and back: handleData() feeds the reassembler,
 * takeMessages() pulls whole messages out, and handleMessage() answers each or hands it to the
 * resolver. Replies from either path meet in enqueue(), and writeNext() and written() then
 * alternate until the write queue is empty. Reading stops while too many queries are in flight,
 * and replied() restarts it. The flow ends through closeIfDone() when all work is finished or
 * through abort() when a limit or a write fails; both set `closed` under stateLock_ and then call
 * markClosed(). A separate idle timer watches the time of last progress.
 */
#include "namesieve/proxy/TCPFlowSession.h"

#include <utility>

#include "namesieve/dns/DNSMessage.h"
#include "namesieve/proxy/DNSProxyProvider.h"

namespace velto::namesieve {

namespace {

// The provider may already be gone when a session is built; the default limits then stand in for
// its own.
TCPFlowSession::Limits limitsOf(const std::weak_ptr<DNSProxyProvider>& provider) {
  const auto strong = provider.lock();
  return strong ? strong->tcpLimits() : TCPFlowSession::Limits{};
}

// Without a provider there is no clock, and a null clock turns noteProgress() and checkIdle() into
// no-ops.
std::shared_ptr<const platform::Clock> clockOf(const std::weak_ptr<DNSProxyProvider>& provider) {
  const auto strong = provider.lock();
  return strong ? strong->clock() : nullptr;
}

}  // namespace

std::shared_ptr<TCPFlowSession> TCPFlowSession::create(std::weak_ptr<DNSProxyProvider> provider,
                                                       std::shared_ptr<platform::StreamFlow> flow) {
  return std::shared_ptr<TCPFlowSession>(new TCPFlowSession(std::move(provider), std::move(flow)));
}

// limits_ and clock_ are read through the member provider_, since the parameter has been moved
// from by then. This relies on provider_ being declared before them, as members are initialised in
// declaration order.
TCPFlowSession::TCPFlowSession(std::weak_ptr<DNSProxyProvider> provider,
                               std::shared_ptr<platform::StreamFlow> flow)
    : provider_(std::move(provider)),
      flow_(std::move(flow)),
      limits_(limitsOf(provider_)),
      clock_(clockOf(provider_)),
      sourceApp_(flow_->sourceAppSigningIdentifier()) {}

void TCPFlowSession::start() {
  // The timer is armed before open(), so a flow whose open never completes is also closed after
  // idleTimeout.
  if (auto provider = provider_.lock()) {
    noteProgress();
    scheduleIdleCheck(*provider, limits_.idleTimeout);
  }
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
    // Closes now only if nothing is outstanding; otherwise the last reply or the last write calls
    // closeIfDone() again and finds readClosed set.
    return closeIfDone();
  }
  reassembler_.append(*data);
  // False means either closed or paused. A paused flow must have no read outstanding, because the
  // reply that ends the pause uses the reassembler itself.
  if (takeMessages(*provider)) read();
}

// Decides buffered messages until none is whole, the flow has its fill of queries in flight or it
// closed; true when reading goes on.
bool TCPFlowSession::takeMessages(DNSProxyProvider& provider) {
  // With a limit of 32 and 40 forwardable queries buffered, 32 go out and 8 stay in the
  // reassembler. The first reply lowers the count to 31, the 33rd query is taken, and the flow
  // pauses again.
  for (;;) {
    {
      std::lock_guard guard(stateLock_);
      if (state_.closed) return false;
      // Only replies lower the count meanwhile, and the one that sees the pause resumes.
      if (state_.inFlight >= limits_.maxInFlight) {
        state_.paused = true;
        return false;
      }
    }
    auto message = reassembler_.nextMessage();
    if (!message) return true;
    handleMessage(provider, std::move(*message));
  }
}

void TCPFlowSession::handleMessage(DNSProxyProvider& provider, platform::Bytes message) {
  noteProgress();
  // No DNS message is shorter than its header (an empty frame least of all): the stream is not
  // DNS, and every such frame would otherwise cost an upstream connection.
  if (message.size() < DNSMessage::kHeaderSize) return abort();
  auto query = DNSMessage::parseQuery(message);
  std::optional<platform::Bytes> reply;
  // The flow alone identifies the asker here; a stream has no endpoint per message, hence the
  // null.
  switch (provider.decideQuery(query, sourceApp_, {flow_.get(), nullptr})) {
    case DNSProxyProvider::Decision::forward:
      return forward(provider, std::move(message), std::move(*query));
    case DNSProxyProvider::Decision::nxdomain:
      reply = DNSMessage::makeResponse(message, *query, DNSProxyProvider::kNXDomain, true);
      break;
    case DNSProxyProvider::Decision::refuse:
      reply = DNSMessage::makeRefusal(message);
      break;
  }
  if (reply) enqueueReply(*reply);
}

void TCPFlowSession::forward(DNSProxyProvider& provider, platform::Bytes message,
                             DNSMessage::Query query) {
  // Takes one of the slots shared by all flows. On refusal the query is answered at once and never
  // counted in inFlight, so replied() must not run for it; on success replied() gives the slot
  // back.
  if (!provider.takeTCPExchange()) {
    if (auto reply = DNSMessage::makeResponse(message, query, DNSProxyProvider::kServFail, false)) {
      enqueueReply(*reply);
    }
    return;
  }
  {
    std::lock_guard guard(stateLock_);
    // Raised before resolveTCP(), whose callback lowers it again and could run before the call
    // returns.
    ++state_.inFlight;
  }
  auto servers = provider.upstreamServers(query);
  auto copy = message;
  provider.resolver()->resolveTCP(std::move(copy), std::move(servers),
                                  [self = shared_from_this(), message = std::move(message),
                                   query = std::move(query)](std::optional<platform::Bytes> reply) {
                                    self->replied(message, query, std::move(reply));
                                  });
}

void TCPFlowSession::replied(const platform::Bytes& message, const DNSMessage::Query& query,
                             std::optional<platform::Bytes> reply) {
  auto provider = provider_.lock();
  if (!provider) return;
  provider->finishTCPExchange();
  if (!reply) reply = DNSMessage::makeResponse(message, query, DNSProxyProvider::kServFail, false);
  // Queued before the count drops. In the other order another callback could see no query in
  // flight and an empty write queue, and close the flow with this reply still unsent.
  if (reply) enqueueReply(*reply);
  bool resume;
  {
    std::lock_guard guard(stateLock_);
    --state_.inFlight;
    resume = state_.paused && !state_.closed;
    // Cleared in the same locked step that reads it, so of several replies arriving together only
    // one resumes reading and the reassembler keeps a single user.
    state_.paused = false;
  }
  if (resume && takeMessages(*provider)) read();
  closeIfDone();
}

bool TCPFlowSession::isClosed() const {
  std::lock_guard guard(stateLock_);
  return state_.closed;
}

void TCPFlowSession::enqueueReply(const platform::Bytes& reply) {
  // A reply that cannot be framed is dropped without closing the flow.
  if (auto framed = DNSTCP::frame(reply)) enqueue(std::move(*framed));
}

void TCPFlowSession::enqueue(platform::Bytes framed) {
  if (isClosed()) return;
  bool overflow;
  bool startWriting = false;
  {
    std::lock_guard guard(writeLock_);
    // The sum includes the write in progress. With the default bound of 262,144 bytes, 262,000
    // pending and a framed reply of 200 make 262,200, so the reply is not queued and the flow is
    // aborted.
    overflow = pendingWriteBytes_ + framed.size() > limits_.maxPendingWriteBytes;
    if (!overflow) {
      pendingWriteBytes_ += framed.size();
      writeQueue_.push_back(std::move(framed));
      // Only the caller that finds no write running starts one; replies queued meanwhile are
      // picked up by writeNext() when the current write completes.
      startWriting = !writing_;
      writing_ = true;
    }
  }
  // Done outside the block because abort() takes writeLock_ itself, and std::mutex is not
  // recursive.
  if (overflow) return abort();
  if (startWriting) writeNext();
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
      writingBytes_ = next.size();
    }
  }
  // Nothing was taken from the queue, so the write chain ends here; this may have been the last
  // thing a finished client was waiting for.
  if (next.empty()) return closeIfDone();
  flow_->writeData(std::move(next),
                   [self = shared_from_this()](std::optional<platform::FlowError> error) {
                     self->written(error);
                   });
}

void TCPFlowSession::written(const std::optional<platform::FlowError>& error) {
  auto provider = provider_.lock();
  if (!provider) return;
  if (!error) {
    {
      std::lock_guard guard(writeLock_);
      // The batch leaves the pending total only once written, so bytes the client has not accepted
      // keep counting against the bound.
      pendingWriteBytes_ -= writingBytes_;
      writingBytes_ = 0;
    }
    noteProgress();
    return writeNext();
  }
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
    // Checked again because stateLock_ was released while the write queue was examined, and
    // abort() may have closed the flow in between.
    if (state_.closed) return;
    state_.closed = true;
  }
  markClosed();
}

void TCPFlowSession::abort() {
  {
    std::lock_guard guard(stateLock_);
    if (state_.closed) return;
    state_.closed = true;
  }
  {
    std::lock_guard guard(writeLock_);
    // Unsent replies are discarded. A write already handed to the flow still completes, and its
    // callback ends in closeIfDone(), which returns because `closed` is set.
    writeQueue_.clear();
    writing_ = false;
  }
  markClosed();
}

// After `closed` was set here.
void TCPFlowSession::markClosed() {
  std::shared_ptr<platform::WorkItem> idleCheck;
  {
    std::lock_guard guard(stateLock_);
    // Moved out under the lock and cancelled after it, so cancel() never runs with stateLock_
    // held.
    idleCheck = std::move(idleCheck_);
  }
  if (idleCheck) idleCheck->cancel();
  flow_->closeRead(std::nullopt);
  flow_->closeWrite(std::nullopt);
}

void TCPFlowSession::noteProgress() {
  if (!clock_) return;
  const auto now = clock_->uptime();
  std::lock_guard guard(stateLock_);
  lastProgress_ = now;
}

// From start and from the check itself only: the dispatch's thread or the one that starts.
void TCPFlowSession::scheduleIdleCheck(DNSProxyProvider& provider, std::chrono::nanoseconds delay) {
  // The timer holds the session weakly, so a pending check does not prolong its life.
  auto item = provider.tcpTimers()->asyncAfter(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->checkIdle();
  });
  std::lock_guard guard(stateLock_);
  // The flow may have closed while the item was being made; markClosed() then found no item to
  // cancel, so it is cancelled here.
  if (state_.closed) return item->cancel();
  idleCheck_ = std::move(item);
}

// One check per time-out at most, however busy the flow: progress only moves a time stamp.
void TCPFlowSession::checkIdle() {
  auto provider = provider_.lock();
  if (!provider || !clock_) return;
  const auto now = clock_->uptime();
  std::chrono::nanoseconds next = limits_.idleTimeout;
  {
    std::lock_guard guard(stateLock_);
    if (state_.closed) return;
    const auto quiet = now - lastProgress_;
    // Queries in flight end within the resolver's own time-outs: not the client's doing.
    if (state_.inFlight == 0) {
      if (quiet >= limits_.idleTimeout)
        next = std::chrono::nanoseconds::zero();
      else
        next = limits_.idleTimeout - quiet;
    }
  }
  if (next == std::chrono::nanoseconds::zero()) return abort();
  scheduleIdleCheck(*provider, next);
}

}  // namespace velto::namesieve
