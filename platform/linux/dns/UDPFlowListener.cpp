#include "platform/linux/dns/UDPFlowListener.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/linux/identity/SocketOwnerApplications.h"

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

// Replies written on the serving thread go out together: one sendmmsg after the handlers that
// were ready with them (the batch of queries that was just read, the upstream replies that came in
// with it), instead of one sendmsg each.
struct SendBatch {
  struct Message {
    SocketAddress client;
    SocketAddress from;
    Bytes datagram;
    std::optional<FlowError> error;
  };
  struct Waiter {
    FlowCompletion completion;
    std::size_t first;
    std::size_t count;
  };

  std::vector<Message> messages;
  std::vector<Waiter> waiters;
};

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
    if (::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      return systemError("sendmsg", errno);
    }
    return std::nullopt;
  }

  // Sends the batch's messages, then tells each writer how its datagrams fared.
  void flush(SendBatch& batch) const {
    const std::size_t n = batch.messages.size();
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
      for (std::size_t i = waiter.first; i < waiter.first + waiter.count; ++i) {
        if (batch.messages[i].error) error = batch.messages[i].error;
      }
      waiter.completion(std::move(error));
    }
    batch.messages.clear();
    batch.waiters.clear();
  }

  void setSource(msghdr& message, std::array<char, kControlSize>& control,
                 const SocketAddress& from) const {
    // A socket bound to one address sends from it anyway.
    if (!bound.isWildcard()) return;
    message.msg_control = control.data();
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

  // Queues a reply when called on the serving thread: the batch leaves in one sendmmsg from a
  // task queued behind the handlers that are ready now. Nothing when called elsewhere.
  bool queue(const SocketAddress& client, std::vector<Bytes>& datagrams,
             const DatagramFlow::Endpoints& endpoints, FlowCompletion& completion,
             const std::shared_ptr<Socket>& self);

  int fd = -1;
  SocketAddress bound;
  // The loop that serves the socket, set before the first flow exists; run by one thread.
  asio::io_context* loop = nullptr;
  // Touched only on that loop's thread.
  SendBatch pending;
};

namespace {

// The local address a datagram reached: the endpoint its reply must come from.
const LocalEndpoint* localEndpoint(const std::shared_ptr<const FlowEndpoint>& endpoint) {
  return dynamic_cast<const LocalEndpoint*>(endpoint.get());
}

}  // namespace

bool UDPFlowListener::Socket::queue(const SocketAddress& client, std::vector<Bytes>& datagrams,
                                    const DatagramFlow::Endpoints& endpoints,
                                    FlowCompletion& completion,
                                    const std::shared_ptr<Socket>& self) {
  if (!loop || !loop->get_executor().running_in_this_thread()) return false;
  if (pending.messages.empty() && pending.waiters.empty()) {
    asio::post(*loop, [self] { self->flush(self->pending); });
  }
  const std::size_t first = pending.messages.size();
  for (std::size_t i = 0; i < datagrams.size() && i < endpoints.size(); ++i) {
    const auto* local = localEndpoint(endpoints[i]);
    if (!local) continue;
    pending.messages.push_back({client, local->address(), std::move(datagrams[i]), {}});
  }
  pending.waiters.push_back({std::move(completion), first, pending.messages.size() - first});
  return true;
}

// The datagrams of one client. The serving thread queues datagrams and hands them to the pending
// read; a read issued from inside a read completion is served by the loop that called it, so
// delivery never recurses.
class UDPFlowListener::Flow final : public DatagramFlow {
 public:
  Flow(std::shared_ptr<Socket> socket, SocketAddress client)
      : socket_(std::move(socket)), client_(client) {}

  void open(FlowCompletion completion) override { completion(std::nullopt); }

