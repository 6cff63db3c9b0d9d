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

  // The outer blanks become spaces so that the parser's positions stay those
  // of the document.
  std::string text(bytes);
  for (std::size_t i = 0; i < first; ++i) text[i] = ' ';
  for (std::size_t i = text.size(); i > first && isOuterBlank(text[i - 1]); --i) text[i - 1] = ' ';
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    throw DecodeError(parserMessage(e.what()));
  }
}

}  // namespace quillane
