/*
 * Holds queued packets in the kernel while a provider decides on them, then sends each back
 * through the netfilter hook with a mark for its verdict. open() binds and configures the queue,
 * and start() runs worker threads that receive from one shared socket. handlePacket() notes each
 * packet in held_, builds a flow and asks the provider; an answer of pause leaves the packet there
 * until resumeFlow(). Verdicts other than those of stop() pass through finish(), which takes the
 * packet out of held_ under heldLock_, so it is decided once. stop() joins the workers, then
 * allows whatever is still held.
 */
#include "platform/linux/NetfilterQueue.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/capability.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace velto::platform {

namespace {

// Enough of a packet for its IP header, IPv6 extension headers and the transport's ports.
constexpr int kCopyRange = 256;
// Receive buffer: packets arrive in bursts when many connections open at once.
constexpr int kReceiveBufferBytes = 8 << 20;
// One netlink message beside a packet copy.
constexpr std::size_t kMessageBufferBytes = 8192;

// Sends one configuration message and waits for the kernel's acknowledgement. The errno of a
// refusal, or 0.
int configure(mnl_socket* socket, nlmsghdr* message) {
  // Without this flag the kernel answers only errors, and a successful request would leave the
  // loop below waiting. The sequence number is what mnl_cb_run matches the reply against.
  message->nlmsg_flags |= NLM_F_ACK;
  message->nlmsg_seq = 1;
  if (mnl_socket_sendto(socket, message, message->nlmsg_len) < 0) return errno;
  char buffer[kMessageBufferBytes];
  for (;;) {
    ssize_t received = mnl_socket_recvfrom(socket, buffer, sizeof buffer);
    if (received < 0) return errno;
    // An acknowledgement carrying an error gives a negative result with errno set, one without
    // gives MNL_CB_STOP; after other messages the loop keeps reading.
    int result = mnl_cb_run(buffer, static_cast<std::size_t>(received), 1,
                            mnl_socket_get_portid(socket), nullptr, nullptr);
    if (result < 0) return errno;
    if (result == MNL_CB_STOP) return 0;
  }
}

// The kernel refuses a queue bound by another socket with EPERM, as it refuses a process without
// CAP_NET_ADMIN: the capability tells the two apart.
bool hasNetAdmin() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    // The mask follows the 7 characters of "CapEff:" in hex. CAP_NET_ADMIN is bit 12, so a mask of
    // 3000 shifts to 3, whose low bit says yes.
    unsigned long long effective = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (effective >> CAP_NET_ADMIN & 1) != 0;
  }
  return false;
}

Host hostOf(const QueuedPacket& packet) {
  if (packet.family == QueuedPacket::Family::ipv4) {
    IPv4Address address;
    std::copy_n(packet.destination.begin(), 4, address.bytes.begin());
    return address;
  }
  return IPv6Address{packet.destination};
}

}  // namespace

std::variant<std::shared_ptr<NetfilterQueue>, NetfilterQueue::OpenError> NetfilterQueue::open(
    Settings settings, TokenSource tokenSource) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (socket == nullptr) return OpenError::failed;
  // The socket has no owner until the NetfilterQueue is made, so each failure from here on must
  // close it.
  auto fail = [socket](OpenError error) {
    mnl_socket_close(socket);
    return error;
  };
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) return fail(OpenError::failed);

  char buffer[kMessageBufferBytes];
  nlmsghdr* message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, settings.queueNumber);
  nfq_nlmsg_cfg_put_cmd(message, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
  if (int error = configure(socket, message); error != 0) {
    if (error == EPERM)
      return fail(hasNetAdmin() ? OpenError::queueTaken : OpenError::notPermitted);
    return fail(OpenError::failed);
  }

  message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, settings.queueNumber);
  nfq_nlmsg_cfg_put_params(message, NFQNL_COPY_PACKET, kCopyRange);
  nfq_nlmsg_cfg_put_qmaxlen(message, settings.maxQueueLength);
  // The sending socket's owner comes with each packet; a full queue lets packets pass rather
  // than dropping them; offloaded packets arrive unsegmented (only their headers are read).
  std::uint32_t flags = NFQA_CFG_F_UID_GID | NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO;
  // The mask names the flags to change and the other attribute their new values; the same value in
  // both turns all three on. Both go in network byte order. A kernel that refuses them makes
  // open() fail.
  mnl_attr_put_u32(message, NFQA_CFG_FLAGS, htonl(flags));
  mnl_attr_put_u32(message, NFQA_CFG_MASK, htonl(flags));
  if (configure(socket, message) != 0) return fail(OpenError::failed);

  int fd = mnl_socket_get_fd(socket);
  // Both options are best effort: their results are not checked. The first stops the socket
  // reporting ENOBUFS when its buffer overflows, and the second may exceed the system's usual
  // limit on buffer size.
  int on = 1;
  ::setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);

  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return fail(OpenError::failed);
  return std::make_shared<NetfilterQueue>(settings, std::move(tokenSource), socket, wakeFd);
}

