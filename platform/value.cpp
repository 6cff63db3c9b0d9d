/*
 * Names the kind of a value and builds the type mismatch sentence from that name.
 */
#include "platform/value.hpp"

namespace quillane {

const char* valueKindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: return "Object";
    case Value::value_t::array: return "Array";
    case Value::value_t::string: return "String";
    case Value::value_t::boolean: return "Boolean";
    case Value::value_t::null:
    case Value::value_t::discarded: return "Null";
    // Signed, unsigned and floating-point values have separate type tags but share one name.
    default: return "Number";
  }
}

std::string typeMismatch(const std::string& label, const Value& found) {
  return "when expecting a " + label + ", encountered " + valueKindName(found) + " instead";
}

}  // namespace quillane
