// Signing with the private key of a container: a bare GOST R 34.10-2001 signature over the
// GOST R 34.11-94 digest of the data (optionally reversed), or CMS SignedData, attached or
// detached, each optionally as Base64 text.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include <climits>
#include <memory>
#include <new>
#include <string>

#include "platform/pkcs11_gost.h"
#include "zyb_hash.h"
#include "zyb_sign.h"
#include "zyb_store.h"
#include "zyb_store_lookup.h"

namespace {

const unsigned char kNoBytes[1] = {0};

// Each record's name ends within its field, and its type is one whose value OpenSSL keeps as the
// given bytes: for BOOLEAN, NULL and OBJECT it would drop the bytes (and lose their allocation)
// or read them as another structure.
bool attrs_valid(const zyb_sign_attr *attrs, int attr_count) {
  if (attrs == nullptr || attr_count <= 0) return true;
  for (int i = 0; i < attr_count; ++i) {
    if (memchr(attrs[i].oid, '\0', sizeof(attrs[i].oid)) == nullptr) return false;
    const int type = attrs[i].type;
    if (type == V_ASN1_BOOLEAN || type == V_ASN1_NULL || type == V_ASN1_OBJECT) return false;
  }
  return true;
}

// The message of a CMS signature: its bytes in memory (the caller's, the decoded Base64, or the
// caller's file read once) and a BIO that reads them without a copy; for a detached signature of
// a file, the file itself through a file BIO. The bytes an attached signature carries are those
// it signed. 0, ZYB_ERR_BASE64 or ZYB_ERR_FAILED (or the file read's code).
struct cms_message {
  const unsigned char *bytes = nullptr;
  size_t len = 0;
  zyb_buffer owned;
  platform::bio_ptr bio;
};

// An octet string that refers to bytes it does not own, until the reference is taken back (at
// the latest when this record goes out of scope, before the string is freed).
class content_reference {
 public:
  content_reference() = default;
  content_reference(const content_reference &) = delete;
  content_reference &operator=(const content_reference &) = delete;
  ~content_reference() {
    // Taken back without freeing (ASN1_STRING_set0 would free the bytes it replaces).
    if (string_ != nullptr) {
      string_->data = nullptr;
      string_->length = 0;
    }
  }
  void refer(ASN1_OCTET_STRING *string, const unsigned char *bytes, size_t len) {
    static unsigned char nothing[1] = {0};
    ASN1_STRING_set0(string, bytes != nullptr ? const_cast<unsigned char *>(bytes) : nothing, static_cast<int>(len));
    string_ = string;
  }

 private:
  ASN1_OCTET_STRING *string_ = nullptr;
};

int cms_message_of(const unsigned char *data, size_t data_len, int data_type, bool detached, cms_message *msg) {
  const char *new_failed = "BIO_new failed";
  if (data_type == ZYB_DATA_RAW) {
    msg->bytes = data;
    msg->len = data_len;
  } else if (data_type == ZYB_DATA_BASE64) {
    unsigned char *decoded = nullptr;
    if (zyb_decode64(reinterpret_cast<const char *>(data), data_len, &decoded, &msg->len) != 0) return ZYB_ERR_BASE64;
    msg->owned.reset(decoded);
    msg->bytes = decoded;
    new_failed = "BIO_new(BIO_s_mem()) failed";
  } else {
    msg->bio = zyb_file_bio(reinterpret_cast<const char *>(data), "BIO_new failed", "BIO_read_filename failed");
    if (!msg->bio) return ZYB_ERR_FAILED;
    if (detached) return 0;
    unsigned char *file = nullptr;
    if (int result = zyb_read_from_BIO(msg->bio.get(), &file, &msg->len)) return result;
    msg->owned.reset(file);
    msg->bytes = file;
    // OpenSSL takes the content with an int length.
    if (msg->len > INT_MAX) {
      zyb_error("make_pkcs7 error");
      return ZYB_ERR_FAILED;
    }
  }
  static const unsigned char kNothing[1] = {0};
  msg->bio.reset(BIO_new_mem_buf(msg->bytes != nullptr ? msg->bytes : kNothing, static_cast<int>(msg->len)));
  if (!msg->bio) {
    zyb_error("%s", new_failed);
    return ZYB_ERR_FAILED;
  }
  return 0;
}

// The digest algorithm of a signer, as OpenSSL's CMS digests with it (served by the default
// engine of the algorithm). nullptr when OpenSSL has none.
const EVP_MD *signer_digest(CMS_SignerInfo *si) {
  X509_ALGOR *digest_alg = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest_alg, nullptr);
  const ASN1_OBJECT *oid = nullptr;
  if (digest_alg != nullptr) X509_ALGOR_get0(&oid, nullptr, nullptr, digest_alg);
  return oid != nullptr ? EVP_get_digestbyobj(oid) : nullptr;
}

