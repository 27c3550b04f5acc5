/*
 * Tries an inline pass first and falls back to shared::lowercased, leaving view_ on whichever
 * buffer holds the result.
 */
#include "flowsieve/rules/LowercasedText.h"

#include "shared/Text.h"

namespace velto::flowsieve {

LowercasedText::LowercasedText(std::string_view text) {
  if (text.size() <= kInlineSize) {
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (static_cast<unsigned char>(c) >= 0x80) break;
      inline_[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // False after the break: the partial inline copy is ignored and the whole text converted
    // below.
    if (i == text.size()) {
      view_ = std::string_view(inline_.data(), text.size());
      return;
    }
  }
  heap_ = shared::lowercased(text);
  view_ = heap_;
}

}  // namespace velto::flowsieve
