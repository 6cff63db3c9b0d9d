#pragma once
// The value model that the JSON and YAML readers both yield.

#include <nlohmann/json.hpp>
#include <string>

namespace quillane {

/// Objects, arrays, strings, numbers, booleans and null.
using Value = nlohmann::json;

/// "Object", "Array", "String", "Number", "Boolean" or "Null".
const char* valueKindName(const Value& value);

/// "when expecting a " + label + ", encountered " + kind + " instead".
std::string typeMismatch(const std::string& label, const Value& found);

}  // namespace quillane
