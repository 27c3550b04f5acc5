#pragma once

#include <memory>
#include <mutex>

#include "platform/CodeSigning.h"

namespace velto::flowsieve {

// The requirement "anchor apple", compiled once on first use and never rebuilt, even when
// compiling failed (then no application counts as the platform vendor's). The provider makes one
// for the life of the process and hands it to every flow handler it builds.
class AppleAnchorRequirement {
 public:
  static constexpr const char* kText = "anchor apple";

  explicit AppleAnchorRequirement(std::shared_ptr<platform::CodeSigning> codeSigning)
      : codeSigning_(std::move(codeSigning)) {}

  // Nothing when the requirement did not compile. Any thread.
  const platform::CodeRequirement* get() {
    std::call_once(once_, [this] { requirement_ = codeSigning_->requirement(kText); });
    return requirement_.get();
  }

 private:
  const std::shared_ptr<platform::CodeSigning> codeSigning_;
  std::once_flag once_;
  std::shared_ptr<const platform::CodeRequirement> requirement_;  // written once under once_
};

}  // namespace velto::flowsieve
