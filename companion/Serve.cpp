/*
 * Answers open prompts with one fixed verdict, in a loop that wakes on an event or after a second.
 * Each wake goes through answerOpen, which lists the prompts, answers the new ones and uses
 * answered_ to avoid answering twice while a request is still listed. Between looks, run renews
 * the sign of life and ends rules whose time is over.
 */
#include "companion/Serve.h"

#include "companion/PromptDesk.h"
#include "companion/RulesFile.h"
#include "flowsieve/prompting/PromptExchange.h"
#include "shared/DateFormat.h"

namespace velto::companion {

std::size_t Server::answerOpen(std::chrono::system_clock::time_point now) {
  PromptDesk desk(store_);
  std::set<platform::Uuid> stillOpen;
  std::size_t count = 0;
  for (const auto& open : desk.open(now)) {
    if (!open.request) continue;
    const auto& request = *open.request;
    // Recorded before the answered_ check, or the pruning below would forget an answered prompt
    // and the next look would answer it again.
    stillOpen.insert(request.flowID);
    if (answered_.contains(request.flowID)) continue;
    if (desk.answer(request, verdict_, false, std::nullopt, now) != PromptDesk::Result::answered)
      continue;
    // A failed answer is not recorded, so the next look tries it again.
    answered_.insert(request.flowID);
    ++count;
    log_ << shared::internetDateTime(now) << " " << flowsieve::rawText(verdict_) << " "
         << request.appName << " (" << request.bundleIdentifier << ") -> "
         << request.hostname.value_or(request.destinationIP) << " [" << request.destinationIP
         << "]:" << request.destinationPort << " " << request.protocolType << std::endl;
  }
  std::erase_if(answered_, [&](const platform::Uuid& id) { return !stillOpen.contains(id); });
  return count;
}

bool Server::run(platform::EventWaiter& events, const platform::Clock& clock) {
  using Kind = platform::EventWaiter::Event::Kind;
  PromptDesk desk(store_);
  RulesFile rules(store_);
  desk.keepAlive();
  if (!store_.exists(flowsieve::PromptExchange::kPrompterAlive)) {
    log_ << "velto: cannot write in " << store_.directory().string() << std::endl;
    return false;
  }
  log_ << "answering every prompt with " << flowsieve::rawText(verdict_) << std::endl;
  auto lastAlive = clock.uptime();
  // Prompts that were waiting before the start are answered without waiting for an event.
  answerOpen(clock.now());
  while (true) {
    auto event = events.wait(std::chrono::seconds(1));
    if (event.kind == Kind::stop) break;
    if (clock.uptime() - lastAlive >= PromptDesk::kAliveEvery) {
      desk.keepAlive();
      // Passing true keeps the rules that last while the companion runs.
      rules.expire(clock.now(), true);
      lastAlive = clock.uptime();
    }
    // A notification may have merged with others or been lost to an overflow: look on every
    // wake, which costs one listing of the directory.
    answerOpen(clock.now());
  }
  desk.stopKeepingAlive();
  return true;
}

}  // namespace velto::companion
