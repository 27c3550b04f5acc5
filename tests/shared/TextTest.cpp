#include <gtest/gtest.h>

#include "shared/Text.h"

namespace velto::shared {
namespace {

TEST(TextTest, LowercasedMapsAsciiAndFullUnicode) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"WWW.Example.COM.", "www.example.com."},
      {"", ""},
      {"123-_*", "123-_*"},
      {"ÄRGER.DE", "ärger.de"},
      {"ΣΊΣΥΦΟΣ", "σίσυφος"},          // the final-sigma rule is part of the full mapping
      {"İstanbul", "i\u0307stanbul"},  // full mapping: dotted capital I gives i + combining dot
      {"STRASSE ẞ", "strasse ß"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercased(c.input), c.expected) << c.input;
}

TEST(TextTest, TrimmedSpacesDropsSpaceTabAndUnicodeSpaceSeparatorsOnly) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"  example.com\t", "example.com"},
      {"\u00a0\u2003example.com\u3000", "example.com"},  // no-break, em and ideographic spaces
      {"\u202fa b\u205f", "a b"},
      {"\r\nexample.com\r", "\r\nexample.com\r"},  // line breaks are not trimmed
      {"\u2028x\u0085", "\u2028x\u0085"},          // nor line separators or NEL
      {"\u200bx", "\u200bx"},                      // zero-width space is not Zs
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmedSpaces(c.input), c.expected) << c.input;
}

TEST(TextTest, TrimmingLeavesIllFormedBytesAlone) {
  std::string bytes = std::string(" \xC2") + "x\xE2\x80 ";
  EXPECT_EQ(trimmedSpaces(bytes), "\xC2x\xE2\x80");
}

TEST(TextTest, ByteOrderMarkIsDroppedOnlyAtTheStart) {
  EXPECT_EQ(withoutByteOrderMark("\xEF\xBB\xBF"
                                 "a.b"),
            "a.b");
  EXPECT_EQ(withoutByteOrderMark("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");
  EXPECT_EQ(withoutByteOrderMark("\xEF\xBB"), "\xEF\xBB");
}

TEST(TextTest, IsValidUtf8RejectsEveryIllFormedSequence) {
  struct Case {
    std::string bytes;
    bool valid;
    std::size_t validLength;  // where the first ill-formed sequence starts
  } cases[] = {
      {"", true, 0},
      {"plain ascii", true, 11},
      {"\u00e4\u4e2d\U0001F600", true, 9},
      {"\xC3", false, 0},              // truncated
      {"\xC0\xAF", false, 0},          // overlong "/"
      {"\xED\xA0\x80", false, 0},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false, 0},  // past U+10FFFF
      {"\xFF", false, 0},
      {"a\x80"
       "b",
       false, 1},                                 // lone continuation byte
      {std::string("\0", 1), true, 1},            // NUL is a character
      {"0123456789abcdef\u00e4\xFF", false, 18},  // found past the eight-byte steps
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(validUtf8Length(c.bytes), c.validLength) << c.bytes;
  }
}

}  // namespace
}  // namespace velto::shared
