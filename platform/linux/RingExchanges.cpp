#include "platform/linux/RingExchanges.h"

#include <liburing.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/linux/SocketAddress.h"
#include "platform/linux/UDPExchanges.h"

namespace velto::platform {

namespace {

// The largest datagram: no reply is longer.
constexpr std::size_t kMaxDatagram = 65535;
// Requests in one exchange's chain at most: socket, bind, connect, send, receive and its time
// limit.
constexpr unsigned kChainLength = 6;
// Binding a socket through the ring came with kernel 6.11; the liburing headers this builds with
// predate it.
#ifdef IORING_OP_BIND
constexpr std::uint8_t kOpBind = IORING_OP_BIND;
#else
constexpr std::uint8_t kOpBind = 56;
#endif
// The completion queue is twice as long. Completions beyond it wait in the kernel until reaped, so
// it need not hold one per open exchange, and a short queue keeps the ring's memory small.
constexpr unsigned kQueueEntries = 1024;
// Exchanges open at once on one ring; more fail at once, as sockets do beyond the descriptor
// limit (which also caps the table).
constexpr unsigned kMaxSlots = 4096;
// Receive buffers kept for the next exchanges. The kernel writes only what a reply needs, so
// a buffer costs a page or two of memory, not its whole size.
constexpr std::size_t kSpareBuffers = 64;

// The low bits of a completion's user data say which request of the record it ends. Requests
// that carry no record (their completions come only on failure) have user data 0.
enum Tag : std::uint64_t { kReceive = 1, kTimeLimit = 2, kTagMask = 3 };

unsigned slotCount() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<unsigned>(std::min<rlim_t>(kMaxSlots, limit.rlim_cur));
}

}  // namespace

// One exchange. Every member but `ring` is touched only on the ring's loop.
class RingExchanges::Record final : public DatagramExchange,
                                    public std::enable_shared_from_this<Record> {
 public:
  Record(std::weak_ptr<Ring> owner, Completion done)
      : ring(std::move(owner)), completion(std::move(done)) {}

  void cancel() override;

  std::uint64_t tagged(Tag tag) const { return reinterpret_cast<std::uintptr_t>(this) | tag; }

  const std::weak_ptr<Ring> ring;
  // Empty once the exchange has ended.
  Completion completion;
  // What the kernel reads or fills while the chain runs.
  SocketAddress server;
  std::optional<SocketAddress> source;
  Bytes query;
  __kernel_timespec limit{};
  std::unique_ptr<std::uint8_t[]> buffer;
  unsigned slot = 0;
  // Completions still to come: the record lives, and keeps its slot, until both have come.
  bool receiving = false;
  bool timing = false;
  std::shared_ptr<Record> self;
};

static_assert(alignof(RingExchanges::Record) > kTagMask);

// The ring of one loop. Everything but `closed_` is touched only on the loop's thread, or by
// close once no thread runs the loop.
class RingExchanges::Ring : public std::enable_shared_from_this<Ring> {
 public:
  explicit Ring(asio::io_context& loop) : loop_(loop) {}
  ~Ring() { close(); }

  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  bool open() {
    const unsigned slots = slotCount();
    if (slots == 0) return false;
    io_uring_params params{};
    // Completions are run when the loop's thread next enters the kernel (it does between
    // handlers), rather than by interrupting it.
    params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN;
    if (io_uring_queue_init_params(kQueueEntries, &ring_, &params) < 0) return false;
    opened_ = true;
    io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
    const bool supported = probe && io_uring_opcode_supported(probe, IORING_OP_SOCKET) &&
                           io_uring_opcode_supported(probe, kOpBind) &&
                           io_uring_opcode_supported(probe, IORING_OP_LINK_TIMEOUT);
    if (probe) io_uring_free_probe(probe);
    if (!supported || io_uring_register_files_sparse(&ring_, slots) < 0) return false;
    for (unsigned slot = slots; slot > 0; --slot) freeSlots_.push_back(slot - 1);
    records_.assign(slots, nullptr);
    descriptor_.emplace(loop_, ring_.ring_fd);
    return true;
  }

