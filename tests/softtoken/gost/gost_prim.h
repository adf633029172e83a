// GOST primitives of the software token: GOST 28147-89 (cipher, CFB with CryptoPro key meshing,
// MAC, key wrap, CryptoPro key diversification), GOST R 34.11-94 and GOST R 34.10-2001 with VKO.
// Written from the standards (RFC 5830, 5831, 5832, 4357) on OpenSSL's generic BN/EC_GROUP; the
// gost engine for OpenSSL is never loaded into a process that uses these.
//
// Byte orders follow the PKCS#11 GOST mechanisms and what the gost engine for OpenSSL produces
// and accepts; each one below is checked against `openssl ... -engine gost` by the tests:
//  - GOST R 34.10-2001 private key: 32 bytes little-endian (PKCS#11 CKA_VALUE of a private key;
//    the engine's PKCS#8 file holds the same 32 bytes in its privateKey OCTET STRING).
//  - public key: 64 bytes, X then Y, each 32 bytes little-endian (PKCS#11 CKA_VALUE of a public
//  key;
//    the content of the OCTET STRING in a certificate's SubjectPublicKeyInfo).
//  - digest given to sign/verify: the 32-byte GOST R 34.11-94 output as it comes from the hash,
//    read as a little-endian number e.
//  - signature: 64 bytes s||r, each 32 bytes big-endian: what `openssl dgst -engine gost -sign`
//    writes and `-verify` accepts.
//  - UKM (VKO, key wrap, diversification): 8 bytes; VKO reads them as a little-endian number, key
//    wrap uses them as the MAC's IV, diversification takes its bits from byte 0 on.
//  - KEK from VKO: the 32 GOST R 34.11-94 output bytes, as `openssl pkeyutl -derive` writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gostprim {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// GOST 28147-89

// A substitution box: 8 rows of 16 nibbles, row k substitutes the k-th 4-bit group counted from
// the least significant one (the order of RFC 4357's tables, K1 first).
struct SBox {
  uint8_t k[8][16];
};

// Parameter sets by OID text: "1.2.643.2.2.31.0" (test), "1.2.643.2.2.31.1" (CryptoPro A, the
// default), "1.2.643.2.2.31.2" (B), "1.2.643.2.2.31.3" (C), "1.2.643.2.2.31.4" (D); plus
// "1.2.643.2.2.30.0" (the test S-box of GOST R 34.11-94, same as the cipher test set) and
// "1.2.643.2.2.30.1" (the CryptoPro S-box of GOST R 34.11-94). NULL for an unknown OID.
const SBox *sbox_by_oid(const std::string &oid);
// The cipher's test set 1.2.643.2.2.31.0 is NOT the hash's test S-box 1.2.643.2.2.30.0: they are
// two different tables (RFC 4357; the gost engine agrees). sbox_test() is the hash's one.
// Also known: "1.2.643.7.1.2.5.1.1" (id-tc26-gost-28147-param-Z, the GOST R 34.12-2015 Magma
// S-box; the default of `openssl enc -engine gost -gost89` in engine 3.x unless CRYPT_PARAMS is
// set).
const SBox &sbox_cryptopro_a();     // 1.2.643.2.2.31.1
const SBox &sbox_test();            // 1.2.643.2.2.30.0 (GOST R 34.11-94 test parameters)
const SBox &sbox_hash_cryptopro();  // 1.2.643.2.2.30.1
const SBox &sbox_cipher_test();     // 1.2.643.2.2.31.0 (GOST 28147-89 test parameters)

struct SBoxTable;  // the S-box expanded for word-wise rounds (gost89_round.h)

// Key schedule of one 256-bit key (little-endian 32-bit words, as RFC 5830 / the gost engine).
class Gost89 {
 public:
  Gost89(const uint8_t key[32], const SBox &sbox);
  void set_key(const uint8_t key[32]);
  // One 64-bit block in the byte order of the gost engine (little-endian halves).
  void encrypt_block(const uint8_t in[8], uint8_t out[8]) const;
  void decrypt_block(const uint8_t in[8], uint8_t out[8]) const;
  // The 16-round MAC transformation on one block (used by the MAC).
  void mac_block(uint8_t state[8], const uint8_t block[8]) const;
  const SBox &sbox() const { return *sbox_; }
  // Current key bytes (changes with key meshing).
  void key_bytes(uint8_t out[32]) const;

