/*
 * Checks the file helpers against a real temporary directory: atomic writes, appends to existing
 * files, bounded reads, listing, removal and directory creation. Setup and verification go mostly
 * through plain streams and system calls, so a helper is not judged by another that shares its
 * mistakes. The later tests hold a Directory object and address files in it by name while the path
 * to it is moved, replaced or removed. Names in listings are sorted before comparison where there
 * can be several, since directory order is not defined.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/system/Files.h"
#include "tests/support/TempDirectory.h"

namespace velto::platform::files {
namespace {

using velto::testing::TempDirectory;

// Reads through a stream, which follows links and has no size limit, unlike readFile. A missing
// file gives an empty string, so it cannot be told from an empty one.
std::string contentOf(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file with default permissions. The temporary stream is closed at the
// end of the statement, so the content is there for the next call.
void writePlain(const Path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class FilesTest : public ::testing::Test {
 protected:
  TempDirectory dir;
  Path victim() const { return dir / "victim"; }
  Path link() const { return dir / "link"; }
  // A failed ASSERT in here returns from this helper alone; the calling test goes on.
  void plantLink() {
    writePlain(victim(), "secret\n");
    ASSERT_EQ(::symlink(victim().c_str(), link().c_str()), 0);
  }
};

TEST_F(FilesTest, WriteAtomicallyReplacesContentAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(writeAtomically(dir / "stats.json", "first"));
  ASSERT_TRUE(writeAtomically(dir / "stats.json", "second"));
  EXPECT_EQ(readFile(dir / "stats.json"), "second");
  // The name was written twice, so a temporary file left beside the target by either write would
  // show up as a second entry.
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"stats.json"});
  struct stat st {};
  ASSERT_EQ(::stat((dir / "stats.json").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions, so none of those may be
  // set either.
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the directory's group reads it, others do not";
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
  // The failures arise at different points: the parent is missing, the parent is not a directory,
  // or the target itself cannot be replaced by a file.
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
    // Uses the same error object that has just been filled, so a success has to reset it. Writing
    // empty content leaves "plain" an ordinary file, which the second case needs.
    EXPECT_TRUE(writeAtomically(dir / "plain", "", error));
    EXPECT_FALSE(error);
  }
}

TEST_F(FilesTest, LinksAtTheNameAreNeverFollowed) {
  plantLink();
  EXPECT_EQ(readFile(link()), std::nullopt);
  // Appending is refused at the open, so nothing reaches the file behind the link.
  auto appended = appendToExisting(link(), "injected\n");
  EXPECT_FALSE(appended.opened);
  EXPECT_EQ(contentOf(victim()), "secret\n");

  // The rename replaces the link itself.
  ASSERT_TRUE(writeAtomically(link(), "own\n"));
  EXPECT_EQ(contentOf(victim()), "secret\n");
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link that was still there and report the
  // victim as a regular file.
  ASSERT_EQ(::lstat(link().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(link()), "own\n");
}

TEST_F(FilesTest, FifoAtTheNameNeitherBlocksNorCountsAsAFile) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a blocking
  // open would hang the test.
  EXPECT_EQ(readFile(dir / "fifo"), std::nullopt);
  EXPECT_FALSE(appendToExisting(dir / "fifo", "x").opened);
}

TEST_F(FilesTest, AppendReportsTheEndBeforeTheWriteAndNeverCreates) {
  // A missing log is reported through opened, and the file must still be absent afterwards.
  EXPECT_FALSE(appendToExisting(dir / "log", "line\n").opened);
  EXPECT_FALSE(files::exists(dir / "log"));

  writePlain(dir / "log", "abc\n");
  auto appended = appendToExisting(dir / "log", "defg\n");
  EXPECT_TRUE(appended.opened);
  EXPECT_TRUE(appended.written);
  // "abc\n" is four bytes, so the new line begins at offset 4. The old content already ends in a
  // newline and none is added.
  EXPECT_EQ(appended.endBefore, 4u);
  EXPECT_EQ(contentOf(dir / "log"), "abc\ndefg\n");
}

TEST_F(FilesTest, FilesOverTheReadLimitAreUnreadable) {
  writePlain(dir / "list", "0123456789");
  // The limit is inclusive: ten bytes pass with a limit of 10 and are refused whole with 9, not
  // cut short.
  EXPECT_EQ(readFile(dir / "list", 10), "0123456789");
  EXPECT_EQ(readFile(dir / "list", 9), std::nullopt);

  // A sparse 2 TiB file is refused before anything is allocated or read.
  auto huge = dir / "hosts-blocklist.txt";
  writePlain(huge, "");
  // Shifting 1 by 41 gives 2 TiB. Resizing sets the length without writing data, so the test needs
  // no such space where the file system supports sparse files.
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
  // Five minutes leave room for a slow run and coarse timestamps, yet a date converted from the
  // wrong epoch would fall far outside.
  EXPECT_LT(std::chrono::abs(*date - std::chrono::system_clock::now()), std::chrono::minutes(5));
  EXPECT_EQ(modificationDate(dir / "none"), std::nullopt);

  EXPECT_TRUE(removeItem(dir / "a"));
  // Removing a name that is no longer there counts as a failure.
  EXPECT_FALSE(removeItem(dir / "a"));
  EXPECT_FALSE(files::exists(dir / "a"));
}

TEST_F(FilesTest, CreateDirectoriesSetsTheModeRegardlessOfUmask) {
  // This mask would cut 0755 down to 0700, so the mode has to be set explicitly. The umask belongs
  // to the whole process and is put back before the checks.
  mode_t previous = ::umask(077);
  EXPECT_TRUE(createDirectories(dir / "x" / "y", 0755));
  ::umask(previous);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "x" / "y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A directory that exists already is a success, so callers may repeat the call.
  EXPECT_TRUE(createDirectories(dir / "x" / "y", 0755));
}

// The directory is reached once; swapping a component of its path for a link afterwards (which
// whoever owns the parent may do) sends nothing elsewhere.
TEST_F(FilesTest, AHeldDirectoryIgnoresLaterChangesToItsPath) {
  auto shared = dir / "shared";
  auto moved = dir / "moved";
  auto victim = dir / "victim-dir";
  std::filesystem::create_directory(shared);
  std::filesystem::create_directory(victim);
  writePlain(victim / "prompt-1.json", "{}");
  Directory held(shared);
  // This write reaches the directory while the path still leads to it. What follows depends on
  // held staying with that directory.
  ASSERT_TRUE(writeAtomically(held, "first", "1"));

  std::filesystem::rename(shared, moved);
  // From here the path "shared" leads to the victim directory, while the directory held was opened
  // on is now called "moved".
  std::filesystem::create_directory_symlink(victim, shared);
  EXPECT_TRUE(writeAtomically(held, "second", "2"));
  // False because the held directory has no such file. Resolving the path again would have found
  // and deleted the victim's.
  EXPECT_FALSE(removeItem(held, "prompt-1.json"));
  EXPECT_EQ(readFile(moved / "second"), "2");
  EXPECT_FALSE(std::filesystem::exists(victim / "second"));
  EXPECT_TRUE(std::filesystem::exists(victim / "prompt-1.json"));
  auto names = listDirectory(held);
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"first", "second"}));
}

TEST_F(FilesTest, ARemovedDirectoryIsFoundAgainAtItsPath) {
  auto shared = dir / "shared";
  std::filesystem::create_directory(shared);
  Directory held(shared);
  ASSERT_TRUE(writeAtomically(held, "a", "1"));
  std::filesystem::remove_all(shared);
  // The write fails while the directory is gone and must not create it. Once the path exists
  // again, the same object works without being rebuilt.
  EXPECT_FALSE(writeAtomically(held, "a", "2"));
  std::filesystem::create_directory(shared);
  EXPECT_TRUE(writeAtomically(held, "a", "3"));
  EXPECT_EQ(readFile(shared / "a"), "3");
}

TEST_F(FilesTest, NamesAreOneComponent) {
  Directory held(dir.path());
  // The empty name and the dots stand for no entry of their own, and the others contain a
  // separator. "../x" would otherwise land in the parent directory, which the last check looks at.
  for (std::string_view name : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_FALSE(writeAtomically(held, name, "x")) << name;
    EXPECT_FALSE(readFile(held, name)) << name;
    EXPECT_FALSE(removeItem(held, name)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "x"));
}

// What the programs write is for the GUI's user, who reads it through the directory's group; no
// other user reads prompts (which program connects where) or the logs.
TEST_F(FilesTest, FilesGetTheDirectorysGroupAndNoAccessForOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory another group";
  // chown takes a numeric group that need not exist in the system's group database.
  constexpr gid_t kGuiGroup = 4242;
  ASSERT_EQ(::chown(dir.path().c_str(), 0, kGuiGroup), 0);
  auto statOf = [](const Path& path) {
    struct stat st {};
    // EXPECT is used because ASSERT cannot return from a function that has a result; on failure
    // the zeroed struct is returned.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st;
  };
  ASSERT_TRUE(writeAtomically(dir / "prompt-1.json", "{}"));
  EXPECT_EQ(statOf(dir / "prompt-1.json").st_gid, kGuiGroup);
  EXPECT_EQ(statOf(dir / "prompt-1.json").st_mode & 07777, 0640u);

  // A log written before, readable by everyone, is mended at its next append.
  writePlain(dir / "recent-connections.log", "old\n");
  ::chmod((dir / "recent-connections.log").c_str(), 0644);
  // Puts the log in group 0, so finding the directory's group after the append shows that the
  // append changed it.
  ASSERT_EQ(::chown((dir / "recent-connections.log").c_str(), 0, 0), 0);
  ASSERT_TRUE(appendToExisting(dir / "recent-connections.log", "new\n").written);
  EXPECT_EQ(statOf(dir / "recent-connections.log").st_gid, kGuiGroup);
  EXPECT_EQ(statOf(dir / "recent-connections.log").st_mode & 07777, 0640u);
  EXPECT_EQ(contentOf(dir / "recent-connections.log"), "old\nnew\n");
}

// A line torn earlier (a crash, or a full disk that could not be cut back) is not joined by the
// next one.
TEST_F(FilesTest, AnAppendAfterATornLineStartsALineOfItsOwn) {
  // The last byte is not a newline, so the append has to write one first. The torn piece stays as
  // a line of its own and the new record remains whole.
  writePlain(dir / "log", "whole\n2026-12-18T08:");
  ASSERT_TRUE(appendToExisting(dir / "log", "2026-12-18T08:07:22Z|a\n").written);
  EXPECT_EQ(contentOf(dir / "log"), "whole\n2026-12-18T08:\n2026-12-18T08:07:22Z|a\n");
}

}  // namespace
}  // namespace velto::platform::files
