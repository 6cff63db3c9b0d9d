#pragma once
// The one owner of a file descriptor: whatever the tool opens (files, pipe
// ends) is held by one of these and closed when it goes, on every path.

namespace quillane {

class Descriptor {
public:
  Descriptor() = default;
  /// Takes ownership of `fd`; a negative value owns nothing.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  /// Gives the descriptor up without closing it.
  int release();
  /// Closes the descriptor (if any), ignoring how the close went.
  void reset();
  /// Closes the descriptor and returns close()'s result (0, or -1 with
  /// errno set); owns nothing afterwards, whatever the result.
  int close();

private:
  int fd_ = -1;
};

}  // namespace quillane
