#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fake/FakeNotificationCenter.h"
#include "platform/fake/VirtualDispatch.h"
#include "platform/system/Files.h"
#include "shared/NotificationRegistry.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/VirtualServices.h"

namespace velto::flowsieve {

// A mirror's surroundings: a temporary shared directory, an in-process notification center and
// virtual dispatch, so a reload runs exactly when the test runs the queues.
class MirrorTest : public ::testing::Test, protected velto::testing::VirtualServices {
 protected:
  // The shapes a file can take, for tables of reload cases.
  struct FileState {
    enum Kind { missing, content, unreadable } kind = missing;
    std::string bytes;
  };
  static FileState file(std::string bytes) { return {FileState::content, std::move(bytes)}; }
  static FileState missingFile() { return {FileState::missing, {}}; }
  static FileState unreadableFile() { return {FileState::unreadable, {}}; }

  void put(std::string_view name, const FileState& state) {
    auto path = dir / std::string(name);
    std::filesystem::remove_all(path);
    if (state.kind == FileState::content) {
      ASSERT_TRUE(platform::files::writeAtomically(path, state.bytes));
    } else if (state.kind == FileState::unreadable) {
      // Something exists at the name but cannot be read as a file.
      ASSERT_TRUE(std::filesystem::create_directory(path));
    }
  }

  // Posts the notification as the GUI would, and runs the reload it queues.
  void notify(std::string_view name) {
    registry->post(std::string(name));
    dispatch->runUntilIdle();
  }

  testing::TempDirectory dir;
};

}  // namespace velto::flowsieve
