// Owning handles of OpenSSL objects: std::unique_ptr with the object's own free function, so that
// a function that makes several objects releases what it made on every path it returns by. Shared
// by the core library and the token engine.
//
//   platform::pkey_ctx_ptr pctx(EVP_PKEY_CTX_new(key, engine));
//   if (!pctx) return fail("EVP_PKEY_CTX_new failed");
//   ... EVP_PKEY_sign(pctx.get(), ...) ...
//
// release() hands an object over to a new owner (a caller, a structure that frees it later).
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

// The key-store front-end (kstore.h) declares its handle and release function as C; they are
// declared here the same way, so that its handle has an alias beside the others.
extern "C" {
typedef struct kstore_st KSTORE;
void KSTORE_free(KSTORE *store);
}

namespace platform {

// Deleter that calls `Free` (whatever it returns).
template <auto Free>
struct free_with {
  template <typename T>
  void operator()(T *object) const {
    Free(object);
  }
};

// An owned T released with Free.
template <typename T, auto Free>
using owned = std::unique_ptr<T, free_with<Free>>;

// Bytes that OpenSSL allocated (OPENSSL_malloc, i2d_* with a NULL output, ...).
struct openssl_free {
  void operator()(void *bytes) const { OPENSSL_free(bytes); }
};
using ossl_bytes_ptr = std::unique_ptr<unsigned char, openssl_free>;

using bio_ptr = owned<BIO, BIO_free_all>;
using engine_ptr = owned<ENGINE, ENGINE_free>;  // a structural reference
using pkey_ptr = owned<EVP_PKEY, EVP_PKEY_free>;
using pkey_ctx_ptr = owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using md_ctx_ptr = owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using x509_ptr = owned<X509, X509_free>;
using cms_ptr = owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using kstore_ptr = owned<KSTORE, KSTORE_free>;

}  // namespace platform
