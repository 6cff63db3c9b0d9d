#pragma once
// The YAML reader: one YAML document turned into the value model, with the
// failure value that says why a text did not read.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/failure.hpp"
#include "platform/value.hpp"

namespace quillane {

/// The parser events a document is read as, for telling what was met where
/// something else was expected.
enum class YamlEvent {
  StreamStart,
  StreamEnd,
  DocumentStart,
  DocumentEnd,
  Alias,
  Scalar,
  SequenceStart,
  SequenceEnd,
  MappingStart,
  MappingEnd,
};

/// "stream start", "document end", "mapping start", ...
const char* yamlEventName(YamlEvent event);

/// Where the YAML parser found a problem: byte index from 0, line and
/// column counted from 1.
struct YamlMark {
  std::size_t index = 0;
  std::size_t line = 1;
  std::size_t column = 1;
};

/// The parser's own account of text that is not well-formed YAML.
struct YamlProblem {
  std::string problem;
  std::string context;  ///< empty when the parser names none
  YamlMark mark;
};

enum class YamlFailureKind {
  NonScalarKey,       ///< a mapping key that is a sequence or a mapping
  UnknownAlias,       ///< `anchorName`: an alias to no (finished) anchor
  UnexpectedEvent,    ///< `received`, `expected`: e.g. no document, two documents
  InvalidYaml,        ///< `problem`, or `message` when there is no position
  DecoderFailure,     ///< `message`: the caller's decoder rejected the value
  OtherFailure,       ///< `message`: e.g. the document exceeds the reader's bounds
  NonStringKeyAlias,  ///< `anchorName`: an alias used as a key names a collection
  CyclicIncludes,     ///< never produced here: the reader follows no includes
};

/// Why a YAML text did not read into a value (or the value did not decode).
/// Only the fields named for its kind are set.
struct YamlParseException : Failure {
  YamlFailureKind kind = YamlFailureKind::OtherFailure;
  std::string anchorName;
  std::optional<YamlEvent> received;
  std::optional<YamlEvent> expected;
  std::optional<YamlProblem> problem;
  std::string message;

  /// The kind's name, then its data: `NonScalarKey`,
  /// `UnknownAlias {anchorName = "a"}`,
  /// `UnexpectedEvent {received = stream end, expected = document start}`,
  /// `InvalidYaml {problem = "...", context = "...", line = 3, column = 5, index = 40}`,
  /// `InvalidYaml "message"`, `DecoderFailure "message"`, ... Texts in quoted form.
  std::string render() const override;

  /// The rendering, in parentheses at precedence 11 or more unless it is a
  /// bare kind name (`NonScalarKey`, `CyclicIncludes`).
  std::string renderAt(int precedence) const;

  /// True when the rendering is a bare kind name that carries nothing.
  bool rendersBare() const;
};

/// Each builds the failure of one kind with its data; none raises anything.
YamlParseException nonScalarKey();
YamlParseException unknownAlias(std::string anchorName);
YamlParseException unexpectedEvent(std::optional<YamlEvent> received,
                                   std::optional<YamlEvent> expected);
YamlParseException invalidYaml(YamlProblem problem);
YamlParseException invalidYamlMessage(std::string message);
YamlParseException decoderFailure(std::string message);
YamlParseException otherFailure(std::string message);
YamlParseException nonStringKeyAlias(std::string anchorName);
/// For callers whose documents include others; this reader follows none.
YamlParseException cyclicIncludes();

/// Bounds on a document once its aliases are expanded, so that a small text
/// of nested aliases cannot exhaust memory and deep nesting cannot exhaust
/// the stack.
constexpr std::size_t kYamlMaxNodes = 1'000'000;
constexpr std::size_t kYamlMaxTextBytes = std::size_t{64} << 20;
constexpr std::size_t kYamlMaxDepth = 10'000;
/// The parser's own work grows with the flow collections open around each
/// token, so their depth summed over the document's events is bounded too:
/// a document as deep as `kYamlMaxDepth` reads, a long one at that depth
/// does not.
constexpr std::size_t kYamlMaxFlowWork = 250'000'000;

/// Reads a YAML text holding exactly one document into a value. Plain
/// scalars are typed by the YAML 1.2 core schema (null, booleans, integers,
/// floats, else strings); quoted and block scalars, and scalars tagged
/// `!!str` or `!`, are strings; mapping keys become their scalar's text;
/// aliases are resolved; of duplicate keys the last is kept.
/// Raises `YamlParseException`: `InvalidYaml` for text that is not
/// well-formed, `UnexpectedEvent` for no document (received stream end,
/// expected document start) or a second one (received document start,
/// expected stream end), `NonScalarKey`, `UnknownAlias`, `NonStringKeyAlias`,
/// and `OtherFailure` for a document over the bounds above.
Value decodeYamlDocument(std::string_view bytes);

/// Reads the document and hands its value to `decode`, whose `DecodeError`
/// becomes `DecoderFailure` with the decoder's message; `decode` is not
/// called when the text does not read. Raises what `decodeYamlDocument`
/// raises and that `DecoderFailure`; any other exception of `decode` passes
/// through unchanged.
template <class Decoder>
auto decodeYamlDocumentWith(std::string_view bytes, Decoder&& decode)
    -> decltype(decode(std::declval<const Value&>())) {
  const Value value = decodeYamlDocument(bytes);
  try {
    return std::forward<Decoder>(decode)(value);
  } catch (const DecodeError& e) {
    throw decoderFailure(e.message);
  }
}

}  // namespace quillane
