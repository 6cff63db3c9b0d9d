/*
 * Turns a GHC major version into the list of archives to install. `getLinks` drives the work: it
 * checks that the version can form a file name, fetches the document, stores the raw body under
 * the root and hands the decoder to the YAML reader. The decoding helpers pass each value down one
 * level at a time and leave by exception at the first mismatch, so a caller gets a whole list or
 * none.
 */
#include "main/links.hpp"

#include "main/server.hpp"
#include "platform/failure.hpp"
#include "platform/files.hpp"
#include "platform/path.hpp"
#include "platform/text.hpp"
#include "platform/yaml.hpp"

namespace quillane {

namespace {

[[noreturn]] void fail(std::string message) { throw DecodeError(std::move(message)); }

// The result refers into `object`, so it is usable only while that value lives.
const Value& field(const Value& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) fail("key " + renderQuoted(key) + " not present");
  return *found;
}

// `label` only words the mismatch message; "Text" and "String" fields are checked alike.
std::string textField(const Value& object, const char* key, const char* label) {
  const Value& value = field(object, key);
  if (!value.is_string()) fail(typeMismatch(label, value));
  return value.get<std::string>();
}

std::vector<std::string> textListField(const Value& object, const char* key) {
  const Value& value = field(object, key);
  if (!value.is_array()) fail(typeMismatch("[a]", value));
  std::vector<std::string> lines;
  for (const Value& line : value) {
    if (!line.is_string()) fail(typeMismatch("Text", line));
    lines.push_back(line.get<std::string>());
  }
  return lines;
}

// The order of these reads decides which failure is reported: an entry lacking both "url" and
// "sha1" reports "url".
Download decodeDownload(const Value& entry) {
  if (!entry.is_object()) fail(typeMismatch("Download", entry));
  Download d;
  d.downloadName = textField(entry, "name", "Text");
  d.downloadVersion = textField(entry, "version", "Text");
  d.downloadUrl = textField(entry, "url", "String");
  d.downloadSha1 = textField(entry, "sha1", "String");
  d.downloadInstructions = textListField(entry, "instructions");
  return d;
}

// The version comes from the server or the command line and becomes part of
// a file name: a "/" would put the copy into another directory and a NUL
// would cut the name short at the system call.
void checkFileNameFit(const std::string& version) {
  // The whole name is tested, not the bare version: ".." gives the harmless component
  // "ghc-..-links.yaml", while "7/8" gives "ghc-7/8-links.yaml", which has two components.
  if (namesPlaceInside(linksPath(version).text(), Reach::Directly)) return;
  throw IoFailure(IoKind::InvalidArgument, "getLinks",
                  "GHC major version " + renderQuoted(version) + " cannot form one file name");
}

}  // namespace

Path linksPath(const std::string& ghcMajorVersion) {
  return Path::fromText("ghc-" + ghcMajorVersion + "-links.yaml");
}

std::vector<Download> decodeDownloads(const Value& document) {
  if (!document.is_array()) fail(typeMismatch("[a]", document));
  std::vector<Download> downloads;
  for (const Value& entry : document) downloads.push_back(decodeDownload(entry));
  return downloads;
}

std::vector<Download> getLinks(const R& r, const std::string& ghcMajorVersion) {
  // Comes first because the same version also goes into the request's URL.
  checkFileNameFit(ghcMajorVersion);
  const HttpRequest request = getLinksReq(r, ghcMajorVersion);
  const std::string body = r.rManager->fetchWhole(request, kDocumentBodyLimit);
  writeFileBytes(getQuillaneHome(r) / linksPath(ghcMajorVersion), body);
  try {
    return decodeYamlDocumentWith(body, decodeDownloads);
  } catch (const YamlParseException& e) {
    throw ParseLinksError(e);
  }
}

}  // namespace quillane