// The message's digest in pieces of 1 MiB (the engine's digest takes each piece with its records):
// bytes in memory are handed on where they are, a file is read piece by piece. 1 done, 0 failed.
int digest_in_pieces(const EVP_MD *md, BIO *data, unsigned char *digest, unsigned int *digest_len) {
  const platform::md_ctx_ptr mctx(EVP_MD_CTX_new());
  if (!mctx || EVP_DigestInit_ex(mctx.get(), md, nullptr) != 1) return 0;
  const size_t kPiece = 1024 * 1024;
  char *bytes = nullptr;
  const long in_memory = BIO_method_type(data) == BIO_TYPE_MEM ? BIO_get_mem_data(data, &bytes) : -1;
  size_t total = 0;
  if (in_memory >= 0) {
    for (long at = 0; at < in_memory;) {
      const size_t n = static_cast<size_t>(in_memory - at) < kPiece ? static_cast<size_t>(in_memory - at) : kPiece;
      if (EVP_DigestUpdate(mctx.get(), bytes + at, n) != 1) return 0;
      at += static_cast<long>(n);
    }
    total = static_cast<size_t>(in_memory);
  } else {
    std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[kPiece]);
    if (!piece) return 0;
    for (;;) {
      const int n = BIO_read(data, piece.get(), static_cast<int>(kPiece));
      if (n <= 0) {
        // The end of the file, or a read that failed: a message read in part is never signed.
        if (!BIO_eof(data) || zyb_bio_read_failed(data)) {
          zyb_error("BIO_read failed after %zu bytes", total);
          return 0;
        }
        break;
      }
      if (EVP_DigestUpdate(mctx.get(), piece.get(), static_cast<size_t>(n)) != 1) return 0;
      total += static_cast<size_t>(n);
    }
  }
  // The engine collects a digest's data until its final, and keeps a large collection it finished
  // for its next digest; a context that is copied, the copy finished and the context let go frees
  // it. A large message's digest is finished that way, so that the collected copy of the message
  // is not held while the DER is written; a small one (the usual case) in place.
  const size_t kLargeMessage = 64 * 1024;
  if (total <= kLargeMessage) return EVP_DigestFinal_ex(mctx.get(), digest, digest_len);
  const platform::md_ctx_ptr copy(EVP_MD_CTX_new());
  return copy && EVP_MD_CTX_copy_ex(copy.get(), mctx.get()) == 1 && EVP_DigestFinal_ex(copy.get(), digest, digest_len);
}

// What OpenSSL's signing checks of a signer's signed attributes (RFC 5652, section 11): content
// type, message digest, signing time and the ESS attributes at most once each, and no
// countersignature. Each attribute here was added with one value.
bool signed_attributes_allowed(const CMS_SignerInfo *si) {
  static const int kAtMostOnce[] = {NID_pkcs9_contentType,
                                    NID_pkcs9_messageDigest,
                                    NID_pkcs9_signingTime,
                                    NID_id_smime_aa_signingCertificate,
                                    NID_id_smime_aa_signingCertificateV2,
                                    NID_id_smime_aa_receiptRequest};
  for (int nid : kAtMostOnce) {
    const int at = CMS_signed_get_attr_by_NID(si, nid, -1);
    if (at >= 0 && CMS_signed_get_attr_by_NID(si, nid, at) >= 0) return false;
  }
  return CMS_signed_get_attr_by_NID(si, NID_pkcs9_countersignature, -1) < 0;
}

