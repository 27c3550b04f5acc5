#include "shared/SharedDirectory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "platform/MainBundle.h"
#include "tests/support/TempDirectory.h"

namespace velto::shared {
namespace {

using velto::testing::TempDirectory;

// Sets VELTO_SHARED_DIR and the bundle identifier for one test and restores both after it.
class SharedDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv(SharedDirectory::kEnvironmentVariable)) saved_ = value;
    bundle_ = platform::MainBundle::identifier();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv(SharedDirectory::kEnvironmentVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(SharedDirectory::kEnvironmentVariable);
    }
    platform::MainBundle::setIdentifier(bundle_.value_or(""));
  }
  TempDirectory dir;

 private:
  std::optional<std::string> saved_;
  std::optional<std::string> bundle_;
};

TEST_F(SharedDirectoryTest, DefaultsToTheBuiltInPath) {
  ::unsetenv(SharedDirectory::kEnvironmentVariable);
  platform::MainBundle::setIdentifier("com.tunmo.velto.NameSieve");
  EXPECT_EQ(SharedDirectory::url(), "/Users/Shared/Velto");
}

TEST_F(SharedDirectoryTest, TheProgramsNeverCreateTheDirectory) {
  auto missing = dir / "Velto";
  ::setenv(SharedDirectory::kEnvironmentVariable, missing.c_str(), 1);
  for (const char* bundle : {"com.tunmo.velto.FlowSieve", "com.tunmo.velto.NameSieve", ""}) {
    platform::MainBundle::setIdentifier(bundle);
    EXPECT_EQ(SharedDirectory::url(), missing);
    EXPECT_FALSE(std::filesystem::exists(missing)) << bundle;
  }
}

TEST_F(SharedDirectoryTest, TheGUICreatesAMissingDirectoryWithMode0755) {
  auto missing = dir / "Users" / "Shared" / "Velto";
  ::setenv(SharedDirectory::kEnvironmentVariable, missing.c_str(), 1);
  platform::MainBundle::setIdentifier("com.tunmo.velto");
  EXPECT_EQ(SharedDirectory::url(), missing);
  struct stat st {};
  ASSERT_EQ(::stat(missing.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace velto::shared
