#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace velto::testing {

// The service manager's end of the readiness protocol: a datagram socket bound to a path or to an
// abstract name, which a test reads messages from with a deadline.
class ServiceManagerSocket {
 public:
  // `address`: a path, or "@name" for an abstract name, as NOTIFY_SOCKET writes them.
  explicit ServiceManagerSocket(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::memcpy(local.sun_path, address_.data(), address_.size());
    bool abstract = address_.starts_with('@');
    if (abstract) local.sun_path[0] = '\0';
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                         (abstract ? 0 : 1));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ServiceManagerSocket() {
    if (fd_ >= 0) ::close(fd_);
    if (!address_.starts_with('@')) ::unlink(address_.c_str());
  }
  ServiceManagerSocket(const ServiceManagerSocket&) = delete;
  ServiceManagerSocket& operator=(const ServiceManagerSocket&) = delete;

  bool ready() const { return fd_ >= 0; }
  const std::string& address() const { return address_; }
  std::string environment() const { return "NOTIFY_SOCKET=" + address_; }

  // The next message, or nothing when none comes within `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit) const {
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Messages until one equals `message` (returned as true), skipping others; false at the
  // deadline. `skipped` counts the others when given.
  bool waitFor(const std::string& message, std::chrono::milliseconds limit,
               int* skipped = nullptr) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto received = receive(left);
      if (!received) return false;
      if (*received == message) return true;
      if (skipped) ++*skipped;
    }
  }

 private:
  std::string address_;
  int fd_ = -1;
};

}  // namespace velto::testing