// The DER of a signer's signed attributes as CMS signs them (a SET OF in DER order), into a buffer
// of OpenSSL's. Its length, or 0.
int signed_attributes_der(const CMS_SignerInfo *si, unsigned char **der) {
  // A view of the signer's own attributes: the stack is freed, the attributes stay the signer's.
  struct stack_free {
    void operator()(STACK_OF(X509_ATTRIBUTE) * stack) const { sk_X509_ATTRIBUTE_free(stack); }
  };
  const std::unique_ptr<STACK_OF(X509_ATTRIBUTE), stack_free> view(sk_X509_ATTRIBUTE_new_null());
  if (!view) return 0;
  for (int i = 0; i < CMS_signed_get_attr_count(si); ++i) {
    if (sk_X509_ATTRIBUTE_push(view.get(), CMS_signed_get_attr(si, i)) <= 0) return 0;
  }
  const int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(view.get()), der, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
  return len > 0 ? len : 0;
}

// The signature of a digest with the key, into `sign` (ZYB_SIGN_BUF_SIZE bytes), with the given
// engine's key method (nullptr: the key's own engine). nullptr done, or the failing step's text.
const char *sign_digest(ENGINE *engine, EVP_PKEY *key, const EVP_MD *md, const unsigned char *digest, size_t digest_len,
                        unsigned char *sign, size_t *sign_len) {
  const platform::pkey_ctx_ptr pctx(EVP_PKEY_CTX_new(key, engine));
  if (!pctx) return "EVP_PKEY_CTX_new failed";
  unsigned char buf[ZYB_SIGN_BUF_SIZE];
  size_t len = sizeof(buf);
  if (EVP_PKEY_sign_init(pctx.get()) != 1 || (md != nullptr && EVP_PKEY_CTX_set_signature_md(pctx.get(), md) <= 0) ||
      EVP_PKEY_sign(pctx.get(), buf, &len, digest, digest_len) != 1 || len > ZYB_SIGN_BUF_SIZE)
    return "EVP_PKEY_sign failed";
  memcpy(sign, buf, len);
  *sign_len = len;
  return nullptr;
}

// Ends the signature as CMS_final does for CMS_BINARY and a signer with signed attributes: the
// message digest and the content type go into the signed attributes, the signing time too unless
// the caller gave one, and the attributes are checked, digested and signed as
// CMS_SignerInfo_sign does. The digests are made here, each with one digest context: OpenSSL's
// way (CMS_dataInit's chain of digest BIOs, EVP_DigestSignFinal) finishes each on a copy of its
// context, which the token's digest replays with its records. 1 done, 0 failed.
int finish_signature(CMS_ContentInfo *cms, CMS_SignerInfo *si, BIO *data) {
  const EVP_MD *md = signer_digest(si);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (md == nullptr || digest_in_pieces(md, data, digest, &digest_len) != 1 ||
      CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest,
                                  static_cast<int>(digest_len)) <= 0 ||
      CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, CMS_get0_eContentType(cms), -1) <= 0)
    return 0;
  if (CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1) < 0) {
    const platform::owned<ASN1_TIME, ASN1_TIME_free> now(X509_gmtime_adj(nullptr, 0));
    if (!now || CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, ASN1_STRING_type(now.get()), now.get(), -1) <= 0)
      return 0;
  }
  if (!signed_attributes_allowed(si)) return 0;
  unsigned char *der = nullptr;
  const int der_len = signed_attributes_der(si, &der);
  const platform::ossl_bytes_ptr owned_der(der);
  if (der_len == 0 || EVP_Digest(der, static_cast<size_t>(der_len), digest, &digest_len, md, nullptr) != 1) return 0;
  EVP_PKEY *key = nullptr;
  CMS_SignerInfo_get0_algs(si, &key, nullptr, nullptr, nullptr);
  unsigned char sign[ZYB_SIGN_BUF_SIZE];
  size_t sign_len = 0;
  if (key == nullptr || sign_digest(nullptr, key, md, digest, digest_len, sign, &sign_len) != nullptr) return 0;
  unsigned char *signature = static_cast<unsigned char *>(OPENSSL_memdup(sign, sign_len));
  if (signature == nullptr) return 0;
  ASN1_STRING_set0(CMS_SignerInfo_get0_signature(si), signature, static_cast<int>(sign_len));
  return 1;
}

