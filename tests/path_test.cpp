/*
 * Pins how Path joins, normalizes and splits its text, and which names from outside count as
 * staying inside a directory. The tests compare text and answers only and create no files.
 */
#include "platform/path.hpp"

#include <gtest/gtest.h>

namespace quillane {
namespace {

TEST(Path, JoiningFollowsPosixRules) {
  // An empty left side adds no separator.
  EXPECT_EQ((Path() / "config").text(), "config");
  EXPECT_EQ((Path::fromText("/home/u/") / ".quillane").text(), "/home/u/.quillane");
  EXPECT_EQ((Path::fromText("/home/u") / ".quillane").text(), "/home/u/.quillane");
  EXPECT_EQ((Path::fromText("/") / "x").text(), "/x");
  EXPECT_EQ((Path::fromText("root") / "environment" / "a/b").text(), "root/environment/a/b");
  // An absolute right side replaces the left side.
  EXPECT_EQ((Path::fromText("root") / "/abs").text(), "/abs");
  // Doubled and trailing slashes are dropped.
  EXPECT_EQ(Path::fromText("a//b/").text(), "a/b");
  EXPECT_EQ(Path::fromText("cabal").withExtension("old").text(), "cabal.old");
  EXPECT_EQ(Path::fromText("a/b/c").parent().text(), "a/b");
  EXPECT_EQ(Path::fromText("/a").parent().text(), "/");
  // A single relative name has an empty parent, while that of "/a" stays "/".
  EXPECT_TRUE(Path::fromText("a").parent().empty());
}

TEST(Path, ParentComponentsAreFoundAnywhere) {
  EXPECT_TRUE(Path::fromText("..").hasParentComponent());
  EXPECT_TRUE(Path::fromText("a/../b").hasParentComponent());
  EXPECT_TRUE(Path::fromText("ghc-1/../../x").hasParentComponent());
  // Dots count only when ".." is a whole component.
  EXPECT_FALSE(Path::fromText("a..b/..c").hasParentComponent());
  EXPECT_FALSE(Path::fromText("a/b").hasParentComponent());
}

TEST(Path, NamesFromOutsideAreJudgedByHowDeepTheyMayReach) {
  using namespace std::string_literals;
  // The s suffix on "a\0b" keeps the NUL and what follows it in the string.
  struct Case {
    std::string text;
    // Expected for the default reach, which allows several levels but no ".." component.
    bool beneath;
    // Expected for Reach::Directly, which refuses "a/b" for its slash.
    bool directly;
  } cases[] = {
      {"ghc", true, true},      {"", true, true},        {"a/b", true, false},
      {"a/../b", false, false}, {"..", false, true},  // as one name it is a name, not a step up
      {"/abs", false, false},   {"a\0b"s, false, false}, {"...", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(namesPlaceInside(c.text), c.beneath) << c.text;
    EXPECT_EQ(namesPlaceInside(c.text, Reach::Directly), c.directly) << c.text;
  }
}

}  // namespace
}  // namespace quillane
