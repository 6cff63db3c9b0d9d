/*
 * Builds a self-signed TLS server certificate in memory with OpenSSL and returns it and its key as
 * PEM text; a second function computes the subject hash of such a PEM. The certificate is filled
 * in a fixed order: key and names first, then the extensions that refer to them, then the
 * signature over the whole. Smart pointers own the OpenSSL objects, so a failed check() can throw
 * at these steps without leaking them.
 */
#include "tests/support/tls_cert.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace quillane::test {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate: ") + what + " failed");
}

// The buffer has 16 bytes, the size of an IPv6 address, the larger of the two kinds.
bool isIpAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The certificate is named as its own issuer and subject. The "hash" key identifier is computed
// from its public key, so the key must be set before this call. X509_add_ext stores a copy, which
// is why the extension is freed here.
void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The BIO owns the bytes, so they are copied out before it is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

Certificate makeSelfSignedCertificate(const std::vector<std::string>& names) {
  check(!names.empty(), "naming");
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");

  X509Ptr cert(X509_new());
  check(cert != nullptr, "allocation");
  // The field counts from zero: 2 means X.509 version 3, the version that has extensions.
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());

  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1,
                             0);
  // Issuer equal to subject is what a self-signed certificate needs. The name is copied, so the
  // common name must already be in it.
  X509_set_issuer_name(cert.get(), subject);

  std::string altNames;
  for (const auto& name : names) {
    if (!altNames.empty()) altNames += ",";
    altNames += (isIpAddress(name) ? "IP:" : "DNS:") + name;
  }
  addExtension(cert.get(), NID_subject_alt_name, altNames);
  // CA:TRUE goes with keyCertSign below; digitalSignature is there for the server's own handshake
  // signature.
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the fields and extensions set above.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "certificate output");
  check(
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "key output");
  return Certificate{bioText(certBio.get()), bioText(keyBio.get())};
}

std::string subjectHashName(const std::string& certificatePem) {
  BioPtr bio(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "reading");
  char buf[16];
  // Pads with zeros to eight digits: a hash of 0x1a2b gives "00001a2b".
  std::snprintf(buf, sizeof buf, "%08lx", X509_subject_name_hash(cert.get()));
  return buf;
}

}  // namespace quillane::test
