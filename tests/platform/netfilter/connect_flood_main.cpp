// A program that opens many TCP connections to one address at once and reports, on standard
// error, how they end: a line "connected C refused R pending P" first when all are open, then
// each time the counts change. It exits once none is pending; a signal ends it before.
//
//   connect_flood IPV4-ADDRESS PORT COUNT
// Exit status: 0 every connection ended, 2 usage, 3 the sockets could not be opened.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  long count = std::atol(argv[3]);
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 || count <= 0) return 2;
  rlimit files{static_cast<rlim_t>(count) + 64, static_cast<rlim_t>(count) + 64};
  if (files.rlim_cur > 1024) setrlimit(RLIMIT_NOFILE, &files);

  std::vector<pollfd> pending;
  int connected = 0, refused = 0;
  for (long i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return 3;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ++connected;
    } else if (errno == EINPROGRESS) {
      pending.push_back({fd, POLLOUT, 0});
    } else {
      ++refused;
    }
  }
  // The sockets stay open to the end, as a program holding its connections would keep them.
  for (int last[2] = {-1, -1}; !pending.empty();) {
    if (connected != last[0] || refused != last[1]) {
      std::fprintf(stderr, "connected %d refused %d pending %zu\n", connected, refused,
                   pending.size());
      last[0] = connected, last[1] = refused;
    }
    if (poll(pending.data(), pending.size(), -1) < 0 && errno != EINTR) return 3;
    std::vector<pollfd> still;
    for (const auto& entry : pending) {
      if (entry.revents == 0) {
        still.push_back({entry.fd, POLLOUT, 0});
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      ++(error == 0 ? connected : refused);
    }
    pending.swap(still);
  }
  std::fprintf(stderr, "connected %d refused %d pending 0\n", connected, refused);
  return 0;
}
