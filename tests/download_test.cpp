// The archive download through the built tool: a links document with one
// "ghc" entry whose instruction list is empty, so the run ends right after
// the digest check and the downloaded file stays in environment/ghc for the
// test to read.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "main/download.hpp"
#include "platform/failure.hpp"
#include "platform/sha1.hpp"
#include "tests/setup_run_fixture.hpp"

namespace quillane {
namespace {

using test::Response;
using testing::pathExists;
using testing::readFile;
using testing::ToolResult;

const std::string kBody = "archive bytes, thirty-four of them";
const std::string kMarker = "ghc-7.8.4.incomplete";

struct DownloadCase {
  const char* what;
  std::string url;  // after the server's base URL; taken whole when it holds no "/"
  std::string route;
  Response response;
  std::string sha1;
  std::optional<std::string> before;  // a file of the same name already there
  // Expected:
  std::string out;  // after the heading
  std::string err;  // empty for success
  std::string fileName;
  std::optional<std::string> file;  // what it holds afterwards; absent: no file
  std::string target;               // the archive request as received; empty: none
};

class DownloadRun : public SetupRunTest {
protected:
  void check(const DownloadCase& c) {
    SCOPED_TRACE(c.what);
    removeEnvironment();
    const std::string dir = env("ghc");
    if (c.before) {
      createDirectories(Path::fromText(dir));
      testing::writeFile(dir + "/" + c.fileName, *c.before);
    }
    server.route(c.route, c.response);
    const bool plain = c.url.find('/') == std::string::npos;
    world.serveLinks(server, {{"ghc", "7.8.4", plain ? c.url : server.url(c.url), c.sha1, {}}});
    server.clearRequests();

    const ToolResult r = run();

    EXPECT_EQ(r.out, kHeading + c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 1);
    const std::string file = dir + "/" + c.fileName;
    if (c.file) {
      EXPECT_EQ(pathExists(file) ? readFile(file) : "(no file)", *c.file);
    } else {
      EXPECT_EQ(entries(dir), std::vector<std::string>{kMarker});
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.target.empty() ? 3u : 4u);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(requests[k].headerCount("User-Agent"), 0u);
    if (!c.target.empty()) {
      EXPECT_EQ(requests[3].target, c.target);
      EXPECT_EQ(requests[3].headerCount("User-Agent"), 1u);
      EXPECT_EQ(requests[3].header("User-Agent"), "quillane-setup");
    }
  }
};

std::string verified(const std::string& name, const std::string& sha1) {
  return "downloading: " + name + "\nVerified sha1: " + sha1 + "\n";
}

TEST_F(DownloadRun, FileNameIsTheLastSegmentAsWritten) {
  const std::string sha = sha1Hex(kBody);
  const Response ok = Response::ok(kBody);
  const DownloadCase cases[] = {
      {"query and percent escape stay in the name", "/archives/ghc%2B7.tar.xz?mirror=2&x",
       "/archives/ghc%2B7.tar.xz", ok, sha, {}, verified("ghc%2B7.tar.xz?mirror=2&x", sha), "",
       "ghc%2B7.tar.xz?mirror=2&x", kBody, "/archives/ghc%2B7.tar.xz?mirror=2&x"},
      {"a blank stays a blank in the name, escaped in the request", "/archives/my ghc.tar.xz",
       "/archives/my%20ghc.tar.xz", ok, sha, {}, verified("my ghc.tar.xz", sha), "",
       "my ghc.tar.xz", kBody, "/archives/my%20ghc.tar.xz"},
      {"a URL ending in / opens the directory itself", "/archives/", "/archives/", ok, sha, {},
       "downloading: \n",
       "quillane-setup: " + env("ghc") + ": openBinaryFile: inappropriate type (Is a directory)\n",
       "", std::nullopt, "/archives/"},
      {"a URL without / fails before anything is printed or sent", "ghc-7.8.4.tar.xz",
       "/archives/ghc-7.8.4.tar.xz", ok, sha, {}, "",
       "quillane-setup: download: the URL ghc-7.8.4.tar.xz has no \"/\", so it names no file\n",
       "", std::nullopt, ""},
  };
  for (const DownloadCase& c : cases) check(c);
}

TEST_F(DownloadRun, DigestIsComparedExactlyAfterTheWholeBody) {
  const std::string sha = sha1Hex(kBody);
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string corrupted = "quillane-setup: corrupted download\n";
  const std::string printed = "downloading: a.tar.xz\n";
  const Response ok = Response::ok(kBody);
  const DownloadCase cases[] = {
      {"upper-case digest", "/a.tar.xz", "/a.tar.xz", ok, upper, {}, printed, corrupted,
       "a.tar.xz", kBody, "/a.tar.xz"},
      {"digest after a blank", "/a.tar.xz", "/a.tar.xz", ok, " " + sha, {}, printed, corrupted,
       "a.tar.xz", kBody, "/a.tar.xz"},
      {"digest before a newline", "/a.tar.xz", "/a.tar.xz", ok, sha + "\n", {}, printed,
       corrupted, "a.tar.xz", kBody, "/a.tar.xz"},
      {"an empty body makes an empty file with the digest of no bytes", "/a.tar.xz", "/a.tar.xz",
       Response::ok(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709", {},
       verified("a.tar.xz", "da39a3ee5e6b4b0d3255bfef95601890afd80709"), "", "a.tar.xz", "",
       "/a.tar.xz"},
  };
  for (const DownloadCase& c : cases) check(c);
}

TEST_F(DownloadRun, AnOlderFileIsEmptiedOnlyOnceTheStatusIsAccepted) {
  const std::string sha = sha1Hex(kBody);
  const std::string old = "an older and much longer archive of the same name, kept or replaced";
  const DownloadCase cases[] = {
      {"accepted: emptied, then written", "/a.tar.xz", "/a.tar.xz", Response::ok(kBody), sha,
       old, verified("a.tar.xz", sha), "", "a.tar.xz", kBody, "/a.tar.xz"},
      {"404: left as it was", "/a.tar.xz", "/a.tar.xz", Response::withStatus(404), sha, old,
       "downloading: a.tar.xz\n",
       "quillane-setup: HTTP request to " + server.url("/a.tar.xz") +
           " failed: status 404 Not Found\n",
       "a.tar.xz", old, "/a.tar.xz"},
  };
  for (const DownloadCase& c : cases) check(c);
}

TEST_F(DownloadRun, BodyBytesAreThoseTheClientDelivers) {
  Response coded = Response::ok(kBody, "application/octet-stream");
  coded.gzip = true;
  Response tar = Response::ok(kBody, "application/x-tar");
  tar.gzip = true;
  const std::string asSent = test::gzipBytes(kBody);
  Response cut = Response::ok(kBody);
  cut.cutOffAfter = 9;
  const DownloadCase cases[] = {
      {"gzip-coded body is inflated", "/a.tar.xz", "/a.tar.xz", coded, sha1Hex(kBody), {},
       verified("a.tar.xz", sha1Hex(kBody)), "", "a.tar.xz", kBody, "/a.tar.xz"},
      {"gzip-coded tar is taken as sent", "/a.tar", "/a.tar", tar, sha1Hex(asSent), {},
       verified("a.tar", sha1Hex(asSent)), "", "a.tar", asSent, "/a.tar"},
      {"a body cut off keeps the bytes received", "/a.tar.xz", "/a.tar.xz", cut, sha1Hex(kBody),
       {}, "downloading: a.tar.xz\n",
       "quillane-setup: HTTP request to " + server.url("/a.tar.xz") +
           " failed: transfer broken off (transfer closed with 25 bytes remaining to read)\n",
       "a.tar.xz", kBody.substr(0, 9), "/a.tar.xz"},
  };
  for (const DownloadCase& c : cases) check(c);
}

TEST(DownloadFileName, IsEverythingAfterTheLastSlashUndecoded) {
  EXPECT_EQ(downloadFileName("http://h/a/b%20c?q=/x#f"), "x#f");
  EXPECT_EQ(downloadFileName("http://h/a/"), "");
  EXPECT_EQ(downloadFileName("/"), "");
  EXPECT_THROW(downloadFileName("no-slash"), ProgramError);
}

}  // namespace
}  // namespace quillane
