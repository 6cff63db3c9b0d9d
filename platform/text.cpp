/*
 * Turns UTF-8 bytes into code points and back, and builds the escaped renderings on top of that.
 * Decoding goes through one step that either yields a code point or skips a single bad byte; the
 * lenient, strict and validating functions differ only in how they answer a bad byte. The
 * renderers decode leniently first, then share one escaping loop, so bad input shows as U+FFFD
 * instead of failing. The functions share no mutable state and need no order of calls.
 */
#include "platform/text.hpp"

#include <locale.h>
#include <utf8proc.h>

#include <array>
#include <cstdlib>

namespace quillane {
namespace {

// Decodes one sequence at `i`; returns the code point and advances `i`, or
// nothing (advancing one byte) when the bytes there are malformed.
std::optional<char32_t> decodeOne(std::string_view s, size_t& i) {
  utf8proc_int32_t cp;
  const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                       static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // Callers pass `i` below the size. A result of zero or less must still move `i`, or their loops
  // would not end.
  if (length <= 0) {
    ++i;
    return std::nullopt;
  }
  i += static_cast<size_t>(length);
  return static_cast<char32_t>(cp);
}

// Indexed by code point, so the order matters: entry 7 is "a" and entry 13 is "r".
constexpr std::array<const char*, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",   "n",
    "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

bool isControlChar(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// With `controlsOnly`, only control characters take their escapes and
// everything else stands as itself.
void appendEscaped(std::string& out, std::u32string_view text, bool controlsOnly = false) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    const bool nextIsDigit = i + 1 < text.size() && text[i + 1] >= U'0' && text[i + 1] <= U'9';
    // C1 controls pass this test and reach the decimal branch below: U+0085 becomes \133 in both
    // modes.
    if (controlsOnly && !isControlChar(c)) {
      appendUtf8(out, c);
    } else if (c == U'"') {
      out += "\\\"";
    } else if (c == U'\\') {
      out += "\\\\";
    } else if (c >= 32 && c <= 126) {
      out += static_cast<char>(c);
    } else if (c == 127) {
      out += "\\DEL";
    } else if (c > 127) {
      out += "\\" + std::to_string(static_cast<uint32_t>(c));
      // U+00E9 before "1" gives \233\&1; without the separator, \2331 would read as one number.
      if (nextIsDigit) out += "\\&";
    } else {
      out += '\\';
      // Only values below 32 get here, which keeps the index inside the table.
      out += kControlNames[c];
      // Code 14 before "H" would otherwise read as \SOH, which is code 1.
      if (c == 14 && i + 1 < text.size() && text[i + 1] == U'H') out += "\\&";
    }
  }
}

}  // namespace

std::u32string decodeUtf8Lenient(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) out += decodeOne(bytes, i).value_or(kReplacementChar);
  return out;
}

std::optional<std::u32string> decodeUtf8Strict(std::string_view bytes) {
  std::u32string out;
  // A code point takes at least one byte, so this capacity is enough.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    auto c = decodeOne(bytes, i);
    if (!c) return std::nullopt;
    out += *c;
  }
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();)
    if (!decodeOne(bytes, i)) return false;
  return true;
}

void appendUtf8(std::string& out, char32_t c) {
  // utf8proc would write a surrogate as it stands.
  if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(c))) c = kReplacementChar;
  // Four bytes hold the longest UTF-8 sequence; the check above also replaces values beyond
  // U+10FFFF.
  utf8proc_uint8_t bytes[4];
  const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) appendUtf8(out, c);
  return out;
}

std::string sanitizeUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  return encodeUtf8(decodeUtf8Lenient(bytes));
}

std::string renderQuoted(std::u32string_view text) {
  std::string out = "\"";
  appendEscaped(out, text);
  out += '"';
  return out;
}

std::string renderEscaped(std::string_view utf8) {
  std::string out;
  appendEscaped(out, decodeUtf8Lenient(utf8));
  return out;
}

std::string renderQuoted(std::string_view utf8) { return renderQuoted(decodeUtf8Lenient(utf8)); }

std::string escapeControls(std::string_view utf8) {
  std::string out;
  appendEscaped(out, decodeUtf8Lenient(utf8), true);
  return out;
}

bool isNumberChar(char32_t c) {
  if (c > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

bool allNumberChars(std::string_view utf8) {
  auto decoded = decodeUtf8Strict(utf8);
  if (!decoded) return false;
  for (char32_t c : *decoded)
    if (!isNumberChar(c)) return false;
  return true;
}

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  // Bytes of a multi-byte character lie outside A to Z, so non-ASCII text passes unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// strtod_l rather than from_chars, which gives no value beyond a double's range.
double readCDouble(const std::string& text) {
  // Made on the first call and kept for the life of the process.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  // With no end pointer, text after the number is ignored, and text that starts with no number
  // gives 0.
  return strtod_l(text.c_str(), nullptr, c);
}

std::string parenthesisedAt(int precedence, std::string body) {
  return precedence >= kArgumentPrecedence ? "(" + body + ")" : body;
}

}  // namespace quillane
