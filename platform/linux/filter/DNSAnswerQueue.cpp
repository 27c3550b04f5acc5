/*
 * Turns DNS packets taken from a netfilter queue into names that can be looked up by address. The
 * read thread passes packets through waiting_ to the attribute thread, which finds the owning
 * process and fills table_. An answer goes on as soon as it is queued, but a queued query goes on
 * only after its process has been looked up, so its reply finds the querySockets_ entry in place.
 * hostNameFor reads table_ and compares arrived_ with recorded_ to see whether waiting can help.
 * lock_ guards the hand-over and socketsLock_ the noted sockets; the two are never held together.
 */
#include "platform/linux/filter/DNSAnswerQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace velto::platform {

namespace {

constexpr std::size_t kUDPHeaderSize = 8;
constexpr std::uint16_t kDNSPort = 53;

HostNameTable::Address addressOf(const std::array<std::uint8_t, 16>& bytes,
                                 QueuedPacket::Family family) {
  // An IPv4 packet has its address in the first 4 of the 16 bytes, while table_ is keyed by the
  // ::ffff: form. Without the mapping no IPv4 lookup would match.
  if (family == QueuedPacket::Family::ipv6) return bytes;
  return DNSAnswer::mappedIPv4(std::span<const std::uint8_t, 4>(bytes.data(), 4));
}

}  // namespace

std::variant<std::unique_ptr<DNSAnswerQueue>, DNSAnswerQueue::OpenError> DNSAnswerQueue::open(
    Settings settings, ReceiverSource receiver) {
  // Whole datagrams: an answer is read in full, then let go. An answer the full queue cannot take
  // passes unread: its names go unlearned, but DNS keeps working.
  auto opened = QueueSocket::open({.queueNumber = settings.queueNumber,
                                   .copyRange = 0xffff,
                                   .maxQueueLength = settings.maxQueueLength,
                                   .failOpen = true});
  if (auto* error = std::get_if<OpenError>(&opened)) return *error;
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return OpenError::failed;
  // The new object takes over wakeFd, and its destructor closes it.
  return std::make_unique<DNSAnswerQueue>(settings, std::move(receiver),
                                          std::move(std::get<0>(opened)), wakeFd);
}

DNSAnswerQueue::DNSAnswerQueue(Settings settings, ReceiverSource receiver,
                               std::unique_ptr<QueueSocket> socket, int wakeFd)
    : settings_(settings),
      receiver_(std::move(receiver)),
      socket_(std::move(socket)),
      wakeFd_(wakeFd),
      table_(settings.limits) {}

DNSAnswerQueue::~DNSAnswerQueue() {
  // The reader waits on wakeFd_, so both threads must be joined before it is closed.
  stop();
  ::close(wakeFd_);
}

void DNSAnswerQueue::start() {
  if (reader_.joinable()) return;
  reader_ = std::thread([this] { read(); });
  attributor_ = std::thread([this] { attribute(); });
}

void DNSAnswerQueue::stop() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  {
    std::lock_guard lock(lock_);
    // Set under lock_, so a thread that has just tested its condition cannot go to sleep and miss
    // the notifications below.
    stopping_ = true;
  }
  waitingChanged_.notify_all();
  recordedChanged_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (attributor_.joinable()) attributor_.join();
  // With both threads joined, nothing adds to or takes from waiting_. Answers in it were let go
  // when they were read; only the queries are still held.
  std::deque<Waiting> left;
  {
    std::lock_guard lock(lock_);
    left.swap(waiting_);
  }
  for (const auto& waiting : left)
    if (!waiting.answer) release(waiting.packetId, waiting.mark);
}

void DNSAnswerQueue::read() {
  socket_->serve(wakeFd_, [this](const QueueSocket::Packet& packet) { handlePacket(packet); });
}

void DNSAnswerQueue::handlePacket(const QueueSocket::Packet& packet) {
  auto parsed = QueuedPacket::parse(packet.payload);
  std::span<const std::uint8_t> message;
  // message stays empty unless this is UDP with a whole header, so a message that is not empty
  // proves parsed is set. With a 20-byte IP header, message starts at byte 28.
  if (parsed && parsed->protocol == QueuedPacket::kUDP &&
      parsed->transportOffset + kUDPHeaderSize <= packet.payload.size())
    message = packet.payload.subspan(parsed->transportOffset + kUDPHeaderSize);
  // The header's QR bit tells a response from a query.
  bool response = message.size() > 2 && (message[2] & 0x80) != 0;

  std::optional<Waiting> waiting;
  if (response && parsed->sourcePort == kDNSPort) {
    if (auto answer = DNSAnswer::parse(message)) {
      // Swapping the ends gives the answer the same socketKey as its query: an answer from port 53
      // to port 40000 is stored as 40000 to 53.
      QueuedPacket reply = *parsed;
      std::swap(reply.source, reply.destination);
      std::swap(reply.sourcePort, reply.destinationPort);
      waiting = Waiting{reply, packet.uid, std::move(answer), 0, 0};
    }
  } else if (!message.empty() && !response && parsed->destinationPort == kDNSPort) {
    waiting = Waiting{*parsed, packet.uid, std::nullopt, packet.id, packet.mark};
  }
  bool heldQuery = waiting && !waiting->answer;
  bool queued = false;
  if (waiting) {
    std::lock_guard lock(lock_);
    if (!stopping_ && waiting_.size() < settings_.maxWaiting) {
      // Counted before the release below, because the program may connect the moment it has the
      // answer and hostNameFor must already see it in flight. An answer that is not queued is not
      // counted, since nothing would ever record it.
      if (waiting->answer) ++arrived_;
      waiting_.push_back(std::move(*waiting));
      queued = true;
    }
  }
  if (queued) waitingChanged_.notify_one();
  // Only a queued query stays held, until attribute or stop releases it. Everything else goes on
  // now, including packets that did not parse or found waiting_ full.
  if (!queued || !heldQuery) release(packet.id, packet.mark);
}

