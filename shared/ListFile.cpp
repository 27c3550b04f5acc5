/*
 * Reads a whole list file and sorts the outcome into absent, unusable with a reason, or loaded.
 * The text is filled in only after the bytes pass the UTF-8 check, so a rejected file leaves it
 * empty.
 */
#include "shared/ListFile.h"

#include <algorithm>
#include <optional>

#include "platform/system/Files.h"
#include "shared/Text.h"

namespace velto::shared {

ListFile ListFile::read(const platform::files::Directory& directory, std::string_view name) {
  ListFile list;
  platform::files::ReadFailure failure;
  auto bytes = platform::files::readFile(directory, name, platform::files::kReadLimit, &failure);
  if (!bytes) {
    if (failure.kind == platform::files::ReadFailure::Kind::missing) return list;
    list.status = Status::unusable;
    list.problem = failure.description();
    return list;
  }
  list.problem = utf8Problem(*bytes);
  if (!list.problem.empty()) {
    list.status = Status::unusable;
    return list;
  }
  list.status = Status::loaded;
  list.text = std::move(*bytes);
  return list;
}

std::string_view ListFile::body() const { return withoutByteOrderMark(text); }

std::string ListFile::utf8Problem(std::string_view text) {
  const auto valid = validUtf8Length(text);
  if (valid == text.size()) return {};
  // Line feeds before the bad byte are counted and one is added: if "a\nb\n" precedes it, two are
  // counted and the line is 3.
  const auto line =
      std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(valid), '\n') + 1;
  return "invalid UTF-8 at line " + std::to_string(line);
}

}  // namespace velto::shared
