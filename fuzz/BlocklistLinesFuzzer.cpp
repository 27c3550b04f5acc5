// Blocklist and allowlist files are written by a GUI the user may have fed any text. Checks the
// UTF-8 test against ICU's converter, that lines cover the text between separators exactly, that
// entries are trimmed, lower-case and never comments, and that a set built from them finds each.

#include <unicode/ustring.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "namesieve/lists/BlocklistLines.h"
#include "namesieve/lists/HostSet.h"
#include "shared/Text.h"

namespace {

using namespace velto::namesieve;

void require(bool condition) {
  if (!condition) std::abort();
}

bool icuAcceptsUTF8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
         U_SUCCESS(status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = velto::shared::isValidUtf8(text);
  require(valid == icuAcceptsUTF8(text));
  if (!valid) return 0;

  std::vector<std::string_view> lines;
  BlocklistLines::forEachLine(text, [&](std::string_view line) { lines.push_back(line); });
  require(!lines.empty());
  std::size_t expectedStart = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t start = static_cast<std::size_t>(lines[i].data() - text.data());
    require(start == expectedStart);
    for (std::size_t at = 0; at < lines[i].size(); ++at) {
      require(BlocklistLines::separatorAt(lines[i], at) == 0);
    }
    const std::size_t end = start + lines[i].size();
    if (i + 1 < lines.size()) {
      const std::size_t separator = BlocklistLines::separatorAt(text, end);
      require(separator > 0);
      expectedStart = end + separator;
    } else {
      require(end == text.size());
    }
  }

  HostSet set;
  std::vector<std::string> entries;
  std::string scratch;
  for (auto line : lines) {
    const auto entry = BlocklistLines::entry(line, scratch);
    if (!entry) continue;
    require(!entry->empty() && entry->front() != '#');
    require(velto::shared::trimmedSpaces(*entry) == *entry);
    require(velto::shared::lowercased(*entry) == *entry);
    require(velto::shared::isValidUtf8(*entry));
    entries.emplace_back(*entry);
    set.insert(*entry);
  }
  require(set.size() <= entries.size());
  for (const auto& entry : entries) require(set.contains(entry));
  return 0;
}
