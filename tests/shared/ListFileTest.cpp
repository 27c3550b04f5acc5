/*
 * Runs ListFile::read over a table of files, each made by its case's own function, and compares
 * status, problem text and body. An absent list has no problem text, an unusable one names its
 * problem, and a loaded one has a body.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/system/Files.h"
#include "shared/ListFile.h"
#include "tests/support/TempDirectory.h"

namespace velto::shared {
namespace {

TEST(ListFileTest, SaysWhyAListCannotBeUsed) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    ListFile::Status status;
    std::string problem;
    std::string body = {};
  } cases[] = {
      {"no file", [](const auto&) {}, ListFile::Status::absent, ""},
      {"a link to a good list",
       [](const auto& path) {
         // The target is a good list, so the link alone can be the cause of the refusal.
         std::ofstream(path.string() + ".target") << "a.example\n";
         std::filesystem::create_symlink(path.string() + ".target", path);
       },
       ListFile::Status::unusable, "it is a symbolic link, which is never followed"},
      {"a directory", [](const auto& path) { std::filesystem::create_directory(path); },
       ListFile::Status::unusable, "it is a directory"},
      {"a FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       ListFile::Status::unusable, "it is not a regular file"},
      {"past the read limit (a sparse file)",
       [](const auto& path) {
         std::ofstream(path) << "a.example\n";
         // One byte past the limit; growing the file this way writes no data blocks.
         std::filesystem::resize_file(path, platform::files::kReadLimit + 1);
       },
       ListFile::Status::unusable, "it is larger than 1073741824 bytes"},
      {"ill-formed UTF-8 on the third line",
       [](const auto& path) { std::ofstream(path) << "a.example\r\n\nb\xC3.example\n"; },
       ListFile::Status::unusable, "invalid UTF-8 at line 3"},
      {"ill-formed UTF-8 on the first line",
       [](const auto& path) { std::ofstream(path) << "\xFF"; }, ListFile::Status::unusable,
       "invalid UTF-8 at line 1"},
      {"a list with a byte order mark",
       [](const auto& path) {
         // The literal is split because the "a" would otherwise be read as another digit of the
         // \xBF escape.
         std::ofstream(path) << "\xEF\xBB\xBF"
                                "a.example\n";
       },
       ListFile::Status::loaded, "", "a.example\n"},
  };
  for (const auto& c : cases) {
    velto::testing::TempDirectory dir;
    const auto path = dir / "list.txt";
    c.make(path);
    const auto list = ListFile::read(dir.path(), "list.txt");
    EXPECT_EQ(list.status, c.status) << c.name;
    EXPECT_EQ(list.problem, c.problem) << c.name;
    EXPECT_EQ(list.body(), c.body) << c.name;
  }
}

}  // namespace
}  // namespace velto::shared
