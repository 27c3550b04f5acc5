/*
 * Turns packets from a netfilter queue into flows, asks the provider about them and answers with a
 * mark on the packet. The workers run work, which passes packets to handlePacket; each parsed
 * packet is entered in held_ before the provider is asked, and finish, called by the worker or
 * through resumeFlow, takes it out and sends the verdict. heldLock_ guards held_, pendingUDP_ and
 * stopped_, but neither the provider nor the verdict messages run under it. The provider and the
 * keeper are read without a lock, so they have to be in place before the workers start.
 */
#include "platform/linux/filter/NetfilterQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace velto::platform {

namespace {

// Enough of a packet for its IP header, IPv6 extension headers and the transport's ports.
constexpr std::uint32_t kCopyRange = 256;

Host hostOf(const QueuedPacket& packet) {
  if (packet.family == QueuedPacket::Family::ipv4) {
    // An IPv4 address occupies the first 4 of the 16 destination bytes.
    IPv4Address address;
    std::copy_n(packet.destination.begin(), 4, address.bytes.begin());
    return address;
  }
  return IPv6Address{packet.destination};
}

}  // namespace

std::variant<std::shared_ptr<NetfilterQueue>, NetfilterQueue::OpenError> NetfilterQueue::open(
    Settings settings, TokenSource tokenSource, HostNameSource hostNameSource) {
  auto opened = QueueSocket::open({.queueNumber = settings.queueNumber,
                                   .copyRange = kCopyRange,
                                   .maxQueueLength = settings.maxQueueLength,
                                   .withOwner = true,
                                   .unsegmented = true});
  if (auto* error = std::get_if<OpenError>(&opened)) return *error;
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Returning here destroys the opened socket with the variant, which unbinds the queue again.
  if (wakeFd < 0) return OpenError::failed;
  return std::make_shared<NetfilterQueue>(settings, std::move(tokenSource),
                                          std::move(hostNameSource), std::move(std::get<0>(opened)),
                                          wakeFd);
}

NetfilterQueue::NetfilterQueue(Settings settings, TokenSource tokenSource,
                               HostNameSource hostNameSource, std::unique_ptr<QueueSocket> socket,
                               int wakeFd)
    : settings_(settings),
      tokenSource_(std::move(tokenSource)),
      hostNameSource_(std::move(hostNameSource)),
      socket_(std::move(socket)),
      wakeFd_(wakeFd) {}

NetfilterQueue::~NetfilterQueue() {
  // The workers wait on wakeFd_, so they must be joined before it is closed. After an earlier
  // stop() this finds no workers and no held packets.
  stop();
  ::close(wakeFd_);
}

void NetfilterQueue::start(std::shared_ptr<FilterDataProviderBase> provider) {
  // A second call while workers run changes nothing, not even the provider.
  if (!workers_.empty()) return;
  provider_ = std::move(provider);
  for (unsigned i = 0; i < std::max(1u, settings_.workerThreads); ++i)
    workers_.emplace_back([this] { work(); });
}

void NetfilterQueue::stop() {
  std::uint64_t one = 1;
  // Nobody reads the count back, so the eventfd stays readable and this one write ends all
  // workers. It also means that workers started after a stop would end at once.
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  // Joining waits for a provider call still in progress, so stop() must not be called from a
  // worker. Once the workers are gone, nothing can add to held_ behind the swap below.
  for (auto& worker : workers_) worker.join();
  workers_.clear();

  std::unordered_map<std::uint32_t, Held> released;
  {
    // Moving the entries out under the lock keeps it to one verdict per packet: a resumeFlow that
    // comes later no longer finds its id and sends nothing.
    std::lock_guard lock(heldLock_);
    stopped_ = true;
    released.swap(held_);
    pendingUDP_.clear();
  }
  for (const auto& [packetId, held] : released) {
    sendVerdict(packetId, held.mark, NewFlowVerdict::allow);
    for (auto [joinedId, mark] : held.joined) sendVerdict(joinedId, mark, NewFlowVerdict::allow);
  }
  // Packets that arrive meanwhile are taken too, but no more than the queue can hold: the rules
  // may still be sending new connections here.
  std::vector<char> buffer(QueueSocket::kBufferSize);
  std::uint32_t left = settings_.maxQueueLength;
  auto allow = [this, &left](const QueueSocket::Packet& packet) {
    sendVerdict(packet.id, packet.mark, NewFlowVerdict::allow);
    // One receive may deliver several packets, so the count stops at zero instead of wrapping
    // round to a huge number.
    if (left > 0) --left;
  };
  while (left > 0 && socket_->receive(buffer, allow)) {
  }
}

void NetfilterQueue::keepVerdicts(VerdictKeeper keeper) { keeper_ = std::move(keeper); }

void NetfilterQueue::rememberVerdict(const FlowRef& flow, const StandingVerdict& standing) {
  // A flow of another type has no queued packet behind it and is ignored.
  auto queued = std::dynamic_pointer_cast<const QueuedFlow>(flow);
  if (queued && keeper_.remember) keeper_.remember(queued->packet, standing);
}

void NetfilterQueue::policyChanged(std::uint64_t generation) {
  if (keeper_.policyChanged) keeper_.policyChanged(generation);
}

