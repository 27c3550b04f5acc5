/*
 * Converts verdicts to text and back, with the switch in rawText as the single table for both
 * directions.
 */
#include "flowsieve/rules/RuleVerdict.h"

namespace velto::flowsieve {

std::string_view rawText(RuleVerdict verdict) {
  switch (verdict) {
    case RuleVerdict::allow:
      return "allow";
    case RuleVerdict::block:
      return "block";
    case RuleVerdict::ask:
      return "ask";
  }
  // Reached only by a value outside the enumerators, such as one from a cast.
  return "ask";
}

std::optional<RuleVerdict> ruleVerdictFromRawText(std::string_view text) {
  for (RuleVerdict verdict : kAllRuleVerdicts) {
    if (rawText(verdict) == text) return verdict;
  }
  return std::nullopt;
}

}  // namespace velto::flowsieve
