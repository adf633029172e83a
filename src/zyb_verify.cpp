// Verification of the signatures that zyb_sign makes: a bare signature (plain or reversed)
// against a certificate's public key, or CMS SignedData against the signer certificate that it
// carries. The container only selects the crypto slot whose engine does the work.
#include <openssl/bio.h>
#include <openssl/cms.h>

#include <climits>
#include <string>

#include "zyb_ops.h"
#include "zyb_slots.h"

int make_verify(ENGINE *engine, EVP_PKEY *key, const unsigned char *digest, size_t digest_len,
                const unsigned char *sign, size_t sign_len) {
  zyb_debug("func: make_verify");
  int result = 0;
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, engine);
  if (pctx == nullptr) {
    zyb_error("EVP_PKEY_CTX_new failed");
    result = ZYB_ERR_FAILED;
  } else {
    if (EVP_PKEY_verify_init(pctx) != 1) {
      zyb_error("EVP_PKEY_verify_init failed");
      result = ZYB_ERR_FAILED;
    } else if (EVP_PKEY_verify(pctx, sign, sign_len, digest, digest_len) != 1) {
      zyb_error("EVP_PKEY_verify failed");
      result = ZYB_ERR_VERIFY;
    }
    EVP_PKEY_CTX_free(pctx);
  }
  zyb_debug("make_verify result [%d]", result);
  return result;
}

int do_work_verify_simple(zyb_container_ctx *ctx, const unsigned char *digest, size_t digest_len,
                          const unsigned char *sign, size_t sign_len, X509 *cert) {
  zyb_debug("func: do_work_verify_simple");
  ENGINE *engine = nullptr;
  int result = zyb_engine(ctx, &engine);
  if (result == 0) {
    // A key of its own, decoded now that the slot's engine serves the algorithm; the caller's
    // certificate is not touched.
    EVP_PKEY *key = zyb_cert_public_key(cert);
    if (key == nullptr) {
      zyb_error("X509_get_pubkey failed");
      result = ZYB_ERR_FAILED;
    } else {
      result = make_verify(engine, key, digest, digest_len, sign, sign_len);
      if (result != 0) zyb_error("make_verify error");
      EVP_PKEY_free(key);
    }
  }
  zyb_debug("do_work_verify_simple result [%d]", result);
  return result;
}

CMS_ContentInfo *load_cms_from_data(const unsigned char *data, size_t len) {
  zyb_debug("func: load_cms_from_data");
  CMS_ContentInfo *cms = nullptr;
  if (data == nullptr || len > INT_MAX) {
    zyb_error("Bad input ");
  } else {
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
      zyb_error("BIO_new failed");
    } else {
      if (BIO_write(bio, data, static_cast<int>(len)) != static_cast<int>(len)) {
        zyb_error("BIO_write failed");
      } else {
        cms = d2i_CMS_bio(bio, nullptr);
        if (cms == nullptr) zyb_error("d2i_CMS_bio failed");
      }
      BIO_free(bio);
    }
  }
  if (cms == nullptr) zyb_debug("load_cms_from_data result [NULL]");
  else zyb_debug("load_cms_from_data result [%d]", 0);
  return cms;
}

int do_work_verify_cms(const unsigned char *sign, size_t sign_len, const unsigned char *data, size_t data_len,
                       int data_type, bool detached) {
  zyb_debug("func: do_work_verify_cms");
  int result = 0;
  BIO *bio = nullptr;
  unsigned char *decoded = nullptr;
  size_t decoded_len = 0;
  CMS_ContentInfo *cms = load_cms_from_data(sign, sign_len);
  if (cms == nullptr) {
    zyb_error("load_cms_from_data error");
    result = ZYB_ERR_FAILED;
  }
  if (result == 0 && detached) {
    const unsigned char *bytes = data;
    size_t len = data_len;
    if (data_type == ZYB_DATA_BASE64) {
      if (zyb_decode64(reinterpret_cast<const char *>(data), data_len, &decoded, &decoded_len) != 0) {
        result = ZYB_ERR_BASE64;
      }
      bytes = decoded;
      len = decoded_len;
    }
    if (result == 0 && data_type == ZYB_DATA_FILE) {
      std::string fs_name;
      bio = BIO_new(BIO_s_file());
      if (bio == nullptr) {
        zyb_error("BIO_new(BIO_s_file()) failed");
        result = ZYB_ERR_FAILED;
      } else if (!zyb_file_name(reinterpret_cast<const char *>(data), fs_name) ||
                 BIO_read_filename(bio, fs_name.c_str()) <= 0) {
        zyb_error("BIO_read_filename failed. Filename is %s", reinterpret_cast<const char *>(data));
        result = ZYB_ERR_FAILED;
      }
    } else if (result == 0) {
      bio = BIO_new(BIO_s_mem());
      if (bio == nullptr) {
        zyb_error("BIO_new(BIO_s_mem()) failed");
        result = ZYB_ERR_FAILED;
      } else if (len > 0 && BIO_write(bio, bytes, static_cast<int>(len)) != static_cast<int>(len)) {
        zyb_error("BIO_write failed");
        result = ZYB_ERR_FAILED;
      } else {
        (void)BIO_flush(bio);
      }
    }
  }
  if (result == 0) {
    unsigned int flags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY | (detached ? CMS_DETACHED : 0);
    if (CMS_verify(cms, nullptr, nullptr, detached ? bio : nullptr, nullptr, flags) != 1) {
      zyb_error("CMS_verify error");
      result = ZYB_ERR_FAILED;
    }
  }
  CMS_ContentInfo_free(cms);
  BIO_free(bio);
  zyb_mem_free(decoded);
  zyb_debug("do_work_verify_cms result [%d]", result);
  return result;
}

