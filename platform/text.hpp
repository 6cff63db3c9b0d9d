#pragma once
// Text is Unicode held as UTF-8 in std::string. These helpers decode it into
// code points and render it in the quoted form every failure text uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillane {

constexpr char32_t kReplacementChar = 0xFFFD;

/// Decodes UTF-8, turning each byte that is not part of a well-formed
/// sequence into one U+FFFD. Never fails.
std::u32string decodeUtf8Lenient(std::string_view bytes);

/// Decodes UTF-8 strictly; nothing when the bytes are not well-formed
/// (overlong forms, surrogates and values above U+10FFFF are malformed).
std::optional<std::u32string> decodeUtf8Strict(std::string_view bytes);

/// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

/// Encodes code points as UTF-8; a surrogate code point is written as U+FFFD.
std::string encodeUtf8(std::u32string_view text);
void appendUtf8(std::string& out, char32_t c);

/// Re-encodes text so that it is valid UTF-8: invalid bytes become U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

/// The quoted form: a double quote, each character escaped, a double quote.
/// `"` and `\` are escaped with a backslash; 32..126 stand as themselves;
/// 127 is \DEL; above 127 a backslash and the decimal code point; 7..13 are
/// \a \b \t \n \v \f \r; other controls their ASCII names (\NUL, \SOH, ...).
/// A decimal escape followed by a digit, and \SO followed by H, get "\&"
/// between them so the text reads back unambiguously.
std::string renderQuoted(std::u32string_view text);
/// The same for UTF-8 text; invalid bytes are shown as U+FFFD.
std::string renderQuoted(std::string_view utf8);
inline std::string renderQuoted(const std::string& utf8) {
  return renderQuoted(std::string_view(utf8));
}
inline std::string renderQuoted(const char* utf8) { return renderQuoted(std::string_view(utf8)); }
/// The characters of the quoted form without the surrounding double quotes:
/// text fit for a terminal, with every control character escaped, for
/// renderings that show text from elsewhere inside words of their own.
std::string renderEscaped(std::string_view utf8);
/// Only the control characters (C0 with NUL, DEL, C1) written as the quoted
/// form's escapes; every other character, `"` and `\` included, stands as
/// it is, so printable text passes unchanged. Invalid bytes become U+FFFD.
std::string escapeControls(std::string_view utf8);

/// The precedence of a constructor's argument in a rendering: a compound
/// rendering that stands there is enclosed in parentheses.
constexpr int kArgumentPrecedence = 11;

/// `body` in parentheses when it stands at `precedence` of
/// `kArgumentPrecedence` or more, else as it is.
std::string parenthesisedAt(int precedence, std::string body);

/// A number character: Unicode general category Nd, Nl or No.
bool isNumberChar(char32_t c);

/// True when every character of the UTF-8 text is a number character (also
/// for the empty text). Invalid UTF-8 never counts as a number.
bool allNumberChars(std::string_view utf8);

/// The text with its ASCII letters in lower case (for protocol words such
/// as schemes and header names, which ignore letter case).
std::string asciiLowercase(std::string_view text);

/// The number written in C notation ("-1.5e3"), read whatever the process
/// locale; the nearest double, an infinity beyond its range.
double readCDouble(const std::string& text);

}  // namespace quillane
