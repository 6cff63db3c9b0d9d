#pragma once
// The JSON reader for documents whose top value is an object or an array.

#include <string_view>

#include "platform/value.hpp"

namespace quillane {

/// Deepest nesting of arrays and objects the JSON reader accepts.
constexpr std::size_t kJsonMaxDepth = 10'000;
/// Most values (arrays, objects, members and elements) a document may hold.
constexpr std::size_t kJsonMaxValues = 1'000'000;

/// Reads one JSON document: optional white space (space, tab, line feed,
/// vertical tab, form feed, carriage return), one value that begins with "{"
/// or "[", optional white space, end of input. Inside the value ordinary
/// JSON (RFC 8259): strings must be well-formed UTF-8, of duplicate names the
/// last is kept, a number beyond the range of a double is a number still
/// (its value is not kept: nothing reads one).
/// Raises `DecodeError` with the reader's message for anything else,
/// including nesting deeper than `kJsonMaxDepth` and more values than
/// `kJsonMaxValues`.
Value decodeJsonDocument(std::string_view bytes);

}  // namespace quillane
