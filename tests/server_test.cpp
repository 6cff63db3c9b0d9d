/*
 * Checks the server-facing half of the setup code without a network: how the failures render,
 * which addresses the requests are built for, and how the snapshot list and the GHC major version
 * are fetched and decoded. A ScriptedManager stands in for HTTP, answering from its bodies map and
 * recording requests in seen, while a TempDir serves as the root where the list is stored. Many
 * tests turn on the order of steps in a refresh: the address is checked, the list fetched, the
 * body written to the root, and only then decoded. The last test drives the decoder alone over a
 * directory of JSON samples.
 */
#include "main/server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/url.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/scripted_manager.hpp"

namespace quillane {
namespace {

using test::ScriptedManager;
using test::TempDir;

TEST(SetupExceptionsRendering, ConstructorNameThenQuotedArgument) {
  struct Case {
    std::string rendering;
    std::string expected;
  };
  // Arguments are quoted with escapes per character, not per byte: the bytes c2 b3 are UTF-8 for
  // U+00B3, which comes out as the single decimal escape \179. A wrapped exception gets
  // parentheses when it carries fields, while the bare NonScalarKey stands without them.
  const Case cases[] = {
      {SeriesNotFound("durel-3").render(), "SeriesNotFound \"durel-3\""},
      {SeriesNotFound("durel-\xc2\xb3").render(), "SeriesNotFound \"durel-\\179\""},
      {SeriesNotFound("durel-").render(), "SeriesNotFound \"durel-\""},
      {ParseDurelSnapshotsError("a \"quoted\" word").render(),
       "ParseDurelSnapshotsError \"a \\\"quoted\\\" word\""},
      {ParseDurelSnapshotsError("when expecting a HashMap Text a, encountered Array instead")
           .render(),
       "ParseDurelSnapshotsError \"when expecting a HashMap Text a, encountered Array instead\""},
      {ParseLinksError(decoderFailure("key \"url\" not present")).render(),
       "ParseLinksError (DecoderFailure \"key \\\"url\\\" not present\")"},
      {ParseLinksError(nonScalarKey()).render(), "ParseLinksError NonScalarKey"},
      {ParseLinksError(unexpectedEvent(YamlEvent::StreamEnd, YamlEvent::DocumentStart)).render(),
       "ParseLinksError (UnexpectedEvent {received = stream end, expected = document start})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rendering, c.expected);
}

TEST(SetupExceptionsRendering, KindsAreTellableApartFromOtherFailures) {
  const SeriesNotFound series("durel");
  const ParseDurelSnapshotsError parse("m");
  const ParseLinksError links(nonScalarKey());
  // The upcast to Failure makes the dynamic_cast below a real run-time question, as it would be
  // for a handler that only holds a Failure.
  for (const Failure* f :
       {static_cast<const Failure*>(&series), static_cast<const Failure*>(&parse),
        static_cast<const Failure*>(&links)}) {
    EXPECT_NE(dynamic_cast<const SetupExceptions*>(f), nullptr) << f->render();
  }
  // The same exception that ParseLinksError wraps is not one of the SetupExceptions when it stands
  // alone.
  const YamlParseException yaml = nonScalarKey();
  EXPECT_EQ(dynamic_cast<const SetupExceptions*>(static_cast<const Failure*>(&yaml)), nullptr);
}

// The default root is meant not to exist, so it suits tests whose calls write nothing there; a
// test that stores the snapshot list must pass a real directory. Note that scriptedRun takes the
// root before the host.
R runWith(const std::string& host, const std::shared_ptr<ScriptedManager>& manager,
          const std::string& root = "/nonexistent-root") {
  return test::scriptedRun(root, host, manager);
}

TEST(ServerRequests, BaseUrlFollowedDirectlyByTheFixedPath) {
  struct Case {
    std::string host;
    std::string snapshot;
    std::string version;
    std::string snapshots, major, links;
  };
  // The host is joined to the path as written: a trailing slash gives a double slash, and a path
  // prefix such as /mirror/q is kept. In the names, a blank becomes %20, a line feed %0A and
  // non-ASCII text its UTF-8 bytes in percent form, but "/" and "?" pass through, so "a/b?c" turns
  // into a path and a query.
  const Case cases[] = {
      {"http://h", "durel-3.14", "7.8", "http://h/download/durel-snapshots.json",
       "http://h/snapshot/durel-3.14/ghc-major-version",
       "http://h/static/setup/linux64/ghc-7.8-links.yaml"},
      {"https://h/", "s", "7.10", "https://h//download/durel-snapshots.json",
       "https://h//snapshot/s/ghc-major-version",
       "https://h//static/setup/linux64/ghc-7.10-links.yaml"},
      {"http://h:8080/mirror/q", "s", "7.8", "http://h:8080/mirror/q/download/durel-snapshots.json",
       "http://h:8080/mirror/q/snapshot/s/ghc-major-version",
       "http://h:8080/mirror/q/static/setup/linux64/ghc-7.8-links.yaml"},
      {"http://h", "my snap", "7.10\n", "http://h/download/durel-snapshots.json",
       "http://h/snapshot/my%20snap/ghc-major-version",
       "http://h/static/setup/linux64/ghc-7.10%0A-links.yaml"},
      {"http://h", "a/b?c", "\xd9\xa7.\xd9\xa8", "http://h/download/durel-snapshots.json",
       "http://h/snapshot/a/b?c/ghc-major-version",
       "http://h/static/setup/linux64/ghc-%D9%A7.%D9%A8-links.yaml"},
  };
  const auto manager = std::make_shared<ScriptedManager>();
  for (const auto& c : cases) {
    const R r = runWith(c.host, manager);
    const HttpRequest snapshots = durelSnapshotsReq(r);
    const HttpRequest major = ghcMajorVersionReq(r, c.snapshot);
    const HttpRequest links = getLinksReq(r, c.version);
    EXPECT_EQ(snapshots.url, c.snapshots);
    EXPECT_EQ(major.url, c.major);
    EXPECT_EQ(links.url, c.links);
    for (const HttpRequest* req : {&snapshots, &major, &links}) {
      EXPECT_TRUE(req->headers.empty()) << req->url << " carries a header of our own";
    }
  }
  // One manager serves all the cases, so this shows that building any of the requests contacts
  // nobody.
  EXPECT_TRUE(manager->seen.empty());
}

TEST(ServerRequests, UnusableBaseUrlFailsBeforeContactOrWrite) {
  struct Case {
    std::string host;
    std::string reason;
  };
  const Case cases[] = {
      {"server.test", "Invalid URL"},
      {"ftp://server.test", "Invalid scheme"},
  };
  for (const auto& c : cases) {
    const TempDir root;
    // The planted copy makes a stray write visible: it must still be there after both lookups have
    // failed.
    test::writeFile(root / "durel-snapshots.json", "earlier copy");
    const auto manager = std::make_shared<ScriptedManager>();
    const R r = runWith(c.host, manager, root.path());
    EXPECT_EQ(test::failureOf<InvalidUrlFailure>([&] { lookupSnapshot(r, "durel"); },
                                                 &InvalidUrlFailure::reason),
              c.reason)
        << c.host;
    EXPECT_THROW(lookupGhcMajorVersion(r, "s"), InvalidUrlFailure) << c.host;
    EXPECT_TRUE(manager->seen.empty()) << c.host;
    EXPECT_EQ(test::readFile(root / "durel-snapshots.json"), "earlier copy") << c.host;
  }
}

// GoogleTest builds a new fixture for each test, so no root or script is shared between tests.
// Within a test, each run() makes a new R around the same manager and root, so requests add up in
// manager->seen and the stored file carries over from one call to the next.
class SnapshotList : public ::testing::Test {
protected:
  static constexpr const char* kListUrl = "http://h/download/durel-snapshots.json";

  R run() { return runWith("http://h", manager, root.path()); }
  std::string stored() const { return test::readFile(root / "durel-snapshots.json"); }

  TempDir root;
  std::shared_ptr<ScriptedManager> manager = std::make_shared<ScriptedManager>();
};

TEST_F(SnapshotList, DecodesAnObjectOfStrings) {
  // Vertical tab and form feed are not white space in JSON, yet the decoder skips them ahead of
  // the object. The stored file must keep them and the trailing blanks, since it holds the body as
  // received and not a re-encoded list.
  const std::string body =
      "\x0b\x0c {\"durel\": \"durel-3.14\", \"durel-2\": \"durel-2.22\"}\r\n\t";
  manager->bodies[kListUrl] = body;
  const DurelSnapshots list = refreshDurelSnapshots(run());
  EXPECT_EQ(list, (DurelSnapshots{{"durel", "durel-3.14"}, {"durel-2", "durel-2.22"}}));
  EXPECT_EQ(stored(), body);
}

TEST_F(SnapshotList, BracketsInAStringAreNoNesting) {
  // A nesting check that counted brackets inside strings would see 10001 levels here, although the
  // real depth is one object.
  const std::string brackets(10001, '[');
  struct Case {
    std::string written;
    std::string read;
  };
  // An escaped quote, and an escaped backslash before one, end no string.
  for (const Case& c : {Case{"\\\"", "\""}, Case{"\\\\\\\"", "\\\""}}) {
    SCOPED_TRACE(c.written);
    // In the second case the body holds a backslash pair followed by an escaped quote, which reads
    // back as one backslash and one quote. A scanner that lost track of the escapes would end the
    // string there and take the brackets for arrays.
    manager->bodies[kListUrl] = "{\"durel\": \"a" + c.written + brackets + "\"}";
    EXPECT_EQ(refreshDurelSnapshots(run()), (DurelSnapshots{{"durel", "a" + c.read + brackets}}));
  }
}

TEST_F(SnapshotList, BodiesThatDoNotDecodeAreStoredAsReceived) {
  struct Case {
    std::string body;
    std::string message;  // empty: the JSON reader's own message
  };
  // An array at the top is a type mismatch, but a lone string or number gets the reader's message.
  // The number 1e400 is beyond a double's range and must still be reported as a Number. The
  // explicit length 15 in the last case keeps the NUL byte after the 14 characters of the object,
  // which counts as trailing input.
  const Case cases[] = {
      {"[]", "when expecting a HashMap Text a, encountered Array instead"},
      {"[\"durel\"]", "when expecting a HashMap Text a, encountered Array instead"},
      {"{\"durel\": 3}", "when expecting a String, encountered Number instead"},
      {"{\"durel\": 1e400}", "when expecting a String, encountered Number instead"},
      {"{\"durel\": null}", "when expecting a String, encountered Null instead"},
      {"{\"durel\": [\"x\"]}", "when expecting a String, encountered Array instead"},
      {"{\"durel\": \"durel-3.14\"} x", ""},
      {"{\"durel\": \"durel-3.14\"}{}", ""},
      {"\"durel\"", ""},
      {"3", ""},
      {"", ""},
      {std::string("{\"durel\": \"a\"}\0", 15), ""},
  };
  for (const auto& c : cases) {
    manager->bodies[kListUrl] = c.body;
    const auto message = test::failureOf<ParseDurelSnapshotsError>(
        [&] { refreshDurelSnapshots(run()); }, &ParseDurelSnapshotsError::message);
    if (!message) {
      ADD_FAILURE() << c.body << " decoded";
    } else if (c.message.empty()) {
      EXPECT_FALSE(message->empty()) << c.body;
      EXPECT_EQ(message->find("when expecting"), std::string::npos) << c.body;
    } else {
      EXPECT_EQ(*message, c.message) << c.body;
    }
    // The file holds the new body even though decoding failed, because the write comes first.
    // Since the root is shared by the cases, each body also has to replace the one before it.
    EXPECT_EQ(stored(), c.body);
  }
}

TEST_F(SnapshotList, LookupRewritesTheCopyBeforeReportingAMissingSeries) {
  test::writeFile(root / "durel-snapshots.json", "earlier copy");
  // An empty object decodes without failure, so the lookup gets as far as searching the list, by
  // which time the earlier copy has been replaced.
  manager->bodies[kListUrl] = "{}";
  const auto series = test::failureOf<SeriesNotFound>([&] { lookupSnapshot(run(), "durel"); },
                                                      &SeriesNotFound::series);
  EXPECT_EQ(series, "durel") << "expected SeriesNotFound";
  EXPECT_EQ(stored(), "{}");
}

TEST_F(SnapshotList, LookupComparesWholeNamesExactly) {
  manager->bodies[kListUrl] = R"({"durel": "durel-3.14", "durel-2": "durel-2.22"})";
  EXPECT_EQ(lookupSnapshot(run(), "durel-2"), "durel-2.22");
  EXPECT_EQ(lookupSnapshot(run(), "durel"), "durel-3.14");
  // The failing names are near misses: one differs only in case, the other is a prefix of
  // "durel-2".
  EXPECT_THROW(lookupSnapshot(run(), "Durel"), SeriesNotFound);
  EXPECT_THROW(lookupSnapshot(run(), "durel-"), SeriesNotFound);
  // Every lookup fetches the list again.
  EXPECT_EQ(manager->seen.size(), 4u);
}

TEST_F(SnapshotList, MissingRootFailsInTheFileLayerBeforeDecoding) {
  // The body would fail to decode as well, so getting IoFailure and not ParseDurelSnapshotsError
  // proves that the write is tried first.
  manager->bodies[kListUrl] = "not json";
  const R r = runWith("http://h", manager, root / "missing");
  EXPECT_THROW(refreshDurelSnapshots(r), IoFailure);
}

TEST_F(SnapshotList, FailedFetchLeavesTheEarlierCopy) {
  test::writeFile(root / "durel-snapshots.json", "earlier copy");
  // No body is scripted for the list address, so the fetch itself fails and the file is never
  // reached.
  EXPECT_THROW(refreshDurelSnapshots(run()), test::ScriptedStatusFailure);
  EXPECT_EQ(stored(), "earlier copy");
}

TEST(GhcMajorVersion, WholeBodyDecodedStrictlyAndKeptUnchanged) {
  struct Case {
    std::string body;
    std::optional<std::string> version;  // nothing: a decode failure
  };
  // Nothing is trimmed: the line feed and the blanks stay part of the version, and an empty body
  // is an empty version. Validity is judged on the encoding alone, so digits outside ASCII pass,
  // while malformed bytes are refused and not replaced.
  const Case cases[] = {
      {"7.10\n", "7.10\n"},
      {"", ""},
      {" 7.8 ", " 7.8 "},
      {"\xd9\xa7.\xd9\xa8", "\xd9\xa7.\xd9\xa8"},
      {"7.\xff", std::nullopt},
      {"\xed\xa0\x80", std::nullopt},  // an encoded surrogate
      {"\xc0\xae", std::nullopt},      // an overlong "."
      {"7.1\xe2\x82", std::nullopt},   // cut short
  };
  for (const auto& c : cases) {
    const auto manager = std::make_shared<ScriptedManager>();
    manager->bodies["http://h/snapshot/durel-3.14/ghc-major-version"] = c.body;
    // The default root is enough here because this lookup stores nothing.
    const R r = runWith("http://h", manager);
    if (c.version) {
      EXPECT_EQ(lookupGhcMajorVersion(r, "durel-3.14"), *c.version);
    } else {
      EXPECT_EQ(test::failureOf<TextDecodeFailure>([&] { lookupGhcMajorVersion(r, "durel-3.14"); },
                                                   &TextDecodeFailure::render),
                "invalid UTF-8 in the response of http://h/snapshot/durel-3.14/ghc-major-version")
          << "accepted " << c.body;
    }
  }
}

}  // namespace
}  // namespace quillane

namespace quillane {
namespace {

// The snapshot-list decoder over the public parsing corpus: what is JSON
// gets at most a type-mismatch message, what is not JSON gets the reader's
// syntax message, never a type mismatch.
TEST(SnapshotListDecoder, JsonParsingCorpusSyntaxAndTypeFailuresStayApart) {
  const std::filesystem::path dir =
      std::filesystem::path(QUILLANE_SOURCE_DIR) / "tests/data/json-parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;  // the licence and the note
    const std::string name = entry.path().filename().string();
    const std::string body = test::readFile(entry.path().string());
    // The first letter of a sample's name is its verdict: y for text a parser must accept, n for
    // text it must refuse, i for text where either is allowed.
    const char kind = name[0];
    const std::optional<std::string> message = test::failureOf<ParseDurelSnapshotsError>(
        [&] { decodeDurelSnapshots(body); }, &ParseDurelSnapshotsError::message);
    ++seen;
    if (kind == 'i') continue;  // either outcome, as long as it ends
    const bool typeMismatch = message && message->starts_with("when expecting a ");
    // These are the four white space characters of JSON itself; a blank file gives npos and counts
    // as having no collection at its top.
    const size_t first = body.find_first_not_of(" \t\n\r");
    const bool topIsCollection =
        first != std::string::npos && (body[first] == '{' || body[first] == '[');
    if (kind == 'y' && topIsCollection) {
      // Valid samples often hold something other than an object of strings, so a type mismatch is
      // as good as success. The message is dereferenced only when the check fails, and then there
      // is one.
      EXPECT_TRUE(!message || typeMismatch) << name << ": " << *message;
    } else {
      // Not JSON, or JSON whose top value may not stand alone here.
      ASSERT_TRUE(message) << name << " was accepted";
      EXPECT_FALSE(typeMismatch) << name << ": " << *message;
    }
  }
  // Without a lower bound, an emptied or cut-down sample directory would let the loop pass while
  // checking little or nothing.
  EXPECT_GT(seen, 300u);
}

}  // namespace
}  // namespace quillane
