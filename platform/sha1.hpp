#pragma once
// Incremental SHA-1 over a byte stream (OpenSSL EVP).

#include <cstddef>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "platform/owned.hpp"

namespace quillane {

/// Raises `ProgramError` when the digest cannot be set up or a step of it
/// fails (never for any input).
class Sha1 {
public:
  Sha1();

  void update(const void* data, size_t size);
  /// The digest of everything fed so far as 40 lowercase hexadecimal digits.
  /// Ends the computation: call once.
  std::string hexDigest();

private:
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx_;
};

/// SHA-1 of a whole byte string, as 40 lowercase hexadecimal digits.
std::string sha1Hex(std::string_view bytes);

}  // namespace quillane
