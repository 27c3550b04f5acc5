#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velto::shared {

// Appends lines to a log file that the GUI reads, keeping it under a size cap: once the file
// grows past `cap` bytes it is rewritten (atomically) to at most `keep` bytes of its newest
// complete lines. Every failure is absorbed: at most the line in hand is lost.
//
// Not synchronised: each caller makes all calls for one file from one serial queue.
class CappedLog {
 public:
  struct Limits {
    std::uint64_t cap;
    std::uint64_t keep;
  };
  static constexpr Limits kConnectionLog{1'048'576, 262'144};
  static constexpr Limits kDNSBlockLog{524'288, 131'072};

  // `line` is already terminated by a line feed.
  static void append(const std::filesystem::path& file, std::string_view line, Limits limits);

  static void trim(const std::filesystem::path& file, std::uint64_t keep);
};

}  // namespace velto::shared
