/*
 * Exercises notifications that travel between processes as files in a channel directory watched
 * with inotify, then the command-line tool built on them, and last an in-memory fake. A post
 * touches the file named after the notification, and centers observing that channel call their
 * callbacks from a delivery thread. Each test gets a temporary channel and a Deliveries recorder
 * that counts callbacks by name and can wait for a count. To show that something was not
 * delivered, a test first lets a barrier notification pass through the same center.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/fake/FakeNotificationCenter.h"
#include "platform/linux/core/InotifyNotificationCenter.h"
#include "tests/support/Notifications.h"
#include "tests/support/ScopedUmask.h"
#include "tests/support/TempDirectory.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;
using velto::testing::ChildProcess;
using velto::testing::Deliveries;
using velto::testing::runNotify;
using velto::testing::ScopedUmask;
using velto::testing::TempDirectory;
using namespace std::chrono_literals;

constexpr auto kDeadline = velto::testing::kDeliveryDeadline;
constexpr const char* kRulesUpdated = "com.tunmo.Velto.rulesUpdated";
constexpr const char* kBarrier = "com.tunmo.Velto.test.barrier";
// A group number that no account has: nothing is added to the system's groups.
constexpr const char* kTestGroup = "47110";

// Uses lstat, so a symbolic link reports its own mode and not its target's. A missing path gives
// 0, which matches none of the expected modes. The mask keeps the setgid and sticky bits along
// with the permissions.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A file that cannot be opened reads as an empty string.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The order is whatever the directory yields, so callers here compare with at most one name.
std::vector<std::string> entriesOf(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

class NotificationCenterTest : public ::testing::Test {
 protected:
  fs::path channel() const { return dir / "notify"; }

  // Inotify delivers one watch's events in order on one thread: once the barrier, posted after
  // everything else, has arrived, every earlier delivery has arrived too.
  void observeBarrier(InotifyNotificationCenter& center) {
    // Must be called on the center under test before passBarrier, or the wait there runs into its
    // deadline.
    center.addObserver(kBarrier, deliveries.callback(kBarrier));
  }
  // Counts are totals since the test began, so a second barrier in one test needs times = 2. A
  // failed ASSERT leaves only this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void passBarrier(int times = 1) {
    ASSERT_EQ(runNotify({"post", kBarrier}, channel()), 0);
    ASSERT_TRUE(deliveries.waitFor(kBarrier, times));
  }

  TempDirectory dir;
  // As a member of the fixture it outlives the centers that are local to a test body, whose
  // threads may call into it until they are destroyed.
  Deliveries deliveries;
};

TEST_F(NotificationCenterTest, CentersInOneProcessHearEachOtherByName) {
  InotifyNotificationCenter observer(channel());
  InotifyNotificationCenter poster(channel());
  std::promise<std::string> heard;
  // A promise takes one value: a second delivery of the same name would make set_value throw.
  observer.addObserver(kRulesUpdated, [&](const std::string& name) { heard.set_value(name); });
  observer.addObserver("com.tunmo.Velto.other", deliveries.callback("other"));
  observeBarrier(observer);

  poster.post(kRulesUpdated);
  auto name = heard.get_future();
  ASSERT_EQ(name.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(name.get(), kRulesUpdated);
  ASSERT_NO_FATAL_FAILURE(passBarrier());
  // Zero means something only after the barrier; before it, a wrong delivery could still be on its
  // way.
  EXPECT_EQ(deliveries.count("other"), 0);
}

// Only root may give the channel a group that it is not a member of; otherwise the channel is its
// maker's alone.
TEST_F(NotificationCenterTest, PostCreatesTheChannelForItsGroupWhateverTheUmask) {
  // With this umask a plain mkdir would leave 0700 and a plain create 0600, so the modes expected
  // below show that posting sets them itself.
  ScopedUmask mask(077);
  auto nested = dir / "run" / "velto" / "notify";
  // Appending an empty path adds a trailing slash, so this also covers a channel path written that
  // way.
  ASSERT_TRUE(InotifyNotificationCenter::postTo(nested / "", kRulesUpdated, nullptr, kTestGroup));
  EXPECT_EQ(modeOf(dir / "run"), 0755u);
  EXPECT_EQ(modeOf(dir / "run" / "velto"), 0755u);
  EXPECT_EQ(modeOf(nested), ::geteuid() == 0 ? 02770u : 0755u);
  EXPECT_EQ(modeOf(nested / kRulesUpdated), 0660u);
  // The notification's own file is all that a post leaves behind, with no helper or temporary file
  // beside it.
  EXPECT_EQ(entriesOf(nested), std::vector<std::string>{kRulesUpdated});
}

TEST_F(NotificationCenterTest, ObservingCreatesAMissingChannel) {
  ScopedUmask mask(077);
  // No such group exists, so even root ends up with a channel that its owner alone can write, and
  // 0755 holds for whoever runs the test.
  InotifyNotificationCenter center(channel(), InotifyNotificationCenter::Role::member,
                                   "velto-test-no-such-group");
  EXPECT_EQ(modeOf(channel()), 0755u);
}

TEST_F(NotificationCenterTest, UnsafeNamesArePostedNowhere) {
  ASSERT_TRUE(fs::create_directory(channel()));
  // A name must be a single path component. The length given for "a\0b" keeps the NUL inside the
  // string, and 256 characters is one more than a Linux file name may have. At 255 the name is
  // accepted, as is "...", which is an ordinary file name.
  const std::string cases[] = {"",          ".",         "..",
                               "a/b",       "../escape", std::string("a\0b", 3),
                               "/absolute", "a/.",       std::string(256, 'n')};
  for (const auto& name : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(InotifyNotificationCenter::isValidName(name));
    EXPECT_FALSE(InotifyNotificationCenter::postTo(channel(), name));
  }
  EXPECT_TRUE(entriesOf(channel()).empty());
  EXPECT_FALSE(fs::exists(dir / "escape"));
  EXPECT_TRUE(InotifyNotificationCenter::isValidName(std::string(255, 'n')));
  EXPECT_TRUE(InotifyNotificationCenter::isValidName("..."));
}

// Something planted at a notification's name: posting neither follows nor blocks on it, and
// observers hear nothing.
TEST_F(NotificationCenterTest, PostingNeverFollowsOrOpensWhatIsPlantedAtTheName) {
  auto center = std::make_shared<InotifyNotificationCenter>(channel());
  observeBarrier(*center);
  auto victim = dir / "victim";
  // The temporary stream closes at the end of the statement, so the text is on disk before any
  // link points at it.
  std::ofstream(victim) << "secret\n";
  ::chmod(victim.c_str(), 0600);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"link-to-file", [&](const fs::path& at) { fs::create_symlink(victim, at); }},
      {"link-to-missing", [&](const fs::path& at) { fs::create_symlink(dir / "created", at); }},
      {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
      {"directory", [](const fs::path& at) { fs::create_directory(at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Observing starts before the plant, so the zero expected later covers the events of planting
    // as well as those of the refused post.
    center->addObserver(c.name, deliveries.callback(c.name));
    c.plant(channel() / c.name);
    EXPECT_FALSE(InotifyNotificationCenter::postTo(channel(), c.name));
  }

  ASSERT_NO_FATAL_FAILURE(passBarrier());
  for (const auto& c : cases) EXPECT_EQ(deliveries.count(c.name), 0) << c.name;

  // With a reader the FIFO opens for writing without blocking, but is still refused. (Observers may
  // hear that name: whoever can plant a FIFO there can post the name anyway.)
  int reader = ::open((channel() / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  // Opening a FIFO for reading with O_NONBLOCK succeeds at once even without a writer.
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(InotifyNotificationCenter::postTo(channel(), "fifo"));
  ::close(reader);

  // Neither link was followed: the existing target keeps its text and mode, and the missing one
  // was not created.
  EXPECT_EQ(contentOf(victim), "secret\n");
  EXPECT_EQ(modeOf(victim), 0600u);
  EXPECT_FALSE(fs::exists(dir / "created"));
}

// The GUI's user, a member of the channel's group, posts to programs running as root, in a channel
// that root made.
TEST_F(NotificationCenterTest, MemberOfTheGroupReachesRootObserver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a poster as another user";
  ::chmod(dir.path().c_str(), 0755);
  auto center = std::make_shared<InotifyNotificationCenter>(
      channel(), InotifyNotificationCenter::Role::keeper, kTestGroup);
  center->addObserver(kRulesUpdated, deliveries.callback(kRulesUpdated));
  auto postAsMember = [&] {
    // The child's own user and group are both 47111; the channel's group is only a supplementary
    // one, so its right to post comes from that membership alone.
    ChildProcess child(
        {"/usr/bin/setpriv", "--reuid=47111", "--regid=47111",
         std::string("--groups=") + kTestGroup, VELTO_NOTIFY_COMMAND, "post", kRulesUpdated},
        channel());
    return child.finish();
  };

  ASSERT_EQ(postAsMember(), 0);
  ASSERT_TRUE(deliveries.waitFor(kRulesUpdated, 1));
  struct stat status {};
  ASSERT_EQ(::stat((channel() / kRulesUpdated).c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 47111u);
  // New files take this group from the setgid channel directory; the poster's primary group would
  // have given 47111.
  EXPECT_EQ(status.st_gid, 47110u);
  EXPECT_EQ(status.st_mode & 07777, 0660u);

  // Root posts to the file that the member owns, and the member again after root.
  ASSERT_TRUE(InotifyNotificationCenter::postTo(channel(), kRulesUpdated));
  ASSERT_TRUE(deliveries.waitFor(kRulesUpdated, 2));
  ASSERT_EQ(postAsMember(), 0);
  ASSERT_TRUE(deliveries.waitFor(kRulesUpdated, 3));
}

// While the delivery thread is held up, more events arrive than the kernel queues: afterwards
// every observed name is delivered once, posted or not, since any of them may have been lost.
TEST_F(NotificationCenterTest, QueueOverflowDeliversEveryObservedNameOnce) {
  int limit = 0;
  // If the file cannot be read, limit stays 0 and the assertion stops the test before it floods
  // with a meaningless count.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  ASSERT_GT(limit, 0);
  InotifyNotificationCenter center(channel());
  std::promise<void> release;
  // A shared future can be waited on again. The gate's callback runs twice, and its second wait
  // returns at once because the value is already set.
  auto released = release.get_future().share();
  center.addObserver("gate", [&, released](const std::string& name) {
    deliveries.record(name);
    released.wait();
  });
  for (const char* name : {"a", "b", "never-posted"}) {
    center.addObserver(name, deliveries.callback(name));
  }

  // Waiting for the first delivery makes sure the delivery thread sits in the gate's callback, so
  // nothing drains the queue during the flood.
  center.post("gate");
  ASSERT_TRUE(deliveries.waitFor("gate", 1));
  // Alternating names, so the kernel cannot merge neighbouring events.
  for (int i = 0; i <= limit; ++i) center.post(i % 2 == 0 ? "a" : "b");
  // The loop made limit + 1 posts, more than the queue can hold, before the delivery thread is let
  // go.
  release.set_value();

  // This name has no post behind it, so only the handling of the overflow can deliver it. The
  // gate's second delivery has the same cause.
  ASSERT_TRUE(deliveries.waitFor("never-posted", 1));
  ASSERT_TRUE(deliveries.waitFor("gate", 2));
  EXPECT_EQ(deliveries.count("a"), 1);
  EXPECT_EQ(deliveries.count("b"), 1);
}

TEST_F(NotificationCenterTest, CenterMayBeReleasedFromItsOwnCallback) {
  auto center = std::make_shared<InotifyNotificationCenter>(channel());
  std::mutex lock;
  // After center.reset() below, this is the last reference, and the callback is what gives it up.
  std::shared_ptr<InotifyNotificationCenter> owner = center;
  std::promise<void> released;
  center->addObserver(kRulesUpdated, [&](const std::string&) {
    std::shared_ptr<InotifyNotificationCenter> last;
    {
      std::lock_guard guard(lock);
      last = std::move(owner);
    }
    // The destructor runs here, on the delivery thread, so it must not wait for that thread to
    // end. The running callback also has to stay alive beyond it, since the next line reaches
    // released through the captures.
    last.reset();
    released.set_value();
  });
  center.reset();

  ASSERT_TRUE(InotifyNotificationCenter::postTo(channel(), kRulesUpdated));
  EXPECT_EQ(released.get_future().wait_for(kDeadline), std::future_status::ready);
}

TEST_F(NotificationCenterTest, ChannelDirectoryComesFromTheEnvironment) {
  const char* saved = std::getenv("VELTO_NOTIFY_DIR");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  std::string previous = saved ? saved : "";
  ::setenv("VELTO_NOTIFY_DIR", "/tmp/elsewhere", 1);
  EXPECT_EQ(InotifyNotificationCenter::channelDirectory(), fs::path("/tmp/elsewhere"));
  ::setenv("VELTO_NOTIFY_DIR", "", 1);
  // An empty value counts as unset and gives the default directory.
  EXPECT_EQ(InotifyNotificationCenter::channelDirectory(), fs::path("/run/velto/notify"));
  ::unsetenv("VELTO_NOTIFY_DIR");
  EXPECT_EQ(InotifyNotificationCenter::channelDirectory(), fs::path("/run/velto/notify"));
  // If the variable was not set before, the unsetenv above has already restored that state.
  if (saved) ::setenv("VELTO_NOTIFY_DIR", previous.c_str(), 1);
}

class NotifyCommandTest : public NotificationCenterTest {};

TEST_F(NotifyCommandTest, WaitPrintsTheNameOnTheFirstDelivery) {
  ChildProcess waiter({VELTO_NOTIFY_COMMAND, "wait", kRulesUpdated, "--timeout", "30"}, channel());
  ASSERT_TRUE(waiter.started());
  // The waiter's watch may not be in place yet: post again until it answers.
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    // Each round posts once and gives the waiter 50 ms to print. Posts that come before its watch
    // are lost to it, and the extra ones do no harm because it ends at its first delivery.
    ASSERT_TRUE(InotifyNotificationCenter::postTo(channel(), kRulesUpdated));
    answered = waiter.outputReady(50ms);
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(waiter.finish(), 0);
  EXPECT_EQ(waiter.output, std::string(kRulesUpdated) + "\n");
}

TEST_F(NotifyCommandTest, WaitEndsWithStatusOneWhenTheTimeoutPasses) {
  // The timeout takes fractions of a second. Status 1 with no output tells a timeout from a
  // delivery, which prints the name and ends with 0.
  ChildProcess waiter({VELTO_NOTIFY_COMMAND, "wait", kRulesUpdated, "--timeout", "0.05"},
                      channel());
  EXPECT_EQ(waiter.finish(), 1);
  EXPECT_EQ(waiter.output, "");
}

TEST_F(NotifyCommandTest, PostFailsWhenThePathIsNotADirectory) {
  // Status 1 stands for a post that failed, as against 2 for a command line that was wrong.
  std::ofstream(channel()) << "a file";
  EXPECT_EQ(runNotify({"post", kRulesUpdated}, channel()), 1);
}

TEST_F(NotifyCommandTest, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::string> cases[] = {
      {},
      {"post"},
      {"wait"},
      {"shout", kRulesUpdated},
      {"post", ""},
      {"post", "a/b"},
      {"post", ".."},
      {"post", kRulesUpdated, "extra"},
      {"wait", kRulesUpdated, "--timeout"},
      {"wait", kRulesUpdated, "--timeout", "soon"},
      {"wait", kRulesUpdated, "--timeout", "-1"},
      {"wait", kRulesUpdated, "--timeout", "nan"},
      {"wait", kRulesUpdated, "--later", "1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(runNotify(args, channel()), 2);
  }
  // The arguments are checked before anything touches the disk, so not even the channel directory
  // was made.
  EXPECT_FALSE(fs::exists(channel()));
}

// The fake calls back inside post, in the order of registration, so a test using it can check
// results on the next line without waiting.
TEST(FakeNotificationCenterTest, PostCallsTheCallbacksOfThatNameAtOnce) {
  FakeNotificationCenter center;
  std::vector<std::string> calls;
  center.addObserver("a", [&](const std::string& name) { calls.push_back("1:" + name); });
  center.addObserver("a", [&](const std::string& name) { calls.push_back("2:" + name); });
  center.addObserver("b", [&](const std::string& name) { calls.push_back("3:" + name); });

  center.post("a");
  EXPECT_THAT(calls, ::testing::ElementsAre("1:a", "2:a"));
  center.post("c");
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(center.registrationCountForTesting("a"), 2u);
  EXPECT_EQ(center.registrationCountForTesting("c"), 0u);
  // A post is counted even when nobody observes the name.
  EXPECT_EQ(center.postCountForTesting("c"), 1u);
}

}  // namespace
}  // namespace velto::platform
