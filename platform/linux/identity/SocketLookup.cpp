/*
 * Asks the kernel over netlink which socket matches a packet's protocol, addresses and ports, and
 * takes the inode and uid from the answer. One find opens a descriptor for a single lookup and
 * closes it; the other does the work on a descriptor it leaves open. It sends one request and
 * takes the next message as its reply without matching sequence numbers, so lookups must not
 * overlap on a descriptor.
 */
#include "platform/linux/identity/SocketLookup.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace velto::platform {

namespace {

// Sent as one block, with the query directly behind the netlink header.
struct Request {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// The bytes are already in network order. For IPv4 only the first word is written, and the others
// stay zero from the caller's initialisation.
void copyAddress(const std::array<std::uint8_t, 16>& from, __be32 (&to)[4], bool ipv4) {
  std::memcpy(to, from.data(), ipv4 ? 4 : 16);
}

}  // namespace

int SocketLookup::openSocket() {
  return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

std::optional<SocketOwner> SocketLookup::find(const QueuedPacket& packet) {
  int fd = openSocket();
  if (fd < 0) return std::nullopt;
  auto owner = find(packet, fd);
  ::close(fd);
  return owner;
}

std::optional<SocketOwner> SocketLookup::find(const QueuedPacket& packet, int fd) {
  if (packet.protocol != QueuedPacket::kTCP && packet.protocol != QueuedPacket::kUDP)
    return std::nullopt;
  bool ipv4 = packet.family == QueuedPacket::Family::ipv4;
  bool swapped = packet.protocol == QueuedPacket::kUDP;

  Request message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  auto& request = message.request;
  request.sdiag_family = ipv4 ? AF_INET : AF_INET6;
  request.sdiag_protocol = packet.protocol;
  // All bits set, so the socket's state does not restrict the match.
  request.idiag_states = ~0u;
  auto& id = request.id;
  const auto& local = swapped ? packet.destination : packet.source;
  const auto& remote = swapped ? packet.source : packet.destination;
  copyAddress(local, id.idiag_src, ipv4);
  copyAddress(remote, id.idiag_dst, ipv4);
  // QueuedPacket holds ports in host order, but the query wants network order.
  id.idiag_sport = htons(swapped ? packet.destinationPort : packet.sourcePort);
  id.idiag_dport = htons(swapped ? packet.sourcePort : packet.destinationPort);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<SocketOwner> owner;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == sizeof message) {
    alignas(nlmsghdr) char buffer[1024];
    ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
    // The size checks must come before the cast below. An error reply, as for no match, has
    // another type and leaves owner empty.
    if (received > 0 && NLMSG_OK(reply, static_cast<unsigned>(received)) &&
        reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(reply));
      owner = SocketOwner{diag->idiag_inode, diag->idiag_uid};
    }
  }
  return owner;
}

}  // namespace velto::platform
