#include "platform/landlock.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/failure.hpp"

// Older kernel headers stop before the rights of later ABIs.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace quillane {
namespace {

int probeAbi() {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// Only the rights that change what is on disk are handled, so reading and
// running programs stay as they were. A right the kernel does not know
// would make it refuse the whole ruleset.
uint64_t writeRights(int abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                    LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                    LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  // Links and renames across the boundary.
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return rights;
}

// Allows `rights` beneath (or, for a file, on) what `path` names now.
void allow(const Descriptor& rules, const char* path, uint64_t rights) {
  const Descriptor place(::open(path, O_PATH | O_CLOEXEC));
  if (!place) throw systemFailure(errno, "openPath", path);
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = rights;
  beneath.parent_fd = place.get();
  if (::syscall(SYS_landlock_add_rule, rules.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
    throw systemFailure(errno, "landlock_add_rule", path);
}

}  // namespace

int landlockAbi() {
  static const int abi = probeAbi();
  return abi;
}

std::optional<WriteConfinement> WriteConfinement::beneath(const std::string& dir) {
  const int abi = landlockAbi();
  if (abi < 2) return std::nullopt;
  const uint64_t rights = writeRights(abi);

  landlock_ruleset_attr ruleset{};
  ruleset.handled_access_fs = rights;
  Descriptor rules(
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0)));
  if (!rules) throw systemFailure(errno, "landlock_create_ruleset");

  allow(rules, dir.c_str(), rights);
  // Programs send what they discard there ("2>/dev/null"); it keeps nothing.
  allow(rules, "/dev/null", rights & (LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE));
  return WriteConfinement(std::move(rules));
}

int WriteConfinement::apply() const noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) return errno;
  return 0;
}

}  // namespace quillane