 private:
  uint32_t k_[8];
  const SBox *sbox_;
  std::shared_ptr<const SBoxTable> table_;
};

// CFB-64 with optional CryptoPro key meshing (RFC 4357 section 2.3.2: after every 1024 bytes the
// key and the IV are meshed). Streams across update calls with any lengths; the output has the
// input's length; `in` and `out` may be the same buffer. With meshing this is the engine's
// "gost89" cipher (`openssl enc -engine gost -gost89`; the engine meshes with every S-box).
class Gost89Cfb {
 public:
  Gost89Cfb(const uint8_t key[32], const SBox &sbox, const uint8_t iv[8], bool encrypt,
            bool key_meshing = true);
  void update(const uint8_t *in, size_t len, uint8_t *out);

 private:
  Gost89 cipher_;
  bool encrypt_;
  bool meshing_;
  uint8_t iv_[8];         // feedback register
  uint8_t gamma_[8];      // current keystream block
  size_t used_ = 8;       // bytes of gamma_ consumed
  size_t processed_ = 0;  // bytes since the last key meshing
};

// Counter mode (RFC 5830 "gamming") with CryptoPro key meshing: the IV is encrypted once, then
// each keystream block encrypts the counter after adding 0x01010101 to its low half (mod 2^32)
// and 0x01010104 to its high half (mod 2^32 - 1); before the keystream block that follows each
// 1024 bytes the key is meshed and the counter encrypted under the new key. This is the gost
// engine's "gost89-cnt" (`openssl enc -engine gost -gost89-cnt`, which always uses CryptoPro A).
// Streams across update calls with any lengths; `in` and `out` may be the same buffer.
class Gost89Cnt {
 public:
  Gost89Cnt(const uint8_t key[32], const SBox &sbox, const uint8_t iv[8]);
  void update(const uint8_t *in, size_t len, uint8_t *out);

 private:
  Gost89 cipher_;
  uint8_t counter_[8];
  uint8_t gamma_[8];
  size_t used_ = 8;       // bytes of gamma_ consumed
  size_t processed_ = 0;  // bytes since the last key meshing (0 only before the first block)
};

// GOST 28147-89 MAC (imitovstavka) with a 4-byte result, the form of `openssl dgst -mac gost-mac`
// (zero IV; data padded with zero bytes to a full block; data of 1..8 bytes gets a zero block
// appended, so at least two blocks are always processed; empty data gives the IV's first 4 bytes,
// 00000000 with the zero IV). The result is the first 4 bytes of the final state (the low half,
// N1, little-endian). CryptoPro key meshing (key only, the state is kept) before each block that
// follows 1024 bytes, like the engine's "gost-mac", which always uses CryptoPro A.
class Gost89Mac {
 public:
  Gost89Mac(const uint8_t key[32], const SBox &sbox, const uint8_t iv[8] = nullptr);
  void update(const uint8_t *data, size_t len);
  // Writes 4 bytes.
  void final(uint8_t out[4]);

 private:
  Gost89 cipher_;
  uint8_t state_[8];
  uint8_t partial_[8];
  size_t partial_len_ = 0;
  size_t blocks_ = 0;
  size_t processed_ = 0;
};

// RFC 4357 section 6.5: CryptoPro KEK diversification of `kek` with an 8-byte UKM.
void cryptopro_key_diversify(const uint8_t kek[32], const uint8_t ukm[8], const SBox &sbox,
                             uint8_t out[32]);

// RFC 4357 section 6.1 GOST 28147-89 key wrap: 32-byte CEK encrypted in ECB mode followed by the
// 4-byte MAC of the CEK under the KEK with UKM as IV. `wrapped` receives 36 bytes. With
// `diversify` the KEK is first diversified with the UKM (section 6.3, CryptoPro key wrap).
void key_wrap(const uint8_t kek[32], const uint8_t ukm[8], const uint8_t cek[32], const SBox &sbox,
              bool diversify, uint8_t wrapped[36]);
