#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velto::testing {

// Two fresh network namespaces joined by a veth pair: the calling thread (and every thread and
// process it starts from now on) moves into the client one, where the filter chain and the queue
// live; servers listen in the other. Both are anonymous, so nothing outlives the test process,
// and the destructor moves the thread back to the namespace it came from.
class NetworkNamespaces {
 public:
  static constexpr const char* kClientIPv4 = "10.213.0.1";
  static constexpr const char* kServerIPv4 = "10.213.0.2";
  static constexpr const char* kClientIPv6 = "fd00:213::1";
  static constexpr const char* kServerIPv6 = "fd00:213::2";

  NetworkNamespaces() {
    originalFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    std::thread([this] {
      if (::unshare(CLONE_NEWNET) == 0)
        serverFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
    if (originalFd_ < 0 || serverFd_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    std::string server = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(serverFd_);
    std::string inServer = "nsenter --net=" + server + " ";
    ready_ = shell("ip link set lo up && ip link add vc type veth peer name vs netns " + server) &&
             shell(inServer + "ip link set lo up") &&
             shell(inServer + "ip addr add " + kServerIPv4 + "/24 dev vs") &&
             shell(inServer + "ip -6 addr add " + kServerIPv6 + "/64 dev vs nodad") &&
             shell(inServer + "ip link set vs up") &&
             shell(std::string("ip addr add ") + kClientIPv4 + "/24 dev vc") &&
             shell(std::string("ip -6 addr add ") + kClientIPv6 + "/64 dev vc nodad") &&
             shell("ip link set vc up") && isolated();
  }

  ~NetworkNamespaces() {
    if (entered_) ::setns(originalFd_, CLONE_NEWNET);
    if (serverFd_ >= 0) ::close(serverFd_);
    if (originalFd_ >= 0) ::close(originalFd_);
  }

  NetworkNamespaces(const NetworkNamespaces&) = delete;
  NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

  // Set up, and this thread is in a namespace other than the one it started in: only then may a
  // test change firewall rules.
  bool ready() const { return ready_; }

  // A path that names the server namespace to nsenter --net= and setns.
  std::string serverNamespace() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(serverFd_);
  }

  // A socket of the given type bound (and for TCP listening) in the server namespace.
  int serverSocket(int family, int type, std::uint16_t port) const {
    int fd = -1;
    std::thread([&] {
      if (::setns(serverFd_, CLONE_NEWNET) != 0) return;
      fd = ::socket(family, type | SOCK_CLOEXEC, 0);
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_storage address = socketAddress(family, true, port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          (type == SOCK_STREAM && ::listen(fd, 1024) != 0)) {
        ::close(fd);
        fd = -1;
      }
    }).join();
    return fd;
  }

  static sockaddr_storage socketAddress(int family, bool server, std::uint16_t port) {
    sockaddr_storage storage{};
    if (family == AF_INET) {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_port = htons(port);
      ::inet_pton(AF_INET, server ? kServerIPv4 : kClientIPv4, &address->sin_addr);
    } else {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_port = htons(port);
      ::inet_pton(AF_INET6, server ? kServerIPv6 : kClientIPv6, &address->sin6_addr);
    }
    return storage;
  }

  static bool shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  bool isolated() const {
    struct stat now {
    }, before{};
    return ::stat("/proc/thread-self/ns/net", &now) == 0 && ::fstat(originalFd_, &before) == 0 &&
           now.st_ino != before.st_ino;
  }

  int originalFd_ = -1;
  int serverFd_ = -1;
  bool entered_ = false;
  bool ready_ = false;
};

// A client connection attempt that is watched without blocking.
class Connect {
 public:
  enum class State { pending, connected, refused, failed };

  Connect(int family, std::uint16_t port, int type = SOCK_STREAM) {
    fd_ = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage address = NetworkNamespaces::socketAddress(family, true, port);
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int result = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length);
    if (result != 0 && errno != EINPROGRESS) failed_ = errno;
  }
  ~Connect() { ::close(fd_); }
  Connect(const Connect&) = delete;
  Connect& operator=(const Connect&) = delete;

  int fd() const { return fd_; }

  // Waits up to `limit` for the connect to end.
  State wait(std::chrono::milliseconds limit) const {
    if (failed_ != 0) return State::failed;
    pollfd fd{fd_, POLLOUT, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) == 0) return State::pending;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == 0) return State::connected;
    return error == ECONNREFUSED ? State::refused : State::failed;
  }

 private:
  int fd_ = -1;
  int failed_ = 0;
};

// The TCP segments the calling thread's namespace has sent again, SYNs included; -1 when they
// cannot be read. A SYN the filter holds, however long, is not sent again; one it never saw, or
// that was lost, is, after a second.
inline long tcpRetransmissions() {
  std::ifstream table("/proc/thread-self/net/snmp");
  std::vector<std::string> names;
  for (std::string line; std::getline(table, line);) {
    if (!line.starts_with("Tcp: ")) continue;
    std::istringstream fields(line.substr(5));
    if (names.empty()) {
      for (std::string name; fields >> name;) names.push_back(name);
      continue;
    }
    for (const auto& name : names) {
      long value = 0;
      fields >> value;
      if (name == "RetransSegs") return value;
    }
  }
  return -1;
}

}  // namespace velto::testing