int zyb_verify(const zyb_wchar_t *container_id, const unsigned char *signature, size_t signature_len,
               int signature_type, const unsigned char *data, size_t data_len, int data_type, X509 *cert) {
  zyb_debug("func: zyb_verify");
  zyb_debug("data type: %d, signature type: %d", data_type, signature_type);
  const bool cms = signature_type == ZYB_SIGN_CMS_ATTACHED || signature_type == ZYB_SIGN_CMS_DETACHED;
  int result = 0;
  if (container_id == nullptr || signature == nullptr ||
      ((data == nullptr || data_len == 0) && signature_type != ZYB_SIGN_CMS_ATTACHED) || (cert == nullptr && !cms) ||
      signature_len > INT_MAX || (data_type != ZYB_DATA_FILE && data_len > INT_MAX)) {
    // Lengths go to OpenSSL as int: longer inputs would be cut.
    zyb_error("bad param");
    result = ZYB_ERR_PARAM;
  } else {
    result = zyb_check_sign_types(data_type, signature_type);
  }
  if (result != 0) {
    zyb_debug("zyb_verify result [%d]", result);
    return result;
  }
  // A file name is read no further than the length given.
  std::string file_name;
  if (data_type == ZYB_DATA_FILE && data != nullptr) {
    file_name.assign(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), data_len));
    data = reinterpret_cast<const unsigned char *>(file_name.c_str());
  }
  zyb_container_ctx ctx;
  ENGINE *engine = nullptr;
  result = zyb_open_container(container_id, nullptr, &ctx, &engine);
  if (result == 0 && cms) {
    if (data_type == ZYB_DATA_HASH || data_type == ZYB_DATA_HASH_BASE64) {
      zyb_error("It is not allowed to use hash data and pkcs7 sign");
      result = ZYB_ERR_SIGN_TYPE;
    } else {
      result = do_work_verify_cms(signature, signature_len, data, data_len, data_type,
                                  signature_type == ZYB_SIGN_CMS_DETACHED);
    }
  } else if (result == 0) {
    unsigned char *digest = nullptr;
    size_t digest_len = 0;
    bool owned = false;
    result = zyb_message_digest(container_id, data, data_len, data_type, true, &digest, &digest_len, &owned);
    unsigned char *reversed = nullptr;
    const unsigned char *to_check = signature;
    if (result == 0 && signature_type == ZYB_SIGN_SIMPLE_REVERSED) {
      reversed = static_cast<unsigned char *>(zyb_mem_alloc(signature_len));
      if (reversed == nullptr) {
        zyb_error("Malloca Error");
        result = ZYB_ERR_MEMORY;
      } else {
        for (size_t i = 0; i < signature_len; ++i) reversed[i] = signature[signature_len - 1 - i];
        to_check = reversed;
      }
    }
    if (result == 0) {
      result = do_work_verify_simple(&ctx, digest, digest_len, to_check, signature_len, cert);
      if (result != 0) zyb_error("do_work_verify_simple failed");
    }
    zyb_mem_free(reversed);
    if (owned) zyb_mem_free(digest);
  }
  release_container_ctx(&ctx);
  zyb_debug("zyb_verify result [%d]", result);
  return result;
}
