// GOST 28147-89 round function on expanded S-box tables, shared by the cipher and by
// GOST R 34.11-94 (which encrypts with keys of its own in every step). Internal to gostprim.
#pragma once

#include <cstdint>
#include <memory>

#include "gost_prim.h"

namespace gostprim {

// An S-box expanded for word-wise rounds: t[j][b] is the substitution of byte j (bits 8j..8j+7)
// of the round's input by rows 2j (low nibble) and 2j+1 (high nibble), already rotated left by
// 11, so that a round is four lookups and three XORs.
struct SBoxTable {
  uint32_t t[4][256];
};

// The expanded table of `sbox`. The built-in parameter sets share tables computed once; any other
// S-box gets a table of its own.
std::shared_ptr<const SBoxTable> sbox_table(const SBox &sbox);

inline uint32_t load32_le(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store32_le(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// f(x) = S(x) rotated left by 11 (the key is added by the caller).
inline uint32_t gost89_f(const SBoxTable &s, uint32_t x) {
  return s.t[0][x & 0xFF] ^ s.t[1][(x >> 8) & 0xFF] ^ s.t[2][(x >> 16) & 0xFF] ^ s.t[3][x >> 24];
}

// Two rounds with key words a then b; the two-variable form swaps the halves by alternating names.
#define GOST89_2ROUNDS(s, n1, n2, a, b) \
  do {                                  \
    n2 ^= gost89_f(s, n1 + (a));        \
    n1 ^= gost89_f(s, n2 + (b));        \
  } while (0)

// The 32 rounds of encryption on the halves (n1, n2) of a block loaded little-endian; the result
// block is n2 then n1. Rounds 1..24 take K0..K7 three times, rounds 25..32 take K7..K0.
inline void gost89_encrypt32(const SBoxTable &s, const uint32_t k[8], uint32_t &n1, uint32_t &n2) {
  for (int r = 0; r < 3; r++) {
    GOST89_2ROUNDS(s, n1, n2, k[0], k[1]);
    GOST89_2ROUNDS(s, n1, n2, k[2], k[3]);
    GOST89_2ROUNDS(s, n1, n2, k[4], k[5]);
    GOST89_2ROUNDS(s, n1, n2, k[6], k[7]);
  }
  GOST89_2ROUNDS(s, n1, n2, k[7], k[6]);
  GOST89_2ROUNDS(s, n1, n2, k[5], k[4]);
  GOST89_2ROUNDS(s, n1, n2, k[3], k[2]);
  GOST89_2ROUNDS(s, n1, n2, k[1], k[0]);
}

}  // namespace gostprim
