#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/Backend.h"

namespace velto::platform {

// What a service manager tells a program it starts, through its environment: where readiness
// and watchdog messages go (NOTIFY_SOCKET), how often the program must show it still works
// (WATCHDOG_USEC, for the process WATCHDOG_PID names when it is set) and which stream is its
// journal (JOURNAL_STREAM). A value that cannot be used is left out and described in `problems`;
// it never stops the program.
struct ServiceEnvironment {
  // The datagram socket's address as the kernel takes it: a path, or an abstract name (written
  // "@name", kept here with its leading NUL).
  std::optional<std::string> notifySocket;
  std::optional<std::chrono::microseconds> watchdogInterval;
  struct Stream {
    std::uint64_t device;
    std::uint64_t inode;
  };
  std::optional<Stream> journalStream;
  // One sentence per unusable value, for the log.
  std::vector<std::string> problems;

  // `variable` returns a variable's value, nothing when it is not set; `ownPid` is this process.
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
  static ServiceEnvironment parse(const Lookup& variable, std::int64_t ownPid);

  // This process's own environment. The manager's notification variables are removed from it, so
  // that the programs it starts (iptables) do not take them as theirs.
  static ServiceEnvironment takeFromProcess();

  // True when standard error is the journal's stream: the manager connected it and it has not
  // been moved elsewhere since (JOURNAL_STREAM names the device and inode the manager gave).
  bool standardErrorIsJournal() const;

  // The longest address a socket address holds: sun_path less the path's terminating NUL.
  static constexpr std::size_t kMaxSocketAddress = 107;
};

}  // namespace velto::platform
