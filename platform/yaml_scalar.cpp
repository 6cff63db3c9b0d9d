#include "platform/yaml_scalar.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "platform/text.hpp"

namespace quillane {
namespace {

// A cursor over a scalar's text for matching these forms by hand: the
// standard library's regular expressions recurse once per character and
// would overflow the stack on a long scalar.
struct Cursor {
  std::string_view rest;

  bool take(char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
  }
  bool takeSign() { return take('-') || take('+'); }
  /// Takes the longest run of characters in `set`; true when it is not empty.
  bool takeRun(std::string_view set) {
    std::size_t n = 0;
    while (n < rest.size() && set.find(rest[n]) != std::string_view::npos) ++n;
    rest.remove_prefix(n);
    return n > 0;
  }
  bool done() const { return rest.empty(); }
};

constexpr std::string_view kDigits = "0123456789";

bool isDecimal(std::string_view text) {
  Cursor c{text};
  c.takeSign();
  return c.takeRun(kDigits) && c.done();
}

bool isPrefixed(std::string_view text, std::string_view prefix, std::string_view digits) {
  if (!text.starts_with(prefix)) return false;
  Cursor c{text.substr(prefix.size())};
  return c.takeRun(digits) && c.done();
}

bool isFloat(std::string_view text) {
  Cursor c{text};
  c.takeSign();
  if (c.take('.')) {
    if (!c.takeRun(kDigits)) return false;
  } else {
    if (!c.takeRun(kDigits)) return false;
    if (c.take('.')) c.takeRun(kDigits);
  }
  if (c.take('e') || c.take('E')) {
    c.takeSign();
    if (!c.takeRun(kDigits)) return false;
  }
  return c.done();
}

bool isInfinity(std::string_view text) {
  Cursor c{text};
  c.takeSign();
  return c.rest == ".inf" || c.rest == ".Inf" || c.rest == ".INF";
}

bool isNotANumber(std::string_view text) {
  return text == ".nan" || text == ".NaN" || text == ".NAN";
}

// The same value in hexadecimal digits: octal digits are three bits each.
std::string octalAsHex(std::string_view digits) {
  std::string bits;
  for (char d : digits)
    for (int shift = 2; shift >= 0; --shift)
      bits += static_cast<char>('0' + ((d - '0') >> shift & 1));
  bits.insert(0, (4 - bits.size() % 4) % 4, '0');
  std::string hex;
  for (size_t k = 0; k < bits.size(); k += 4)
    hex += "0123456789abcdef"[std::stoi(bits.substr(k, 4), nullptr, 2)];
  return hex;
}

// Beyond 64 bits, where from_chars gives up, the value becomes the double
// nearest to it; strtod rounds so, and reads decimal and hexadecimal digits.
double nearestDouble(std::string_view text, int base) {
  if (base == 10) return readCDouble(std::string(text));
  return readCDouble("0x" + (base == 16 ? std::string(text) : octalAsHex(text)));
}

// Digits in `base` after an optional '-': exact while they fit 64 bits,
// signed where they can be.
Value readInteger(std::string_view text, int base) {
  const char* const end = text.data() + text.size();
  if (std::int64_t v; std::from_chars(text.data(), end, v, base).ec == std::errc()) return v;
  if (std::uint64_t v; std::from_chars(text.data(), end, v, base).ec == std::errc()) return v;
  return nearestDouble(text, base);
}

}  // namespace

// Plain (unquoted, untagged) scalars are typed by the YAML 1.2 core schema;
// every text that matches none of these forms is a string:
//   null     null | Null | NULL | ~ | (empty)
//   boolean  true | True | TRUE | false | False | FALSE
//   integer  [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
//   float    [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
//            | [-+]?(\.inf|\.Inf|\.INF) | \.nan|\.NaN|\.NAN
// So "yes", "0b1", "7.10.3" and "1_000" stay strings, and "7.10" is a number.
Value plainScalarValue(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
    return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  // from_chars takes no '+'.
  if (isDecimal(text)) return readInteger(std::string_view(text).substr(text.front() == '+'), 10);
  if (isPrefixed(text, "0o", "01234567")) return readInteger(std::string_view(text).substr(2), 8);
  if (isPrefixed(text, "0x", "0123456789abcdefABCDEF"))
    return readInteger(std::string_view(text).substr(2), 16);
  if (isFloat(text)) return readCDouble(text);
  if (isInfinity(text)) {
    const double inf = std::numeric_limits<double>::infinity();
    return text.front() == '-' ? -inf : inf;
  }
  if (isNotANumber(text)) return std::numeric_limits<double>::quiet_NaN();
  return text;
}

}  // namespace quillane
