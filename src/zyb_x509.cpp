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
#include "zyb_store.h"
#include "zyb_store_lookup.h"
#include "zyb_x509.h"

namespace {

// Frees a reader's BIO with its log line.
void free_reader_bio(BIO *bio) {
  BIO_free(bio);
  zyb_debug("BIO_free done");
}
// A reader's BIO, freed with its log line.
using reader_bio_ptr = platform::owned<BIO, free_reader_bio>;

// One certificate, PEM or DER, from a reader's BIO, with its record.
platform::x509_ptr read_cert(BIO *bio, bool pem) {
  platform::x509_ptr cert(pem ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : d2i_X509_bio(bio, nullptr));
  if (!cert) {
    zyb_error(pem ? "PEM_read_bio_X509 failed" : "d2i_X509_bio failed");
    return nullptr;
  }
  zyb_debug(pem ? "PEM_read_bio_X509 done" : "d2i_X509_bio done");
  return cert;
}

// One certificate from a file. *read_failed (when given) tells a read error of the file from a
// file that holds no certificate.
X509 *load_x509_from_file_any(const char *file_name, bool pem, bool *read_failed = nullptr) {
  zyb_debug("func: load_x509_from_file");
  if (read_failed != nullptr) *read_failed = false;
  // The reader's BIO is freed (with its line) before the result line.
  platform::x509_ptr cert = [&]() -> platform::x509_ptr {
    if (file_name == nullptr) {
      zyb_error("bad input");
      return nullptr;
    }
    zyb_debug("cert_file: %s", file_name);
    const reader_bio_ptr bio(BIO_new(BIO_s_file()));
    if (!bio) {
      zyb_error(pem ? "BIO_new(BIO_s_file()) failed" : "BIO_new failed");
      return nullptr;
    }
    zyb_debug("BIO_new(BIO_s_file()) done");
    std::string fs_name;
    if (!zyb_file_name(file_name, fs_name) || BIO_read_filename(bio.get(), fs_name.c_str()) <= 0) {
      zyb_error("BIO_read_filename failed");
      return nullptr;
    }
    zyb_debug("BIO_read_filename done");
    platform::x509_ptr read = read_cert(bio.get(), pem);
    // A file whose read failed on the way is no certificate, whatever its first bytes gave.
    if (zyb_bio_read_failed(bio.get())) {
      zyb_error("BIO_read failed");
      if (read_failed != nullptr) *read_failed = true;
      return nullptr;
    }
    return read;
  }();
  if (!cert)
    zyb_debug("load_x509_from_file result [NULL]");
  else
    zyb_debug(pem ? "load_x509_from_file result [x509 handle]" : "load_x509_from_file [x509 handle]");
  return cert.release();
}

X509 *load_x509_from_data_any(const unsigned char *data, size_t len, bool pem) {
  const char *func = pem ? "load_x509_from_data_PEM" : "load_x509_from_data";
  zyb_debug("func: %s", func);
  // The reader's BIO is freed (with its line) before the result line.
  platform::x509_ptr cert = [&]() -> platform::x509_ptr {
    if (data == nullptr || len == 0 || len > INT_MAX) {
      zyb_error("bad input");
      return nullptr;
    }
    zyb_debug("cert_data_len: %d", static_cast<int>(len));
    const reader_bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
      zyb_error("BIO_new failed");
      return nullptr;
    }
    zyb_debug("BIO_new(BIO_s_mem()) done");
    if (BIO_write(bio.get(), data, static_cast<int>(len)) != static_cast<int>(len)) {
      zyb_error("BIO_write failed");
      return nullptr;
    }
    zyb_debug("BIO_write cert_data -> cert_bio done");
    return read_cert(bio.get(), pem);
  }();
  zyb_debug(cert ? "%s result [x509 handle]" : "%s result [NULL]", func);
  return cert.release();
}

