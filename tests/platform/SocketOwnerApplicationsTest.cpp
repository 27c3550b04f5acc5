/*
 * Opens real sockets in the test process and checks that the lookup names this very executable as
 * their owner. Each lookup has two steps: the client and server addresses are first combined into
 * a socket description, which fails for mixed address families, and that description is then
 * resolved to an application identifier. The last two tests cover clients on other machines and
 * how addresses are sorted by family and locality, using addresses alone where no real socket is
 * needed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "platform/linux/identity/LinuxCodeSigning.h"
#include "platform/linux/identity/SocketOwnerApplications.h"

namespace velto::platform {
namespace {

// A socket of this process, closed with the object.
class Socket {
 public:
  explicit Socket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number makes a second close harmless: after an explicit close, the destructor
    // would otherwise close whatever descriptor had since reused it.
    fd_ = -1;
  }
  SocketAddress local() const {
    SocketAddress address;
    // getsockname reads this as the room available and overwrites it with the size used, so it has
    // to be set first.
    address.length = sizeof address.storage;
    ::getsockname(fd_, address.get(), &address.length);
    return address;
  }

 private:
  int fd_;
};

// Dereferences the parse result unchecked, so the text must be a valid address with a port.
SocketAddress address(const char* text) { return *SocketAddress::parse(text); }

class SocketOwnerApplicationsTest : public ::testing::Test {
 protected:
  // The expected identifier: the path of the running test binary, as the kernel reports it.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  SocketOwnerApplications applications{
      std::make_shared<ProcessLocator>(),
      std::make_shared<LinuxCodeSigning>(std::vector<LinuxCodeSigning::Program>{})};
};

TEST_F(SocketOwnerApplicationsTest, FindsTheProcessOfALocalClientUntilItsSocketCloses) {
  Socket client(SOCK_DGRAM);
  const auto server = address("127.0.0.1:53");
  // Port 0 lets the kernel pick a free port, which local() reads back later.
  ASSERT_EQ(::bind(client.fd(), address("127.0.0.1:0").get(), sizeof(sockaddr_in)), 0);
  // Connecting a UDP socket only records the peer and sends nothing, so no server has to listen on
  // port 53.
  ASSERT_EQ(::connect(client.fd(), server.get(), server.length), 0);
  const auto socket =
      SocketOwnerApplications::socketOf(ClientSocket::Transport::udp, client.local(), server);
  ASSERT_TRUE(socket);
  EXPECT_EQ(applications.identifierOf(*socket), self);
  client.close();
  EXPECT_EQ(applications.identifierOf(*socket), std::nullopt) << "a client that is gone";
}

TEST_F(SocketOwnerApplicationsTest, FindsTheClientEndOfAConnectionNotTheServers) {
  Socket listener(SOCK_STREAM);
  ASSERT_EQ(::bind(listener.fd(), address("127.0.0.1:0").get(), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(::listen(listener.fd(), 1), 0);
  Socket client(SOCK_STREAM);
  const auto server = listener.local();
  // The kernel completes the handshake from the listen queue, so connecting before accepting does
  // not block this single thread.
  ASSERT_EQ(::connect(client.fd(), server.get(), server.length), 0);
  const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const auto socket =
      SocketOwnerApplications::socketOf(ClientSocket::Transport::tcp, client.local(), server);
  ASSERT_TRUE(socket);
  EXPECT_EQ(applications.identifierOf(*socket), self);
  ::close(accepted);
}

// The kernel would answer for a remote client's address with any local socket bound to the
// wildcard address on the client's port: such a client is never looked up.
TEST_F(SocketOwnerApplicationsTest, ARemoteClientIsNobodyHereEvenWhenALocalSocketHasItsPort) {
  Socket wildcard(SOCK_DGRAM);
  ASSERT_EQ(::bind(wildcard.fd(), address("0.0.0.0:0").get(), sizeof(sockaddr_in)), 0);
  const auto port = wildcard.local().port();
  auto remote = address("192.0.2.1:1");
  // The port 1 in the text above is only a placeholder; the remote client takes the port that the
  // wildcard socket really holds.
  remote.setPort(port);
  const auto socket = SocketOwnerApplications::socketOf(ClientSocket::Transport::udp, remote,
                                                        address("10.0.0.1:53"));
  // A remote client still yields a description; it is the locality check that keeps it from being
  // resolved.
  ASSERT_TRUE(socket);
  EXPECT_FALSE(SocketOwnerApplications::isLocal(*socket));
  EXPECT_EQ(applications.identifierOf(*socket), std::nullopt);
}

TEST_F(SocketOwnerApplicationsTest, SocketsAreTakenAsTheirOwnFamily) {
  struct Case {
    const char* client;
    const char* server;
    std::optional<bool> ipv6;  // nothing: no socket
    bool local = false;
  } cases[] = {
      {"127.0.0.1:4000", "127.0.0.1:53", false, true},
      {"[::ffff:127.0.0.1]:4000", "[::ffff:127.0.0.1]:53", false, true},  // a dual-stack server
      {"[::1]:4000", "[::1]:53", true, true},
      {"[2001:db8::1]:4000", "[2001:db8::1]:53", true, true},  // sent to its own address
      {"[2001:db8::2]:4000", "[2001:db8::1]:53", true, false},
      {"127.0.0.1:4000", "[::1]:53", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto socket = SocketOwnerApplications::socketOf(ClientSocket::Transport::udp,
                                                          address(c.client), address(c.server));
    EXPECT_EQ(socket ? std::optional(socket->ipv6) : std::nullopt, c.ipv6) << c.client;
    if (!socket) continue;
    EXPECT_EQ(socket->clientPort, 4000) << c.client;
    EXPECT_EQ(socket->serverPort, 53) << c.client;
    EXPECT_EQ(SocketOwnerApplications::isLocal(*socket), c.local) << c.client;
    if (!socket->ipv6) {
      // The IPv4 bytes start at index 0 even for a mapped client; in the mapped form that byte
      // would be 0, not 127.
      EXPECT_EQ(socket->client[0], 127) << c.client;
    }
  }
}

}  // namespace
}  // namespace velto::platform
