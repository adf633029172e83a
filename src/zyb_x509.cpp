// Certificates: loading from files, memory and containers, their fields as text, writing them
// into a container's store, and releasing them.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <string>

#include "platform/codepage.h"
#include "zyb_ops.h"
#include "zyb_slots.h"

namespace {

// Frees a reader's BIO with its log line.
void free_reader_bio(BIO *bio) {
  BIO_free(bio);
  zyb_debug("BIO_free done");
}

X509 *load_x509_from_file_any(const char *file_name, bool pem) {
  zyb_debug("func: load_x509_from_file");
  if (file_name == nullptr) {
    zyb_error("bad input");
    zyb_debug("load_x509_from_file result [NULL]");
    return nullptr;
  }
  zyb_debug("cert_file: %s", file_name);
  X509 *cert = nullptr;
  BIO *bio = BIO_new(BIO_s_file());
  if (bio == nullptr) {
    zyb_error(pem ? "BIO_new(BIO_s_file()) failed" : "BIO_new failed");
  } else {
    zyb_debug("BIO_new(BIO_s_file()) done");
    std::string fs_name;
    if (!zyb_file_name(file_name, fs_name) || BIO_read_filename(bio, fs_name.c_str()) <= 0) {
      zyb_error("BIO_read_filename failed");
    } else {
      zyb_debug("BIO_read_filename done");
      cert = pem ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : d2i_X509_bio(bio, nullptr);
      if (cert == nullptr)
        zyb_error(pem ? "PEM_read_bio_X509 failed" : "d2i_X509_bio failed");
      else
        zyb_debug(pem ? "PEM_read_bio_X509 done" : "d2i_X509_bio done");
    }
    free_reader_bio(bio);
  }
  if (cert == nullptr)
    zyb_debug("load_x509_from_file result [NULL]");
  else
    zyb_debug(pem ? "load_x509_from_file result [x509 handle]" : "load_x509_from_file [x509 handle]");
  return cert;
}

X509 *load_x509_from_data_any(const unsigned char *data, size_t len, bool pem) {
  const char *func = pem ? "load_x509_from_data_PEM" : "load_x509_from_data";
  zyb_debug("func: %s", func);
  if (data == nullptr || len == 0 || len > INT_MAX) {
    zyb_error("bad input");
    zyb_debug("%s result [NULL]", func);
    return nullptr;
  }
  zyb_debug("cert_data_len: %d", static_cast<int>(len));
  X509 *cert = nullptr;
  BIO *bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    zyb_error("BIO_new failed");
  } else {
    zyb_debug("BIO_new(BIO_s_mem()) done");
    if (BIO_write(bio, data, static_cast<int>(len)) != static_cast<int>(len)) {
      zyb_error("BIO_write failed");
    } else {
      zyb_debug("BIO_write cert_data -> cert_bio done");
      cert = pem ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : d2i_X509_bio(bio, nullptr);
      if (cert == nullptr)
        zyb_error(pem ? "PEM_read_bio_X509 failed" : "d2i_X509_bio failed");
      else
        zyb_debug(pem ? "PEM_read_bio_X509 done" : "d2i_X509_bio done");
    }
    free_reader_bio(bio);
  }
  zyb_debug(cert != nullptr ? "%s result [x509 handle]" : "%s result [NULL]", func);
  return cert;
}