  asio::io_context& loop() { return loop_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  void start(const std::shared_ptr<Record>& record, const std::string& server, std::uint16_t port,
             const Bytes& datagram, std::chrono::nanoseconds timeout) {
    const auto address = SocketAddress::parseHost(server, port);
    if (!address || closed() || freeSlots_.empty() || !reserve(kChainLength)) {
      return end(*record, std::nullopt, std::nullopt);
    }
    auto& r = *record;
    r.server = *address;
    r.source = loopbackSource(r.server);
    r.query = datagram;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    r.limit.tv_sec = seconds.count();
    r.limit.tv_nsec = (timeout - seconds).count();
    r.buffer = takeBuffer();
    r.slot = freeSlots_.back();
    freeSlots_.pop_back();
    records_[r.slot] = &r;

    // Linked: a step that fails cancels the rest, and then the receive ends with ECANCELED.
    // Connecting fixes the peer, so a datagram from anyone else is not taken for the reply.
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_socket_direct(sqe, r.server.family(), SOCK_DGRAM, 0, r.slot, 0);
    link(sqe, /*fixedFile=*/false);
    if (r.source) {
      sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_rw(kOpBind, sqe, static_cast<int>(r.slot), r.source->get(), 0,
                       r.source->length);
      link(sqe, true);
    }
    sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_connect(sqe, static_cast<int>(r.slot), r.server.get(), r.server.length);
    link(sqe, true);
    sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_send(sqe, static_cast<int>(r.slot), r.query.data(), r.query.size(), MSG_NOSIGNAL);
    link(sqe, true);
    sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_recv(sqe, static_cast<int>(r.slot), r.buffer.get(), kMaxDatagram, 0);
    sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
    io_uring_sqe_set_data64(sqe, r.tagged(kReceive));
    sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_link_timeout(sqe, &r.limit, 0);
    io_uring_sqe_set_data64(sqe, r.tagged(kTimeLimit));

    r.receiving = true;
    r.timing = true;
    r.self = record;
    scheduleSubmit();
  }

  // Ends an exchange that is still open; the first ending wins.
  void end(Record& record, std::optional<Bytes> reply, std::optional<FlowError> error) {
    if (!record.completion) return;
    // Still waiting for the reply (a cancel): the receive is called off, which frees the slot.
    if (record.receiving && reserve(1)) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_cancel64(sqe, record.tagged(kReceive), 0);
      sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
      io_uring_sqe_set_data64(sqe, 0);
      scheduleSubmit();
    }
    // The record may have no other owner; it lives until its completion has returned.
    const auto keep = record.shared_from_this();
    auto completion = std::move(record.completion);
    record.completion = nullptr;
    completion(std::move(reply), std::move(error));
  }

  // Drops every open exchange without completing it. The requests themselves ended with the
  // thread that made them (the kernel cancels a thread's requests when it exits), or end here.
  void close() {
    closed_.store(true, std::memory_order_release);
    // The descriptor is the ring's: the ring closes it.
    if (descriptor_) descriptor_->release();
    descriptor_.reset();
    if (opened_) io_uring_queue_exit(&ring_);
    opened_ = false;
    for (auto*& record : records_) {
      if (!record) continue;
      record->completion = nullptr;
      const auto gone = std::move(record->self);
      record = nullptr;
    }
    freeSlots_.clear();
  }

 private:
  static void link(io_uring_sqe* sqe, bool fixedFile) {
    sqe->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS | (fixedFile ? IOSQE_FIXED_FILE : 0);
    io_uring_sqe_set_data64(sqe, 0);
  }

  // Room for `count` more requests in the submission queue, sending what is queued if need be.
  bool reserve(unsigned count) {
    if (io_uring_sq_space_left(&ring_) < count) io_uring_submit(&ring_);
    return io_uring_sq_space_left(&ring_) >= count;
  }

