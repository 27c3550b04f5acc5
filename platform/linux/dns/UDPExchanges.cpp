#include "platform/linux/dns/UDPExchanges.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace velto::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The largest datagram: no reply is longer.
constexpr std::size_t kMaxDatagram = 65535;
// Ready sockets taken per wait; any more are taken on the loop's next turn, so that its other
// work is not starved.
constexpr int kEventsPerWait = 64;

}  // namespace

std::optional<SocketAddress> loopbackSource(const SocketAddress& server) {
  if (!server.isLoopback()) return std::nullopt;
  SocketAddress source = server;
  source.setPort(0);
  return source;
}

// One exchange. Every member but `poller` is touched only on the poller's loop.
class UDPExchanges::Record final : public DatagramExchange,
                                   public std::enable_shared_from_this<Record> {
 public:
  Record(std::weak_ptr<Poller> owner, Completion done)
      : poller(std::move(owner)), completion(std::move(done)) {}

  void cancel() override;

  const std::weak_ptr<Poller> poller;
  // Empty once the exchange has ended.
  Completion completion;
  int fd = -1;
  Clock::time_point deadline;
  // Neighbours in the loop's list of open exchanges, which is in deadline order.
  Record* earlier = nullptr;
  Record* later = nullptr;
  // An open exchange keeps itself: its user may drop the handle and still get the completion.
  std::shared_ptr<Record> self;
};

