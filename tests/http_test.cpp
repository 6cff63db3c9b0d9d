#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>

#include "platform/interrupt.hpp"
#include "platform/text.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tiny_proxy.hpp"
#include "tests/support/tls_cert.hpp"
#include "tests/support/tool_run.hpp"

namespace quillane {
namespace {

using test::RecordedRequest;
using test::Response;
using test::TestServer;

constexpr size_t kAnySize = SIZE_MAX;

using test::ScopedEnv;

/// A manager made with no proxy and the given certificate path.
std::shared_ptr<HttpManager> makeManager(std::optional<std::string> certificatePath = {}) {
  ScopedEnv env({{"http_proxy", std::nullopt},
                 {"https_proxy", std::nullopt},
                 {"SYSTEM_CERTIFICATE_PATH", certificatePath}});
  return HttpManager::create();
}

/// Records what the client hands it, in order.
struct RecordingSink : BodySink {
  std::string events;  // "b" for begin, "c" per chunk, "e" for end
  std::string body;
  void begin() override { events += "b"; }
  void chunk(const char* data, size_t size) override {
    events += "c";
    body.append(data, size);
  }
  void end() override { events += "e"; }
};

template <typename F>
HttpFailure expectHttpFailure(F&& action) {
  if (auto failure = test::failureOf<HttpFailure>(std::forward<F>(action))) return *failure;
  ADD_FAILURE() << "no HttpFailure raised";
  return HttpFailure(HttpFailure::Kind::Other, "", "");
}

TEST(HttpClient, SendsOnlyHostAndAcceptEncodingAndKeepsThePathAsGiven) {
  TestServer server;
  server.route("/base//download/durel-snapshots.json", Response::json("{}"));
  server.route("/snapshot/my%20caf%C3%A9/ghc-major-version", Response::text("9.4"));
  auto manager = makeManager();

  EXPECT_EQ(manager->fetchWhole(
                parseRequest(server.url("/base/") + "/download/durel-snapshots.json"), kAnySize),
            "{}");
  EXPECT_EQ(manager->fetchWhole(
                parseRequest(server.url("/snapshot/my caf\xc3\xa9/ghc-major-version")), kAnySize),
            "9.4");
  HttpRequest download = parseRequest(server.url("/file.tar.xz?x=1"));
  download.headers = {{"User-Agent", "quillane-setup"}};
  server.route("/file.tar.xz", Response::ok("archive"));
  EXPECT_EQ(manager->fetchWhole(download, kAnySize), "archive");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/base//download/durel-snapshots.json");
  EXPECT_EQ(requests[1].target, "/snapshot/my%20caf%C3%A9/ghc-major-version");
  EXPECT_EQ(requests[2].target, "/file.tar.xz?x=1");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(r.headerCount("Accept"), 0u);
  }
  EXPECT_EQ(requests[0].headers.size(), 2u);
  EXPECT_EQ(requests[0].headerCount("User-Agent"), 0u);
  EXPECT_EQ(requests[2].header("User-Agent"), "quillane-setup");
}

TEST(HttpClient, InflatesGzipBodiesExceptTarArchives) {
  const std::string body(100000, 'x');  // larger than one inflate buffer
  struct Case {
    std::string contentType;
    bool gzip;
    bool inflated;
  };
  const Case cases[] = {
      {"text/plain", true, true},
      {"application/json; charset=utf-8", true, true},
      {"application/octet-stream", true, true},
      {"application/x-xz", true, true},
      {"application/x-tar", true, false},
      {"Application/X-Tar; charset=binary", true, false},
      {"application/x-tar", false, false},
      {"text/plain", false, false},
  };
  TestServer server;
  auto manager = makeManager();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType + (c.gzip ? " gzip" : ""));
    Response r = Response::ok(body, c.contentType);
    r.gzip = c.gzip;
    r.chunkSize = 1000;  // inflation must cope with arbitrary piece boundaries
    std::string path = "/body" + std::to_string(n++);
    server.route(path, r);
    std::string expected = c.gzip && !c.inflated ? test::gzipBytes(body) : body;
    EXPECT_EQ(manager->fetchWhole(parseRequest(server.url(path)), kAnySize), expected);
    RecordingSink sink;
    manager->fetchStream(parseRequest(server.url(path)), sink);
    EXPECT_EQ(sink.body, expected);
    EXPECT_EQ(sink.events.front(), 'b');
    EXPECT_EQ(sink.events.back(), 'e');
  }
  // Several gzip members in one body are inflated one after the other.
  Response twoMembers = Response::ok(test::gzipBytes("first ") + test::gzipBytes("second"));
  twoMembers.headers = {{"Content-Encoding", "gzip"}};
  server.route("/members", twoMembers);
  EXPECT_EQ(manager->fetchWhole(parseRequest(server.url("/members")), kAnySize), "first second");
}

