#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flowsieve/rules/AppRule.h"
#include "flowsieve/rules/FilterConfig.h"

// The JSON forms of "rules.json" and "filter-config.json". Decoding is strict and all-or-nothing:
// one bad value anywhere makes the whole document unreadable (nothing), and the caller keeps
// what it had. Keys are exact; keys nobody reads are ignored. Nothing here throws.
namespace velto::flowsieve {

// A JSON array of application rules; an empty array is no rules.
std::optional<std::vector<AppRule>> decodeRules(std::string_view bytes);

// A JSON object whose "allowAppleServices" is a JSON boolean.
std::optional<FilterConfig> decodeFilterConfig(std::string_view bytes);

// The same keys; "destinationRules" and "port" are left out when absent.
std::string encodeRules(const std::vector<AppRule>& rules);
std::string encodeFilterConfig(const FilterConfig& config);

}  // namespace velto::flowsieve