  void readDatagrams(ReadCompletion completion) override {
    {
      std::lock_guard guard(lock_);
      pendingRead_ = std::move(completion);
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
    if (socket_->queue(client_, datagrams, endpoints, completion, socket_)) return;
    std::optional<FlowError> failure;
    for (std::size_t i = 0; i < datagrams.size() && i < endpoints.size(); ++i) {
      const auto* local = localEndpoint(endpoints[i]);
      if (!local) {
        failure = FlowError{"not an endpoint of this flow"};
        continue;
      }
      if (auto error = socket_->send(client_, local->address(), datagrams[i])) failure = error;
    }
    completion(std::move(failure));
  }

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
  std::optional<ClientSocket> clientSocket(const FlowEndpoint* endpoint) const override {
    const auto* local = dynamic_cast<const LocalEndpoint*>(endpoint);
    if (local == nullptr) return std::nullopt;
    return SocketOwnerApplications::socketOf(ClientSocket::Transport::udp, client_,
                                             local->address());
  }

  // From the serving thread.
  void enqueue(const std::uint8_t* data, std::size_t size, const SocketAddress& local,
               std::chrono::steady_clock::time_point now) {
    std::lock_guard guard(lock_);
    lastActivity_ = now;
    if (readClosed_ || ended_) return;
    if (!lastEndpoint_ || !(lastEndpoint_->address() == local)) {
      lastEndpoint_ = std::make_shared<const LocalEndpoint>(local);
    }
    queued_.emplace_back(data, data + size);
    queuedEndpoints_.push_back(lastEndpoint_);
  }

  // Ends the flow: its read reports the end of data.
  void end() {
    {
      std::lock_guard guard(lock_);
      ended_ = true;
    }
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
    if (delivering_) return;
    delivering_ = true;
    while (pendingRead_ && (!queued_.empty() || (ended_ && !endDelivered_))) {
      auto completion = std::move(pendingRead_);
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
        lock.unlock();
        completion(std::move(datagrams), std::move(endpoints), std::nullopt);
      }
      lock.lock();
    }
    delivering_ = false;
  }

