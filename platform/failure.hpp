#pragma once
// Failures are exceptions with one rendering each. They are raised where they
// happen and rendered once, by the top-level report of a command.

#include <csignal>
#include <exception>
#include <optional>
#include <string>

namespace quillane {

/// Base of every failure a command reports. `render()` is the whole text the
/// top-level report prints after the program name and ": ".
class Failure : public std::exception {
public:
  virtual std::string render() const = 0;
  const char* what() const noexcept override;

private:
  mutable std::string whatCache_;
};

/// Kinds of input/output failure, each with the word its rendering uses.
enum class IoKind {
  AlreadyExists,
  NoSuchThing,
  ResourceBusy,
  ResourceExhausted,
  EndOfFile,
  IllegalOperation,
  PermissionDenied,
  UserError,
  UnsatisfiedConstraints,
  SystemError,
  ProtocolError,
  OtherError,
  InvalidArgument,
  InappropriateType,
  HardwareFault,
  UnsupportedOperation,
  TimeExpired,
  ResourceVanished,
  Interrupted,
};

/// The word a kind renders as ("does not exist", "failed", ...).
const char* ioKindWord(IoKind kind);

/// An input/output failure. Renders as the file name, ": ", the location,
/// ": ", the kind word and the description in parentheses; each part only
/// when present.
class IoFailure : public Failure {
public:
  IoFailure(IoKind kind, std::string location, std::string description,
            std::optional<std::string> fileName = std::nullopt, int errnoValue = 0);

  IoKind kind() const { return kind_; }
  const std::string& location() const { return location_; }
  const std::string& description() const { return description_; }
  const std::optional<std::string>& fileName() const { return fileName_; }
  /// The system error behind the failure, 0 when it did not come from one.
  int errnoValue() const { return errno_; }

  std::string render() const override;

private:
  IoKind kind_;
  std::string location_;
  std::string description_;
  std::optional<std::string> fileName_;
  int errno_;
};

/// A failure with a plain message: renders as "user error (" message ")".
IoFailure userError(std::string message);

/// The failure for a failed system call: the kind follows errno, the
/// description is strerror's text.
IoFailure systemFailure(int errnoValue, std::string location,
                        std::optional<std::string> fileName = std::nullopt);

/// Maps a system error number to the kind of failure it reports.
IoKind ioKindFromErrno(int errnoValue);

/// A program error: renders as its bare message.
class ProgramError : public Failure {
public:
  explicit ProgramError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string render() const override { return message_; }

private:
  std::string message_;
};

/// A signal that ends the run from outside: the terminal interrupt (also a
/// child's death by SIGINT or SIGQUIT), a hang-up or a kill. Deliberately
/// not a `Failure`: no generic handler catches or renders it, it unwinds
/// every scope and ends the process by `signal`.
struct Interrupted {
  int signal = SIGINT;
};

}  // namespace quillane
