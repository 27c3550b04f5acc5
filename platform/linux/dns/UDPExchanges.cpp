#include "platform/linux/dns/UDPExchanges.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/linux/dns/SocketExchange.h"
#include "platform/linux/dns/SocketSet.h"

namespace velto::platform {

namespace {

// The largest datagram: no reply is longer.
constexpr std::size_t kMaxDatagram = 65535;

}  // namespace

std::optional<SocketAddress> loopbackSource(const SocketAddress& server) {
  if (!server.isLoopback()) return std::nullopt;
  SocketAddress source = server;
  source.setPort(0);
  return source;
}

class ExchangePoller;

// One exchange.
class PolledRecord final : public SocketExchange<PolledRecord, ExchangePoller> {
 public:
  using Completion = DatagramExchanges::Completion;

  explicit PolledRecord(Completion done) : completion(std::move(done)) {}

  void failUnstarted() { std::exchange(completion, nullptr)(std::nullopt, std::nullopt); }

  // Empty once the exchange has ended.
  Completion completion;
};

// The exchanges of one loop. Everything but `closed_` is touched only on the loop's thread, or
// by close once no thread runs the loop.
class ExchangePoller : public std::enable_shared_from_this<ExchangePoller> {
 public:
  using Record = PolledRecord;

  explicit ExchangePoller(asio::io_context& loop)
      : loop_(loop), buffer_(new std::uint8_t[kMaxDatagram]) {}
  ~ExchangePoller() { close(); }

  ExchangePoller(const ExchangePoller&) = delete;
  ExchangePoller& operator=(const ExchangePoller&) = delete;

  asio::io_context& loop() { return loop_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  void start(const std::shared_ptr<Record>& record, const std::string& server, std::uint16_t port,
             const Bytes& datagram, std::chrono::nanoseconds timeout) {
    const auto address = SocketAddress::parseHost(server, port);
    if (!address || !set_.valid()) return end(*record, std::nullopt, std::nullopt);
    // Connecting fixes the peer: a datagram from anyone else is not taken for the reply.
    record->fd = ::socket(address->family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const auto source = loopbackSource(*address);
    if (record->fd < 0 || (source && ::bind(record->fd, source->get(), source->length) != 0) ||
        ::connect(record->fd, address->get(), address->length) != 0 ||
        ::send(record->fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
      return end(*record, std::nullopt, std::nullopt);
    }
    open_.keep(record, timeout);
    sent_.push_back(record);
    if (!collecting_) {
      collecting_ = true;
      asio::post(loop_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->collect();
      });
    }
  }

  // Ends an exchange that is still open; the first ending wins.
  void end(Record& record, std::optional<Bytes> reply, std::optional<FlowError> error) {
    if (!record.completion) return;
    // The record may have no other owner; it lives until its completion has returned.
    const auto keep = open_.release(record);
    auto completion = std::move(record.completion);
    record.completion = nullptr;
    completion(std::move(reply), std::move(error));
  }

  void fail(Record& record) { end(record, std::nullopt, std::nullopt); }

  // Closes every open exchange without completing it.
  void close() {
    closed_.store(true, std::memory_order_release);
    open_.closeAll([](Record& record) { record.completion = nullptr; });
    sent_.clear();
    set_.close();
  }

 private:
  // The replies to the queries that one handler sent are often back by the time the loop gets
  // here: they are taken with one poll of all their sockets, and only the sockets still waiting
  // join the set (a registration each).
  void collect() {
    collecting_ = false;
    checking_.swap(sent_);
    // One entry per record, in the same order; poll skips the negative descriptor of one that has
    // ended meanwhile.
    polled_.clear();
    for (const auto& record : checking_) polled_.push_back({record->fd, POLLIN, 0});
    const int ready = ::poll(polled_.data(), polled_.size(), 0);
    for (std::size_t i = 0; i < checking_.size(); ++i) {
      auto& record = *checking_[i];
      if (ready > 0 && polled_[i].revents != 0 && receive(record)) continue;
      enroll(record);
    }
    checking_.clear();
  }

  // Into the set, to be reported when the reply comes.
  void enroll(Record& record) {
    if (record.completion && !set_.add(record, EPOLLIN)) end(record, std::nullopt, std::nullopt);
  }

  // Takes the reply or the error waiting on the socket; false when there is none yet.
  bool receive(Record& record) {
    if (!record.completion) return true;
    const ssize_t length = ::recv(record.fd, buffer_.get(), kMaxDatagram, 0);
    if (length >= 0) {
      end(record, Bytes(buffer_.get(), buffer_.get() + length), std::nullopt);
      return true;
    }
    const int failure = errno;
    if (failure == EAGAIN || failure == EWOULDBLOCK || failure == EINTR) return false;
    end(record, std::nullopt, FlowError{std::strerror(failure)});
    return true;
  }

  asio::io_context& loop_;
  std::atomic<bool> closed_{false};
  SocketSet<Record> set_{loop_, [this](Record& record, std::uint32_t) { receive(record); }};
  OpenExchanges<Record> open_{loop_, [this](Record& record) { fail(record); }};
  // One per loop: a reply is copied out of it before its completion runs.
  std::unique_ptr<std::uint8_t[]> buffer_;
  // Exchanges sent and not yet in the set, and whether a collect is queued for them.
  std::vector<std::shared_ptr<Record>> sent_;
  std::vector<std::shared_ptr<Record>> checking_;
  std::vector<pollfd> polled_;
  bool collecting_ = false;
};

UDPExchanges::UDPExchanges(const std::vector<asio::io_context*>& loops) {
  for (auto* loop : loops) engines_.add(std::make_shared<ExchangePoller>(*loop));
}

UDPExchanges::~UDPExchanges() = default;

std::shared_ptr<ServerExchange> UDPExchanges::exchange(const std::string& server,
                                                       std::uint16_t port, const Bytes& datagram,
                                                       std::chrono::nanoseconds timeout,
                                                       Completion completion) {
  return start(server, port, datagram, timeout, std::move(completion));
}

void UDPExchanges::shutdown() { engines_.shutdown(); }

}  // namespace velto::platform
