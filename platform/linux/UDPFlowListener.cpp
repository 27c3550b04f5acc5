/*
 * Serves UDP datagrams on one socket, sorting them into one flow per client address and port. A
 * single reading thread takes a batch of datagrams, queues them on their flows, then hands the
 * queues to the flows' pending reads. Replies written during that hand-over are gathered and sent
 * after it, while replies from other threads are sent directly. A flow guards its state with its
 * own lock and shares ownership of the socket, so the descriptor can outlive the listener. After
 * start, stop wakes the reading thread and joins it, and the remaining flows are ended on the way
 * out.
 */
#include "platform/linux/UDPFlowListener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace velto::platform {

namespace {

constexpr std::size_t kBatch = 64;
constexpr std::size_t kMaxDatagram = 65535;
// Room for one IPv6 packet-info control message (which is larger than the IPv4 one).
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(in6_pktinfo));

FlowError systemError(const char* what, int number) {
  return FlowError{std::string(what) + ": " + std::strerror(number)};
}

// The local address a datagram reached: the endpoint its reply must come from.
class LocalEndpoint final : public FlowEndpoint {
 public:
  explicit LocalEndpoint(const SocketAddress& address) : address_(address) {}
  std::string description() const override { return address_.text(); }
  const SocketAddress& address() const { return address_; }

 private:
  SocketAddress address_;
};

// Replies written on the reading thread while it hands a batch of queries to the flows (blocked
// names are answered right there) go out together in one sendmmsg after the batch.
struct SendBatch {
  struct Message {
    SocketAddress client;
    SocketAddress from;
    Bytes datagram;
    std::optional<FlowError> error;
  };
  // One write's share of `messages`: a writer that adds two datagrams after three others has first
  // 3 and count 2.
  struct Waiter {
    FlowCompletion completion;
    std::size_t first;
    std::size_t count;
  };

  // Identifies the socket the batch belongs to, so that a flow of another listener, written to on
  // this thread, does not join it.
  const void* socket = nullptr;
  std::vector<Message> messages;
  std::vector<Waiter> waiters;
};

// Set only while the reading thread delivers a batch. Other threads see their own null pointer and
// send directly, so the batch needs no lock.
thread_local SendBatch* currentBatch = nullptr;

// The raw address bytes include the port, so two ports on one host are two flows. `length` must
// already hold the size the kernel reported, or equal peers could give different keys.
std::string keyOf(const SocketAddress& address) {
  return std::string(reinterpret_cast<const char*>(&address.storage), address.length);
}

}  // namespace

struct UDPFlowListener::Socket {
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }

  // Sends one reply to `client` as coming from `from` (its local address).
  std::optional<FlowError> send(const SocketAddress& client, const SocketAddress& from,
                                const Bytes& datagram) const {
    iovec io{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    std::array<char, kControlSize> control{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(client.get());
    message.msg_namelen = client.length;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    setSource(message, control, from);
    // With MSG_DONTWAIT a full send buffer is reported as an error instead of blocking the caller.
    if (::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      return systemError("sendmsg", errno);
    }
    return std::nullopt;
  }

  // Sends the batch's messages, then tells each writer how its datagrams fared.
  void flush(SendBatch& batch) const {
    const std::size_t n = batch.messages.size();
    // Sized up front because the headers keep pointers into `io` and `controls`; growing either
    // vector later would leave those pointers dangling.
    std::vector<mmsghdr> headers(n);
    std::vector<iovec> io(n);
    std::vector<std::array<char, kControlSize>> controls(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto& message = batch.messages[i];
      io[i] = {message.datagram.data(), message.datagram.size()};
      auto& header = headers[i].msg_hdr;
      header = {};
      header.msg_name = message.client.get();
      header.msg_namelen = message.client.length;
      header.msg_iov = &io[i];
      header.msg_iovlen = 1;
      setSource(header, controls[i], message.from);
    }
    // sendmmsg reports an error only when its first message fails. With five messages, a call that
    // sends two moves `sent` to 2; if the next call fails, message 2 gets the error and sending
    // resumes at 3.
    for (std::size_t sent = 0; sent < n;) {
      const int result = ::sendmmsg(fd, headers.data() + sent, static_cast<unsigned>(n - sent),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
      if (result > 0) {
        sent += static_cast<std::size_t>(result);
      } else {
        // The first message failed: note it and go on with the rest.
        batch.messages[sent].error = systemError("sendmmsg", errno);
        ++sent;
      }
    }
    for (auto& waiter : batch.waiters) {
      std::optional<FlowError> error;
      // If several of a writer's datagrams failed, it gets the error of the last one.
      for (std::size_t i = waiter.first; i < waiter.first + waiter.count; ++i) {
        if (batch.messages[i].error) error = batch.messages[i].error;
      }
      waiter.completion(std::move(error));
    }
    batch.messages.clear();
    batch.waiters.clear();
  }

  // The message keeps a pointer to `control`, so the caller's array must live until the send call
  // returns.
  void setSource(msghdr& message, std::array<char, kControlSize>& control,
                 const SocketAddress& from) const {
    // A socket bound to one address sends from it anyway.
    if (!bound.isWildcard()) return;
    message.msg_control = control.data();
    // The full size is set first because CMSG_FIRSTHDR returns null when the length has no room
    // for a header. Each branch then cuts it down to what its address family uses.
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (from.family() == AF_INET) {
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&from.storage)->sin_addr;
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
      message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    } else {
      header->cmsg_level = IPPROTO_IPV6;
      header->cmsg_type = IPV6_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo info{};
      info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&from.storage)->sin6_addr;
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
      message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    }
  }

  int fd = -1;
  SocketAddress bound;
};

