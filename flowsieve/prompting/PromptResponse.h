#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "flowsieve/rules/RuleVerdict.h"
#include "platform/Uuid.h"

namespace velto::flowsieve {

// How far an answer reaches: this prompt only, or every open prompt of the application.
enum class PromptScope { destination, app };

std::string_view rawText(PromptScope scope);
std::optional<PromptScope> promptScopeFromRawText(std::string_view text);

// The GUI's answer: a file "response-<any text>.json".
struct PromptResponse {
  platform::Uuid flowID;  // upper- or lower-case digits accepted
  RuleVerdict verdict = RuleVerdict::allow;
  bool remember = false;  // required, but FlowSieve writes no rule: the GUI owns the rules
  std::optional<PromptScope> scope;  // missing or null: destination

  static std::optional<PromptResponse> decode(std::string_view bytes);
  // Compact JSON with the id in upper case; scope omitted when absent.
  std::string encode() const;

  bool operator==(const PromptResponse&) const = default;
};

}  // namespace velto::flowsieve
