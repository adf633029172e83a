// Conversions between the interface's wide strings (UTF-16, native byte order) and narrow text
// in a code page, big-endian UTF-16 for request subjects, and the content bytes of ASN.1 string
// values.
#include <openssl/crypto.h>

#include <string>

#include "platform/codepage.h"
#include "zyb_internal.h"

// Gives 0 for a null pointer, so callers may take the length before they check the pointer.
size_t zyb_wcslen(const zyb_wchar_t *text) { return text != nullptr ? platform::utf16_length(text) : 0; }

int wchar_str2utf16be(const zyb_wchar_t *text, unsigned char *out, int size) {
  zyb_debug("func: wchar_str2utf16be");
  size_t n = zyb_wcslen(text);
  // The output needs room for two bytes per unit: with size 4, a text of 2 units fits and one of 3
  // is rejected. No terminator is written here.
  if (text == nullptr || out == nullptr || size < 1 || n > static_cast<size_t>(size) / 2) {
    zyb_error("bad input");
    zyb_debug("wchar_str2utf16be result -1");
    return -1;
  }
  for (size_t i = 0; i < n; ++i) {
    // High byte first: the unit 0x0416 becomes the bytes 04 16.
    out[2 * i] = static_cast<unsigned char>(text[i] >> 8);
    out[2 * i + 1] = static_cast<unsigned char>(text[i] & 0xFF);
  }
  int result = static_cast<int>(2 * n);
  zyb_debug("wchar_str2utf16be result %d", result);
  return result;
}

int utf16be2wchar_str(const unsigned char *in, int in_len, zyb_wchar_t *out) {
  zyb_debug("func: utf16be2wchar_str");
  if (in == nullptr || out == nullptr || in_len < 1) {
    zyb_error("bad input");
    zyb_debug("utf16be2wchar_str result -1");
    return -1;
  }
  // An odd trailing byte is ignored. out must hold in_len / 2 + 1 units, the last one for the
  // terminator.
  int units = in_len / 2;
  for (int i = 0; i < units; ++i) out[i] = static_cast<zyb_wchar_t>((in[2 * i] << 8) | in[2 * i + 1]);
  out[units] = 0;
  // Counts bytes only up to the first zero unit, so a zero pair inside the input shortens the
  // result.
  int result = static_cast<int>(2 * zyb_wcslen(out));
  zyb_debug("utf16be2wchar_str result %d", result);
  return result;
}

int zyb_convert_to_unicode(const char *text, uint32_t code_page, zyb_wchar_t **out) {
  if (out == nullptr) return ZYB_ERR_PARAM;
  if (text == nullptr) return ZYB_ERR_ENCODING;
  // The text is treated as big-endian UTF-16 ending at the first pair of zero bytes, not at a
  // single NUL.
  if (code_page == CP_UTF16BE) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t units = 0;
    while (bytes[2 * units] != 0 || bytes[2 * units + 1] != 0) ++units;
    if (units > static_cast<size_t>(INT32_MAX / 2)) return ZYB_ERR_ENCODING;
    zyb_wchar_t *wide = static_cast<zyb_wchar_t *>(zyb_mem_calloc(units + 1, sizeof(zyb_wchar_t)));
    if (wide == nullptr) return ZYB_ERR_MEMORY;
    // An empty UTF-16BE text gives in_len 0, which utf16be2wchar_str rejects, so it ends in
    // ZYB_ERR_ENCODING.
    if (utf16be2wchar_str(bytes, static_cast<int>(2 * units), wide) < 1) {
      zyb_mem_free(wide);
      return ZYB_ERR_ENCODING;
    }
    *out = wide;
    return 0;
  }
  std::u16string converted;
  if (!platform::narrow_to_utf16(text, strlen(text), code_page, converted)) {
    zyb_error("Failed to obtain utf8 string length");
    return ZYB_ERR_ENCODING;
  }
  // calloc zero-fills, so the unit after the copied text is the terminator.
  zyb_wchar_t *wide = static_cast<zyb_wchar_t *>(zyb_mem_calloc(converted.size() + 1, sizeof(zyb_wchar_t)));
  if (wide == nullptr) {
    zyb_error("Failed to allocate unicode string");
    return ZYB_ERR_MEMORY;
  }
  memcpy(wide, converted.data(), converted.size() * sizeof(zyb_wchar_t));
  *out = wide;
  return 0;
}