// The datagrams of one client. The reading thread queues datagrams and hands them to the pending
// read; a read issued from inside a read completion is served by the loop that called it, so
// delivery never recurses.
class UDPFlowListener::Flow final : public DatagramFlow {
 public:
  Flow(std::shared_ptr<const Socket> socket, SocketAddress client)
      : socket_(std::move(socket)), client_(client) {}

  void open(FlowCompletion completion) override { completion(std::nullopt); }

  void readDatagrams(ReadCompletion completion) override {
    {
      std::lock_guard guard(lock_);
      pendingRead_ = std::move(completion);
      // The loop in deliver is running and looks at `pendingRead_` again once its completion
      // returns, so it picks this read up. Otherwise datagrams may already be queued, and they are
      // delivered from here.
      if (delivering_) return;
    }
    deliver();
  }

  void writeDatagrams(std::vector<Bytes> datagrams, Endpoints endpoints,
                      FlowCompletion completion) override {
    {
      std::lock_guard guard(lock_);
      if (writeClosed_) return completion(FlowError{"the flow is closed for writing"});
    }
    // On this path the completion does not run before the call returns: it waits for the flush
    // that follows the whole batch.
    if (currentBatch && currentBatch->socket == socket_.get()) {
      return batch(*currentBatch, std::move(datagrams), endpoints, std::move(completion));
    }
    std::optional<FlowError> failure;
    for (std::size_t i = 0; i < datagrams.size() && i < endpoints.size(); ++i) {
      const auto* local = dynamic_cast<const LocalEndpoint*>(endpoints[i].get());
      if (!local) {
        failure = FlowError{"not an endpoint of this flow"};
        // A foreign endpoint costs only its own datagram; the rest are still sent, and the last
        // failure is the one reported.
        continue;
      }
      if (auto error = socket_->send(client_, local->address(), datagrams[i])) failure = error;
    }
    completion(std::move(failure));
  }

  // Copies the addresses and takes over the bytes, so the queued messages do not depend on the
  // flow or the caller while they wait for the flush.
  void batch(SendBatch& batch, std::vector<Bytes> datagrams, const Endpoints& endpoints,
             FlowCompletion completion) {
    const std::size_t first = batch.messages.size();
    for (std::size_t i = 0; i < datagrams.size() && i < endpoints.size(); ++i) {
      const auto* local = dynamic_cast<const LocalEndpoint*>(endpoints[i].get());
      if (!local) continue;
      batch.messages.push_back({client_, local->address(), std::move(datagrams[i]), {}});
    }
    batch.waiters.push_back({std::move(completion), first, batch.messages.size() - first});
  }

  // Datagrams not yet delivered are dropped. The reading thread forgets the flow at its next
  // sweep, or when the client sends again, which opens a new flow.
  void closeRead(std::optional<FlowError>) override {
    std::lock_guard guard(lock_);
    readClosed_ = true;
    queued_.clear();
    queuedEndpoints_.clear();
  }
  void closeWrite(std::optional<FlowError>) override {
    std::lock_guard guard(lock_);
    writeClosed_ = true;
  }
  std::optional<std::string> sourceAppSigningIdentifier() const override { return std::nullopt; }

  // From the reading thread.
  void enqueue(const std::uint8_t* data, std::size_t size, const SocketAddress& local,
               std::chrono::steady_clock::time_point now) {
    std::lock_guard guard(lock_);
    // Only arriving datagrams count as activity; replies do not put off the idle timeout.
    lastActivity_ = now;
    if (readClosed_ || ended_) return;
    // Successive datagrams that reached the same local address share one endpoint object, so a new
    // one is allocated only when the address changes.
    if (!lastEndpoint_ || !(lastEndpoint_->address() == local)) {
      lastEndpoint_ = std::make_shared<const LocalEndpoint>(local);
    }
    // Both lists grow and are emptied together, so index i in one belongs to index i in the other.
    queued_.emplace_back(data, data + size);
    queuedEndpoints_.push_back(lastEndpoint_);
  }

