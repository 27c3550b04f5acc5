#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

// Helpers of the notification tests: counting deliveries, and running the velto-notify command
// (VELTO_NOTIFY_COMMAND) as another process.
namespace velto::testing {

inline constexpr std::chrono::seconds kDeliveryDeadline{10};

// Counts deliveries by key and lets a test wait for a count with a deadline.
class Deliveries {
 public:
  void record(const std::string& key) {
    std::lock_guard guard(lock_);
    ++counts_[key];
    changed_.notify_all();
  }

  // A notification-center callback and a registry handler that record under `key`.
  std::function<void(const std::string&)> callback(std::string key) {
    return [this, key](const std::string&) { record(key); };
  }
  std::function<void()> handler(std::string key) {
    return [this, key] { record(key); };
  }

  int count(const std::string& key) {
    std::lock_guard guard(lock_);
    return counts_[key];
  }

  // True once `key` has been recorded `count` times; false when the deadline passed first.
  bool waitFor(const std::string& key, int count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, kDeliveryDeadline, [&] { return counts_[key] >= count; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
};

// A child process with VELTO_NOTIFY_DIR set to the channel and its standard output in a pipe.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& channel) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    output_ = fds[0];
    std::vector<std::string> environment{"VELTO_NOTIFY_DIR=" + channel.string()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with("VELTO_NOTIFY_DIR="))
        environment.emplace_back(*entry);
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    auto args = pointers(argv);
    auto env = pointers(environment);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }

  ~ChildProcess() {
    if (pid_ > 0) finish();
    if (output_ >= 0) ::close(output_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // True once the child has written something or ended; false when `timeout` passed first.
  bool outputReady(std::chrono::milliseconds timeout) {
    pollfd fd{output_, POLLIN, 0};
    return ::poll(&fd, 1, int(timeout.count())) == 1;
  }

  // Reads the rest of the output and returns the exit status (-1 when it did not exit normally).
  int finish() {
    if (pid_ <= 0) return -1;
    char buffer[256];
    for (ssize_t n; (n = ::read(output_, buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string output;

 private:
  static std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (const auto& text : texts) result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
  }

  pid_t pid_ = -1;
  int output_ = -1;
};

// The inotify watches of process `pid` on the inode `inode` ("wd:N ino:X" each). A removed
// directory's number may go at once to a new one: a watch is told apart by its number too.
inline std::vector<std::string> inotifyWatches(pid_t pid, ino_t inode) {
  namespace fs = std::filesystem;
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, " ino:%lx ", static_cast<unsigned long>(inode));
  std::vector<std::string> watches;
  std::error_code error;
  auto process = "/proc/" + std::to_string(pid);
  for (const auto& entry : fs::directory_iterator(process + "/fd", error)) {
    if (fs::read_symlink(entry.path(), error) != "anon_inode:inotify") continue;
    std::ifstream info(process + "/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      auto at = line.find(wanted);
      auto wd = line.find("wd:");
      if (at != std::string::npos && wd != std::string::npos && wd < at) {
        watches.push_back(line.substr(wd, at + std::strlen(wanted) - 1 - wd));
      }
    }
  }
  return watches;
}

// True once none of `watches` (from inotifyWatches) is left: a watch of a removed directory goes
// once its watcher has read the event. False at the deadline.
inline bool waitUntilGone(pid_t pid, ino_t inode, const std::vector<std::string>& watches) {
  auto left = [&] {
    auto now = inotifyWatches(pid, inode);
    for (const auto& watch : watches) {
      if (std::find(now.begin(), now.end(), watch) != now.end()) return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + kDeliveryDeadline;
  while (left()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs velto-notify with the arguments to its end and returns its exit status.
inline int runNotify(const std::vector<std::string>& args, const std::filesystem::path& channel) {
  std::vector<std::string> argv{VELTO_NOTIFY_COMMAND};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, channel);
  return child.started() ? child.finish() : -1;
}

}  // namespace velto::testing
