/*
 * Decides what happens to flows that need the user's answer: allow, drop, or pause and resume
 * later. A request admits the flow to the ledger under the lock, then writes the request file and
 * posts a notification with the lock released, and at last schedules a backstop. The answer's
 * notification or the backstop ends in resolve on the serial work queue, which resumes the
 * prompt's flows. Taking the record out of the ledger under the lock confers the right to decide
 * its flows, so an answer, a backstop, a failed write and stop can race without deciding a flow
 * twice.
 */
#include "flowsieve/prompting/PromptCoordinator.h"

#include <algorithm>
#include <utility>

#include "flowsieve/prompting/PromptRequest.h"
#include "flowsieve/prompting/PromptResponse.h"
#include "shared/NotificationRegistry.h"
#include "shared/StatsReporter.h"

namespace velto::flowsieve {

using platform::FlowRef;
using platform::NewFlowVerdict;
using platform::Uuid;

namespace {

// The coalescing key: two flows share a prompt exactly when both parts are equal.
std::string coalescingKey(const PromptCoordinator::FlowDescription& flow) {
  // The separator keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would both
  // give "abc" and share a prompt.
  std::string key;
  key.reserve(flow.bundleID.size() + 1 + flow.destinationKey.size());
  key += flow.bundleID;
  key += '\x01';
  key += flow.destinationKey;
  return key;
}

}  // namespace

std::shared_ptr<PromptCoordinator> PromptCoordinator::create(
    const std::shared_ptr<platform::Dispatch>& dispatch,
    std::shared_ptr<shared::NotificationRegistry> registry, platform::files::Directory directory,
    std::shared_ptr<shared::StatsReporter> stats, std::shared_ptr<ConnectionLog> log, Resume resume,
    Settings settings) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required
  // because requestDecision relies on weak_from_this.
  auto coordinator = std::shared_ptr<PromptCoordinator>(
      new PromptCoordinator(dispatch, std::move(registry), std::move(directory), std::move(stats),
                            std::move(log), std::move(resume), settings));
  // Sweeping before the caller has the coordinator means no request of its own can be deleted
  // here.
  coordinator->exchange_.removeStaleExchangeFiles();
  std::weak_ptr<PromptCoordinator> weak = coordinator;
  // The callback holds a weak pointer, so the registration does not keep the coordinator alive and
  // its destructor can still run to remove it.
  coordinator->observerToken_ =
      coordinator->registry_->observe(std::string(PromptExchange::kPromptAnswered), [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Files are read on the work queue, not on the notifying thread. The queued item is weak
        // as well, so a pending pass does nothing once the coordinator is gone.
        self->workQueue_->async([weak] {
          if (auto coordinator = weak.lock()) coordinator->processResponses();
        });
      });
  return coordinator;
}

// Ledger bounds of 0 are raised to 1, since a ledger with no room could never hold a flow for an
// answer.
PromptCoordinator::PromptCoordinator(const std::shared_ptr<platform::Dispatch>& dispatch,
                                     std::shared_ptr<shared::NotificationRegistry> registry,
                                     platform::files::Directory directory,
                                     std::shared_ptr<shared::StatsReporter> stats,
                                     std::shared_ptr<ConnectionLog> log, Resume resume,
                                     Settings settings)
    : logger_(std::string(kLogSubsystem), std::string(kLogCategory), dispatch->clock()),
      resume_(std::move(resume)),
      stats_(std::move(stats)),
      log_(std::move(log)),
      settings_(settings),
      registry_(std::move(registry)),
      clock_(dispatch->clock()),
      exchange_(std::move(directory)),
      ledger_({.perGroup = std::max<std::size_t>(settings.maxHeldFlowsPerApp, 1),
               .total = std::max<std::size_t>(settings.maxHeldFlows, 1)}),
      workQueue_(dispatch->makeSerialQueue(std::string(kQueueLabel))) {}

// The item held so far is cancelled before it is replaced, as its prompt no longer exists. Without
// the self check, assigning an object to itself would cancel an item still in use.
PromptCoordinator::Backstop& PromptCoordinator::Backstop::operator=(Backstop&& other) noexcept {
  if (this != &other) {
    if (item_) item_->cancel();
    item_ = std::move(other.item_);
  }
  return *this;
}