int zyb_convert_from_unicode(const zyb_wchar_t *text, uint32_t code_page, char **out) {
  if (out == nullptr) return ZYB_ERR_PARAM;
  if (text == nullptr) return ZYB_ERR_ENCODING;
  size_t n = zyb_wcslen(text);
  if (code_page == CP_UTF16BE) {
    // Keeps 2 * (n + 1) within an int, so the size passed to wchar_str2utf16be cannot overflow.
    if (n > static_cast<size_t>(INT32_MAX / 2 - 1)) return ZYB_ERR_ENCODING;
    // One zero unit more than the text needs: wchar_str2utf16be writes no terminator, so the last
    // two zero bytes end the string.
    unsigned char *bytes = static_cast<unsigned char *>(zyb_mem_calloc(2 * (n + 1), 1));
    if (bytes == nullptr) return ZYB_ERR_MEMORY;
    if (wchar_str2utf16be(text, bytes, static_cast<int>(2 * n)) < 1) {
      zyb_mem_free(bytes);
      return ZYB_ERR_ENCODING;
    }
    *out = reinterpret_cast<char *>(bytes);
    return 0;
  }
  // The text may be a PIN: convert in one buffer of the final capacity and wipe it afterwards.
  std::string converted;
  // One UTF-16 unit gives at most three UTF-8 bytes, and a surrogate pair gives four. The
  // conversion therefore never grows the buffer and leaves no earlier copy of the PIN behind.
  converted.reserve(3 * n + 1);
  bool ok = platform::utf16_to_narrow(text, n, code_page, converted);
  char *narrow = ok ? static_cast<char *>(zyb_mem_calloc(converted.size() + 1, 1)) : nullptr;
  if (narrow != nullptr) memcpy(narrow, converted.data(), converted.size());
  // The wipe comes before the error checks, so the converted text is erased on every path, failed
  // ones included.
  OPENSSL_cleanse(&converted[0], converted.size());
  if (!ok) {
    zyb_error("Failed to obtain utf8 string length");
    return ZYB_ERR_ENCODING;
  }
  if (narrow == nullptr) {
    zyb_error("Failed to allocate unicode string");
    return ZYB_ERR_MEMORY;
  }
  *out = narrow;
  return 0;
}

int zyb_cp1251_to_unicode(const char *text, zyb_wchar_t **out) { return zyb_convert_to_unicode(text, CP_1251, out); }
int zyb_utf8_to_unicode(const char *text, zyb_wchar_t **out) { return zyb_convert_to_unicode(text, CP_UTF8, out); }
int zyb_unicode_to_cp1251(const zyb_wchar_t *text, char **out) { return zyb_convert_from_unicode(text, CP_1251, out); }
int zyb_unicode_to_utf8(const zyb_wchar_t *text, char **out) { return zyb_convert_from_unicode(text, CP_UTF8, out); }

namespace {

int asn1_result(int result) {
  zyb_debug("convert_wchar_to_ASN1_format result [%d]", result);
  return result;
}

// Copies a converted value into out[size]; -1 when it does not fit.
int copy_content(const void *content, size_t len, unsigned char *out, int size) {
  // A value that does not fit leaves out untouched.
  if (len > static_cast<size_t>(size)) return asn1_result(-1);
  memcpy(out, content, len);
  return asn1_result(static_cast<int>(len));
}

}  // namespace

int convert_wchar_to_ASN1_format(const zyb_wchar_t *value, unsigned char *format, unsigned char *out, int size) {
  zyb_debug("func: convert_wchar_to_ASN1_format");
  if (value == nullptr || format == nullptr || out == nullptr || size < 1) {
    zyb_error("bad input");
    return asn1_result(-1);
  }
  // Any unknown tag is rewritten through format, so the caller learns that the value was encoded
  // as a BMPString.
  switch (*format) {
    case ZYB_OCTET_STRING:
    case ZYB_UTF8STRING:
    case ZYB_NUMERICSTRING:
    case ZYB_PRINTABLESTRING:
    case ZYB_IA5STRING:
    case ZYB_BMPSTRING:
      break;
    default:
      zyb_debug("to_format is unknown -> set to ZYB_BMPSTRING");
      *format = ZYB_BMPSTRING;
  }
  size_t n = zyb_wcslen(value);
  char *converted = nullptr;
  int result;
  switch (*format) {
    case ZYB_UTF8STRING:
      if (zyb_unicode_to_utf8(value, &converted) != 0) {
        zyb_error("zyb_unicode_to_utf8 failed");
        return asn1_result(-1);
      }
      result = copy_content(converted, strlen(converted), out, size);
      break;
    case ZYB_BMPSTRING:
      if (zyb_convert_from_unicode(value, CP_UTF16BE, &converted) != 0) {
        zyb_error("zyb_convert_from_unicode for CP_UTF16BE failed");
        return asn1_result(-1);
      }
      // Copies only the 2 * n text bytes, leaving out the terminator pair: "Ab" becomes 00 41 00
      // 62, four bytes.
      result = copy_content(converted, 2 * n, out, size);
      break;
    case ZYB_OCTET_STRING: {
      zyb_debug("to_format is ZYB_OCTET_STRING -> leave the data");
      // The whole value: two bytes per character, low byte first.
      if (n > static_cast<size_t>(size) / 2) return asn1_result(-1);
      // Low byte first, the reverse of BMPString: 'A' (0x0041) becomes 41 00.
      for (size_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<unsigned char>(value[i] & 0xFF);
        out[2 * i + 1] = static_cast<unsigned char>(value[i] >> 8);
      }
      // Returns before the final free, which is not needed because this case never allocates
      // converted.
      return asn1_result(static_cast<int>(2 * n));
    }
    // These three tags get the same code page 1251 bytes, with no check of the characters each
    // type allows.
    default:  // NumericString, PrintableString, IA5String: code page 1251
      if (zyb_unicode_to_cp1251(value, &converted) != 0) {
        zyb_error("zyb_unicode_to_cp1251 failed");
        return asn1_result(-1);
      }
      result = copy_content(converted, strlen(converted), out, size);
      break;
  }
  // Only the cases that break out of the switch reach this line, and each of them holds a buffer
  // that the conversion allocated.
  zyb_mem_free(converted);
  return result;
}
