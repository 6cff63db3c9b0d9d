#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/http.hpp"
#include "tests/support/failure_of.hpp"

namespace quillane {
namespace {

TEST(UrlCheck, AcceptsHttpAndHttpsAndEncodesWhatMayNotStandInAUri) {
  struct Case {
    std::string in;
    std::string sent;
    bool https;
  };
  const Case cases[] = {
      {"http://example.org/x", "http://example.org/x", false},
      {"HTTPS://Example.org:8443/x", "HTTPS://Example.org:8443/x", true},
      {"hTTp://127.0.0.1:0080/", "hTTp://127.0.0.1:0080/", false},
      {"http://127.0.0.1:000008080/", "http://127.0.0.1:000008080/", false},  // still decimal
      {"http://[::1]:8080/x", "http://[::1]:8080/x", false},
      // A base URL with a trailing "/" keeps the doubled slash; one with a
      // path of its own keeps that path.
      {"http://h/"
       "/download/durel-snapshots.json",
       "http://h//download/durel-snapshots.json", false},
      {"https://h/base/path"
       "/download/durel-snapshots.json",
       "https://h/base/path/download/durel-snapshots.json", true},
      // Blanks, non-ASCII characters (from their UTF-8 bytes) and the
      // characters outside the URI syntax are percent-encoded ...
      {"http://h/snapshot/my snap/ghc-major-version",
       "http://h/snapshot/my%20snap/ghc-major-version", false},
      {"http://h/caf\xc3\xa9/\xe2\x82\xac", "http://h/caf%C3%A9/%E2%82%AC", false},
      {"http://h/a\"b<c>d\\e^f`g{h|i}j", "http://h/a%22b%3Cc%3Ed%5Ce%5Ef%60g%7Bh%7Ci%7Dj", false},
      {"http://h/tab\there", "http://h/tab%09here", false},
      // ... while reserved characters, unreserved ones and "%" stand as they are.
      {"http://h/a/b?c=d&e=f;g+h,i*j!k$l'(m)#frag", "http://h/a/b?c=d&e=f;g+h,i*j!k$l'(m)#frag",
       false},
      {"http://h/already%20encoded%2F", "http://h/already%20encoded%2F", false},
      {"http://h/-._~:@", "http://h/-._~:@", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    CheckedUrl checked = checkUrl(c.in);
    EXPECT_EQ(checked.url, c.sent);
    EXPECT_EQ(checked.https, c.https);
    HttpRequest request = parseRequest(c.in);
    EXPECT_EQ(request.url, c.sent);
    EXPECT_EQ(request.originalUrl, c.in);
    EXPECT_TRUE(request.headers.empty());
  }
}

TEST(UrlCheck, RejectsWithTheFirstReasonThatApplies) {
  struct Case {
    std::string in;
    std::string reason;
    std::string carried;  // the URL the failure carries
  };
  const Case cases[] = {
      {"example.org/download", "Invalid URL", "example.org/download"},
      {"", "Invalid URL", ""},
      {"//example.org/x", "Invalid URL", "//example.org/x"},
      {"http://h/bad%zzescape", "Invalid URL", "http://h/bad%zzescape"},
      {"http://h:x/", "Invalid URL", "http://h:x/"},
      {"http://h/[x]", "Invalid URL", "http://h/[x]"},  // brackets are kept, and fit only a host //
                                                        // the port syntax is digits only
      {"http://h/a b%", "Invalid URL", "http://h/a b%"},  // carried before encoding
      {"ftp://example.org/x", "Invalid scheme", "ftp://example.org/x"},
      {"file:///etc/passwd", "Invalid scheme", "file:///etc/passwd"},
      {"localhost:8080/x", "Invalid scheme", "localhost:8080/x"},
      {"ftp://h/a b", "Invalid scheme", "ftp://h/a%20b"},  // carried after encoding
      {"http:/x", "URL must be absolute", "http:/x"},
      {"https:example.org", "URL must be absolute", "https:example.org"},
      {"http:///x", "URL must be absolute", "http:///x"},
      {"http://user:secret@h/x", kUserInfoReason, "http://user:secret@h/x"},
      {"http://@h/x", kUserInfoReason, "http://@h/x"},
      {"http://user@h:x/", "Invalid URL", "http://user@h:x/"},
      {"http://user@h:/", kUserInfoReason, "http://user@h:/"},
      {"http://h:/x", "Invalid port", "http://h:/x"},
      {"http://h:65536/x", "Invalid port", "http://h:65536/x"},
      {"http://h:123456/x", "Invalid port", "http://h:123456/x"},
      {"http://h:0065536/x", "Invalid port", "http://h:0065536/x"},
      {"http://h/" + std::string(kMaxUrlBytes - 8, 'a') + "b", "URL too long",
       "http://h/" + std::string(kMaxUrlBytes - 8, 'a') + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto failure = test::failureOf<InvalidUrlFailure>([&] { parseRequest(c.in); });
    EXPECT_TRUE(failure) << "accepted";
    if (!failure) continue;
    EXPECT_EQ(failure->reason(), c.reason);
    EXPECT_EQ(failure->url(), c.carried);
  }
}

TEST(UrlCheck, RenderingNamesReasonAndUrlWithoutUserInformation) {
  const auto text = test::failureOf<InvalidUrlFailure>(
      [] { parseRequest("http://alice:s3cret@example.org/x"); }, &InvalidUrlFailure::render);
  ASSERT_TRUE(text) << "accepted";
  EXPECT_EQ(*text, "URL rejected (URL must not carry user information): \"http://example.org/x\"");
  EXPECT_EQ(text->find("s3cret"), std::string::npos);
  EXPECT_EQ(text->find("alice"), std::string::npos);
  EXPECT_EQ(InvalidUrlFailure("ftp://h/x", "Invalid scheme").render(),
            "URL rejected (Invalid scheme): \"ftp://h/x\"");
}

TEST(ResolveReference, FollowsRfc3986AndRefusesControlCharacters) {
  const std::string base = "http://h:8080/dir/page?q=1#top";
  struct Case {
    std::string reference;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"#part", "http://h:8080/dir/page?q=1#part"},
      {"?r=2", "http://h:8080/dir/page?r=2"},
      {"", "http://h:8080/dir/page?q=1"},
      {"other", "http://h:8080/dir/other"},
      {"./a/../b", "http://h:8080/dir/b"},
      {"../../../up", "http://h:8080/up"},
      {"/abs", "http://h:8080/abs"},
      {"//elsewhere/x", "http://elsewhere/x"},
      {"https://u:p@other:1/y", "https://u:p@other:1/y"},
      {"ftp://other/y", "ftp://other/y"},
      {"sp ace/caf\xc3\xa9", "http://h:8080/dir/sp%20ace/caf%C3%A9"},
      {"a[1]/100%/b#c#d", "http://h:8080/dir/a%5B1%5D/100%25/b#c%23d"},
      // An address keeps its brackets and stays as written.
      {"//[::1]:8080/v6", "http://[::1]:8080/v6"},
      {"https://[0:0::1]/v6", "https://[0:0::1]/v6"},
      {"//[::ffff:127.0.0.1]/v4", "http://[::ffff:127.0.0.1]/v4"},
      {"x\x1b[31m", std::nullopt},
      {"/x\ty", std::nullopt},
      {"\x7f", std::nullopt},
      {"http://h:port/", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolveReference(base, c.reference), c.target) << c.reference;
  // So does the address of the URL a reference resolves against.
  EXPECT_EQ(resolveReference("http://[0:0::1]:8080/a/b", "c?d"), "http://[0:0::1]:8080/a/c?d");
}

TEST(DisplayUrl, DropsUserInformationEvenFromTextThatDoesNotParse) {
  struct Case {
    std::string in;
    std::string shown;
  };
  const Case cases[] = {
      {"http://example.org/x", "http://example.org/x"},
      {"http://u:p@example.org/x", "http://example.org/x"},
      {"https://u@h:1?q=a@b", "https://h:1?q=a@b"},
      {"http://a@b:pw@h/x", "http://h/x"},
      {"http://h/path@x#f@g", "http://h/path@x#f@g"},
      {"http://u:p@h", "http://h"},
      {"//u:p@h/x", "//h/x"},
      // Only "//" opens an authority: without it there is no user information.
      {"mailto:x@y/download/durel-snapshots.json", "mailto:x@y/download/durel-snapshots.json"},
      {"user:secret@proxy:3128", "user:secret@proxy:3128"},
      {"a:b://u@h/x", "a:b://u@h/x"},
      {"HTTP+x.y-z://u:p@h:1/x@y", "HTTP+x.y-z://h:1/x@y"},
      {"http://u:p@bad host:x/", "http://bad host:x/"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayUrl(c.in), c.shown) << c.in;
}

}  // namespace
}  // namespace quillane
