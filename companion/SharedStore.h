#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/NotificationCenter.h"

namespace velto::companion {

// The companion's door to the shared directory: whole-file reads that never follow a link at a
// file's name, atomic writes (a temporary file with an unpredictable name in the directory, then
// a rename), each followed by the notification that announces it.
class SharedStore {
 public:
  static constexpr const char* kRulesUpdated = "com.tunmo.Velto.rulesUpdated";
  static constexpr const char* kFilterConfigUpdated = "com.tunmo.Velto.filterConfigUpdated";
  static constexpr const char* kBlocklistUpdated = "com.tunmo.Velto.blocklistUpdated";
  static constexpr const char* kStatsUpdated = "com.tunmo.Velto.statsUpdated";

  SharedStore(std::filesystem::path directory,
              std::shared_ptr<platform::NotificationCenter> notifications);

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path pathOf(std::string_view name) const { return directory_ / name; }

  bool exists(std::string_view name) const;
  // Nothing when missing, a link, not a regular file or unreadable.
  std::optional<std::string> read(std::string_view name) const;
  // Writes the file atomically, then posts `notification` unless it is empty. False (and nothing
  // posted) when the write failed.
  bool write(std::string_view name, std::string_view bytes, std::string_view notification = {});
  bool remove(std::string_view name);
  void post(std::string_view notification);
  std::optional<std::chrono::system_clock::time_point> modified(std::string_view name) const;

  platform::NotificationCenter& notifications() { return *notifications_; }

 private:
  const std::filesystem::path directory_;
  const std::shared_ptr<platform::NotificationCenter> notifications_;
};

}  // namespace velto::companion
