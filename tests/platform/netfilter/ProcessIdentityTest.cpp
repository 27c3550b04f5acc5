/*
 * Checks the path from a queued packet to its sender: addresses and ports lead to a socket inode
 * and uid, these to a pid, and the pid to a token for one process instance. Real loopback sockets,
 * a forked child and a spawned program serve as senders, and packets are built from the names the
 * kernel gave the sockets, so no traffic is captured. Several checks repeat a question after the
 * socket or process has ended, because an earlier answer must not outlive it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/linux/identity/ProcessLocator.h"
#include "platform/linux/identity/ProcessToken.h"
#include "platform/linux/identity/SocketLookup.h"
#include "tests/platform/netfilter/Subject.h"

namespace velto::platform {
namespace {

// A loopback socket of the given type; a stream socket listens, a datagram socket is bound.
int loopbackSocket(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one at bind; callers learn it through nameOf.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (type == SOCK_STREAM) ::listen(fd, 8);
  return fd;
}

sockaddr_in nameOf(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (peer)
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
  else
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

// The packet the connected socket would send first.
QueuedPacket firstPacketOf(int fd, std::uint8_t protocol) {
  // The remote name exists only once the socket is connected, for UDP as well.
  sockaddr_in local = nameOf(fd, false), remote = nameOf(fd, true);
  QueuedPacket packet;
  packet.protocol = protocol;
  // Addresses are copied in network order into the first four bytes, while the ports below are
  // turned into host order.
  std::memcpy(packet.source.data(), &local.sin_addr, 4);
  std::memcpy(packet.destination.data(), &remote.sin_addr, 4);
  packet.sourcePort = ntohs(local.sin_port);
  packet.destinationPort = ntohs(remote.sin_port);
  return packet;
}

// Connecting a UDP socket sends nothing: it fixes the peer and assigns a local port. A TCP connect
// to the listener completes from its backlog, so no accept is needed.
int connectedTo(int server, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address = nameOf(server, false);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// The inode number fstat gives for a socket is the same one that /proc shows for its descriptor,
// which lets a lookup result be compared with a descriptor.
std::uint64_t inodeOf(int fd) {
  struct stat info {};
  ::fstat(fd, &info);
  return info.st_ino;
}

TEST(SocketLookupTest, FindsTheSendingSocketExactly) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type == SOCK_STREAM ? "TCP" : "UDP");
    int server = loopbackSocket(type);
    // Another UDP socket on the server's port must not be taken for the sender.
    int client = connectedTo(server, type);
    // Shares the client's destination, so only the source port tells the two senders apart.
    int other = connectedTo(server, type);
    auto owner = SocketLookup::find(
        firstPacketOf(client, type == SOCK_STREAM ? QueuedPacket::kTCP : QueuedPacket::kUDP));
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->inode, inodeOf(client));
    EXPECT_EQ(owner->uid, ::geteuid());

    // Built before the close, since a closed descriptor has no names left to read.
    QueuedPacket gone = firstPacketOf(client, type == SOCK_STREAM ? 6 : 17);
    ::close(client);
    ::close(other);
    if (type == SOCK_DGRAM) {
      EXPECT_FALSE(SocketLookup::find(gone));
    }
    ::close(server);
  }
}

TEST(ProcessLocatorTest, FindsTheOwnerInAnotherProcessAndRemembersIt) {
  int server = loopbackSocket(SOCK_DGRAM);
  // The child reports its port through `ready`, then blocks on `release`, which keeps its socket
  // open while the parent looks it up.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls here.
    int fd = connectedTo(server, SOCK_DGRAM);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    ::write(ready[1], &local.sin_port, sizeof local.sin_port);
    char byte;
    ::read(release[0], &byte, 1);
    ::_exit(0);
  }
  in_port_t port = 0;
  // Blocks until the child has connected, so the lookup below cannot run too early. The port
  // arrives in network order.
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

  QueuedPacket packet;
  packet.protocol = QueuedPacket::kUDP;
  packet.source = packet.destination = {127, 0, 0, 1};
  packet.sourcePort = ntohs(port);
  packet.destinationPort = ntohs(nameOf(server, false).sin_port);
  auto socket = SocketLookup::find(packet);
  ASSERT_TRUE(socket);

  ProcessLocator locator;
  for (int round = 0; round < 2; ++round) {  // the second answer comes from the recent owners
    auto owner = locator.ownerOf(socket->inode, socket->uid);
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, child);
  }
  auto token = locator.tokenFor(packet, std::nullopt);
  ASSERT_TRUE(token);
  auto parsed = ProcessToken::fromBytes(*token);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->pid, child);
  EXPECT_TRUE(parsed->isCurrent());

  ::write(release[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  // The child has been reaped, so its pid names no process; the owner remembered from the rounds
  // above must be dropped too.
  EXPECT_FALSE(parsed->isCurrent());
  EXPECT_FALSE(locator.ownerOf(socket->inode, socket->uid));
  for (int fd : {ready[0], ready[1], release[0], release[1], server}) ::close(fd);
}

// Many sockets opened at once are found through what one walk of the descriptors saw; a socket
// closed since, whose number another socket took, is not taken for it.
TEST(ProcessLocatorTest, SocketsOpenedTogetherAreFoundAndAClosedOneIsNotMistakenForItsSuccessor) {
  int server = loopbackSocket(SOCK_DGRAM);
  std::vector<int> sockets;
  for (int i = 0; i < 64; ++i) sockets.push_back(connectedTo(server, SOCK_DGRAM));
  ProcessLocator locator;
  for (int fd : sockets) {
    ASSERT_EQ(locator.ownerOf(inodeOf(fd), ::geteuid()), std::optional<pid_t>(::getpid()))
        << "descriptor " << fd;
  }

  int reused = sockets[sockets.size() / 2];
  // Must be read before the close, while the descriptor still leads to the old socket.
  std::uint64_t closed = inodeOf(reused);
  ::close(reused);
  int successor = connectedTo(server, SOCK_DGRAM);
  // The kernel hands out the lowest free descriptor number, so the new socket takes the one just
  // freed. Without that the test would not cover a reused number.
  ASSERT_EQ(successor, reused);
  EXPECT_EQ(locator.ownerOf(inodeOf(successor), ::geteuid()), std::optional<pid_t>(::getpid()));
  EXPECT_EQ(locator.ownerOf(closed, ::geteuid()), std::nullopt);
  // Puts the successor in the vacated slot, so the loop below closes each descriptor once.
  sockets[sockets.size() / 2] = successor;
  for (int fd : sockets) ::close(fd);
  ::close(server);
}

TEST(ProcessTokenTest, NamesOneProcessInstance) {
  auto self = ProcessToken::ofProcess(::getpid());
  ASSERT_TRUE(self);
  auto bytes = self->bytes();
  EXPECT_EQ(ProcessToken::fromBytes(bytes), self);
  EXPECT_FALSE(ProcessToken::fromBytes(std::span(bytes).first(31)));

  testing::Subject subject("/usr/bin/cat");
  auto other = ProcessToken::ofProcess(subject.pid());
  ASSERT_TRUE(other);
  EXPECT_NE(other->bytes(), bytes);
  EXPECT_NE(other->executableInode, self->executableInode);
  // Waits for the exit and reaps the program; `other` keeps its own pid, which the check below
  // still needs.
  subject.end();
  EXPECT_FALSE(other->isCurrent());
}

TEST(ProcessTokenTest, StartTimeIsCountedFromTheEndOfTheCommandName) {
  // The start time is field 22 of a stat line, the 20th after the name. In the second case the
  // name itself holds spaces and parentheses: counting from its first ")" would take "b" and
  // "(c))" as fields and read 1 instead of 98765.
  std::string fields = " S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 98765 1000 100";
  struct Case {
    std::string stat;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"42 (cat)" + fields, 98765},
      {"42 (a) b (c))" + fields, 98765},
      {"42 (cat) S 1 1", std::nullopt},
      {"no name here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessToken::parseStartTime(c.stat), c.expected) << c.stat;
}

}  // namespace
}  // namespace velto::platform
