/*
 * Checks how allowAppleServices follows its JSON file, at creation and on the mirror's own
 * notification. A test puts a file state in place, creates the mirror or notifies it, then reads
 * the value. The default is true. A file that cannot be used, or that has no usable value for the
 * key, leaves the value as it was, and deleting the file brings the default back.
 */
#include <gtest/gtest.h>

#include "flowsieve/rules/FilterConfigMirror.h"
#include "tests/flowsieve/MirrorTestSupport.h"

namespace velto::flowsieve {
namespace {

class FilterConfigMirrorTest : public MirrorTest {
 protected:
  std::shared_ptr<FilterConfigMirror> makeMirror() {
    return FilterConfigMirror::create(dispatch, registry, dir.path());
  }
};

TEST_F(FilterConfigMirrorTest, ReadAtCreation) {
  struct Case {
    const char* name;
    FileState state;
    bool expected;
  };
  const Case cases[] = {
      {"no file", missingFile(), true},
      {"false", file(R"({"allowAppleServices": false})"), false},
      {"true", file(R"({"allowAppleServices": true})"), true},
      {"without the key the default stays", file("{}"), true},
      {"false as a string", file(R"({"allowAppleServices": "false"})"), true},
      {"unreadable", unreadableFile(), true},
  };
  for (const auto& c : cases) {
    put(FilterConfigMirror::kFileName, c.state);
    // A new mirror for each case, so no value carries over and true shows the default.
    EXPECT_EQ(makeMirror()->allowAppleServices(), c.expected) << c.name;
  }
}

TEST_F(FilterConfigMirrorTest, ReloadsFollowTheFile) {
  struct Step {
    const char* name;
    FileState state;
    bool expected;
  };
  const Step steps[] = {
      {"false", file(R"({"allowAppleServices": false, "future": 1})"), false},
      {"invalid JSON keeps false", file(R"({"allowAppleServices": tru)"), false},
      {"an unreadable file keeps false", unreadableFile(), false},
      {"a missing key keeps false", file(R"({"allowApple": true})"), false},
      {"deleting the file restores true", missingFile(), true},
      {"false again", file(R"({"allowAppleServices": false})"), false},
      {"true", file(R"({"allowAppleServices": true})"), true},
  };
  // One mirror goes through all steps, so their order matters: the "keeps false" steps prove
  // something only because the value before them was false.
  auto mirror = makeMirror();
  for (const auto& step : steps) {
    put(FilterConfigMirror::kFileName, step.state);
    notify(FilterConfigMirror::kNotificationName);
    EXPECT_EQ(mirror->allowAppleServices(), step.expected) << step.name;
  }
}

TEST_F(FilterConfigMirrorTest, OtherNotificationsDoNotReload) {
  auto mirror = makeMirror();
  put(FilterConfigMirror::kFileName, file(R"({"allowAppleServices": false})"));
  // The file already says false, so a value that is still true shows that this name caused no
  // reload.
  notify("com.tunmo.Velto.rulesUpdated");
  EXPECT_TRUE(mirror->allowAppleServices());
  notify(FilterConfigMirror::kNotificationName);
  EXPECT_FALSE(mirror->allowAppleServices());
}

}  // namespace
}  // namespace velto::flowsieve