NetfilterQueue::NetfilterQueue(Settings settings, TokenSource tokenSource, mnl_socket* socket,
                               int wakeFd)
    : settings_(settings), tokenSource_(std::move(tokenSource)), socket_(socket), wakeFd_(wakeFd) {}

NetfilterQueue::~NetfilterQueue() {
  stop();
  ::close(wakeFd_);
  // Closing the socket unbinds the queue.
  mnl_socket_close(socket_);
}

void NetfilterQueue::start(std::shared_ptr<FilterDataProviderBase> provider) {
  if (!workers_.empty()) return;
  // Set before the threads exist, so they read it without a lock.
  provider_ = std::move(provider);
  for (unsigned i = 0; i < std::max(1u, settings_.workerThreads); ++i)
    workers_.emplace_back([this] { work(); });
}

// Must not be called from within the provider's handleNewFlow(), since a worker would then join
// itself. A second call finds no workers and nothing held.
void NetfilterQueue::stop() {
  std::uint64_t one = 1;
  // Nothing reads the eventfd back, so it stays readable and wakes every worker, not just the
  // first.
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  for (auto& worker : workers_) worker.join();
  workers_.clear();

  std::unordered_map<std::uint32_t, std::uint32_t> released;
  {
    // The workers are gone, so what is left in held_ are paused flows. It is emptied under the
    // lock, so a resumeFlow() racing with this finds nothing and sends no second verdict.
    std::lock_guard lock(heldLock_);
    stopped_ = true;
    released.swap(held_);
  }
  for (auto [packetId, mark] : released) sendVerdict(packetId, mark, NewFlowVerdict::allow);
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
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  // Exclusive: one packet wakes one worker, not all of them.
  epoll_event queueEvent{.events = EPOLLIN | EPOLLEXCLUSIVE,
                         .data = {.fd = mnl_socket_get_fd(socket_)}};
  epoll_event wakeEvent{.events = EPOLLIN, .data = {.fd = wakeFd_}};
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, queueEvent.data.fd, &queueEvent);
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, wakeFd_, &wakeEvent);

  std::vector<char> buffer(0xffff + kMessageBufferBytes);
  auto callback = [](const nlmsghdr* message, void* data) -> int {
    nlattr* attributes[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(message, attributes) < 0 || !attributes[NFQA_PACKET_HDR]) return MNL_CB_OK;
    auto* header =
        static_cast<nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
    std::uint32_t mark = attributes[NFQA_MARK] ? ntohl(mnl_attr_get_u32(attributes[NFQA_MARK])) : 0;
    std::optional<std::uint32_t> uid;
    if (attributes[NFQA_UID]) uid = ntohl(mnl_attr_get_u32(attributes[NFQA_UID]));
    std::span<const std::uint8_t> payload;
    if (attributes[NFQA_PAYLOAD])
      payload = {static_cast<const std::uint8_t*>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD])),
                 mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD])};
    static_cast<NetfilterQueue*>(data)->handlePacket(ntohl(header->packet_id), mark, uid, payload);
    return MNL_CB_OK;
  };

  for (;;) {
    epoll_event events[2];
    int ready = ::epoll_wait(epoll, events, 2, -1);
    if (ready < 0 && errno != EINTR) break;
    // An interrupted wait gives -1, which counts as no events; the loop then just tries the queue.
    bool wake = std::any_of(events, events + std::max(ready, 0),
                            [this](const epoll_event& event) { return event.data.fd == wakeFd_; });
    if (wake) break;
    // Take packets until none is left (another worker took it, or the kernel dropped some:
    // ENOBUFS), so a burst costs one wake-up.
    for (;;) {
      ssize_t received =
          ::recv(mnl_socket_get_fd(socket_), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (received <= 0) break;
      mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), 0,
                 mnl_socket_get_portid(socket_), callback, this);
    }
  }
  ::close(epoll);
}

