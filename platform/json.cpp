#include "platform/json.hpp"

#include <string>

namespace quillane {
namespace {

// Around the value the document may hold two blanks that JSON itself does
// not know, vertical tab and form feed.
bool isOuterBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The parser builds deep values without recursing, but whoever copies or
// compares the value afterwards recurses once per level; so depth is bounded
// here, before parsing. Exact for well-formed JSON; on malformed text it can
// only misjudge a document that fails anyway.
bool nestsTooDeep(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parserMessage(const char* what) {
  std::string message = what;
  if (!message.empty() && message.front() == '[') {
    const auto end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

}  // namespace

Value decodeJsonDocument(std::string_view bytes) {
  std::size_t first = 0;
  while (first < bytes.size() && isOuterBlank(bytes[first])) ++first;
  if (first == bytes.size())
    throw DecodeError("syntax error at end of input: expected an object or an array");
  if (bytes[first] != '{' && bytes[first] != '[')
    throw DecodeError("syntax error at byte " + std::to_string(first) +
                      ": the top value must be an object or an array");
  if (nestsTooDeep(bytes.substr(first)))
    throw DecodeError("nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels");

  // The parser takes a NUL byte for the end of its input, which would let
  // anything after it pass; JSON has no place for one outside an escape.
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos)
    throw DecodeError("syntax error at byte " + std::to_string(nul) + ": unexpected NUL byte");

  // The outer vertical tabs and form feeds become spaces, which keeps the
  // parser's positions those of the document.
  std::string text(bytes);
  const auto blank = [&text](std::size_t i) {
    if (text[i] == '\v' || text[i] == '\f') text[i] = ' ';
  };
  for (std::size_t i = 0; i < first; ++i) blank(i);
  for (std::size_t i = text.size(); i > first && isOuterBlank(text[i - 1]); --i) blank(i - 1);
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    throw DecodeError(parserMessage(e.what()));
  }
}

}  // namespace quillane
