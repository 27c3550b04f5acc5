#include "shared/CappedLog.h"

namespace velto::shared {

namespace files = platform::files;

void CappedLog::append(const files::Directory& directory, std::string_view name,
                       std::string_view lines, Limits limits) {
  auto appended = files::appendToExisting(directory, name, lines);
  if (!appended.opened) {
    // Usually the first line of a new file. A link planted at the name also lands here; the
    // rename inside writeAtomically replaces the link itself.
    if (files::writeAtomically(directory, name, lines) && lines.size() > limits.cap) {
      trim(directory, name, limits.keep);
    }
    return;
  }
  // Counted whether or not the write succeeded, so a failing file still gets trimmed.
  std::uint64_t newSize = appended.endBefore.value_or(0) + lines.size();
  if (newSize > limits.cap) trim(directory, name, limits.keep);
}

void CappedLog::trim(const files::Directory& directory, std::string_view name, std::uint64_t keep) {
  auto content = files::readFile(directory, name);
  if (!content || content->size() <= keep) return;
  std::string_view kept(*content);
  kept.remove_prefix(kept.size() - keep);
  if (auto newline = kept.find('\n'); newline != std::string_view::npos) {
    kept.remove_prefix(newline + 1);
  }
  files::writeAtomically(directory, name, kept);
}

}  // namespace velto::shared
