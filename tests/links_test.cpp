/*
 * Checks how getLinks turns a version into a URL and a file name, stores the response body under
 * the root, and decodes it as a YAML list of downloads. The scripted manager answers by URL, so a
 * test fills its bodies before calling getLinks with the R that run() builds. Decoding failures
 * are compared by their rendering, and the stored file is read back to show that storing comes
 * before decoding.
 */
#include "main/links.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "main/server.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/scripted_manager.hpp"

namespace quillane {
namespace {

using test::ScriptedManager;
using test::TempDir;

TEST(LinksPath, NamesOneFileUnderTheRoot) {
  EXPECT_EQ(linksPath("7.8").text(), "ghc-7.8-links.yaml");
  // The version goes in unchanged, even with a line feed or when empty.
  EXPECT_EQ(linksPath("7.10\n").text(), "ghc-7.10\n-links.yaml");
  EXPECT_EQ(linksPath("").text(), "ghc--links.yaml");
  // Between the fixed prefix and suffix, ".." is only part of one longer name and not a step to
  // the parent.
  EXPECT_FALSE(linksPath("..").isAbsolute());
}

class GetLinks : public ::testing::Test {
protected:
  // Joins the version in without URL encoding, so it suits only versions that need none; the line
  // feed test spells its URL out instead.
  static std::string linksUrl(const std::string& version) {
    return "http://h/static/setup/linux64/ghc-" + version + "-links.yaml";
  }
  // Builds a new R on each call over the same root and manager, so a body changed between two
  // calls is what the second one gets. The host must match the one in linksUrl.
  R run() { return test::scriptedRun(root.path(), "http://h", manager); }
  std::string stored(const std::string& version) const {
    return test::readFile(root / ("ghc-" + version + "-links.yaml"));
  }
  /// The whole rendering of the failure getLinks raises for the body.
  std::string failureFor(const std::string& body) {
    manager->bodies[linksUrl("7.8")] = body;
    const auto rendering =
        test::failureOf<ParseLinksError>([&] { getLinks(run(), "7.8"); }, &ParseLinksError::render);
    // No ParseLinksError was raised. The word matches no expected rendering, so the caller's
    // comparison fails and shows why.
    if (!rendering) return "decoded";
    // The body must be on disk even though decoding it failed.
    EXPECT_EQ(stored("7.8"), body);
    return *rendering;
  }

