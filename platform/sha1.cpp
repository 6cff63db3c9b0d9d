/*
 * Feeds bytes into one OpenSSL digest context, which the constructor prepares, update extends and
 * hexDigest finishes; a step that OpenSSL reports as failed raises ProgramError naming that step.
 */
#include "platform/sha1.hpp"

#include <openssl/evp.h>

#include "platform/failure.hpp"

namespace quillane {
namespace {

[[noreturn]] void unavailable(const char* step) {
  throw ProgramError(std::string("SHA-1: ") + step + " failed");
}

}  // namespace

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) unavailable("EVP_MD_CTX_new");
  // ctx_ is already constructed here, so a throw from this line still frees the context.
  if (EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1) unavailable("EVP_DigestInit_ex");
}

void Sha1::update(const void* data, size_t size) {
  if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) unavailable("EVP_DigestUpdate");
}

std::string Sha1::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1) unavailable("EVP_DigestFinal_ex");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half goes first: byte 0x3f becomes "3" then "f", and the 20 bytes give 40 digits.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string sha1Hex(std::string_view bytes) {
  Sha1 h;
  h.update(bytes.data(), bytes.size());
  return h.hexDigest();
}

}  // namespace quillane