// A certificate as Base64 text of its DER, from a file (file != NULL) or from memory. 0 with
// *cert, ZYB_ERR_CERT_NOT_FOUND, or the code of the step that failed (the file, the decoding).
int load_x509_base64(const char *file, const unsigned char *data, size_t len, X509 **cert) {
  const unsigned char *text = data;
  size_t text_len = len;
  zyb_buffer file_text;
  if (file != nullptr) {
    std::string fs_name;
    if (!zyb_file_name(file, fs_name)) {
      zyb_error("BIO_read_filename failed");
      return ZYB_ERR_FAILED;
    }
    unsigned char *read = nullptr;
    text_len = 0;
    const int result = zyb_load_data_from_file(fs_name.c_str(), &read, &text_len);
    file_text.reset(read);
    if (result != 0) return result;
    text = read;
  }
  unsigned char *der = nullptr;
  size_t der_len = 0;
  if (int result = zyb_decode64(reinterpret_cast<const char *>(text), text_len, &der, &der_len)) return result;
  const zyb_buffer owned_der(der);
  *cert = load_x509_from_data_der(der, der_len);
  return *cert != nullptr ? 0 : ZYB_ERR_CERT_NOT_FOUND;
}

int load_x509(const char *file, const unsigned char *data, size_t len, int format, X509 **out);

// One certificate of one format from a file (file != NULL) or from memory; the work of
// zyb_load_x509_from_file and zyb_load_x509_from_data (each try of the automatic format with the
// lines of its own, load_x509).
int load_x509_formats(const char *file, const unsigned char *data, size_t len, int format, X509 **out) {
  X509 *cert = nullptr;
  int result = ZYB_ERR_CERT_NOT_FOUND;
  switch (format) {
    case ZYB_X509_FORMAT_DER:
    case ZYB_X509_FORMAT_PEM: {
      const bool pem = format == ZYB_X509_FORMAT_PEM;
      bool read_failed = false;
      if (file != nullptr)
        cert = load_x509_from_file_any(file, pem, &read_failed);
      else
        cert = pem ? load_x509_from_data_pem(data, len) : load_x509_from_data_der(data, len);
      if (read_failed) result = ZYB_ERR_FAILED;
      break;
    }
    case ZYB_X509_FORMAT_BASE64:
      result = load_x509_base64(file, data, len, &cert);
      break;
    case ZYB_X509_FORMAT_AUTO:
      // Each format in turn, each try with its own records; only the certificate found counts,
      // and a read error of the file ends the tries (the DER and PEM tries fail only so).
      if (load_x509(file, data, len, ZYB_X509_FORMAT_DER, &cert) == ZYB_ERR_FAILED ||
          (cert == nullptr && load_x509(file, data, len, ZYB_X509_FORMAT_PEM, &cert) == ZYB_ERR_FAILED))
        return ZYB_ERR_FAILED;
      if (cert == nullptr) load_x509(file, data, len, ZYB_X509_FORMAT_BASE64, &cert);
      break;
    default:
      zyb_error("Unsupported format: %d", format);
      return ZYB_ERR_FORMAT;
  }
  if (cert == nullptr) return result;
  *out = cert;
  return ZYB_OK;
}

// load_x509_formats with the lines of the export it works for.
int load_x509(const char *file, const unsigned char *data, size_t len, int format, X509 **out) {
  return zyb_traced(file != nullptr ? "zyb_load_x509_from_file" : "zyb_load_x509_from_data",
                    [&] { return load_x509_formats(file, data, len, format, out); });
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
  return zyb_entry<zyb_on_token_loss::report>("zyb_load_x509_from_file", [&] {
    if (file_name == nullptr || cert == nullptr) {
      zyb_error("bad params");
      return ZYB_ERR_PARAM;
    }
    return load_x509_formats(file_name, nullptr, 0, format, cert);
  });
}

