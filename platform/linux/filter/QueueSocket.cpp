/*
 * Binds a netfilter queue over netlink, hands its packets to a callback and sends verdicts that
 * re-inject them with a mark. open configures the queue with two acknowledged messages and makes
 * the object only when both succeeded. serve waits with epoll and calls receive for one message at
 * a time; receive turns the netlink attributes into a Packet that points into the caller's buffer.
 * The object's fields are constant and each serving thread has its own epoll instance and buffer,
 * so threads share nothing here but the sockets themselves.
 */
#include "platform/linux/filter/QueueSocket.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/capability.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace velto::platform {

namespace {

// Receive buffer: packets arrive in bursts when many connections open at once.
constexpr int kReceiveBufferBytes = 8 << 20;
constexpr std::size_t kMessageBufferBytes = 8192;

// Sends one configuration message and waits for the kernel's acknowledgement. The errno of a
// refusal, or 0.
int configure(mnl_socket* socket, nlmsghdr* message) {
  // Without this flag the kernel answers only a refusal, and the loop below would wait forever
  // after a success.
  message->nlmsg_flags |= NLM_F_ACK;
  message->nlmsg_seq = 1;
  if (mnl_socket_sendto(socket, message, message->nlmsg_len) < 0) return errno;
  char buffer[kMessageBufferBytes];
  for (;;) {
    ssize_t received = mnl_socket_recvfrom(socket, buffer, sizeof buffer);
    if (received < 0) return errno;
    // Checks the answer against sequence number 1 and our port id. A refusal gives a negative
    // result with its errno, the acknowledgement gives MNL_CB_STOP, and another kind of message,
    // such as a packet already queued, leaves the loop reading.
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
    // The mask is hexadecimal and follows the 7 characters of "CapEff:"; strtoull skips the tab
    // between. CAP_NET_ADMIN is bit 12, so a mask of 1000 shifted right by 12 leaves 1.
    unsigned long long effective = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (effective >> CAP_NET_ADMIN & 1) != 0;
  }
  // If the mask cannot be read, the refusal counts as a missing permission.
  return false;
}

}  // namespace

std::variant<std::unique_ptr<QueueSocket>, QueueSocket::OpenError> QueueSocket::open(
    const Settings& settings) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (socket == nullptr) return OpenError::failed;
  // Until the object is made at the end, nothing else owns the socket, so each failure after this
  // point has to return through here.
  auto fail = [socket](OpenError error) {
    mnl_socket_close(socket);
    return error;
  };
  // The kernel picks the port id, so several netlink sockets can live in one process.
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
  nfq_nlmsg_cfg_put_params(message, NFQNL_COPY_PACKET, static_cast<int>(settings.copyRange));
  nfq_nlmsg_cfg_put_qmaxlen(message, settings.maxQueueLength);
  std::uint32_t flags = 0;
  if (settings.failOpen) flags |= NFQA_CFG_F_FAIL_OPEN;
  if (settings.withOwner) flags |= NFQA_CFG_F_UID_GID;
  if (settings.unsegmented) flags |= NFQA_CFG_F_GSO;
  // The mask names every flag, so one left set on the queue before is cleared.
  std::uint32_t mask = NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID | NFQA_CFG_F_GSO;
  // Attributes of this subsystem are big-endian. With withOwner and unsegmented set but not
  // failOpen, flags holds two bits and the mask three, which turns fail-open off.
  mnl_attr_put_u32(message, NFQA_CFG_FLAGS, htonl(flags));
  mnl_attr_put_u32(message, NFQA_CFG_MASK, htonl(mask));
  if (configure(socket, message) != 0) return fail(OpenError::failed);

  int fd = mnl_socket_get_fd(socket);
  // Both options only help with bursts, so opening goes on without them: the first keeps an
  // overrun from surfacing as ENOBUFS in recv, the second asks for 8 MiB even above the system's
  // limit.
  int on = 1;
  ::setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
  return std::make_unique<QueueSocket>(socket, settings.queueNumber);
}

QueueSocket::~QueueSocket() {
  // Closing the socket unbinds the queue.
  mnl_socket_close(socket_);
}

int QueueSocket::fd() const { return mnl_socket_get_fd(socket_); }