// The S/MIME capabilities that OpenSSL puts into every signer's signed attributes, as the DER of
// the attribute's value: the same for the whole process, built once instead of for every
// signature (looking up each cipher and digest it names, and encoding the list). Empty when it
// cannot be built.
const std::string &standard_smimecap() {
  static const std::string built = [] {
    STACK_OF(X509_ALGOR) *list = nullptr;
    unsigned char *der = nullptr;
    const int len = CMS_add_standard_smimecap(&list) == 1 ? i2d_X509_ALGORS(list, &der) : 0;
    sk_X509_ALGOR_pop_free(list, X509_ALGOR_free);
    std::string value = len > 0 ? std::string(reinterpret_cast<const char *>(der), static_cast<size_t>(len)) : "";
    OPENSSL_free(der);
    return value;
  }();
  return built;
}

// Hands out bytes as asked: Base64 text, or a copy in a library buffer. 0 or the failing step's
// code (logged).
int hand_out(const unsigned char *bytes, size_t len, bool base64, unsigned char **out, size_t *out_len) {
  if (base64) {
    char *text = nullptr;
    size_t text_len = 0;
    if (int result = zyb_encode64(bytes, len, &text, &text_len)) {
      zyb_error("zyb_encode64 failed");
      return result;
    }
    *out = reinterpret_cast<unsigned char *>(text);
    *out_len = text_len;
    return 0;
  }
  unsigned char *copy = static_cast<unsigned char *>(zyb_mem_alloc(len));
  if (copy == nullptr) {
    zyb_error("Malloc Error");
    return ZYB_ERR_MEMORY;
  }
  memcpy(copy, bytes, len);
  *out = copy;
  *out_len = len;
  return 0;
}

// The bare signature of the container's key over the digest of the data (reversed when asked),
// handed out as asked.
int sign_simple(zyb_container_ctx *ctx, ENGINE *engine, const unsigned char *data, size_t data_len, int data_type,
                int encode_to_base64, int signature_type, unsigned char **out, size_t *out_len) {
  const unsigned char *digest = nullptr;
  size_t digest_len = 0;
  zyb_buffer owned;
  int result = zyb_message_digest(ctx, engine, data, data_len, data_type, false, &digest, &digest_len, &owned);
  if (result != 0) return result;
  unsigned char sign[ZYB_SIGN_BUF_SIZE];
  size_t sign_len = 0;
  result = do_work_sign_simple(ctx, engine, digest, digest_len, sign, &sign_len);
  if (result != 0) {
    zyb_error("simple sign failed");
    return result;
  }
  if (signature_type == ZYB_SIGN_SIMPLE_REVERSED) {
    for (size_t i = 0; i < sign_len / 2; ++i) {
      unsigned char b = sign[i];
      sign[i] = sign[sign_len - 1 - i];
      sign[sign_len - 1 - i] = b;
    }
  }
  result = hand_out(sign, sign_len, encode_to_base64 == 1, out, out_len);
  OPENSSL_cleanse(sign, sizeof(sign));
  return result;
}

// A CSP's engine is selected again by each step of a signature made with a PIN, with the lines of
// a selection (a CSP's entry is never logged in: the PIN is handed to the provider anew); a
// token's engine, and a CSP's without a PIN, selected once by the call, is used as it was handed
// down.
int reselect_csp_engine(zyb_container_ctx *ctx, ENGINE **engine) {
  return ctx->type == ZYB_CRYPTO_PKCS11 || ctx->pin[0] == '\0' ? 0 : zyb_engine(ctx, engine);
}

