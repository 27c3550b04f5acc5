#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace velto::testing {

// A program run in the background, its standard error (and on request its standard output)
// captured, its end awaited with a deadline (through a pidfd, so no polling).
class Program {
 public:
  Program(const std::vector<std::string>& argv,
          const std::vector<std::string>& extraEnvironment = {}, bool captureOutput = false) {
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) return;
    int outputs[2] = {-1, -1};
    if (captureOutput && ::pipe2(outputs, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    if (captureOutput) {
      posix_spawn_file_actions_adddup2(&actions, outputs[1], STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args, environment;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The extra variables first: the first of two equal names wins.
    for (const auto& variable : extraEnvironment)
      environment.push_back(const_cast<char*>(variable.c_str()));
    for (char** variable = environ; *variable; ++variable) environment.push_back(*variable);
    environment.push_back(nullptr);
    // The test's signal mask must not reach the program.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environment.data()) != 0)
      pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errors[1]);
    errors_ = errors[0];
    if (captureOutput) {
      ::close(outputs[1]);
      outputs_ = outputs[0];
    }
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }

  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    if (errors_ >= 0) ::close(errors_);
    if (outputs_ >= 0) ::close(outputs_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pidfd_ >= 0; }  void signal(int number) const { ::kill(pid_, number); }

  // The exit status once it has ended within `limit` (-1 when a signal ended it); nothing while
  // it runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    pollfd fd{pidfd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

  // Reads standard error until a line holds `text`; false at the deadline or its end.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{errors_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) != 1) return false;
      char buffer[1024];
      ssize_t n = ::read(errors_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  const std::string& output() const { return output_; }

  // Once the program has ended: all of its standard output (when captured), and all of its
  // standard error, read to their ends.
  std::string standardOutput() const {
    std::string text;
    readToEnd(outputs_, text);
    return text;
  }
  const std::string& standardError() {
    readToEnd(errors_, output_);
    return output_;
  }

  pid_t pid() const { return pid_; }

 private:
  static void readToEnd(int fd, std::string& into) {
    char buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
      into.append(buffer, static_cast<std::size_t>(n));
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int errors_ = -1;
  int outputs_ = -1;
  std::optional<int> status_;
  std::string output_;
};

}  // namespace velto::testing
