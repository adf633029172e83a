// Verification of outside signatures: any signature (bare GOST R 34.10-2001, plain or reversed,
// or the DER of a CMS SignedData, attached or detached) and any data in memory, given to
// zyb_verify on the slot of the token stand (token_fuzz.h), with the stand's certificate or none.
// The argument checks answer as documented (a simple type needs a certificate and data, a CMS
// type refuses digests as data), and a simple signature that verifies also verifies reversed.
//
// Input: byte 0 bits 0-1: the signature type minus one; bits 2-4: the data type (5, a file name,
// is not tried: 6 instead); bit 5: no certificate; bit 6: no data. Bytes 1-2: the signature's
// length (big-endian, cut to what follows); then the signature, then the data.
#include <algorithm>
#include <cstring>
#include <vector>

#include "token_fuzz.h"

namespace {

using fuzztoken::kContainer;
using fuzztoken::kPin;

std::vector<unsigned char> input(unsigned char flags, const std::vector<unsigned char> &sig,
                                 const std::vector<unsigned char> &data) {
  std::vector<unsigned char> in = {flags, static_cast<unsigned char>(sig.size() >> 8),
                                   static_cast<unsigned char>(sig.size() & 0xFF)};
  in.insert(in.end(), sig.begin(), sig.end());
  in.insert(in.end(), data.begin(), data.end());
  return in;
}

unsigned char flags(int signature_type, int data_type) {
  return static_cast<unsigned char>((signature_type - 1) | (data_type << 2));
}

std::vector<unsigned char> sign(const std::vector<unsigned char> &data, int data_type, int signature_type) {
  fuzztoken::Out out;
  FUZZ_CHECK(zyb_sign(kContainer, kPin, data.data(), data.size(), data_type, ZYB_HASH_TYPE_CRYPTOPRO, nullptr, 0, 0,
                      signature_type, &out.data, &out.len) == ZYB_OK);
  return out.bytes();
}

// Seeds from real signatures of the stand's key.
void make_seeds() {
  const std::string text = "Signed by the fuzz stand";
  const std::vector<unsigned char> data(text.begin(), text.end());
  fuzztoken::write_seed("simple_raw",
                        input(flags(ZYB_SIGN_SIMPLE, ZYB_DATA_RAW), sign(data, ZYB_DATA_RAW, ZYB_SIGN_SIMPLE), data));
  fuzztoken::write_seed("reversed_raw", input(flags(ZYB_SIGN_SIMPLE_REVERSED, ZYB_DATA_RAW),
                                              sign(data, ZYB_DATA_RAW, ZYB_SIGN_SIMPLE_REVERSED), data));
  fuzztoken::Out digest;
  FUZZ_CHECK(zyb_hash(kContainer, data.data(), data.size(), 0, &digest.data, &digest.len) == ZYB_OK);
  fuzztoken::write_seed("simple_hash", input(flags(ZYB_SIGN_SIMPLE, ZYB_DATA_HASH),
                                             sign(digest.bytes(), ZYB_DATA_HASH, ZYB_SIGN_SIMPLE), digest.bytes()));
  char *b64 = nullptr;
  size_t b64_len = 0;
  FUZZ_CHECK(zyb_encode64(data.data(), data.size(), &b64, &b64_len) == ZYB_OK);
  const std::vector<unsigned char> text64(b64, b64 + b64_len);
  zyb_free(reinterpret_cast<void **>(&b64));
  fuzztoken::write_seed("simple_base64", input(flags(ZYB_SIGN_SIMPLE, ZYB_DATA_BASE64),
                                               sign(data, ZYB_DATA_RAW, ZYB_SIGN_SIMPLE), text64));
  fuzztoken::write_seed("cms_attached", input(flags(ZYB_SIGN_CMS_ATTACHED, ZYB_DATA_RAW) | 0x60,
                                              sign(data, ZYB_DATA_RAW, ZYB_SIGN_CMS_ATTACHED), {}));
  fuzztoken::write_seed("cms_detached", input(flags(ZYB_SIGN_CMS_DETACHED, ZYB_DATA_RAW) | 0x20,
                                              sign(data, ZYB_DATA_RAW, ZYB_SIGN_CMS_DETACHED), data));
  fuzztoken::write_seed("cms_detached_base64", input(flags(ZYB_SIGN_CMS_DETACHED, ZYB_DATA_BASE64),
                                                     sign(data, ZYB_DATA_RAW, ZYB_SIGN_CMS_DETACHED), text64));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzztoken::initialize(make_seeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const int signature_type = 1 + (data[0] & 3);
  int data_type = (data[0] >> 2) & 7;
  if (data_type == ZYB_DATA_FILE) data_type = 6;
  X509 *cert = (data[0] & 0x20) != 0 ? nullptr : fuzztoken::stand().cert;
  const bool no_data = (data[0] & 0x40) != 0;
  const size_t rest = size - 3;
  const size_t sig_len = std::min<size_t>((size_t(data[1]) << 8) | data[2], rest);
  // Exact copies: a reader that runs past the end is caught.
  const std::vector<unsigned char> sig(data + 3, data + 3 + sig_len);
  const std::vector<unsigned char> msg(data + 3 + sig_len, data + size);
  const unsigned char none = 0;
  const unsigned char *sig_p = sig.empty() ? &none : sig.data();
  const unsigned char *msg_p = no_data ? nullptr : msg.empty() ? &none : msg.data();
  const size_t msg_len = no_data ? 0 : msg.size();

  const int result = zyb_verify(kContainer, sig_p, sig.size(), signature_type, msg_p, msg_len, data_type, cert);
  const bool cms = signature_type == ZYB_SIGN_CMS_ATTACHED || signature_type == ZYB_SIGN_CMS_DETACHED;
  if ((msg_p == nullptr || msg_len == 0) && signature_type != ZYB_SIGN_CMS_ATTACHED) {
    FUZZ_CHECK(result == ZYB_ERR_PARAM);
  } else if (cert == nullptr && !cms) {
    FUZZ_CHECK(result == ZYB_ERR_PARAM);
  } else if (data_type < ZYB_DATA_RAW || data_type > ZYB_DATA_FILE) {
    FUZZ_CHECK(result == ZYB_ERR_INPUT_TYPE);
  } else if (cms && (data_type == ZYB_DATA_HASH || data_type == ZYB_DATA_HASH_BASE64)) {
    FUZZ_CHECK(result == ZYB_ERR_SIGN_TYPE);
  }
  if (result == ZYB_OK && !cms) {
    // The same signature, reversed, verifies as the other simple type.
    std::vector<unsigned char> reversed(sig.rbegin(), sig.rend());
    const int other = signature_type == ZYB_SIGN_SIMPLE ? ZYB_SIGN_SIMPLE_REVERSED : ZYB_SIGN_SIMPLE;
    FUZZ_CHECK(zyb_verify(kContainer, reversed.data(), reversed.size(), other, msg_p, msg_len, data_type, cert) ==
               ZYB_OK);
  }
  return 0;
}
