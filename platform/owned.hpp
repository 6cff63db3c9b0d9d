#pragma once
// The one way to own a C library's resource: a unique_ptr whose deleter is
// the library's own free function, so every path (a constructor that raises
// half-way included) releases it once, and a copy cannot be made by mistake.
//
//   Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());

#include <memory>

namespace quillane {

template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* resource) const {
    Free(resource);
  }
};

template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace quillane
