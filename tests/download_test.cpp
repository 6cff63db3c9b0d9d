// The archive download through the built tool: a links document with one
// "ghc" entry whose instruction list is empty, so the run ends right after
// the digest check and the downloaded file stays in environment/ghc for the
// test to read.

#include "main/download.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "main/config.hpp"
#include "platform/failure.hpp"
#include "platform/http.hpp"
#include "platform/sha1.hpp"
#include "tests/support/setup_run_fixture.hpp"

namespace quillane {
namespace {

using test::pathExists;
using test::readFile;
using test::Response;
using test::ToolResult;

// Exactly 34 bytes long. The cut-off case counts on this: 9 bytes arrive and the error text names
// the missing 25.
const std::string kBody = "archive bytes, thirty-four of them";

// The defaults describe a successful download of /a.tar.xz, so a case names only what differs.
// Designated initializers must follow the declaration order of the fields.
struct DownloadCase {
  const char* what;
  std::string url;  // after the server's base URL when it begins with "/", else whole
  std::string route = "/a.tar.xz";
  Response response = Response::ok(kBody);
  // The digest put into the links document as is, with no trimming or case change, so a case can
  // hand the tool a malformed one.
  std::string sha1 = sha1Hex(kBody);
  std::optional<std::string> before = {};  // a file of the same name already there
  // Expected:
  std::string out;       // after the heading
  std::string err = "";  // empty for success
  std::string fileName = "a.tar.xz";
  std::optional<std::string> file = kBody;  // what it holds afterwards; absent: no file
  std::string target = "/a.tar.xz";         // the archive request as received; empty: none
};

class DownloadRun : public test::SetupRunTest {
protected:
  // Plays one case from a clean environment to the recorded requests. The url field goes into the
  // links document, route and response tell the server how to answer, and target is what must
  // arrive.
  void check(const DownloadCase& c) {
    SCOPED_TRACE(c.what);
    // The cases of a table share one fixture object, so a file left by the previous case would
    // otherwise pass for this one's result.
    removeEnvironment();
    const std::string dir = env("ghc");
    if (c.before) {
      createDirectories(Path::fromText(dir));
      test::writeFile(dir + "/" + c.fileName, *c.before);
    }
    server.route(c.route, c.response);
    // A text without a leading "/" goes to the tool unchanged, which lets the cases supply a
    // foreign scheme or a name with no slash at all.
    const std::string url = c.url.starts_with("/") ? server.url(c.url) : c.url;
    world.serveLinks(server, {{"ghc", "7.8.4", url, c.sha1, {}}});
    // The counts below must cover this run alone, not the requests of earlier cases.
    server.clearRequests();

    const ToolResult r = run();

    EXPECT_EQ(r.out, kHeading + c.out);
    EXPECT_EQ(r.err, c.err);
    // An expected error text also decides the status: 1 with one, 0 without.
    EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 1);
    const std::string file = dir + "/" + c.fileName;
    if (c.file) {
      // A missing file turns into the text "(no file)", so it shows up as a failed comparison and
      // readFile is not called on a path that is not there.
      EXPECT_EQ(pathExists(file) ? readFile(file) : "(no file)", *c.file);
    } else {
      // No file expected means an empty directory, not merely the absence of one name. The marker
      // must exist even though these downloads failed.
      EXPECT_EQ(entries(dir), std::vector<std::string>{});
      EXPECT_TRUE(pathExists(marker("ghc", "7.8.4")));
    }
    const auto requests = server.requests();
    // Three requests come before the archive's. The assertion is fatal because the lines below
    // index up to requests[3].
    ASSERT_EQ(requests.size(), c.target.empty() ? 3u : 4u);
    // The User-Agent header belongs to the archive request alone, so the three before it must go
    // without.
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(requests[k].headerCount("User-Agent"), 0u);
    if (!c.target.empty()) {
      EXPECT_EQ(requests[3].target, c.target);
      EXPECT_EQ(requests[3].headerCount("User-Agent"), 1u);
      EXPECT_EQ(requests[3].header("User-Agent"), "quillane-setup");
    }
  }
  /// The failure line of a request for /a.tar.xz.
  std::string requestFailed(const std::string& why) const {
    return "quillane-setup: HTTP request to " + server.url("/a.tar.xz") + " failed: " + why + "\n";
  }
};

// Both lines of a download that passed. When the digest does not match, only the first is printed,
// so the failing cases spell that line out themselves.
std::string verified(const std::string& name, const std::string& sha1 = sha1Hex(kBody)) {
  return "downloading: " + name + "\nVerified sha1: " + sha1 + "\n";
}

TEST_F(DownloadRun, FileNameIsTheLastSegmentAsWritten) {
  // The query stays in the file name and in the request target, but the route is registered
  // without it: /archives/ghc%2B7.tar.xz answers the request for this whole text.
  const std::string escaped = "ghc%2B7.tar.xz?mirror=2&x";
  // The three failures stop at different points. The URL ending in "/" is requested and then fails
  // on opening the file, the ftp URL fails after its name is printed, and the one without a slash
  // fails before any output. An empty target makes check() expect three requests.
  const DownloadCase cases[] = {
      {.what = "query and percent escape stay in the name",
       .url = "/archives/" + escaped,
       .route = "/archives/ghc%2B7.tar.xz",
       .out = verified(escaped),
       .fileName = escaped,
       .target = "/archives/" + escaped},
      {.what = "a blank stays a blank in the name, escaped in the request",
       .url = "/archives/my ghc.tar.xz",
       .route = "/archives/my%20ghc.tar.xz",
       .out = verified("my ghc.tar.xz"),
       .fileName = "my ghc.tar.xz",
       .target = "/archives/my%20ghc.tar.xz"},
      {.what = "a URL ending in / opens the directory itself",
       .url = "/archives/",
       .route = "/archives/",
       .out = "downloading: \n",
       .err = "quillane-setup: " + env("ghc") +
              ": openBinaryFile: inappropriate type (Is a directory)\n",
       .fileName = "",
       .file = std::nullopt,
       .target = "/archives/"},
      {.what = "a URL without / fails before anything is printed or sent",
       .url = "ghc-7.8.4.tar.xz",
       .out = "",
       .err = "quillane-setup: download: the URL ghc-7.8.4.tar.xz has no \"/\", so it names no "
              "file\n",
       .file = std::nullopt,
       .target = ""},
      {.what = "a URL the client refuses is named first and never sent",
       .url = "ftp://127.0.0.1/a.tar.xz",
       .out = "downloading: a.tar.xz\n",
       .err = "quillane-setup: URL rejected (Invalid scheme): \"ftp://127.0.0.1/a.tar.xz\"\n",
       .file = std::nullopt,
       .target = ""},
  };
  for (const DownloadCase& c : cases) check(c);
}

TEST_F(DownloadRun, DigestIsComparedExactlyAfterTheWholeBody) {
  std::string upper = sha1Hex(kBody);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string corrupted = "quillane-setup: corrupted download\n";
  const std::string printed = "downloading: a.tar.xz\n";
  // Written as a literal, so the expectation for the empty body does not depend on sha1Hex.
  const std::string zeroBytes = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  // The mismatching cases leave the expected file at its default, kBody: a download reported as
  // corrupted still stays on disk complete.
  const DownloadCase cases[] = {
      {.what = "upper-case digest",
       .url = "/a.tar.xz",
       .sha1 = upper,
       .out = printed,
       .err = corrupted},
      {.what = "digest after a blank",
       .url = "/a.tar.xz",
       .sha1 = " " + sha1Hex(kBody),
       .out = printed,
       .err = corrupted},
      {.what = "digest before a newline",
       .url = "/a.tar.xz",
       .sha1 = sha1Hex(kBody) + "\n",
       .out = printed,
       .err = corrupted},
      {.what = "an empty body makes an empty file with the digest of no bytes",
       .url = "/a.tar.xz",
       .response = Response::ok(""),
       .sha1 = zeroBytes,
       .out = verified("a.tar.xz", zeroBytes),
       .file = ""},
  };
  for (const DownloadCase& c : cases) check(c);
}

TEST_F(DownloadRun, AnOlderFileIsEmptiedOnlyOnceTheStatusIsAccepted) {
  // At 67 bytes this is longer than the 34 of kBody. Writing over it without emptying it first
  // would leave a tail of 33 old bytes and fail the comparison.
  const std::string old = "an older and much longer archive of the same name, kept or replaced";
  const DownloadCase cases[] = {
      {.what = "accepted: emptied, then written",
       .url = "/a.tar.xz",
       .before = old,
       .out = verified("a.tar.xz")},
      {.what = "404: left as it was",
       .url = "/a.tar.xz",
       .response = Response::withStatus(404),
       .before = old,
       .out = "downloading: a.tar.xz\n",
       .err = requestFailed("status 404 Not Found"),
       .file = old},
  };
  for (const DownloadCase& c : cases) check(c);
}

TEST_F(DownloadRun, BodyBytesAreThoseTheClientDelivers) {
  // Both responses are gzip-coded and differ only in content type. That decides whether the file
  // holds the 34 inflated bytes or the coded ones.
  Response coded = Response::ok(kBody, "application/octet-stream");
  coded.gzip = true;
  Response tar = Response::ok(kBody, "application/x-tar");
  tar.gzip = true;
  // What the file and its digest must be for the tar. This holds only while gzipBytes yields the
  // same bytes as the server's own coding.
  const std::string asSent = test::gzipBytes(kBody);
  Response cut = Response::ok(kBody);
  cut.cutOffAfter = 9;
  const DownloadCase cases[] = {
      {.what = "gzip-coded body is inflated",
       .url = "/a.tar.xz",
       .response = coded,
       .out = verified("a.tar.xz")},
      {.what = "gzip-coded tar is taken as sent",
       .url = "/a.tar",
       .route = "/a.tar",
       .response = tar,
       .sha1 = sha1Hex(asSent),
       .out = verified("a.tar", sha1Hex(asSent)),
       .fileName = "a.tar",
       .file = asSent,
       .target = "/a.tar"},
      {.what = "a body cut off keeps the bytes received",
       .url = "/a.tar.xz",
       .response = cut,
       .out = "downloading: a.tar.xz\n",
       .err =
           requestFailed("transfer broken off (transfer closed with 25 bytes remaining to read)"),
       .file = kBody.substr(0, 9)},
  };
  for (const DownloadCase& c : cases) check(c);
}

// Hands the body over in chunks, as a network does; when the sink fails,
// `onSinkFailure` runs before the failure is passed on.
class ChunkingManager : public HttpManager {
public:
  std::string body;
  size_t chunkSize = 16 * 1024;
  // Must be set before a chunk can fail: calling an empty std::function throws
  // std::bad_function_call, which would replace the sink's own exception.
  std::function<void()> onSinkFailure;

