// Log fields come from program paths and query names that any local program chooses. Checks that
// a record is always one line to every reader: well-formed UTF-8 (by ICU's converter), one line
// feed at its end, no other C0 or C1 control and no U+2028 or U+2029, six fields when the input
// holds no "|", and fields that need no mending come out unchanged.

#include <unicode/ustring.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shared/LogLine.h"
#include "shared/Text.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::u16string utf16(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  require(status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status));
  std::u16string units(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()),
                &status);
  require(U_SUCCESS(status));
  return units;
}

bool needsNoMending(std::string_view field) {
  if (!velto::shared::isValidUtf8(field)) return false;
  for (char16_t unit : utf16(field)) {
    if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Four fields separated by NUL bytes in the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  for (int i = 0; i < 3; ++i) {
    auto end = input.find('\0');
    fields.push_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  fields.push_back(input);
  velto::shared::LogLine line{
      std::chrono::system_clock::time_point{}, fields[0], fields[1], fields[2], 443, fields[3]};
  std::string text = line.text();

  require(velto::shared::isValidUtf8(text));
  require(!text.empty() && text.back() == '\n');
  auto units = utf16(std::string_view(text).substr(0, text.size() - 1));
  for (char16_t unit : units) {
    require(unit >= 0x20 && !(unit >= 0x7F && unit <= 0x9F) && unit != 0x2028 && unit != 0x2029);
  }
  bool anyBar = false;
  bool allClean = true;
  for (auto field : fields) {
    anyBar = anyBar || field.find('|') != std::string_view::npos;
    allClean = allClean && needsNoMending(field);
  }
  if (!anyBar) require(std::count(text.begin(), text.end(), '|') == 5);
  if (allClean) {
    std::string expected = "|" + std::string(fields[0]) + "|" + std::string(fields[1]) + "|" +
                           std::string(fields[2]) + "|443|" + std::string(fields[3]) + "\n";
    require(text.ends_with(expected));
  }
  return 0;
}
