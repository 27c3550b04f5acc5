#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "flowsieve/prompting/ConnectionLog.h"
#include "flowsieve/prompting/FlowLedger.h"
#include "flowsieve/prompting/PromptExchange.h"
#include "flowsieve/rules/RuleVerdict.h"
#include "platform/ContentFilter.h"
#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "platform/Uuid.h"

namespace velto::shared {
class NotificationRegistry;
class StatsReporter;
}  // namespace velto::shared

namespace velto::flowsieve {

// The prompt time-outs; tests shorten them.
struct PromptSettings {
  // From a written request until its prompt is closed with allow; on the uptime clock.
  std::chrono::nanoseconds backstopTimeout = std::chrono::seconds(35);
  // How long a liveness result is reused (wall clock).
  std::chrono::nanoseconds aliveCacheTTL = std::chrono::seconds(2);
  std::chrono::nanoseconds prompterMaxAge = PromptExchange::kDefaultPrompterMaxAge;
  // Flows that joined a prompt whose request could not be written are allowed this much later.
  std::chrono::nanoseconds abandonedResumeDelay = std::chrono::milliseconds(500);
  // Flows held waiting for an answer, per application and in all (each at least 1). A flow past
  // either bound is refused: a flood of asked connections must neither wait without end nor fill
  // the backend's queue, whose overflow refuses every program's new connections. The total stays
  // well below the queue's length, which also holds the packets not yet read.
  std::size_t maxHeldFlowsPerApp = 1024;
  std::size_t maxHeldFlows = 4096;
};

// Pauses the flows the rules ask about, asks the GUI through the prompt exchange files, and
// resumes every paused flow exactly once: with the user's answer, with allow when the backstop
// runs out, or with allow at stop. Flows of one application and destination key share a prompt.
// Asking fails open: whenever it is impossible (no GUI, a request that cannot be written) the flow
// is allowed. Holding does not: a flow that would wait past the bounds on held flows is refused,
// logged and counted as blocked.
//
// Threads: requestDecision runs on the backend's flow threads, several at once; answers, backstops
// and delayed resumes run on the serial work queue; stop runs on the provider's thread. The lock
// guards the prompt tables only; it is never held across file access, logging, counting,
// scheduling or resuming, and no other lock is taken under it.
//
// A resume may reach the backend on another thread before requestDecision has returned pause for
// that flow (an answer can close a prompt at once); backends register a flow as waiting before
// they ask for its verdict.
class PromptCoordinator : public std::enable_shared_from_this<PromptCoordinator> {
 public:
  using Resume = std::function<void(const platform::FlowRef&, platform::NewFlowVerdict)>;

  static constexpr std::string_view kQueueLabel = "com.tunmo.Velto.FlowSieve.prompt";
  static constexpr std::string_view kLogSubsystem = "com.tunmo.Velto.FlowSieve";
  static constexpr std::string_view kLogCategory = "prompt";

  using Settings = PromptSettings;

  // What the flow handler knows about a flow that needs a prompt.
  struct FlowDescription {
    std::string bundleID;
    std::string appName;
    std::string destinationIP;
    std::uint16_t destinationPort = 0;
    std::optional<std::string> hostname;
    std::string destinationKey;
    std::string protocolType;  // "TCP", "UDP" or "OTHER"
  };

  // Sweeps leftover exchange files from `directory`, then observes "promptAnswered".
  static std::shared_ptr<PromptCoordinator> create(
      const std::shared_ptr<platform::Dispatch>& dispatch,
      std::shared_ptr<shared::NotificationRegistry> registry, platform::files::Directory directory,
      std::shared_ptr<shared::StatsReporter> stats, std::shared_ptr<ConnectionLog> log,
      Resume resume, Settings settings = {});

  // Removes the registration. Flows still paused (stop was not called) are resumed with allow,
  // so none is left waiting.
  ~PromptCoordinator();

  PromptCoordinator(const PromptCoordinator&) = delete;
  PromptCoordinator& operator=(const PromptCoordinator&) = delete;

