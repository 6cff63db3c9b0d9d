#pragma once
// One response's header block as the HTTP client receives it, line by line,
// and the checks its fields must pass (internal to the HTTP client).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillane {

class ResponseHead {
public:
  /// True once the status line has been taken.
  bool started() const { return started_; }
  /// The response begins: its status line (line end included or not).
  void start(std::string_view statusLine);
  /// One header line. A line that begins with a blank or a tab continues the
  /// field before it (an obsolete fold, read as one blank); one right after
  /// the status line belongs to no field and is dropped.
  void addLine(std::string_view line);
  /// The empty line has arrived. Returns why the fields make the response
  /// invalid, or an empty text: every Content-Length field, and every member
  /// of one that is a list, must be the same decimal number; no transfer
  /// coding but chunked (and the no-op identity) may be named.
  std::string end();

  /// What follows the status line's protocol name: the code and the reason
  /// phrase, as sent.
  const std::string& statusText() const { return statusText_; }
  /// The Location field's value; nothing without one.
  const std::optional<std::string>& location() const { return location_; }
  /// The Content-Type field's media type: before any parameter, without
  /// blanks around it, in lower case; empty without the field.
  std::string mediaType() const;
  /// The content codings of every Content-Encoding field in the order they
  /// were applied, in lower case; "identity" and empty members left out.
  const std::vector<std::string>& codings() const { return codings_; }
  /// True when the body's end is known from the fields (chunked as the last
  /// transfer coding, or a Content-Length without a Transfer-Encoding);
  /// otherwise the connection's end delimits it.
  bool framed() const;

private:
  void takeField();

  bool started_ = false;
  std::string statusText_;
  std::optional<std::string> pendingName_;  // lower case
  std::string pendingValue_;
  std::vector<std::string> contentLengths_;  // each field's value as sent
  std::optional<std::string> location_;
  std::string contentType_;
  std::vector<std::string> codings_;
  std::optional<std::string> lastTransferCoding_;
  std::optional<std::string> unaskedTransferCoding_;  // the first one named
};

}  // namespace quillane
