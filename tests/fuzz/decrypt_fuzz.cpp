// Decryption of outside data: any enc_key (the IV and the key-transport blob that the engine
// unwraps on the token) and any ciphertext, given to zyb_decrypt in one call or to
// zyb_decrypt_init, zyb_decrypt_update (in pieces) and zyb_decrypt_final, with the fixed key of
// the token stand (token_fuzz.h). A decryption writes exactly as many bytes as the ciphertext
// has (the output buffers are exact, so a byte more is caught), an enc_key of 8 bytes or fewer is
// refused, and afterwards the slot holds no decryption: an update then fails.
//
// Input: byte 0 bit 0: init/update/final instead of the one call; byte 1: the update pieces' size
// minus one; bytes 2-3: the enc_key's length (big-endian, cut to what follows); then the enc_key,
// then the ciphertext.
#include <cstring>
#include <vector>

#include "token_fuzz.h"

namespace {

using fuzztoken::kContainer;
using fuzztoken::kPin;

std::vector<unsigned char> input(unsigned char mode, unsigned char piece, const std::vector<unsigned char> &enc_key,
                                 const std::vector<unsigned char> &data) {
  std::vector<unsigned char> in = {mode, piece, static_cast<unsigned char>(enc_key.size() >> 8),
                                   static_cast<unsigned char>(enc_key.size() & 0xFF)};
  in.insert(in.end(), enc_key.begin(), enc_key.end());
  in.insert(in.end(), data.begin(), data.end());
  return in;
}

// Seeds from real encryptions to the stand's own certificate.
void make_seeds() {
  const fuzztoken::Stand &s = fuzztoken::stand();
  const std::string hello = "The quick brown fox jumps over the lazy dog";
  std::vector<unsigned char> data(hello.begin(), hello.end());
  std::vector<unsigned char> cipher(data.size());
  size_t cipher_len = 0;
  fuzztoken::Out enc_key;
  FUZZ_CHECK(zyb_encrypt(kContainer, kPin, s.cert, data.data(), data.size(), cipher.data(), &cipher_len, &enc_key.data,
                         &enc_key.len) == ZYB_OK);
  const std::vector<unsigned char> key = enc_key.bytes();
  std::vector<unsigned char> plain(cipher.size());
  size_t plain_len = 0;
  FUZZ_CHECK(zyb_decrypt(kContainer, kPin, s.cert, cipher.data(), cipher.size(), key.data(), key.size(), plain.data(),
                         &plain_len) == ZYB_OK);
  FUZZ_CHECK(plain == data && plain_len == data.size());
  fuzztoken::write_seed("one_call", input(0, 0, key, cipher));
  fuzztoken::write_seed("chunks_of_5", input(1, 4, key, cipher));
  fuzztoken::write_seed("no_data", input(0, 0, key, {}));
  fuzztoken::write_seed("iv_only", input(1, 0, std::vector<unsigned char>(key.begin(), key.begin() + 8), cipher));
  fuzztoken::write_seed("one_blob_byte", input(0, 0, std::vector<unsigned char>(key.begin(), key.begin() + 9), cipher));
  fuzztoken::write_seed("blob_cut", input(0, 0, std::vector<unsigned char>(key.begin(), key.end() - 1), cipher));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzztoken::initialize(make_seeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  const bool pieces = (data[0] & 1) != 0;
  const size_t piece = size_t(data[1]) + 1;
  const size_t rest = size - 4;
  const size_t key_len = std::min<size_t>((size_t(data[2]) << 8) | data[3], rest);
  // Exact copies: a reader that runs past the end is caught.
  const std::vector<unsigned char> enc_key(data + 4, data + 4 + key_len);
  const std::vector<unsigned char> cipher(data + 4 + key_len, data + size);
  const unsigned char none = 0;
  const unsigned char *key_p = enc_key.empty() ? &none : enc_key.data();
  const unsigned char *in_p = cipher.empty() ? &none : cipher.data();
  X509 *cert = fuzztoken::stand().cert;

  int result;
  size_t out_len = 0;
  std::vector<unsigned char> out(cipher.size());
  unsigned char *out_p = out.empty() ? nullptr : out.data();
  if (!pieces) {
    size_t len = 12345;
    unsigned char spare = 0;
    result = zyb_decrypt(kContainer, kPin, cert, in_p, cipher.size(), key_p, enc_key.size(),
                         out_p != nullptr ? out_p : &spare, &len);
    if (result == ZYB_OK) out_len = len;
  } else {
    result = zyb_decrypt_init(kContainer, kPin, cert, key_p, static_cast<uint32_t>(enc_key.size()));
    for (size_t at = 0; result == ZYB_OK && at < cipher.size(); at += piece) {
      const size_t n = std::min(piece, cipher.size() - at);
      // Each piece into a buffer of its own size.
      std::vector<unsigned char> part(n);
      size_t len = 12345;
      result = zyb_decrypt_update(kContainer, cipher.data() + at, n, part.data(), &len);
      if (result == ZYB_OK) {
        FUZZ_CHECK(len == n);
        memcpy(out.data() + at, part.data(), n);
        out_len += len;
      }
    }
    if (result == ZYB_OK) {
      unsigned char tail[8];
      size_t len = 12345;
      result = zyb_decrypt_final(kContainer, tail, &len);
      if (result == ZYB_OK) {
        FUZZ_CHECK(len == 0);
      }
    } else {
      unsigned char tail[8];
      size_t len = 0;
      zyb_decrypt_final(kContainer, tail, &len);
    }
  }
  if (enc_key.size() <= 8) FUZZ_CHECK(result != ZYB_OK);
  if (result == ZYB_OK) FUZZ_CHECK(out_len == cipher.size());

  // Whatever happened, the slot holds no decryption any more.
  unsigned char byte = 0;
  size_t len = 0;
  FUZZ_CHECK(zyb_decrypt_update(kContainer, &byte, 1, &byte, &len) == ZYB_ERR_FAILED);
  return 0;
}
