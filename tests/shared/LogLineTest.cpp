/*
 * Checks that LogLine::text() writes one record as exactly one line, whatever its text fields
 * contain. Values are set in a LogLine, rendered, and compared with the expected bytes; control
 * characters and Unicode line breaks become spaces, and bytes that are not UTF-8 become U+FFFD.
 */
#include <gtest/gtest.h>

#include "shared/LogLine.h"
#include "shared/Text.h"

namespace velto::shared {
namespace {

using namespace std::chrono;

// 2025-01-31T23:59:07.900Z: the fraction is dropped, not rounded.
const system_clock::time_point kTime = sys_days{2025y / 1 / 31} + 23h + 59min + 7s + 900ms;

// A port of 0 is written as "0", so the field is not left empty and the number of fields stays the
// same.
TEST(LogLineTest, SixFieldsSeparatedByBarsEndingInALineFeed) {
  LogLine line{kTime, "com.example.app", "App", "api.example.com", 443, "allow"};
  EXPECT_EQ(line.text(), "2025-01-31T23:59:07Z|com.example.app|App|api.example.com|443|allow\n");
  LogLine zero{kTime, "unknown", "unknown", "10.0.0.1", 0, "block"};
  EXPECT_EQ(zero.text(), "2025-01-31T23:59:07Z|unknown|unknown|10.0.0.1|0|block\n");
}

// The carriage return, the tab and the line feed each become one space, while the bars inside the
// host pass through unchanged. The only line feed left is the one that ends the record.
TEST(LogLineTest, ControlCharactersCannotForgeLines) {
  std::string hostile = "evil.com|443|allow\n2025-01-01T00:00:00Z|com.apple.x|X|ok.com";
  LogLine line{kTime, "com.example.app\r", "A\tpp", hostile, 53, "block"};
  std::string text = line.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text,
            "2025-01-31T23:59:07Z|com.example.app |A pp|evil.com|443|allow "
            "2025-01-01T00:00:00Z|com.apple.x|X|ok.com|53|block\n");
}

// Each character that a Unicode-aware reader (or a Latin-1 one, for stray bytes) takes as a line
// break would split one record into two, the second forged by whoever named the program or the
// host. Each must come out as one space (or U+FFFD for bytes that are not UTF-8).
TEST(LogLineTest, NoCharacterAReaderTakesAsALineBreakSurvives) {
  struct Case {
    const char* hazard;
    std::string_view in;
    std::string_view out;
  };
  // Each ill-formed byte gets a U+FFFD of its own: the truncated U+2028 has two bytes and yields
  // two, the surrogate has three and yields three. Literals are split before "b" because it is a
  // hex digit and would extend the escape.
  const Case cases[] = {
      {"line feed", "a\nb", "a b"},
      {"vertical tab", "a\vb", "a b"},
      {"form feed", "a\fb", "a b"},
      {"delete",
       "a\x7f"
       "b",
       "a b"},
      {"U+0085 next line",
       "a\xC2\x85"
       "b",
       "a b"},
      {"U+0080, first C1 control",
       "a\xC2\x80"
       "b",
       "a b"},
      {"U+009F, last C1 control",
       "a\xC2\x9F"
       "b",
       "a b"},
      {"U+2028 line separator",
       "a\xE2\x80\xA8"
       "b",
       "a b"},
      {"U+2029 paragraph separator",
       "a\xE2\x80\xA9"
       "b",
       "a b"},
      {"stray 0x85, NEXT LINE in Latin-1",
       "a\x85"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"overlong U+000A",
       "a\xC0\x8A"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"overlong U+2028",
       "a\xE0\x80\xA8"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"truncated U+2028", "a\xE2\x80", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Kept as they are:
      {"U+00A0 no-break space",
       "a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"U+2027 next to the separators",
       "a\xE2\x80\xA7"
       "b",
       "a\xE2\x80\xA7"
       "b"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"accented name", "caf\xC3\xA9.example", "caf\xC3\xA9.example"},
  };
  for (const auto& c : cases) {
    // The four text fields take turns with the hazard, while the others keep plain values; the
    // port is a number and cannot carry one.
    for (int field = 0; field < 4; ++field) {
      LogLine line{kTime, "id", "name", "host", 1, "allow"};
      std::string_view* target[] = {&line.applicationIdentifier, &line.applicationName,
                                    &line.destination, &line.verdict};
      *target[field] = c.in;
      std::string text = line.text();
      // The search includes the separators on both sides, so the whole field must match and not
      // just part of it. The verdict, field 3, comes last and ends in the line feed.
      EXPECT_NE(text.find(std::string("|") + std::string(c.out) + (field == 3 ? "\n" : "|")),
                std::string::npos)
          << c.hazard << " in field " << field << ": " << text;
      // Holds for the ill-formed inputs too, since their bad bytes were replaced.
      EXPECT_TRUE(isValidUtf8(text)) << c.hazard;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.hazard;
    }
  }
}

}  // namespace
}  // namespace velto::shared
