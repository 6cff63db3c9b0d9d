#pragma once
// Inflating a gzip-coded body as it streams in (internal to the HTTP client).

#include <zlib.h>

#include <cstddef>
#include <functional>
#include <string>

namespace quillane {

/// A gzip stream decoder; members that follow one another are decoded in
/// turn, as gzip itself does.
class GzipInflater {
public:
  using Output = std::function<void(const char*, size_t)>;
  /// Raises `ProgramError` when zlib cannot be set up.
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  /// Decodes the next coded bytes, handing what they yield to `out`.
  /// Returns an empty text, or zlib's reason when the bytes are not gzip.
  std::string feed(const char* data, size_t size, const Output& out);
  /// True when the bytes fed so far end exactly at the end of a member.
  bool complete() const { return atEnd_; }

private:
  z_stream stream_{};
  bool atEnd_ = false;
};

}  // namespace quillane
