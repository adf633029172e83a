// A self-signed certificate of an engine key, signed through OpenSSL with the given digest (so on
// the engine that serves it), for tests that need a signer certificate of a token key.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace varnocktest {

// The certificate (version 3, serial 3, CN `cn` as subject and issuer, valid for a day), or
// nullptr when it cannot be made or signed. The caller frees it.
inline X509 *self_signed_cert(EVP_PKEY *key, const EVP_MD *md, const std::string &cn) {
  X509 *cert = X509_new();
  if (cert == nullptr) return nullptr;
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 3);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L);
  if (md == nullptr || X509_set_pubkey(cert, key) != 1 || X509_sign(cert, key, md) <= 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

}  // namespace varnocktest
