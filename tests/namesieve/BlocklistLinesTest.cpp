#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "namesieve/lists/BlocklistLines.h"

namespace velto::namesieve {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  BlocklistLines::forEachLine(text, [&](std::string_view line) { out.emplace_back(line); });
  return out;
}

TEST(BlocklistLinesTest, SplitsAtAllSixSeparators) {
  EXPECT_THAT(lines("a\nb\rc\r\nd\xC2\x85"
                    "e\xE2\x80\xA8"
                    "f\xE2\x80\xA9g"),
              ElementsAre("a", "b", "c", "d", "e", "f", "g"));
}

TEST(BlocklistLinesTest, EmptyLinesAndEnds) {
  EXPECT_THAT(lines(""), ElementsAre(""));
  EXPECT_THAT(lines("a\n"), ElementsAre("a", ""));
  // CR LF is one separator; LF CR is two.
  EXPECT_THAT(lines("a\r\n\r\nb\n\rc"), ElementsAre("a", "", "b", "", "c"));
  EXPECT_THAT(lines("\r"), ElementsAre("", ""));
}

TEST(BlocklistLinesTest, LookalikeBytesAreNotSeparators) {
  // U+00C5 (C3 85), U+00A0 (C2 A0), U+2027 (E2 80 A7), U+202A (E2 80 AA) and a lone C2 at the end.
  EXPECT_THAT(lines("\xC3\x85|\xC2\xA0|\xE2\x80\xA7|\xE2\x80\xAA|\xC2"),
              ElementsAre("\xC3\x85|\xC2\xA0|\xE2\x80\xA7|\xE2\x80\xAA|\xC2"));
}

TEST(BlocklistLinesTest, EntriesAreTrimmedLowerCasedAndOtherwiseKept) {
  struct Case {
    std::string line;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"ads.example.com", "ads.example.com"},
      {"  Ads.Example.COM\t", "ads.example.com"},
      {"\xE3\x80\x80wide.space\xC2\xA0", "wide.space"},  // ideographic and no-break spaces
      {"\xC3\x84PFEL.de", "\xC3\xA4pfel.de"},
      {"trailing.dot.", "trailing.dot."},
      {"0.0.0.0 ads.example.com", "0.0.0.0 ads.example.com"},
      {"inner#hash", "inner#hash"},
      {"", std::nullopt},
      {" \t\xE2\x80\x83", std::nullopt},  // an em space is a space separator too
      {"# comment", std::nullopt},
      {"   #indented comment", std::nullopt},
  };
  std::string scratch;
  for (const auto& c : cases) {
    const auto got = BlocklistLines::entry(c.line, scratch);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.expected) << c.line;
  }
}

}  // namespace
}  // namespace velto::namesieve
