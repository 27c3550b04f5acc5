/*
 * Exchanges prompts with FlowSieve through files in the shared directory. open lists and decodes
 * the waiting requests, find picks one of them by its id, and answer checks that the request still
 * waits before it writes the response. No state is kept between calls: each reads the directory
 * afresh, and the caller passes in the current time.
 */
#include "companion/PromptDesk.h"

#include <algorithm>

#include "flowsieve/prompting/PromptExchange.h"
#include "platform/system/Files.h"
#include "shared/Text.h"

namespace velto::companion {

namespace {

using flowsieve::PromptExchange;

// The shared directory holds other files too, so both the prefix and the exchange's own name check
// must agree.
bool isRequestFileName(std::string_view name) {
  return name.starts_with(PromptExchange::kRequestPrefix) &&
         PromptExchange::isExchangeFileName(name);
}

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

}  // namespace

std::chrono::seconds PromptDesk::left(const flowsieve::PromptRequest& request,
                                      std::chrono::system_clock::time_point now) {
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - request.timestamp);
  // A request 10 seconds old has 25 left. One stamped in the future has a negative age and is held
  // to the full backstop.
  return std::clamp(kBackstop - age, std::chrono::seconds(0), kBackstop);
}

std::vector<PromptDesk::Open> PromptDesk::open(std::chrono::system_clock::time_point now) const {
  std::vector<Open> result;
  auto names = platform::files::listDirectory(store_.directory());
  // A directory that cannot be listed looks the same as one without requests.
  if (!names) return result;
  for (const auto& name : *names) {
    if (!isRequestFileName(name)) continue;
    auto bytes = store_.read(name);
    if (!bytes) continue;  // gone between the listing and the read: answered or timed out
    // An undecodable file is kept in the list without a request and with zero seconds left, so
    // callers must test `request` before using it.
    Open entry{name, flowsieve::PromptRequest::decode(*bytes), {}};
    if (entry.request) entry.left = left(*entry.request, now);
    result.push_back(std::move(entry));
  }
  // The file name breaks ties between equal timestamps, so the order does not depend on how the
  // directory was listed.
  std::sort(result.begin(), result.end(), [](const Open& a, const Open& b) {
    if (a.request.has_value() != b.request.has_value()) return a.request.has_value();
    if (!a.request) return a.fileName < b.fileName;
    return std::tie(a.request->timestamp, a.fileName) < std::tie(b.request->timestamp, b.fileName);
  });
  return result;
}

std::optional<flowsieve::PromptRequest> PromptDesk::find(
    std::string_view id, std::chrono::system_clock::time_point now) const {
  std::string wanted = upper(id);
  std::optional<flowsieve::PromptRequest> found;
  for (auto& entry : open(now)) {
    if (!entry.request) continue;
    std::string text = entry.request->flowID.toString();
    // Every id starts with an empty text, so an empty `id` must be turned away here.
    if (!text.starts_with(wanted) || wanted.empty()) continue;
    // A second match makes the prefix ambiguous; returning nothing keeps a caller from answering
    // the wrong request.
    if (found) return std::nullopt;
    found = std::move(entry.request);
  }
  return found;
}

PromptDesk::Result PromptDesk::answer(const flowsieve::PromptRequest& request,
                                      flowsieve::RuleVerdict verdict, bool remember,
                                      std::optional<flowsieve::PromptScope> scope,
                                      std::chrono::system_clock::time_point now) {
  // Comes before the time check, so a request that is both gone and old is reported as notOpen.
  if (!store_.exists(PromptExchange::requestFileName(request.flowID))) return Result::notOpen;
  if (left(request, now) <= std::chrono::seconds(0)) return Result::timedOut;
  flowsieve::PromptResponse response{request.flowID, verdict, remember, scope};
  std::string name =
      std::string(PromptExchange::kResponsePrefix) + request.flowID.toString() + ".json";
  if (!store_.write(name, response.encode(), PromptExchange::kPromptAnswered))
    return Result::writeFailed;
  return Result::answered;
}

// One call is not enough: the file counts as alive for a limited time and must be written again
// before that runs out.
void PromptDesk::keepAlive() { store_.write(PromptExchange::kPrompterAlive, "alive\n"); }

// Ends the alive state at once instead of letting the file grow stale.
void PromptDesk::stopKeepingAlive() { store_.remove(PromptExchange::kPrompterAlive); }

bool PromptDesk::prompterAlive(std::chrono::system_clock::time_point now) const {
  return PromptExchange(store_.directory()).isPrompterAlive(now);
}

}  // namespace velto::companion
