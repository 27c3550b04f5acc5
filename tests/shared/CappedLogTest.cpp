#include "shared/CappedLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Files.h"
#include "tests/support/TempDirectory.h"

namespace velto::shared {
namespace {

namespace files = platform::files;
using velto::testing::TempDirectory;

constexpr CappedLog::Limits kSmall{100, 40};

ino_t inodeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class CappedLogTest : public ::testing::Test {
 protected:
  TempDirectory dir;
  std::filesystem::path log = dir / "dns-blocks.log";
};

TEST_F(CappedLogTest, FirstAppendCreatesTheFileWithExactlyThatLine) {
  CappedLog::append(log, "first|line\n", kSmall);
  EXPECT_EQ(files::readFile(log), "first|line\n");
}

TEST_F(CappedLogTest, AppendsUpToTheCapNeverRewriteTheFile) {
  CappedLog::append(log, std::string(49, 'a') + "\n", kSmall);
  ino_t inode = inodeOf(log);
  CappedLog::append(log, std::string(49, 'b') + "\n", kSmall);  // exactly at the cap
  EXPECT_EQ(inodeOf(log), inode);
  EXPECT_EQ(files::readFile(log)->size(), 100u);
}

TEST_F(CappedLogTest, TheAppendPastTheCapKeepsTheNewestCompleteLines) {
  std::string expected;
  for (int i = 0; i < 11; ++i) {
    std::string line = "line-" + std::to_string(i) + "\n";  // 7 or 8 bytes
    CappedLog::append(log, line, {.cap = 60, .keep = 20});
    expected += line;
  }
  // 7 * 10 + 8 = 78 bytes went in; the trim at the append that passed 60 bytes kept at most 20
  // bytes starting at a line start, and later appends grew it again.
  auto content = files::readFile(log);
  ASSERT_TRUE(content);
  EXPECT_LE(content->size(), 60u);
  EXPECT_EQ(content->rfind("line-", 0), 0u);
  EXPECT_TRUE(expected.ends_with(*content));
}

TEST_F(CappedLogTest, TrimDropsTheLineThatTheCutFallsOnEvenAtALineStart) {
  ASSERT_TRUE(files::writeAtomically(log, "aaaa\nbbbb\ncccc\n"));
  CappedLog::trim(log, 10);  // the last 10 bytes are exactly "bbbb\ncccc\n"
  EXPECT_EQ(files::readFile(log), "cccc\n");
}

TEST_F(CappedLogTest, TrimKeepsAllBytesWhenTheyHoldNoLineFeed) {
  ASSERT_TRUE(files::writeAtomically(log, "short\n" + std::string(30, 'x')));
  CappedLog::trim(log, 20);
  EXPECT_EQ(files::readFile(log), std::string(20, 'x'));
}

TEST_F(CappedLogTest, AFirstLineLongerThanTheCapIsTrimmedAtOnce) {
  // The kept bytes are the tail of that one line; the cut drops the partial line, so nothing is
  // left of it, and the next line starts a clean file.
  CappedLog::append(log, std::string(150, 'x') + "\n", kSmall);
  EXPECT_EQ(files::readFile(log), "");
  CappedLog::append(log, "next\n", kSmall);
  EXPECT_EQ(files::readFile(log), "next\n");
}

TEST_F(CappedLogTest, AFileThatCannotBeReadIsLeftUnchanged) {
  // A directory at the log's name can be neither read nor replaced.
  std::filesystem::create_directory(log);
  CappedLog::append(log, std::string(150, 'x') + "\n", kSmall);
  CappedLog::trim(log, 10);
  EXPECT_TRUE(std::filesystem::is_directory(log));
  EXPECT_EQ(files::listDirectory(dir.path()), std::vector<std::string>{"dns-blocks.log"});
}

TEST_F(CappedLogTest, ALinkPlantedAtTheNameIsReplacedNotFollowed) {
  auto victim = dir / "victim";
  ASSERT_TRUE(files::writeAtomically(victim, "secret\n"));
  ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
  CappedLog::append(log, "line\n", kSmall);
  EXPECT_EQ(files::readFile(victim), "secret\n");
  EXPECT_EQ(files::readFile(log), "line\n");
}

}  // namespace
}  // namespace velto::shared
