#pragma once

#include <absl/strings/string_view.h>

#include <string_view>

namespace velto::flowsieve {

// Abseil's hash containers look std::string keys up by absl::string_view without a copy; this
// Abseil build has its own string_view type, so a std::string_view is passed through this.
inline absl::string_view abslKey(std::string_view text) { return {text.data(), text.size()}; }

}  // namespace velto::flowsieve
