#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "flowsieve/prompting/PromptRequest.h"
#include "flowsieve/prompting/PromptResponse.h"
#include "platform/linux/core/InotifyNotificationCenter.h"
#include "platform/system/Files.h"

namespace velto::flowsieve::testing {

// A small GUI for whole-road tests, talking to the filter only as the real one does: it keeps
// "prompter-alive" fresh, reads each new "prompt-*.json" when "promptRequested" arrives, asks its
// policy, writes "response-<id>.json" and posts "promptAnswered". It has its own notification
// center on the channel, as another process would.
class StandInGui {
 public:
  struct Answer {
    RuleVerdict verdict;
    std::optional<PromptScope> scope = std::nullopt;
    bool remember = false;
  };
  // Nothing: leave the prompt unanswered.
  using Policy = std::function<std::optional<Answer>(const PromptRequest&)>;

  StandInGui(std::filesystem::path shared, const std::filesystem::path& channel)
      : shared_(std::move(shared)), center_(channel) {
    keepAlive();
    center_.addObserver("com.tunmo.Velto.promptRequested", [this](const std::string&) { scan(); });
  }

  void keepAlive() { platform::files::writeAtomically(shared_ / "prompter-alive", "alive"); }

  void setPolicy(Policy policy) {
    std::lock_guard guard(lock_);
    policy_ = std::move(policy);
  }

  // Writes an answer for a request it has seen and announces it.
  void answer(const PromptRequest& request, const Answer& answer) {
    PromptResponse response{request.flowID, answer.verdict, answer.remember, answer.scope};
    auto id = request.flowID.toString();
    std::transform(id.begin(), id.end(), id.begin(), ::tolower);
    platform::files::writeAtomically(shared_ / ("response-" + id + ".json"), response.encode());
    center_.post("com.tunmo.Velto.promptAnswered");
  }

  // True once `count` requests have been read; false when the deadline passed first.
  bool waitForRequests(std::size_t count,
                       std::chrono::seconds deadline = std::chrono::seconds(10)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, deadline, [&] { return requests_.size() >= count; });
  }

  std::vector<PromptRequest> requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }

 private:
  void scan() {
    auto names = platform::files::listDirectory(shared_).value_or(std::vector<std::string>{});
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (!name.starts_with("prompt-")) continue;
      auto request = PromptRequest::decode(platform::files::readFile(shared_ / name).value_or(""));
      if (!request) continue;
      Policy policy;
      {
        std::lock_guard guard(lock_);
        if (!seen_.insert(name).second) continue;
        requests_.push_back(*request);
        policy = policy_;
        changed_.notify_all();
      }
      if (auto decision = policy ? policy(*request) : std::nullopt) answer(*request, *decision);
    }
  }

  const std::filesystem::path shared_;
  std::mutex lock_;  // guards the fields below
  std::condition_variable changed_;
  Policy policy_;
  std::set<std::string> seen_;
  std::vector<PromptRequest> requests_;
  // Last, so its delivery thread stops before the fields it uses go away.
  platform::InotifyNotificationCenter center_;
};

}  // namespace velto::flowsieve::testing
