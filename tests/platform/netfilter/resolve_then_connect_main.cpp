// A program that looks a name up through the system resolver, says so on standard error, waits
// for SIGUSR1 and then connects to the first address over TCP. The tests run copies of it, so
// that each copy is a program of its own with its own answers.
//
//   resolve_then_connect NAME PORT
// Exit status: 0 connected, 1 the connection failed, 2 usage, 3 the name did not resolve.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // Blocked before anything is said, so that the signal cannot come too early.
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  sigprocmask(SIG_BLOCK, &go, nullptr);

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(argv[1], argv[2], &hints, &found) != 0 || found == nullptr) {
    std::fprintf(stderr, "unresolved\n");
    return 3;
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  std::fprintf(stderr, "resolved %s\n", text);

  int signal = 0;
  sigwait(&go, &signal);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int connected = connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  close(fd);
  return connected == 0 ? 0 : 1;
}