int zyb_load_x509_from_data(const unsigned char *data, size_t data_len, int format, X509 **cert) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_load_x509_from_data", [&] {
    if (data == nullptr || cert == nullptr || data_len == 0 || data_len > INT_MAX) {
      zyb_error("bad params");
      return ZYB_ERR_PARAM;
    }
    return load_x509_formats(nullptr, data, data_len, format, cert);
  });
}

int zyb_load_x509_from_container(const zyb_wchar_t *container_id, X509 **cert) {
  return zyb_entry<zyb_on_token_loss::repeat>("zyb_load_x509_from_container", [&] {
    if (container_id == nullptr || cert == nullptr) {
      zyb_error("bad params");
      return ZYB_ERR_PARAM;
    }
    return zyb_with_container_store(container_id, [&](KSTORE *store, const zyb_container_ctx &ctx) {
      X509 *found = find_cert_in_store_by_id(store, ctx.key_id);
      if (found == nullptr) {
        zyb_error("find_cert_in_store_by_id error");
        return ZYB_ERR_FAILED;
      }
      *cert = found;
      return 0;
    });
  });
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
  if (KSTORE_store_certificate(store, cert, attrs, params) != 1) {
    zyb_error("STORE_store_certificate failed: %d", 1);
    return zyb_log_result("set_x509_to_store", 1);
  }
  return zyb_log_result("set_x509_to_store", 0);
}

namespace {

// Writes a copy of the certificate into a store on the slot's engine under the container's key
// id. The store reads the certificate's public key: the copy is parsed now that the slot's engine
// serves the GOST algorithms (a key decoded earlier may be missing); the caller's certificate
// stays as it is. 0 or ZYB_ERR_FAILED.
int store_cert_copy(ENGINE *engine, const char *key_id, X509 *cert) {
  const platform::x509_ptr copy(X509_dup(cert));
  if (!copy) {
    zyb_error("X509_dup failed");
    return ZYB_ERR_FAILED;
  }
  const platform::kstore_ptr store(zyb_open_store(engine));
  if (!store) return ZYB_ERR_FAILED;
  if (set_x509_to_store(store.get(), key_id, copy.get()) != 0) {
    zyb_error("set_x509_to_store error");
    return ZYB_ERR_FAILED;
  }
  return 0;
}

}  // namespace

// Writes no result line of its own.
int zyb_set_x509(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, X509 *cert) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_set_x509", nullptr, [&] {
    if (container_id == nullptr || pin == nullptr || cert == nullptr) {
      zyb_error("Bad params");
      return ZYB_ERR_PARAM;
    }
    zyb_container_ctx ctx;
    ENGINE *engine = nullptr;
    if (int result = zyb_open_container(container_id, pin, &ctx, &engine)) return result;
    const int result = store_cert_copy(engine, ctx.key_id, cert);
    zyb_logout_if_asked(container_id, &ctx, engine);
    return result;
  });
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

namespace {

// Replaces the DER in *bio by its Base64 text with a terminator. 0 or the failing step's code.
int der_to_base64_bio(platform::bio_ptr *bio) {
  unsigned char *read = nullptr;
  size_t der_len = 0;
  if (int result = zyb_read_from_BIO(bio->get(), &read, &der_len)) return result;
  const zyb_buffer der(read);
  char *encoded = nullptr;
  size_t text_len = 0;
  if (int result = zyb_encode64(der.get(), der_len, &encoded, &text_len)) return result;
  const zyb_text text(encoded);
  bio->reset(BIO_new(BIO_s_mem()));
  if (!*bio) {
    zyb_error("BIO_new failed");
    return ZYB_ERR_FAILED;
  }
  if (BIO_write(bio->get(), text.get(), static_cast<int>(text_len + 1)) != static_cast<int>(text_len + 1)) {
    zyb_error("BIO_write failed");
    return ZYB_ERR_FAILED;
  }
  return 0;
}

// Hands out the text in buf[len] as wide text, without its trailing blanks and line ends.
int hand_out_wide(const unsigned char *buf, size_t len, unsigned char **out, int *out_len) {
  const zyb_text text(static_cast<char *>(zyb_mem_alloc(len + 1)));
  if (!text) return ZYB_ERR_MEMORY;
  if (len > 0) memcpy(text.get(), buf, len);
  text.get()[len] = '\0';
  uint32_t n = static_cast<uint32_t>(strlen(text.get()));
  zyb_rtrim(text.get(), " ", &n);
  zyb_rtrim(text.get(), "\n", &n);
  zyb_rtrim(text.get(), "\r", &n);
  zyb_wchar_t *wide = nullptr;
  if (int result = zyb_utf8_to_unicode(text.get(), &wide)) {
    zyb_error("to unicode failed [%d]", result);
    return result;
  }
  *out = reinterpret_cast<unsigned char *>(wide);
  *out_len = static_cast<int>(zyb_wcslen(wide));
  return 0;
}

}  // namespace

