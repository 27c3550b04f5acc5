/*
 * Checks that random UUIDs are well formed and distinct, and that parsing takes the 36-character
 * dashed form in either letter case but turns away near misses.
 */
#include "platform/Uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace velto::platform {
namespace {

TEST(UuidTest, RandomUuidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string text = Uuid::random().toString();
    // Fatal on failure, because the checks below index up to text[19].
    ASSERT_EQ(text.size(), 36u);
    // Index 14 opens the third group (8 digits, a dash, 4 digits, a dash) and holds the version;
    // index 19 opens the fourth, where the variant bits 10 leave 8, 9, A or B.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, ParsesCanonicalTextInEitherCaseAndWritesUpperCase) {
  auto uuid = Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->toString(), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  EXPECT_EQ(Uuid::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301"), uuid);
}

TEST(UuidTest, RejectsEverythingButTheCanonicalForm) {
  for (const char* text : {
           "",
           "3f2504e04f8941d39a0c0305e82c3301",        // no dashes
           "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}",  // braces
           "3f2504e0-4f89-41d3-9a0c-0305e82c330",     // short
           "3f2504e0-4f89-41d3-9a0c-0305e82c33011",   // long
           "3f2504e0-4f8941-d3-9a0c-0305e82c3301",    // dash misplaced
           "3f2504e0-4f89-41d3-9a0c-0305e82c330g",    // not hexadecimal
           " 3f2504e0-4f89-41d3-9a0c-0305e82c330",    // leading space
       }) {
    EXPECT_EQ(Uuid::parse(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace velto::platform
