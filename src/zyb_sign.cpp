// Signing with the private key of a container: a bare GOST R 34.10-2001 signature over the
// GOST R 34.11-94 digest of the data (optionally reversed), or CMS SignedData, attached or
// detached, each optionally as Base64 text.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include <climits>
#include <string>

#include "zyb_ops.h"
#include "zyb_slots.h"

namespace {

// DER of 1.2.643.2.2.30.1, the CryptoPro parameter set of GOST R 34.11-94.
unsigned char kCryptoProHashOid[9] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const unsigned char kNoBytes[1] = {0};

// A memory BIO holding len bytes of data (an empty one for no bytes).
BIO *memory_bio(const unsigned char *data, size_t len, const char *new_failed) {
  BIO *bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    zyb_error("%s", new_failed);
    return nullptr;
  }
  if (len > 0 && BIO_write(bio, data, static_cast<int>(len)) != static_cast<int>(len)) {
    zyb_error("BIO_write failed");
    BIO_free(bio);
    return nullptr;
  }
  (void)BIO_flush(bio);
  return bio;
}

bool attrs_valid(const zyb_sign_attr *attrs, int attr_count) {
  if (attrs == nullptr || attr_count <= 0) return true;
  for (int i = 0; i < attr_count; ++i)
    if (memchr(attrs[i].oid, '\0', sizeof(attrs[i].oid)) == nullptr) return false;
  return true;
}

}  // namespace

int zyb_message_digest(const zyb_wchar_t *container_id, const unsigned char *data, size_t data_len, int data_type,
                       bool log_decode, unsigned char **digest, size_t *digest_len, bool *owned) {
  *digest = nullptr;
  *digest_len = 0;
  *owned = false;
  if (data_type == ZYB_DATA_HASH) {
    *digest = const_cast<unsigned char *>(data);
    *digest_len = data_len;
    return 0;
  }
  if (data_type == ZYB_DATA_HASH_BASE64) {
    if (zyb_decode64(reinterpret_cast<const char *>(data), data_len, digest, digest_len) != 0) {
      if (log_decode) zyb_error("zyb_decode64 failed");
      return ZYB_ERR_BASE64;
    }
    *owned = true;
    return 0;
  }
  unsigned char *message = nullptr;
  size_t message_len = 0;
  int result = 0;
  if (data_type == ZYB_DATA_BASE64) {
    if (zyb_decode64(reinterpret_cast<const char *>(data), data_len, &message, &message_len) != 0) {
      if (log_decode) zyb_error("zyb_decode64 failed");
      return ZYB_ERR_BASE64;
    }
  } else if (data_type == ZYB_DATA_FILE) {
    result = zyb_load_caller_file(reinterpret_cast<const char *>(data), &message, &message_len);
    if (result != 0) return result;
  }
  const unsigned char *to_hash = data_type == ZYB_DATA_RAW ? data : message;
  const size_t to_hash_len = data_type == ZYB_DATA_RAW ? data_len : message_len;
  result = zyb_hash(container_id, to_hash != nullptr ? to_hash : kNoBytes, to_hash_len, 0, digest, digest_len);
  if (result != 0) {
    zyb_error("zyb_hash failed");
    *digest = nullptr;
    *digest_len = 0;
  } else {
    *owned = true;
  }
  zyb_mem_free(message);
  return result;
}

int make_sign(ENGINE *engine, EVP_PKEY *key, const unsigned char *digest, size_t digest_len, unsigned char *sign,
              size_t *sign_len) {
  zyb_debug("func: make_sign");
  int result = ZYB_ERR_FAILED;
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, engine);
  if (pctx == nullptr) {
    zyb_error("EVP_PKEY_CTX_new failed");
  } else {
    unsigned char buf[ZYB_SIGN_BUF_SIZE];
    size_t len = sizeof(buf);
    if (EVP_PKEY_sign_init(pctx) != 1 || EVP_PKEY_sign(pctx, buf, &len, digest, digest_len) != 1 ||
        len > ZYB_SIGN_BUF_SIZE) {
      zyb_error("EVP_PKEY_sign failed");
    } else {
      memcpy(sign, buf, len);
      *sign_len = len;
      result = 0;
    }
    EVP_PKEY_CTX_free(pctx);
  }
  zyb_debug("make_sign result [%d]", result);
  return result;
}

