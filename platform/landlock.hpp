#pragma once
// The kernel's Landlock, used for one thing: a child process, and whatever
// it starts, may create, write, truncate, rename, link and remove only
// beneath one directory. Reading, running programs, and changing the
// modes, owners and times of what exists stay allowed everywhere. Linux
// 5.19 and later (Landlock ABI 2: before it, links and renames between two
// directories are refused whatever the rules say, which would break
// ordinary archives); a kernel without it, or with it turned off, is no
// failure: the caller then has no such restriction and is told so.

#include <optional>
#include <string>

#include "platform/descriptor.hpp"
#include "platform/process.hpp"

namespace quillane {

/// The Landlock ABI version the running kernel offers; 0 when it has none
/// or has it turned off. Asked once, then remembered.
int landlockAbi();

/// A ruleset, made in the parent, that a child applies to itself before it
/// becomes its program (`ChildSpec::setup`).
class WriteConfinement : public ChildSetup {
public:
  /// The ruleset that allows every write-side right the kernel's ABI knows
  /// only beneath `dir` (opened now, links followed: the rule holds for that
  /// directory whatever later happens to its name), and writing to
  /// /dev/null; nothing when the kernel offers no ABI 2 or later. Raises
  /// `IoFailure` when `dir` cannot be opened (location "openPath") or the
  /// ruleset cannot be made.
  static std::optional<WriteConfinement> beneath(const std::string& dir);

  /// Restricts the calling process for good: sets no-new-privileges, then
  /// applies the ruleset. System calls only. Returns 0, or the errno of the
  /// call that failed.
  int apply() const noexcept override;
  const char* call() const noexcept override { return "landlock_restrict_self"; }

private:
  explicit WriteConfinement(Descriptor ruleset) : ruleset_(std::move(ruleset)) {}
  Descriptor ruleset_;
};

}  // namespace quillane
