#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// File access for the shared directory. That directory is writable by the GUI's (unprivileged)
// user while the programs may run as root, so no operation here follows a symbolic link at the
// last component of a path: a link planted at a file's name is treated as an unreadable or
// unwritable file, never as a way to reach another file.
namespace velto::platform::files {

using Path = std::filesystem::path;

// Larger files count as unreadable: no shared file comes near it (a blocklist of a million names
// is about 20 MB), and it keeps a runaway file from exhausting the process's memory.
constexpr std::uint64_t kReadLimit = std::uint64_t{1} << 30;

// Why a file could not be read.
struct ReadFailure {
  enum class Kind { missing, link, directory, notRegular, tooLarge, unreadable };
  Kind kind = Kind::unreadable;
  int error = 0;  // the errno of `unreadable`, when there was one

  // In words, for a log: "it is a symbolic link", "it is larger than 1073741824 bytes", …
  std::string description(std::uint64_t limit = kReadLimit) const;
};

// The whole content of a regular file, or nothing when it is missing, a link, not a regular file,
// larger than `limit` bytes or unreadable; then `failure`, when given, says which.
std::optional<std::string> readFile(const Path& path, std::uint64_t limit = kReadLimit,
                                    ReadFailure* failure = nullptr);

// Replaces the file's content at once: the bytes go to a temporary file with an unpredictable name
// in the same directory, which is then renamed over the file. A reader sees the old or the new
// content, never a part. Returns false on any failure (and leaves no temporary file behind).
bool writeAtomically(const Path& path, std::string_view bytes, mode_t mode = 0644);
// The same, with the system's reason for a failure in `error` (cleared on success).
bool writeAtomically(const Path& path, std::string_view bytes, std::error_code& error,
                     mode_t mode = 0644);

struct AppendResult {
  bool opened = false;                     // an existing regular file was opened for writing
  std::optional<std::uint64_t> endBefore;  // its size before the write, when it could be found
  bool written = false;                    // every byte was written
};

// Appends to a file that already exists; never creates one.
AppendResult appendToExisting(const Path& path, std::string_view bytes);

// The names of the entries of a directory, one level, without "." and "..".
std::optional<std::vector<std::string>> listDirectory(const Path& path);

// Removes a file or an empty directory (a link is removed itself). False when nothing was removed.
bool removeItem(const Path& path);

// The content-modification date of the item itself (a link is not followed).
std::optional<std::chrono::system_clock::time_point> modificationDate(const Path& path);

// True when anything exists at the path (a link counts, whatever it points to).
bool exists(const Path& path);

// Creates a directory and its missing parents with the given permissions (not masked by umask).
bool createDirectories(const Path& path, mode_t mode);

}  // namespace velto::platform::files
