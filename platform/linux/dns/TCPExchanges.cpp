#include "platform/linux/dns/TCPExchanges.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "platform/linux/core/SocketAddress.h"
#include "platform/linux/dns/SocketExchange.h"
#include "platform/linux/dns/SocketSet.h"

namespace velto::platform {

namespace {

// The most read from a stream at once: the largest DNS message.
constexpr std::size_t kReceiveBufferSize = 65535;

}  // namespace

class StreamPoller;

// One exchange.
class StreamRecord final : public SocketExchange<StreamRecord, StreamPoller> {
 public:
  using Completion = StreamExchanges::Completion;

  StreamRecord(StreamExchanges::Reader take, Completion done)
      : reader(std::move(take)), completion(std::move(done)) {}

  void failUnstarted() { std::exchange(completion, nullptr)(std::nullopt); }

  StreamExchanges::Reader reader;
  // Empty once the exchange has ended.
  Completion completion;
  // What is still to be sent; empty once the request is all written.
  Bytes request;
  std::size_t written = 0;
};

// The exchanges of one loop. Everything but `closed_` is touched only on the loop's thread, or
// by close once no thread runs the loop.
class StreamPoller : public std::enable_shared_from_this<StreamPoller> {
 public:
  using Record = StreamRecord;

  explicit StreamPoller(asio::io_context& loop)
      : loop_(loop), buffer_(new std::uint8_t[kReceiveBufferSize]) {}
  ~StreamPoller() { close(); }

  StreamPoller(const StreamPoller&) = delete;
  StreamPoller& operator=(const StreamPoller&) = delete;

  asio::io_context& loop() { return loop_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  void start(const std::shared_ptr<Record>& record, const std::string& server, std::uint16_t port,
             const Bytes& request, std::chrono::nanoseconds timeout) {
    const auto address = SocketAddress::parseHost(server, port);
    if (!address || !set_.valid()) return end(*record, std::nullopt);
    record->fd = ::socket(address->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (record->fd < 0 ||
        (::connect(record->fd, address->get(), address->length) != 0 && errno != EINPROGRESS)) {
      return end(*record, std::nullopt);
    }
    record->request = request;
    open_.keep(record, timeout);
    // A connection still being made takes no bytes yet (EAGAIN): the set says when it does.
    if (!send(*record)) return;
    if (!set_.add(*record, record->request.empty() ? EPOLLIN : EPOLLOUT)) {
      end(*record, std::nullopt);
    }
  }

  // Ends an exchange that is still open; the first ending wins.
  void end(Record& record, std::optional<FlowError> error) {
    if (!record.completion) return;
    record.reader = nullptr;
    // The record may have no other owner; it lives until its completion has returned.
    const auto keep = open_.release(record);
    auto completion = std::move(record.completion);
    record.completion = nullptr;
    completion(std::move(error));
  }

  void fail(Record& record) { end(record, std::nullopt); }

  // Closes every open exchange without completing it.
  void close() {
    closed_.store(true, std::memory_order_release);
    open_.closeAll([](Record& record) {
      record.reader = nullptr;
      record.completion = nullptr;
    });
    set_.close();
  }

 private:
  void ready(Record& record, std::uint32_t events) {
    if (!record.completion) return;
    if (!record.request.empty()) {
      // Writable, or failed: a connection that could not be made fails its send.
      if (!send(record)) return;
      if (!record.request.empty()) return;
      if (!set_.change(record, EPOLLIN)) return end(record, std::nullopt);
      // Bytes may have come with the connection's last step.
      if ((events & EPOLLIN) == 0) return;
    }
    receive(record);
  }

  // Sends what is left of the request; false when the exchange ended (a connection or write that
  // failed ends it without an error: nothing was received).
  bool send(Record& record) {
    while (!record.request.empty()) {
      const auto left = record.request.size() - record.written;
      const ssize_t n =
          ::send(record.fd, record.request.data() + record.written, left, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        end(record, std::nullopt);
        return false;
      }
      record.written += static_cast<std::size_t>(n);
      if (record.written == record.request.size()) {
        record.request = Bytes();
        record.written = 0;
      }
    }
    return true;
  }

  // Hands the reader what has come; the exchange ends when the reader has its reply, the server
  // closed its side or the socket reports an error.
  void receive(Record& record) {
    while (record.completion) {
      const ssize_t n = ::recv(record.fd, buffer_.get(), kReceiveBufferSize, 0);
      if (n > 0) {
        if (record.reader(std::span(buffer_.get(), static_cast<std::size_t>(n)))) {
          return end(record, std::nullopt);
        }
        continue;
      }
      if (n == 0) return end(record, std::nullopt);
      const int failure = errno;
      if (failure == EINTR) continue;
      if (failure == EAGAIN || failure == EWOULDBLOCK) return;
      return end(record, FlowError{std::strerror(failure)});
    }
  }

  asio::io_context& loop_;
  std::atomic<bool> closed_{false};
  SocketSet<Record> set_{loop_,
                         [this](Record& record, std::uint32_t events) { ready(record, events); }};
  OpenExchanges<Record> open_{loop_, [this](Record& record) { fail(record); }};
  // One per loop: the reader copies what it keeps before it returns.
  std::unique_ptr<std::uint8_t[]> buffer_;
};

TCPExchanges::TCPExchanges(const std::vector<asio::io_context*>& loops) {
  for (auto* loop : loops) engines_.add(std::make_shared<StreamPoller>(*loop));
}

TCPExchanges::~TCPExchanges() = default;

std::shared_ptr<ServerExchange> TCPExchanges::exchange(const std::string& server,
                                                       std::uint16_t port, const Bytes& request,
                                                       std::chrono::nanoseconds timeout,
                                                       Reader reader, Completion completion) {
  return engines_.start(std::make_shared<StreamRecord>(std::move(reader), std::move(completion)),
                        server, port, request, timeout);
}

void TCPExchanges::shutdown() { engines_.shutdown(); }

}  // namespace velto::platform
