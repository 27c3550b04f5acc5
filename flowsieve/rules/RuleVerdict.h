#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace velto::flowsieve {

// What the user's rules say about a flow. The order of the cases is part of the type.
enum class RuleVerdict { allow, block, ask };

inline constexpr std::array<RuleVerdict, 3> kAllRuleVerdicts = {
    RuleVerdict::allow, RuleVerdict::block, RuleVerdict::ask};

// "allow", "block" or "ask".
std::string_view rawText(RuleVerdict verdict);

// Exactly one of the three raw texts, compared case-sensitively; nothing else.
std::optional<RuleVerdict> ruleVerdictFromRawText(std::string_view text);

}  // namespace velto::flowsieve

// Hashes as its raw text does, so a verdict and its text land in the same bucket.
template <>
struct std::hash<velto::flowsieve::RuleVerdict> {
  std::size_t operator()(velto::flowsieve::RuleVerdict verdict) const noexcept {
    return std::hash<std::string_view>{}(velto::flowsieve::rawText(verdict));
  }
};