// The signing of zyb_sign once the container is parsed: the slot's engine (*engine, NULL when it
// cannot be selected) with the hash parameters asked for, then a CMS or a bare signature.
int sign_in_container(zyb_container_ctx *ctx, const unsigned char *data, size_t data_len, int data_type, int hash_type,
                      const zyb_sign_attr *attrs, int attr_count, int encode_to_base64, int signature_type,
                      unsigned char **out, size_t *out_len, ENGINE **selected) {
  zyb_init_openssl();
  ENGINE *engine = nullptr;
  if (int result = zyb_engine(ctx, &engine)) return result;
  *selected = engine;
  if (ctx->type == ZYB_CRYPTO_PKCS11) {
    const bool no_oid = hash_type == ZYB_HASH_TYPE_NO_OID;
    if (zyb_engine_set_hash_oid(engine, no_oid ? nullptr : platform::kGostR3411CryptoProParams,
                                no_oid ? 0 : sizeof(platform::kGostR3411CryptoProParams)) != 1) {
      zyb_error("SET_HASH_OID error:  %d", ZYB_ERR_ENGINE);
      return ZYB_ERR_ENGINE;
    }
  }
  if (signature_type != ZYB_SIGN_CMS_ATTACHED && signature_type != ZYB_SIGN_CMS_DETACHED)
    return sign_simple(ctx, engine, data, data_len, data_type, encode_to_base64, signature_type, out, out_len);
  if (data_type == ZYB_DATA_HASH || data_type == ZYB_DATA_HASH_BASE64) {
    zyb_error("It is not allowed to use hash data and pkcs7 sign");
    return ZYB_ERR_SIGN_TYPE;
  }
  return do_work_sign_cms(ctx, engine, data, data_len, data_type, encode_to_base64, attrs, attr_count,
                          signature_type == ZYB_SIGN_CMS_DETACHED ? CMS_DETACHED : 0, out, out_len);
}

}  // namespace

int zyb_message_digest(const zyb_container_ctx *ctx, ENGINE *engine, const unsigned char *data, size_t data_len,
                       int data_type, bool log_decode, const unsigned char **digest, size_t *digest_len,
                       zyb_buffer *owned) {
  *digest = nullptr;
  *digest_len = 0;
  owned->reset();
  if (data_type == ZYB_DATA_HASH) {
    *digest = data;
    *digest_len = data_len;
    return 0;
  }
  unsigned char *decoded = nullptr;
  size_t decoded_len = 0;
  if ((data_type == ZYB_DATA_HASH_BASE64 || data_type == ZYB_DATA_BASE64) &&
      zyb_decode64(reinterpret_cast<const char *>(data), data_len, &decoded, &decoded_len) != 0) {
    if (log_decode) zyb_error("zyb_decode64 failed");
    return ZYB_ERR_BASE64;
  }
  zyb_buffer message(decoded);
  if (data_type == ZYB_DATA_HASH_BASE64) {
    *digest = decoded;
    *digest_len = decoded_len;
    *owned = std::move(message);
    return 0;
  }
  if (data_type == ZYB_DATA_FILE) {
    unsigned char *file = nullptr;
    if (int result = zyb_load_caller_file(reinterpret_cast<const char *>(data), &file, &decoded_len)) return result;
    message.reset(file);
  }
  const unsigned char *to_hash = data_type == ZYB_DATA_RAW ? data : message.get();
  const size_t to_hash_len = data_type == ZYB_DATA_RAW ? data_len : decoded_len;
  unsigned char *hashed = nullptr;
  size_t hashed_len = 0;
  const int result =
      zyb_hash_parsed(ctx, engine, to_hash != nullptr ? to_hash : kNoBytes, to_hash_len, 0, &hashed, &hashed_len);
  if (result != 0) {
    zyb_error("zyb_hash failed");
    return result;
  }
  owned->reset(hashed);
  *digest = hashed;
  *digest_len = hashed_len;
  return 0;
}

int make_sign(ENGINE *engine, EVP_PKEY *key, const unsigned char *digest, size_t digest_len, unsigned char *sign,
              size_t *sign_len) {
  return zyb_traced("make_sign", [&] {
    if (const char *failed = sign_digest(engine, key, nullptr, digest, digest_len, sign, sign_len)) {
      zyb_error("%s", failed);
      return ZYB_ERR_FAILED;
    }
    return 0;
  });
}

