#pragma once
// The links document: which archives to install for one GHC major version,
// fetched from the server, stored under the root and decoded into records.

#include <string>
#include <vector>

#include "main/config.hpp"
#include "platform/path.hpp"
#include "platform/value.hpp"

namespace quillane {

/// One entry of the links document, its values exactly as the document gives
/// them.
struct Download {
  std::string downloadName;
  std::string downloadVersion;
  std::string downloadUrl;
  std::string downloadSha1;
  std::vector<std::string> downloadInstructions;
};

/// The relative path "ghc-" + version + "-links.yaml" of the stored copy.
Path linksPath(const std::string& ghcMajorVersion);

/// Decodes the document's top value: a sequence of mappings, each with the
/// keys "name", "version", "url", "sha1" (strings) and "instructions" (a
/// sequence of strings); other keys are ignored. Raises `DecodeError`
/// for the first element and the first key, in that order, that fails.
std::vector<Download> decodeDownloads(const Value& document);

/// Fetches the links document of a major version, writes the body byte for
/// byte to root/linksPath(version) (no directory made), then reads it as one
/// YAML document and decodes it. Raises an `IoFailure` before anything is
/// sent or written when the version holds "/" or NUL; the HTTP client's
/// failures (also for a body past `kDocumentBodyLimit` of server.hpp;
/// nothing written); the file layer's failure; `ParseLinksError` with the
/// YAML reader's failure (the copy stays written).
std::vector<Download> getLinks(const R& r, const std::string& ghcMajorVersion);

}  // namespace quillane