// One certificate of one format from a file (file != NULL) or from memory.
int load_x509(const char *file, const unsigned char *data, size_t len, int format, X509 **out) {
  const char *func = file != nullptr ? "zyb_load_x509_from_file" : "zyb_load_x509_from_data";
  zyb_debug("func: %s", func);
  int result = ZYB_ERR_CERT_NOT_FOUND;
  X509 *cert = nullptr;
  switch (format) {
    case ZYB_X509_FORMAT_DER:
      cert = file != nullptr ? load_x509_from_file_der(file) : load_x509_from_data_der(data, len);
      break;
    case ZYB_X509_FORMAT_PEM:
      cert = file != nullptr ? load_x509_from_file_pem(file) : load_x509_from_data_pem(data, len);
      break;
    case ZYB_X509_FORMAT_BASE64: {
      unsigned char *text = nullptr;
      size_t text_len = 0;
      bool own_text = false;
      result = 0;
      if (file != nullptr) {
        std::string fs_name;
        if (!zyb_file_name(file, fs_name)) {
          zyb_error("BIO_read_filename failed");
          result = ZYB_ERR_FAILED;
        } else {
          result = zyb_load_data_from_file(fs_name.c_str(), &text, &text_len);
          own_text = true;
        }
      } else {
        text = const_cast<unsigned char *>(data);
        text_len = len;
      }
      if (result == 0) {
        unsigned char *der = nullptr;
        size_t der_len = 0;
        result = zyb_decode64(reinterpret_cast<const char *>(text), text_len, &der, &der_len);
        if (result == 0) {
          cert = load_x509_from_data_der(der, der_len);
          result = ZYB_ERR_CERT_NOT_FOUND;
          zyb_mem_free(der);
        }
      }
      if (own_text) zyb_mem_free(text);
      break;
    }
    case ZYB_X509_FORMAT_AUTO: {
      result = load_x509(file, data, len, ZYB_X509_FORMAT_DER, &cert);
      if (result == ZYB_ERR_CERT_NOT_FOUND && cert == nullptr) {
        result = load_x509(file, data, len, ZYB_X509_FORMAT_PEM, &cert);
        if (cert == nullptr) result = load_x509(file, data, len, ZYB_X509_FORMAT_BASE64, &cert);
      }
      result = cert != nullptr ? ZYB_OK : ZYB_ERR_CERT_NOT_FOUND;
      break;
    }
    default:
      zyb_error("Unsupported format: %d", format);
      result = ZYB_ERR_FORMAT;
      break;
  }
  if (cert != nullptr) {
    *out = cert;
    result = ZYB_OK;
  }
  zyb_debug("%s result [%d]", func, result);
  return result;
}

// Adds "line" texts: "%s = " and the value, "%s\n".
bool write_dn_line(BIO *bio, const char *attribute, const std::string &value) {
  return BIO_printf(bio, "%s = ", attribute) >= 0 && BIO_printf(bio, "%s\n", value.c_str()) >= 0;
}

// DER length at der[*pos] (short or long form, at most 4 length bytes), within end. -1 when it
// is malformed or reaches beyond end.
long der_length(const unsigned char *der, size_t end, size_t *pos) {
  if (*pos >= end) return -1;
  unsigned char first = der[(*pos)++];
  if (first < 0x80) return first <= end - *pos ? first : -1;
  size_t n = first & 0x7F;
  if (n == 0 || n > 4 || n > end - *pos) return -1;
  unsigned long value = 0;
  for (size_t i = 0; i < n; ++i) value = (value << 8) | der[(*pos)++];
  return value <= end - *pos ? static_cast<long>(value) : -1;
}

// Shown text of a SEQUENCE value (postalAddress): the bytes from the content of its first element
// to the end of the SEQUENCE, as their DER lengths give them. Empty when the value is malformed.
std::string sequence_text(const unsigned char *der, size_t len) {
  size_t pos = 0;
  if (len < 2 || der[pos++] != 0x30) return std::string();
  long seq_len = der_length(der, len, &pos);
  if (seq_len < 2) return std::string();
  size_t seq_end = pos + static_cast<size_t>(seq_len);
  ++pos;  // tag of the first element
  long first_len = der_length(der, seq_end, &pos);
  if (first_len < 0) return std::string();
  return std::string(reinterpret_cast<const char *>(der + pos), seq_end - pos);
}

std::string up_to_zero(const std::string &text) { return text.substr(0, text.find('\0')); }

}  // namespace

X509 *load_x509_from_file_pem(const char *file_name) { return load_x509_from_file_any(file_name, true); }
X509 *load_x509_from_file_der(const char *file_name) { return load_x509_from_file_any(file_name, false); }
X509 *load_x509_from_data_pem(const unsigned char *data, size_t len) {
  return load_x509_from_data_any(data, len, true);
}
X509 *load_x509_from_data_der(const unsigned char *data, size_t len) {
  return load_x509_from_data_any(data, len, false);
}

int zyb_load_x509_from_file(const char *file_name, int format, X509 **cert) {
  zyb_call_scope scope;
  if (file_name == nullptr || cert == nullptr) {
    zyb_debug("func: zyb_load_x509_from_file");
    zyb_error("bad params");
    zyb_debug("zyb_load_x509_from_file result [%d]", ZYB_ERR_PARAM);
    return ZYB_ERR_PARAM;
  }
  return load_x509(file_name, nullptr, 0, format, cert);
}

