#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "companion/Lifetime.h"
#include "companion/LogFeed.h"
#include "companion/PromptDesk.h"
#include "companion/SharedStore.h"
#include "platform/Clock.h"
#include "platform/EventWaiter.h"
#include "platform/Terminal.h"

namespace velto::companion {

// The full-screen view: FlowSieve's open prompts with single-key answers, the recent connections
// and blocked names, and the counts. Its state changes only through its methods, so a test drives
// it with keys and a clock of its own; `run` ties it to a terminal and the event wait.
class Watch {
 public:
  static constexpr int kMinimumRows = 12;
  static constexpr int kMinimumColumns = 60;
  static constexpr std::size_t kFeedLines = 200;

  // The durations a remembered answer can have, in the order the duration key cycles through.
  enum class Duration { session, fiveMinutes, oneHour, oneDay, forever };

  explicit Watch(SharedStore& store);

  // Reads the prompts, the logs and the counts again.
  void refresh(std::chrono::system_clock::time_point now);
  // Reacts to one key; false when it means quit.
  bool press(int key, std::chrono::system_clock::time_point now);
  // The screen for a terminal of that size, and the line to highlight.
  struct Screen {
    std::vector<std::string> lines;
    std::optional<int> highlighted;
  };
  Screen render(int rows, int columns, std::chrono::system_clock::time_point now) const;

  // Runs until the person quits or the program is told to stop; keeps "prompter-alive" fresh
  // meanwhile and stops when it ends, taking its session rules with it.
  void run(platform::EventWaiter& events, platform::Terminal& terminal,
           const platform::Clock& clock);

  const std::string& message() const { return message_; }

 private:
  enum class Focus { prompts, feed };
  struct FeedLine {
    LogEntry entry;
    bool dns = false;
  };

  void answer(flowsieve::RuleVerdict verdict, std::optional<flowsieve::PromptScope> scope,
              std::chrono::system_clock::time_point now);
  void ruleFromFeed(flowsieve::RuleVerdict verdict, std::chrono::system_clock::time_point now);
  Lifetime lifetime(std::chrono::system_clock::time_point now) const;
  std::string durationText() const;

  SharedStore& store_;
  PromptDesk desk_;
  std::vector<PromptDesk::Open> prompts_;
  // Answered prompts whose request FlowSieve has not removed yet; not shown again.
  std::set<platform::Uuid> answered_;
  std::vector<FeedLine> feed_;
  std::string counts_;
  Focus focus_ = Focus::prompts;
  std::size_t selectedPrompt_ = 0;
  std::size_t selectedFeed_ = 0;
  Duration duration_ = Duration::forever;
  std::string message_;
};

}  // namespace velto::companion
