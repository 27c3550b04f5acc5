#include "platform/linux/dns/RingExchanges.h"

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

#include "platform/linux/core/SocketAddress.h"
#include "platform/linux/dns/UDPExchanges.h"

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

// The user data of a request names its exchange and its step: the exchange by its slot and the
// number of its use of the slot (so that a completion can never reach a later exchange in the
// same slot), the step in the low bits. The steps before the receive post a completion only when
// they fail; closing a slot belongs to no exchange and has user data 0.
enum Step : std::uint64_t {
  kNoStep = 0,
  kOpen = 1,
  kBind = 2,
  kConnect = 3,
  kSend = 4,
  kReceive = 5,
  kTimeLimit = 6,
  // Calling off an exchange that ended early; its completion comes only when it fails.
  kCallOff = 7,
};
constexpr unsigned kStepBits = 3;
constexpr std::uint64_t kStepMask = (1u << kStepBits) - 1;
constexpr unsigned kSlotBits = 32 - kStepBits;

unsigned slotCount() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<unsigned>(std::min<rlim_t>(kMaxSlots, limit.rlim_cur));
}
static_assert(kMaxSlots < (1u << kSlotBits));

}  // namespace

class ExchangeRing;

// One exchange. Every member but `engine` is touched only on the ring's loop.
class RingRecord final : public ServerExchange, public std::enable_shared_from_this<RingRecord> {
 public:
  using Completion = DatagramExchanges::Completion;

  explicit RingRecord(Completion done) : completion(std::move(done)) {}

  void cancel() override;
  void failUnstarted() { std::exchange(completion, nullptr)(std::nullopt, std::nullopt); }

  std::uint64_t tagged(Step step) const {
    return std::uint64_t{use} << 32 | std::uint64_t{slot} << kStepBits | step;
  }

  // Set before the exchange starts.
  std::weak_ptr<ExchangeRing> engine;
  // Empty once the exchange has ended.
  Completion completion;
  // What the kernel reads or fills while the chain runs.
  SocketAddress server;
  std::optional<SocketAddress> source;
  Bytes query;
  __kernel_timespec limit{};
  std::unique_ptr<std::uint8_t[]> buffer;
  unsigned slot = 0;
  std::uint32_t use = 0;
  // Completions still to come: the record lives, and keeps its slot, until both have come.
  bool receiving = false;
  bool timing = false;
  std::shared_ptr<RingRecord> self;
};

// The ring of one loop. Everything but `closed_` is touched only on the loop's thread, or by
// close once no thread runs the loop.
class ExchangeRing : public std::enable_shared_from_this<ExchangeRing> {
 public:
  using Record = RingRecord;

  explicit ExchangeRing(asio::io_context& loop) : loop_(loop) {}
  ~ExchangeRing() { close(); }

  ExchangeRing(const ExchangeRing&) = delete;
  ExchangeRing& operator=(const ExchangeRing&) = delete;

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
    r.use = ++uses_;
    records_[r.slot] = &r;

