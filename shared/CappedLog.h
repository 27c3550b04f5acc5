#pragma once

#include <cstdint>
#include <string_view>

#include "platform/system/Files.h"

namespace velto::shared {

// Appends lines to a log file that the GUI reads, keeping it under a size cap: once the file
// grows past `cap` bytes it is rewritten (atomically) to at most `keep` bytes of its newest
// complete lines. Every failure is absorbed: at most the lines in hand are lost, and never half
// of one (a write cut short by a full disk is taken back; see files::appendToExisting).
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

  // `lines` are whole lines, each terminated by a line feed. `name` is the log's file name in
  // `directory`.
  static void append(const platform::files::Directory& directory, std::string_view name,
                     std::string_view lines, Limits limits);

  static void trim(const platform::files::Directory& directory, std::string_view name,
                   std::uint64_t keep);
};

}  // namespace velto::shared
