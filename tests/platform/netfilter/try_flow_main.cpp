// Tries one flow and says how it ended, for tests that compare a filter's answers with its rules.
// The tests run copies of it so that each copy is an application of its own.
//
//   try_flow tcp|udp ADDRESS PORT [WAIT_MS [SOURCE_PORT]]
// tcp connects; udp connects a datagram socket, sends one datagram and waits for the peer's echo.
// With a source port, the socket is bound to it first (a port no earlier flow used has no
// connection tracked that would let it pass).
// Exit status: 0 the peer answered, 1 refused (at once, or by a reset or a port-unreachable
// answer), 3 no answer within WAIT_MS (5000 unless given), 2 usage or another failure. The error
// goes to standard error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr int kAnswered = 0, kRefused = 1, kUsage = 2, kNoAnswer = 3;
constexpr int kDefaultWaitMs = 5000;

int ended(int error) {
  if (error == 0) return kAnswered;
  std::fprintf(stderr, "%s\n", std::strerror(error));
  return error == ECONNREFUSED || error == EPERM ? kRefused : kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) return kUsage;
  int waitMs = argc >= 5 ? std::atoi(argv[4]) : kDefaultWaitMs;
  auto sourcePort = htons(static_cast<std::uint16_t>(argc == 6 ? std::atoi(argv[5]) : 0));
  bool tcp = std::string_view(argv[1]) == "tcp";
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = std::strchr(argv[2], ':') ? AF_INET6 : AF_INET;
  auto port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = port;
    if (::inet_pton(AF_INET, argv[2], &in->sin_addr) != 1) return kUsage;
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = port;
    if (::inet_pton(AF_INET6, argv[2], &in6->sin6_addr) != 1) return kUsage;
    length = sizeof *in6;
  }
  int fd = ::socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK, 0);
  if (fd < 0) return kUsage;
  if (sourcePort != 0) {
    sockaddr_storage local{};
    if (family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&local)->sin_family = AF_INET;
      reinterpret_cast<sockaddr_in*>(&local)->sin_port = sourcePort;
    } else {
      reinterpret_cast<sockaddr_in6*>(&local)->sin6_family = AF_INET6;
      reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = sourcePort;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) return kUsage;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 && errno != EINPROGRESS)
    return ended(errno);
  pollfd waiting{fd, static_cast<short>(tcp ? POLLOUT : POLLIN), 0};
  if (!tcp && ::send(fd, "ping", 4, 0) < 0) return ended(errno);
  if (::poll(&waiting, 1, waitMs) != 1) return kNoAnswer;
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  if (error == 0 && !tcp) {
    char echo[16];
    if (::recv(fd, echo, sizeof echo, 0) < 0) error = errno;
  }
  ::close(fd);
  return ended(error);
}
