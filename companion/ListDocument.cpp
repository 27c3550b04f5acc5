/*
 * Edits a list file as a sequence of raw lines, so that what it does not touch is written back
 * unchanged. Lookups and removals go through entryOf, which turns a line into the entry it stands
 * for or into nothing; additions append the given text as it is.
 */
#include "companion/ListDocument.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "namesieve/lists/BlocklistLines.h"
#include "shared/Text.h"

namespace velto::companion {

namespace {

namespace lines = namesieve::BlocklistLines;

// Returns a string of its own, so the result does not depend on `scratch`, which ends with the
// call.
std::optional<std::string> entryOf(std::string_view line) {
  std::string scratch;
  if (!shared::isValidUtf8(line)) return std::nullopt;
  auto entry = lines::entry(line, scratch);
  return entry ? std::optional<std::string>(*entry) : std::nullopt;
}

}  // namespace

ListDocument::ListDocument(std::string_view text) {
  text = shared::withoutByteOrderMark(text);
  lines::forEachLine(text, [&](std::string_view line) { lines_.emplace_back(line); });
  // A text that ends with a line feed has an empty last line, which is not the file's.
  if (!lines_.empty() && lines_.back().empty()) lines_.pop_back();
}

std::vector<std::string> ListDocument::entries() const {
  std::vector<std::string> result;
  for (const auto& line : lines_) {
    if (auto entry = entryOf(line)) result.push_back(std::move(*entry));
  }
  return result;
}

bool ListDocument::contains(std::string_view entry) const {
  // `entry` must already be in the form entryOf yields, because only the line's side is normalized
  // here. A line that is no entry equals nothing.
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& line) { return entryOf(line) == entry; });
}

bool ListDocument::add(std::string_view entry) {
  if (contains(entry)) return false;
  lines_.emplace_back(entry);
  return true;
}

std::size_t ListDocument::addAll(const std::vector<std::string>& entries) {
  std::unordered_set<std::string> present;
  for (auto& entry : this->entries()) present.insert(std::move(entry));
  std::size_t added = 0;
  for (const auto& entry : entries) {
    // The set also takes in what was just added, so an entry given twice is appended once.
    if (!present.insert(entry).second) continue;
    lines_.push_back(entry);
    ++added;
  }
  return added;
}

std::size_t ListDocument::remove(std::string_view entry) {
  // Lines with different spellings of one entry all go; comments never match.
  return std::erase_if(lines_, [&](const std::string& line) { return entryOf(line) == entry; });
}

std::string ListDocument::text() const {
  std::string result;
  for (const auto& line : lines_) {
    result += line;
    result += '\n';
  }
  return result;
}

}  // namespace velto::companion
