// Verification of the signatures that zyb_sign makes: a bare signature (plain or reversed)
// against a certificate's public key, or CMS SignedData against the signer certificate that it
// carries. The container only selects the crypto slot whose engine does the work.
#include <openssl/bio.h>
#include <openssl/cms.h>

#include <climits>
#include <string>

#include "zyb_sign.h"
#include "zyb_store.h"
#include "zyb_verify.h"

namespace {

// The detached content of a CMS signature as a BIO: raw bytes, decoded Base64 or the caller's
// file. 0, ZYB_ERR_BASE64 or ZYB_ERR_FAILED.
int detached_content_bio(const unsigned char *data, size_t data_len, int data_type, platform::bio_ptr *bio) {
  if (data_type == ZYB_DATA_FILE) {
    const char *name = reinterpret_cast<const char *>(data);
    const std::string read_failed = std::string("BIO_read_filename failed. Filename is ") + name;
    *bio = zyb_file_bio(name, "BIO_new(BIO_s_file()) failed", read_failed);
    return *bio ? 0 : ZYB_ERR_FAILED;
  }
  zyb_buffer decoded;
  if (data_type == ZYB_DATA_BASE64) {
    unsigned char *bytes = nullptr;
    if (zyb_decode64(reinterpret_cast<const char *>(data), data_len, &bytes, &data_len) != 0) return ZYB_ERR_BASE64;
    decoded.reset(bytes);
    data = bytes;
  }
  *bio = zyb_memory_bio(data, data_len, "BIO_new(BIO_s_mem()) failed");
  return *bio ? 0 : ZYB_ERR_FAILED;
}

// A bare signature checked with the certificate's key through the container's slot (its engine
// handed down): the digest of
// the data (as given, decoded, or hashed), the signature reversed back when asked.
int verify_simple(zyb_container_ctx *ctx, ENGINE *engine, const unsigned char *signature, size_t signature_len,
                  int signature_type, const unsigned char *data, size_t data_len, int data_type, X509 *cert) {
  const unsigned char *digest = nullptr;
  size_t digest_len = 0;
  zyb_buffer owned;
  int result = zyb_message_digest(ctx, engine, data, data_len, data_type, true, &digest, &digest_len, &owned);
  if (result != 0) return result;
  zyb_buffer reversed;
  if (signature_type == ZYB_SIGN_SIMPLE_REVERSED) {
    reversed.reset(static_cast<unsigned char *>(zyb_mem_alloc(signature_len)));
    if (!reversed) {
      zyb_error("Malloca Error");
      return ZYB_ERR_MEMORY;
    }
    for (size_t i = 0; i < signature_len; ++i) reversed.get()[i] = signature[signature_len - 1 - i];
    signature = reversed.get();
  }
  result = do_work_verify_simple(ctx, engine, digest, digest_len, signature, signature_len, cert);
  if (result != 0) zyb_error("do_work_verify_simple failed");
  return result;
}

}  // namespace

int make_verify(ENGINE *engine, EVP_PKEY *key, const unsigned char *digest, size_t digest_len,
                const unsigned char *sign, size_t sign_len) {
  return zyb_traced("make_verify", [&] {
    platform::pkey_ctx_ptr pctx(EVP_PKEY_CTX_new(key, engine));
    if (!pctx) {
      zyb_error("EVP_PKEY_CTX_new failed");
      return ZYB_ERR_FAILED;
    }
    if (EVP_PKEY_verify_init(pctx.get()) != 1) {
      zyb_error("EVP_PKEY_verify_init failed");
      return ZYB_ERR_FAILED;
    }
    if (EVP_PKEY_verify(pctx.get(), sign, sign_len, digest, digest_len) != 1) {
      zyb_error("EVP_PKEY_verify failed");
      return ZYB_ERR_VERIFY;
    }
    return 0;
  });
}

