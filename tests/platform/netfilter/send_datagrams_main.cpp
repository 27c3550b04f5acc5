// Sends UDP datagrams from one socket and closes it at once, the way a program that tries to slip
// past a filter would. The tests run copies of it so that each copy is an application of its own.
//
//   send_datagrams ADDRESS PORT COUNT HOW [stay]
// HOW: "sendto" (unconnected socket), "connected" (connect, then send) or "ring" (socket, connect
// and sends through io_uring, with a direct descriptor that no process table shows). With "stay"
// it says "sent" on standard error and lives on until SIGUSR1; otherwise it exits right away.
// Each datagram holds the program's file name, so a receiver can tell the copies apart.
// A refused datagram (the port-unreachable answer to a rejected one, reported to a connected
// socket's next send, or a send or connect the filter refused at once) counts as sent; after a
// refused connect nothing more is sent. Exit status: 0 sent, 1 a step failed, 2 usage.

#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

std::string_view payload;

// What a filter's refusal looks like: a rejected datagram's answer, or a refusal at once.
bool refused(int error) { return error == ECONNREFUSED || error == EPERM; }

bool ring(const sockaddr* address, socklen_t length, int family, int count) {
  io_uring uring;
  if (io_uring_queue_init(8, &uring, 0) != 0) return false;
  int slots[1] = {-1};
  bool ok = io_uring_register_files(&uring, slots, 1) == 0;
  int result = 0;
  auto run = [&](auto prepare) {
    io_uring_sqe* entry = io_uring_get_sqe(&uring);
    prepare(entry);
    io_uring_cqe* completion = nullptr;
    if (io_uring_submit(&uring) != 1 || io_uring_wait_cqe(&uring, &completion) != 0) return false;
    result = completion->res;
    io_uring_cqe_seen(&uring, completion);
    return result >= 0 || refused(-result);
  };
  ok = ok &&
       run([&](io_uring_sqe* e) { io_uring_prep_socket_direct(e, family, SOCK_DGRAM, 0, 0, 0); });
  ok = ok && run([&](io_uring_sqe* e) {
         io_uring_prep_connect(e, 0, address, length);
         e->flags |= IOSQE_FIXED_FILE;
       });
  bool connected = result >= 0;
  for (int i = 0; ok && connected && i < count; ++i) {
    ok = run([&](io_uring_sqe* e) {
      io_uring_prep_send(e, 0, payload.data(), payload.size(), 0);
      e->flags |= IOSQE_FIXED_FILE;
    });
  }
  io_uring_queue_exit(&uring);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  std::string_view how = argv[4];
  bool stay = argc == 6 && std::string_view(argv[5]) == "stay";
  int count = std::atoi(argv[3]);
  payload = argv[0];
  if (auto slash = payload.rfind('/'); slash != std::string_view::npos)
    payload.remove_prefix(slash + 1);
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = std::strchr(argv[1], ':') ? AF_INET6 : AF_INET;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &in->sin_addr) != 1) return 2;
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET6, argv[1], &in6->sin6_addr) != 1) return 2;
    length = sizeof *in6;
  }
  auto* address = reinterpret_cast<const sockaddr*>(&storage);

  bool sent = true;
  if (how == "ring") {
    sent = ring(address, length, family, count);
  } else {
    int fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd < 0) return 1;
    bool connected = how != "connected" || ::connect(fd, address, length) == 0;
    if (!connected && !refused(errno)) return 1;
    for (int i = 0; sent && connected && i < count; ++i) {
      sent = (how == "connected"
                  ? ::send(fd, payload.data(), payload.size(), 0)
                  : ::sendto(fd, payload.data(), payload.size(), 0, address, length)) >= 0 ||
             refused(errno);
    }
    ::close(fd);
  }
  if (stay) {
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    sigprocmask(SIG_BLOCK, &go, nullptr);
    std::fputs(sent ? "sent\n" : "failed\n", stderr);
    int signal = 0;
    sigwait(&go, &signal);
  }
  return sent ? 0 : 1;
}