  std::string fetchWhole(const HttpRequest&, size_t) override {
    throw std::logic_error("no whole bodies here");
  }
  // begin() and end() stand outside the try block, so the hook runs for a failing chunk only, and
  // end() is reached only after the whole body went through.
  void fetchStream(const HttpRequest&, BodySink& sink) override {
    sink.begin();
    try {
      // The last chunk may be shorter: 600 KiB in steps of 16 KiB makes 37 full chunks and one of
      // 8 KiB.
      for (size_t at = 0; at < body.size(); at += chunkSize)
        sink.chunk(body.data() + at, std::min(chunkSize, body.size() - at));
    } catch (...) {
      // Runs before the rethrow, while the caller has not yet begun to unwind. The limit is
      // therefore gone by the time the writer flushes on its way out.
      onSinkFailure();
      throw;
    }
    sink.end();
  }
};

// A limit on the file size for its lifetime, with SIGXFSZ ignored so the
// write fails instead (EFBIG), as on a disk that fills up.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process, so it has to be ignored before the limit takes effect.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. With the hard limit kept, an unprivileged process may raise
    // the soft one again in lift().
    const rlimit limited{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    // The limit goes first, then the handler, so there is no moment with the limit in force and
    // the signal deadly.
    lift();
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // May be called repeatedly, since it just sets the saved values again. The hook, the test and
  // the destructor all do so.
  void lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

private:
  rlimit saved_{};
  void (*oldHandler_)(int) = SIG_DFL;
};

// A flush cut short by a full disk keeps what reached the file; the flush
// on the way out, once there is room again, must add only the bytes after
// those, so the file stays a true prefix of the body.
TEST(ArchiveWriter, AFlushCutShortWritesNoByteTwice) {
  test::TempDir root;
  createDirectories(Path::fromText(root / "ghc"));
  auto manager = std::make_shared<ChunkingManager>();
  // The fixed seed gives the same body on each run, and random content makes a repeated or shifted
  // stretch visible in the comparison.
  std::mt19937 random(17);
  for (int k = 0; k < 600 * 1024; ++k) manager->body.push_back(static_cast<char>(random()));
  // The host is never contacted, because ChunkingManager ignores the request it is given.
  const R r{Config{Path::fromText(root.path()), "http://unused"}, manager};
  constexpr rlim_t kLimit = 100 * 1024;
  FileSizeLimit limit(kLimit);
  manager->onSinkFailure = [&] { limit.lift(); };

  // The digest passed in is the right one, so the failure has to come from writing.
  EXPECT_THROW(
      download(r, "http://unused/a.tar.xz", sha1Hex(manager->body), Path::fromText(root / "ghc")),
      IoFailure);

  limit.lift();
  const std::string kept = readFile(root / "ghc/a.tar.xz");
  // More than the limit allowed must be there, which proves that the last flush did add bytes
  // after the limit was lifted.
  EXPECT_GT(kept.size(), kLimit);
  // Compared inside EXPECT_TRUE, so a mismatch prints the length and not hundreds of kilobytes of
  // random bytes.
  EXPECT_TRUE(kept == manager->body.substr(0, kept.size()))
      << kept.size() << " bytes that are not the body's first ones";
}

TEST(DownloadFileName, IsEverythingAfterTheLastSlashUndecoded) {
  // The last slash counts even inside the query: here it is the one after "q=", which leaves
  // "x#f".
  EXPECT_EQ(downloadFileName("http://h/a/b%20c?q=/x#f"), "x#f");
  // An empty name is a valid result. Only a text with no slash at all is refused.
  EXPECT_EQ(downloadFileName("http://h/a/"), "");
  EXPECT_EQ(downloadFileName("/"), "");
  EXPECT_THROW(downloadFileName("no-slash"), ProgramError);
  // The file system would cut the name short at the NUL.
  EXPECT_THROW(downloadFileName(std::string("http://h/x\0y.tar.xz", 20)), ProgramError);
}

}  // namespace
}  // namespace quillane