// A moved-from Backstop holds null, so moving a record out of the ledger cancels nothing; the
// cancel comes when the final holder is destroyed.
PromptCoordinator::Backstop::~Backstop() {
  if (item_) item_->cancel();
}

// Callbacks and backstops can no longer lock their weak pointers by now, so nobody else would
// resume what the ledger still holds. After stop the ledger is already drained.
PromptCoordinator::~PromptCoordinator() {
  if (observerToken_) {
    registry_->removeObserver(std::string(PromptExchange::kPromptAnswered), *observerToken_);
  }
  std::vector<FlowRef> leftover;
  {
    std::lock_guard guard(lock_);
    leftover = ledger_.drainAll();
  }
  for (const auto& flow : leftover) resume_(flow, NewFlowVerdict::allow);
}

// Nothing means the file must be checked, which differs from false, a fresh check that found no
// GUI. With a TTL of 2 s, a check made at 10.0 s is reused at 11.9 s and repeated at 12.0 s.
std::optional<bool> PromptCoordinator::cachedLiveness(
    std::chrono::system_clock::time_point now) const {
  if (!aliveCheckedAt_) return std::nullopt;
  auto age = now - *aliveCheckedAt_;
  // A clock set back makes the result stale rather than fresh until the clock catches up.
  if (age < std::chrono::nanoseconds::zero() || age >= settings_.aliveCacheTTL) {
    return std::nullopt;
  }
  return cachedAppAlive_;
}

NewFlowVerdict PromptCoordinator::requestDecision(const FlowDescription& flow,
                                                  const FlowRef& flowObject) {
  std::unique_lock guard(lock_);
  if (isStopping_) return NewFlowVerdict::allow;

  auto alive = cachedLiveness(clock_->now());
  if (!alive) {
    // The file's date is read outside the lock; concurrent flows may each read it once.
    guard.unlock();
    // Taken before the file is read, so the cached result ages from the start of the check, not
    // from its end.
    auto now = clock_->now();
    bool present = exchange_.isPrompterAlive(now, settings_.prompterMaxAge);
    guard.lock();
    cachedAppAlive_ = present;
    aliveCheckedAt_ = now;
    alive = present;
    // Stop may have drained the ledger while the lock was released; a flow admitted now would miss
    // that drain.
    if (isStopping_) return NewFlowVerdict::allow;
  }
  // No prompt will be closed for this flow, so it is logged and counted here instead of in
  // resolve.
  if (!*alive) {
    guard.unlock();
    log_->append(flow.bundleID, flow.appName, flow.hostname ? *flow.hostname : flow.destinationIP,
                 flow.destinationPort, RuleVerdict::allow);
    stats_->recordAllowed();
    return NewFlowVerdict::allow;
  }

  // Three outcomes follow: refused for lack of room, joined to an open prompt with the same key,
  // or the first flow of a new prompt.
  auto admission = ledger_.admit(flow.bundleID, coalescingKey(flow), flowObject);
  if (admission.refused()) {
    bool wholeLedger = admission.kind == Ledger::Admission::Kind::ledgerFull;
    // Both forms test and set in one step under the lock: exchange returns the old flag and insert
    // reports whether the name was new. Of several threads refused together, one gets true.
    bool first = wholeLedger ? !std::exchange(refusingAll_, true)
                             : refusingApps_.insert(flow.bundleID).second;
    guard.unlock();
    return refuse(flow, wholeLedger, first);
  }
  // The prompt's opener takes care of the request and the backstop; this flow is resumed together
  // with the others in the record.
  if (admission.kind == Ledger::Admission::Kind::coalesced) {
    return NewFlowVerdict::pause;
  }
  const Uuid promptID = admission.promptID;
  // The work item is stored in the coordinator's own ledger, so a strong pointer in it would form
  // a cycle and keep both alive.
  std::weak_ptr<PromptCoordinator> weak = weak_from_this();
  auto backstop = std::make_shared<platform::WorkItem>([weak, promptID] {
    if (auto self = weak.lock()) self->resolve(promptID, RuleVerdict::allow);
  });
  // Filled in before the lock is released, because stop or a failed write may take the record
  // afterwards and the log line is built from these details.
  ledger_.find(promptID)->details = Prompt{flow.appName, flow.destinationIP, flow.destinationPort,
                                           flow.hostname, Backstop(backstop)};
  guard.unlock();

  if (!writeRequest(promptID, flow)) return abandonPrompt(promptID, flowObject);

  guard.lock();
  // Read in the same lock hold as the ledger, so both describe one moment. After stop the request
  // file is left for the next start's sweep.
  bool stopping = isStopping_;
  bool stillOpen = ledger_.find(promptID) != nullptr;
  guard.unlock();
  if (!stillOpen) {
    // Stop or an answer closed the prompt while the request was being written and has already
    // resumed this flow, so pause is the only verdict that does not decide it twice. An answer
    // may have deleted the request file before it existed.
    if (!stopping) exchange_.removeRequest(promptID);
    return NewFlowVerdict::pause;
  }
  // Scheduled after the write, so the timeout does not include it. If an answer closes the prompt
  // just before this line, a backstop that still runs finds no record and resolve returns at once.
  workQueue_->asyncAfter(settings_.backstopTimeout, backstop);
  return NewFlowVerdict::pause;
}