int do_work_sign_simple(zyb_container_ctx *ctx, const unsigned char *digest, size_t digest_len,
                        unsigned char *sign, size_t *sign_len) {
  zyb_debug("func: do_work_sign_simple");
  zyb_debug("in_data_len: %d", static_cast<int>(digest_len));
  ENGINE *engine = nullptr;
  int result = zyb_engine(ctx, &engine);
  if (result == 0) {
    KSTORE *store = zyb_open_store(engine);
    if (store == nullptr) {
      result = ZYB_ERR_FAILED;
    } else {
      EVP_PKEY *key = get_priv_key_by_id(store, ctx->key_id);
      if (key == nullptr) {
        zyb_error("get_priv_key_by_id error ");
        result = ZYB_ERR_FAILED;
      } else {
        result = make_sign(engine, key, digest, digest_len, sign, sign_len);
        EVP_PKEY_free(key);
      }
      KSTORE_free(store);
    }
  }
  zyb_debug("do_work_sign_simple result [%d]", result);
  return result;
}

CMS_ContentInfo *make_cms(X509 *cert, EVP_PKEY *key, BIO *data, const zyb_sign_attr *attrs, int attr_count,
                          unsigned int flags) {
  zyb_debug("func: make_cms");
  if (cert == nullptr || key == nullptr || data == nullptr) {
    zyb_error("bad input");
    zyb_debug("make_cms result [NULL]");
    return nullptr;
  }
  CMS_ContentInfo *cms = CMS_sign(cert, key, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY | flags);
  if (cms == nullptr) {
    zyb_error("CMS_sign failed");
    zyb_log_openssl_errors();
    zyb_debug("make_cms result [NULL]");
    return nullptr;
  }
  bool ok = true;
  if (attr_count > 0 && attrs != nullptr) {
    STACK_OF(CMS_SignerInfo) *infos = CMS_get0_SignerInfos(cms);
    CMS_SignerInfo *si = infos != nullptr ? sk_CMS_SignerInfo_pop(infos) : nullptr;
    if (infos == nullptr) zyb_error("CMS_get0_SignerInfos failed");
    else if (si == nullptr) zyb_error("sk_CMS_SignerInfo_pop failed");
    ok = si != nullptr;
    for (int i = 0; ok && i < attr_count; ++i) {
      ASN1_OBJECT *object = create_object_from_string(attrs[i].oid);
      if (object == nullptr) {
        zyb_error("create_object_from_string failed");
        ok = false;
        break;
      }
      if (CMS_signed_add1_attr_by_OBJ(si, object, attrs[i].type, attrs[i].value, attrs[i].value_len) != 1) {
        zyb_error("CMS_signed_add1_attr_by_OBJ failed");
        ok = false;
      }
      ASN1_OBJECT_free(object);
    }
    // The signer info goes back in any case, so that the structure releases it.
    if (si != nullptr) sk_CMS_SignerInfo_push(infos, si);
  }
  if (ok && CMS_final(cms, data, nullptr, CMS_BINARY) <= 0) {
    zyb_error("CMS_final failed");
    ok = false;
  }
  if (!ok) {
    CMS_ContentInfo_free(cms);
    zyb_debug("make_cms result [NULL]");
    return nullptr;
  }
  zyb_debug("make_cms result [pkcs7 handle]");
  return cms;
}

int write_cms_to_out_data(CMS_ContentInfo *cms, unsigned char **out, size_t *out_len) {
  int result = 0;
  BIO *bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    zyb_error("BIO_new failed");
    result = ZYB_ERR_FAILED;
  } else {
    if (i2d_CMS_bio(bio, cms) != 1) {
      zyb_error("i2d_PKCS7_bio failed");
      result = ZYB_ERR_FAILED;
    } else {
      result = zyb_read_from_BIO(bio, out, out_len);
      if (result != 0) zyb_error("zyb_read_from_BIO failed");
    }
    BIO_free(bio);
  }
  zyb_debug("write_cms_to_out_data result [%d]", result);
  return result;
}