void NetfilterQueue::handlePacket(std::uint32_t packetId, std::uint32_t mark,
                                  std::optional<std::uint32_t> uid,
                                  std::span<const std::uint8_t> payload) {
  {
    std::lock_guard lock(heldLock_);
    // Noted before the provider is asked, because finish() sends a verdict only for a packet it
    // finds here, and another thread may resume the flow before handleNewFlow() has returned.
    if (!stopped_) held_.emplace(packetId, mark);
  }
  auto parsed = QueuedPacket::parse(payload);
  if (!parsed) {
    // Not a packet the chain would queue: let it pass, as traffic passes when nobody listens.
    finish(packetId, NewFlowVerdict::allow);
    return;
  }
  auto flow = std::make_shared<QueuedFlow>(packetId, *parsed);
  flow->remoteFlowEndpoint = HostPortEndpoint{hostOf(*parsed), parsed->destinationPort};
  flow->socketProtocol = parsed->protocol;
  if (tokenSource_) flow->sourceAppAuditToken = tokenSource_(*parsed, uid);

  NewFlowVerdict verdict = provider_ ? provider_->handleNewFlow(flow) : NewFlowVerdict::allow;
  if (verdict != NewFlowVerdict::pause) finish(packetId, verdict);
}

void NetfilterQueue::finish(std::uint32_t packetId, NewFlowVerdict verdict) {
  std::uint32_t mark = 0;
  {
    std::lock_guard lock(heldLock_);
    auto found = held_.find(packetId);
    // Already decided, by an earlier resumeFlow() or by stop(): the first verdict stands.
    if (found == held_.end()) return;
    mark = found->second;
    held_.erase(found);
  }
  sendVerdict(packetId, mark, verdict);
}

void NetfilterQueue::sendVerdict(std::uint32_t packetId, std::uint32_t mark,
                                 NewFlowVerdict verdict) {
  // A late pause is no verdict a packet can take: it passes, as every undecidable flow does.
  std::uint32_t bit = verdict == NewFlowVerdict::drop ? settings_.denyMark : settings_.allowMark;
  // Replaces the verdict marks and keeps the other bits. If allowMark were 1 and denyMark 2, a
  // mark of 0x12 would become 0x10 once cleared, then 0x11 for allow.
  mark = (mark & ~(settings_.allowMark | settings_.denyMark)) | bit;
  char buffer[512];
  nlmsghdr* message = nfq_nlmsg_put(buffer, NFQNL_MSG_VERDICT, settings_.queueNumber);
  // NF_REPEAT neither accepts nor drops: the packet goes through the hook again, now with its
  // mark, and the rules there settle it. The id was turned to host order on receipt, and
  // nfq_nlmsg_verdict_put turns it back.
  nfq_nlmsg_verdict_put(message, static_cast<int>(packetId), NF_REPEAT);
  nfq_nlmsg_verdict_put_mark(message, mark);
  mnl_socket_sendto(socket_, message, message->nlmsg_len);
}

const char* openErrorText(NetfilterQueue::OpenError error) {
  switch (error) {
    case NetfilterQueue::OpenError::notPermitted:
      return "binding a netfilter queue needs root (CAP_NET_ADMIN)";
    case NetfilterQueue::OpenError::queueTaken:
      return "the netfilter queue is already bound by another program";
    case NetfilterQueue::OpenError::failed:
      return "the netfilter queue could not be opened";
  }
  return "failed";
}

}  // namespace velto::platform
