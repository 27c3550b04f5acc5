/*
 * Checks access to the notification channel with real users and groups, and that a center recovers
 * when the channel vanishes. A center in the keeper role owns the channel's state: it sets mode
 * and group, and removes entries that would block a post. The first fixture starts such a keeper,
 * runs shell commands as a group member or an outsider, then looks at the files, deliveries and
 * log lines that result. The watch tests at the end remove, move or obstruct the directory, and
 * expect observers to be served once it is back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Logger.h"
#include "platform/linux/core/InotifyNotificationCenter.h"
#include "tests/support/Notifications.h"
#include "tests/support/ScopedUmask.h"
#include "tests/support/TempDirectory.h"

// Who may create, replace and block notification names, and how the channel is kept and watched
// again. The cases with other users run as root and act as them with setpriv; the group is a
// number that no account has, so nothing is added to the system's groups.
namespace velto::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velto::testing::ChildProcess;
using velto::testing::Deliveries;
using velto::testing::ScopedUmask;
using velto::testing::TempDirectory;
using Role = InotifyNotificationCenter::Role;

constexpr gid_t kGroup = 47110;
constexpr uid_t kMember = 47111;
constexpr uid_t kOtherMember = 47112;
// The group goes to the keeper and to setpriv as text; a number works for both without an entry in
// the group database.
const std::string kGroupName = std::to_string(kGroup);

constexpr const char* kRules = "com.tunmo.Velto.rulesUpdated";
constexpr const char* kAnswered = "com.tunmo.Velto.promptAnswered";
constexpr const char* kBlocklist = "com.tunmo.Velto.blocklistUpdated";
constexpr const char* kConfig = "com.tunmo.Velto.filterConfigUpdated";
constexpr const char* kRequested = "com.tunmo.Velto.promptRequested";

// Does not follow links. For a missing path the fields are all zero, so st_uid reads as root:
// check the mode or type as well before relying on the owner.
struct stat statusOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) status.st_mode = 0;
  return status;
}

mode_t modeOf(const fs::path& path) { return statusOf(path).st_mode & 07777; }

std::vector<std::string> entriesOf(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  // Directory iteration has no fixed order; sorting makes the result comparable with a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// The primary group equals the user number, so access to the channel comes only from the
// supplementary group, and files show whether they took the channel's group or the poster's.
std::vector<std::string> asMember(uid_t uid) {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
          "--groups=" + kGroupName};
}

// With its groups cleared, this user gets just what the channel's permissions grant to others.
const std::vector<std::string> kAsOutsider{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};

class NotificationChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies below can count on being
    // root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    // Other users reach the channel through the test's directory.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }

  NotificationChannelTest() {
    // Installed in the constructor and removed in the destructor, so the earlier sink comes back
    // even when SetUp skips the test. Centers can log from their delivery thread while the test
    // reads, hence the lock.
    previous_ = Logger::setSink([this](const LogRecord& record) {
      std::lock_guard guard(lock_);
      if (record.category == "notifications") logged_.push_back(record.message);
    });
  }
  ~NotificationChannelTest() override { Logger::setSink(previous_); }

  fs::path channel() const { return dir / "notify"; }

  // Runs a shell command as the user that `prefix` names, with its standard error in `output`.
  int runAs(const std::vector<std::string>& prefix, const std::string& command,
            std::string* output = nullptr) {
    std::vector<std::string> argv = prefix;
    // The braces put the whole command under the redirection. Without them "umask 077; post" would
    // redirect the last part only. The shell needs the semicolon before the closing brace.
    argv.insert(argv.end(), {"/bin/sh", "-c", "{ " + command + "; } 2>&1"});
    ChildProcess child(argv, channel());
    // -1 means the child did not start, which no exit status can be mistaken for.
    int status = child.started() ? child.finish() : -1;
    if (output != nullptr) *output = child.output;
    return status;
  }

  // Only builds the command text; runAs executes it under the chosen user.
  std::string post(const std::string& name) {
    return std::string(VELTO_NOTIFY_COMMAND) + " post " + name;
  }
  // The path goes into shell commands unquoted, so it must hold no blanks or shell characters.
  std::string at(const std::string& name) const { return (channel() / name).string(); }

  // Observes all five names, so a test can wait for any of them without registering it first. The
  // caller owns the center and has to keep it alive for as long as it expects deliveries or
  // clearing.
  std::unique_ptr<InotifyNotificationCenter> keeper(const std::string& group = kGroupName) {
    auto center = std::make_unique<InotifyNotificationCenter>(channel(), Role::keeper, group);
    for (const char* name : {kRules, kAnswered, kBlocklist, kConfig, kRequested}) {
      center->addObserver(name, deliveries.callback(name));
    }
    return center;
  }

  // Returns copies taken under the lock, so the caller can go through them while a center goes on
  // logging.
  std::vector<std::string> logged(const std::string& part) {
    std::lock_guard guard(lock_);
    std::vector<std::string> found;
    for (const auto& line : logged_) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  TempDirectory dir;
  Deliveries deliveries;

 private:
  LogSink previous_;
  std::mutex lock_;
  std::vector<std::string> logged_;
};

TEST_F(NotificationChannelTest, KeeperMakesAChannelOnlyRootAndTheGroupCanWrite) {
  ScopedUmask mask(077);
  auto nested = dir / "run" / "velto" / "notify";
  InotifyNotificationCenter center(nested, Role::keeper, kGroupName);
  EXPECT_EQ(modeOf(dir / "run"), 0755u);
  EXPECT_EQ(modeOf(dir / "run" / "velto"), 0755u);
  // Full access for root and the group, none for others, and the setgid bit so that new files take
  // the channel's group.
  EXPECT_EQ(modeOf(nested), 02770u);
  EXPECT_EQ(statusOf(nested).st_uid, 0u);
  EXPECT_EQ(statusOf(nested).st_gid, kGroup);

  center.post(kRules);
  // The umask of 077 would have reduced a plainly created file to 0600, which would shut the group
  // out.
  EXPECT_EQ(modeOf(nested / kRules), 0660u);
  EXPECT_EQ(statusOf(nested / kRules).st_gid, kGroup);
}

TEST_F(NotificationChannelTest, OutsiderCanNeitherCreateNorReplaceNorBlockAName) {
  auto center = keeper();
  center->post(kRules);
  ASSERT_TRUE(deliveries.waitFor(kRules, 1));

  struct Attempt {
    const char* what;
    std::string command;
  };
  // In the replace case the outsider can make its own file beside the channel, so the command gets
  // as far as mv and has to fail there, at the channel itself.
  const Attempt attempts[] = {
      {"post a new name", post(kConfig)},
      {"post an existing name", post(kRules)},
      {"create a file", ": > " + at(kBlocklist)},
      {"make a FIFO", "mkfifo " + at(kAnswered)},
      {"make a link", "ln -s /etc/passwd " + at(kRequested)},
      {"make a directory", "mkdir " + at(kConfig)},
      {"remove a name", "rm -f " + at(kRules)},
      {"replace a name", ": > " + (dir / "mine").string() + " && mv -f " + (dir / "mine").string() +
                             " " + at(kRules)},
      {"take its write access", "chmod 0600 " + at(kRules)},
  };
  ::chmod(dir.path().c_str(), 01777);  // the outsider may make files beside the channel
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.what);
    EXPECT_NE(runAs(kAsOutsider, attempt.command), 0);
  }
  std::string output;
  EXPECT_EQ(runAs(kAsOutsider, post(kRules), &output), 1);
  EXPECT_THAT(output, HasSubstr("could not post " + std::string(kRules)));

  // None of the attempts left a trace: the one name is still a regular file with its old mode, and
  // a member can still post it.
  EXPECT_EQ(entriesOf(channel()), std::vector<std::string>{kRules});
  EXPECT_TRUE(S_ISREG(statusOf(channel() / kRules).st_mode));
  EXPECT_EQ(modeOf(channel() / kRules), 0660u);
  EXPECT_EQ(runAs(asMember(kMember), post(kRules)), 0);
  EXPECT_TRUE(deliveries.waitFor(kRules, 2));
}

// Whatever the poster's umask, a name one member created is one every member can post.
TEST_F(NotificationChannelTest, MembersPostNamesThatOtherMembersCreated) {
  auto center = keeper();
  ASSERT_EQ(runAs(asMember(kMember), "umask 077; " + post(kRules)), 0);
  ASSERT_TRUE(deliveries.waitFor(kRules, 1));
  auto file = statusOf(channel() / kRules);
  EXPECT_EQ(file.st_uid, kMember);
  EXPECT_EQ(file.st_gid, kGroup);
  EXPECT_EQ(file.st_mode & 07777, 0660u);

  EXPECT_EQ(runAs(asMember(kOtherMember), "umask 077; " + post(kRules)), 0);
  EXPECT_TRUE(deliveries.waitFor(kRules, 2));
  center->post(kRules);
  EXPECT_TRUE(deliveries.waitFor(kRules, 3));
  // The keeper found nothing to clear, so files made by members under a strict umask were postable
  // from the start.
  EXPECT_TRUE(logged("Cleared").empty());
}

// A channel from before (mode 01777) where an outsider squatted names: the keeper takes it back
// at start, clears every name that would block a post without touching anything outside, and
// members' posts are heard again.
TEST_F(NotificationChannelTest, KeeperTakesBackASquattedChannelAtStart) {
  ASSERT_TRUE(fs::create_directory(channel()));
  // World-writable with the sticky bit: anybody may add names, but only the owner of an entry, the
  // directory's owner or root may remove it.
  ASSERT_EQ(::chmod(channel().c_str(), 01777), 0);
  auto victim = dir / "victim";
  std::ofstream(victim) << "secret\n";
  // Each command leaves a different obstacle: a private file, a FIFO, a directory with contents, a
  // link to a file outside, and a file with the outsider's default mode.
  const std::string squats[] = {
      "umask 077; : > " + at(kRules),
      "mkfifo " + at(kAnswered),
      "mkdir -p " + at(kBlocklist) + "/deeper && : > " + at(kBlocklist) + "/deeper/file",
      "ln -s " + victim.string() + " " + at(kConfig),
      ": > " + at("com.tunmo.Velto.statsUpdated"),  // a file that group members cannot write
  };
  for (const auto& squat : squats) ASSERT_EQ(runAs(kAsOutsider, squat), 0) << squat;
  // Binding a Unix socket creates an entry at its path, and closing the socket does not remove it,
  // so this squats one more name.
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zero-filled and one byte is left out of the copy, so the path stays
  // terminated.
  std::strncpy(address.sun_path, at(kRequested).c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(listener);
  // A name that a member could post is kept.
  std::ofstream(channel() / "kept");
  ASSERT_EQ(::chown((channel() / "kept").c_str(), kMember, kGroup), 0);
  ASSERT_EQ(::chmod((channel() / "kept").c_str(), 0660), 0);

  auto center = keeper();
  EXPECT_EQ(modeOf(channel()), 02770u);
  EXPECT_EQ(statusOf(channel()).st_gid, kGroup);
  EXPECT_EQ(entriesOf(channel()), std::vector<std::string>{"kept"});
  // The five squats and the socket make six; "kept" is not among them.
  EXPECT_EQ(logged("Cleared").size(), 6u);
  EXPECT_EQ(logged("Mended").size(), 1u);
  std::ifstream in(victim);
  // The link was removed without following it, so the file it pointed to keeps its text.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret\n");

  for (const char* name : {kRules, kAnswered, kBlocklist, kConfig, kRequested}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(runAs(asMember(kMember), post(name)), 0);
    EXPECT_TRUE(deliveries.waitFor(name, 1));
  }
}

// A member's name that later stops being postable is cleared at once, and its observers hear it
// (a post may have failed meanwhile).
TEST_F(NotificationChannelTest, KeeperClearsANameThatTurnsBlockingWhileItRuns) {
  auto center = keeper();
  ASSERT_EQ(runAs(asMember(kMember), post(kRules)), 0);
  ASSERT_TRUE(deliveries.waitFor(kRules, 1));
  struct Change {
    const char* what;
    std::string command;
    const char* name;
  };
  // The three changes reach the directory in different ways: a change of attributes, a creation,
  // and a move from outside. The keeper has to notice each of them.
  const Change changes[] = {
      {"write access taken", "chmod 0600 " + at(kRules), kRules},
      {"a FIFO made", "mkfifo " + at(kAnswered), kAnswered},
      {"a link moved in",
       "ln -s /etc/passwd " + (dir / "link").string() + " && mv " + (dir / "link").string() + " " +
           at(kConfig),
       kConfig},
  };
  ::chmod(dir.path().c_str(), 01777);
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    // kRules has already been heard once, so counts are taken relative to this. The clearing adds
    // one delivery and the other member's post a second.
    int before = deliveries.count(change.name);
    ASSERT_EQ(runAs(asMember(kMember), change.command), 0);
    ASSERT_TRUE(deliveries.waitFor(change.name, before + 1));
    // symlink_status looks at the entry itself. A plain exists would follow the link to
    // /etc/passwd and describe that file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(channel() / change.name)));
    EXPECT_EQ(runAs(asMember(kOtherMember), post(change.name)), 0);
    EXPECT_TRUE(deliveries.waitFor(change.name, before + 2));
  }
}

TEST_F(NotificationChannelTest, WithoutTheGroupOnlyRootPosts) {
  ASSERT_TRUE(fs::create_directory(channel()));
  ASSERT_EQ(::chmod(channel().c_str(), 01777), 0);
  auto center = keeper("velto-test-no-such-group");
  // The old 01777 is narrowed to 0755: with no group to hand the channel to, write access is left
  // to root alone.
  EXPECT_EQ(modeOf(channel()), 0755u);
  auto lines = logged("Only root can post");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("until the group velto-test-no-such-group exists"));

  std::string output;
  EXPECT_EQ(runAs(asMember(kMember), post(kRules), &output), 1);
  EXPECT_THAT(output, HasSubstr("Permission denied"));
  // This center runs as root in the test's own process, so its post goes through where the
  // member's was refused.
  center->post(kRules);
  EXPECT_TRUE(deliveries.waitFor(kRules, 1));
}

TEST_F(NotificationChannelTest, FailedPostIsLoggedOncePerNameUntilOneSucceeds) {
  InotifyNotificationCenter member(channel(), Role::member, kGroupName);
  // A FIFO makes the post fail, and a center in the member role leaves it where it is, so the
  // second post fails too. The two failures give one log line.
  ASSERT_EQ(::mkfifo((channel() / kRules).c_str(), 0660), 0);
  member.post(kRules);
  member.post(kRules);
  ASSERT_EQ(logged("Could not post").size(), 1u);
  EXPECT_THAT(logged("Could not post")[0], HasSubstr(kRules));

  fs::remove(channel() / kRules);
  // This post succeeds and so ends the silence for kRules: its next failure is logged again. The
  // failure of kConfig in between is counted for its own name, which makes two lines, and kRules
  // then makes three.
  member.post(kRules);
  ASSERT_EQ(::mkfifo((channel() / kConfig).c_str(), 0660), 0);
  member.post(kConfig);
  ASSERT_EQ(logged("Could not post").size(), 2u);
  fs::remove(channel() / kRules);
  ASSERT_EQ(::mkfifo((channel() / kRules).c_str(), 0660), 0);
  member.post(kRules);
  EXPECT_EQ(logged("Could not post").size(), 3u);

  // A keeper clears what blocks its own post and posts.
  auto center = keeper();
  // The keeper may have cleared the FIFO already when it started; remove just returns false for a
  // path that is gone.
  fs::remove(channel() / kRules);
  ASSERT_EQ(::mkfifo((channel() / kRules).c_str(), 0660), 0);
  // Read after the keeper started, so deliveries from its earlier clearing are not mistaken for
  // the post below.
  int before = deliveries.count(kRules);
  center->post(kRules);
  EXPECT_TRUE(deliveries.waitFor(kRules, before + 1));
  EXPECT_TRUE(S_ISREG(statusOf(channel() / kRules).st_mode));
  // Still three: the keeper removed the FIFO and posted, so there was no failure to log.
  EXPECT_EQ(logged("Could not post").size(), 3u);
}

// The channel goes away while a center runs and comes back: the center watches it again and
// delivers every observed name once, since posts may have been missed meanwhile. The channel comes
// back only once the center has seen it go.
TEST(NotificationChannelWatchTest, ChannelMadeAgainIsWatchedAgain) {
  using Step = std::function<void(const fs::path& top, const fs::path& channel)>;
  struct Case {
    const char* what;
    Step remove;
    Step make;
  };
  const Step makeIt = [](const fs::path&, const fs::path& channel) {
    fs::create_directories(channel);
  };
  const Case cases[] = {
      {"removed", [](const fs::path&, const fs::path& channel) { fs::remove(channel); }, makeIt},
      {"removed with its parents",
       [](const fs::path& top, const fs::path&) { fs::remove_all(top / "run"); }, makeIt},
      {"moved away",
       [](const fs::path& top, const fs::path& channel) { fs::rename(channel, top / "old"); },
       makeIt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDirectory top;
    auto channel = top / "run" / "velto" / "notify";
    fs::create_directories(channel);
    Deliveries deliveries;
    InotifyNotificationCenter center(channel);
    center.addObserver(kRules, deliveries.callback(kRules));
    center.addObserver("never-posted", deliveries.callback("never-posted"));

    // Taken while the directory exists: afterwards its inode can no longer be looked up by path,
    // and waitUntilGone needs both values to tell when the old watch has ended.
    auto inode = statusOf(channel).st_ino;
    auto watches = velto::testing::inotifyWatches(::getpid(), inode);
    ASSERT_FALSE(watches.empty());
    c.remove(top.path(), channel);
    // A moved directory keeps its inode, so its watch does not end by itself as it does after a
    // removal. This case posts in the old place instead of waiting for the watch to go.
    if (fs::exists(top / "old")) {
      ASSERT_TRUE(InotifyNotificationCenter::postTo(top / "old", kRules));
    } else {
      ASSERT_TRUE(velto::testing::waitUntilGone(::getpid(), inode, watches));
    }
    c.make(top.path(), channel);
    // Nobody posts this name, so its delivery shows that the center has found the new channel.
    ASSERT_TRUE(deliveries.waitFor("never-posted", 1));
    int before = deliveries.count(kRules);
    ASSERT_TRUE(InotifyNotificationCenter::postTo(channel, kRules));
    EXPECT_TRUE(deliveries.waitFor(kRules, before + 1));
    // One return of the channel means one round of deliveries, and the ordinary post after it adds
    // nothing to other names.
    EXPECT_EQ(deliveries.count("never-posted"), 1);
  }
}

// A keeper makes the channel again as soon as it goes.
TEST(NotificationChannelWatchTest, KeeperMakesARemovedChannelAgain) {
  TempDirectory top;
  auto channel = top / "notify";
  Deliveries deliveries;
  // The group does not exist, so the channel gets 0755 whoever runs the test, and root is not
  // needed.
  InotifyNotificationCenter center(channel, Role::keeper, "velto-test-no-such-group");
  center.addObserver("never-posted", deliveries.callback("never-posted"));
  center.addObserver(kRules, deliveries.callback(kRules));
  fs::remove_all(channel);
  // The test never makes the directory again itself, so this delivery also proves that the keeper
  // did.
  ASSERT_TRUE(deliveries.waitFor("never-posted", 1));
  EXPECT_EQ(modeOf(channel), 0755u);
  ASSERT_TRUE(InotifyNotificationCenter::postTo(channel, kRules));
  EXPECT_TRUE(deliveries.waitFor(kRules, 1));
}

// A channel that cannot be made yet (a file stands in its way) is watched once it is made.
TEST(NotificationChannelWatchTest, ChannelThatCannotBeMadeYetIsWatchedOnceMade) {
  TempDirectory top;
  // A regular file named run means that run/velto/notify cannot be created below it. The center
  // has to be constructed all the same and take observers.
  std::ofstream(top / "run") << "in the way";
  auto channel = top / "run" / "velto" / "notify";
  Deliveries deliveries;
  InotifyNotificationCenter center(channel);
  center.addObserver(kRules, deliveries.callback(kRules));
  ASSERT_FALSE(fs::exists(channel));
  fs::remove(top / "run");
  // This makes the parents, the channel and the file in one go, so the delivery must come even if
  // the file is written before the center's new watch is in place.
  ASSERT_TRUE(InotifyNotificationCenter::postTo(channel, kRules));
  EXPECT_TRUE(deliveries.waitFor(kRules, 1));
}

}  // namespace
}  // namespace velto::platform
