// Certificate requests: a PKCS#10 request for the key pair behind a container id with the caller's
// subject, a fixed key usage and optional extended key usages, certificate policies and signing
// tool (1.2.643.100.111), signed through the crypto slot's engine and handed out as DER, PEM or
// Base64.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <string>

#include "zyb_req.h"
#include "zyb_store.h"
#include "zyb_store_lookup.h"

namespace {

// Every request gets these four key-usage bits, whatever the caller passes; fill_req hands the
// text to X509V3_EXT_conf as the value of "keyUsage".
const char kKeyUsage[] = "digitalSignature,keyEncipherment,nonRepudiation,dataEncipherment";

using x509_req_ptr = platform::owned<X509_REQ, X509_REQ_free>;
// The extension is named by its dotted OID, so X509V3_EXT_nconf takes the value's type from the
// generic ASN1 syntax built in make_sign_tool_extension.
const char kSignToolOid[] = "1.2.643.100.111";

// A text of the caller that is handed on or copied: NULL and empty mean "not given".
bool given(const char *text) { return text != nullptr && text[0] != '\0'; }

// Refuses what the request could not take whole: an entry whose oid or value has no terminator
// within its field, and texts over the copies they go into (or over OpenSSL's int lengths).
int check_req_input(const zyb_subject_entry *entries, int count, const char *ext_key_usages,
                    const char *cert_policies_oids, const char *sign_instrument) {
  // A count of zero or less checks no entry and lets the request go on with an empty subject.
  for (int i = 0; i < count; ++i) {
    // The oid must end within its fixed field so that create_object_from_string reads a whole
    // string from it.
    if (memchr(entries[i].oid, '\0', sizeof(entries[i].oid)) == nullptr) {
      zyb_error("subject entry %d: oid longer than its field", i);
      return ZYB_ERR_PARAM;
    }
    const zyb_wchar_t *value = entries[i].value;
    // Number of wide units in the value field, not bytes.
    const size_t units = sizeof(entries[i].value) / sizeof(entries[i].value[0]);
    size_t n = 0;
    while (n < units && value[n] != 0) ++n;
    // Reaching the end of the field without a zero unit means the value has no terminator inside
    // it.
    if (n == units) {
      zyb_error("subject entry %d: value longer than its field", i);
      return ZYB_ERR_PARAM;
    }
  }
  // ext_key_usages is not copied into one of our buffers, so it is only held to the int range of
  // OpenSSL's lengths.
  if (given(ext_key_usages) && strlen(ext_key_usages) > INT_MAX) {
    zyb_error("ext_key_usages too long");
    return ZYB_ERR_PARAM;
  }
  // The terminator must fit as well: with a 2048-byte buffer at most 2047 bytes pass.
  if (given(cert_policies_oids) && strlen(cert_policies_oids) >= ZYB_REQ_TEXT_BUF_SIZE) {
    zyb_error("certPoliciesOIDs longer than %d bytes", ZYB_REQ_TEXT_BUF_SIZE - 1);
    return ZYB_ERR_PARAM;
  }
  // With 2048 - 10 = 2038 bytes left after the prefix, at most 2037 bytes of the tool text pass.
  if (given(sign_instrument) && strlen(sign_instrument) >= ZYB_REQ_TEXT_BUF_SIZE - ZYB_REQ_SIGN_TOOL_PREFIX_LEN) {
    zyb_error("sign_instrument longer than %d bytes", ZYB_REQ_TEXT_BUF_SIZE - ZYB_REQ_SIGN_TOOL_PREFIX_LEN - 1);
    return ZYB_ERR_PARAM;
  }
  return 0;
}

// Appends one subject entry at the end of the name, as an attribute set of its own.
bool add_subject_entry(X509_NAME *name, zyb_subject_entry *entry) {
  // X509_NAME_ENTRY_set_object keeps a copy of the object, so this one is freed at the end on
  // every path.
  ASN1_OBJECT *object = create_object_from_string(entry->oid);
  if (object == nullptr) {
    zyb_error("create_object_from_string failed");
    return false;
  }
  // X509_NAME_add_entry stores a copy, so ne is freed on success as well.
  X509_NAME_ENTRY *ne = X509_NAME_ENTRY_new();
  bool ok = false;
  if (ne == nullptr) {
    zyb_error("X509_NAME_ENTRY_new failed");
  } else if (X509_NAME_ENTRY_set_object(ne, object) != 1) {
    zyb_error("X509_NAME_ENTRY_set_object failed");
  } else {
    unsigned char value[ZYB_REQ_TEXT_BUF_SIZE];
    // The type goes in and out: the converter may pick another string type, and that choice is
    // written back into the caller's entry.
    unsigned char type = static_cast<unsigned char>(entry->oid_type);
    const int len = convert_wchar_to_ASN1_format(entry->value, &type, value, sizeof(value));
    entry->oid_type = static_cast<int8_t>(type);
    // A negative length is the converter's failure; zero is a valid empty value.
    if (len < 0) {
      zyb_error("convert_wchar_to_ASN1_format failed");
    } else if (X509_NAME_ENTRY_set_data(ne, type, value, len) != 1) {
      // The explicit length keeps every byte, zero bytes of an OCTET STRING included.
      zyb_error("X509_NAME_ENTRY_set_data failed");
    } else if (X509_NAME_add_entry(name, ne, -1, 0) != 1) {
      // Position -1 appends at the end; set 0 makes the entry a new RDN rather than joining the
      // previous one.
      zyb_error("X509_NAME_add_entry failed\n");
    } else {
      ok = true;
    }
  }
  X509_NAME_ENTRY_free(ne);
  ASN1_OBJECT_free(object);
  return ok;
}

// certificatePolicies with one policy entry (identifier only) per comma-separated part.
X509_EXTENSION *make_policies_extension(const char *cert_policies_oids) {
  // An empty or all-separator text gives no parts and is refused before anything is allocated.
  const std::vector<std::string> parts = zyb_split_text(cert_policies_oids, ',');
  if (parts.empty()) {
    zyb_error("parse certPoliciesOIDs failed");
    return nullptr;
  }
  // The stack owns every POLICYINFO pushed on it; pop_free below releases them with their
  // identifiers, on success and failure alike.
  CERTIFICATEPOLICIES *policies = sk_POLICYINFO_new_null();
  if (policies == nullptr) {
    zyb_error("sk_POLICYINFO_new_null failed");
    return nullptr;
  }
  X509_EXTENSION *ext = nullptr;
  bool ok = true;
  for (const std::string &oid : parts) {
    ASN1_OBJECT *object = create_object_from_string(oid.c_str());
    if (object == nullptr) {
      zyb_error("create_object_from_string for certPoliciesOID failed");
      ok = false;
      break;
    }
    POLICYINFO *info = POLICYINFO_new();
    // A push returns the new count, so zero or less is failure; only then is the info freed here,
    // since otherwise the stack owns it.
    if (info == nullptr || sk_POLICYINFO_push(policies, info) <= 0) {
      zyb_error("POLICYINFO_new failed");
      POLICYINFO_free(info);
      ASN1_OBJECT_free(object);
      ok = false;
      break;
    }
    // Any identifier the new POLICYINFO holds is freed before the parsed object takes its place
    // and becomes owned by info.
    ASN1_OBJECT_free(info->policyid);
    info->policyid = object;
  }
  if (ok) {
    // The stack is encoded into a new non-critical extension; the stack stays ours.
    ext = X509V3_EXT_i2d(NID_certificate_policies, 0, policies);
    if (ext == nullptr) zyb_error("X509V3_EXT_i2d for NID_certificate_policies failed");
  }
  sk_POLICYINFO_pop_free(policies, POLICYINFO_free);
  return ext;
}

// 1.2.643.100.111 as a UTF8String of the caller's bytes. OpenSSL's generic syntax reads the value
// as single-byte characters unless told the text is UTF-8: without FORMAT:UTF8 every byte of
// "Жук" would be encoded again and the string would hold 12 bytes instead of 6.
X509_EXTENSION *make_sign_tool_extension(const char *sign_instrument) {
  // The caller's bytes go in unchanged after the prefix, so they must already be UTF-8.
  std::string value = std::string("ASN1:FORMAT:UTF8,UTF8String:") + sign_instrument;
  // No configuration or issuer context is given: the value needs no config sections or certificate
  // references.
  X509_EXTENSION *ext = X509V3_EXT_nconf(nullptr, nullptr, kSignToolOid, value.c_str());
  if (ext == nullptr) zyb_error("X509V3_EXT_nconf for Digital Sign Instrument Extension failed");
  return ext;
}

// Adds the extension to the list, taking it over. false (extension freed) when it cannot be added.
bool push_extension(STACK_OF(X509_EXTENSION) * exts, X509_EXTENSION *ext) {
  // sk_X509_EXTENSION_push returns the new count; zero means the extension was not taken.
  if (sk_X509_EXTENSION_push(exts, ext) > 0) return true;
  X509_EXTENSION_free(ext);
  zyb_error("sk_X509_EXTENSION_push failed");
  return false;
}

// Subject, public key and extensions of a new request. 0 or -1 (logged).
int fill_req(X509_REQ *req, EVP_PKEY *pub, zyb_subject_entry *entries, int count, const char *ext_key_usages,
             const char *cert_policies_oids, const char *sign_instrument) {
  // Process-wide setting that stays after the call: string types OpenSSL chooses from now on
  // become UTF8String.
  if (ASN1_STRING_set_default_mask_asc("utf8only") != 1) {
    zyb_error("ASN1_STRING_set_default_mask_asc failed");
    return -1;
  }
  // Version 0 is the only version a PKCS#10 request has (v1).
  if (X509_REQ_set_version(req, 0) != 1) {
    zyb_error("X509_REQ_set_version failed");
    return -1;
  }
  // The name is built apart and copied into the request, so it is freed right after, whether or
  // not the copy succeeded.
  X509_NAME *name = X509_NAME_new();
  if (name == nullptr) {
    zyb_error("X509_NAME_new failed");
    return -1;
  }
  bool ok = true;
  // Stops at the first entry that fails; later entries are not added.
  for (int i = 0; i < count && ok; ++i) ok = add_subject_entry(name, &entries[i]);
  if (ok && X509_REQ_set_subject_name(req, name) != 1) {
    zyb_error("X509_REQ_set_subject_name failed");
    ok = false;
  }
  X509_NAME_free(name);
  // The request keeps an encoded public key; pub stays the caller's.
  if (ok && X509_REQ_set_pubkey(req, pub) != 1) {
    zyb_error("X509_REQ_set_pubkey failed");
    ok = false;
  }
  if (!ok) return -1;

  // Key usage is always the first extension; the optional ones follow in a fixed order: EKU,
  // policies, signing tool.
  X509_EXTENSION *key_usage = X509V3_EXT_conf(nullptr, nullptr, "keyUsage", kKeyUsage);
  if (key_usage == nullptr) {
    zyb_error("create_X509_extension failed for KU");
    return -1;
  }
  // The list owns the extensions pushed on it and is freed with them at the end.
  STACK_OF(X509_EXTENSION) *exts = sk_X509_EXTENSION_new_null();
  if (exts == nullptr) {
    zyb_error("create_X509_extension failed");
    X509_EXTENSION_free(key_usage);
    return -1;
  }
  ok = push_extension(exts, key_usage);
  if (ok && given(ext_key_usages)) {
    X509_EXTENSION *eku = X509V3_EXT_conf(nullptr, nullptr, "extendedKeyUsage", ext_key_usages);
    if (eku == nullptr) zyb_error("create_X509_extension failed for EKU");
    // When the extension cannot be made nothing is pushed, and the failure stops the remaining
    // extensions.
    ok = eku != nullptr && push_extension(exts, eku);
  }
  if (ok && given(cert_policies_oids)) {
    X509_EXTENSION *policies = make_policies_extension(cert_policies_oids);
    ok = policies != nullptr && push_extension(exts, policies);
  }
  if (ok && given(sign_instrument)) {
    X509_EXTENSION *tool = make_sign_tool_extension(sign_instrument);
    ok = tool != nullptr && push_extension(exts, tool);
  }
  // The extensions go into the request as its extensionRequest attribute; the list stays ours.
  if (ok && X509_REQ_add_extensions(req, exts) != 1) {
    zyb_error("X509_REQ_add_extensions failed");
    ok = false;
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return ok ? 0 : -1;
}

// Writes the request into a memory BIO with `write` and reads it back into a library buffer.
int write_req(X509_REQ *req, unsigned char **out, size_t *out_len, const char *func,
              int (*write)(BIO *, const X509_REQ *), const char *write_failed) {
  return zyb_traced(func, [&] {
    // A memory BIO collects the whole encoding so that it can be read back into one library
    // buffer.
    platform::bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
      zyb_error("BIO_new failed");
      return -1;
    }
    // Both writers passed in return 1 on success.
    if (write(bio.get(), req) != 1) {
      zyb_error("%s", write_failed);
      return -1;
    }
    // On a failed read whatever may have been allocated is freed and the outputs reset, so the
    // caller gets nothing.
    if (zyb_read_from_BIO(bio.get(), out, out_len) != 0 || *out == nullptr) {
      zyb_error("read from bio failed");
      zyb_mem_free(*out);
      *out = nullptr;
      *out_len = 0;
      return -1;
    }
    return 0;
  });
}

// Gives the PEM writer the same signature as i2d_X509_REQ_bio, so write_req takes either.
int write_req_pem(BIO *bio, const X509_REQ *req) { return PEM_write_bio_X509_REQ(bio, req); }

}  // namespace

