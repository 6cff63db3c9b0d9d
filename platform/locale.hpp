#pragma once
// The character encoding of the user's locale, where the program's own text
// (UTF-8 throughout) meets the user's terminal and file names. Of the
// environment's locale only the character type (LC_CTYPE) is read, and only
// here: the process itself stays in "C", so nothing else of the user's
// locale changes how numbers or texts are read or written, by us or by the
// libraries we call. Where the encoding is not UTF-8, iconv converts. The
// converters are used from the main thread only.

#include <optional>
#include <string>
#include <string_view>

namespace quillane {

/// Reads the encoding of the environment's character type (the process
/// locale is left as it is), once in the process; a command calls it first thing, so that
/// the encoding is the one of its start (and set before any thread runs).
/// Every function below calls it on first use otherwise. The "C" and
/// "POSIX" locales, a locale that cannot be loaded and a codeset iconv does
/// not know count as UTF-8.
void adoptLocaleEncoding();

/// The codeset's name as the C library gives it ("UTF-8", "ISO-8859-1").
const std::string& localeEncodingName();

/// UTF-8 text in the locale's encoding; a character the encoding cannot
/// hold is written as "?". Invalid UTF-8 bytes count as U+FFFD.
std::string toLocaleText(std::string_view utf8);

/// The same, but nothing when a character cannot be held: for names that
/// must come out exactly or not at all (a program searched on PATH). Under
/// UTF-8 the bytes are returned as they are.
std::optional<std::string> toLocaleExact(std::string_view utf8);

/// Bytes in the locale's encoding as UTF-8 text; each byte that cannot be
/// decoded becomes one U+FFFD.
std::string fromLocaleLenient(std::string_view bytes);

/// The same, but nothing when any byte cannot be decoded.
std::optional<std::string> fromLocaleStrict(std::string_view bytes);

/// A line of UTF-8 text made fit for the user's terminal: its control
/// characters written as `escapeControls` does, then in the locale's
/// encoding as `toLocaleText` writes it. Printable text, non-ASCII
/// included, is unchanged under UTF-8.
std::string terminalLine(std::string_view utf8);

}  // namespace quillane
