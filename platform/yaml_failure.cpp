/*
 * Builds the failures of the YAML reader and turns them into text. The public builders set a kind
 * and just the data belonging to it, going through small helpers that start from an otherwise
 * empty failure. Rendering then switches on the kind and reads the same fields back, so a builder
 * and its case in the switch must agree on which fields are used. Rendering at a precedence adds
 * parentheses around that text when the kind carries data.
 */
#include "platform/yaml.hpp"

#include "platform/text.hpp"

namespace quillane {

const char* yamlEventName(YamlEvent event) {
  switch (event) {
    case YamlEvent::StreamStart: return "stream start";
    case YamlEvent::StreamEnd: return "stream end";
    case YamlEvent::DocumentStart: return "document start";
    case YamlEvent::DocumentEnd: return "document end";
    case YamlEvent::Alias: return "alias";
    case YamlEvent::Scalar: return "scalar";
    case YamlEvent::SequenceStart: return "sequence start";
    case YamlEvent::SequenceEnd: return "sequence end";
    case YamlEvent::MappingStart: return "mapping start";
    case YamlEvent::MappingEnd: return "mapping end";
  }
  // Reached only for a value outside the ten enumerators, each of which returns above; without it
  // such a value would run off the end of the function.
  return "event";
}

namespace {

// An absent event prints as "nothing", so a failure that received stream end with no expectation
// renders as "UnexpectedEvent {received = stream end, expected = nothing}".
std::string eventOrNothing(const std::optional<YamlEvent>& event) {
  return event ? yamlEventName(*event) : "nothing";
}

// An empty context is left out along with its label, so the position follows the problem directly.
std::string renderProblem(const YamlProblem& p) {
  std::string out = "InvalidYaml {problem = " + renderQuoted(p.problem);
  if (!p.context.empty()) out += ", context = " + renderQuoted(p.context);
  return out + ", line = " + std::to_string(p.mark.line) +
         ", column = " + std::to_string(p.mark.column) +
         ", index = " + std::to_string(p.mark.index) + "}";
}

// Text fields start empty and optional ones unset; callers add the data for their kind afterwards.
YamlParseException ofKind(YamlFailureKind kind) {
  YamlParseException e;
  e.kind = kind;
  return e;
}

YamlParseException withMessage(YamlFailureKind kind, std::string message) {
  YamlParseException e = ofKind(kind);
  e.message = std::move(message);
  return e;
}

YamlParseException withAnchor(YamlFailureKind kind, std::string anchorName) {
  YamlParseException e = ofKind(kind);
  e.anchorName = std::move(anchorName);
  return e;
}

}  // namespace

std::string YamlParseException::render() const {
  switch (kind) {
    case YamlFailureKind::NonScalarKey: return "NonScalarKey";
    case YamlFailureKind::UnknownAlias:
      return "UnknownAlias {anchorName = " + renderQuoted(anchorName) + "}";
    case YamlFailureKind::UnexpectedEvent:
      return "UnexpectedEvent {received = " + eventOrNothing(received) +
             ", expected = " + eventOrNothing(expected) + "}";
    case YamlFailureKind::InvalidYaml:
      // A positioned problem wins over the message. invalidYamlMessage leaves the problem unset,
      // which is what selects the second form.
      return problem ? renderProblem(*problem) : "InvalidYaml " + renderQuoted(message);
    case YamlFailureKind::DecoderFailure: return "DecoderFailure " + renderQuoted(message);
    case YamlFailureKind::OtherFailure: return "OtherFailure " + renderQuoted(message);
    case YamlFailureKind::NonStringKeyAlias:
      return "NonStringKeyAlias {anchorName = " + renderQuoted(anchorName) + "}";
    case YamlFailureKind::CyclicIncludes: return "CyclicIncludes";
  }
  return "OtherFailure";
}

// Must list exactly the kinds for which render returns a name without data; a new kind of that
// sort left out here would be handed to parenthesisedAt like the others.
bool YamlParseException::rendersBare() const {
  return kind == YamlFailureKind::NonScalarKey || kind == YamlFailureKind::CyclicIncludes;
}

std::string YamlParseException::renderAt(int precedence) const {
  return rendersBare() ? render() : parenthesisedAt(precedence, render());
}

YamlParseException nonScalarKey() { return ofKind(YamlFailureKind::NonScalarKey); }
YamlParseException unknownAlias(std::string anchorName) {
  return withAnchor(YamlFailureKind::UnknownAlias, std::move(anchorName));
}
YamlParseException unexpectedEvent(std::optional<YamlEvent> received,
                                   std::optional<YamlEvent> expected) {
  YamlParseException e = ofKind(YamlFailureKind::UnexpectedEvent);
  e.received = received;
  e.expected = expected;
  return e;
}
YamlParseException invalidYaml(YamlProblem problem) {
  YamlParseException e = ofKind(YamlFailureKind::InvalidYaml);
  e.problem = std::move(problem);
  return e;
}
YamlParseException invalidYamlMessage(std::string message) {
  return withMessage(YamlFailureKind::InvalidYaml, std::move(message));
}
YamlParseException decoderFailure(std::string message) {
  return withMessage(YamlFailureKind::DecoderFailure, std::move(message));
}
YamlParseException otherFailure(std::string message) {
  return withMessage(YamlFailureKind::OtherFailure, std::move(message));
}
YamlParseException nonStringKeyAlias(std::string anchorName) {
  return withAnchor(YamlFailureKind::NonStringKeyAlias, std::move(anchorName));
}
YamlParseException cyclicIncludes() { return ofKind(YamlFailureKind::CyclicIncludes); }

}  // namespace quillane