X509_REQ *make_new_req(ENGINE *engine, EVP_PKEY *priv, EVP_PKEY *pub, zyb_subject_entry *entries, int count,
                       const char *ext_key_usages, const char *cert_policies_oids, const char *sign_instrument) {
  zyb_debug("func: make_new_req");
  // Every failure returns null from the lambda, and x509_req_ptr frees a half-filled request.
  x509_req_ptr req = [&]() -> x509_req_ptr {
    x509_req_ptr made(X509_REQ_new());
    if (!made) {
      zyb_error("X509_REQ_new failed");
      return nullptr;
    }
    if (fill_req(made.get(), pub, entries, count, ext_key_usages, cert_policies_oids, sign_instrument) != 0)
      return nullptr;
    // The digest comes from the slot's engine; an engine without GOST R 34.11-94 cannot sign the
    // request.
    const EVP_MD *md = ENGINE_get_digest(engine, NID_id_GostR3411_94);
    if (md == nullptr) {
      zyb_error("Can't get digest NID_id_GostR3411_94");
      return nullptr;
    }
    // X509_REQ_sign returns the signature length, so zero or less is failure.
    if (X509_REQ_sign(made.get(), priv, md) <= 0) {
      zyb_error("X509_REQ_sign failed");
      zyb_log_openssl_errors();
      return nullptr;
    }
    return made;
  }();
  if (!req)
    zyb_debug("make_new_req result [%d]", ZYB_ERR_FAILED);
  else
    zyb_debug("make_new_req result [request handle]");
  // Ownership moves to the caller, who frees the request with X509_REQ_free.
  return req.release();
}

