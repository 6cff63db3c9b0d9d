#pragma once
// The value model that the JSON and YAML readers both yield.

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

namespace quillane {

/// Objects, arrays, strings, numbers, booleans and null.
using Value = nlohmann::json;

/// "Object", "Array", "String", "Number", "Boolean" or "Null".
const char* valueKindName(const Value& value);

/// "when expecting a " + label + ", encountered " + kind + " instead".
std::string typeMismatch(const std::string& label, const Value& found);

/// A document or value that does not decode, with the reader's or the
/// decoder's message. Deliberately not a `Failure`: whoever decodes catches
/// it and raises a failure of its own that carries the message.
struct DecodeError : std::exception {
  explicit DecodeError(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
};

}  // namespace quillane