int do_work_sign_simple(zyb_container_ctx *ctx, ENGINE *engine, const unsigned char *digest, size_t digest_len,
                        unsigned char *sign, size_t *sign_len) {
  return zyb_traced("do_work_sign_simple", [&] {
    zyb_debug("in_data_len: %d", static_cast<int>(digest_len));
    if (int result = reselect_csp_engine(ctx, &engine)) return result;
    platform::kstore_ptr store(zyb_open_store(engine));
    if (!store) return ZYB_ERR_FAILED;
    platform::pkey_ptr key(get_priv_key_by_id(store.get(), ctx->key_id));
    if (!key) {
      zyb_error("get_priv_key_by_id error ");
      return ZYB_ERR_FAILED;
    }
    return make_sign(engine, key.get(), digest, digest_len, sign, sign_len);
  });
}

CMS_ContentInfo *make_cms(X509 *cert, EVP_PKEY *key, BIO *data, const zyb_sign_attr *attrs, int attr_count,
                          unsigned int flags) {
  zyb_debug("func: make_cms");
  platform::cms_ptr cms = [&]() -> platform::cms_ptr {
    if (cert == nullptr || key == nullptr || data == nullptr) {
      zyb_error("bad input");
      return nullptr;
    }
    // The signer's S/MIME capabilities come from the value built once (signed attributes are
    // encoded as a sorted set: the order they are added in does not show).
    const std::string &smimecap = standard_smimecap();
    platform::cms_ptr made(CMS_sign(cert, key, nullptr, nullptr,
                                    CMS_PARTIAL | CMS_BINARY | flags | (!smimecap.empty() ? CMS_NOSMIMECAP : 0)));
    STACK_OF(CMS_SignerInfo) *infos = made ? CMS_get0_SignerInfos(made.get()) : nullptr;
    CMS_SignerInfo *signer = infos != nullptr ? sk_CMS_SignerInfo_value(infos, 0) : nullptr;
    if (signer == nullptr ||
        (!smimecap.empty() && CMS_signed_add1_attr_by_NID(signer, NID_SMIMECapabilities, V_ASN1_SEQUENCE,
                                                          smimecap.data(), static_cast<int>(smimecap.size())) <= 0)) {
      zyb_error("CMS_sign failed");
      zyb_log_openssl_errors();
      return nullptr;
    }
    for (int i = 0; attrs != nullptr && i < attr_count; ++i) {
      ASN1_OBJECT *object = create_object_from_string(attrs[i].oid);
      if (object == nullptr) {
        zyb_error("create_object_from_string failed");
        return nullptr;
      }
      const int added = CMS_signed_add1_attr_by_OBJ(signer, object, attrs[i].type, attrs[i].value, attrs[i].value_len);
      ASN1_OBJECT_free(object);
      if (added != 1) {
        zyb_error("CMS_signed_add1_attr_by_OBJ failed");
        return nullptr;
      }
    }
    if (finish_signature(made.get(), signer, data) != 1) {
      zyb_error("CMS_final failed");
      return nullptr;
    }
    return made;
  }();
  zyb_debug(cms ? "make_cms result [pkcs7 handle]" : "make_cms result [NULL]");
  return cms.release();
}

int write_cms_to_out_data(CMS_ContentInfo *cms, unsigned char **out, size_t *out_len) {
  return zyb_log_result("write_cms_to_out_data", [&] {
    // The DER is written once, straight into the buffer handed out.
    const int len = cms != nullptr ? i2d_CMS_ContentInfo(cms, nullptr) : -1;
    if (len <= 0) {
      zyb_error("i2d_PKCS7_bio failed");
      return ZYB_ERR_FAILED;
    }
    zyb_buffer der(static_cast<unsigned char *>(zyb_mem_alloc(static_cast<size_t>(len))));
    if (!der) {
      zyb_error("zyb_read_from_BIO failed");
      return ZYB_ERR_MEMORY;
    }
    unsigned char *p = der.get();
    if (i2d_CMS_ContentInfo(cms, &p) != len) {
      zyb_error("i2d_PKCS7_bio failed");
      return ZYB_ERR_FAILED;
    }
    *out_len = static_cast<size_t>(len);
    *out = der.release();
    return 0;
  }());
}