int write_req_to_req_data(X509_REQ *req, unsigned char **out, size_t *out_len) {
  return write_req(req, out, out_len, "write_req_to_req_data", i2d_X509_REQ_bio, "i2d_X509_REQ_bio failed");
}

int write_req_to_req_data_PEM(X509_REQ *req, unsigned char **out, size_t *out_len) {
  return write_req(req, out, out_len, "write_req_to_req_data_PEM", write_req_pem, "PEM_write_bio_X509_REQ failed");
}

int zyb_req_gen(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, zyb_subject_entry *entries, int count,
                const char *ext_key_usages, const char *cert_policies_oids, const char *sign_instrument, uint8_t format,
                unsigned char **out, size_t *out_len) {
  return zyb_entry<zyb_on_token_loss::repeat>("zyb_req_gen", [&] {
    zyb_init_openssl();
    // Unlike the extension texts, the PIN is required here.
    if (container_id == nullptr || entries == nullptr || pin == nullptr || out == nullptr || out_len == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    // The format is checked before any container or store is opened.
    if (format != ZYB_REQ_FORMAT_DER && format != ZYB_REQ_FORMAT_PEM && format != ZYB_REQ_FORMAT_BASE64) {
      zyb_error("Unsupported format: %d", format);
      return ZYB_ERR_FORMAT;
    }
    // The input is checked before the outputs are reset, so on these early failures the caller's
    // pointers are left as they were.
    if (int result = check_req_input(entries, count, ext_key_usages, cert_policies_oids, sign_instrument))
      return result;
    *out = nullptr;
    *out_len = 0;
    return zyb_with_pin_store(container_id, pin, [&](KSTORE *store, ENGINE *engine, zyb_container_ctx &ctx) {
      // Both halves of the pair are looked up by the key id parsed from container_id; each is
      // freed when the lambda returns.
      const platform::pkey_ptr priv(get_priv_key_by_id(store, ctx.key_id));
      if (!priv) {
        zyb_error("get_priv_key_by_id error");
        return ZYB_ERR_FAILED;
      }
      const platform::pkey_ptr pub(get_pub_key_by_id(store, ctx.key_id));
      if (!pub) {
        zyb_error("get_pub_key_by_id error\n");
        return ZYB_ERR_FAILED;
      }
      const x509_req_ptr req(make_new_req(engine, priv.get(), pub.get(), entries, count, ext_key_usages,
                                          cert_policies_oids, sign_instrument));
      if (!req) {
        zyb_error("make_new_req error");
        return ZYB_ERR_FAILED;
      }
      // DER and PEM are written straight into the caller's outputs.
      if (format == ZYB_REQ_FORMAT_PEM) return write_req_to_req_data_PEM(req.get(), out, out_len);
      if (format == ZYB_REQ_FORMAT_DER) return write_req_to_req_data(req.get(), out, out_len);
      // Base64 path: the DER goes into a temporary first, and der frees it whether or not encoding
      // succeeds.
      unsigned char *der_out = nullptr;
      size_t der_len = 0;
      int rc = write_req_to_req_data(req.get(), &der_out, &der_len);
      const zyb_buffer der(der_out);
      // A failed DER write keeps its code, and the caller's outputs stay as reset.
      if (rc == 0) rc = zyb_encode64(der.get(), der_len, reinterpret_cast<char **>(out), out_len);
      return rc;
    });
  });
}
