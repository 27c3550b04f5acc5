#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velto::companion {

// A list file of one entry per line ("hosts-blocklist.txt", "allowlist.txt", "ip-blocklist.txt")
// as the companion edits it: every line someone else wrote (comments, blank lines, entries the
// companion would not write) stays as it was; entries are compared as the daemons read them
// (trimmed, lower-cased, "#" lines and blank lines not entries).
class ListDocument {
 public:
  explicit ListDocument(std::string_view text = {});

  std::vector<std::string> entries() const;
  bool contains(std::string_view entry) const;
  // Appends the entry as a line of its own unless it is there; false when it was.
  bool add(std::string_view entry);
  // Appends those of the entries that are not there yet, in order; how many it added.
  std::size_t addAll(const std::vector<std::string>& entries);
  // Removes every line that stands for the entry; how many went.
  std::size_t remove(std::string_view entry);

  // One line feed after each line.
  std::string text() const;

 private:
  std::vector<std::string> lines_;
};

}  // namespace velto::companion
