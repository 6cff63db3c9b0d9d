#pragma once
// How the YAML reader types a plain scalar.

#include <string>

#include "platform/value.hpp"

namespace quillane {

/// The value of a plain (unquoted, untagged) scalar by the YAML 1.2 core
/// schema: null, a boolean, an integer (a double beyond 64 bits), a float,
/// or else the text itself as a string. Raises nothing.
Value plainScalarValue(const std::string& text);

}  // namespace quillane