  // Ends the flow: its read reports the end of data.
  void end() {
    {
      std::lock_guard guard(lock_);
      ended_ = true;
    }
    // Datagrams still queued are handed over before the end. With no read pending, the end waits
    // for the next one.
    deliver();
  }

  bool isClosedForReading() const {
    std::lock_guard guard(lock_);
    return readClosed_ || ended_;
  }
  bool idleSince(std::chrono::steady_clock::time_point cutoff) const {
    std::lock_guard guard(lock_);
    return lastActivity_ < cutoff;
  }

  // Hands the queued datagrams (or the end) to the pending read, for as long as the reader keeps
  // asking and there is something to give.
  void deliver() {
    std::unique_lock lock(lock_);
    // Returning here loses nothing: the thread already delivering takes the lock again after its
    // completion and rechecks the queue, the pending read and the end.
    if (delivering_) return;
    delivering_ = true;
    // `endDelivered_` makes the end a single report, even if the reader asks again.
    while (pendingRead_ && (!queued_.empty() || (ended_ && !endDelivered_))) {
      auto completion = std::move(pendingRead_);
      // A moved-from object need not be empty, and the loop tests this one to learn whether the
      // reader has asked again.
      pendingRead_ = nullptr;
      if (queued_.empty()) {
        endDelivered_ = true;
        lock.unlock();
        completion(std::nullopt, std::nullopt, std::nullopt);
      } else {
        auto datagrams = std::move(queued_);
        auto endpoints = std::move(queuedEndpoints_);
        queued_.clear();
        queuedEndpoints_.clear();
        // The lock is released before the completion runs, since the reader may read, write or
        // close this same flow from inside it.
        lock.unlock();
        completion(std::move(datagrams), std::move(endpoints), std::nullopt);
      }
      lock.lock();
    }
    delivering_ = false;
  }

 private:
  const std::shared_ptr<const Socket> socket_;
  const SocketAddress client_;
  mutable std::mutex lock_;  // guards everything below
  ReadCompletion pendingRead_;
  std::vector<Bytes> queued_;
  Endpoints queuedEndpoints_;
  std::shared_ptr<const LocalEndpoint> lastEndpoint_;
  std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
  bool delivering_ = false;
  bool ended_ = false;
  bool endDelivered_ = false;
  bool readClosed_ = false;
  bool writeClosed_ = false;
};