// The exchanges of one loop. Everything but `closed_` is touched only on the loop's thread, or
// by close once no thread runs the loop.
class UDPExchanges::Poller : public std::enable_shared_from_this<Poller> {
 public:
  explicit Poller(asio::io_context& loop) : loop_(loop), buffer_(new std::uint8_t[kMaxDatagram]) {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    // Without a set of its own every exchange of this loop fails at once.
    if (set >= 0) set_.emplace(loop, set);
    timer_.emplace(loop);
  }
  ~Poller() { close(); }

  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  asio::io_context& loop() { return loop_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  void start(const std::shared_ptr<Record>& record, const std::string& server, std::uint16_t port,
             const Bytes& datagram, std::chrono::nanoseconds timeout) {
    const auto address = SocketAddress::parseHost(server, port);
    if (!address || !set_) return end(*record, std::nullopt, std::nullopt);
    // Connecting fixes the peer: a datagram from anyone else is not taken for the reply.
    record->fd = ::socket(address->family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const auto source = loopbackSource(*address);
    if (record->fd < 0 || (source && ::bind(record->fd, source->get(), source->length) != 0) ||
        ::connect(record->fd, address->get(), address->length) != 0 ||
        ::send(record->fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
      return end(*record, std::nullopt, std::nullopt);
    }
    record->deadline = Clock::now() + timeout;
    record->self = record;
    link(*record);
    armTimer();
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
    // Closing the socket also takes it out of the set.
    if (record.fd >= 0) ::close(record.fd);
    record.fd = -1;
    if (record.self) unlink(record);
    // The record may have no other owner; it lives until its completion has returned.
    const auto keep = std::move(record.self);
    auto completion = std::move(record.completion);
    record.completion = nullptr;
    completion(std::move(reply), std::move(error));
  }

  // Closes every open exchange without completing it.
  void close() {
    closed_.store(true, std::memory_order_release);
    while (first_) {
      Record& record = *first_;
      unlink(record);
      ::close(record.fd);
      record.fd = -1;
      record.completion = nullptr;
      const auto gone = std::move(record.self);
    }
    sent_.clear();
    timer_.reset();
    set_.reset();
  }

 private:
  void watch() {
    set_->async_wait(asio::posix::descriptor_base::wait_read,
                     [weak = weak_from_this()](const std::error_code& error) {
                       auto self = weak.lock();
                       if (!self) return;
                       if (error) {
                         self->watching_ = false;
                         return;
                       }
                       self->takeReady();
                     });
  }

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
    if (!record.completion) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &record;
    if (::epoll_ctl(set_->native_handle(), EPOLL_CTL_ADD, record.fd, &event) != 0) {
      return end(record, std::nullopt, std::nullopt);
    }
    if (!watching_) {
      watching_ = true;
      watch();
    }
  }

  void takeReady() {
    if (!set_) return;
    const int ready =
        ::epoll_wait(set_->native_handle(), events_.data(), kEventsPerWait, /*timeout=*/0);
    // Each record stays alive until the whole batch has been handled.
    batch_.clear();
    for (int i = 0; i < ready; ++i) {
      batch_.push_back(static_cast<Record*>(events_[i].data.ptr)->shared_from_this());
    }
    for (const auto& record : batch_) receive(*record);
    batch_.clear();
    if (ready == kEventsPerWait) {
      asio::post(loop_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->takeReady();
      });
    } else {
      watch();
    }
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

  // Into the list in deadline order: from the back, where a record with the same time limit as
  // the others belongs.
  void link(Record& record) {
    Record* before = last_;
    while (before && before->deadline > record.deadline) before = before->earlier;
    record.earlier = before;
    record.later = before ? before->later : first_;
    if (record.later) {
      record.later->earlier = &record;
    } else {
      last_ = &record;
    }
    if (before) {
      before->later = &record;
    } else {
      first_ = &record;
    }
  }

  void unlink(Record& record) {
    if (record.earlier) {
      record.earlier->later = record.later;
    } else {
      first_ = record.later;
    }
    if (record.later) {
      record.later->earlier = record.earlier;
    } else {
      last_ = record.earlier;
    }
    record.earlier = nullptr;
    record.later = nullptr;
  }

  // One timer for the loop, set for the earliest deadline. A timer that fires for an exchange
  // that has ended meanwhile finds nothing due and is set again.
  void armTimer() {
    if (!first_ || !timer_ || first_->deadline >= timerAt_) return;
    timerAt_ = first_->deadline;
    // Setting the time again cancels the wait already pending; its handler sees the abort.
    timer_->expires_at(timerAt_);
    timer_->async_wait([weak = weak_from_this()](const std::error_code& error) {
      auto self = weak.lock();
      if (!self || error) return;
      self->timerAt_ = Clock::time_point::max();
      self->expire();
    });
  }

  void expire() {
    const auto now = Clock::now();
    while (first_ && first_->deadline <= now) end(*first_, std::nullopt, std::nullopt);
    armTimer();
  }

  asio::io_context& loop_;
  std::atomic<bool> closed_{false};
  // The epoll set of the loop's exchange sockets, watched by the loop as one descriptor.
  std::optional<asio::posix::stream_descriptor> set_;
  bool watching_ = false;
  std::optional<asio::steady_timer> timer_;
  // When the pending timer wait fires; max when none is pending.
  Clock::time_point timerAt_ = Clock::time_point::max();
  Record* first_ = nullptr;
  Record* last_ = nullptr;
  // One per loop: a reply is copied out of it before its completion runs.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::array<epoll_event, kEventsPerWait> events_{};
  std::vector<std::shared_ptr<Record>> batch_;
  // Exchanges sent and not yet in the set, and whether a collect is queued for them.
  std::vector<std::shared_ptr<Record>> sent_;
  std::vector<std::shared_ptr<Record>> checking_;
  std::vector<pollfd> polled_;
  bool collecting_ = false;
};

void UDPExchanges::Record::cancel() { LoopExchanges::cancel(poller, shared_from_this()); }

UDPExchanges::UDPExchanges(const std::vector<asio::io_context*>& loops) {
  for (auto* loop : loops) pollers_.push_back(std::make_shared<Poller>(*loop));
}

UDPExchanges::~UDPExchanges() = default;

std::shared_ptr<DatagramExchange> UDPExchanges::exchange(const std::string& server,
                                                         std::uint16_t port, const Bytes& datagram,
                                                         std::chrono::nanoseconds timeout,
                                                         Completion completion) {
  return dispatch<Record>(pollers_, server, port, datagram, timeout, std::move(completion));
}

void UDPExchanges::shutdown() { closeAll(pollers_); }

}  // namespace velto::platform
