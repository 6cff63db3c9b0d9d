/*
 * Builds the server requests and turns their answers into values or typed failures. Each request
 * is the configured host followed by a path, checked by `parseRequest` before any contact. A
 * snapshot lookup fetches the list, stores it under the root, decodes it and then searches the
 * result; a major-version lookup returns the checked body and stores nothing.
 */
#include "main/server.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/value.hpp"

namespace quillane {

// A namespace-scope const is internal by default; the `extern` declaration in the header is what
// lets other files link to this one.
const char* const arch = "linux64";

std::string SeriesNotFound::render() const { return "SeriesNotFound " + renderQuoted(series_); }

std::string ParseDurelSnapshotsError::render() const {
  return "ParseDurelSnapshotsError " + renderQuoted(message_);
}

// The reader's failure stands as a constructor argument: bracketed unless bare.
std::string ParseLinksError::render() const {
  return "ParseLinksError " + failure_.renderAt(kArgumentPrecedence);
}

std::string TextDecodeFailure::render() const { return "invalid UTF-8 in the response of " + url_; }

namespace {

// Joins the two texts with no separator, so `path` must bring its own leading "/".
HttpRequest serverRequest(const R& r, const std::string& path) {
  return parseRequest(getQuillaneHost(r) + path);
}

// One value that is not a string fails the whole list; an empty object is accepted and gives an
// empty map.
DurelSnapshots snapshotsFromValue(const Value& value) {
  if (!value.is_object()) throw DecodeError(typeMismatch("HashMap Text a", value));
  DurelSnapshots snapshots;
  for (const auto& [series, snapshot] : value.items()) {
    if (!snapshot.is_string()) throw DecodeError(typeMismatch("String", snapshot));
    snapshots.emplace(series, snapshot.get<std::string>());
  }
  return snapshots;
}

}  // namespace

HttpRequest durelSnapshotsReq(const R& r) {
  return serverRequest(r, "/download/durel-snapshots.json");
}

HttpRequest ghcMajorVersionReq(const R& r, const std::string& snapshot) {
  return serverRequest(r, "/snapshot/" + snapshot + "/ghc-major-version");
}

// With version "7.8" the path is "/static/setup/linux64/ghc-7.8-links.yaml". Its last component
// matches `linksPath` but is spelled out separately here.
HttpRequest getLinksReq(const R& r, const std::string& ghcMajorVersion) {
  return serverRequest(
      r, std::string("/static/setup/") + arch + "/ghc-" + ghcMajorVersion + "-links.yaml");
}

Path durelSnapshotsPath() { return Path::fromText("durel-snapshots.json"); }

// Reading and type checking share the try block, so a `DecodeError` from either leaves as the same
// failure type.
DurelSnapshots decodeDurelSnapshots(std::string_view body) {
  try {
    return snapshotsFromValue(decodeJsonDocument(body));
  } catch (const DecodeError& e) {
    throw ParseDurelSnapshotsError(e.message);
  }
}

std::string lookupGhcMajorVersion(const R& r, const std::string& snapshot) {
  const HttpRequest request = ghcMajorVersionReq(r, snapshot);
  std::string body = r.rManager->fetchWhole(request, kDocumentBodyLimit);
  if (!isValidUtf8(body)) throw TextDecodeFailure(request.originalUrl);
  return body;
}

DurelSnapshots refreshDurelSnapshots(const R& r) {
  const Path root = getQuillaneHome(r);
  const HttpRequest request = durelSnapshotsReq(r);
  const std::string body = r.rManager->fetchWhole(request, kDocumentBodyLimit);
  writeFileBytes(root / durelSnapshotsPath(), body);
  return decodeDurelSnapshots(body);
}

// Fetches anew on each call and never reads the stored copy back. The series must match a key
// exactly.
std::string lookupSnapshot(const R& r, const std::string& series) {
  const DurelSnapshots snapshots = refreshDurelSnapshots(r);
  const auto found = snapshots.find(series);
  if (found == snapshots.end()) throw SeriesNotFound(series);
  return found->second;
}

}  // namespace quillane