TEST(HttpClient, GzipBodyThatDoesNotInflateFails) {
  const std::string coded = test::gzipBytes(std::string(5000, 'y'));
  struct Case {
    std::string name;
    std::string wire;
  };
  const Case cases[] = {
      {"not gzip", "plain bytes claiming to be gzip"},
      {"truncated", coded.substr(0, coded.size() - 10)},
      {"corrupted", coded.substr(0, 12) + std::string(20, '\xff') + coded.substr(32)},
      {"trailing garbage", coded + "garbage"},
  };
  TestServer server;
  auto manager = makeManager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Response::ok(c.wire, "text/plain");
    r.headers = {{"Content-Encoding", "gzip"}};
    server.route("/bad", r);
    RecordingSink sink;
    HttpFailure failure =
        expectHttpFailure([&] { manager->fetchStream(parseRequest(server.url("/bad")), sink); });
    EXPECT_EQ(failure.kind(), HttpFailure::Kind::Body) << failure.render();
    EXPECT_EQ(sink.events.find('e'), std::string::npos);
  }
}

TEST(HttpClient, AnEmptyBodyLabelledGzipStaysEmpty) {
  test::RawServer server;
  auto manager = makeManager();
  for (const char* answer :
       {"HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip, x-gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
        "0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n"}) {
    SCOPED_TRACE(answer);
    server.route("/empty", test::RawAnswer{answer});
    RecordingSink sink;
    manager->fetchStream(parseRequest(server.url("/empty")), sink);
    EXPECT_EQ(sink.events, "be");
    EXPECT_EQ(sink.body, "");
  }
}