int do_work_verify_simple(zyb_container_ctx *ctx, ENGINE *engine, const unsigned char *digest, size_t digest_len,
                          const unsigned char *sign, size_t sign_len, X509 *cert) {
  return zyb_traced("do_work_verify_simple", [&] {
    // A key of its own, decoded now that the slot's engine serves the algorithm; the caller's
    // certificate is not touched.
    platform::pkey_ptr key(zyb_cert_public_key(cert));
    if (!key) {
      zyb_error("X509_get_pubkey failed");
      return ZYB_ERR_FAILED;
    }
    const int result = make_verify(engine, key.get(), digest, digest_len, sign, sign_len);
    if (result != 0) zyb_error("make_verify error");
    return result;
  });
}

CMS_ContentInfo *load_cms_from_data(const unsigned char *data, size_t len) {
  zyb_debug("func: load_cms_from_data");
  CMS_ContentInfo *cms = nullptr;
  if (data == nullptr || len > INT_MAX) {
    zyb_error("Bad input ");
  } else if (platform::bio_ptr bio = zyb_memory_bio(data, len, "BIO_new failed")) {
    cms = d2i_CMS_bio(bio.get(), nullptr);
    if (cms == nullptr) zyb_error("d2i_CMS_bio failed");
  }
  if (cms == nullptr)
    zyb_debug("load_cms_from_data result [NULL]");
  else
    zyb_debug("load_cms_from_data result [%d]", 0);
  return cms;
}

int do_work_verify_cms(const unsigned char *sign, size_t sign_len, const unsigned char *data, size_t data_len,
                       int data_type, bool detached) {
  return zyb_traced("do_work_verify_cms", [&] {
    platform::cms_ptr cms(load_cms_from_data(sign, sign_len));
    if (!cms) {
      zyb_error("load_cms_from_data error");
      return ZYB_ERR_FAILED;
    }
    platform::bio_ptr content;
    if (detached) {
      if (int result = detached_content_bio(data, data_len, data_type, &content)) return result;
    }
    const unsigned int flags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY | (detached ? CMS_DETACHED : 0);
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, flags) != 1) {
      zyb_error("CMS_verify error");
      return ZYB_ERR_FAILED;
    }
    // A content file whose read failed on the way was checked only in part.
    if (zyb_bio_read_failed(content.get())) {
      zyb_error("BIO_read failed");
      return ZYB_ERR_FAILED;
    }
    return 0;
  });
}

int zyb_verify(const zyb_wchar_t *container_id, const unsigned char *signature, size_t signature_len,
               int signature_type, const unsigned char *data, size_t data_len, int data_type, X509 *cert) {
  return zyb_entry<zyb_on_token_loss::repeat>("zyb_verify", [&] {
    zyb_debug("data type: %d, signature type: %d", data_type, signature_type);
    const bool cms = signature_type == ZYB_SIGN_CMS_ATTACHED || signature_type == ZYB_SIGN_CMS_DETACHED;
    if (container_id == nullptr || signature == nullptr ||
        ((data == nullptr || data_len == 0) && signature_type != ZYB_SIGN_CMS_ATTACHED) || (cert == nullptr && !cms) ||
        signature_len > INT_MAX || (data_type != ZYB_DATA_FILE && data_len > INT_MAX)) {
      // Lengths go to OpenSSL as int: longer inputs would be cut.
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    if (int result = zyb_check_sign_types(data_type, signature_type)) return result;
    // A file name is read no further than the length given.
    std::string file_name;
    const unsigned char *message = data;
    if (data_type == ZYB_DATA_FILE && data != nullptr) {
      file_name.assign(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), data_len));
      message = reinterpret_cast<const unsigned char *>(file_name.c_str());
    }
    zyb_container_ctx ctx;
    ENGINE *engine = nullptr;
    if (int result = zyb_open_container(container_id, nullptr, &ctx, &engine)) return result;
    if (!cms)
      return verify_simple(&ctx, engine, signature, signature_len, signature_type, message, data_len, data_type, cert);
    if (data_type == ZYB_DATA_HASH || data_type == ZYB_DATA_HASH_BASE64) {
      zyb_error("It is not allowed to use hash data and pkcs7 sign");
      return ZYB_ERR_SIGN_TYPE;
    }
    return do_work_verify_cms(signature, signature_len, message, data_len, data_type,
                              signature_type == ZYB_SIGN_CMS_DETACHED);
  });
}