// True means the file is in place and the GUI has been notified. On false the caller must abandon
// the prompt, as nobody will answer it.
bool PromptCoordinator::writeRequest(const Uuid& promptID, const FlowDescription& flow) {
  PromptRequest request{
      .flowID = promptID,
      .bundleIdentifier = flow.bundleID,
      .appName = flow.appName,
      .destinationIP = flow.destinationIP,
      .destinationPort = flow.destinationPort,
      .hostname = flow.hostname,
      .protocolType = flow.protocolType,
      .timestamp = clock_->now(),
      .destinationKey = flow.destinationKey,
  };
  auto bytes = request.encode();
  if (!bytes) return false;
  if (auto error = exchange_.writeRequest(promptID, *bytes)) {
    logger_.error("Failed to write prompt request, allowing flow: {}",
                  platform::publicValue(error.message()));
    return false;
  }
  // Posted after the write, so whoever reacts to it can find the complete file.
  registry_->post(std::string(PromptExchange::kPromptRequested));
  return true;
}

// Closes a prompt whose request failed and returns the verdict for the flow that opened it. Flows
// that joined during the write have already been told to pause, so they need a separate resume.
NewFlowVerdict PromptCoordinator::abandonPrompt(const Uuid& promptID, const FlowRef& flow) {
  std::optional<Ledger::Entry> released;
  {
    std::lock_guard guard(lock_);
    released = releasePrompt(promptID);
  }
  // Stop took the prompt first and has resumed this flow already.
  if (!released) return NewFlowVerdict::pause;
  const auto& info = released->details;
  log_->append(released->group, info.appName, info.logDestination(), info.destinationPort,
               RuleVerdict::allow);
  stats_->recordAllowed();

  std::vector<FlowRef> others;
  // The opener is decided by the return value and must not be resumed as well: if A opened the
  // prompt and B and C joined, only B and C are kept.
  for (auto& joined : released->flows) {
    if (joined != flow) others.push_back(std::move(joined));
  }
  if (!others.empty()) {
    // Holds no component: the flows must be let go even if the coordinator is gone by then.
    workQueue_->asyncAfter(settings_.abandonedResumeDelay,
                           [resume = resume_, others = std::move(others)] {
                             for (const auto& joined : others)
                               resume(joined, NewFlowVerdict::allow);
                           });
  }
  return NewFlowVerdict::allow;
}

// Called without the lock, so firstRefusal must have been settled before. It limits the error
// message only; the connection log and the blocked count receive each refusal.
NewFlowVerdict PromptCoordinator::refuse(const FlowDescription& flow, bool wholeLedger,
                                         bool firstRefusal) {
  if (firstRefusal) {
    if (wholeLedger) {
      logger_.error("{} connections wait for an answer, refusing new ones that would wait",
                    settings_.maxHeldFlows);
    } else {
      logger_.error(
          "{} connections of {} wait for an answer, refusing its new ones that would wait",
          settings_.maxHeldFlowsPerApp, flow.bundleID);
    }
  }
  log_->append(flow.bundleID, flow.appName, flow.hostname ? *flow.hostname : flow.destinationIP,
               flow.destinationPort, RuleVerdict::block);
  stats_->recordBlocked();
  return NewFlowVerdict::drop;
}

