#include "platform/json.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "platform/interrupt.hpp"
#include "platform/text.hpp"

namespace quillane {
namespace {

// Around the value the document may hold two blanks that JSON itself does
// not know, vertical tab and form feed.
bool isOuterBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Where the string that opens at `open` ends: its closing quote, or the end
// of the text for a string left open. A backslash escapes what follows it.
std::size_t closingQuote(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i;
  }
  return text.size();
}

// The parser builds deep values without recursing, but whoever copies or
// compares the value afterwards recurses once per level; so depth is bounded
// here, before parsing. So is the number of values, each of which costs the
// parsed value far more memory than the bytes that spell it ("{}," is three
// bytes and an object of its own): the top one, and each element or member
// (the first of a container, and one after each comma). Exact for well-formed JSON; on malformed
// text it can only misjudge a document that fails anyway. Returns what is exceeded.
std::optional<std::string> exceededBound(std::string_view text) {
  std::size_t depth = 0;
  std::size_t values = 1;
  bool justOpened = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (justOpened && !isOuterBlank(c)) {
      justOpened = false;
      if (c != ']' && c != '}') ++values;  // the first element or member
    }
    if (c == '"') {
      i = closingQuote(text, i);
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth)
        return "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
      justOpened = true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',') {
      ++values;
    }
    if (values > kJsonMaxValues) return "more than " + std::to_string(kJsonMaxValues) + " values";
  }
  return std::nullopt;
}

// The length of the well-formed JSON number that starts at `at`, or 0.
std::size_t numberLength(std::string_view text, std::size_t at) {
  std::size_t i = at;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0')
    ++i;
  else if (digits() == 0)
    return 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i - at;
}

bool continuesToken(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '-';
}

// The parser refuses a number beyond the range of a double, where JSON
// itself sets no range: such a number is still a number, and must meet the
// same type rule as any other. It becomes a "0" padded with blanks, which
// keeps every position of the document, and the kind of its value.
std::string tameOverflowingNumbers(std::string text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = closingQuote(text, i);
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    if (i > 0 && continuesToken(text[i - 1])) continue;
    const std::size_t length = numberLength(text, i);
    if (length == 0) continue;
    const std::string token = text.substr(i, length);
    if (std::isinf(readCDouble(token))) {
      text[i] = '0';
      std::fill(text.begin() + static_cast<std::ptrdiff_t>(i + 1),
                text.begin() + static_cast<std::ptrdiff_t>(i + length), ' ');
    }
    i += length - 1;
  }
  return text;
}

// A message about the tamed text quotes what the parser last read; the
// reader must see the document's own bytes there, which stand at the same
// places.
std::string withDocumentsLastRead(std::string message, const std::string& document,
                                  const std::string& tamed, std::size_t byte) {
  static const std::string_view mark = "last read: '";
  const std::size_t start = message.find(mark);
  if (start == std::string::npos || byte > tamed.size()) return message;
  const std::size_t from = start + mark.size();
  for (std::size_t quote = message.find('\'', from); quote != std::string::npos;
       quote = message.find('\'', quote + 1)) {
    const std::size_t length = quote - from;
    if (length > byte || tamed.compare(byte - length, length, message, from, length) != 0) continue;
    message.replace(from, length, document, byte - length, length);
    break;
  }
  return message;
}

// The parser's own builder of the value, which also acts on a signal that
// ends the run now and then: a long document takes its time. (The parser's
// callback would do the same, but it searches the container for discarded
// values each time one closes, which makes a long array of objects cost the
// square of its length.)
class BuilderActingOnSignals : public nlohmann::detail::json_sax_dom_parser<Value> {
public:
  using Base = nlohmann::detail::json_sax_dom_parser<Value>;
  explicit BuilderActingOnSignals(Value& value) : Base(value, true) {}

  bool null() { return tick() && Base::null(); }
  bool boolean(bool b) { return tick() && Base::boolean(b); }
  bool number_integer(Value::number_integer_t n) { return tick() && Base::number_integer(n); }
  bool number_unsigned(Value::number_unsigned_t n) { return tick() && Base::number_unsigned(n); }
  bool number_float(Value::number_float_t n, const Value::string_t& s) {
    return tick() && Base::number_float(n, s);
  }
  bool string(Value::string_t& s) { return tick() && Base::string(s); }
  bool key(Value::string_t& s) { return tick() && Base::key(s); }
  bool start_object(std::size_t n) { return tick() && Base::start_object(n); }
  bool start_array(std::size_t n) { return tick() && Base::start_array(n); }

private:
  bool tick() {
    if (++events_ % 65536 == 0) checkInterrupt();
    return true;
  }
  std::size_t events_ = 0;
};

Value parseActingOnSignals(const std::string& text) {
  Value value;
  BuilderActingOnSignals builder(value);
  Value::sax_parse(text.begin(), text.end(), &builder);
  return value;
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
  if (const auto exceeded = exceededBound(bytes.substr(first))) throw DecodeError(*exceeded);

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
  constexpr int kNumberOverflow = 406;
  try {
    return parseActingOnSignals(text);
  } catch (const Value::out_of_range& e) {
    if (e.id != kNumberOverflow) throw DecodeError(parserMessage(e.what()));
  } catch (const Value::exception& e) {
    throw DecodeError(parserMessage(e.what()));
  }
  const std::string tamed = tameOverflowingNumbers(text);
  try {
    return parseActingOnSignals(tamed);
  } catch (const Value::parse_error& e) {
    throw DecodeError(withDocumentsLastRead(parserMessage(e.what()), text, tamed, e.byte));
  } catch (const Value::exception& e) {
    throw DecodeError(parserMessage(e.what()));
  }
}

}  // namespace quillane
