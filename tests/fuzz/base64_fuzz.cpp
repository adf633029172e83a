// Base64 without line breaks: zyb_decode64 on any text (no terminating NUL: the input is exactly
// as long as given) and zyb_encode64 on any bytes. Encoding then decoding gives the bytes back;
// whatever decodes, encodes and decodes again to the same bytes.
#include <cstring>
#include <vector>

#include "core_fuzz.h"

namespace {

std::vector<unsigned char> decode(const char *text, size_t len, int *result) {
  unsigned char *out = nullptr;
  size_t out_len = 0;
  *result = zyb_decode64(text, len, &out, &out_len);
  std::vector<unsigned char> bytes;
  if (*result == ZYB_OK) {
    // The buffer holds at least as many bytes as Base64 characters were kept (<= len).
    FUZZ_CHECK(out_len <= len);
    if (out_len > 0) bytes.assign(out, out + out_len);
    zyb_free(reinterpret_cast<void **>(&out));
  }
  FUZZ_CHECK(out == nullptr);
  return bytes;
}

std::string encode(const unsigned char *data, size_t len) {
  char *text = nullptr;
  size_t text_len = 0;
  FUZZ_CHECK(zyb_encode64(data, len, &text, &text_len) == ZYB_OK);
  FUZZ_CHECK(text_len == 4 * ((len + 2) / 3));
  FUZZ_CHECK(strlen(text) == text_len);
  std::string out(text, text_len);
  FUZZ_CHECK(out.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
             std::string::npos);
  zyb_free(reinterpret_cast<void **>(&text));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzcommon::quiet_core_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    unsigned char *out = nullptr;
    size_t out_len = 0;
    FUZZ_CHECK(zyb_decode64("", 0, &out, &out_len) == ZYB_ERR_PARAM);
    return 0;
  }
  // Any bytes round-trip.
  const std::string text = encode(data, size);
  int result = 0;
  const std::vector<unsigned char> back = decode(text.data(), text.size(), &result);
  FUZZ_CHECK(result == ZYB_OK);
  FUZZ_CHECK(back == std::vector<unsigned char>(data, data + size));

  // The input as text: decoded or refused, never read past its end.
  std::vector<char> copy(data, data + size);
  const std::vector<unsigned char> decoded = decode(copy.data(), copy.size(), &result);
  FUZZ_CHECK(result == ZYB_OK || result == ZYB_ERR_BASE64);
  if (result == ZYB_OK && !decoded.empty()) {
    const std::string again = encode(decoded.data(), decoded.size());
    FUZZ_CHECK(decode(again.data(), again.size(), &result) == decoded);
  }
  return 0;
}
