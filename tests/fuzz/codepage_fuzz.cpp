// Code-page conversions of the core library: narrow text in code page 1251, UTF-8, big-endian
// UTF-16 (65090) or a code page that goes through iconv (866) to wide text and back, any wide
// text (lone surrogates included) to each of them, and the content bytes of certificate-request
// subject values (convert_wchar_to_ASN1_format) into a buffer of a given size.
//
// Input: byte 0 picks the code page, byte 1 the ASN.1 string format, byte 2 the size of the
// output buffer of the ASN.1 content; the rest is the text.
#include <cstring>
#include <string>
#include <vector>

#include "core_fuzz.h"

namespace {

const uint32_t kCodePages[] = {CP_1251, CP_UTF8, CP_UTF16BE, 866};

std::u16string wide_text(const zyb_wchar_t *w) {
  std::u16string s;
  for (; *w != 0; ++w) s.push_back(*w);
  return s;
}

// narrow -> wide -> narrow (and wide again for UTF-8).
void narrow_round_trip(const std::vector<uint8_t> &payload, uint32_t cp) {
  // Three zero bytes end the text for every code page, UTF-16 with its 16-bit zero included.
  std::vector<char> narrow(payload.begin(), payload.end());
  narrow.insert(narrow.end(), {0, 0, 0});
  zyb_wchar_t *wide = nullptr;
  const int result = zyb_convert_to_unicode(narrow.data(), cp, &wide);
  if (cp == CP_UTF16BE) {
    size_t units = 0;
    while (narrow[2 * units] != 0 || narrow[2 * units + 1] != 0) ++units;
    if (units == 0) {
      FUZZ_CHECK(result == ZYB_ERR_ENCODING && wide == nullptr);
      return;
    }
    FUZZ_CHECK(result == ZYB_OK);
    FUZZ_CHECK(zyb_wcslen(wide) <= units);
  } else {
    FUZZ_CHECK(result == ZYB_OK);
  }
  char *back = nullptr;
  const size_t n = zyb_wcslen(wide);
  const int back_result = zyb_convert_from_unicode(wide, cp, &back);
  if (cp == CP_UTF16BE && n == 0) {
    FUZZ_CHECK(back_result == ZYB_ERR_ENCODING);
  } else {
    FUZZ_CHECK(back_result == ZYB_OK);
    if (cp == CP_1251) {
      // Every byte of code page 1251 survives the round trip.
      FUZZ_CHECK(strcmp(back, narrow.data()) == 0);
    } else if (cp == CP_UTF16BE) {
      FUZZ_CHECK(memcmp(back, narrow.data(), 2 * n) == 0);
      FUZZ_CHECK(back[2 * n] == 0 && back[2 * n + 1] == 0);
    } else if (cp == CP_UTF8) {
      // Decoded UTF-8 holds no lone surrogate, so it encodes and decodes to the same text.
      zyb_wchar_t *again = nullptr;
      FUZZ_CHECK(zyb_utf8_to_unicode(back, &again) == ZYB_OK);
      FUZZ_CHECK(wide_text(again) == wide_text(wide));
      zyb_free(reinterpret_cast<void **>(&again));
    }
  }
  zyb_free(reinterpret_cast<void **>(&back));
  zyb_free(reinterpret_cast<void **>(&wide));
}

// Any wide text -> narrow; then the ASN.1 content bytes of a subject value.
void wide_to_narrow(const std::vector<uint8_t> &payload, uint32_t cp, uint8_t format, uint8_t out_size) {
  std::vector<zyb_wchar_t> wide(payload.size() / 2 + 1, 0);
  if (!payload.empty()) memcpy(wide.data(), payload.data(), payload.size() / 2 * 2);
  const size_t n = zyb_wcslen(wide.data());
  char *narrow = nullptr;
  const int result = zyb_convert_from_unicode(wide.data(), cp, &narrow);
  if (cp == CP_UTF16BE && n == 0) {
    FUZZ_CHECK(result == ZYB_ERR_ENCODING && narrow == nullptr);
  } else {
    FUZZ_CHECK(result == ZYB_OK);
    // One byte per character at most in code page 1251, three per UTF-16 unit in UTF-8.
    if (cp == CP_1251) FUZZ_CHECK(strlen(narrow) <= n);
    if (cp == CP_UTF8) FUZZ_CHECK(strlen(narrow) <= 3 * n);
    zyb_free(reinterpret_cast<void **>(&narrow));
  }

  std::vector<unsigned char> out(out_size > 0 ? out_size : 1);
  unsigned char fmt = format;
  const int written = convert_wchar_to_ASN1_format(wide.data(), &fmt, out.data(), out_size);
  FUZZ_CHECK(written <= static_cast<int>(out_size));
  if (out_size == 0) {
    // Refused before anything else: the format stays as given.
    FUZZ_CHECK(written == -1 && fmt == format);
  } else {
    // An unknown format has become BMPString.
    FUZZ_CHECK(fmt == 4 || fmt == 12 || fmt == 18 || fmt == 19 || fmt == 22 || fmt == 30);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzcommon::quiet_core_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const uint32_t cp = kCodePages[data[0] % (sizeof(kCodePages) / sizeof(kCodePages[0]))];
  const std::vector<uint8_t> payload(data + 3, data + size);
  narrow_round_trip(payload, cp);
  wide_to_narrow(payload, cp, data[1], data[2]);
  return 0;
}