  TempDir root;
  // Shared with every R from run(), so a test can script bodies beforehand and look at the
  // requests in seen afterwards.
  std::shared_ptr<ScriptedManager> manager = std::make_shared<ScriptedManager>();
};

// Has a key that Download does not take, to show that extra keys are ignored. It ends in a line
// feed so that further entries can be appended.
constexpr const char* kGhcEntry =
    "- name: ghc\n"
    "  version: '7.10.1'\n"
    "  url: http://example.test/ghc-7.10.1.tar.xz\n"
    "  sha1: 0123456789abcdef0123456789abcdef01234567\n"
    "  comment: ignored\n"
    "  instructions:\n"
    "    - tar xJf ghc-7.10.1.tar.xz\n"
    "    - cd ghc-7.10.1\n";

TEST_F(GetLinks, DecodesEntriesInDocumentOrderAndStoresTheBody) {
  // The second entry uses double quotes and has an empty sha1 and an empty instruction list: both
  // are valid values, unlike absent keys.
  const std::string body = std::string(kGhcEntry) +
                           "- name: \"cabal\"\n"
                           "  version: \"1.22.0.0\"\n"
                           "  url: \"u\"\n"
                           "  sha1: \"\"\n"
                           "  instructions: []\n";
  manager->bodies[linksUrl("7.10")] = body;
  const std::vector<Download> links = getLinks(run(), "7.10");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].downloadName, "ghc");
  EXPECT_EQ(links[0].downloadVersion, "7.10.1");
  EXPECT_EQ(links[0].downloadUrl, "http://example.test/ghc-7.10.1.tar.xz");
  EXPECT_EQ(links[0].downloadSha1, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(links[0].downloadInstructions,
            (std::vector<std::string>{"tar xJf ghc-7.10.1.tar.xz", "cd ghc-7.10.1"}));
  EXPECT_EQ(links[1].downloadName, "cabal");
  EXPECT_EQ(links[1].downloadSha1, "");
  EXPECT_TRUE(links[1].downloadInstructions.empty());
  EXPECT_EQ(stored("7.10"), body);
}

// An empty list is a valid document, whereas an empty body is a ParseLinksError.
TEST_F(GetLinks, EmptySequenceGivesNoDownloads) {
  manager->bodies[linksUrl("7.8")] = "[]\n";
  EXPECT_TRUE(getLinks(run(), "7.8").empty());
}

TEST_F(GetLinks, FirstFailingElementAndKeyNameTheProblem) {
  struct Case {
    std::string body;
    std::string rendering;
  };
  // Lacks the instructions key, which the cases using it append with a wrong type.
  const std::string entry = "- name: ghc\n  version: '7.10'\n  url: u\n  sha1: s\n";
  // Keys are checked one at a time, name first: "name: true" reports the wrong type although
  // version is missing too. An unquoted 7.10 is a YAML number and is refused as text. In the last
  // case the first entry is good, yet the second one's missing version fails the whole call.
  const Case cases[] = {
      {"name: ghc\n",
       "ParseLinksError (DecoderFailure \"when expecting a [a], encountered Object instead\")"},
      {"just text\n",
       "ParseLinksError (DecoderFailure \"when expecting a [a], encountered String instead\")"},
      {"- ghc\n",
       "ParseLinksError (DecoderFailure \"when expecting a Download, encountered String "
       "instead\")"},
      {"- name: ghc\n  version: '7.10'\n  sha1: s\n  instructions: []\n",
       "ParseLinksError (DecoderFailure \"key \\\"url\\\" not present\")"},
      {"- url: u\n",  // several keys absent: the first in key order
       "ParseLinksError (DecoderFailure \"key \\\"name\\\" not present\")"},
      {"- name: ghc\n  version: 7.10\n  url: u\n  sha1: s\n  instructions: []\n",
       "ParseLinksError (DecoderFailure \"when expecting a Text, encountered Number instead\")"},
      {"- name: true\n",
       "ParseLinksError (DecoderFailure \"when expecting a Text, encountered Boolean instead\")"},
      {"- name: ghc\n  version: '7.10'\n  url:\n  sha1: s\n  instructions: []\n",
       "ParseLinksError (DecoderFailure \"when expecting a String, encountered Null instead\")"},
      {"- name: ghc\n  version: '7.10'\n  url: u\n  sha1: 12\n  instructions: []\n",
       "ParseLinksError (DecoderFailure \"when expecting a String, encountered Number instead\")"},
      {entry + "  instructions: tar xJf ghc.tar.xz\n",
       "ParseLinksError (DecoderFailure \"when expecting a [a], encountered String instead\")"},
      {entry + "  instructions: [a, {b: c}]\n",
       "ParseLinksError (DecoderFailure \"when expecting a Text, encountered Object instead\")"},
      {std::string(kGhcEntry) + "- name: cabal\n",
       "ParseLinksError (DecoderFailure \"key \\\"version\\\" not present\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureFor(c.body), c.rendering) << c.body;
}

TEST_F(GetLinks, ReaderFailuresComeBeforeAnyEntryIsDecoded) {
  // The first entry lacks keys, but the text after it is not YAML at all.
  const std::string malformed = "- name: ghc\n- [unclosed\n";
  // Only the start is compared, as the rest is the reader's own message.
  EXPECT_TRUE(failureFor(malformed).starts_with("ParseLinksError (InvalidYaml "))
      << failureFor(malformed);
  // The body must hold exactly one document: none fails here, a second one below.
  EXPECT_EQ(failureFor(""),
            "ParseLinksError (UnexpectedEvent {received = stream end, expected = document start})");
  EXPECT_EQ(failureFor("[]\n---\n[]\n"),
            "ParseLinksError (UnexpectedEvent {received = document start, expected = stream end})");
}

TEST_F(GetLinks, VersionThatCannotNameOneFileFailsBeforeTheRequest) {
  // The explicit length of 4 keeps the NUL after the three characters of "7.8"; without it the
  // string would end before the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"7/8", "\"7/8\""}, {std::string("7.8\0", 4), "\"7.8\\NUL\""}, {"/", "\"/\""}};
  for (const auto& [version, quoted] : cases) {
    const auto rendering =
        test::failureOf<IoFailure>([&] { getLinks(run(), version); }, &IoFailure::render);
    EXPECT_EQ(rendering, "getLinks: invalid argument (GHC major version " + quoted +
                             " cannot form one file name)");
  }
  // Checked after all the cases: none of them sent a request or left a file.
  EXPECT_TRUE(manager->seen.empty());
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST_F(GetLinks, StoredCopyFollowsEveryArrivingResponse) {
  test::writeFile(root / "ghc-7.8-links.yaml", "earlier copy");
  test::writeFile(root / "ghc-7.10-links.yaml", "other version");
  // No body is scripted for this URL yet, so the request itself fails and the earlier copy stays.
  EXPECT_THROW(getLinks(run(), "7.8"), test::ScriptedStatusFailure);
  EXPECT_EQ(stored("7.8"), "earlier copy");

  // An unclosed list cannot be decoded, but it did arrive, so it replaces the earlier copy.
  manager->bodies[linksUrl("7.8")] = "not: [a list";
  EXPECT_THROW(getLinks(run(), "7.8"), ParseLinksError);
  EXPECT_EQ(stored("7.8"), "not: [a list");
  manager->bodies[linksUrl("7.8")] = "[]";
  EXPECT_TRUE(getLinks(run(), "7.8").empty());
  EXPECT_EQ(stored("7.8"), "[]");
  EXPECT_EQ(stored("7.10"), "other version");
}

TEST_F(GetLinks, MissingRootFailsInTheFileLayer) {
  // The body is malformed on purpose: decoding first would raise ParseLinksError, so the IoFailure
  // shows that storing is tried first.
  manager->bodies[linksUrl("7.8")] = "not: [a list";
  const R r = test::scriptedRun(root / "missing", "http://h", manager);
  EXPECT_THROW(getLinks(r, "7.8"), IoFailure);
}

TEST_F(GetLinks, LineFeedInTheVersionIsEncodedInTheUrlAndKeptInTheFileName) {
  // Only the URL carries %0A; the stored file's name has the raw line feed.
  manager->bodies["http://h/static/setup/linux64/ghc-7.10%0A-links.yaml"] = "[]";
  EXPECT_TRUE(getLinks(run(), "7.10\n").empty());
  EXPECT_EQ(stored("7.10\n"), "[]");
}

}  // namespace
}  // namespace quillane