std::optional<PromptCoordinator::Ledger::Entry> PromptCoordinator::releasePrompt(
    const Uuid& promptID) {
  auto released = ledger_.resolve(promptID);
  // A closed prompt frees room, so a later refusal begins a new episode and is reported again. The
  // total bound's flag is cleared whichever application the prompt belonged to.
  if (released) {
    refusingApps_.erase(released->group);
    refusingAll_ = false;
  }
  return released;
}

// Handles whatever files are present rather than one per notification, so a late or repeated
// notification finds an empty list and does nothing. Undecodable files are deleted too, or each
// pass would read them again.
void PromptCoordinator::processResponses() {
  auto names = exchange_.responseFileNames();
  if (!names) return;
  for (const auto& name : *names) {
    auto bytes = exchange_.read(name);
    auto response = bytes ? PromptResponse::decode(*bytes) : std::nullopt;
    if (!response) {
      exchange_.remove(name);
      continue;
    }
    if (response->scope == PromptScope::app) {
      // An answer for the whole application closes all its open prompts: with P1 and P2 open,
      // answering P1 resolves both. If P1 is already closed its application is unknown here, and
      // the lone id resolves to nothing.
      std::vector<Uuid> ids{response->flowID};
      {
        std::lock_guard guard(lock_);
        if (const auto* prompt = ledger_.find(response->flowID))
          ids = ledger_.prompts(prompt->group);
      }
      // The ids were copied under the lock because resolve takes that lock itself, and std::mutex
      // is not recursive.
      for (const auto& id : ids) resolve(id, response->verdict);
    } else {
      resolve(response->flowID, response->verdict);
    }
    exchange_.remove(name);
  }
}

void PromptCoordinator::resolve(const Uuid& promptID, RuleVerdict verdict) {
  std::optional<Ledger::Entry> released;
  {
    std::lock_guard guard(lock_);
    released = releasePrompt(promptID);
  }
  // The prompt was already closed by an earlier answer, its backstop, a failed write or stop, and
  // its flows were taken care of there.
  if (!released) return;
  auto platformVerdict =
      verdict == RuleVerdict::block ? NewFlowVerdict::drop : NewFlowVerdict::allow;
  // Counting is per flow and logging per prompt: three flows sharing a prompt add three to the
  // statistics and one line to the connection log.
  for (const auto& flow : released->flows) {
    resume_(flow, platformVerdict);
    if (verdict == RuleVerdict::block) {
      stats_->recordBlocked();
    } else {
      stats_->recordAllowed();
    }
  }
  const auto& info = released->details;
  log_->append(released->group, info.appName, info.logDestination(), info.destinationPort, verdict);
  logger_.debug("Resolved {} as {} for {} flow(s)", platform::publicValue(promptID.toString()),
                platform::publicValue(rawText(verdict)), released->flows.size());
  exchange_.removeRequest(promptID);
}

void PromptCoordinator::stop() {
  std::vector<FlowRef> flows;
  {
    // Setting the flag and draining in one lock hold leaves no gap: a concurrent request is either
    // admitted earlier and drained here, or sees the flag and is allowed.
    std::lock_guard guard(lock_);
    isStopping_ = true;
    // The prompts' backstops are cancelled with their records.
    flows = ledger_.drainAll();
    refusingApps_.clear();
    refusingAll_ = false;
  }
  for (const auto& flow : flows) resume_(flow, NewFlowVerdict::allow);
  // An answer or backstop that took its prompt just before the drain may still be resuming and
  // counting on the work queue; waiting for it lets those counts reach the final statistics.
  workQueue_->sync([] {});
}

std::size_t PromptCoordinator::openPromptCountForTesting() const {
  std::lock_guard guard(lock_);
  return ledger_.promptCountForTesting();
}

}  // namespace velto::flowsieve
