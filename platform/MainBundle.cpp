/*
 * Keeps one identifier for the whole process behind a mutex. The getter returns a copy, so a later
 * set does not disturb it, and nothing before the first set.
 */
#include "platform/MainBundle.h"

#include <mutex>

namespace velto::platform {
namespace {
std::mutex& bundleMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::string>& bundleIdentifier() {
  static std::optional<std::string> identifier;
  return identifier;
}
}  // namespace

void MainBundle::setIdentifier(std::string identifier) {
  std::lock_guard lock(bundleMutex());
  bundleIdentifier() = std::move(identifier);
}

std::optional<std::string> MainBundle::identifier() {
  std::lock_guard lock(bundleMutex());
  return bundleIdentifier();
}

}  // namespace velto::platform