// Inverse of key_wrap; false when the MAC does not match (then `cek` is left untouched).
bool key_unwrap(const uint8_t kek[32], const uint8_t ukm[8], const uint8_t wrapped[36],
                const SBox &sbox, bool diversify, uint8_t cek[32]);

// ---------------------------------------------------------------------------------------------
// GOST R 34.11-94

// Hash with the S-box of a parameter set: sbox_hash_cryptopro() for 1.2.643.2.2.30.1 (the
// default of the token), sbox_test() for 1.2.643.2.2.30.0. Output is the 32 bytes that
// `openssl dgst -engine gost -md_gost94` prints (same byte order). The empty message is hashed as
// one zero block, as the standard and the engine do (some published "" vectors skip that block).
class Gost94Hash {
 public:
  explicit Gost94Hash(const SBox &sbox = sbox_hash_cryptopro());
  void update(const uint8_t *data, size_t len);
  void final(uint8_t out[32]);  // the object must be reset() before reuse
  void reset();

 private:
  void consume(const uint8_t block[32]);  // one block that more data follows
  std::shared_ptr<const SBoxTable> table_;
  // 256-bit values as four 64-bit words, least significant first.
  uint64_t h_[4];
  uint64_t sigma_[4];
  uint64_t len_[4];
  uint8_t block_[32];
  size_t block_len_ = 0;
};
Bytes gost94(const uint8_t *data, size_t len, const SBox &sbox = sbox_hash_cryptopro());

// ---------------------------------------------------------------------------------------------
// GOST R 34.10-2001

// Parameter sets by OID text: "1.2.643.2.2.35.0" (test), "1.2.643.2.2.35.1" (CryptoPro A),
// "1.2.643.2.2.35.2" (B), "1.2.643.2.2.35.3" (C), "1.2.643.2.2.36.0" (XchA = A),
// "1.2.643.2.2.36.1" (XchB = C). false for an unknown OID.
bool curve_known(const std::string &oid);

// A fixed nonce for known-answer tests: when non-empty (32 bytes little-endian), gost2001_sign uses
// it instead of a random k (and fails if it is not in 1..q-1). Process-wide; an empty vector
// returns to random nonces.
void set_fixed_nonce(const Bytes &k_le);

// Fresh key pair. false on failure.
bool gost2001_keygen(const std::string &curve_oid, uint8_t priv[32], uint8_t pub[64]);
// Public value of a private key. false for a bad key or curve.
bool gost2001_public(const std::string &curve_oid, const uint8_t priv[32], uint8_t pub[64]);
// Signature of a 32-byte digest (e = the digest as a little-endian number mod q; e = 0 is taken as
// 1). Output: 64 bytes s||r, each big-endian, which is the gost engine's signature form (what
// `openssl dgst -engine gost -sign` writes). verify returns false also for a public value that is
// not on the curve and for r or s outside 1..q-1.
bool gost2001_sign(const std::string &curve_oid, const uint8_t priv[32], const uint8_t digest[32],
                   uint8_t sig[64]);
bool gost2001_verify(const std::string &curve_oid, const uint8_t pub[64], const uint8_t digest[32],
                     const uint8_t sig[64]);

// VKO GOST R 34.10-2001 (RFC 4357 section 5.2): the 32-byte KEK from our private key, the peer's
// public value and an 8-byte UKM (little-endian number; 0 is taken as 1): GOST R 34.11-94 with
// CryptoPro parameters over X||Y (little-endian halves) of (UKM * priv mod q) * peer, as
// `openssl pkeyutl -engine gost -derive -pkeyopt ukmhex:<16 hex>` computes it. The engine's key
// transport (`pkeyutl -encrypt`) is this KEK followed by key_wrap with diversify = true.
bool vko2001(const std::string &curve_oid, const uint8_t priv[32], const uint8_t peer_pub[64],
             const uint8_t ukm[8], uint8_t kek[32]);

// Random bytes (OpenSSL RAND_bytes).
bool random_bytes(uint8_t *out, size_t len);

}  // namespace gostprim
