/*
 * Ties the environment, the notifier and the watchdog into one object. The constructor reads the
 * environment first, since both other parts depend on what it found. Messages then leave through
 * the one shared notifier, whether from the owner's calls or from the watchdog's pings.
 */
#include "platform/linux/core/ServiceManagerLink.h"

namespace velto::platform {

ServiceManagerLink::ServiceManagerLink(Logger logger)
    : environment_(ServiceEnvironment::takeFromProcess()) {
  if (environment_.standardErrorIsJournal()) Logger::setStandardErrorFormat(LogLineFormat::journal);
  // Logged after the format is chosen, so these lines already have the journal's form, and before
  // `logger` is moved away below.
  for (const auto& problem : environment_.problems) logger.error("{}", publicValue(problem));
  notifier_ = std::make_shared<ServiceNotifier>(environment_.notifySocket, std::move(logger));
}

ServiceManagerLink::~ServiceManagerLink() { stopWatchdog(); }

void ServiceManagerLink::startWatchdog(Dispatch& dispatch,
                                       std::vector<ServiceWatchdog::Loop> loops) {
  if (!environment_.watchdogInterval || !notifier_->enabled()) return;
  // Shared with the pings, which a loop may run as the watchdog goes.
  watchdog_ =
      std::make_unique<ServiceWatchdog>(dispatch, *environment_.watchdogInterval, std::move(loops),
                                        [notifier = notifier_] { notifier->notify("WATCHDOG=1"); });
}

void ServiceManagerLink::stopWatchdog() { watchdog_.reset(); }

void ServiceManagerLink::ready() { notifier_->notify("READY=1"); }

void ServiceManagerLink::stopping() {
  // First the watchdog, so that no new ping starts after the stop message.
  stopWatchdog();
  notifier_->notify("STOPPING=1");
}

}  // namespace velto::platform
