#pragma once
// What an action raised, for tests that judge a failure by its parts rather
// than only by its type.

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/failure.hpp"

namespace quillane::test {

/// The exception itself, copied: what `failureOf` keeps unless told otherwise.
struct Copied {
  template <class E>
  E operator()(const E& e) const {
    return e;
  }
};

/// Runs `action`; when it raises an `E`, what `read` takes from it (the
/// exception itself by default, or a member such as `&E::render`), and
/// nothing when it returns. Any other exception passes through.
template <class E, class Action, class Read = Copied>
auto failureOf(Action&& action, Read read = {})
    -> std::optional<std::decay_t<std::invoke_result_t<Read&, const E&>>> {
  try {
    std::forward<Action>(action)();
  } catch (const E& e) {
    return std::invoke(read, e);
  }
  return std::nullopt;
}

/// The rendering of the failure `action` raised, of whatever type; nothing
/// when it returned.
template <class Action>
std::optional<std::string> failureOf(Action&& action) {
  return failureOf<Failure>(std::forward<Action>(action), &Failure::render);
}

}  // namespace quillane::test
