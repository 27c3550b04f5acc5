#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/linux/Backend.h"

namespace velto::platform {

// The audit-token stand-in: 32 bytes that name one process instance. The pid alone is reused;
// with the boot, the process's start time and the executable's device and inode, a token stops
// matching once the process is gone or has executed another file.
//
// Layout (host byte order): pid (4), boot id prefix (4), start time in clock ticks since boot (8),
// executable device (8), executable inode (8).
struct ProcessToken {
  static constexpr std::size_t kSize = 32;

  pid_t pid = 0;
  std::uint32_t bootPrefix = 0;
  std::uint64_t startTime = 0;
  std::uint64_t executableDevice = 0;
  std::uint64_t executableInode = 0;

  bool operator==(const ProcessToken&) const = default;

  std::array<std::uint8_t, kSize> bytes() const;
  // Nothing unless exactly 32 bytes.
  static std::optional<ProcessToken> fromBytes(std::span<const std::uint8_t> bytes);

  // The first eight hex digits of this boot's random id.
  static std::uint32_t currentBootPrefix();

  // The token of a running process, read from /proc; nothing when it is gone or unreadable.
  static std::optional<ProcessToken> ofProcess(pid_t pid);
  // Whether the process the token names is still the one running under its pid.
  bool isCurrent() const;

  // The start time, field 22 of /proc/PID/stat; the command name in field 2 may hold spaces and
  // parentheses, so fields are counted from its last ')'.
  static std::optional<std::uint64_t> parseStartTime(const std::string& stat);
};

}  // namespace velto::platform
