#include "shared/CappedLog.h"

#include "platform/Files.h"

namespace velto::shared {

namespace files = platform::files;

void CappedLog::append(const std::filesystem::path& file, std::string_view line, Limits limits) {
  auto appended = files::appendToExisting(file, line);
  if (!appended.opened) {
    // Usually the first line of a new file. A link planted at the name also lands here; the
    // rename inside writeAtomically replaces the link itself.
    if (files::writeAtomically(file, line) && line.size() > limits.cap) trim(file, limits.keep);
    return;
  }
  // Counted whether or not the write succeeded, so a failing file still gets trimmed.
  std::uint64_t newSize = appended.endBefore.value_or(0) + line.size();
  if (newSize > limits.cap) trim(file, limits.keep);
}

void CappedLog::trim(const std::filesystem::path& file, std::uint64_t keep) {
  auto content = files::readFile(file);
  if (!content || content->size() <= keep) return;
  std::string_view kept(*content);
  kept.remove_prefix(kept.size() - keep);
  if (auto newline = kept.find('\n'); newline != std::string_view::npos) {
    kept.remove_prefix(newline + 1);
  }
  files::writeAtomically(file, kept);
}

}  // namespace velto::shared
