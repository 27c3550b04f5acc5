#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/Files.h"
#include "tests/support/TempDirectory.h"

namespace velto::platform::files {
namespace {

using velto::testing::TempDirectory;

std::string contentOf(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writePlain(const Path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class FilesTest : public ::testing::Test {
 protected:
  TempDirectory dir;
  Path victim() const { return dir / "victim"; }
  Path link() const { return dir / "link"; }
  void plantLink() {
    writePlain(victim(), "secret\n");
    ASSERT_EQ(::symlink(victim().c_str(), link().c_str()), 0);
  }
};

TEST_F(FilesTest, WriteAtomicallyReplacesContentAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(writeAtomically(dir / "stats.json", "first"));
  ASSERT_TRUE(writeAtomically(dir / "stats.json", "second"));
  EXPECT_EQ(readFile(dir / "stats.json"), "second");
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"stats.json"});
  struct stat st {};
  ASSERT_EQ(::stat((dir / "stats.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FilesTest, WriteIntoMissingDirectoryFails) {
  EXPECT_FALSE(writeAtomically(dir / "missing" / "file", "x"));
  EXPECT_FALSE(files::exists(dir / "missing"));
}

TEST_F(FilesTest, AFailedWriteSaysWhyAndASuccessfulOneClearsTheReason) {
  writePlain(dir / "plain", "");
  ASSERT_EQ(::mkdir((dir / "taken").c_str(), 0755), 0);
  struct Case {
    const char* name;
    Path path;
    std::errc reason;
  };
  const Case cases[] = {
      {"missing directory", dir / "missing" / "file", std::errc::no_such_file_or_directory},
      {"a file for a directory", dir / "plain" / "file", std::errc::not_a_directory},
      {"a directory at the name", dir / "taken", std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    EXPECT_FALSE(writeAtomically(c.path, "x", error));
    EXPECT_EQ(error, c.reason);
    auto names = listDirectory(dir.path()).value_or(std::vector<std::string>{});
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"plain", "taken"}));  // no temporary file left
    EXPECT_TRUE(writeAtomically(dir / "plain", "", error));
    EXPECT_FALSE(error);
  }
}

TEST_F(FilesTest, LinksAtTheNameAreNeverFollowed) {
  plantLink();
  EXPECT_EQ(readFile(link()), std::nullopt);
  auto appended = appendToExisting(link(), "injected\n");
  EXPECT_FALSE(appended.opened);
  EXPECT_EQ(contentOf(victim()), "secret\n");

  // The rename replaces the link itself.
  ASSERT_TRUE(writeAtomically(link(), "own\n"));
  EXPECT_EQ(contentOf(victim()), "secret\n");
  struct stat st {};
  ASSERT_EQ(::lstat(link().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(link()), "own\n");
}

TEST_F(FilesTest, FifoAtTheNameNeitherBlocksNorCountsAsAFile) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  EXPECT_EQ(readFile(dir / "fifo"), std::nullopt);
  EXPECT_FALSE(appendToExisting(dir / "fifo", "x").opened);
}

TEST_F(FilesTest, AppendReportsTheEndBeforeTheWriteAndNeverCreates) {
  EXPECT_FALSE(appendToExisting(dir / "log", "line\n").opened);
  EXPECT_FALSE(files::exists(dir / "log"));

  writePlain(dir / "log", "abc\n");
  auto appended = appendToExisting(dir / "log", "defg\n");
  EXPECT_TRUE(appended.opened);
  EXPECT_TRUE(appended.written);
  EXPECT_EQ(appended.endBefore, 4u);
  EXPECT_EQ(contentOf(dir / "log"), "abc\ndefg\n");
}

TEST_F(FilesTest, FilesOverTheReadLimitAreUnreadable) {
  writePlain(dir / "list", "0123456789");
  EXPECT_EQ(readFile(dir / "list", 10), "0123456789");
  EXPECT_EQ(readFile(dir / "list", 9), std::nullopt);

  // A sparse 2 TiB file is refused before anything is allocated or read.
  auto huge = dir / "hosts-blocklist.txt";
  writePlain(huge, "");
  std::filesystem::resize_file(huge, 1ull << 41);
  EXPECT_EQ(readFile(huge), std::nullopt);
}

TEST_F(FilesTest, ListRemoveAndDates) {
  writePlain(dir / "a", "");
  writePlain(dir / "b", "");
  auto names = listDirectory(dir.path());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(listDirectory(dir / "none"), std::nullopt);

  auto date = modificationDate(dir / "a");
  ASSERT_TRUE(date);
  EXPECT_LT(std::chrono::abs(*date - std::chrono::system_clock::now()), std::chrono::minutes(5));
  EXPECT_EQ(modificationDate(dir / "none"), std::nullopt);

  EXPECT_TRUE(removeItem(dir / "a"));
  EXPECT_FALSE(removeItem(dir / "a"));
  EXPECT_FALSE(files::exists(dir / "a"));
}

TEST_F(FilesTest, CreateDirectoriesSetsTheModeRegardlessOfUmask) {
  mode_t previous = ::umask(077);
  EXPECT_TRUE(createDirectories(dir / "x" / "y", 0755));
  ::umask(previous);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "x" / "y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(createDirectories(dir / "x" / "y", 0755));
}

}  // namespace
}  // namespace velto::platform::files
