// Certificate loading and printing: zyb_load_x509_from_data in each format (automatic, DER,
// Base64, PEM and an unknown one) on any bytes, then every field of zyb_info_x509 of what loaded
// (names in every string type, serial numbers, times, extensions, the encodings).
//
// Input: byte 0 picks the format (value modulo 5, 4 being no format); the rest is the data.
#include <cstring>

#include "core_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzcommon::quiet_core_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int format = data[0] % 5;
  // An exact copy: a reader that runs past the end of the data is caught.
  const size_t len = size - 1;
  unsigned char *bytes = static_cast<unsigned char *>(malloc(len > 0 ? len : 1));
  if (len > 0) memcpy(bytes, data + 1, len);
  X509 *cert = nullptr;
  const int result = zyb_load_x509_from_data(bytes, len, format, &cert);
  free(bytes);
  if (len == 0) FUZZ_CHECK(result == ZYB_ERR_PARAM);
  if (format == 4 && len > 0) FUZZ_CHECK(result == ZYB_ERR_FORMAT);
  if (result != ZYB_OK) {
    FUZZ_CHECK(cert == nullptr);
    return 0;
  }
  FUZZ_CHECK(cert != nullptr);
  for (int type = 0; type <= 11; ++type) {
    unsigned char *out = nullptr;
    int out_len = -1;
    const int info = zyb_info_x509(cert, type, &out, &out_len);
    if (type < ZYB_X509_INFO_CERT_BASE64 || type > ZYB_X509_INFO_CERT_PEM) {
      FUZZ_CHECK(info == ZYB_ERR_INPUT_TYPE && out == nullptr);
      continue;
    }
    if (info != ZYB_OK) {
      FUZZ_CHECK(out == nullptr && out_len == 0);
      continue;
    }
    FUZZ_CHECK(out_len >= 0);
    if (type == ZYB_X509_INFO_CERT_BASE64) {
      FUZZ_CHECK(out_len >= 1 && out[out_len - 1] == '\0' &&
                 strlen(reinterpret_cast<char *>(out)) + 1 == size_t(out_len));
    } else if (type == ZYB_X509_INFO_CERT_PEM) {
      FUZZ_CHECK(strlen(reinterpret_cast<char *>(out)) == size_t(out_len));
    } else if (type != ZYB_X509_INFO_CERT_DER) {
      // Wide texts: out_len characters and a terminating zero.
      FUZZ_CHECK(zyb_wcslen(reinterpret_cast<zyb_wchar_t *>(out)) == size_t(out_len));
    }
    zyb_free(reinterpret_cast<void **>(&out));
  }
  FUZZ_CHECK(zyb_free_x509(&cert) == ZYB_OK && cert == nullptr);
  return 0;
}
