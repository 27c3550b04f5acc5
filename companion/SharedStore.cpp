/*
 * Turns plain file names into paths in one directory and hands the work to the platform's file
 * functions, adding a notification to the writes that ask for one.
 */
#include "companion/SharedStore.h"

#include "platform/system/Files.h"

namespace velto::companion {

// The center must not be null, since post and notifications() dereference it.
SharedStore::SharedStore(std::filesystem::path directory,
                         std::shared_ptr<platform::NotificationCenter> notifications)
    : directory_(std::move(directory)), notifications_(std::move(notifications)) {}

bool SharedStore::exists(std::string_view name) const {
  return platform::files::exists(pathOf(name));
}

std::optional<std::string> SharedStore::read(std::string_view name) const {
  return platform::files::readFile(pathOf(name));
}

bool SharedStore::write(std::string_view name, std::string_view bytes,
                        std::string_view notification) {
  if (!platform::files::writeAtomically(pathOf(name), bytes)) return false;
  // Posted once the write has succeeded, so a reader woken by it finds the new bytes.
  if (!notification.empty()) post(notification);
  return true;
}

// Unlike write, this announces nothing; a caller that wants watchers to know calls post.
bool SharedStore::remove(std::string_view name) {
  return platform::files::removeItem(pathOf(name));
}

void SharedStore::post(std::string_view notification) {
  notifications_->post(std::string(notification));
}

std::optional<std::chrono::system_clock::time_point> SharedStore::modified(
    std::string_view name) const {
  return platform::files::modificationDate(pathOf(name));
}

}  // namespace velto::companion
