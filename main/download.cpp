#include "main/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/failure.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/sha1.hpp"

namespace quillane {

const char* const userAgent = "quillane-setup";

namespace {

// Writes through a buffer of our own so each chunk costs a copy, not a
// system call, and closes the file on every way out.
class ArchiveWriter : public BodySink {
public:
  explicit ArchiveWriter(Path path) : path_(std::move(path)) { buffer_.reserve(kBufferSize); }
  // Reached with the file open only when the transfer broke off: the bytes
  // received so far still go to the file, as a closed handle's would; the
  // failure that got us here is the one reported, not a write failure now.
  ~ArchiveWriter() override {
    if (fd_ < 0) return;
    try {
      flush();
    } catch (const IoFailure&) {
    }
    ::close(fd_);
  }

  void begin() override {
    do fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw systemFailure(errno, "openBinaryFile", path_.text());
  }

  void chunk(const char* data, size_t size) override {
    sha1_.update(data, size);
    if (buffer_.size() + size > kBufferSize) flush();
    if (size >= kBufferSize) {
      size_t written = 0;
      writeAll(data, size, written);
    } else {
      buffer_.insert(buffer_.end(), data, data + size);
    }
  }

  void end() override {
    flush();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw systemFailure(errno, "hClose", path_.text());
  }

  std::string digest() { return sha1_.hexDigest(); }

private:
  static constexpr size_t kBufferSize = 256 * 1024;

  // What a failed write did put in the file leaves the buffer, so the
  // flush on the way out adds only bytes that are not there yet.
  void flush() {
    size_t written = 0;
    try {
      writeAll(buffer_.data(), buffer_.size(), written);
    } catch (...) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
      throw;
    }
    buffer_.clear();
  }

  void writeAll(const char* data, size_t size, size_t& written) {
    while (written < size) {
      const ssize_t n = ::write(fd_, data + written, size - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw systemFailure(errno, "hPutBuf", path_.text());
      written += static_cast<size_t>(n);
    }
  }

  Path path_;
  int fd_ = -1;
  std::vector<char> buffer_;
  Sha1 sha1_;
};

}  // namespace

std::string downloadFileName(const std::string& url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string::npos)
    throw ProgramError("download: the URL " + url + " has no \"/\", so it names no file");
  return url.substr(slash + 1);
}

void download(const R& r, const std::string& url, const std::string& sha1, const Path& dir) {
  const std::string name = downloadFileName(url);
  printLine("downloading: " + name);

  HttpRequest request = parseRequest(url);
  request.headers = {{"User-Agent", userAgent}};

  ArchiveWriter writer(dir / Path::fromText(name));
  r.rManager->fetchStream(request, writer);
  if (writer.digest() != sha1) throw ProgramError("corrupted download");
  printLine("Verified sha1: " + sha1);
}

}  // namespace quillane
