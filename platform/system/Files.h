#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// File access for the shared directory. That directory is writable by the GUI's (unprivileged)
// user while the programs may run as root, so:
// - the directory is reached once, without following a link that a user other than root (or the
//   program's own) owns, and through no directory that everyone may write without the sticky
//   bit; its descriptor is kept and every operation works relative to it, so that moving or
//   linking a component of the path afterwards changes nothing;
// - no operation follows a symbolic link at a file's name: a link planted there is treated as an
//   unreadable or unwritable file, never as a way to reach another file;
// - files the programs write get the directory's group and no access for others.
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

// Files the programs write: the owner and the directory's group (the GUI's user) read them.
constexpr mode_t kFileMode = 0640;

// A directory held by descriptor. Cheap to copy; copies share the descriptor. The directory is
// opened on first use and, while it cannot be (missing, or its path unsafe), again on each use,
// every operation failing meanwhile as for a missing file. Once open it is kept, unless it is
// removed: then the next operation reaches the directory that stands at the path by then.
class Directory {
 public:
  // Implicit, so that a path can stand where a directory is expected.
  Directory(Path path);  // NOLINT(google-explicit-constructor)

  const Path& path() const { return path_; }

  // Opens the directory now when it is not open yet. Nothing when it is open; otherwise why it
  // cannot be, for example "/srv/velto is a symbolic link owned by user 1000".
  std::optional<std::string> open() const;

  // True when the reason `open` gave was that nothing exists at the path (or at a parent).
  static bool isMissing(const std::string& reason);

  struct Handle;

 private:
  Path path_;
  std::shared_ptr<Handle> handle_;

  friend class DirectoryAccess;
};

// The whole content of a regular file, or nothing when it is missing, a link, not a regular file,
// larger than `limit` bytes or unreadable; then `failure`, when given, says which. `name` is one
// file name (no "/").
std::optional<std::string> readFile(const Directory& directory, std::string_view name,
                                    std::uint64_t limit = kReadLimit,
                                    ReadFailure* failure = nullptr);

// Replaces the file's content at once: the bytes go to a temporary file with an unpredictable name
// in the same directory, which is then renamed over the file. A reader sees the old or the new
// content, never a part. The file gets `mode` and the directory's group (when the process may
// give it). Returns false on any failure, with errno set, and leaves no temporary file behind.
bool writeAtomically(const Directory& directory, std::string_view name, std::string_view bytes,
                     mode_t mode = kFileMode);
// The same, with the system's reason for a failure in `error` (cleared on success).
bool writeAtomically(const Directory& directory, std::string_view name, std::string_view bytes,
                     std::error_code& error, mode_t mode = kFileMode);

struct AppendResult {
  bool opened = false;                     // an existing regular file was opened for writing
  std::optional<std::uint64_t> endBefore;  // its size before the write, when it could be found
  bool written = false;                    // every byte was written
};

// Appends to a file that already exists; never creates one. The bytes are meant to be whole lines:
// a write that fails part way is cut off again, and when the file does not end in a line feed
// (a line torn by a crash or a full disk earlier) one is written first, so the new bytes start a
// line of their own. A file of the program's own gets kFileMode and the directory's group.
AppendResult appendToExisting(const Directory& directory, std::string_view name,
                              std::string_view bytes);

// The names of the entries of the directory, one level, without "." and "..".
std::optional<std::vector<std::string>> listDirectory(const Directory& directory);

// Removes a file or an empty directory (a link is removed itself). False when nothing was removed.
bool removeItem(const Directory& directory, std::string_view name);

// The content-modification date of the item itself (a link is not followed).
std::optional<std::chrono::system_clock::time_point> modificationDate(const Directory& directory,
                                                                      std::string_view name);

// True when anything exists at the name (a link counts, whatever it points to).
bool exists(const Directory& directory, std::string_view name);

// The same operations on a full path: its parent directory, opened for this one call.
std::optional<std::string> readFile(const Path& path, std::uint64_t limit = kReadLimit,
                                    ReadFailure* failure = nullptr);
bool writeAtomically(const Path& path, std::string_view bytes, mode_t mode = kFileMode);
bool writeAtomically(const Path& path, std::string_view bytes, std::error_code& error,
                     mode_t mode = kFileMode);
AppendResult appendToExisting(const Path& path, std::string_view bytes);
std::optional<std::vector<std::string>> listDirectory(const Path& path);
bool removeItem(const Path& path);
std::optional<std::chrono::system_clock::time_point> modificationDate(const Path& path);
bool exists(const Path& path);

// Creates a directory and its missing parents with the given permissions (not masked by umask).
bool createDirectories(const Path& path, mode_t mode);

}  // namespace velto::platform::files
