#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/GuardedValue.h"
#include "flowsieve/rules/FilterConfig.h"
#include "platform/Dispatch.h"
#include "platform/system/Files.h"
#include "shared/FileMirror.h"
#include "shared/NotificationRegistry.h"

namespace velto::flowsieve {

// The filter settings ("filter-config.json") in memory. Loaded when created and again on every
// "filterConfigUpdated" notification, on its own serial queue.
//
//   No file:                     the default (allowAppleServices true).
//   Unreadable or undecodable:   the previous value stays (the default right after creation).
class FilterConfigMirror : public std::enable_shared_from_this<FilterConfigMirror> {
 public:
  static constexpr std::string_view kFileName = "filter-config.json";
  static constexpr std::string_view kQueueLabel = "com.tunmo.Velto.FlowSieve.configReload";
  static constexpr std::string_view kNotificationName = "com.tunmo.Velto.filterConfigUpdated";

  // Reads the file in `directory` on the calling thread, then observes the notification. `changed`,
  // when given, runs after every reload, once the new contents are in force.
  static std::shared_ptr<FilterConfigMirror> create(
      const std::shared_ptr<platform::Dispatch>& dispatch,
      std::shared_ptr<shared::NotificationRegistry> registry, platform::files::Directory directory,
      std::function<void()> changed = nullptr);

  FilterConfigMirror(const FilterConfigMirror&) = delete;
  FilterConfigMirror& operator=(const FilterConfigMirror&) = delete;

  // Any thread.
  bool allowAppleServices() const { return config_.get()->allowAppleServices; }

  // Re-reads the file and replaces the settings. Runs on the reload queue (or in create).
  void reload();

 private:
  FilterConfigMirror(const std::shared_ptr<platform::Dispatch>& dispatch,
                     std::shared_ptr<shared::NotificationRegistry> registry,
                     platform::files::Directory directory);

  const platform::files::Directory directory_;
  base::GuardedValue<FilterConfig> config_;
  shared::FileMirror fileMirror_;
};

}  // namespace velto::flowsieve