int zyb_load_x509_from_data(const unsigned char *data, size_t data_len, int format, X509 **cert) {
  zyb_call_scope scope;
  if (data == nullptr || cert == nullptr || data_len == 0 || data_len > INT_MAX) {
    zyb_debug("func: zyb_load_x509_from_data");
    zyb_error("bad params");
    zyb_debug("zyb_load_x509_from_data result [%d]", ZYB_ERR_PARAM);
    return ZYB_ERR_PARAM;
  }
  return load_x509(nullptr, data, data_len, format, cert);
}

int zyb_load_x509_from_container(const zyb_wchar_t *container_id, X509 **cert) {
  zyb_call_scope scope;
  if (zyb_call.depth == 1)
    return zyb_redo_after_token_loss([&] { return zyb_load_x509_from_container(container_id, cert); });
  zyb_debug("func: zyb_load_x509_from_container");
  if (container_id == nullptr || cert == nullptr) {
    zyb_error("bad params");
    zyb_debug("zyb_load_x509_from_container result [%d]", ZYB_ERR_PARAM);
    return ZYB_ERR_PARAM;
  }
  int result = zyb_with_container_store(container_id, [&](KSTORE *store, const zyb_container_ctx &ctx) {
    X509 *found = find_cert_in_store_by_id(store, ctx.key_id);
    if (found == nullptr) {
      zyb_error("find_cert_in_store_by_id error");
      return ZYB_ERR_FAILED;
    }
    *cert = found;
    return 0;
  });
  zyb_debug("zyb_load_x509_from_container result [%d]", result);
  return result;
}

int set_x509_to_store(KSTORE *store, const char *key_id, X509 *cert) {
  zyb_debug("func: set_x509_to_store");
  if (store == nullptr || cert == nullptr) {
    zyb_error("Bad input");
    return -1;
  }
  static char kLabel[] = "Certificate";
  const bool has_id = key_id != nullptr && key_id[0] != '\0';
  char *id = const_cast<char *>(has_id ? key_id : "");
  KSTORE_ITEM attrs[2] = {{0, nullptr, 0, nullptr}, {0, nullptr, 0, nullptr}};
  KSTORE_ITEM params[2] = {{0, nullptr, 0, nullptr}, {0, nullptr, 0, nullptr}};
  if (zyb_flags & ZYB_FLAG_CERT_LABEL)
    attrs[0] = {KSTORE_ATTR_FRIENDLYNAME, kLabel, 11, nullptr};
  else if (has_id)
    attrs[0] = {KSTORE_ATTR_FRIENDLYNAME, id, strlen(id), nullptr};
  if (has_id) params[0] = {KSTORE_PARAM_KEY_ID, id, strlen(id), nullptr};
  int result = 0;
  if (KSTORE_store_certificate(store, cert, attrs, params) != 1) {
    zyb_error("STORE_store_certificate failed: %d", 1);
    result = 1;
  }
  zyb_debug("set_x509_to_store result [%d]", result);
  return result;
}

