#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/system/Files.h"

namespace velto::shared {

// A list that the GUI writes in the shared directory (a blocklist, the allowlist), read whole as
// UTF-8 text. A list that exists but cannot be used says why, for the log, so that a user can
// mend the file.
struct ListFile {
  enum class Status { loaded, absent, unusable };

  Status status = Status::absent;
  std::string text;     // when loaded: every byte of the file
  std::string problem;  // when unusable: "it is a directory", "invalid UTF-8 at line 3", …

  // The file `name` in `directory`.
  static ListFile read(const platform::files::Directory& directory, std::string_view name);

  // The text without a leading byte order mark.
  std::string_view body() const;

  // "invalid UTF-8 at line N" for the line (from 1, lines ending at LF) where the first
  // ill-formed sequence starts; empty for well-formed text.
  static std::string utf8Problem(std::string_view text);
};

}  // namespace velto::shared