  // What the handlers of this turn queue goes to the kernel together, from a task behind them.
  void scheduleSubmit() {
    if (submitQueued_) return;
    submitQueued_ = true;
    asio::post(loop_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->closed()) return;
      self->submitQueued_ = false;
      self->flush();
    });
  }

  void flush() {
    if (io_uring_sq_ready(&ring_) > 0 && io_uring_submit(&ring_) < 0) {
      // The kernel holds too many completions: take them, then try once more.
      reap();
      io_uring_submit(&ring_);
    }
    // Replies already back, and failures met while submitting.
    reap();
    // What the kernel would not take yet goes with the next turn.
    if (io_uring_sq_ready(&ring_) > 0) scheduleSubmit();
    watch();
  }

  void watch() {
    if (watching_ || !descriptor_) return;
    watching_ = true;
    descriptor_->async_wait(asio::posix::descriptor_base::wait_read,
                            [weak = weak_from_this()](const std::error_code& error) {
                              auto self = weak.lock();
                              if (!self || self->closed()) return;
                              self->watching_ = false;
                              if (error) return;
                              self->reap();
                              self->watch();
                            });
    // A completion posted after the last reap and before the wait was set may have left no edge
    // to wake it.
    if (io_uring_cq_ready(&ring_) > 0) scheduleSubmit();
  }

  // Takes the completions that are in and handles them. Completions run here may start
  // exchanges, which only queue requests.
  void reap() {
    do {
      unsigned head = 0;
      unsigned seen = 0;
      io_uring_cqe* cqe = nullptr;
      completed_.clear();
      io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
        if (cqe->user_data != 0) completed_.emplace_back(cqe->user_data, cqe->res);
      }
      io_uring_cq_advance(&ring_, seen);
      for (const auto& [data, result] : completed_) {
        auto* record = reinterpret_cast<Record*>(data & ~std::uint64_t{kTagMask});
        if ((data & kTagMask) == kReceive) {
          received(*record, result);
        } else {
          record->timing = false;
          settle(*record);
        }
      }
      // Completions the kernel kept aside because the queue was full come in now.
    } while (io_uring_cq_has_overflow(&ring_) && io_uring_get_events(&ring_) == 0);
  }

  void received(Record& record, int result) {
    record.receiving = false;
    // Queued behind the chain, so it runs before any later socket opens into the slot.
    if (reserve(1)) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_close_direct(sqe, record.slot);
      sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
      io_uring_sqe_set_data64(sqe, 0);
      scheduleSubmit();
    }
    if (result >= 0) {
      end(record, Bytes(record.buffer.get(), record.buffer.get() + result), std::nullopt);
    } else if (result == -ECANCELED) {
      // The time ran out, the exchange was cancelled, or a step before the receive failed.
      end(record, std::nullopt, std::nullopt);
    } else {
      end(record, std::nullopt, FlowError{std::strerror(-result)});
    }
    if (spareBuffers_.size() < kSpareBuffers) spareBuffers_.push_back(std::move(record.buffer));
    record.buffer.reset();
    settle(record);
  }

  void settle(Record& record) {
    if (record.receiving || record.timing) return;
    records_[record.slot] = nullptr;
    freeSlots_.push_back(record.slot);
    const auto gone = std::move(record.self);
  }

  std::unique_ptr<std::uint8_t[]> takeBuffer() {
    if (spareBuffers_.empty())
      return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kMaxDatagram]);
    auto buffer = std::move(spareBuffers_.back());
    spareBuffers_.pop_back();
    return buffer;
  }

  asio::io_context& loop_;
  std::atomic<bool> closed_{false};
  io_uring ring_{};
  bool opened_ = false;
  // The ring's descriptor, readable when completions are in.
  std::optional<asio::posix::stream_descriptor> descriptor_;
  bool watching_ = false;
  bool submitQueued_ = false;
  // The record of each slot of the ring's descriptor table, and the free slots.
  std::vector<Record*> records_;
  std::vector<unsigned> freeSlots_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spareBuffers_;
  std::vector<std::pair<std::uint64_t, int>> completed_;
};

void RingExchanges::Record::cancel() { LoopExchanges::cancel(ring, shared_from_this()); }

std::shared_ptr<RingExchanges> RingExchanges::create(const std::vector<asio::io_context*>& loops) {
  std::shared_ptr<RingExchanges> exchanges(new RingExchanges());
  for (auto* loop : loops) {
    auto ring = std::make_shared<Ring>(*loop);
    if (!ring->open()) return nullptr;
    exchanges->rings_.push_back(std::move(ring));
  }
  return exchanges;
}

RingExchanges::~RingExchanges() = default;

std::shared_ptr<DatagramExchange> RingExchanges::exchange(const std::string& server,
                                                          std::uint16_t port, const Bytes& datagram,
                                                          std::chrono::nanoseconds timeout,
                                                          Completion completion) {
  return dispatch<Record>(rings_, server, port, datagram, timeout, std::move(completion));
}

void RingExchanges::shutdown() { closeAll(rings_); }

}  // namespace velto::platform