void DNSAnswerQueue::release(std::uint32_t packetId, std::uint32_t mark) const {
  // ORing keeps the bits already in the mark: 0x04000000 with the default readMark becomes
  // 0x06000000.
  socket_->repeat(packetId, mark | settings_.readMark);
}

// The layout is 1 + 16 + 2 + 16 + 2 = 37 bytes, with ports high byte first: 40000 is stored as
// 0x9c, 0x40.
DNSAnswerQueue::SocketKey DNSAnswerQueue::socketKey(const QueuedPacket& sent) {
  SocketKey key{};
  key[0] = static_cast<std::uint8_t>(sent.family);
  std::copy(sent.source.begin(), sent.source.end(), key.begin() + 1);
  key[17] = static_cast<std::uint8_t>(sent.sourcePort >> 8);
  key[18] = static_cast<std::uint8_t>(sent.sourcePort);
  std::copy(sent.destination.begin(), sent.destination.end(), key.begin() + 19);
  key[35] = static_cast<std::uint8_t>(sent.destinationPort >> 8);
  key[36] = static_cast<std::uint8_t>(sent.destinationPort);
  return key;
}

void DNSAnswerQueue::noteQuery(const QueuedPacket& query, const ProcessToken& process) {
  auto now = std::chrono::steady_clock::now();
  auto key = socketKey(query);
  std::lock_guard lock(socketsLock_);
  // A socket already in the map is only refreshed and needs no room. For a new one, expired
  // entries go first, then the one closest to expiring.
  if (!querySockets_.contains(key) && querySockets_.size() >= settings_.maxQuerySockets) {
    absl::erase_if(querySockets_, [now](const auto& entry) { return entry.second.expiry <= now; });
    if (querySockets_.size() >= settings_.maxQuerySockets) {
      auto oldest = std::min_element(
          querySockets_.begin(), querySockets_.end(),
          [](const auto& a, const auto& b) { return a.second.expiry < b.second.expiry; });
      querySockets_.erase(oldest);
    }
  }
  querySockets_[key] = {process, now + settings_.querySocketLifetime};
}

std::optional<ProcessToken> DNSAnswerQueue::querier(const QueuedPacket& reply) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(socketsLock_);
  auto found = querySockets_.find(socketKey(reply));
  // An expired entry may still be in the map, so the time is checked here too; the caller then
  // asks receiver_.
  if (found == querySockets_.end() || found->second.expiry <= now) return std::nullopt;
  return found->second.process;
}

void DNSAnswerQueue::attribute() {
  auto nextSweep = std::chrono::steady_clock::now() + settings_.sweepInterval;
  for (;;) {
    std::optional<Waiting> next;
    {
      std::unique_lock lock(lock_);
      // The timeout wakes the thread for the sweep even when no packets arrive.
      waitingChanged_.wait_until(lock, nextSweep,
                                 [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      if (!waiting_.empty()) {
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }
    if (next && !next->answer) {
      auto process = receiver_ ? receiver_(next->sent, next->uid) : std::nullopt;
      // Noted before the release: once the query is on its way, its answer may come back at any
      // time.
      if (process) noteQuery(next->sent, *process);
      release(next->packetId, next->mark);
    } else if (next) {
      auto receiver = querier(next->sent);
      if (!receiver && receiver_) receiver = receiver_(next->sent, next->uid);
      table_.record(receiver, *next->answer, HostNameTable::Clock::now());
      {
        // Raised only after table_ has the names, so a connection woken by this count finds them.
        std::lock_guard lock(lock_);
        ++recorded_;
      }
      recordedChanged_.notify_all();
    }
    if (std::chrono::steady_clock::now() >= nextSweep) {
      table_.forgetExited([](const ProcessToken& token) { return token.isCurrent(); });
      nextSweep = std::chrono::steady_clock::now() + settings_.sweepInterval;
    }
  }
}

std::optional<std::string> DNSAnswerQueue::hostNameFor(const std::optional<ProcessToken>& process,
                                                       const QueuedPacket& packet) {
  if (process && packet.protocol == QueuedPacket::kUDP && packet.destinationPort == kDNSPort)
    noteQuery(packet, *process);
  auto address = addressOf(packet.destination, packet.family);
  auto name = table_.nameFor(process, address, HostNameTable::Clock::now());
  if (name) return name;
  {
    std::unique_lock lock(lock_);
    // The target is fixed here, so later answers do not prolong the wait. With arrived_ at 7 and
    // recorded_ at 5, it ends when recorded_ reaches 7, even if an eighth has come in; answers are
    // recorded in order of arrival.
    std::uint64_t inFlight = arrived_;
    if (recorded_ >= inFlight) return std::nullopt;
    bool done = recordedChanged_.wait_for(lock, settings_.attributionWait,
                                          [&] { return stopping_ || recorded_ >= inFlight; });
    if (!done) return std::nullopt;
  }
  return table_.nameFor(process, address, HostNameTable::Clock::now());
}

}  // namespace velto::platform
