/*
 * Runs a coded body through one zlib stream that lives across feed calls, so a chunk may break off
 * anywhere. The end of a member is only noted; the stream is reset for another when further bytes
 * come.
 */
#include "platform/http_inflate.hpp"

#include "platform/failure.hpp"

namespace quillane {

GzipInflater::GzipInflater() {
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK)
    throw ProgramError("HTTP client: zlib could not be set up for a gzip-coded body");
}

GzipInflater::~GzipInflater() { inflateEnd(&stream_); }

std::string GzipInflater::feed(const char* data, size_t size, const Output& out) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream_.avail_in = static_cast<uInt>(size);
  char buf[64 * 1024];
  do {
    if (atEnd_ && stream_.avail_in > 0) {
      // Another member follows the one that ended.
      if (inflateReset(&stream_) != Z_OK) return "zlib could not start the next gzip member";
      atEnd_ = false;
    }
    stream_.next_out = reinterpret_cast<Bytef*>(buf);
    stream_.avail_out = sizeof buf;
    int rc = inflate(&stream_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      atEnd_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return stream_.msg != nullptr ? stream_.msg : "zlib error " + std::to_string(rc);
    }
    size_t produced = sizeof buf - stream_.avail_out;
    if (produced > 0) out(buf, produced);
    // No progress was possible: not an error, only a need for more input.
    if (rc == Z_BUF_ERROR && produced == 0) break;
  } while (stream_.avail_in > 0 || stream_.avail_out == 0);
  return {};
}

}  // namespace quillane