void NetfilterQueue::reportDecided(const QueuedPacket& packet, const Token& token,
                                   NewFlowVerdict verdict) {
  // Not a queued packet: no id to give a verdict to.
  if (provider_) provider_->recordDecidedFlow(flowOf(0, packet, token), verdict);
}

std::shared_ptr<QueuedFlow> NetfilterQueue::flowOf(std::uint32_t packetId,
                                                   const QueuedPacket& packet,
                                                   const Token& token) const {
  auto flow = std::make_shared<QueuedFlow>(packetId, packet);
  flow->remoteFlowEndpoint = HostPortEndpoint{hostOf(packet), packet.destinationPort};
  flow->socketProtocol = packet.protocol;
  flow->sourceAppAuditToken = token;
  if (hostNameSource_) flow->remoteHostname = hostNameSource_(packet, token);
  return flow;
}

void NetfilterQueue::resumeFlow(const FlowRef& flow, NewFlowVerdict verdict) {
  auto queued = std::dynamic_pointer_cast<const QueuedFlow>(flow);
  if (queued) finish(queued->packetId, verdict);
}

std::size_t NetfilterQueue::heldCountForTesting() const {
  std::lock_guard lock(heldLock_);
  return held_.size();
}

void NetfilterQueue::work() {
  socket_->serve(wakeFd_, [this](const QueueSocket::Packet& packet) { handlePacket(packet); });
}

std::size_t NetfilterQueue::UDPFlowKeyHash::operator()(const UDPFlowKey& key) const {
  // Mixes both ports, then each address byte; overflow just wraps, which a hash may do. Ports 5000
  // and 443 give 5000 * 31 + 443 = 155443 before the addresses are added.
  std::size_t hash = std::get<2>(key) * 31u + std::get<3>(key);
  for (auto byte : std::get<0>(key)) hash = hash * 131u + byte;
  for (auto byte : std::get<1>(key)) hash = hash * 131u + byte;
  return hash;
}

void NetfilterQueue::handlePacket(const QueueSocket::Packet& packet) {
  std::uint32_t packetId = packet.id;
  auto parsed = QueuedPacket::parse(packet.payload);
  std::optional<UDPFlowKey> udpFlow;
  // Without a transport offset the datagram gets no key: it joins no flow and is decided by
  // itself.
  if (parsed && parsed->protocol == QueuedPacket::kUDP && parsed->transportOffset != 0)
    udpFlow = UDPFlowKey{parsed->source, parsed->destination, parsed->sourcePort,
                         parsed->destinationPort};
  {
    std::lock_guard lock(heldLock_);
    if (!stopped_) {
      if (udpFlow) {
        // If datagram 7 opens a flow and datagram 8 has the same key, try_emplace returns the
        // entry with 7, and 8 goes into held_[7].joined; finish(7) then answers both. An id in
        // pendingUDP_ is in held_ as well, because both are changed under one hold of the lock;
        // otherwise held_[] would make an entry that nobody finishes.
        auto [pending, first] = pendingUDP_.try_emplace(*udpFlow, packetId);
        if (!first) {
          // Decided with the flow it belongs to.
          held_[pending->second].joined.emplace_back(packetId, packet.mark);
          return;
        }
      }
      held_.emplace(packetId, Held{.mark = packet.mark, .udpFlow = udpFlow, .joined = {}});
    }
  }
  if (!parsed) {
    // Not a packet the chain would queue: let it pass, as traffic passes when nobody listens.
    finish(packetId, NewFlowVerdict::allow);
    return;
  }
  auto flow = flowOf(packetId, *parsed, tokenSource_ ? tokenSource_(*parsed, packet.uid) : Token{});

  // heldLock_ is free here, since the provider may call resumeFlow at once, which takes it.
  NewFlowVerdict verdict = provider_ ? provider_->handleNewFlow(flow) : NewFlowVerdict::allow;
  if (verdict != NewFlowVerdict::pause) finish(packetId, verdict);
}

void NetfilterQueue::finish(std::uint32_t packetId, NewFlowVerdict verdict) {
  Held held;
  {
    std::lock_guard lock(heldLock_);
    auto found = held_.find(packetId);
    // The first caller to get here removes the entry; a repeated or late resume ends here.
    if (found == held_.end()) return;
    held = std::move(found->second);
    held_.erase(found);
    // From now on a datagram with the same key starts a new entry and is put to the provider
    // again.
    if (held.udpFlow) pendingUDP_.erase(*held.udpFlow);
  }
  sendVerdict(packetId, held.mark, verdict);
  for (auto [joinedId, mark] : held.joined) sendVerdict(joinedId, mark, verdict);
}

void NetfilterQueue::sendVerdict(std::uint32_t packetId, std::uint32_t mark,
                                 NewFlowVerdict verdict) {
  // A late pause is no verdict a packet can take: it passes, as every undecidable flow does.
  std::uint32_t bit = verdict == NewFlowVerdict::drop ? settings_.denyMark : settings_.allowMark;
  // Both bits are cleared first, so that the packet never carries allow and deny together; the
  // other bits stay. With the default marks, 0x08000001 becomes 0x04000001 when allowed.
  mark = (mark & ~(settings_.allowMark | settings_.denyMark)) | bit;
  socket_->repeat(packetId, mark);
}

}  // namespace velto::platform
