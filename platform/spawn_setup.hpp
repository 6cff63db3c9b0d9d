#pragma once
// The process layer's start of a child that takes a setup step of its own
// before it becomes the program (see `ChildSetup` in process.hpp). The
// spawn call runs no code of ours in the child, so such a child is made by
// fork, with the same settings done by hand.

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace quillane {

/// What the spawn call would be told: the signals the child handles the
/// default way whatever the caller does, and the redirections
/// (descriptor, target) made in order.
struct StartSettings {
  sigset_t defaults{};
  std::vector<std::pair<int, int>> redirections;
};

/// Starts the program (searched on PATH like the spawn call) with an empty
/// signal mask, the settings and then the setup applied, and returns its
/// process id once it runs the program. Raises `IoFailure` with the file
/// name `program`: location "exec" when a redirection or the exec failed,
/// the setup's call when it did (the child has been collected then); the
/// failure of the pipe or the fork.
pid_t startWithSetup(const std::string& program, char* const argv[], const StartSettings& settings,
                     const ChildSetup& setup);

}  // namespace quillane