int do_work_sign_cms(zyb_container_ctx *ctx, const unsigned char *data, size_t data_len, int data_type,
                     int encode_to_base64, const zyb_sign_attr *attrs, int attr_count, unsigned int flags,
                     unsigned char **out, size_t *out_len) {
  zyb_debug("func: do_work_sign_cms");
  ENGINE *engine = nullptr;
  KSTORE *store = nullptr;
  X509 *cert = nullptr;
  EVP_PKEY *key = nullptr;
  BIO *bio = nullptr;
  CMS_ContentInfo *cms = nullptr;
  unsigned char *decoded = nullptr;
  size_t decoded_len = 0;
  int result = zyb_engine(ctx, &engine);
  if (result == 0) {
    store = zyb_open_store(engine);
    if (store == nullptr) result = ZYB_ERR_FAILED;
  }
  if (result == 0) {
    cert = find_cert_in_store_by_id(store, ctx->key_id);
    if (cert == nullptr) {
      zyb_error("find_cert_in_store_by_id error");
      result = ZYB_ERR_FAILED;
    }
  }
  if (result == 0) {
    key = get_priv_key_by_id(store, ctx->key_id);
    if (key == nullptr) {
      zyb_error("get_priv_key_by_id error");
      result = ZYB_ERR_FAILED;
    }
  }
  if (result == 0) {
    if (data_type == ZYB_DATA_RAW) {
      bio = memory_bio(data, data_len, "BIO_new failed");
      if (bio == nullptr) result = ZYB_ERR_FAILED;
    } else if (data_type == ZYB_DATA_BASE64) {
      if (zyb_decode64(reinterpret_cast<const char *>(data), data_len, &decoded, &decoded_len) != 0) {
        result = ZYB_ERR_BASE64;
      } else {
        bio = memory_bio(decoded, decoded_len, "BIO_new(BIO_s_mem()) failed");
        if (bio == nullptr) result = ZYB_ERR_FAILED;
      }
    } else {
      std::string fs_name;
      bio = BIO_new(BIO_s_file());
      if (bio == nullptr) {
        zyb_error("BIO_new failed");
        result = ZYB_ERR_FAILED;
      } else if (!zyb_file_name(reinterpret_cast<const char *>(data), fs_name) ||
                 BIO_read_filename(bio, fs_name.c_str()) <= 0) {
        zyb_error("BIO_read_filename failed");
        result = ZYB_ERR_FAILED;
      }
    }
  }
  if (result == 0) {
    cms = make_cms(cert, key, bio, attrs, attr_count, flags);
    if (cms == nullptr) {
      zyb_error("make_pkcs7 error");
      result = ZYB_ERR_FAILED;
    }
  }
  unsigned char *der = nullptr;
  size_t der_len = 0;
  if (result == 0) {
    result = write_cms_to_out_data(cms, &der, &der_len);
    if (result != 0) zyb_error("write_pkcs7_to_out_data error");
  }
  if (result == 0) {
    if (encode_to_base64 != 0) {
      char *text = nullptr;
      size_t text_len = 0;
      result = zyb_encode64(der, der_len, &text, &text_len);
      if (result != 0) {
        zyb_error("zyb_encode64 error");
      } else {
        *out = reinterpret_cast<unsigned char *>(text);
        *out_len = text_len;
      }
      zyb_mem_free(der);
    } else {
      *out = der;
      *out_len = der_len;
    }
  } else {
    zyb_mem_free(der);
  }
  CMS_ContentInfo_free(cms);
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  KSTORE_free(store);
  zyb_mem_free(decoded);
  zyb_debug("do_work_sign_cms result [%d]", result);
  return result;
}

int zyb_check_sign_types(int data_type, int signature_type) {
  if (data_type < ZYB_DATA_RAW || data_type > ZYB_DATA_FILE) {
    zyb_error("bad data type");
    return ZYB_ERR_INPUT_TYPE;
  }
  if (signature_type < ZYB_SIGN_SIMPLE || signature_type > ZYB_SIGN_CMS_DETACHED) {
    zyb_error("bad signature type");
    return ZYB_ERR_SIGN_TYPE;
  }
  return 0;
}