int do_work_sign_cms(zyb_container_ctx *ctx, ENGINE *engine, const unsigned char *data, size_t data_len, int data_type,
                     int encode_to_base64, const zyb_sign_attr *attrs, int attr_count, unsigned int flags,
                     unsigned char **out, size_t *out_len) {
  return zyb_traced("do_work_sign_cms", [&] {
    if (int result = reselect_csp_engine(ctx, &engine)) return result;
    platform::kstore_ptr store(zyb_open_store(engine));
    if (!store) return ZYB_ERR_FAILED;
    platform::x509_ptr cert(find_cert_in_store_by_id(store.get(), ctx->key_id));
    if (!cert) {
      zyb_error("find_cert_in_store_by_id error");
      return ZYB_ERR_FAILED;
    }
    platform::pkey_ptr key(get_priv_key_by_id(store.get(), ctx->key_id));
    if (!key) {
      zyb_error("get_priv_key_by_id error");
      return ZYB_ERR_FAILED;
    }
    const bool detached = (flags & CMS_DETACHED) != 0;
    cms_message msg;
    if (int result = cms_message_of(data, data_len, data_type, detached, &msg)) return result;
    // The message is signed as detached content and only then, for an attached signature, put
    // into the structure: the signature reads it once (from memory or the file) and keeps no copy
    // of its own while the token digests it.
    platform::cms_ptr cms(make_cms(cert.get(), key.get(), msg.bio.get(), attrs, attr_count, flags | CMS_DETACHED));
    if (!cms) {
      zyb_error("make_pkcs7 error");
      return ZYB_ERR_FAILED;
    }
    msg.bio.reset();
    // An attached signature's content refers to the message bytes while the DER is written (no
    // copy of its own); the reference is taken back before the structure is freed.
    content_reference content_ref;
    if (!detached) {
      ASN1_OCTET_STRING **content = CMS_get0_content(cms.get());
      if (content == nullptr || (*content == nullptr && (*content = ASN1_OCTET_STRING_new()) == nullptr)) {
        zyb_error("make_pkcs7 error");
        return ZYB_ERR_FAILED;
      }
      content_ref.refer(*content, msg.bytes, msg.len);
    }
    unsigned char *der_out = nullptr;
    size_t der_len = 0;
    int result = write_cms_to_out_data(cms.get(), &der_out, &der_len);
    zyb_buffer der(der_out);
    if (result != 0) {
      zyb_error("write_pkcs7_to_out_data error");
      return result;
    }
    if (encode_to_base64 == 0) {
      *out = der.release();
      *out_len = der_len;
      return 0;
    }
    char *text = nullptr;
    size_t text_len = 0;
    result = zyb_encode64(der.get(), der_len, &text, &text_len);
    if (result != 0) {
      zyb_error("zyb_encode64 error");
      return result;
    }
    *out = reinterpret_cast<unsigned char *>(text);
    *out_len = text_len;
    return 0;
  });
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
  return zyb_entry<zyb_on_token_loss::repeat>("zyb_sign", [&] {
    zyb_debug("data type: %d, signature type: %d, encode_to_base64: %d", data_type, signature_type, encode_to_base64);
    if (container_id == nullptr || data == nullptr || pin == nullptr || out == nullptr || out_len == nullptr ||
        (data_type != ZYB_DATA_FILE && data_len > INT_MAX) || !attrs_valid(attrs, attr_count)) {
      // Message data is handed to OpenSSL with an int length: longer data would be cut.
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    if (int result = zyb_check_sign_types(data_type, signature_type)) return result;
    zyb_container_ctx ctx;
    if (int result = check_container_name_w(container_id, &ctx, pin)) return result;
    ENGINE *engine = nullptr;
    const int result = sign_in_container(&ctx, data, data_len, data_type, hash_type, attrs, attr_count,
                                         encode_to_base64, signature_type, out, out_len, &engine);
    zyb_logout_if_asked(container_id, &ctx, engine);
    return result;
  });
}
