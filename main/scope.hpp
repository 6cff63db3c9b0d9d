#pragma once
// The one mechanism behind the install steps' scoped changes (the working
// directory, the user's cabal executable moved aside). A `with`-style helper
// rather than a destructor, because a failing undo must be able to raise and
// take the place of the action's failure, which a destructor cannot do while
// an exception is already unwinding.
//
// Interrupts are a flag polled by `checkInterrupt()`, so the undo is never
// cut short: it simply does not poll. The flag is polled once the change is
// in place and once it has been undone, so an interrupt that arrived during
// either takes effect right after it.

#include <type_traits>
#include <utility>

#include "platform/interrupt.hpp"

namespace quillane {

/// Runs `action` with a change that the caller has already made, then
/// `undo` on every way out: after a normal return, a failure or an
/// interrupt. Returns the action's result. Raises what the action raised,
/// or what `undo` raised in its place; raises `Interrupted` when an
/// interrupt is pending after the change was made or after it was undone
/// (the undo has run by then). Whatever the undo restores is back on disk
/// in every case where it succeeded.
template <class Undo, class Action>
decltype(auto) withScopedChange(Undo&& undo, Action&& action) {
  using Result = std::invoke_result_t<Action&>;
  if constexpr (std::is_void_v<Result>) {
    try {
      checkInterrupt();
      action();
    } catch (...) {
      undo();
      checkInterrupt();
      throw;
    }
    undo();
    checkInterrupt();
  } else {
    auto guarded = [&]() -> Result {
      try {
        checkInterrupt();
        return action();
      } catch (...) {
        undo();
        checkInterrupt();
        throw;
      }
    };
    Result result = guarded();
    undo();
    checkInterrupt();
    return result;
  }
}

}  // namespace quillane