int zyb_sign(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, const unsigned char *data, size_t data_len,
             int data_type, int hash_type, const zyb_sign_attr *attrs, int attr_count, int encode_to_base64,
             int signature_type, unsigned char **out, size_t *out_len) {
  zyb_debug("func: zyb_sign");
  zyb_debug("data type: %d, signature type: %d, encode_to_base64: %d", data_type, signature_type, encode_to_base64);
  int result = 0;
  if (container_id == nullptr || data == nullptr || pin == nullptr || out == nullptr || out_len == nullptr ||
      (data_type != ZYB_DATA_FILE && data_len > INT_MAX) || !attrs_valid(attrs, attr_count)) {
    // Message data is handed to OpenSSL with an int length: longer data would be cut.
    zyb_error("bad param");
    result = ZYB_ERR_PARAM;
  } else {
    result = zyb_check_sign_types(data_type, signature_type);
  }
  if (result != 0) {
    zyb_debug("zyb_sign result [%d]", result);
    return result;
  }
  zyb_container_ctx ctx;
  ENGINE *engine = nullptr;
  result = check_container_name_w(container_id, &ctx, pin);
  const bool parsed = result == 0;
  if (result == 0) {
    zyb_init_openssl();
    result = zyb_engine(&ctx, &engine);
  }
  if (result == 0 && ctx.type == ZYB_CRYPTO_PKCS11) {
    const bool no_oid = hash_type == ZYB_HASH_TYPE_NO_OID;
    if (ENGINE_ctrl_cmd(engine, "SET_HASH_OID", no_oid ? 0 : sizeof(kCryptoProHashOid),
                        no_oid ? nullptr : kCryptoProHashOid, nullptr, 0) != 1) {
      zyb_error("SET_HASH_OID error:  %d", ZYB_ERR_ENGINE);
      result = ZYB_ERR_ENGINE;
    }
  }
  if (result == 0 && (signature_type == ZYB_SIGN_CMS_ATTACHED || signature_type == ZYB_SIGN_CMS_DETACHED)) {
    if (data_type == ZYB_DATA_HASH || data_type == ZYB_DATA_HASH_BASE64) {
      zyb_error("It is not allowed to use hash data and pkcs7 sign");
      result = ZYB_ERR_SIGN_TYPE;
    } else {
      result = do_work_sign_cms(&ctx, data, data_len, data_type, encode_to_base64, attrs, attr_count,
                                signature_type == ZYB_SIGN_CMS_DETACHED ? CMS_DETACHED : 0, out, out_len);
    }
  } else if (result == 0) {
    unsigned char *digest = nullptr;
    size_t digest_len = 0;
    bool owned = false;
    result = zyb_message_digest(container_id, data, data_len, data_type, false, &digest, &digest_len, &owned);
    unsigned char sign[ZYB_SIGN_BUF_SIZE];
    size_t sign_len = 0;
    if (result == 0) {
      result = do_work_sign_simple(&ctx, digest, digest_len, sign, &sign_len);
      if (result != 0) zyb_error("simple sign failed");
    }
    if (result == 0 && signature_type == ZYB_SIGN_SIMPLE_REVERSED) {
      for (size_t i = 0; i < sign_len / 2; ++i) {
        unsigned char b = sign[i];
        sign[i] = sign[sign_len - 1 - i];
        sign[sign_len - 1 - i] = b;
      }
    }
    if (result == 0) {
      if (encode_to_base64 == 1) {
        char *text = nullptr;
        size_t text_len = 0;
        result = zyb_encode64(sign, sign_len, &text, &text_len);
        if (result != 0) {
          zyb_error("zyb_encode64 failed");
        } else {
          *out = reinterpret_cast<unsigned char *>(text);
          *out_len = text_len;
        }
      } else {
        unsigned char *copy = static_cast<unsigned char *>(zyb_mem_alloc(sign_len));
        if (copy == nullptr) {
          zyb_error("Malloc Error");
          result = ZYB_ERR_MEMORY;
        } else {
          memcpy(copy, sign, sign_len);
          *out = copy;
          *out_len = sign_len;
        }
      }
    }
    OPENSSL_cleanse(sign, sizeof(sign));
    if (owned) zyb_mem_free(digest);
  }
  if (parsed) zyb_logout_if_asked(container_id, &ctx);
  release_container_ctx(&ctx);
  zyb_debug("zyb_sign result [%d]", result);
  return result;
}