TEST(HttpClient, StatusOutsideSuccessFailsWithoutTouchingTheSink) {
  TestServer server;
  server.route("/gone", Response::withStatus(404));
  Response broken = Response::text("internal trouble");
  broken.status = 500;
  server.route("/broken", broken);
  server.route("/moved", Response::redirect("/gone"));
  server.route("/empty", Response::withStatus(200));
  server.route("/choices", Response::withStatus(300));  // no Location: nothing to follow
  auto manager = makeManager();

  struct Case {
    std::string url;
    int status;
    std::string rendering;
  };
  const std::string base = server.baseUrl();
  // The same server with its scheme in capitals and with no path at all: a
  // URL the client spells differently on the wire is still no redirect.
  const std::string upperBase = "HTTP" + base.substr(4);
  const Case cases[] = {
      {base + "/gone", 404, "HTTP request to " + base + "/gone failed: status 404 Not Found"},
      {base + "/broken", 500,
       "HTTP request to " + base + "/broken failed: status 500 Internal Server Error"},
      {base + "/moved", 404,
       "HTTP request to " + base + "/moved failed: status 404 Not Found (redirected to " + base +
           "/gone)"},
      {upperBase + "/gone", 404,
       "HTTP request to " + upperBase + "/gone failed: status 404 Not Found"},
      {base, 404, "HTTP request to " + base + " failed: status 404 Not Found"},
      {base + "/choices", 300,
       "HTTP request to " + base + "/choices failed: status 300 Multiple Choice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingSink sink;
    HttpFailure failure =
        expectHttpFailure([&] { manager->fetchStream(parseRequest(c.url), sink); });
    EXPECT_EQ(failure.kind(), HttpFailure::Kind::Status);
    EXPECT_EQ(failure.status(), c.status);
    EXPECT_EQ(failure.render(), c.rendering);
    EXPECT_EQ(sink.events, "");
    EXPECT_THROW(manager->fetchWhole(parseRequest(c.url), kAnySize), HttpFailure);
  }
  // An empty accepted body still begins and ends the sink.
  RecordingSink sink;
  manager->fetchStream(parseRequest(server.url("/empty")), sink);
  EXPECT_EQ(sink.events, "be");
}

TEST(HttpClient, FollowsTenRedirectsAndRefusesTheEleventh) {
  TestServer server;
  server.route("/final", Response::text("arrived"));
  server.redirectChain("/ten", 10, "/final");
  server.redirectChain("/eleven", 11, "/final");
  server.route("/ftp", Response::redirect("ftp://127.0.0.1/file"));
  Response permanent = Response::redirect(server.url("/final"), 301);
  permanent.body = "a body of its own, which nobody sees";
  permanent.contentType = "text/plain";
  server.route("/absolute", permanent);
  auto manager = makeManager();

  EXPECT_EQ(manager->fetchWhole(parseRequest(server.url("/ten")), kAnySize), "arrived");
  EXPECT_EQ(server.requests().size(), 11u);
  EXPECT_EQ(manager->fetchWhole(parseRequest(server.url("/absolute")), kAnySize), "arrived");

  RecordingSink sink;
  HttpFailure tooMany =
      expectHttpFailure([&] { manager->fetchStream(parseRequest(server.url("/eleven")), sink); });
  EXPECT_EQ(tooMany.kind(), HttpFailure::Kind::Redirect) << tooMany.render();
  EXPECT_EQ(sink.events, "");
  HttpFailure ftp =
      expectHttpFailure([&] { manager->fetchWhole(parseRequest(server.url("/ftp")), kAnySize); });
  EXPECT_EQ(ftp.kind(), HttpFailure::Kind::Redirect) << ftp.render();
}

TEST(HttpClient, OneManagerTalksToOneServerOverOneConnection) {
  TestServer server;
  server.route("/download/durel-snapshots.json", Response::json(R"({"durel":"durel-3"})"));
  server.route("/snapshot/durel-3/ghc-major-version", Response::text("9.4"));
  Response links = Response::ok("- name: ghc\n", "application/x-yaml");
  links.gzip = true;
  server.route("/static/setup/linux64/ghc-9.4-links.yaml", links);
  server.route("/ghc.tar.xz", Response::ok(std::string(300000, 'g')));
  server.route("/moved", Response::redirect("/ghc.tar.xz"));
  auto manager = makeManager();

  manager->fetchWhole(parseRequest(server.url("/download/durel-snapshots.json")), kAnySize);
  manager->fetchWhole(parseRequest(server.url("/snapshot/durel-3/ghc-major-version")), kAnySize);
  manager->fetchWhole(parseRequest(server.url("/static/setup/linux64/ghc-9.4-links.yaml")),
                      kAnySize);
  RecordingSink sink;
  manager->fetchStream(parseRequest(server.url("/moved")), sink);
  manager->fetchWhole(parseRequest(server.url("/ghc.tar.xz")), kAnySize);
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(HttpClient, RequestFailingOnAReusedConnectionIsSentOnceMoreOnANewOne) {
  TestServer server;
  server.route("/first", Response::text("one"));
  int calls = 0;
  server.route("/second", [&calls](const RecordedRequest&) {
    Response r = Response::text("two");
    r.closeWithoutResponse = calls++ == 0;
    return r;
  });
  auto manager = makeManager();

  EXPECT_EQ(manager->fetchWhole(parseRequest(server.url("/first")), kAnySize), "one");
  EXPECT_EQ(manager->fetchWhole(parseRequest(server.url("/second")), kAnySize), "two");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/second");
  EXPECT_EQ(requests[2].path, "/second");
  EXPECT_EQ(requests[1].remotePort, requests[0].remotePort);  // sent on the kept connection
  EXPECT_NE(requests[2].remotePort, requests[1].remotePort);  // and once more on a new one

  // A fresh connection that dies is not retried.
  server.route("/dies", [](const RecordedRequest&) {
    Response r;
    r.closeWithoutResponse = true;
    return r;
  });
  auto fresh = makeManager();
  server.clearRequests();
  HttpFailure failure =
      expectHttpFailure([&] { fresh->fetchWhole(parseRequest(server.url("/dies")), kAnySize); });
  EXPECT_EQ(failure.kind(), HttpFailure::Kind::Transfer) << failure.render();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, BodyCutOffMidwayFailsAfterTheSinkBegan) {
  TestServer server;
  Response cut = Response::ok(std::string(10000, 'c'));
  cut.cutOffAfter = 4000;
  server.route("/cut", cut);
  auto manager = makeManager();
  RecordingSink sink;
  HttpFailure failure =
      expectHttpFailure([&] { manager->fetchStream(parseRequest(server.url("/cut")), sink); });
  EXPECT_EQ(failure.kind(), HttpFailure::Kind::Transfer) << failure.render();
  EXPECT_EQ(sink.events.front(), 'b');
  EXPECT_EQ(sink.events.find('e'), std::string::npos);
  EXPECT_EQ(sink.body, std::string(4000, 'c'));
}

TEST(HttpClient, WhatTheSinkRaisesReachesTheCallerUnchanged) {
  TestServer server;
  server.route("/file", Response::ok("data"));
  server.route("/empty", Response::withStatus(200));
  auto manager = makeManager();
  struct FailingSink : BodySink {
    char where;
    explicit FailingSink(char at) : where(at) {}
    void begin() override {
      if (where == 'b') throw systemFailure(EISDIR, "openBinaryFile", "/root/dir/");
    }
    void chunk(const char*, size_t) override {
      if (where == 'c') throw systemFailure(ENOSPC, "hPutBuf", "/root/file");
    }
    void end() override {
      if (where == 'e') throw ProgramError("corrupted download");
    }
  };
  for (const char* path : {"/file", "/empty"}) {
    FailingSink atBegin('b');
    EXPECT_THROW(manager->fetchStream(parseRequest(server.url(path)), atBegin), IoFailure);
  }
  FailingSink atChunk('c');
  EXPECT_THROW(manager->fetchStream(parseRequest(server.url("/file")), atChunk), IoFailure);
  FailingSink atEnd('e');
  EXPECT_THROW(manager->fetchStream(parseRequest(server.url("/file")), atEnd), ProgramError);
  // The manager is still fit for the next request.
  EXPECT_EQ(manager->fetchWhole(parseRequest(server.url("/file")), kAnySize), "data");
}

TEST(HttpClient, TrustsOnlyTheCertificatesItWasGiven) {
  TestServer server(TestServer::Options{.tls = true});
  server.route("/x", Response::text("secure"));
  TestServer wrongName(TestServer::Options{.tls = true, .certificateNames = {"wrong.example"}});
  wrongName.route("/x", Response::text("secure"));
  test::TempDir dir;
  {
    std::ofstream other(dir / "other.pem");
    other << test::makeSelfSignedCertificate().certificatePem;
  }

  EXPECT_EQ(
      makeManager(server.certificateFile())->fetchWhole(parseRequest(server.url("/x")), kAnySize),
      "secure");
  EXPECT_EQ(makeManager(server.certificateDirectory())
                ->fetchWhole(parseRequest(server.baseUrl("localhost") + "/x"), kAnySize),
            "secure");
  // A directory's files are all read, whatever their names.
  test::TempDir both;
  {
    std::ofstream(both / "other.pem") << test::makeSelfSignedCertificate().certificatePem;
    std::ofstream(both / "server.crt") << server.certificatePem();
  }
  EXPECT_EQ(makeManager(both.path())->fetchWhole(parseRequest(server.url("/x")), kAnySize),
            "secure");

  struct Case {
    std::string name;
    std::optional<std::string> trusted;
    const TestServer* target;
  };
  const Case cases[] = {
      {"untrusted certificate", dir / "other.pem", &server},
      {"system certificates only", std::nullopt, &server},
      {"wrong host name", wrongName.certificateFile(), &wrongName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFailure failure = expectHttpFailure(
        [&] { makeManager(c.trusted)->fetchWhole(parseRequest(c.target->url("/x")), kAnySize); });
    EXPECT_EQ(failure.kind(), HttpFailure::Kind::Tls) << failure.render();
  }
  EXPECT_EQ(wrongName.requests().size(), 0u);

  // A certificate path that cannot be read fails when the manager is made.
  EXPECT_THROW(makeManager(dir / "missing.pem"), IoFailure);
}

TEST(HttpClient, AnUnusableFileOfTheCertificateDirectoryTakesNothingFromTheOthers) {
  TestServer server(TestServer::Options{.tls = true});
  server.route("/x", Response::text("secure"));
  const std::string corrupt =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  test::TempDir mixed;
  test::writeFile(mixed / "a-corrupt.pem", corrupt);
  test::writeFile(mixed / "b-server.pem", server.certificatePem());
  test::writeFile(mixed / "c-notes.txt", "no certificate here\n");
  // In one file too, a block that does not read is skipped.
  test::writeFile(mixed / "d-bundle.pem", corrupt + server.certificatePem());
  EXPECT_EQ(makeManager(mixed.path())->fetchWhole(parseRequest(server.url("/x")), kAnySize),
            "secure");
  EXPECT_EQ(
      makeManager(mixed / "d-bundle.pem")->fetchWhole(parseRequest(server.url("/x")), kAnySize),
      "secure");

  // A path that yields no certificate at all fails at once, naming it.
  test::TempDir useless;
  test::writeFile(useless / "corrupt.pem", corrupt);
  for (const std::string& path : {useless.path(), useless / "corrupt.pem"}) {
    const auto rendering =
        test::failureOf<IoFailure>([&] { makeManager(path); }, &IoFailure::render);
    EXPECT_TRUE(rendering) << "accepted " << path;
    if (!rendering) continue;
    EXPECT_NE(rendering->find(path), std::string::npos) << *rendering;
  }
}

TEST(HttpClient, ProxyVariablesAreCheckedWhenTheManagerIsMade) {
  struct Case {
    std::string variable;
    std::string value;
  };
  const Case cases[] = {
      {"http_proxy", "http://[::1"},
      {"http_proxy", "ftp://proxy.example:21"},
      {"https_proxy", "http://proxy.example:port"},
      {"https_proxy", "socks5://user:s3cret@proxy.example:1080"},
      {"http_proxy", "http://user:s3cret@bad host:3128"},
      // A password or user name holding a "/" or "?" cuts the authority short.
      {"http_proxy", "http://alice:s3cret/x@127.0.0.1:3128"},
      {"https_proxy", "http://alice:s3c?ret@127.0.0.1:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    ScopedEnv env({{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}});
    ScopedEnv bad({{c.variable, std::optional<std::string>(c.value)}});
    const auto failure = test::failureOf<InvalidProxyFailure>([] { HttpManager::create(); });
    EXPECT_TRUE(failure) << "accepted";
    if (!failure) continue;
    EXPECT_EQ(failure->variable(), c.variable);
    EXPECT_EQ(failure->render().find("s3cret"), std::string::npos) << failure->render();
  }
  ScopedEnv fine({{"http_proxy", "proxy.example:3128"}, {"https_proxy", ""}});
  EXPECT_NO_THROW(HttpManager::create());
}

TEST(HttpClient, UserInformationNeverShowsInARendering) {
  TestServer server;
  server.route("/to-secret", Response::redirect("http://alice:s3cret@127.0.0.1:" +
                                                std::to_string(server.port()) + "/missing"));
  std::shared_ptr<HttpManager> manager = makeManager();
  const HttpRequest toSecret = parseRequest(server.url("/to-secret"));
  HttpFailure redirected = expectHttpFailure([&] { manager->fetchWhole(toSecret, kAnySize); });
  EXPECT_EQ(redirected.kind(), HttpFailure::Kind::Status);
  std::string text = redirected.render();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;

  // A proxy's password: connection refused on a port nothing listens on.
  ScopedEnv env(
      {{"http_proxy", "http://bob:pr0xypass@127.0.0.1:1"}, {"https_proxy", std::nullopt}});
  auto proxied = HttpManager::create();
  HttpFailure viaProxy = expectHttpFailure([&] { proxied->fetchWhole(toSecret, kAnySize); });
  text = viaProxy.render();
  EXPECT_NE(text.find("via proxy http://127.0.0.1:1"), std::string::npos) << text;
  EXPECT_EQ(text.find("pr0xypass"), std::string::npos) << text;
  EXPECT_EQ(text.find("bob"), std::string::npos) << text;

  // A proxy shows as the transfer reads the setting: scheme, host and the
  // port it connects to, whatever the user information holds. A text it
  // cannot read loses all that stands before its last "@".
  struct Shown {
    std::string proxy;
    std::string shown;
  };
  const Shown proxies[] = {
      {"http://al/ice:s3cret@127.0.0.1:3128", "http://al:1080"},  // the host is "al"
      {"http://alice:s3/cret@127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://alice:s3?c#ret@127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"alice:s3cr@et@127.0.0.1:3128", "127.0.0.1:3128"},
      {"alice:S3C://RETPW@127.0.0.1:1", "127.0.0.1:1"},
      {"http://alice:12/S3CRETPW@127.0.0.1:1", "http://alice:12"},
      {"http://bob@localhost:1/S3@127.0.0.2:2", "http://localhost:1"},
      {"bob:s3cret@proxy.example:3128", "http://proxy.example:3128"},
      {"http://bob:s3%40x@proxy.example:03128/", "http://proxy.example:3128"},
      {"HTTPS://bob:s3@[::1]:8443", "https://[::1]:8443"},
      {"http://bob:s3@proxy.example", "http://proxy.example:1080"},
      {"https://bob:s3@proxy.example", "https://proxy.example:443"},
  };
  for (const Shown& c : proxies) {
    SCOPED_TRACE(c.proxy);
    const std::string failed =
        HttpFailure(HttpFailure::Kind::Proxy, "http://h/x", "refused", 0, "", c.proxy).render();
    EXPECT_EQ(failed,
              "HTTP request to http://h/x failed: proxy failure (refused) via proxy " + c.shown);
    EXPECT_EQ(InvalidProxyFailure("http_proxy", c.proxy, "bad").render(),
              "invalid proxy in http_proxy (bad): " + c.shown);
    EXPECT_EQ(asciiLowercase(failed).find("s3"), std::string::npos) << failed;
    EXPECT_EQ(failed.find("bob"), std::string::npos) << failed;
  }
}

TEST(HttpClient, UsesTheProxyOfEachSchemeReadAtStartUp) {
  if (!test::TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  test::TinyProxy proxy;
  TestServer plain;
  plain.route("/x", Response::text("plain via proxy"));
  TestServer secure(TestServer::Options{.tls = true});
  secure.route("/x", Response::text("tls via proxy"));

  std::shared_ptr<HttpManager> manager;
  {
    ScopedEnv env({{"http_proxy", proxy.url()},
                   {"https_proxy", proxy.url()},
                   {"SYSTEM_CERTIFICATE_PATH", secure.certificateFile()}});
    manager = HttpManager::create();
  }
  // Read once: changing the variables afterwards changes nothing.
  ScopedEnv later({{"http_proxy", "http://127.0.0.1:1"}, {"https_proxy", "http://127.0.0.1:1"}});

  EXPECT_EQ(manager->fetchWhole(parseRequest(plain.url("/x")), kAnySize), "plain via proxy");
  EXPECT_EQ(manager->fetchWhole(parseRequest(secure.url("/x")), kAnySize), "tls via proxy");
  EXPECT_EQ(manager->fetchWhole(parseRequest(secure.url("/x")), kAnySize), "tls via proxy");

  auto plainRequests = plain.requests();
  ASSERT_EQ(plainRequests.size(), 1u);
  EXPECT_NE(plainRequests[0].header("Via").find("tinyproxy"), std::string::npos);
  std::string log = proxy.log();
  EXPECT_NE(log.find("GET " + plain.url("/x")), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(secure.port())), std::string::npos)
      << log;
  EXPECT_EQ(secure.connectionCount(), 1u);  // the tunnel is kept for the second request

  // Only the variable of the URL's scheme applies, also to each hop of a
  // redirect chain.
  TestServer other(TestServer::Options{.tls = true});
  other.route("/x", Response::text("reached"));
  plain.route("/to-tls", Response::redirect(other.url("/x")));
  std::shared_ptr<HttpManager> httpsOnly;
  {
    ScopedEnv env({{"http_proxy", std::nullopt},
                   {"https_proxy", proxy.url()},
                   {"SYSTEM_CERTIFICATE_PATH", other.certificateFile()}});
    httpsOnly = HttpManager::create();
  }
  EXPECT_EQ(httpsOnly->fetchWhole(parseRequest(plain.url("/x")), kAnySize), "plain via proxy");
  EXPECT_EQ(plain.requests().back().headerCount("Via"), 0u);
  EXPECT_EQ(httpsOnly->fetchWhole(parseRequest(plain.url("/to-tls")), kAnySize), "reached");
  EXPECT_EQ(plain.requests().back().headerCount("Via"), 0u);
  log = proxy.log();
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(other.port())), std::string::npos)
      << log;
  EXPECT_EQ(log.find("GET " + plain.url("/to-tls")), std::string::npos) << log;
}

TEST(HttpClient, TerminalInterruptAbortsASlowBody) {
  installInterruptHandler();
  TestServer server;
  Response slow = Response::ok(std::string(100, 's'));
  slow.chunkSize = 10;
  slow.chunkDelay = std::chrono::milliseconds(300);
  server.route("/slow", slow);
  auto manager = makeManager();

  struct InterruptingSink : RecordingSink {
    void chunk(const char* data, size_t size) override {
      RecordingSink::chunk(data, size);
      if (body.size() == 10) kill(getpid(), SIGINT);  // as Ctrl-C would
    }
  } sink;
  EXPECT_THROW(manager->fetchStream(parseRequest(server.url("/slow")), sink), Interrupted);
  EXPECT_EQ(sink.body.size(), 10u);
  EXPECT_EQ(pendingSignal(), 0);

  // A pending interrupt stops a request before it is sent.
  noteInterrupt();
  EXPECT_THROW(manager->fetchWhole(parseRequest(server.url("/slow")), kAnySize), Interrupted);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, AZeroPaddedPortIsTheSamePort) {
  TestServer server;
  server.route("/x", Response::text("reached"));
  auto manager = makeManager();
  const std::string padded = "http://127.0.0.1:000" + std::to_string(server.port()) + "/x";
  EXPECT_EQ(manager->fetchWhole(parseRequest(padded), kAnySize), "reached");
}

TEST(HttpClient, RedirectTargetsResolveAgainstTheUrlTheyCameFrom) {
  struct Case {
    std::string location;
    std::string target;  // what the next request asks for
  };
  const Case cases[] = {
      {"#part", "/dir/page"},
      {"?q=1", "/dir/page?q=1"},
      {"other", "/dir/other"},
      {"../up", "/up"},
      {"/top#x", "/top"},
      {"sp ace", "/dir/sp%20ace"},
      // Brackets do not parse in a path: the lenient reading encodes them
      // and keeps the escape that is one.
      {"b[1]%41", "/dir/b%5B1%5D%41"},
  };
  TestServer server;
  auto manager = makeManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    int calls = 0;
    server.route("/dir/page", [&](const RecordedRequest&) {
      return calls++ == 0 ? Response::redirect(c.location) : Response::text("landed");
    });
    for (const char* path : {"/dir/other", "/up", "/top", "/dir/sp ace", "/dir/b[1]A"})
      server.route(path, Response::text("landed"));
    server.clearRequests();
    EXPECT_EQ(manager->fetchWhole(parseRequest(server.url("/dir/page")), kAnySize), "landed");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, c.target);
  }
}

TEST(HttpClient, AWholeBodyHoldsAtMostTheLimitAfterInflation) {
  TestServer server;
  server.route("/exact", Response::text(std::string(1000, 'x')));
  server.route("/over", Response::text(std::string(1001, 'x')));
  Response bomb = Response::text(std::string(1 << 20, '\0'));
  bomb.gzip = true;  // a kilobyte or so on the wire
  server.route("/bomb", bomb);
  auto manager = makeManager();

  EXPECT_EQ(manager->fetchWhole(parseRequest(server.url("/exact")), 1000), std::string(1000, 'x'));
  for (const char* path : {"/over", "/bomb"}) {
    SCOPED_TRACE(path);
    HttpFailure failure =
        expectHttpFailure([&] { manager->fetchWhole(parseRequest(server.url(path)), 1000); });
    EXPECT_EQ(failure.kind(), HttpFailure::Kind::TooLarge) << failure.render();
  }
  // A stream has no limit.
  RecordingSink sink;
  manager->fetchStream(parseRequest(server.url("/bomb")), sink);
  EXPECT_EQ(sink.body.size(), size_t{1} << 20);
}

// ---------------------------------------------------------------------------
// Responses written by hand, for the fields no HTTP library sends.

std::string fetchRaw(HttpManager& manager, const test::RawServer& server) {
  return manager.fetchWhole(parseRequest(server.url("/raw")), kAnySize);
}

HttpFailure::Kind rawFailureKind(HttpManager& manager, const test::RawServer& server) {
  return expectHttpFailure([&] { fetchRaw(manager, server); }).kind();
}

TEST(HttpRawResponse, TheLastTransferCodingDecidesTheFraming) {
  test::RawServer server(test::RawServer::Options{.tls = true});
  auto manager = makeManager(server.certificateFile());
  auto withoutCloseNotify = [](const std::string& codings) {
    test::RawAnswer a{"HTTP/1.1 200 OK\r\nTransfer-Encoding: " + codings +
                      "\r\n\r\n3\r\nabc\r\n0\r\n\r\n"};
    a.closeNotify = false;
    return a;
  };
  // Not chunked last: only the connection's end delimits the body, so over
  // TLS it must end with close_notify.
  server.route("/raw", withoutCloseNotify("chunked, identity"));
  EXPECT_EQ(rawFailureKind(*manager, server), HttpFailure::Kind::Transfer);
  server.route("/raw", withoutCloseNotify("identity, chunked"));
  EXPECT_EQ(fetchRaw(*manager, server), "abc");
}

TEST(HttpRawResponse, A204OnAKeptTlsConnectionNeedsNoCloseNotify) {
  test::RawServer server(test::RawServer::Options{.tls = true});
  auto manager = makeManager(server.certificateFile());
  test::RawAnswer noContent{"HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\n\r\n"};
  noContent.keepOpen = true;
  noContent.closeNotify = false;
  server.route("/raw", noContent);
  EXPECT_EQ(fetchRaw(*manager, server), "");
}

TEST(HttpRawResponse, TheFirstLocationFieldWins) {
  test::RawServer server;
  server.route("/raw", test::RawAnswer{"HTTP/1.1 302 Found\r\nLocation: /first\r\n"
                                       "Location: /second\r\nContent-Length: 0\r\n\r\n"});
  server.route("/first", test::RawAnswer::ok("first"));
  server.route("/second", test::RawAnswer::ok("second"));
  auto manager = makeManager();
  EXPECT_EQ(fetchRaw(*manager, server), "first");
}

TEST(HttpRawResponse, ALineThatStartsWithATabContinuesTheFieldBeforeIt) {
  const std::string text = "as sent";
  test::RawServer server;
  server.route("/raw",
               test::RawAnswer::okWith("X-Note: plain\r\n\tContent-Encoding: gzip\r\n", text));
  auto manager = makeManager();
  EXPECT_EQ(fetchRaw(*manager, server), text);
}

TEST(HttpRawResponse, FiveGzipLayersInflate) {
  const std::string text = "five times coded";
  std::string coded = text;
  for (int i = 0; i < 5; ++i) coded = test::gzipBytes(coded);
  test::RawServer server;
  server.route(
      "/raw", test::RawAnswer::okWith("Content-Encoding: gzip, gzip, gzip, gzip, gzip\r\n", coded));
  auto manager = makeManager();
  EXPECT_EQ(fetchRaw(*manager, server), text);
}

// The bound on framing is relative to the body: the smallest chunks, each
// with a short extension, stay well within it however long the body is.
TEST(HttpRawResponse, ABodyOfOneByteChunksReadsWhole) {
  std::string text, wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 200000; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    text += c;
    wire += std::string("1;n\r\n") + c + "\r\n";
  }
  wire += "0\r\n\r\n";
  test::RawServer server;
  server.route("/raw", test::RawAnswer{wire});
  auto manager = makeManager();
  EXPECT_EQ(fetchRaw(*manager, server), text);
}

