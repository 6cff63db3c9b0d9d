#pragma once
// Self-signed certificates made at test time, so no key material lives in the
// repository and each test run trusts only what it made itself.

#include <string>
#include <vector>

namespace quillane::test {

/// A certificate and its private key, both PEM text.
struct Certificate {
  std::string certificatePem;
  std::string privateKeyPem;
};

/// Makes a self-signed certificate (EC P-256, valid from a day ago for a
/// year) for the given names: each name that reads as an IPv4 or IPv6
/// address becomes an IP subject-alternative name, any other a DNS name; the
/// first name is also the common name. Raises std::runtime_error when OpenSSL
/// fails.
Certificate makeSelfSignedCertificate(const std::vector<std::string>& names = {"localhost",
                                                                               "127.0.0.1"});

/// The OpenSSL subject-name hash of a PEM certificate as 8 hex digits, the
/// file name ("<hash>.0") under which a hashed certificate directory holds
/// it. Raises std::runtime_error when the text is no certificate.
std::string subjectHashName(const std::string& certificatePem);

}  // namespace quillane::test
