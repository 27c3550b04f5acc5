/*
 * Checks blocklist matching and loading: first the name matching on hand-made host sets, then the
 * mirror itself on real files in a temporary directory. A typical test writes a hosts file, calls
 * reload, and compares the host set, the match result and the last log record. The log also serves
 * as the signal that a reload set off by a notification has finished, so tests wait on records
 * rather than sleep. The final test swaps the fake notification centre for an inotify one and
 * posts from a child process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "namesieve/lists/BlocklistMirror.h"
#include "platform/Logger.h"
#include "platform/fake/FakeNotificationCenter.h"
#include "platform/linux/core/AsioDispatch.h"
#include "platform/linux/core/InotifyNotificationCenter.h"

// POSIX leaves this declaration to the program; the last test copies the list for its child
// process.
extern char** environ;

namespace velto::namesieve {
namespace {

namespace fs = std::filesystem;
using platform::LogLevel;
using platform::LogRecord;

// An upper bound, not a delay: the wait ends as soon as the records are there, so only a failing
// test takes this long.
constexpr auto kDeadline = std::chrono::seconds(10);

// Entries go into the set as written, without the trimming and lower-casing of a file load, so
// they are spelled as a load would leave them.
struct Case {
  std::vector<std::string> entries;
  std::string query;
  bool blocked;
};

TEST(BlocklistMirrorIsBlockedTest, ParentWalkTrailingDotsAndOneLabelEntries) {
  const std::vector<Case> cases = {
      {{"b.c"}, "b.c", true},
      {{"b.c"}, "B.C", true},
      {{"b.c"}, "b.c.", true},
      {{"b.c"}, "b.c...", true},
      {{"b.c"}, "a.b.c", true},
      {{"b.c"}, "z.a.b.c", true},
      {{"b.c"}, "xb.c", false},
      {{"b.c"}, "c", false},
      {{"b.c"}, "", false},
      {{"b.c"}, "...", false},
      // Nearest parent first, down to two labels: a three-label entry blocks what is below it.
      {{"a.b.c"}, "y.z.a.b.c", true},
      {{"a.b.c"}, "b.c", false},
      {{"c"}, "c", true},
      {{"c"}, "C.", true},
      {{"c"}, "b.c", false},
      // Empty labels: the exact test takes the name as it is, the walk drops them.
      {{"x..b.c"}, "x..b.c", true},
      {{"b.c"}, "x..b.c", true},
      {{"a.b.c"}, "x.a..b.c", true},
      {{"b.c"}, ".b.c", false},
      {{".b.c"}, ".b.c", true},
      // Lines that can never match a query.
      {{"t.d."}, "t.d.", false},
      {{"t.d."}, "x.t.d", false},
      {{"0.0.0.0 h.e"}, "h.e", false},
      {{"0.0.0.0 h.e"}, "x.h.e", false},
      // Upper case anywhere in a long name, next to the characters just outside A-Z.
      {{"abcdefghijklmnopqrstuvwxyz.b.c"}, "ABCDEFGHIJKLMNOPQRSTUVWXYZ.B.C", true},
      {{"@[`{.abcdefgh.b.c"}, "@[`{.abcdefgZ.b.c", false},
      {{"@[`{.abcdefgz.b.c"}, "@[`{.abcdefgZ.b.c", true},
      {{"\xC3\xA4pfel.de"}, "\xC3\x84PFEL.DE", true},
      {{"\xC3\xA4pfel.de"}, "Shop.\xC3\x84pfel.de", true},
      {{}, "b.c", false},
      // Deep names: every parent is still tested, the farthest ones too.
      {{"j.k"}, "a.b.c.d.e.f.g.h.i.j.k", true},
      {{"b.c.d.e.f.g.h.i.j.k"}, "a.b.c.d.e.f.g.h.i.j.k", true},
      {{"k"}, "a.b.c.d.e.f.g.h.i.j.k", false},
  };
  for (const auto& c : cases) {
    HostSet hosts;
    for (const auto& entry : c.entries) hosts.insert(entry);
    EXPECT_EQ(BlocklistMirror::isBlocked(c.query, hosts), c.blocked)
        << "query \"" << c.query << "\" with " << (c.entries.empty() ? "" : c.entries[0]);
  }
}

// Log records of the blocklist's logger, for waiting on a reload with a deadline.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, so it must be uninstalled before the object goes.
    // Records of other categories are dropped, which lets tests count reloads by counting records.
    previous_ = platform::Logger::setSink([this](const LogRecord& record) {
      if (record.category != BlocklistMirror::kLogCategory) return;
      {
        std::lock_guard guard(lock_);
        records_.push_back(record);
      }
      // Notified after the lock is released, so a woken waiter does not block on it straight away.
      changed_.notify_all();
    });
  }
  ~LogCapture() { platform::Logger::setSink(previous_); }

  std::vector<LogRecord> records() const {
    // Returns a copy made under the lock, since a reload may log from another thread while the
    // test reads.
    std::lock_guard guard(lock_);
    return records_;
  }

  // Waits until `count` records have arrived; false when the deadline passes first.
  bool waitForCount(std::size_t count) {
    std::unique_lock guard(lock_);
    // The count runs from construction, not from this call: after one record from start, waiting
    // for the next reload means asking for 2. Records that arrived earlier satisfy the predicate
    // at once.
    return changed_.wait_for(guard, kDeadline, [&] { return records_.size() >= count; });
  }

 private:
  platform::LogSink previous_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<LogRecord> records_;
};

// Member order matters here: log comes first so that capture starts before the mirror exists and
// ends after the other members are destroyed, and mirror comes last because its initializer uses
// dispatch, registry and directory.
class BlocklistMirrorTest : public ::testing::Test {
 protected:
  static fs::path makeTemporaryDirectory() {
    std::string pattern = (fs::path(::testing::TempDir()) / "blocklist-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the mutable string. ADD_FAILURE is used
    // because a fatal assertion cannot stand in a function that returns a value.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    return pattern;
  }

  void TearDown() override {
    // The fixture lets go of its mirror before the files it reads are deleted.
    mirror.reset();
    fs::remove_all(directory);
  }

  std::shared_ptr<BlocklistMirror> makeMirror(
      std::shared_ptr<shared::NotificationRegistry> registry) {
    return BlocklistMirror::create(dispatch, std::move(registry), directory);
  }

  void write(std::string_view fileName, std::string_view content) {
    // An earlier step may have left a directory or a symbolic link here; opening a link would
    // write through to its target. The temporary stream closes at the end of the statement, so the
    // content is complete before a reload.
    fs::remove_all(directory / fileName);
    std::ofstream(directory / fileName, std::ios::binary) << content;
  }

  void expectLast(LogLevel level, const std::string& message) {
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, level);
    EXPECT_EQ(records.back().subsystem, "com.tunmo.velto.NameSieve");
    EXPECT_EQ(records.back().category, "blocklist");
    EXPECT_EQ(records.back().message, message);
  }

  bool blocked(const std::string& name) {
    return BlocklistMirror::isBlocked(name, *mirror->hosts());
  }

  LogCapture log;
  const fs::path directory = makeTemporaryDirectory();
  std::shared_ptr<platform::Dispatch> dispatch = std::make_shared<platform::AsioDispatch>(2);
  std::shared_ptr<platform::FakeNotificationCenter> center =
      std::make_shared<platform::FakeNotificationCenter>();
  std::shared_ptr<shared::NotificationRegistry> registry =
      std::make_shared<shared::NotificationRegistry>(center);
  std::shared_ptr<BlocklistMirror> mirror = makeMirror(registry);
};

TEST_F(BlocklistMirrorTest, ConstructionReadsNothing) {
  write(BlocklistMirror::kHostsFileName, "b.c\n");
  EXPECT_TRUE(mirror->hosts()->empty());
  // The mirror was built before the file was written, so this is the telling check: a load from
  // the empty directory would have logged an absent file.
  EXPECT_TRUE(log.records().empty());
}

TEST_F(BlocklistMirrorTest, AllowlistAndProtectedDomainsFilterIdenticalLinesOnly) {
  write(BlocklistMirror::kHostsFileName,
        "ads.example.com\n"
        "allowed.example.com\n"
        "example.org\n"
        "google.com\n"
        "maps.google.com\n"
        "WIKIPEDIA.ORG\n"
        "# comment\n"
        "\n"
        "  Spaced.Example.NET\t\n");
  write(BlocklistMirror::kAllowlistFileName,
        "Allowed.Example.com\n  \n# allowed.too\nwww.example.org\n");
  mirror->reload();

  // Left are ads.example.com, example.org, maps.google.com and spaced.example.net; one name falls
  // to the allowlist, two to the protected domains, and the comment and the blank line do not
  // count.
  EXPECT_EQ(mirror->hosts()->size(), 4u);
  expectLast(LogLevel::info, "loaded 4 blocked hosts");
  EXPECT_TRUE(blocked("ads.example.com"));
  EXPECT_FALSE(blocked("allowed.example.com"));
  // The allowlist does not reach below a blocked parent.
  EXPECT_TRUE(blocked("www.example.org"));
  EXPECT_FALSE(blocked("google.com"));
  EXPECT_FALSE(blocked("www.google.com"));
  EXPECT_TRUE(blocked("maps.google.com"));
  EXPECT_FALSE(blocked("wikipedia.org"));
  EXPECT_TRUE(blocked("spaced.example.net"));
}

TEST_F(BlocklistMirrorTest, EveryProtectedDomainIsATwoLabelNameKeptOffTheList) {
  std::string text;
  for (auto domain : BlocklistMirror::kProtectedDomains) {
    EXPECT_EQ(std::count(domain.begin(), domain.end(), '.'), 1) << domain;
    text += std::string(domain) + "\n";
  }
  write(BlocklistMirror::kHostsFileName, text + "www.github.com\n");
  mirror->reload();
  EXPECT_EQ(mirror->hosts()->size(), 1u);
  EXPECT_TRUE(blocked("www.github.com"));
}

TEST_F(BlocklistMirrorTest, LinesEndAtAllSixSeparators) {
  // The literals are split after some escapes because a following a, e or f would be read as one
  // more hex digit.
  write(BlocklistMirror::kHostsFileName,
        "\xEF\xBB\xBF"
        "a.lf\nb.cr\rc.crlf\r\nd.nel\xC2\x85"
        "e.ls\xE2\x80\xA8"
        "f.ps\xE2\x80\xA9g.end");
  write(BlocklistMirror::kAllowlistFileName,
        "x.allowed\xE2\x80\xA9"
        "g.end");
  mirror->reload();
  // Seven names less g.end, which also shows that a last line without a separator is read in both
  // files.
  EXPECT_EQ(mirror->hosts()->size(), 6u);
  for (const char* name : {"a.lf", "b.cr", "c.crlf", "d.nel", "e.ls", "f.ps"}) {
    EXPECT_TRUE(blocked(name)) << name;
  }
  EXPECT_FALSE(blocked("g.end"));
}

TEST_F(BlocklistMirrorTest, EmptyFileGivesAnEmptySet) {
  write(BlocklistMirror::kHostsFileName, "");
  mirror->reload();
  EXPECT_TRUE(mirror->hosts()->empty());
  expectLast(LogLevel::info, "loaded 0 blocked hosts");
}

TEST_F(BlocklistMirrorTest, UnreadableFileKeepsThePreviousSetAndAMissingOneEmptiesIt) {
  write(BlocklistMirror::kHostsFileName, "b.c\nd.e\n");
  mirror->reload();
  ASSERT_EQ(mirror->hosts()->size(), 2u);
  const auto loaded = mirror->hosts();

  const auto path = (directory / BlocklistMirror::kHostsFileName).string();
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* why;
  };
  const Case unreadable[] = {
      {"not UTF-8", [&] { write(BlocklistMirror::kHostsFileName, "x.y\n\xFF\xFE\n"); },
       "invalid UTF-8 at line 2"},
      {"truncated UTF-8 at the end", [&] { write(BlocklistMirror::kHostsFileName, "x.y\xE2\x80"); },
       "invalid UTF-8 at line 1"},
      {"a directory",
       [&] {
         write(BlocklistMirror::kHostsFileName, "");
         fs::remove(directory / BlocklistMirror::kHostsFileName);
         fs::create_directory(directory / BlocklistMirror::kHostsFileName);
       },
       "it is a directory"},
      {"a symbolic link",
       [&] {
         write("elsewhere.txt", "x.y\n");
         // Clears the directory from the row before, which would make create_symlink fail. The
         // link's target holds a valid list, so the refusal cannot come from the content.
         fs::remove_all(directory / BlocklistMirror::kHostsFileName);
         fs::create_symlink(directory / "elsewhere.txt",
                            directory / BlocklistMirror::kHostsFileName);
       },
       "it is a symbolic link, which is never followed"},
  };
  for (const auto& [what, make, why] : unreadable) {
    SCOPED_TRACE(what);
    make();
    mirror->reload();
    // Compares what hosts() hands out, not the names in it: a failed load leaves the current set
    // in place.
    EXPECT_EQ(mirror->hosts(), loaded);
    expectLast(LogLevel::error,
               "blocklist file unreadable; keeping previous snapshot (" + path + ": " + why + ")");
  }

  // Removes the link itself, not the file it points to.
  fs::remove_all(directory / BlocklistMirror::kHostsFileName);
  mirror->reload();
  EXPECT_TRUE(mirror->hosts()->empty());
  EXPECT_FALSE(blocked("b.c"));
  // Not an error: every installation starts without a list.
  expectLast(LogLevel::info, "blocklist file absent; 0 hosts (write the list to " + path +
                                 " and post com.tunmo.Velto.blocklistUpdated to load it)");
  // The earlier copy a reader took is untouched.
  EXPECT_TRUE(BlocklistMirror::isBlocked("b.c", *loaded));
}

TEST_F(BlocklistMirrorTest, UnreadableAllowlistLeavesOnlyTheProtectedDomains) {
  write(BlocklistMirror::kHostsFileName, "b.c\ngithub.com\n");
  write(BlocklistMirror::kAllowlistFileName, "b.c\n\xC0\xAF\n");
  mirror->reload();
  // The valid first line of the allowlist is not used either: one bad line discards the whole
  // file, with no record of its own.
  EXPECT_TRUE(blocked("b.c"));
  EXPECT_FALSE(blocked("github.com"));
  ASSERT_EQ(log.records().size(), 1u);
  expectLast(LogLevel::info, "loaded 1 blocked hosts");
}

TEST_F(BlocklistMirrorTest, StartLoadsAtOnceAndEachNotificationReloads) {
  write(BlocklistMirror::kHostsFileName, "b.c\n");
  mirror->start();
  EXPECT_TRUE(blocked("b.c"));
  ASSERT_EQ(log.records().size(), 1u);

  write(BlocklistMirror::kHostsFileName, "d.e\nf.g\n");
  registry->post(std::string(BlocklistMirror::kNotificationName));
  // The checks below read the set without a further wait, so they rely on a reload putting its set
  // in place before it logs.
  ASSERT_TRUE(log.waitForCount(2));
  expectLast(LogLevel::info, "loaded 2 blocked hosts");
  EXPECT_FALSE(blocked("b.c"));
  EXPECT_TRUE(blocked("x.f.g"));

  // Stopping keeps the set.
  mirror->stop();
  EXPECT_TRUE(blocked("d.e"));
}

#ifdef VELTO_NOTIFY_COMMAND
TEST_F(BlocklistMirrorTest, NotificationPostedByAnotherProcessReloads) {
  const fs::path channel = directory / "channel";
  auto systemCenter = std::make_shared<platform::InotifyNotificationCenter>(channel);
  mirror = makeMirror(std::make_shared<shared::NotificationRegistry>(systemCenter));
  write(BlocklistMirror::kHostsFileName, "b.c\n");
  mirror->start();
  ASSERT_EQ(log.records().size(), 1u);

  write(BlocklistMirror::kHostsFileName, "d.e\nf.g\nh.i\n");
  const std::string variable = "VELTO_NOTIFY_DIR=" + channel.string();
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Drops an inherited value so that the child finds a single setting, the one added after the
    // loop.
    if (!std::string_view(*entry).starts_with("VELTO_NOTIFY_DIR=")) environment.push_back(*entry);
  }
  environment.push_back(const_cast<char*>(variable.c_str()));
  environment.push_back(nullptr);
  std::string command = VELTO_NOTIFY_COMMAND;
  std::string verb = "post";
  std::string name(BlocklistMirror::kNotificationName);
  // posix_spawn takes pointers to mutable char, hence the string copies, which must outlive the
  // call.
  char* argv[] = {command.data(), verb.data(), name.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, command.c_str(), nullptr, nullptr, argv, environment.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The child's exit proves only that it posted; the reload is awaited separately.
  ASSERT_TRUE(log.waitForCount(2));
  expectLast(LogLevel::info, "loaded 3 blocked hosts");
  EXPECT_TRUE(blocked("h.i"));
  mirror->stop();
}
#endif

}  // namespace
}  // namespace velto::namesieve