  // Pause when the flow waits for an answer, allow when it cannot be asked about, drop when too
  // many flows wait already.
  platform::NewFlowVerdict requestDecision(const FlowDescription& flow,
                                           const platform::FlowRef& flowObject);

  // Reads, applies and deletes every response file. Work queue only.
  void processResponses();
  // Closes a prompt: resumes its flows with the verdict, counts each, logs the prompt once and
  // deletes its request file. Nothing when it is not open. Work queue only.
  void resolve(const platform::Uuid& promptID, RuleVerdict verdict);

  // Resumes every paused flow with allow; from now on every flow is allowed unasked. Counts and
  // logs nothing and leaves the request files for the next start's sweep. Returns once a prompt
  // being closed on the work queue at the same time is done. Not to be called on the work queue.
  void stop();

  const std::shared_ptr<platform::Queue>& workQueue() const { return workQueue_; }
  std::size_t openPromptCountForTesting() const;

 private:
  // A prompt's backstop work item, cancelled when the prompt's record goes, however it goes.
  class Backstop {
   public:
    Backstop() = default;
    explicit Backstop(std::shared_ptr<platform::WorkItem> item) : item_(std::move(item)) {}
    Backstop(Backstop&& other) noexcept : item_(std::move(other.item_)) {}
    Backstop& operator=(Backstop&& other) noexcept;
    ~Backstop();

   private:
    std::shared_ptr<platform::WorkItem> item_;
  };
  // What one open prompt keeps beside its flows, key and application (the ledger's): what the
  // flow that opened it described, for its connection log line, and its backstop.
  struct Prompt {
    std::string appName;
    std::string destinationIP;
    std::uint16_t destinationPort = 0;
    std::optional<std::string> hostname;
    Backstop backstop;
    std::string_view logDestination() const { return hostname ? *hostname : destinationIP; }
  };
  using Ledger = FlowLedger<platform::FlowRef, Prompt>;

  PromptCoordinator(const std::shared_ptr<platform::Dispatch>& dispatch,
                    std::shared_ptr<shared::NotificationRegistry> registry,
                    platform::files::Directory directory,
                    std::shared_ptr<shared::StatsReporter> stats,
                    std::shared_ptr<ConnectionLog> log, Resume resume, Settings settings);

  // The liveness result for `now` if the cached one is still fresh. Lock held.
  std::optional<bool> cachedLiveness(std::chrono::system_clock::time_point now) const;
  bool writeRequest(const platform::Uuid& promptID, const FlowDescription& flow);
  platform::NewFlowVerdict abandonPrompt(const platform::Uuid& promptID,
                                         const platform::FlowRef& flow);
  // Logs, once until the application's (or any) prompt closes, why flows are refused.
  platform::NewFlowVerdict refuse(const FlowDescription& flow, bool wholeLedger, bool firstRefusal);
  // Takes the prompt out of the ledger (its backstop is cancelled with its record) and ends the
  // refusals' logged-once state it answers for. Lock held.
  std::optional<Ledger::Entry> releasePrompt(const platform::Uuid& promptID);

  const platform::Logger logger_;
  const Resume resume_;
  const std::shared_ptr<shared::StatsReporter> stats_;
  const std::shared_ptr<ConnectionLog> log_;
  const Settings settings_;
  const std::shared_ptr<shared::NotificationRegistry> registry_;
  const std::shared_ptr<const platform::Clock> clock_;
  const PromptExchange exchange_;

  mutable std::mutex lock_;  // guards the fields up to workQueue_
  // Every open prompt, one record each.
  Ledger ledger_;
  // Applications refused at their own bound, and whether the total bound refused a flow, since
  // the last prompt of the application (of any application) closed; for logging once.
  std::unordered_set<std::string> refusingApps_;
  bool refusingAll_ = false;
  bool isStopping_ = false;
  bool cachedAppAlive_ = false;
  std::optional<std::chrono::system_clock::time_point> aliveCheckedAt_;  // nothing: never

  const std::shared_ptr<platform::Queue> workQueue_;
  std::optional<platform::Uuid> observerToken_;  // set once by create
};

}  // namespace velto::flowsieve