TEST(HttpRawResponse, TheLargestContentLengthIsANumber) {
  // Taken as the body's length: the body then breaks off, it is no invalid
  // response.
  auto withLength = [](const std::string& length) {
    return test::RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\nabc"};
  };
  test::RawServer server;
  auto manager = makeManager();
  server.route("/raw", withLength("9223372036854775807"));
  EXPECT_EQ(rawFailureKind(*manager, server), HttpFailure::Kind::Transfer);
  server.route("/raw", withLength("9223372036854775808"));
  EXPECT_EQ(rawFailureKind(*manager, server), HttpFailure::Kind::Response);
}

TEST(HttpClient, TheHighestPortIsAPort) {
  EXPECT_EQ(parseRequest("http://127.0.0.1:65535/x").url, "http://127.0.0.1:65535/x");
  EXPECT_THROW(parseRequest("http://127.0.0.1:65536/x"), InvalidUrlFailure);
}

// The header time limit, set short so that no test waits for long.
constexpr auto kShortLimit = std::chrono::milliseconds(300);

std::shared_ptr<HttpManager> managerWithShortLimit() {
  ScopedEnv env({{"http_proxy", std::nullopt},
                 {"https_proxy", std::nullopt},
                 {"SYSTEM_CERTIFICATE_PATH", std::nullopt}});
  return HttpManager::create(HttpSettings{.headerTimeLimit = kShortLimit});
}

