#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "companion/SharedStore.h"
#include "flowsieve/prompting/PromptRequest.h"
#include "flowsieve/prompting/PromptResponse.h"

namespace velto::companion {

// The companion's side of the prompt exchange: reads FlowSieve's open requests, writes answers
// and keeps "prompter-alive" fresh.
class PromptDesk {
 public:
  // How long FlowSieve waits for an answer before it allows the connection itself.
  static constexpr std::chrono::seconds kBackstop{35};
  // How often "prompter-alive" is renewed: well inside FlowSieve's 45 seconds.
  static constexpr std::chrono::seconds kAliveEvery{10};

  struct Open {
    std::string fileName;
    std::optional<flowsieve::PromptRequest> request;  // nothing: the file does not decode
    std::chrono::seconds left{0};                     // before the backstop allows it
  };

  enum class Result { answered, notOpen, timedOut, writeFailed };

  explicit PromptDesk(SharedStore& store) : store_(store) {}

  // Every "prompt-*.json" file, oldest request first, undecodable ones last.
  std::vector<Open> open(std::chrono::system_clock::time_point now) const;
  // The open request whose id is `id` or starts with it (case does not matter); nothing when
  // none or several do.
  std::optional<flowsieve::PromptRequest> find(std::string_view id,
                                               std::chrono::system_clock::time_point now) const;

  // Writes "response-<id>.json" and posts "com.tunmo.Velto.promptAnswered", unless the request is
  // gone (answered, or closed by its backstop) or older than the backstop.
  Result answer(const flowsieve::PromptRequest& request, flowsieve::RuleVerdict verdict,
                bool remember, std::optional<flowsieve::PromptScope> scope,
                std::chrono::system_clock::time_point now);

  static std::chrono::seconds left(const flowsieve::PromptRequest& request,
                                   std::chrono::system_clock::time_point now);

  void keepAlive();
  void stopKeepingAlive();
  bool prompterAlive(std::chrono::system_clock::time_point now) const;

 private:
  SharedStore& store_;
};

}  // namespace velto::companion
