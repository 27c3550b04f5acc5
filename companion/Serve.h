#pragma once

#include <chrono>
#include <ostream>
#include <set>

#include "companion/SharedStore.h"
#include "flowsieve/rules/RuleVerdict.h"
#include "platform/Clock.h"
#include "platform/EventWaiter.h"
#include "platform/Uuid.h"

namespace velto::companion {

// The companion without a person: answers every prompt with one verdict as soon as it is asked,
// remembers nothing, and writes a line about each answer.
class Server {
 public:
  Server(SharedStore& store, flowsieve::RuleVerdict verdict, std::ostream& log)
      : store_(store), verdict_(verdict), log_(log) {}

  // Keeps "prompter-alive" fresh and answers until the waiter says stop; then stops keeping it
  // fresh. False when the shared directory could not be written at the start.
  bool run(platform::EventWaiter& events, const platform::Clock& clock);

  // Answers every open prompt not answered yet; how many it answered.
  std::size_t answerOpen(std::chrono::system_clock::time_point now);

 private:
  SharedStore& store_;
  const flowsieve::RuleVerdict verdict_;
  std::ostream& log_;
  // Prompts answered whose request file is still there; pruned to the open ones on each look.
  std::set<platform::Uuid> answered_;
};

}  // namespace velto::companion
