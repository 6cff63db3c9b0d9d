#include "platform/http_head.hpp"

#include "platform/text.hpp"

namespace quillane {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

/// A Content-Length member's number without its leading zeros; nothing when
/// it is not digits alone, or beyond the 63 bits a length is read into
/// (where the transfer would no longer take it for the body's length).
std::optional<std::string> decimalNumber(std::string_view text) {
  static const std::string_view largest = "9223372036854775807";
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  size_t first = text.find_first_not_of('0');
  // Zeros alone shrink to one, so "000" and "0" compare equal in end().
  if (first == std::string_view::npos) return "0";
  std::string_view digits = text.substr(first);
  // Without leading zeros the longer number is the larger, and equal lengths compare as text:
  // 9223372036854775808 also has 19 digits but is refused at its last one.
  if (digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest))
    return std::nullopt;
  return std::string(digits);
}

/// A list-valued field's members, each without the blanks around it; empty
/// members are kept.
std::vector<std::string> listMembers(std::string_view value) {
  std::vector<std::string> members;
  while (true) {
    size_t comma = value.find(',');
    // With no comma left the count is npos and takes the rest, so even an empty value yields one
    // member; takeField relies on that when it calls back().
    members.emplace_back(trimBlanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) return members;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

void ResponseHead::start(std::string_view statusLine) {
  *this = ResponseHead();
  started_ = true;
  std::string_view line = trimLineEnd(statusLine);
  size_t space = line.find(' ');
  statusText_ = space == std::string_view::npos ? "" : std::string(trimBlanks(line.substr(space)));
}

void ResponseHead::addLine(std::string_view rawLine) {
  std::string_view line = trimLineEnd(rawLine);
  if (!line.empty() && isBlank(line.front())) {
    if (pendingName_) {
      std::string_view more = trimBlanks(line);
      if (!more.empty()) pendingValue_ += (pendingValue_.empty() ? "" : " ") + std::string(more);
    }
    return;
  }
  takeField();
  size_t colon = line.find(':');
  // The earlier field is already filed, so folds after such a line are dropped with it.
  if (colon == std::string_view::npos) return;
  // A blank before the colon makes the name another one, as the transfer
  // itself reads it: "Content-Length :" frames nothing there either.
  pendingName_ = asciiLowercase(line.substr(0, colon));
  pendingValue_ = std::string(trimBlanks(line.substr(colon + 1)));
}

void ResponseHead::takeField() {
  if (!pendingName_) return;
  const std::string& name = *pendingName_;
  if (name == "content-length") {
    contentLengths_.push_back(pendingValue_);
  } else if (name == "content-encoding") {
    for (const std::string& member : listMembers(pendingValue_)) {
      std::string coding = asciiLowercase(member);
      if (!coding.empty() && coding != "identity") codings_.push_back(std::move(coding));
    }
  } else if (name == "transfer-encoding") {
    std::vector<std::string> members = listMembers(pendingValue_);
    for (const std::string& member : members) {
      std::string coding = asciiLowercase(member);
      if (!coding.empty() && coding != "identity" && coding != "chunked" && !unaskedTransferCoding_)
        unaskedTransferCoding_ = std::move(coding);
    }
    lastTransferCoding_ = asciiLowercase(members.back());
  } else if (name == "content-type") {
    contentType_ = pendingValue_;
  } else if (name == "location" && !location_) {
    location_ = pendingValue_;
  }
  pendingName_.reset();
  pendingValue_.clear();
}

std::string ResponseHead::mediaType() const {
  return asciiLowercase(
      trimBlanks(std::string_view(contentType_).substr(0, contentType_.find(';'))));
}

bool ResponseHead::framed() const {
  // With "gzip" last, even a Content-Length does not frame the body.
  if (lastTransferCoding_) return *lastTransferCoding_ == "chunked";
  return !contentLengths_.empty();
}

std::string ResponseHead::end() {
  takeField();
  std::optional<std::string> length;
  for (const std::string& field : contentLengths_) {
    for (const std::string& member : listMembers(field)) {
      std::optional<std::string> number = decimalNumber(member);
      if (!number || (length && *length != *number)) {
        std::string all;
        for (const std::string& f : contentLengths_) all += (all.empty() ? "" : ", ") + f;
        return "Content-Length " + all + " is not one decimal number";
      }
      length = number;
    }
  }
  // No TE field is sent, so chunked is the only coding a server may apply
  // (RFC 9112); another one would reach the caller as the body itself.
  if (unaskedTransferCoding_)
    return "transfer coding " + *unaskedTransferCoding_ + " was not asked for";
  return {};
}

}  // namespace quillane
