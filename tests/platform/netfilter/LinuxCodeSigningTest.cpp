/*
 * Runs real programs and checks which identifier LinuxCodeSigning gives each process and whether
 * it counts as platform code. SetUp makes three copies of one packaged program, so the tests
 * differ in path, package lists, file mode and process lifetime but not in content. Most checks go
 * from a Subject's pid to a ProcessToken, then to the guest code, its validity and its signing
 * information. The tests of ended processes take the token first and use it after the program is
 * gone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "platform/linux/identity/LinuxCodeSigning.h"
#include "platform/linux/identity/ProcessToken.h"
#include "tests/platform/netfilter/Subject.h"
#include "tests/support/TempDirectory.h"

namespace velto::platform {
namespace {

// The platform case below holds only where the system's package database lists this file.
constexpr const char* kPackaged = "/usr/bin/cat";

struct Identity {
  std::string identifier;
  bool platform = false;
  bool operator==(const Identity&) const = default;
};

// Lets a failed comparison print the identity as readable text.
std::ostream& operator<<(std::ostream& out, const Identity& identity) {
  return out << identity.identifier << (identity.platform ? " (platform)" : "");
}

class LinuxCodeSigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Identifiers are compared with these paths as exact text, so symbolic links in the temporary
    // path are resolved first.
    directory_ = std::filesystem::canonical(temp_.path());
    std::filesystem::copy_file(kPackaged, directory_ / "tool");
    std::filesystem::copy_file(kPackaged, directory_ / "flowsieve");
    std::filesystem::copy_file(kPackaged, directory_ / "flowsieve-copy");
  }

  // What the handler asks, in its order: the vendor requirement, validity, the identifier.
  std::optional<Identity> identify(LinuxCodeSigning& signing, pid_t pid) {
    auto token = ProcessToken::ofProcess(pid);
    if (!token) return std::nullopt;
    auto code = signing.guestCode(token->bytes());
    // The null requirement asks for validity alone. Failing here means no identity at all, while
    // failing the vendor requirement below only leaves `platform` false.
    if (!code || !signing.checkValidity(*code, nullptr)) return std::nullopt;
    auto vendor = signing.requirement(LinuxCodeSigning::kVendorRequirement);
    bool platform = signing.checkValidity(*code, vendor.get());
    auto information = signing.signingInformation(*signing.staticCode(*code));
    auto identifier = information->infoPList->at("CFBundleIdentifier");
    return Identity{std::get<std::string>(identifier), platform};
  }

  std::optional<Identity> identifyRun(LinuxCodeSigning& signing, const std::string& path) {
    // The subject stays in scope until identify returns, so the process is still there to be asked
    // about.
    testing::Subject subject(path);
    return identify(signing, subject.pid());
  }

  testing::TempDirectory temp_;
  std::filesystem::path directory_;
};

TEST_F(LinuxCodeSigningTest, IdentifiesByPathPackageAndOwnExecutable) {
  // SetUp never creates "absent", so the table also holds an own program whose file does not
  // exist.
  LinuxCodeSigning signing({{directory_ / "flowsieve", "com.tunmo.velto.FlowSieve"},
                            {directory_ / "absent", "com.tunmo.velto.NameSieve"}});
  struct Case {
    const char* name;
    std::string path;
    Identity expected;
  };
  // The last two cases have the same bytes and differ only in path: the listed one gets its
  // configured identifier, the copy gets its path.
  const Case cases[] = {
      {"a program run from a path",
       (directory_ / "tool").string(),
       {(directory_ / "tool").string(), false}},
      {"a package's program", kPackaged, {kPackaged, true}},
      {"our own program",
       (directory_ / "flowsieve").string(),
       {"com.tunmo.velto.FlowSieve", false}},
      {"a copy of our own program",
       (directory_ / "flowsieve-copy").string(),
       {(directory_ / "flowsieve-copy").string(), false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identifyRun(signing, c.path), c.expected);
  }
}

TEST_F(LinuxCodeSigningTest, PlatformNeedsAPackageAndAFileNobodyElseCanWrite) {
  auto info = directory_ / "info";
  std::filesystem::create_directory(info);
  auto packages = std::make_shared<PackageIndex>(info);
  // The index starts on an empty directory, so no package owns the tool at first.
  LinuxCodeSigning signing({}, packages);
  std::string tool = (directory_ / "tool").string();
  ::chmod(tool.c_str(), 0755);
  EXPECT_EQ(identifyRun(signing, tool), (Identity{tool, false}));

  // Installing a package that ships it is seen without a restart.
  std::ofstream(info / "tool.list") << "/.\n" << tool << "\n";
  // Stamps the directory with the current time, so the change does not hang on the timestamp the
  // kernel gave it when the list was created.
  std::filesystem::last_write_time(info, std::filesystem::file_time_type::clock::now());
  // The copy belongs to the user running the test, who can write it under mode 0755. Only when
  // that user is root does being listed make it platform code.
  EXPECT_EQ(identifyRun(signing, tool), (Identity{tool, ::geteuid() == 0}));

  ::chmod(tool.c_str(), 0775);
  // Group write permission alone takes the platform mark away, even for root and with the package
  // still listed.
  EXPECT_EQ(identifyRun(signing, tool), (Identity{tool, false}));
}

TEST_F(LinuxCodeSigningTest, AGoneProcessOrABadTokenHasNoCode) {
  LinuxCodeSigning signing({});
  testing::Subject subject((directory_ / "tool").string());
  auto token = ProcessToken::ofProcess(subject.pid());
  ASSERT_TRUE(token);
  EXPECT_TRUE(signing.guestCode(token->bytes()));
  // The same token worked a moment ago. No path lookup was passed to this instance, so nothing can
  // stand in for the ended process.
  subject.end();
  EXPECT_FALSE(signing.guestCode(token->bytes()));

  std::vector<std::uint8_t> wrongSize(31, 0);
  EXPECT_FALSE(signing.guestCode(wrongSize));
  EXPECT_FALSE(signing.requirement("anchor trusted"));
}

TEST_F(LinuxCodeSigningTest, AGoneProcessIsKnownByItsRecordedPathWhileThatNamesItsFile) {
  std::string tool = (directory_ / "tool").string();
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> recorded;
  // The lookup captures `recorded` by reference, so entries added later change the answers of this
  // same instance.
  LinuxCodeSigning signing(
      {{directory_ / "flowsieve", "com.tunmo.velto.FlowSieve"}}, {},
      [&](std::uint64_t device, std::uint64_t inode) {
        auto found = recorded.find({device, inode});
        return found == recorded.end() ? std::nullopt : std::optional<std::string>(found->second);
      });
  // The token must be taken while the program runs; only then is the program ended.
  auto goneToken = [](const std::string& path) {
    testing::Subject subject(path);
    auto token = ProcessToken::ofProcess(subject.pid());
    subject.end();
    return token;
  };
  auto identifier = [&](const ProcessToken& token) -> std::optional<std::string> {
    auto code = signing.guestCode(token.bytes());
    if (!code) return std::nullopt;
    auto value =
        signing.signingInformation(*signing.staticCode(*code))->infoPList->at("CFBundleIdentifier");
    return std::get<std::string>(value);
  };

  auto token = goneToken(tool);
  ASSERT_TRUE(token);
  EXPECT_EQ(identifier(*token), std::nullopt) << "nothing recorded";
  recorded[{token->executableDevice, token->executableInode}] = tool;
  EXPECT_EQ(identifier(*token), std::optional<std::string>(tool));

  auto own = goneToken((directory_ / "flowsieve").string());
  ASSERT_TRUE(own);
  recorded[{own->executableDevice, own->executableInode}] = (directory_ / "flowsieve").string();
  EXPECT_EQ(identifier(*own), std::optional<std::string>("com.tunmo.velto.FlowSieve"));

  // Another file at the path is not the one that ran (which moved away).
  std::filesystem::rename(tool, directory_ / "moved");
  // The moved file still exists and keeps its inode, so this copy must get a different one. Had
  // the tool been removed instead, its inode number could be reused and match the token.
  std::filesystem::copy_file(kPackaged, tool);
  EXPECT_EQ(identifier(*token), std::nullopt) << "replaced";
}

TEST_F(LinuxCodeSigningTest, ADeletedExecutableKeepsItsPathButIsNoLongerThePackagesFile) {
  LinuxCodeSigning signing({});
  std::string tool = (directory_ / "tool").string();
  testing::Subject subject(tool);
  // Linux adds " (deleted)" to the exe link of a running program whose file was removed. The
  // identifier expected here is the plain path.
  std::filesystem::remove(tool);
  EXPECT_EQ(identify(signing, subject.pid()), (Identity{tool, false}));
}

}  // namespace
}  // namespace velto::platform