int zyb_set_x509(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, X509 *cert) {
  zyb_call_scope scope;
  zyb_debug("func: zyb_set_x509");
  if (container_id == nullptr || pin == nullptr || cert == nullptr) {
    zyb_error("Bad params");
    return ZYB_ERR_PARAM;
  }
  zyb_container_ctx ctx;
  ENGINE *engine = nullptr;
  int result = zyb_open_container(container_id, pin, &ctx, &engine);
  if (result == 0) {
    // The store reads the certificate's public key: give it a copy parsed now that the slot's
    // engine serves the GOST algorithms (a key decoded earlier may be missing). The caller's
    // certificate stays as it is.
    X509 *copy = X509_dup(cert);
    KSTORE *store = copy != nullptr ? zyb_open_store(engine) : nullptr;
    if (copy == nullptr) zyb_error("X509_dup failed");
    if (store == nullptr) {
      result = ZYB_ERR_FAILED;
    } else {
      if (set_x509_to_store(store, ctx.key_id, copy) != 0) {
        zyb_error("set_x509_to_store error");
        result = ZYB_ERR_FAILED;
      }
      KSTORE_free(store);
    }
    X509_free(copy);
    zyb_logout_if_asked(container_id, &ctx);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Texts of a certificate

int print_dn(BIO *bio, const X509_NAME *name) {
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
    if (entry == nullptr) {
      zyb_error("print_dn: X509_NAME_get_entry failed");
      return ZYB_ERR_FAILED;
    }
    const ASN1_OBJECT *object = X509_NAME_ENTRY_get_object(entry);
    if (object == nullptr) {
      zyb_error("print_dn: X509_NAME_ENTRY_get_object failed");
      return ZYB_ERR_FAILED;
    }
    char attribute[1024];
    if (OBJ_obj2txt(attribute, sizeof(attribute), object, 0) <= 0) {
      zyb_error("print_oid: OBJ_obj2txt failed");
      return ZYB_ERR_FAILED;
    }
    const ASN1_STRING *data = X509_NAME_ENTRY_get_data(entry);
    if (data == nullptr) {
      zyb_error("print_dn: X509_NAME_ENTRY_get_data failed");
      return ZYB_ERR_FAILED;
    }
    const int type = ASN1_STRING_type(data);
    const char *bytes = reinterpret_cast<const char *>(ASN1_STRING_get0_data(data));
    const size_t len = bytes != nullptr && ASN1_STRING_length(data) > 0 ? ASN1_STRING_length(data) : 0;
    std::string raw(bytes != nullptr ? bytes : "", len);
    std::string value;
    switch (type) {
      case V_ASN1_UTF8STRING:
        value = up_to_zero(raw);
        break;
      case V_ASN1_NUMERICSTRING:
      case V_ASN1_PRINTABLESTRING:
      case V_ASN1_IA5STRING: {
        zyb_wchar_t *wide = nullptr;
        char *utf8 = nullptr;
        if (zyb_convert_to_unicode(up_to_zero(raw).c_str(), CP_1251, &wide) != 0 ||
            zyb_unicode_to_utf8(wide, &utf8) != 0) {
          zyb_mem_free(wide);
          zyb_error("print_dn: zyb_convert_to_unicode from %d error", type);
          return ZYB_ERR_FAILED;
        }
        value = utf8;
        zyb_mem_free(wide);
        zyb_mem_free(utf8);
        break;
      }
      case V_ASN1_BMPSTRING: {
        // Exactly the string's own units, up to the first zero unit.
        std::u16string wide;
        if (!platform::narrow_to_utf16(raw.data(), len & ~static_cast<size_t>(1), platform::kCodePageUtf16BE, wide) ||
            !platform::utf16_to_narrow(wide.data(), platform::utf16_length(wide.c_str()), platform::kCodePageUtf8,
                                       value)) {
          zyb_error("print_dn: zyb_convert_to_unicode from V_ASN1_BMPSTRING error");
          return ZYB_ERR_FAILED;
        }
        break;
      }
      case V_ASN1_SEQUENCE:
        value = up_to_zero(sequence_text(reinterpret_cast<const unsigned char *>(raw.data()), len));
        break;
      default:
        zyb_error("print_dn: Unknown ASN.1 string type %d", type);
        return ZYB_ERR_FAILED;
    }
    if (!write_dn_line(bio, attribute, value)) return ZYB_ERR_FAILED;
  }
  return 0;
}

int zyb_x509_text_to_bio(X509 *cert, int info_type, BIO *bio) {
  switch (info_type) {
    case ZYB_X509_INFO_CERT_SUBJECT:
    case ZYB_X509_INFO_CERT_ISSUER: {
      const bool subject = info_type == ZYB_X509_INFO_CERT_SUBJECT;
      const X509_NAME *name = subject ? X509_get_subject_name(cert) : X509_get_issuer_name(cert);
      if (name == nullptr) {
        zyb_error(subject ? "X509_get_subject_name failed" : "X509_get_issuer_name failed");
        return ZYB_ERR_FAILED;
      }
      if (print_dn(bio, name) != 0) {
        zyb_error("print_dn failed");
        return ZYB_ERR_FAILED;
      }
      return 0;
    }
    case ZYB_X509_INFO_CERT_VERSION:
      return BIO_printf(bio, "%lu", static_cast<unsigned long>(X509_get_version(cert)) + 1) >= 0 ? 0 : ZYB_ERR_FAILED;
    case ZYB_X509_INFO_CERT_SERIALNUMBER: {
      const ASN1_INTEGER *serial = X509_get0_serialNumber(cert);
      if (serial == nullptr) return ZYB_ERR_FAILED;
      if (ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER && BIO_printf(bio, " (Negative)") < 0) return ZYB_ERR_FAILED;
      const unsigned char *bytes = ASN1_STRING_get0_data(serial);
      for (int i = 0; i < ASN1_STRING_length(serial); ++i)
        if (BIO_printf(bio, i == 0 ? "%02X" : ":%02X", bytes[i]) < 0) return ZYB_ERR_FAILED;
      return 0;
    }
    case ZYB_X509_INFO_CERT_VALIDFROM:
    case ZYB_X509_INFO_CERT_VALIDTO: {
      const ASN1_TIME *t =
          info_type == ZYB_X509_INFO_CERT_VALIDFROM ? X509_get0_notBefore(cert) : X509_get0_notAfter(cert);
      if (t == nullptr || ASN1_TIME_print(bio, t) <= 0) {
        zyb_error("ASN1_TIME_print failed");
        return ZYB_ERR_FAILED;
      }
      return 0;
    }
    case ZYB_X509_INFO_CERT_EXTENSIONS:
      if (X509V3_extensions_print(bio, nullptr, X509_get0_extensions(cert), X509V3_EXT_PARSE_UNKNOWN, 0) <= 0) {
        zyb_error("X509V3_extensions_print failed");
        return ZYB_ERR_FAILED;
      }
      return 0;
    default:
      return ZYB_ERR_INPUT_TYPE;
  }
}

int zyb_info_x509(X509 *cert, int info_type, unsigned char **out, int *out_len) {
  zyb_call_scope scope;
  zyb_debug("func: zyb_x509_info");
  if (cert == nullptr || out == nullptr || out_len == nullptr) {
    zyb_error("bad param");
    zyb_debug("zyb_x509_info result [%d]", ZYB_ERR_PARAM);
    return ZYB_ERR_PARAM;
  }
  *out = nullptr;
  *out_len = 0;
  if (info_type < ZYB_X509_INFO_CERT_BASE64 || info_type > ZYB_X509_INFO_CERT_PEM) {
    zyb_error("bad info type");
    zyb_debug("zyb_x509_info result [%d]", ZYB_ERR_INPUT_TYPE);
    return ZYB_ERR_INPUT_TYPE;
  }
  zyb_debug("requested info type: %d", info_type);
  BIO *bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    zyb_error("BIO_new failed");
    zyb_debug("zyb_x509_info result [%d]", ZYB_ERR_FAILED);
    return ZYB_ERR_FAILED;
  }
  zyb_debug("BIO_new(BIO_s_mem()) done");
  int result = 0;
  switch (info_type) {
    case ZYB_X509_INFO_CERT_BASE64:
    case ZYB_X509_INFO_CERT_DER:
      if (i2d_X509_bio(bio, cert) != 1) {
        zyb_error("BIO_write failed");
        result = ZYB_ERR_FAILED;
      } else if (info_type == ZYB_X509_INFO_CERT_BASE64) {
        unsigned char *der = nullptr;
        size_t der_len = 0;
        char *text = nullptr;
        size_t text_len = 0;
        result = zyb_read_from_BIO(bio, &der, &der_len);
        if (result == 0) result = zyb_encode64(der, der_len, &text, &text_len);
        zyb_mem_free(der);
        if (result == 0) {
          BIO_free(bio);
          bio = BIO_new(BIO_s_mem());
          if (bio == nullptr) {
            zyb_error("BIO_new failed");
            result = ZYB_ERR_FAILED;
          } else if (BIO_write(bio, text, static_cast<int>(text_len + 1)) != static_cast<int>(text_len + 1)) {
            zyb_error("BIO_write failed");
            result = ZYB_ERR_FAILED;
          }
        }
        zyb_mem_free(text);
      }
      break;
    case ZYB_X509_INFO_CERT_PEM:
      if (PEM_write_bio_X509(bio, cert) != 1) {
        zyb_error("BIO_write failed");
        result = ZYB_ERR_FAILED;
      }
      break;
    default:
      result = zyb_x509_text_to_bio(cert, info_type, bio);
      break;
  }
  unsigned char *buf = nullptr;
  size_t len = 0;
  if (result == 0) {
    result = zyb_read_from_BIO(bio, &buf, &len);
    if (result != 0)
      zyb_error("read_from_BIO failed [%d]", result);
    else if (len > INT_MAX)
      result = ZYB_ERR_FAILED;
  }
  if (result == 0) {
    if (info_type == ZYB_X509_INFO_CERT_BASE64 || info_type == ZYB_X509_INFO_CERT_DER) {
      *out = buf;
      *out_len = static_cast<int>(len);
      buf = nullptr;
    } else if (info_type == ZYB_X509_INFO_CERT_PEM) {
      // The final line feed becomes the terminator.
      if (len == 0 || buf[len - 1] != '\n') {
        result = ZYB_ERR_FAILED;
      } else {
        buf[len - 1] = '\0';
        *out = buf;
        *out_len = static_cast<int>(len - 1);
        buf = nullptr;
      }
    } else {
      char *text = static_cast<char *>(zyb_mem_alloc(len + 1));
      if (text == nullptr) {
        result = ZYB_ERR_MEMORY;
      } else {
        if (len > 0) memcpy(text, buf, len);
        text[len] = '\0';
        uint32_t n = static_cast<uint32_t>(strlen(text));
        zyb_rtrim(text, " ", &n);
        zyb_rtrim(text, "\n", &n);
        zyb_rtrim(text, "\r", &n);
        zyb_wchar_t *wide = nullptr;
        result = zyb_utf8_to_unicode(text, &wide);
        zyb_mem_free(text);
        if (result != 0) {
          zyb_error("to unicode failed [%d]", result);
        } else {
          *out = reinterpret_cast<unsigned char *>(wide);
          *out_len = static_cast<int>(zyb_wcslen(wide));
        }
      }
    }
  }
  zyb_mem_free(buf);
  BIO_free(bio);
  zyb_debug("zyb_x509_info result [%d]", result);
  return result;
}