std::unique_ptr<UDPFlowListener> UDPFlowListener::bind(const SocketAddress& address,
                                                       Settings settings, std::string& error) {
  auto socket = std::make_shared<Socket>();
  socket->fd = ::socket(address.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket->fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  const int on = 1;
  // Packet info makes the kernel attach the local address each datagram reached, which the reading
  // thread turns into the reply's source. The IPv6 socket takes no IPv4 traffic, leaving that to a
  // socket of its own.
  if (address.family() == AF_INET) {
    ::setsockopt(socket->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  } else {
    ::setsockopt(socket->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    ::setsockopt(socket->fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  // This has to precede bind, as the kernel checks it when deciding whether the address may be
  // shared.
  if (settings.reusePort) ::setsockopt(socket->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // Bursts of queries from many clients queue here while a batch is handled.
  const int buffer = 4 << 20;
  ::setsockopt(socket->fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (::bind(socket->fd, address.get(), address.length) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  // Asking the kernel afterwards replaces a requested port 0 with the port it chose, which
  // localAddress then reports.
  socket->bound = address;
  socklen_t length = sizeof socket->bound.storage;
  ::getsockname(socket->fd, socket->bound.get(), &length);
  socket->bound.length = length;
  return std::unique_ptr<UDPFlowListener>(new UDPFlowListener(std::move(socket), settings));
}

UDPFlowListener::UDPFlowListener(std::shared_ptr<Socket> socket, Settings settings)
    : socket_(std::move(socket)), settings_(settings) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

UDPFlowListener::~UDPFlowListener() {
  // The thread polls `wakeFd_` until it is joined, so the descriptor may be closed only after
  // that.
  stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

SocketAddress UDPFlowListener::localAddress() const { return socket_->bound; }

void UDPFlowListener::start(NewFlowHandler handler) {
  thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
}

// Does nothing before start or after an earlier stop. It must be called from another thread, since
// a thread cannot join itself.
void UDPFlowListener::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
}

void UDPFlowListener::run(NewFlowHandler handler) {
  // Touched only by this thread, so the map itself needs no lock.
  std::unordered_map<std::string, std::shared_ptr<Flow>> flows;
  // Not zero-filled: pages of the 4 MiB stay untouched until datagrams that large arrive.
  std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[kBatch * kMaxDatagram]);
  auto buffer = [&](std::size_t i) { return storage.get() + i * kMaxDatagram; };
  std::vector<std::array<char, kControlSize>> controls(kBatch);
  std::vector<SocketAddress> peers(kBatch);
  std::vector<iovec> io(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  std::vector<std::shared_ptr<Flow>> touched;
  SendBatch replies;
  replies.socket = socket_.get();
  // With an idle timeout of 20 s the sweep runs every 5 s, so a silent flow ends roughly 20 to 25
  // s after its last datagram. The 10 ms floor keeps a tiny timeout from turning the loop into a
  // busy one.
  const auto sweepEvery =
      std::max(std::chrono::nanoseconds(std::chrono::milliseconds(10)), settings_.idleTimeout / 4);
  auto nextSweep = std::chrono::steady_clock::now() + sweepEvery;

  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextSweep) {
      nextSweep = now + sweepEvery;
      const auto cutoff = now - settings_.idleTimeout;
      for (auto it = flows.begin(); it != flows.end();) {
        if (it->second->isClosedForReading() || it->second->idleSince(cutoff)) {
          // Ended before it is erased, so that a waiting read learns of the end; the reader may
          // still hold the flow afterwards.
          it->second->end();
          it = flows.erase(it);
        } else {
          ++it;
        }
      }
    }
    pollfd waits[2] = {{socket_->fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The cast rounds down, so one is added: 2.4 ms left becomes 3, and the poll wakes after the
    // sweep is due instead of spinning on a zero timeout just before it.
    const auto timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextSweep - now).count() + 1;
    // After an interrupting signal both `revents` are still zero, so the loop simply goes round
    // again.
    if (::poll(waits, 2, static_cast<int>(timeout)) < 0 && errno != EINTR) break;
    // Checked before the socket, so steady traffic cannot hold up stop.
    if (waits[1].revents != 0) break;
    if ((waits[0].revents & POLLIN) == 0) continue;

    // recvmmsg overwrites the name and control lengths with what it received, so the headers are
    // rebuilt before every call.
    for (std::size_t i = 0; i < kBatch; ++i) {
      io[i] = {buffer(i), kMaxDatagram};
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_name = peers[i].get();
      messages[i].msg_hdr.msg_namelen = sizeof peers[i].storage;
      messages[i].msg_hdr.msg_iov = &io[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_control = controls[i].data();
      messages[i].msg_hdr.msg_controllen = controls[i].size();
    }
    const int received = ::recvmmsg(socket_->fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (received <= 0) continue;
    const auto arrived = std::chrono::steady_clock::now();
    touched.clear();
    for (int i = 0; i < received; ++i) {
      auto& header = messages[i].msg_hdr;
      if (header.msg_flags & MSG_TRUNC) continue;
      peers[i].length = header.msg_namelen;
      // Packet info carries an address but no port, so the bound address supplies the family and
      // port and only the host part is replaced.
      SocketAddress local = socket_->bound;
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          reinterpret_cast<sockaddr_in*>(&local.storage)->sin_addr = info.ipi_addr;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          reinterpret_cast<sockaddr_in6*>(&local.storage)->sin6_addr = info.ipi6_addr;
        }
      }
      auto key = keyOf(peers[i]);
      auto found = flows.find(key);
      if (found != flows.end() && found->second->isClosedForReading()) {
        flows.erase(found);
        found = flows.end();
      }
      if (found == flows.end()) {
        auto flow = std::make_shared<Flow>(socket_, peers[i]);
        // A refused flow is not stored: this datagram is dropped, and the client's next one asks
        // the handler again.
        if (!handler(flow)) continue;
        found = flows.emplace(std::move(key), std::move(flow)).first;
      }
      found->second->enqueue(buffer(i), messages[i].msg_len, local, arrived);
      // A client that sent three datagrams is listed three times. If it is reading, the first
      // delivery hands over all three together and the later ones find nothing. The pointer also
      // keeps the flow alive should the map drop it within this batch.
      touched.push_back(found->second);
    }
    currentBatch = &replies;
    for (const auto& flow : touched) flow->deliver();
    // Cleared before the flush, so a completion that writes again sends directly instead of
    // growing the lists the flush is walking.
    currentBatch = nullptr;
    if (!replies.messages.empty()) socket_->flush(replies);
  }
  // Lets readers still waiting learn that no more datagrams will come, whether the loop ended by
  // stop or by a poll error.
  for (auto& [key, flow] : flows) flow->end();
}

}  // namespace velto::platform
