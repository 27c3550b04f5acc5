#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velto::testing {

// A cgroup v2 of the test's own, for kernel programs to attach to instead of the machine's root
// (where they would reach every other process): only the programs started through prefix() are
// moved into it. When destroyed, whatever still runs in it is killed and it is removed; cgroups
// of earlier test processes that died before they could do so are swept when a new one is made.
class TestCgroup {
 public:
  static constexpr const char* kHierarchy = "/sys/fs/cgroup/unified";
  static constexpr const char* kPrefix = "velto-test-";

  TestCgroup() {
    static std::atomic<int> next{0};
    sweepOrphans();
    path_ = std::filesystem::path(kHierarchy) /
            (kPrefix + std::to_string(::getpid()) + "-" + std::to_string(next++));
    std::error_code error;
    created_ = std::filesystem::exists(std::filesystem::path(kHierarchy) / "cgroup.procs") &&
               std::filesystem::create_directory(path_, error);
  }
  ~TestCgroup() {
    if (created_) remove(path_);
  }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  bool created() const { return created_; }
  const std::filesystem::path& path() const { return path_; }

  // The start of a command line that moves the program into this cgroup before it executes:
  // everything it opens from then on belongs to the cgroup.
  std::vector<std::string> prefix() const {
    return {"/bin/sh", "-c", "echo $$ > \"$0\"/cgroup.procs && exec \"$@\"", path_.string()};
  }

 private:
  // Kills what runs in the cgroup, waits (on its events file) until it is empty, removes it.
  static void remove(const std::filesystem::path& path) {
    std::ofstream(path / "cgroup.kill") << "1";
    int events = ::open((path / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (events >= 0 && std::chrono::steady_clock::now() < deadline) {
      char text[256] = {};
      if (::pread(events, text, sizeof text - 1, 0) <= 0 ||
          std::string(text).find("populated 0") != std::string::npos)
        break;
      pollfd changed{events, POLLPRI, 0};
      ::poll(&changed, 1, 100);
    }
    if (events >= 0) ::close(events);
    std::error_code error;
    std::filesystem::remove(path, error);
  }

  // Test cgroups whose process is gone.
  static void sweepOrphans() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(kHierarchy, error)) {
      std::string name = entry.path().filename().string();
      if (!entry.is_directory() || !name.starts_with(kPrefix)) continue;
      std::string pid = name.substr(std::string(kPrefix).size());
      pid = pid.substr(0, pid.find('-'));
      struct stat process {};
      if (!pid.empty() && ::stat(("/proc/" + pid).c_str(), &process) != 0) remove(entry.path());
    }
  }

  std::filesystem::path path_;
  bool created_ = false;
};

}  // namespace velto::testing
