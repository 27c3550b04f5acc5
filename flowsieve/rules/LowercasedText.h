#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace velto::flowsieve {

// Text lower-cased as shared::lowercased does it, held in place: ASCII text of up to kInlineSize
// bytes is converted into an inline buffer without allocating, which keeps the per-flow work of
// matching off the heap. Refers to its own storage, so it is neither copied nor moved.
class LowercasedText {
 public:
  static constexpr std::size_t kInlineSize = 96;

  explicit LowercasedText(std::string_view text);
  LowercasedText(const LowercasedText&) = delete;
  LowercasedText& operator=(const LowercasedText&) = delete;

  std::string_view view() const { return view_; }

 private:
  std::array<char, kInlineSize> inline_;
  std::string heap_;
  std::string_view view_;
};

}  // namespace velto::flowsieve
