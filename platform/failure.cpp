/*
 * Builds failures and turns them into text. A failed system call enters through `systemFailure`,
 * which derives the kind from the error number and takes the system's own message as description.
 * The parts stay separate in the object until `render` joins them, and `what` offers that same
 * text to code that knows only std::exception.
 */
#include "platform/failure.hpp"

#include <cerrno>
#include <cstring>

namespace quillane {

// The text is kept in the object because the returned pointer must outlive this call. Each call
// renders anew and replaces it, so a pointer from an earlier call may no longer be valid, and two
// threads must not call this on one object at once.
const char* Failure::what() const noexcept {
  try {
    whatCache_ = render();
    return whatCache_.c_str();
  } catch (...) {
    // Rendering allocates and may throw; leaving a noexcept function that way would terminate the
    // process, so a literal that needs no memory is returned.
    return "failure";
  }
}

const char* ioKindWord(IoKind kind) {
  // With no default case, a compiler can warn when a new kind has no word here. The return after
  // the switch serves only values outside the enumeration.
  switch (kind) {
    case IoKind::AlreadyExists: return "already exists";
    case IoKind::NoSuchThing: return "does not exist";
    case IoKind::ResourceBusy: return "resource busy";
    case IoKind::ResourceExhausted: return "resource exhausted";
    case IoKind::EndOfFile: return "end of file";
    case IoKind::IllegalOperation: return "illegal operation";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::UserError: return "user error";
    case IoKind::UnsatisfiedConstraints: return "unsatisfied constraints";
    case IoKind::SystemError: return "system error";
    case IoKind::ProtocolError: return "protocol error";
    case IoKind::OtherError: return "failed";
    case IoKind::InvalidArgument: return "invalid argument";
    case IoKind::InappropriateType: return "inappropriate type";
    case IoKind::HardwareFault: return "hardware fault";
    case IoKind::UnsupportedOperation: return "unsupported operation";
    case IoKind::TimeExpired: return "timeout";
    case IoKind::ResourceVanished: return "resource vanished";
    case IoKind::Interrupted: return "interrupted";
  }
  return "failed";
}

IoFailure::IoFailure(IoKind kind, std::string location, std::string description,
                     std::optional<std::string> fileName, int errnoValue)
    : kind_(kind),
      location_(std::move(location)),
      description_(std::move(description)),
      fileName_(std::move(fileName)),
      errno_(errnoValue) {}

// For example, ENOENT at "openBinaryFile" on "a.txt" gives "a.txt: openBinaryFile: does not exist
// (No such file or directory)". A file name that is set but empty still adds its ": ", whereas an
// empty location or description adds nothing.
std::string IoFailure::render() const {
  std::string out;
  if (fileName_) out += *fileName_ + ": ";
  if (!location_.empty()) out += location_ + ": ";
  out += ioKindWord(kind_);
  if (!description_.empty()) out += " (" + description_ + ")";
  return out;
}

IoFailure userError(std::string message) {
  // The empty location keeps the text down to "user error (message)"; an empty message leaves just
  // "user error".
  return IoFailure(IoKind::UserError, "", std::move(message));
}

// Several numbers share a kind, so the number cannot be recovered from the result. EWOULDBLOCK
// equals EAGAIN on Linux, and a case label of its own would not compile there.
IoKind ioKindFromErrno(int e) {
  switch (e) {
    case 0: return IoKind::OtherError;
    case E2BIG: return IoKind::ResourceExhausted;
    case EACCES: return IoKind::PermissionDenied;
    case EADDRINUSE: return IoKind::ResourceBusy;
    case EADDRNOTAVAIL: return IoKind::UnsupportedOperation;
    case EAFNOSUPPORT: return IoKind::UnsupportedOperation;
    case EAGAIN: return IoKind::ResourceExhausted;
    case EALREADY: return IoKind::AlreadyExists;
    case EBADF: return IoKind::InvalidArgument;
    case EBUSY: return IoKind::ResourceBusy;
    case ECHILD: return IoKind::NoSuchThing;
    case ECONNABORTED: return IoKind::OtherError;
    case ECONNREFUSED: return IoKind::NoSuchThing;
    case ECONNRESET: return IoKind::ResourceVanished;
    case EDEADLK: return IoKind::ResourceBusy;
    case EDESTADDRREQ: return IoKind::InvalidArgument;
    case EDOM: return IoKind::InvalidArgument;
    case EDQUOT: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EFAULT: return IoKind::OtherError;
    case EFBIG: return IoKind::PermissionDenied;
    case EHOSTDOWN: return IoKind::NoSuchThing;
    case EHOSTUNREACH: return IoKind::NoSuchThing;
    // This kind marks an ordinary reported failure; it is unrelated to the `Interrupted` struct,
    // which is thrown to end the run.
    case EINTR: return IoKind::Interrupted;
    case EINVAL: return IoKind::InvalidArgument;
    case EIO: return IoKind::HardwareFault;
    case EISCONN: return IoKind::AlreadyExists;
    case EISDIR: return IoKind::InappropriateType;
    case ELOOP: return IoKind::InvalidArgument;
    case EMFILE: return IoKind::ResourceExhausted;
    case EMLINK: return IoKind::ResourceExhausted;
    case EMSGSIZE: return IoKind::ResourceExhausted;
    case ENAMETOOLONG: return IoKind::InvalidArgument;
    case ENETDOWN: return IoKind::ResourceVanished;
    case ENETRESET: return IoKind::ResourceVanished;
    case ENETUNREACH: return IoKind::NoSuchThing;
    case ENFILE: return IoKind::ResourceExhausted;
    case ENOBUFS: return IoKind::ResourceExhausted;
    case ENODEV: return IoKind::UnsupportedOperation;
    case ENOENT: return IoKind::NoSuchThing;
    case ENOEXEC: return IoKind::InvalidArgument;
    case ENOLCK: return IoKind::ResourceExhausted;
    case ENOMEM: return IoKind::ResourceExhausted;
    case ENOSPC: return IoKind::ResourceExhausted;
    case ENOSYS: return IoKind::UnsupportedOperation;
    case ENOTCONN: return IoKind::InvalidArgument;
    case ENOTDIR: return IoKind::InappropriateType;
    case ENOTEMPTY: return IoKind::UnsatisfiedConstraints;
    case ENOTSOCK: return IoKind::InvalidArgument;
    case ENOTTY: return IoKind::IllegalOperation;
    case ENXIO: return IoKind::NoSuchThing;
    case EOPNOTSUPP: return IoKind::UnsupportedOperation;
    case EPERM: return IoKind::PermissionDenied;
    case EPIPE: return IoKind::ResourceVanished;
    case EPROTONOSUPPORT: return IoKind::ProtocolError;
    case EPROTOTYPE: return IoKind::ProtocolError;
    case ERANGE: return IoKind::UnsupportedOperation;
    case EROFS: return IoKind::PermissionDenied;
    case ESPIPE: return IoKind::UnsupportedOperation;
    case ESRCH: return IoKind::NoSuchThing;
    case ESTALE: return IoKind::ResourceVanished;
    case ETIMEDOUT: return IoKind::TimeExpired;
    case ETXTBSY: return IoKind::ResourceBusy;
    // A rename across file systems ends up here, so it is reported as "unsupported operation".
    case EXDEV: return IoKind::UnsupportedOperation;
    // Unlisted numbers read as "failed", but `systemFailure` still keeps their message and number.
    default: return IoKind::OtherError;
  }
}

IoFailure systemFailure(int e, std::string location, std::optional<std::string> fileName) {
  // The message is copied into a string at once, since a later strerror call may overwrite its
  // buffer.
  return IoFailure(ioKindFromErrno(e), std::move(location), std::strerror(e), std::move(fileName),
                   e);
}

}  // namespace quillane