    // Linked: a step that fails cancels the rest. Its own completion is the only one the chain
    // then posts (the others are left out with the successes); the receive ends with ECANCELED
    // when the exchange is cancelled or its time runs out. Connecting fixes the peer, so a
    // datagram from anyone else is not taken for the reply.
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_socket_direct(sqe, r.server.family(), SOCK_DGRAM, 0, r.slot, 0);
    link(sqe, r, kOpen);
    if (r.source) {
      sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_rw(kOpBind, sqe, static_cast<int>(r.slot), r.source->get(), 0,
                       r.source->length);
      link(sqe, r, kBind);
    }
    sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_connect(sqe, static_cast<int>(r.slot), r.server.get(), r.server.length);
    link(sqe, r, kConnect);
    sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_send(sqe, static_cast<int>(r.slot), r.query.data(), r.query.size(), MSG_NOSIGNAL);
    link(sqe, r, kSend);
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
    // Still waiting for the reply (a cancel): the chain is called off, which frees the slot.
    callOff(record);
    // The record may have no other owner; it lives until its completion has returned.
    const auto keep = record.shared_from_this();
    auto completion = std::move(record.completion);
    record.completion = nullptr;
    completion(std::move(reply), std::move(error));
  }

  void fail(Record& record) { end(record, std::nullopt, std::nullopt); }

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
  // A step before the receive: its completion comes only when it fails.
  static void link(io_uring_sqe* sqe, const Record& record, Step step) {
    sqe->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS | (step == kOpen ? 0 : IOSQE_FIXED_FILE);
    io_uring_sqe_set_data64(sqe, record.tagged(step));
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
        Record* record = recordOf(data);
        if (!record) continue;
        const auto step = static_cast<Step>(data & kStepMask);
        if (step == kReceive) {
          received(*record, result);
        } else if (step == kTimeLimit) {
          record->timing = false;
          settle(*record);
        } else if (step == kCallOff) {
          callOff(*record);
        } else {
          stepFailed(*record, step);
        }
      }
      // Completions the kernel kept aside because the queue was full come in now.
    } while (io_uring_cq_has_overflow(&ring_) && io_uring_get_events(&ring_) == 0);
  }

  // Cancels whichever request of the chain the kernel is working on (they all work on the slot's
  // socket); the rest of the chain then ends as it would on a failure. Requests the kernel has not
  // issued yet cannot be cancelled (the slot may even be empty still): then it tries again.
  void callOff(Record& record) {
    if (!record.receiving || !reserve(1)) return;
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_cancel_fd(sqe, static_cast<int>(record.slot),
                            IORING_ASYNC_CANCEL_ALL | IORING_ASYNC_CANCEL_FD_FIXED);
    sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
    io_uring_sqe_set_data64(sqe, record.tagged(kCallOff));
    scheduleSubmit();
  }

  // The open exchange that a completion's user data names, if any.
  Record* recordOf(std::uint64_t data) const {
    if ((data & kStepMask) == kNoStep) return nullptr;
    const auto slot = static_cast<std::size_t>((data >> kStepBits) & ((1u << kSlotBits) - 1));
    Record* record = slot < records_.size() ? records_[slot] : nullptr;
    return record && record->use == static_cast<std::uint32_t>(data >> 32) ? record : nullptr;
  }

  // Queued behind the chain, so it runs before any later socket opens into the slot.
  void closeSlot(unsigned slot) {
    if (!reserve(1)) return;
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_close_direct(sqe, slot);
    sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
    io_uring_sqe_set_data64(sqe, 0);
    scheduleSubmit();
  }

  // A step before the receive failed: the kernel ended the rest of the chain without a
  // completion, so the exchange ends here, and its slot is free at once.
  void stepFailed(Record& record, Step step) {
    record.receiving = false;
    record.timing = false;
    if (step != kOpen) closeSlot(record.slot);
    end(record, std::nullopt, std::nullopt);
    release(record);
  }

  void received(Record& record, int result) {
    record.receiving = false;
    closeSlot(record.slot);
    if (result >= 0) {
      end(record, Bytes(record.buffer.get(), record.buffer.get() + result), std::nullopt);
    } else if (result == -ECANCELED) {
      // The time ran out or the exchange was cancelled.
      end(record, std::nullopt, std::nullopt);
    } else {
      end(record, std::nullopt, FlowError{std::strerror(-result)});
    }
    release(record);
  }

  void release(Record& record) {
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
  // Counts the exchanges started, to number each one's use of its slot.
  std::uint32_t uses_ = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> spareBuffers_;
  std::vector<std::pair<std::uint64_t, int>> completed_;
};

void RingRecord::cancel() { LoopEngines<ExchangeRing>::cancel(shared_from_this()); }

std::shared_ptr<RingExchanges> RingExchanges::create(const std::vector<asio::io_context*>& loops) {
  std::shared_ptr<RingExchanges> exchanges(new RingExchanges());
  for (auto* loop : loops) {
    auto ring = std::make_shared<ExchangeRing>(*loop);
    if (!ring->open()) return nullptr;
    exchanges->engines_.add(std::move(ring));
  }
  return exchanges;
}

RingExchanges::RingExchanges() = default;
RingExchanges::~RingExchanges() = default;

std::shared_ptr<ServerExchange> RingExchanges::exchange(const std::string& server,
                                                        std::uint16_t port, const Bytes& datagram,
                                                        std::chrono::nanoseconds timeout,
                                                        Completion completion) {
  return start(server, port, datagram, timeout, std::move(completion));
}

void RingExchanges::shutdown() { engines_.shutdown(); }

}  // namespace velto::platform