int zyb_info_x509(X509 *cert, int info_type, unsigned char **out, int *out_len) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_x509_info", [&] {
    if (cert == nullptr || out == nullptr || out_len == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    *out = nullptr;
    *out_len = 0;
    if (info_type < ZYB_X509_INFO_CERT_BASE64 || info_type > ZYB_X509_INFO_CERT_PEM) {
      zyb_error("bad info type");
      return ZYB_ERR_INPUT_TYPE;
    }
    zyb_debug("requested info type: %d", info_type);
    platform::bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
      zyb_error("BIO_new failed");
      return ZYB_ERR_FAILED;
    }
    zyb_debug("BIO_new(BIO_s_mem()) done");
    switch (info_type) {
      case ZYB_X509_INFO_CERT_BASE64:
      case ZYB_X509_INFO_CERT_DER:
        if (i2d_X509_bio(bio.get(), cert) != 1) {
          zyb_error("BIO_write failed");
          return ZYB_ERR_FAILED;
        }
        if (info_type == ZYB_X509_INFO_CERT_BASE64) {
          if (int result = der_to_base64_bio(&bio)) return result;
        }
        break;
      case ZYB_X509_INFO_CERT_PEM:
        if (PEM_write_bio_X509(bio.get(), cert) != 1) {
          zyb_error("BIO_write failed");
          return ZYB_ERR_FAILED;
        }
        break;
      default:
        if (int result = zyb_x509_text_to_bio(cert, info_type, bio.get())) return result;
        break;
    }
    unsigned char *read = nullptr;
    size_t len = 0;
    if (int result = zyb_read_from_BIO(bio.get(), &read, &len)) {
      zyb_error("read_from_BIO failed [%d]", result);
      return result;
    }
    zyb_buffer buf(read);
    if (len > INT_MAX) return ZYB_ERR_FAILED;
    if (info_type == ZYB_X509_INFO_CERT_BASE64 || info_type == ZYB_X509_INFO_CERT_DER) {
      *out = buf.release();
      *out_len = static_cast<int>(len);
      return 0;
    }
    if (info_type != ZYB_X509_INFO_CERT_PEM) return hand_out_wide(buf.get(), len, out, out_len);
    // The final line feed becomes the terminator.
    if (len == 0 || buf.get()[len - 1] != '\n') return ZYB_ERR_FAILED;
    buf.get()[len - 1] = '\0';
    *out = buf.release();
    *out_len = static_cast<int>(len - 1);
    return 0;
  });
}

int zyb_x509_text(X509 *cert, int info_type, zyb_wchar_t **out, int *len) {
  unsigned char *buf = nullptr;
  if (int result = zyb_info_x509(cert, info_type, &buf, len)) return result;
  *out = reinterpret_cast<zyb_wchar_t *>(buf);
  return 0;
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
  return zyb_entry<zyb_on_token_loss::report>("zyb_free_x509", [&] {
    if (cert == nullptr) {
      zyb_error("bad params");
      return ZYB_ERR_PARAM;
    }
    if (*cert != nullptr) X509_free(*cert);
    *cert = nullptr;
    return ZYB_OK;
  });
}
