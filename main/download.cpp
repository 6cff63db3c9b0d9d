#include "main/download.hpp"

#include <optional>
#include <vector>

#include "platform/failure.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/path.hpp"
#include "platform/sha1.hpp"
#include "platform/text.hpp"

namespace quillane {

const char* const userAgent = "quillane-setup";

namespace {

// Writes through a buffer of our own so each chunk costs a copy, not a
// system call. The file is opened only when the body starts, that is once
// the final status has been accepted.
class ArchiveWriter : public BodySink {
public:
  explicit ArchiveWriter(Path path) : path_(std::move(path)) { buffer_.reserve(kBufferSize); }
  // Reached with the file open only when the transfer broke off: the bytes
  // received so far still go to the file, as a closed handle's would; the
  // failure that got us here is the one reported, not a write failure now.
  ~ArchiveWriter() override {
    if (!file_) return;
    try {
      flush();
    } catch (...) {
      // A write failure, or a second interrupt: the first failure stands.
    }
  }

  void begin() override { file_.emplace(path_); }

  void chunk(const char* data, size_t size) override {
    sha1_.update(data, size);
    if (buffer_.size() + size > kBufferSize) flush();
    if (size >= kBufferSize) {
      size_t written = 0;
      file_->write(data, size, written);
    } else {
      buffer_.insert(buffer_.end(), data, data + size);
    }
  }

  void end() override {
    flush();
    file_->close();
    file_.reset();
  }

  std::string digest() { return sha1_.hexDigest(); }

private:
  static constexpr size_t kBufferSize = 256 * 1024;

  // What a failed write did put in the file leaves the buffer, so the
  // flush on the way out adds only bytes that are not there yet.
  void flush() {
    size_t written = 0;
    try {
      file_->write(buffer_.data(), buffer_.size(), written);
    } catch (...) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
      throw;
    }
    buffer_.clear();
  }

  Path path_;
  std::optional<OutputFile> file_;
  std::vector<char> buffer_;
  Sha1 sha1_;
};

}  // namespace

std::string downloadFileName(const std::string& url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string::npos)
    throw ProgramError("download: the URL " + url + " has no \"/\", so it names no file");
  std::string name = url.substr(slash + 1);
  if (!namesPlaceInside(name, Reach::Directly))
    throw ProgramError("download: the last segment of the URL " + renderQuoted(url) +
                       " cannot be a file name");
  return name;
}

void download(const R& r, const std::string& url, const std::string& sha1, const Path& dir) {
  const std::string name = downloadFileName(url);
  printLine("downloading: " + name);

  HttpRequest request = parseRequest(url);
  request.headers = {{"User-Agent", userAgent}};

  // The directory was checked when it was made (see setup.cpp); a name
  // without "/" is an entry of it, or the directory itself ("", ".", "..")
  // on which the open fails.
  ArchiveWriter writer(dir / Path::fromText(name));
  r.rManager->fetchStream(request, writer);
  if (writer.digest() != sha1) throw ProgramError("corrupted download");
  printLine("Verified sha1: " + sha1);
}

}  // namespace quillane
