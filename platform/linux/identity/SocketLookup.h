#pragma once

#include <cstdint>
#include <optional>

#include "platform/linux/Backend.h"
#include "platform/linux/identity/QueuedPacket.h"

namespace velto::platform {

// The local socket that sent a packet, found with one exact NETLINK_SOCK_DIAG query (not a dump
// of every socket). Works in the network namespace of the calling thread.
struct SocketOwner {
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
};

class SocketLookup {
 public:
  // Nothing when no socket matches (it closed, or the packet was not sent from this namespace).
  // A UDP socket is looked up as a packet coming back to it would be, with the ends swapped: that
  // finds the connected or bound socket the kernel would deliver to, and not another one that
  // merely shares the port.
  static std::optional<SocketOwner> find(const QueuedPacket& packet);
  // The same through a socket from openSocket(), kept for many lookups (it answers for the
  // namespace it was opened in). One lookup at a time per socket.
  static std::optional<SocketOwner> find(const QueuedPacket& packet, int diagSocket);

  // A NETLINK_SOCK_DIAG socket; -1 when none could be opened.
  static int openSocket();
};

}  // namespace velto::platform
