/*
 * Pins down how Path joins, shortens and tidies its text, and which texts count as holding a
 * parent component.
 */
#include "platform/path.hpp"

#include <gtest/gtest.h>

namespace quillane {
namespace {

TEST(Path, JoiningFollowsPosixRules) {
  EXPECT_EQ((Path() / "config").text(), "config");
  EXPECT_EQ((Path::fromText("/home/u/") / ".quillane").text(), "/home/u/.quillane");
  EXPECT_EQ((Path::fromText("/home/u") / ".quillane").text(), "/home/u/.quillane");
  EXPECT_EQ((Path::fromText("/") / "x").text(), "/x");
  EXPECT_EQ((Path::fromText("root") / "environment" / "a/b").text(), "root/environment/a/b");
  // An absolute right side replaces the left one, so joining to a base does not by itself keep the
  // result below it.
  EXPECT_EQ((Path::fromText("root") / "/abs").text(), "/abs");
  EXPECT_EQ(Path::fromText("a//b/").text(), "a/b");
  EXPECT_EQ(Path::fromText("cabal").withExtension("old").text(), "cabal.old");
  EXPECT_EQ(Path::fromText("a/b/c").parent().text(), "a/b");
  EXPECT_EQ(Path::fromText("/a").parent().text(), "/");
  EXPECT_TRUE(Path::fromText("a").parent().empty());
}

TEST(Path, ParentComponentsAreFoundAnywhere) {
  EXPECT_TRUE(Path::fromText("..").hasParentComponent());
  EXPECT_TRUE(Path::fromText("a/../b").hasParentComponent());
  EXPECT_TRUE(Path::fromText("ghc-1/../../x").hasParentComponent());
  // Dots inside a longer component do not count; ".." has to be the whole component.
  EXPECT_FALSE(Path::fromText("a..b/..c").hasParentComponent());
  EXPECT_FALSE(Path::fromText("a/b").hasParentComponent());
}

}  // namespace
}  // namespace quillane