bool QueueSocket::receive(std::span<char> buffer,
                          const std::function<void(const Packet&)>& onPacket) const {
  // Several threads may try for the same message; the one that comes too late gets false instead
  // of blocking. An error also counts as nothing received.
  ssize_t received = ::recv(fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (received <= 0) return false;
  auto callback = [](const nlmsghdr* message, void* data) -> int {
    nlattr* attributes[NFQA_MAX + 1] = {};
    // Without the packet header there is no id to answer with. MNL_CB_OK moves on to the next
    // message in the buffer.
    if (nfq_nlmsg_parse(message, attributes) < 0 || !attributes[NFQA_PACKET_HDR]) return MNL_CB_OK;
    auto* header =
        static_cast<nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
    // A missing mark stays 0 and a missing owner stays empty. The payload is a view into the
    // receive buffer, valid only until the buffer is used again, so the callback must copy what it
    // keeps.
    Packet packet;
    packet.id = ntohl(header->packet_id);
    if (attributes[NFQA_MARK]) packet.mark = ntohl(mnl_attr_get_u32(attributes[NFQA_MARK]));
    if (attributes[NFQA_UID]) packet.uid = ntohl(mnl_attr_get_u32(attributes[NFQA_UID]));
    if (attributes[NFQA_PAYLOAD])
      packet.payload = {
          static_cast<const std::uint8_t*>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD])),
          mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD])};
    (*static_cast<const std::function<void(const Packet&)>*>(data))(packet);
    return MNL_CB_OK;
  };
  // Sequence number 0 turns the sequence check off, as queued packets answer no request. The cast
  // only gets the callback through a void pointer; it is called as const again.
  mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), 0, mnl_socket_get_portid(socket_),
             callback, const_cast<std::function<void(const Packet&)>*>(&onPacket));
  return true;
}

void QueueSocket::serve(int wakeFd, const std::function<void(const Packet&)>& onPacket) const {
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  // Exclusive: one packet wakes one thread, not all of them.
  epoll_event queueEvent{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.fd = fd()}};
  // Not exclusive, unlike the queue: every serving thread has to see this one.
  epoll_event wakeEvent{.events = EPOLLIN, .data = {.fd = wakeFd}};
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, queueEvent.data.fd, &queueEvent);
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, wakeFd, &wakeEvent);
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    epoll_event events[2];
    int ready = ::epoll_wait(epoll, events, 2, -1);
    if (ready < 0 && errno != EINTR) break;
    // An interrupted wait returns -1, which max turns into an empty range; the receive that
    // follows does not block, so the loop simply goes round.
    bool wake = std::any_of(events, events + std::max(ready, 0),
                            [wakeFd](const epoll_event& event) { return event.data.fd == wakeFd; });
    // Tested before receiving, so packets that are ready at the same time stay in the socket for
    // the caller to deal with.
    if (wake) break;
    // One message per wait: the queue is level-triggered, so the next wait returns at once while
    // packets are left, and a lone packet costs no receive that finds nothing.
    receive(buffer, onPacket);
  }
  ::close(epoll);
}

void QueueSocket::repeat(std::uint32_t packetId, std::uint32_t mark) const {
  // Built on the stack, so threads sending verdicts at once share no message; a header and two
  // small attributes fit easily. The id and mark are given in host order, as the library converts
  // them.
  char buffer[512];
  nlmsghdr* message = nfq_nlmsg_put(buffer, NFQNL_MSG_VERDICT, queueNumber_);
  nfq_nlmsg_verdict_put(message, static_cast<int>(packetId), NF_REPEAT);
  nfq_nlmsg_verdict_put_mark(message, mark);
  mnl_socket_sendto(socket_, message, message->nlmsg_len);
}

const char* openErrorText(QueueSocket::OpenError error) {
  switch (error) {
    case QueueSocket::OpenError::notPermitted:
      return "binding a netfilter queue needs root (CAP_NET_ADMIN)";
    case QueueSocket::OpenError::queueTaken:
      return "the netfilter queue is already bound by another program";
    case QueueSocket::OpenError::failed:
      return "the netfilter queue could not be opened";
  }
  // Reached only by a value that is none of the enumerators.
  return "failed";
}

}  // namespace velto::platform