 private:
  const std::shared_ptr<Socket> socket_;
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

// Reads the socket on its loop: batches of datagrams (recvmmsg), each handed to its client's flow.
// Every member is touched only on the loop's one thread.
class UDPFlowListener::Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<Socket> socket, Settings settings, asio::io_context& loop,
         NewFlowHandler handler)
      : socket_(std::move(socket)),
        settings_(settings),
        loop_(loop),
        handler_(std::move(handler)),
        readable_(loop, socket_->fd),
        sweepTimer_(loop),
        // Not zero-filled: pages stay untouched until datagrams that large arrive.
        storage_(new std::uint8_t[kBatch * kMaxDatagram]),
        controls_(kBatch),
        peers_(kBatch),
        io_(kBatch),
        messages_(kBatch) {}

  void start() {
    asio::post(loop_, [self = shared_from_this()] {
      self->wait();
      self->armSweep();
    });
  }

  // Stops reading and ends every flow, on the loop; returns once that is done.
  void stop() {
    if (loop_.get_executor().running_in_this_thread() || loop_.stopped()) return stopHere();
    std::promise<void> stopped;
    asio::post(loop_, [self = shared_from_this(), &stopped] {
      self->stopHere();
      stopped.set_value();
    });
    stopped.get_future().wait();
  }

 private:
  // Reading is kept to a few batches per turn so that the loop's other work (upstream replies,
  // queued writes) is not starved; more waiting datagrams are read on the next turn.
  static constexpr int kBatchesPerTurn = 4;

  void wait() {
    readable_.async_wait(asio::posix::descriptor_base::wait_read,
                         [self = shared_from_this()](const std::error_code& error) {
                           if (!error) self->read();
                         });
  }

  void read() {
    if (stopped_) return;
    for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
      // Fewer than a full batch empties the socket: the next datagram wakes the wait again.
      if (readBatch() < static_cast<int>(kBatch)) return wait();
    }
    asio::post(loop_, [self = shared_from_this()] { self->read(); });
  }

  int readBatch() {
    for (std::size_t i = 0; i < kBatch; ++i) {
      io_[i] = {buffer(i), kMaxDatagram};
      auto& header = messages_[i].msg_hdr;
      header = {};
      header.msg_name = peers_[i].get();
      header.msg_namelen = sizeof peers_[i].storage;
      header.msg_iov = &io_[i];
      header.msg_iovlen = 1;
      header.msg_control = controls_[i].data();
      header.msg_controllen = controls_[i].size();
    }
    const int received = ::recvmmsg(socket_->fd, messages_.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (received <= 0) return 0;
    const auto arrived = std::chrono::steady_clock::now();
    touched_.clear();
    for (int i = 0; i < received; ++i) {
      auto& header = messages_[i].msg_hdr;
      if (header.msg_flags & MSG_TRUNC) continue;
      peers_[i].length = header.msg_namelen;
      const auto* flow = flowFor(peers_[i]);
      if (!flow) continue;
      (*flow)->enqueue(buffer(i), messages_[i].msg_len, localAddress(header), arrived);
      if (touched_.empty() || touched_.back() != *flow) touched_.push_back(*flow);
    }
    for (const auto& flow : touched_) flow->deliver();
    return received;
  }

  // The flow of a client, new if it has none or its last one was closed; nothing when the
  // handler does not take a new one.
  const std::shared_ptr<Flow>* flowFor(const SocketAddress& client) {
    key_.assign(reinterpret_cast<const char*>(&client.storage), client.length);
    auto found = flows_.find(key_);
    if (found != flows_.end() && found->second->isClosedForReading()) {
      flows_.erase(found);
      found = flows_.end();
    }
    if (found != flows_.end()) return &found->second;
    auto flow = std::make_shared<Flow>(socket_, client);
    if (!handler_(flow)) return nullptr;
    return &flows_.emplace(key_, std::move(flow)).first->second;
  }

  SocketAddress localAddress(msghdr& header) const {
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
    return local;
  }

  void armSweep() {
    const auto every = std::max(std::chrono::nanoseconds(std::chrono::milliseconds(10)),
                                settings_.idleTimeout / 4);
    sweepTimer_.expires_after(every);
    sweepTimer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (error || self->stopped_) return;
      self->sweep();
      self->armSweep();
    });
  }

  void sweep() {
    const auto cutoff = std::chrono::steady_clock::now() - settings_.idleTimeout;
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (it->second->isClosedForReading() || it->second->idleSince(cutoff)) {
        it->second->end();
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void stopHere() {
    if (stopped_) return;
    stopped_ = true;
    std::error_code ignored;
    sweepTimer_.cancel();
    readable_.cancel(ignored);
    // The socket stays open for replies still on their way; it only leaves the loop.
    readable_.release();
    auto flows = std::move(flows_);
    flows_.clear();
    for (auto& [key, flow] : flows) flow->end();
  }

  std::uint8_t* buffer(std::size_t i) { return storage_.get() + i * kMaxDatagram; }

  const std::shared_ptr<Socket> socket_;
  const Settings settings_;
  asio::io_context& loop_;
  const NewFlowHandler handler_;
  asio::posix::stream_descriptor readable_;
  asio::steady_timer sweepTimer_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::vector<std::array<char, kControlSize>> controls_;
  std::vector<SocketAddress> peers_;
  std::vector<iovec> io_;
  std::vector<mmsghdr> messages_;
  std::unordered_map<std::string, std::shared_ptr<Flow>> flows_;
  std::vector<std::shared_ptr<Flow>> touched_;
  std::string key_;
  bool stopped_ = false;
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
  if (address.family() == AF_INET) {
    ::setsockopt(socket->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  } else {
    ::setsockopt(socket->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    ::setsockopt(socket->fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (settings.reusePort) ::setsockopt(socket->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // Bursts of queries from many clients queue here while a batch is handled.
  const int buffer = 4 << 20;
  ::setsockopt(socket->fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (::bind(socket->fd, address.get(), address.length) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  socket->bound = address;
  socklen_t length = sizeof socket->bound.storage;
  ::getsockname(socket->fd, socket->bound.get(), &length);
  socket->bound.length = length;
  return std::unique_ptr<UDPFlowListener>(new UDPFlowListener(std::move(socket), settings));
}

bool UDPFlowListener::spreadEvenly(std::size_t groupSize) {
  if (groupSize < 2 || groupSize > 0xFFFF) return false;
  // Each datagram to a socket picked at random: the sockets share the load evenly even when a
  // few clients send most of it, which hashing by client address cannot promise.
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<std::uint32_t>(groupSize)},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(socket_->fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program,
                      sizeof program) == 0;
}

UDPFlowListener::UDPFlowListener(std::shared_ptr<Socket> socket, Settings settings)
    : socket_(std::move(socket)), settings_(settings) {}

UDPFlowListener::~UDPFlowListener() { stop(); }

SocketAddress UDPFlowListener::localAddress() const { return socket_->bound; }

void UDPFlowListener::start(asio::io_context& loop, NewFlowHandler handler) {
  if (server_) return;
  socket_->loop = &loop;
  server_ = std::make_shared<Server>(socket_, settings_, loop, std::move(handler));
  server_->start();
}

void UDPFlowListener::stop() {
  if (!server_) return;
  server_->stop();
  server_.reset();
}

}  // namespace velto::platform
