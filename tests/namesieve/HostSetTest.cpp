/*
 * Exercises a set of host names through insertion, size and exact lookup. Insertion reports
 * whether a name is new, and lookup compares whole byte strings, without folding case or matching
 * parent domains. The tests go from a few short names to thousands, and then to bytes outside
 * plain text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "namesieve/lists/HostSet.h"

namespace velto::namesieve {
namespace {

TEST(HostSetTest, FindsExactlyTheInsertedNames) {
  HostSet set;
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.insert("b.c"));
  EXPECT_TRUE(set.insert(""));
  EXPECT_FALSE(set.insert("b.c"));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains("b.c"));
  EXPECT_TRUE(set.contains(""));
  for (const char* other : {"b.", "b.cc", "a.b.c", "B.C"}) EXPECT_FALSE(set.contains(other));
}

TEST(HostSetTest, KeepsNamesOfEveryLengthAcrossGrowth) {
  // Lengths around the one- and two-byte length prefixes; no reservation, so the index and the
  // buffer both grow while names go in.
  std::vector<std::string> names;
  // Two bytes are added to each listed length, so 0 gives ".x" and 127 gives a name of 129 bytes.
  for (std::size_t length : {0u, 1u, 127u, 128u, 300u, 16384u, 70000u}) {
    for (char fill : {'x', 'y'}) names.push_back(std::string(length, fill) + "." + fill);
  }
  for (int i = 0; i < 5000; ++i) names.push_back("host" + std::to_string(i) + ".example");
  HostSet set;
  for (const auto& name : names) EXPECT_TRUE(set.insert(name));
  EXPECT_EQ(set.size(), names.size());
  for (const auto& name : names) {
    EXPECT_TRUE(set.contains(name)) << name.size();
    EXPECT_FALSE(set.contains(name + "z"));
  }
}

TEST(HostSetTest, ContainsAnyLooksAtEveryName) {
  HostSet set;
  set.insert("needle");
  std::vector<std::string> haystack;
  for (int i = 0; i < 20; ++i) haystack.push_back("hay" + std::to_string(i));
  std::vector<std::string_view> views(haystack.begin(), haystack.end());
  EXPECT_FALSE(set.containsAny(views));
  EXPECT_FALSE(set.containsAny({}));
  for (std::size_t at : {0u, 7u, 8u, 19u}) {
    // A fresh copy each round keeps the needle at one position only, so a hit at 19 cannot come
    // from an earlier round.
    auto withNeedle = views;
    withNeedle[at] = "needle";
    EXPECT_TRUE(set.containsAny(withNeedle)) << at;
  }
}

TEST(HostSetTest, NamesMayHoldAnyBytes) {
  HostSet set(4, 64);
  // The explicit length 3 keeps the NUL and the "b"; without it the string would end after "a".
  const std::string withNul("a\0b", 3);
  EXPECT_TRUE(set.insert(withNul));
  EXPECT_TRUE(set.insert("\xC3\xA4pfel.de"));
  EXPECT_TRUE(set.contains(withNul));
  EXPECT_FALSE(set.contains("a"));
  EXPECT_TRUE(set.contains("\xC3\xA4pfel.de"));
}

}  // namespace
}  // namespace velto::namesieve
