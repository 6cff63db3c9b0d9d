#pragma once
// The command's client of the quillane server: the three requests, the
// snapshot list with its stored copy, a snapshot's GHC major version, and
// the failures the command raises when the server's answers do not fit.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "main/config.hpp"
#include "platform/failure.hpp"
#include "platform/http.hpp"
#include "platform/path.hpp"
#include "platform/yaml.hpp"

namespace quillane {

/// Series name -> snapshot name, as the server's snapshot list gives it.
using DurelSnapshots = std::unordered_map<std::string, std::string>;

/// The failures the command raises itself about the server's answers.
class SetupExceptions : public Failure {};

/// The snapshot list has no entry for the series. Renders as
/// "SeriesNotFound " and the series in quoted form.
class SeriesNotFound : public SetupExceptions {
public:
  explicit SeriesNotFound(std::string series) : series_(std::move(series)) {}
  const std::string& series() const { return series_; }
  std::string render() const override;

private:
  std::string series_;
};

/// The snapshot list is not a JSON object of strings. Renders as
/// "ParseDurelSnapshotsError " and the message in quoted form.
class ParseDurelSnapshotsError : public SetupExceptions {
public:
  explicit ParseDurelSnapshotsError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string render() const override;

private:
  std::string message_;
};

/// The links document did not read or decode. Renders as "ParseLinksError "
/// and the YAML reader's rendering of its failure, in parentheses unless
/// that is a bare kind name.
class ParseLinksError : public SetupExceptions {
public:
  explicit ParseLinksError(YamlParseException failure) : failure_(std::move(failure)) {}
  const YamlParseException& failure() const { return failure_; }
  std::string render() const override;

private:
  YamlParseException failure_;
};

/// A response body that is not well-formed UTF-8 where text is expected.
/// Renders as "invalid UTF-8 in the response of " and the URL (as the
/// request shows it, without user information).
class TextDecodeFailure : public Failure {
public:
  explicit TextDecodeFailure(std::string url) : url_(std::move(url)) {}
  const std::string& url() const { return url_; }
  std::string render() const override;

private:
  std::string url_;
};

/// The most a server document (the snapshot list, a major version, a links
/// document) may hold after inflation: 64 MiB, the YAML reader's own bound
/// on text. A longer body fails while it is read, before anything is written.
inline constexpr std::size_t kDocumentBodyLimit = std::size_t{64} << 20;

/// Platform tag inside the links-document request.
extern const char* const arch;

/// GET base URL + "/download/durel-snapshots.json". Raises only the URL
/// check's `InvalidUrlFailure`; makes no contact.
HttpRequest durelSnapshotsReq(const R& r);
/// GET base URL + "/snapshot/" + name + "/ghc-major-version"; the name enters
/// the URL unchanged. Raises only the URL check's failure.
HttpRequest ghcMajorVersionReq(const R& r, const std::string& snapshot);
/// GET base URL + "/static/setup/" + arch + "/ghc-" + version + "-links.yaml".
/// Raises only the URL check's failure.
HttpRequest getLinksReq(const R& r, const std::string& ghcMajorVersion);

/// The relative path "durel-snapshots.json" of the stored snapshot list.
Path durelSnapshotsPath();

/// Decodes a snapshot-list body: one JSON document whose value is an object
/// of strings. Raises `ParseDurelSnapshotsError` with the JSON reader's
/// message or the type-mismatch message.
DurelSnapshots decodeDurelSnapshots(std::string_view body);

/// The whole body of the snapshot's major-version response, strictly decoded
/// as UTF-8 and otherwise unchanged (a trailing line feed stays). Raises the
/// HTTP client's failures (also for a body past `kDocumentBodyLimit`) and
/// `TextDecodeFailure`; writes nothing.
std::string lookupGhcMajorVersion(const R& r, const std::string& snapshot);

/// Fetches the snapshot list, writes the body byte for byte to
/// root/durel-snapshots.json (no directory made) and then decodes it.
/// Raises the HTTP client's failures (also for a body past
/// `kDocumentBodyLimit`; nothing written), the file layer's failure, or
/// `ParseDurelSnapshotsError` (the copy stays written).
DurelSnapshots refreshDurelSnapshots(const R& r);

/// The snapshot name that a freshly fetched list maps the series to. Raises
/// what `refreshDurelSnapshots` raises, and `SeriesNotFound` with the series
/// as passed when the list lacks it (after the copy has been written).
std::string lookupSnapshot(const R& r, const std::string& series);

}  // namespace quillane
