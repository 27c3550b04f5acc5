/*
 * Takes packets from a netfilter queue through a QueueSocket, parses those that are UDP from port
 * 53 and puts the answers in waiting_, while a second thread moves them from there into table_.
 * hostNameFor() runs on the caller's thread: it reads table_ and, if it finds no name, waits for
 * answers that had already arrived. The counters arrived_ and recorded_, both under lock_, tell it
 * whether such answers are outstanding. start() launches the two threads; stop(), also run by the
 * destructor, ends and joins them.
 */
#include "platform/linux/DNSAnswerQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace velto::platform {

namespace {

constexpr std::size_t kUDPHeaderSize = 8;
constexpr std::uint16_t kDNSPort = 53;

HostNameTable::Address addressOf(const std::array<std::uint8_t, 16>& bytes,
                                 QueuedPacket::Family family) {
  if (family == QueuedPacket::Family::ipv6) return bytes;
  return DNSAnswer::mappedIPv4(std::span<const std::uint8_t, 4>(bytes.data(), 4));
}

}  // namespace

std::variant<std::unique_ptr<DNSAnswerQueue>, DNSAnswerQueue::OpenError> DNSAnswerQueue::open(
    Settings settings, ReceiverSource receiver) {
  // Whole datagrams: an answer is read in full, then accepted.
  auto opened = QueueSocket::open({.queueNumber = settings.queueNumber,
                                   .copyRange = 0xffff,
                                   .maxQueueLength = settings.maxQueueLength});
  if (auto* error = std::get_if<OpenError>(&opened)) return *error;
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return OpenError::failed;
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
    // Set under lock_ so that a thread between testing its condition and going to sleep cannot
    // miss the notification.
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  waitingChanged_.notify_all();
  recordedChanged_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (attributor_.joinable()) attributor_.join();
}

void DNSAnswerQueue::read() {
  socket_->serve(wakeFd_, [this](const QueueSocket::Packet& packet) { handlePacket(packet); });
}

void DNSAnswerQueue::handlePacket(const QueueSocket::Packet& packet) {
  auto parsed = QueuedPacket::parse(packet.payload);
  std::optional<DNSAnswer> answer;
  // The packet must hold the whole UDP header before subspan may skip it. With a 20-byte IP
  // header, 28 bytes are enough and leave the parser an empty span.
  if (parsed && parsed->protocol == QueuedPacket::kUDP && parsed->sourcePort == kDNSPort &&
      parsed->transportOffset + kUDPHeaderSize <= packet.payload.size())
    answer = DNSAnswer::parse(packet.payload.subspan(parsed->transportOffset + kUDPHeaderSize));
  if (answer) {
    QueuedPacket reply = *parsed;
    std::swap(reply.source, reply.destination);
    std::swap(reply.sourcePort, reply.destinationPort);
    bool queued = false;
    {
      std::lock_guard lock(lock_);
      // A full deque leaves arrived_ alone too, so no connection waits for an answer that will not
      // be recorded. The count rises before accept() below lets the program see the answer, so a
      // connection it then opens finds it in flight.
      if (waiting_.size() < settings_.maxWaiting) {
        waiting_.push_back({reply, packet.uid, std::move(*answer)});
        ++arrived_;
        queued = true;
      }
    }
    if (queued) waitingChanged_.notify_one();
  }
  socket_->accept(packet.id);
}

void DNSAnswerQueue::attribute() {
  auto nextSweep = std::chrono::steady_clock::now() + settings_.sweepInterval;
  for (;;) {
    std::optional<Waiting> next;
    {
      std::unique_lock lock(lock_);
      waitingChanged_.wait_until(lock, nextSweep,
                                 [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      if (!waiting_.empty()) {
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }
    if (next) {
      // Looked up and recorded without lock_, so a slow lookup does not hold up the reader.
      // recorded_ rises only after record(), so a connection woken by it finds the names in the
      // table.
      auto receiver = receiver_ ? receiver_(next->reply, next->uid) : std::nullopt;
      table_.record(receiver, next->answer, HostNameTable::Clock::now());
      {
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
  auto address = addressOf(packet.destination, packet.family);
  auto name = table_.nameFor(process, address, HostNameTable::Clock::now());
  if (name) return name;
  {
    std::unique_lock lock(lock_);
    // Only answers counted by now matter. With arrived_ at 7 and recorded_ at 5 it waits for 7,
    // and an eighth arriving meanwhile does not prolong the wait; this works because answers are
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
