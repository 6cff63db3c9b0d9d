#include "platform/descriptor.hpp"

#include <unistd.h>

namespace quillane {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Descriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Descriptor::reset() {
  if (fd_ >= 0) ::close(release());
}

int Descriptor::close() {
  // Retrying a close cut short by a signal could close a descriptor that
  // another open has been given meanwhile; Linux has released it anyway.
  return fd_ >= 0 ? ::close(release()) : 0;
}

}  // namespace quillane