/// Sends `path` and expects the time-limit failure once the limit has passed.
void expectTimeLimit(const TestServer& server, const std::string& path) {
  auto manager = managerWithShortLimit();
  auto start = std::chrono::steady_clock::now();
  HttpFailure failure =
      expectHttpFailure([&] { manager->fetchWhole(parseRequest(server.url(path)), kAnySize); });
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(failure.kind(), HttpFailure::Kind::Timeout) << failure.render();
  EXPECT_NE(failure.render().find("within 300 ms"), std::string::npos) << failure.render();
  EXPECT_GE(waited, kShortLimit);
  EXPECT_LT(waited, std::chrono::seconds(20));  // generous, for a loaded machine
}

Response silent() {
  Response r;
  r.neverRespond = true;
  return r;
}

/// A body of 40 bytes that takes twice the short limit to arrive.
Response slowBody(Response r) {
  r.body = std::string(40, 'b');
  r.chunkSize = 10;
  r.chunkDelay = kShortLimit * 2 / 3;
  return r;
}

TEST(HttpTimeLimit, AResponseWithoutHeadersFailsOnceTheLimitHasPassed) {
  TestServer server;
  server.route("/silent", silent());
  expectTimeLimit(server, "/silent");
}

TEST(HttpTimeLimit, EachResponseOfARedirectChainHasItsOwnLimit) {
  TestServer server;
  server.route("/silent", silent());
  server.route("/moved", Response::redirect("/silent"));
  expectTimeLimit(server, "/moved");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpTimeLimit, NoBodyIsUnderTheLimitNeitherARedirectsNorTheFinalOne) {
  TestServer server;
  server.route("/slow-body", slowBody(Response::ok("")));
  server.route("/slow-redirect", slowBody(Response::redirect("/final")));
  server.route("/final", Response::text("arrived"));
  auto manager = managerWithShortLimit();
  EXPECT_EQ(manager->fetchWhole(parseRequest(server.url("/slow-body")), kAnySize),
            std::string(40, 'b'));
  EXPECT_EQ(manager->fetchWhole(parseRequest(server.url("/slow-redirect")), kAnySize), "arrived");
}

}  // namespace
}  // namespace quillane
