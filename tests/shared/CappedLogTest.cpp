#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/system/Files.h"
#include "shared/CappedLog.h"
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

constexpr std::string_view kName = "dns-blocks.log";

class CappedLogTest : public ::testing::Test {
 protected:
  TempDirectory dir;
  std::filesystem::path log = dir / std::string(kName);
};

TEST_F(CappedLogTest, FirstAppendCreatesTheFileWithExactlyThatLine) {
  CappedLog::append(dir.path(), kName, "first|line\n", kSmall);
  EXPECT_EQ(files::readFile(log), "first|line\n");
}

TEST_F(CappedLogTest, AppendsUpToTheCapNeverRewriteTheFile) {
  CappedLog::append(dir.path(), kName, std::string(49, 'a') + "\n", kSmall);
  ino_t inode = inodeOf(log);
  CappedLog::append(dir.path(), kName, std::string(49, 'b') + "\n", kSmall);  // exactly at the cap
  EXPECT_EQ(inodeOf(log), inode);
  EXPECT_EQ(files::readFile(log)->size(), 100u);
}

TEST_F(CappedLogTest, TheAppendPastTheCapKeepsTheNewestCompleteLines) {
  std::string expected;
  for (int i = 0; i < 11; ++i) {
    std::string line = "line-" + std::to_string(i) + "\n";  // 7 or 8 bytes
    CappedLog::append(dir.path(), kName, line, {.cap = 60, .keep = 20});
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
  CappedLog::trim(dir.path(), kName, 10);  // the last 10 bytes are exactly "bbbb\ncccc\n"
  EXPECT_EQ(files::readFile(log), "cccc\n");
}

TEST_F(CappedLogTest, TrimKeepsAllBytesWhenTheyHoldNoLineFeed) {
  ASSERT_TRUE(files::writeAtomically(log, "short\n" + std::string(30, 'x')));
  CappedLog::trim(dir.path(), kName, 20);
  EXPECT_EQ(files::readFile(log), std::string(20, 'x'));
}

TEST_F(CappedLogTest, AFirstLineLongerThanTheCapIsTrimmedAtOnce) {
  // The kept bytes are the tail of that one line; the cut drops the partial line, so nothing is
  // left of it, and the next line starts a clean file.
  CappedLog::append(dir.path(), kName, std::string(150, 'x') + "\n", kSmall);
  EXPECT_EQ(files::readFile(log), "");
  CappedLog::append(dir.path(), kName, "next\n", kSmall);
  EXPECT_EQ(files::readFile(log), "next\n");
}

TEST_F(CappedLogTest, AFileThatCannotBeReadIsLeftUnchanged) {
  // A directory at the log's name can be neither read nor replaced.
  std::filesystem::create_directory(log);
  CappedLog::append(dir.path(), kName, std::string(150, 'x') + "\n", kSmall);
  CappedLog::trim(dir.path(), kName, 10);
  EXPECT_TRUE(std::filesystem::is_directory(log));
  EXPECT_EQ(files::listDirectory(dir.path()), std::vector<std::string>{"dns-blocks.log"});
}

TEST_F(CappedLogTest, ALinkPlantedAtTheNameIsReplacedNotFollowed) {
  auto victim = dir / "victim";
  ASSERT_TRUE(files::writeAtomically(victim, "secret\n"));
  ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
  CappedLog::append(dir.path(), kName, "line\n", kSmall);
  EXPECT_EQ(files::readFile(victim), "secret\n");
  EXPECT_EQ(files::readFile(log), "line\n");
}

// Runs `body` in a child process with a mount namespace of its own (in a user namespace of its own
// when the test is not root), so that it may mount a small file system. Returns the child's exit
// status, or kNoNamespace when no such namespace could be made.
constexpr int kNoNamespace = 77;

bool writeText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

template <class Body>
int inMountNamespace(Body body) {
  pid_t child = ::fork();
  if (child == 0) {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
          !writeText("/proc/self/setgroups", "deny") ||
          !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        ::_exit(kNoNamespace);
      }
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoNamespace);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A full disk cuts an append short part way through a line. The half line must not stay for the
// next record to join once there is room again ("...T08:2026-12-18T08:07:22Z|...").
TEST_F(CappedLogTest, AnAppendCutShortByAFullDiskLeavesNoTornLine) {
  auto mountPoint = dir / "small";
  std::filesystem::create_directory(mountPoint);
  auto line = [](int i) {
    std::ostringstream text;
    text << "2026-12-18T08:07:" << (10 + i % 50) << "Z|com.example.app|App|host-" << i
         << ".example.com|443|block\n";
    return text.str();
  };
  int status = inMountNamespace([&] {
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=16k,mode=0755") != 0) {
      return kNoNamespace;
    }
    const CappedLog::Limits roomy{1 << 20, 1 << 19};
    CappedLog::append(mountPoint, kName, line(0), roomy);
    // Fill every other page, so the log can only grow to the end of its own page.
    {
      std::ofstream filler(mountPoint / "filler", std::ios::binary);
      std::string block(4096, 'f');
      for (int i = 0; i < 16 && filler; ++i) filler.write(block.data(), block.size());
    }
    for (int i = 1; i < 200; ++i) CappedLog::append(mountPoint, kName, line(i), roomy);
    std::filesystem::remove(mountPoint / "filler");
    CappedLog::append(mountPoint, kName, line(1000), roomy);

    auto content = files::readFile(mountPoint / std::string(kName));
    if (!content || !content->ends_with(line(1000))) return 1;
    std::istringstream lines(*content);
    int whole = 0;
    for (std::string text; std::getline(lines, text);) {
      bool known = false;
      for (int i : {whole, 1000}) known = known || text + "\n" == line(i);
      if (!known) return 2;  // a torn or joined line
      ++whole;
    }
    // Some lines fitted before the disk was full, and some did not.
    return whole > 2 && whole < 200 ? 0 : 3;
  });
  if (status == kNoNamespace) GTEST_SKIP() << "no mount namespace can be made here";
  EXPECT_EQ(status, 0)
      << "1: the last line is missing, 2: a line is torn, 3: the disk never filled";
}

}  // namespace
}  // namespace velto::shared
