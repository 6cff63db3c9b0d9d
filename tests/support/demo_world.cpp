/*
 * Sets up a small download server for tests: two toolchain archives are built on disk, a links
 * entry is derived from each, and everything is routed on the server. The archives must come
 * first, because their file names and digests go into the entries, which in turn fill the links
 * document. Calling serveLinks later replaces that document and leaves the other routes alone.
 */
#include "tests/support/demo_world.hpp"

#include "tests/support/tool_run.hpp"

namespace quillane::test {
namespace {

std::string yamlQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // A bare quote would end the scalar and a bare backslash would start an escape, so a"b is
    // written as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string readArchive(const FixtureArchive& archive) { return readFile(archive.path); }

}  // namespace

std::string linksDocument(const std::vector<LinksEntry>& entries) {
  // With no entries the loop would give an empty document, which YAML reads as null rather than a
  // sequence.
  if (entries.empty()) return "[]\n";
  std::string out;
  for (const auto& e : entries) {
    out += "- name: " + yamlQuoted(e.name) + "\n";
    out += "  version: " + yamlQuoted(e.version) + "\n";
    out += "  url: " + yamlQuoted(e.url) + "\n";
    out += "  sha1: " + yamlQuoted(e.sha1) + "\n";
    out += "  instructions:";
    // Without [] a key with no items below it would be null, not an empty list.
    if (e.instructions.empty()) out += " []";
    out += "\n";
    for (const auto& line : e.instructions) out += "    - " + yamlQuoted(line) + "\n";
  }
  return out;
}

DemoWorld::DemoWorld(test::TestServer& server, const std::string& archiveDir)
    : ghc(buildGhcArchive(archiveDir, fixtureGhcVersion)),
      cabal(buildCabalArchive(archiveDir, fixtureCabalVersion)) {
  ghcEntry = {"ghc", fixtureGhcVersion, server.url("/archives/" + ghc.fileName), ghc.sha1,
              ghcInstructions(fixtureGhcVersion)};
  cabalEntry = {"cabal", fixtureCabalVersion, server.url("/archives/" + cabal.fileName), cabal.sha1,
                cabalInstructions(fixtureCabalVersion)};

  server.route("/download/durel-snapshots.json",
               test::Response::json(std::string("{\"durel\": \"") + kSnapshot +
                                    "\", \"durel-3\": \"" + kSnapshot + "\"}\n"));
  server.route(std::string("/snapshot/") + kSnapshot + "/ghc-major-version",
               test::Response::text(kMajorVersion));
  server.route("/archives/" + ghc.fileName,
               test::Response::ok(readArchive(ghc), "application/x-xz"));
  server.route("/archives/" + cabal.fileName,
               test::Response::ok(readArchive(cabal), "application/gzip"));
  serveLinks(server, {ghcEntry, cabalEntry});
}

// The path depends on kMajorVersion alone, whatever versions the entries carry.
void DemoWorld::serveLinks(test::TestServer& server, const std::vector<LinksEntry>& entries) const {
  server.route(std::string("/static/setup/linux64/ghc-") + kMajorVersion + "-links.yaml",
               test::Response::ok(linksDocument(entries), "application/x-yaml"));
}

}  // namespace quillane::test