int zyb_x509_text(X509 *cert, int info_type, zyb_wchar_t **out, int *len) {
  unsigned char *buf = nullptr;
  int result = zyb_info_x509(cert, info_type, &buf, len);
  if (result == 0) *out = reinterpret_cast<zyb_wchar_t *>(buf);
  return result;
}

int zyb_cert_texts(X509 *cert, zyb_wchar_t **subject, zyb_wchar_t **issuer, zyb_wchar_t **valid_from,
                   zyb_wchar_t **valid_to, zyb_wchar_t **serial_number) {
  struct {
    int type;
    zyb_wchar_t **out;
    const char *name;
  } texts[] = {{ZYB_X509_INFO_CERT_SUBJECT, subject, "ZYB_X509_INFO_CERT_SUBJECT"},
               {ZYB_X509_INFO_CERT_ISSUER, issuer, "ZYB_X509_INFO_CERT_ISSUER"},
               {ZYB_X509_INFO_CERT_VALIDFROM, valid_from, "ZYB_X509_INFO_CERT_VALIDFROM"},
               {ZYB_X509_INFO_CERT_VALIDTO, valid_to, "ZYB_X509_INFO_CERT_VALIDTO"},
               {ZYB_X509_INFO_CERT_SERIALNUMBER, serial_number, "ZYB_X509_INFO_CERT_SERIALNUMBER"}};
  for (auto &t : texts) {
    int len = 0;
    int result = zyb_x509_text(cert, t.type, t.out, &len);
    if (result != 0) {
      zyb_error("zyb_info_x509 failed at %s", t.name);
      return result;
    }
  }
  return 0;
}

int zyb_free_x509(X509 **cert) {
  zyb_call_scope scope;
  zyb_debug("func: zyb_free_x509");
  if (cert == nullptr) {
    zyb_error("bad params");
    zyb_debug("zyb_free_x509 result [%d]", ZYB_ERR_PARAM);
    return ZYB_ERR_PARAM;
  }
  if (*cert != nullptr) X509_free(*cert);
  *cert = nullptr;
  zyb_debug("zyb_free_x509 result [%d]", ZYB_OK);
  return ZYB_OK;
}
