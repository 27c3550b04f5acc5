#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace velto::testing {

// A cgroup v2 of the test's own, for kernel programs to attach to instead of the machine's root
// (where they would reach every other process): only the programs started through prefix() are
// moved into it. Removed when destroyed; its processes must have been reaped by then.
class TestCgroup {
 public:
  static constexpr const char* kHierarchy = "/sys/fs/cgroup/unified";

  TestCgroup() {
    static std::atomic<int> next{0};
    path_ = std::filesystem::path(kHierarchy) /
            ("velto-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    std::error_code error;
    created_ = std::filesystem::exists(std::filesystem::path(kHierarchy) / "cgroup.procs") &&
               std::filesystem::create_directory(path_, error);
  }
  ~TestCgroup() {
    std::error_code error;
    if (created_) std::filesystem::remove(path_, error);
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
  std::filesystem::path path_;
  bool created_ = false;
};

}  // namespace velto::testing
