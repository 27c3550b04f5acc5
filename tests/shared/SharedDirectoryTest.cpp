#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/MainBundle.h"
#include "shared/SharedDirectory.h"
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

constexpr uid_t kNobody = 65534;

// A link on the way to the shared directory that a user other than root owns could send root's
// writes and deletions into any directory: the programs refuse such a path at start, with the
// reason. Links of root's (and of the program's own user) are followed.
TEST_F(SharedDirectoryTest, OpenRefusesPathsThatAnotherUserCanRedirect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant links owned by another user";
  namespace fs = std::filesystem;
  // Root's own directory, which nobody may enter: what a planted link would aim at.
  auto secret = dir / "secret";
  fs::create_directory(secret);
  ::chmod(secret.c_str(), 0700);
  std::ofstream(secret / "prompt-keep.json") << "{}";
  auto real = dir / "real";
  fs::create_directory(real);
  auto owned = [](const fs::path& link, uid_t uid) {
    EXPECT_EQ(::lchown(link.c_str(), uid, uid), 0);
  };
  fs::create_directory_symlink(secret, dir / "nobodys-link");
  owned(dir / "nobodys-link", kNobody);
  fs::create_directory_symlink(dir.path(), dir / "nobodys-parent");
  owned(dir / "nobodys-parent", kNobody);
  fs::create_directory_symlink(real, dir / "roots-link");
  auto open = dir / "open-to-all";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  fs::create_directory(open / "Velto");
  auto sticky = dir / "sticky";
  fs::create_directory(sticky);
  ::chmod(sticky.c_str(), 01777);
  fs::create_directory(sticky / "Velto");
  std::ofstream(dir / "file") << "";

  struct Case {
    fs::path path;
    std::string unsafe;  // empty when the directory may be used
  };
  const Case cases[] = {
      {dir / "nobodys-link",
       (dir / "nobodys-link").string() + " is a symbolic link owned by user 65534"},
      {dir / "nobodys-parent" / "secret",
       (dir / "nobodys-parent").string() + " is a symbolic link owned by user 65534"},
      {open / "Velto", open.string() + " is writable by every user"},
      {dir / "file", (dir / "file").string() + " is not a directory"},
      {dir / "roots-link", ""},
      {sticky / "Velto", ""},
      {dir / "missing", ""},
      {dir / "missing" / "deeper", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ::setenv(SharedDirectory::kEnvironmentVariable, c.path.c_str(), 1);
    auto opened = SharedDirectory::open();
    if (c.unsafe.empty()) {
      EXPECT_EQ(opened.unsafe, std::nullopt);
      continue;
    }
    ASSERT_TRUE(opened.unsafe);
    EXPECT_NE(opened.unsafe->find(c.unsafe), std::string::npos) << *opened.unsafe;
    EXPECT_NE(opened.unsafe->find(SharedDirectory::kEnvironmentVariable), std::string::npos);
    // Nothing reaches the directory behind the link, whatever a component still asks.
    EXPECT_FALSE(platform::files::writeAtomically(opened.directory, "filter-stats.json", "{}"));
    EXPECT_FALSE(platform::files::removeItem(opened.directory, "prompt-keep.json"));
  }
  EXPECT_TRUE(fs::exists(secret / "prompt-keep.json"));
  EXPECT_FALSE(fs::exists(secret / "filter-stats.json"));

  ::setenv(SharedDirectory::kEnvironmentVariable, (dir / "roots-link").c_str(), 1);
  EXPECT_TRUE(platform::files::writeAtomically(SharedDirectory::open().directory, "a", "b"));
  EXPECT_TRUE(fs::exists(real / "a"));
}

}  // namespace
}  // namespace velto::shared
