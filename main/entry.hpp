#pragma once
// The program's entry: its fixed texts and `main`'s order of start-up.

#include <string>

#include "library/SimpleOptions.hpp"

namespace quillane {

/// Header given to the options helper; also the whole "--summary" output.
extern const char* const header;
/// Description under the usage line: the same text as `header`.
extern const char* const progDesc;
/// "Version " + the project's version (from the build) + ", Git
/// revision " + the build's revision (+ " (dirty)" when the tree it was
/// built from had uncommitted changes).
extern const char* const version;
/// The one positional argument, metavariable "TARGET", default "durel",
/// taken as written.
OptionsParser<std::string> setupTargetParser();

/// Parses the command line, creates the connection manager, finds the root
/// and the server, builds the run environment and runs `setup`; every
/// failure ends in the top-level report. Returns the exit status.
int setupMain(int argc, char** argv);

}  // namespace quillane
