#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

// Running programs and speaking DNS to them on loopback, for the integration tests.
namespace velto::testing {

using Bytes = std::vector<std::uint8_t>;

// A child process with its output in a file; stopped with SIGTERM when it goes out of scope.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
        const std::filesystem::path& output) {
    std::vector<std::string> environment = extraEnvironment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      waitFor(std::chrono::seconds(10));
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int number) { ::kill(pid_, number); }

  // The exit status once the child has ended within the deadline.
  std::optional<int> waitFor(std::chrono::seconds deadline) {
    if (status_) return status_;
    auto ended = std::async(std::launch::async, [pid = pid_] {
      int status = 0;
      ::waitpid(pid, &status, 0);
      return status;
    });
    if (ended.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    status_ = ended.get();
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command through the shell and returns its standard output and exit status.
inline std::pair<std::string, int> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A free port on 127.0.0.1 for both UDP and TCP, as far as can be told now.
inline std::uint16_t freePort() {
  for (;;) {
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length);
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool free = ::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(tcp);
    ::close(udp);
    if (free) return ntohs(address.sin_port);
  }
}

inline sockaddr_in loopback(std::uint16_t port, const char* host = "127.0.0.1") {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  return address;
}

// One query over UDP; the reply, or nothing within `timeout`.
inline std::optional<Bytes> askUDP(std::uint16_t port, const Bytes& query,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(3),
                                   const char* host = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto address = loopback(port, host);
  ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&address),
           sizeof address);
  Bytes reply(65535);
  const auto n = ::recv(fd, reply.data(), reply.size(), 0);
  ::close(fd);
  if (n < 0) return std::nullopt;
  reply.resize(static_cast<std::size_t>(n));
  return reply;
}

// A TCP connection to a DNS server.
class TCPClient {
 public:
  explicit TCPClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto address = loopback(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TCPClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  bool send(const Bytes& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // The next framed message without its prefix, or nothing at the end or after the timeout.
  std::optional<Bytes> receive() {
    Bytes prefix(2);
    if (!readExactly(prefix)) return std::nullopt;
    Bytes message(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
    if (!readExactly(message)) return std::nullopt;
    return message;
  }
  // True when the server closed the connection (end of stream) within the timeout.
  bool closedByPeer() {
    std::uint8_t byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }
  // True when the server ended the connection within the timeout, closing it or, with bytes of
  // ours left unread, resetting it.
  bool endedByPeer() {
    std::uint8_t byte;
    const auto n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  bool readExactly(Bytes& into) {
    std::size_t got = 0;
    while (got < into.size()) {
      const auto n = ::recv(fd_, into.data() + got, into.size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace velto::testing
