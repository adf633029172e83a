// GOST R 34.11-94 hash (RFC 5831). 256-bit values are kept as four 64-bit words, least
// significant first; read as bytes (each word little-endian) they are the output byte order.
#include "gost_prim.h"

#include <cstring>

#include "gost89_round.h"

namespace gostprim {

namespace {

inline uint64_t load64_le(const uint8_t *p) {
  return uint64_t(load32_le(p)) | uint64_t(load32_le(p + 4)) << 32;
}
inline void store64_le(uint8_t *p, uint64_t v) {
  store32_le(p, uint32_t(v));
  store32_le(p + 4, uint32_t(v >> 32));
}
inline void load256(const uint8_t *p, uint64_t w[4]) {
  for (int i = 0; i < 4; i++) w[i] = load64_le(p + 8 * i);
}

// A(Y) for Y = y4||y3||y2||y1 (64-bit parts, y1 least significant): (y1 ^ y2)||y4||y3||y2.
inline void transform_a(uint64_t y[4]) {
  const uint64_t t = y[0] ^ y[1];
  y[0] = y[1];
  y[1] = y[2];
  y[2] = y[3];
  y[3] = t;
}

// P, straight into the cipher's key words: byte i + 4k of P(W) is byte 8i + k of W (i = 0..3,
// k = 0..7), so key word k is made of byte k of each 64-bit part of W.
inline void transform_p(const uint64_t w[4], uint32_t key[8]) {
  for (int k = 0; k < 8; k++)
    key[k] = uint32_t(w[0] >> (8 * k) & 0xFF) | uint32_t(w[1] >> (8 * k) & 0xFF) << 8 |
             uint32_t(w[2] >> (8 * k) & 0xFF) << 16 | uint32_t(w[3] >> (8 * k) & 0xFF) << 24;
}

// C3 = 0xff00ffff000000ffff0000ff00ffff0000ff00ff00ff00ffff00ff00ff00ff00, least significant
// part first.
const uint64_t kC3[4] = {0xff00ff00ff00ff00ull, 0x00ff00ff00ff00ffull, 0xff0000ff00ffff00ull,
                         0xff00ffff000000ffull};

// The encryption of the four 64-bit parts of H under their four keys, side by side: the four are
// independent, so their rounds overlap in the processor (lanes a..d, halves kept in registers).
inline void encrypt4(const SBoxTable &s, const uint32_t key[4][8], const uint64_t h[4],
                     uint64_t out[4]) {
  const uint32_t *ka = key[0], *kb = key[1], *kc = key[2], *kd = key[3];
  uint32_t a1 = uint32_t(h[0]), a2 = uint32_t(h[0] >> 32), b1 = uint32_t(h[1]),
           b2 = uint32_t(h[1] >> 32), c1 = uint32_t(h[2]), c2 = uint32_t(h[2] >> 32),
           d1 = uint32_t(h[3]), d2 = uint32_t(h[3] >> 32);
#define GOST94_ROUNDS4(i, j)                 \
  do {                                       \
    GOST89_2ROUNDS(s, a1, a2, ka[i], ka[j]); \
    GOST89_2ROUNDS(s, b1, b2, kb[i], kb[j]); \
    GOST89_2ROUNDS(s, c1, c2, kc[i], kc[j]); \
    GOST89_2ROUNDS(s, d1, d2, kd[i], kd[j]); \
  } while (0)
  // Rounds 1..24 take K0..K7 three times, rounds 25..32 take K7..K0.
  for (int r = 0; r < 3; r++) {
    GOST94_ROUNDS4(0, 1);
    GOST94_ROUNDS4(2, 3);
    GOST94_ROUNDS4(4, 5);
    GOST94_ROUNDS4(6, 7);
  }
  GOST94_ROUNDS4(7, 6);
  GOST94_ROUNDS4(5, 4);
  GOST94_ROUNDS4(3, 2);
  GOST94_ROUNDS4(1, 0);
#undef GOST94_ROUNDS4
  // The cipher's output block is N2 then N1.
  out[0] = uint64_t(a2) | uint64_t(a1) << 32;
  out[1] = uint64_t(b2) | uint64_t(b1) << 32;
  out[2] = uint64_t(c2) | uint64_t(c1) << 32;
  out[3] = uint64_t(d2) | uint64_t(d1) << 32;
}

// psi moves the 16-bit words of Y down by one and puts y1^y2^y3^y4^y13^y16 on top. Applied n
// times to the window x[0..15] (x[0] least significant) it writes x[16..16+n-1]; the result is
// the window x[n..n+15].
inline void psi_n(uint16_t *x, int n) {
  // The newest word stays in a register; four words a pass.
  uint16_t top = x[15];
  int j = 0;
#define GOST94_PSI(i)                                                                  \
  do {                                                                                 \
    top = uint16_t(top ^ x[(i)] ^ x[(i) + 1] ^ x[(i) + 2] ^ x[(i) + 3] ^ x[(i) + 12]); \
    x[16 + (i)] = top;                                                                 \
  } while (0)
  for (; n - j >= 4; j += 4) {
    GOST94_PSI(j);
    GOST94_PSI(j + 1);
    GOST94_PSI(j + 2);
    GOST94_PSI(j + 3);
  }
  for (; j < n; j++) GOST94_PSI(j);
#undef GOST94_PSI
}
inline void xor_words(uint16_t *x, const uint64_t w[4]) {
  for (int i = 0; i < 4; i++) {
    const uint64_t v = w[i];
    x[4 * i] ^= uint16_t(v);
    x[4 * i + 1] ^= uint16_t(v >> 16);
    x[4 * i + 2] ^= uint16_t(v >> 32);
    x[4 * i + 3] ^= uint16_t(v >> 48);
  }
}

// The step function H := f(H, M).
void step(const SBoxTable &sbox, uint64_t h[4], const uint64_t m[4]) {
  uint32_t key[4][8];
  uint64_t u[4] = {h[0], h[1], h[2], h[3]}, v[4] = {m[0], m[1], m[2], m[3]}, w[4];
  for (int j = 0; j < 4; j++) {
    if (j > 0) {
      transform_a(u);
      if (j == 2)
        for (int i = 0; i < 4; i++) u[i] ^= kC3[i];
      transform_a(v);
      transform_a(v);
    }
    for (int i = 0; i < 4; i++) w[i] = u[i] ^ v[i];
    transform_p(w, key[j]);
  }
  // S: the j-th 64-bit part of H encrypted with key K(j+1).
  uint64_t s[4];
  encrypt4(sbox, key, h, s);

  // H := psi^61(H ^ psi(M ^ psi^12(S))), on one run of 16-bit words: S, then 12 + 1 + 61 more.
  uint16_t x[16 + 74];
  for (int i = 0; i < 16; i++) x[i] = uint16_t(s[i / 4] >> (16 * (i % 4)));
  psi_n(x, 12);
  xor_words(x + 12, m);
  psi_n(x + 12, 1);
  xor_words(x + 13, h);
  psi_n(x + 13, 61);
  for (int i = 0; i < 4; i++)
    h[i] = uint64_t(x[74 + 4 * i]) | uint64_t(x[75 + 4 * i]) << 16 | uint64_t(x[76 + 4 * i]) << 32 |
           uint64_t(x[77 + 4 * i]) << 48;
}

// a += b modulo 2^256.
inline void add256(uint64_t a[4], const uint64_t b[4]) {
  uint64_t carry = 0;
  for (int i = 0; i < 4; i++) {
    const uint64_t t = a[i] + carry;
    carry = t < carry;
    a[i] = t + b[i];
    carry += a[i] < t;
  }
}

// a += bits modulo 2^256.
inline void add_bits(uint64_t a[4], uint64_t bits) {
  const uint64_t b[4] = {bits, 0, 0, 0};
  add256(a, b);
}

}  // namespace

Gost94Hash::Gost94Hash(const SBox &sbox) : table_(sbox_table(sbox)) { reset(); }

void Gost94Hash::reset() {
  std::memset(h_, 0, sizeof h_);  // zero starting value, as both parameter sets define it
  std::memset(sigma_, 0, sizeof sigma_);
  std::memset(len_, 0, sizeof len_);
  std::memset(block_, 0, sizeof block_);
  block_len_ = 0;
}

void Gost94Hash::consume(const uint8_t block[32]) {
  uint64_t m[4];
  load256(block, m);
  step(*table_, h_, m);
  add256(sigma_, m);
  add_bits(len_, 256);
}

// A full block is hashed only when more data follows it: the last block (full or partial) is the
// one that final() pads and hashes, so exact multiples of 32 bytes are not followed by an extra
// block while empty data is hashed as one zero block.
void Gost94Hash::update(const uint8_t *data, size_t len) {
  while (len > 0) {
    if (block_len_ == 32) {
      consume(block_);
      block_len_ = 0;
    }
    if (block_len_ == 0)
      for (; len > 32; data += 32, len -= 32) consume(data);  // straight from the input
    size_t n = 32 - block_len_;
    if (n > len) n = len;
    std::memcpy(block_ + block_len_, data, n);
    block_len_ += n;
    data += n;
    len -= n;
  }
}

void Gost94Hash::final(uint8_t out[32]) {
  std::memset(block_ + block_len_, 0, 32 - block_len_);
  uint64_t m[4];
  load256(block_, m);
  step(*table_, h_, m);
  add256(sigma_, m);
  add_bits(len_, uint64_t(block_len_) * 8);
  step(*table_, h_, len_);
  step(*table_, h_, sigma_);
  for (int i = 0; i < 4; i++) store64_le(out + 8 * i, h_[i]);
}

Bytes gost94(const uint8_t *data, size_t len, const SBox &sbox) {
  Gost94Hash h(sbox);
  h.update(data, len);
  Bytes out(32);
  h.final(out.data());
  return out;
}

}  // namespace gostprim
