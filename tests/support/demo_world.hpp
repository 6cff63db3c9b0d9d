#pragma once
// A complete small quillane server world on a TestServer: the snapshot
// list, a snapshot's GHC major version, the links document and the two
// fixture archives it names, with their real SHA-1 digests. Shared by the
// demonstration server, the whole-run tests and the benchmarks.

#include <string>
#include <vector>

#include "tests/support/fixtures.hpp"
#include "tests/support/test_server.hpp"

namespace quillane::test {

/// One entry of a links document as the world writes it.
struct LinksEntry {
  std::string name;
  std::string version;
  std::string url;
  std::string sha1;
  std::vector<std::string> instructions;
};

/// Renders entries as a links document (a YAML sequence of mappings with
/// every value double-quoted, so each stays a string).
std::string linksDocument(const std::vector<LinksEntry>& entries);

struct DemoWorld {
  static constexpr const char* kSnapshot = "durel-3.14";
  static constexpr const char* kMajorVersion = "7.8";

  FixtureArchive ghc;
  FixtureArchive cabal;
  LinksEntry ghcEntry;
  LinksEntry cabalEntry;

  /// Builds the archives into `archiveDir` and routes on `server`:
  /// "/download/durel-snapshots.json" (durel and durel-3 map to kSnapshot),
  /// "/snapshot/<kSnapshot>/ghc-major-version" ("7.8"),
  /// "/static/setup/linux64/ghc-7.8-links.yaml" (ghc then cabal) and
  /// "/archives/<file>" for both archives.
  DemoWorld(test::TestServer& server, const std::string& archiveDir);

  /// Routes the links document of kMajorVersion anew with these entries.
  void serveLinks(test::TestServer& server, const std::vector<LinksEntry>& entries) const;
};

}  // namespace quillane::test
