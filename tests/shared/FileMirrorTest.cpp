/*
 * Tests a file mirror that reloads when a notification says its file changed, and the guarded
 * value that such a mirror publishes its contents through. A post goes through the registry to the
 * mirror's handler, which queues a reload; the reload reads the file and swaps in a new value. The
 * fixture uses a dispatch that runs queued work inside runUntilIdle, so tests can count waiting
 * tasks exactly between a post and its reload. A Probe shared between test and mirror carries the
 * reload count out and lets a test act in the middle of a reload. The final test uses a real queue
 * and a second process, so it waits on the Probe instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/GuardedValue.h"
#include "platform/fake/FakeNotificationCenter.h"
#include "platform/fake/VirtualDispatch.h"
#include "platform/linux/core/AsioDispatch.h"
#include "platform/linux/core/InotifyNotificationCenter.h"
#include "shared/FileMirror.h"
#include "tests/support/Notifications.h"
#include "tests/support/TempDirectory.h"

namespace velto::shared {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLabel = "com.tunmo.velto.test.reload";
constexpr const char* kUpdated = "com.tunmo.Velto.textUpdated";

// The stream is a temporary that is flushed and closed at the end of the statement, so the text is
// in the file before a caller goes on to post.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A mirror of a text file, as short as the real mirrors are: a missing file keeps the previous
// text. It notes, for the tests, how its reloads went.
class TextMirror : public std::enable_shared_from_this<TextMirror> {
 public:
  // Owned jointly by test and mirror. The counters are atomic because on a real queue reload()
  // runs on another thread than the test that reads them.
  struct Probe {
    std::shared_ptr<platform::FakeNotificationCenter> center;  // may be null
    std::atomic<int> reloads{0};
    std::atomic<std::size_t> registrationsAtFirstReload{0};
    std::mutex lock;
    std::condition_variable reloaded;
    std::function<void()> duringReload;  // runs inside each reload when set
  };

  // Construction and start are separate steps because start() calls shared_from_this(), which
  // throws until a shared_ptr owns the object; the constructor therefore cannot do it. The private
  // constructor also rules out make_shared.
  static std::shared_ptr<TextMirror> create(const std::shared_ptr<platform::Dispatch>& dispatch,
                                            std::shared_ptr<NotificationRegistry> registry,
                                            fs::path path, std::shared_ptr<Probe> probe) {
    auto mirror = std::shared_ptr<TextMirror>(
        new TextMirror(dispatch, std::move(registry), std::move(path), std::move(probe)));
    mirror->start();
    return mirror;
  }

  // The tests that reset their mirror rely on FileMirror not keeping this strong reference; if it
  // did, the owner would live on and go on reloading.
  void start() { fileMirror.start(shared_from_this(), &TextMirror::reload); }
  void stop() { fileMirror.stop(); }

  // Returns a copy, made before the temporary pointer from get() goes away, so the result stays
  // valid across a later reload.
  std::string text() const { return *text_.get(); }

  FileMirror fileMirror;

 private:
  TextMirror(const std::shared_ptr<platform::Dispatch>& dispatch,
             std::shared_ptr<NotificationRegistry> registry, fs::path path,
             std::shared_ptr<Probe> probe)
      : fileMirror(dispatch, std::move(registry), kLabel, kUpdated),
        path_(std::move(path)),
        probe_(std::move(probe)) {}

  // The hook runs before the file is opened, so text that the hook writes is read by this same
  // reload. The count goes up last, after the text is set: whoever sees the new count also sees
  // the new text.
  void reload() {
    // The count is still zero here only during the first reload, as it is raised at the end.
    if (probe_->reloads == 0 && probe_->center) {
      probe_->registrationsAtFirstReload = probe_->center->registrationCountForTesting(kUpdated);
    }
    if (probe_->duringReload) probe_->duringReload();
    std::ifstream in(path_, std::ios::binary);
    if (in) text_.set(std::string(std::istreambuf_iterator<char>(in), {}));
    // Raising the count under the lock keeps a waiter from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard guard(probe_->lock);
    ++probe_->reloads;
    probe_->reloaded.notify_all();
  }

  const fs::path path_;
  const std::shared_ptr<Probe> probe_;
  base::GuardedValue<std::string> text_;
};

class FileMirrorTest : public ::testing::Test {
 protected:
  // Members are initialized before this body runs, so the directory and probe exist, and the file
  // is in place before a test makes its mirror.
  FileMirrorTest() {
    probe->center = center;
    writeText(file(), "first");
  }

  fs::path file() const { return dir / "text.txt"; }
  std::shared_ptr<TextMirror> makeMirror() {
    return TextMirror::create(dispatch, registry, file(), probe);
  }

  testing::TempDirectory dir;
  std::shared_ptr<platform::VirtualDispatch> dispatch =
      std::make_shared<platform::VirtualDispatch>();
  std::shared_ptr<platform::FakeNotificationCenter> center =
      std::make_shared<platform::FakeNotificationCenter>();
  // Must stay below center, since members are initialized in the order of declaration and this one
  // copies that pointer.
  std::shared_ptr<NotificationRegistry> registry = std::make_shared<NotificationRegistry>(center);
  std::shared_ptr<TextMirror::Probe> probe = std::make_shared<TextMirror::Probe>();
};

TEST_F(FileMirrorTest, StartReadsTheFileOnTheCallingThreadBeforeObserving) {
  auto mirror = makeMirror();
  EXPECT_EQ(mirror->text(), "first");
  EXPECT_EQ(probe->reloads, 1);
  // Zero registrations during the first read and one afterwards show the order: read first, then
  // observe.
  EXPECT_EQ(probe->registrationsAtFirstReload, 0u);
  EXPECT_EQ(center->registrationCountForTesting(kUpdated), 1u);
  EXPECT_TRUE(mirror->fileMirror.isStarted());
  EXPECT_EQ(mirror->fileMirror.reloadQueue()->label(), kLabel);
  // Nothing is waiting and runUntilIdle was never called, so the one reload ran inside start()
  // itself.
  EXPECT_EQ(dispatch->pendingTaskCountForTesting(), 0u);
}

TEST_F(FileMirrorTest, NotificationsWhileAReloadWaitsJoinIt) {
  auto mirror = makeMirror();
  writeText(file(), "second");
  for (int i = 0; i < 10'000; ++i) registry->post(kUpdated);
  // The handler only queues, and only once: the waiting reload will read the newest file.
  EXPECT_EQ(mirror->text(), "first");
  EXPECT_EQ(dispatch->pendingTaskCountForTesting(), 1u);

  dispatch->runUntilIdle();
  EXPECT_EQ(mirror->text(), "second");
  // One reload from start() plus one for all 10,000 posts.
  EXPECT_EQ(probe->reloads, 2);

  // Once that reload has started, the next notification queues the next one.
  writeText(file(), "third");
  registry->post(kUpdated);
  dispatch->runUntilIdle();
  EXPECT_EQ(mirror->text(), "third");
  EXPECT_EQ(probe->reloads, 3);
}

// A flood that goes on while a reload runs leaves exactly one more reload behind it, which reads
// the version the flood announced.
TEST_F(FileMirrorTest, AFloodDuringAReloadLeavesOneReloadWaiting) {
  auto mirror = makeMirror();
  registry->post(kUpdated);
  int flooded = 0;
  // Set after makeMirror(), so the reload inside start() does not run it. It floods during the
  // second reload and returns at once in the third, which gives three reloads in total.
  probe->duringReload = [&] {
    if (flooded++ > 0) return;
    writeText(file(), "flooded");
    for (int i = 0; i < 10'000; ++i) registry->post(kUpdated);
    // The reload now running is not part of this count; the one task is its successor.
    EXPECT_EQ(dispatch->pendingTaskCountForTesting(), 1u);
  };
  dispatch->runUntilIdle();
  EXPECT_EQ(probe->reloads, 3);
  EXPECT_EQ(mirror->text(), "flooded");
  EXPECT_EQ(dispatch->pendingTaskCountForTesting(), 0u);
}

TEST_F(FileMirrorTest, StopRemovesTheRegistrationAndStartRestoresIt) {
  auto mirror = makeMirror();
  mirror->stop();
  EXPECT_FALSE(mirror->fileMirror.isStarted());
  registry->post(kUpdated);
  EXPECT_EQ(dispatch->pendingTaskCountForTesting(), 0u);

  writeText(file(), "second");
  mirror->start();
  // The new text is there without runUntilIdle, so a restart reads on the calling thread just as
  // the first start does.
  EXPECT_EQ(mirror->text(), "second");
  registry->post(kUpdated);
  EXPECT_EQ(dispatch->pendingTaskCountForTesting(), 1u);
  EXPECT_EQ(center->registrationCountForTesting(kUpdated), 1u);
}

TEST_F(FileMirrorTest, StartingTwiceReadsAndObservesOnce) {
  auto mirror = makeMirror();
  mirror->start();
  // A second start() that read again would make this 2.
  EXPECT_EQ(probe->reloads, 1);
  registry->post(kUpdated);
  EXPECT_EQ(dispatch->pendingTaskCountForTesting(), 1u);
}

TEST_F(FileMirrorTest, NothingHappensOnceTheOwnerIsGone) {
  auto mirror = makeMirror();
  // This reload is already queued when the owner goes, so the queued task itself has to cope with
  // a missing owner.
  registry->post(kUpdated);
  mirror.reset();
  dispatch->runUntilIdle();
  EXPECT_EQ(probe->reloads, 1);

  registry->post(kUpdated);
  EXPECT_EQ(dispatch->pendingTaskCountForTesting(), 0u);
  // Both posts reached the center, so the reload is absent because no handler was left and not
  // because a post got lost.
  EXPECT_EQ(center->postCountForTesting(kUpdated), 2u);
}

TEST_F(FileMirrorTest, OtherObserversOfTheNameStayWhenAMirrorGoes) {
  auto kept = makeMirror();
  auto gone = makeMirror();
  gone.reset();
  registry->post(kUpdated);
  // One task, from the mirror that is left.
  EXPECT_EQ(dispatch->pendingTaskCountForTesting(), 1u);
}

TEST(GuardedValueTest, ReadersKeepTheValueTheyGotAcrossAReplacement) {
  base::GuardedValue<std::vector<int>> value;
  EXPECT_TRUE(value.get()->empty());
  value.set(std::vector<int>{1, 2});
  auto held = value.get();
  value.set(std::vector<int>{3});
  EXPECT_EQ(*held, (std::vector<int>{1, 2}));
  EXPECT_EQ(*value.get(), std::vector<int>{3});
}

TEST(GuardedValueTest, ConcurrentReadersSeeWholeValues) {
  // Starts with eight zeros and not empty, because the readers call front() at once.
  base::GuardedValue<std::vector<int>> value(std::make_shared<const std::vector<int>>(8, 0));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto seen = value.get();
        // Each version holds eight equal numbers, so an element that differs from the first one
        // would mean a mix of two versions.
        for (int element : *seen) torn += element != seen->front();
      }
    });
  }
  for (int version = 1; version <= 2000; ++version) value.set(std::vector<int>(8, version));
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(value.get()->front(), 2000);
}

// The whole road on real parts: another process posts, the system-wide center delivers, the
// reload runs on a real queue.
TEST(FileMirrorSystemTest, PostFromAnotherProcessReloadsOnTheReloadQueue) {
  testing::TempDirectory dir;
  auto channel = dir / "notify";
  auto file = dir / "text.txt";
  writeText(file, "first");
  auto dispatch = std::make_shared<platform::AsioDispatch>(2);
  auto registry = std::make_shared<NotificationRegistry>(
      std::make_shared<platform::InotifyNotificationCenter>(channel));
  auto probe = std::make_shared<TextMirror::Probe>();
  // The mirror is already observing when create() returns, so the other process cannot post too
  // early.
  auto mirror = TextMirror::create(dispatch, registry, file, probe);

  writeText(file, "second");
  ASSERT_EQ(testing::runNotify({"post", kUpdated}, channel), 0);
  std::unique_lock guard(probe->lock);
  // The condition is tested before the first sleep, so a reload that finished earlier still
  // counts. Two is the read in start() plus the one that the post caused.
  ASSERT_TRUE(probe->reloaded.wait_for(guard, testing::kDeliveryDeadline,
                                       [&] { return probe->reloads >= 2; }));
  EXPECT_EQ(mirror->text(), "second");
}

}  // namespace
}  // namespace velto::shared
