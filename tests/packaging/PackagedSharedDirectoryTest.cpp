#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/system/Files.h"
#include "shared/SharedDirectory.h"
#include "tests/support/TempDirectory.h"

// The shared directory as the package's tmpfiles.d entry makes it: the daemons accept it, what
// they write there the GUI's users (the entry's group) read and nobody else does, and what those
// users write the daemons read.
namespace velto {
namespace {

using velto::testing::TempDirectory;

constexpr uid_t kNobody = 65534;

struct Entry {
  mode_t mode = 0;
  std::string user;
  std::string group;
};

// The "d /var/lib/velto MODE USER GROUP -" line of the shipped tmpfiles.d file.
std::optional<Entry> sharedDirectoryEntry() {
  std::ifstream file(VELTO_SOURCE_DIR "/packaging/tmpfiles.d/velto.conf");
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string type, path, mode;
    Entry entry;
    fields >> type >> path >> mode >> entry.user >> entry.group;
    if (type != "d" || path != "/var/lib/velto") continue;
    entry.mode = static_cast<mode_t>(std::stoul(mode, nullptr, 8));
    return entry;
  }
  return std::nullopt;
}

// The group's id here, or an unused one standing in for it (the group of a machine without the
// package).
gid_t groupId(const std::string& name) {
  if (const group* known = ::getgrnam(name.c_str())) return known->gr_gid;
  gid_t spare = 61999;
  while (::getgrgid(spare)) --spare;
  return spare;
}

// Runs `action` in a child process as user nobody with `groups` as its only groups; its result.
bool asNobody(const std::vector<gid_t>& groups, const std::function<bool()>& action) {
  pid_t child = ::fork();
  if (child == 0) {
    bool switched = ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(kNobody) == 0 &&
                    ::setuid(kNobody) == 0;
    ::_exit(switched && action() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(PackagedSharedDirectoryTest, TheDaemonsAcceptItAndOnlyTheGroupSharesItsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory its owner and group";
  auto entry = sharedDirectoryEntry();
  ASSERT_TRUE(entry) << "no d /var/lib/velto line in packaging/tmpfiles.d/velto.conf";
  EXPECT_EQ(entry->user, "root");
  gid_t gid = groupId(entry->group);

  TempDirectory root;
  auto path = root / "var/lib/velto";
  std::filesystem::create_directories(path);
  for (auto parent = path.parent_path(); parent != root.path().parent_path();
       parent = parent.parent_path())
    ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  ASSERT_EQ(::chown(path.c_str(), 0, gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), entry->mode), 0);

  ::setenv(shared::SharedDirectory::kEnvironmentVariable, path.c_str(), 1);
  auto opened = shared::SharedDirectory::open();
  ::unsetenv(shared::SharedDirectory::kEnvironmentVariable);
  ASSERT_FALSE(opened.unsafe) << *opened.unsafe;

  // A daemon's statistics: the group reads them, others do not.
  ASSERT_TRUE(platform::files::writeAtomically(opened.directory, "dns-stats.json", "{}"));
  struct stat written {};
  ASSERT_EQ(::stat((path / "dns-stats.json").c_str(), &written), 0);
  EXPECT_EQ(written.st_mode & 07777, platform::files::kFileMode);
  EXPECT_EQ(written.st_gid, gid);
  auto readStats = [&] { return ::open((path / "dns-stats.json").c_str(), O_RDONLY) >= 0; };
  auto writeRules = [&] {
    int fd = ::open((path / "rules.json").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    return fd >= 0 && ::write(fd, "{}", 2) == 2 && ::close(fd) == 0;
  };
  EXPECT_TRUE(asNobody({gid}, readStats));
  EXPECT_FALSE(asNobody({}, readStats));
  EXPECT_FALSE(asNobody({}, writeRules));
  EXPECT_FALSE(std::filesystem::exists(path / "rules.json"));

  // The GUI's rules: written by a member, in the directory's group, read by the daemon.
  ASSERT_TRUE(asNobody({gid}, writeRules));
  struct stat rules {};
  ASSERT_EQ(::stat((path / "rules.json").c_str(), &rules), 0);
  EXPECT_EQ(rules.st_gid, gid);
  EXPECT_EQ(platform::files::readFile(opened.directory, "rules.json"),
            std::optional<std::string>("{}"));
}

}  // namespace
}  // namespace velto
