// GOST R 34.11-94 hash (RFC 5831). 256-bit values are kept as 32-byte little-endian arrays
// (byte 0 holds the least significant bits), which is also the output byte order.
#include "gost_prim.h"

#include <cstring>

namespace gostprim {

namespace {

// A(Y) for Y = y4||y3||y2||y1 (64-bit parts, y1 least significant): (y1 ^ y2)||y4||y3||y2.
void transform_a(uint8_t y[32]) {
  uint8_t t[8];
  for (int i = 0; i < 8; i++) t[i] = uint8_t(y[i] ^ y[8 + i]);
  std::memmove(y, y + 8, 24);
  std::memcpy(y + 24, t, 8);
}

// P: byte i + 4k of the result is byte 8i + k of the input (i = 0..3, k = 0..7).
void transform_p(const uint8_t in[32], uint8_t out[32]) {
  for (int i = 0; i < 4; i++)
    for (int k = 0; k < 8; k++) out[i + 4 * k] = in[8 * i + k];
}

// psi: 16-bit words shift down by one; the new top word is y1^y2^y3^y4^y13^y16.
void psi(uint8_t y[32]) {
  uint8_t t0 = uint8_t(y[0] ^ y[2] ^ y[4] ^ y[6] ^ y[24] ^ y[30]);
  uint8_t t1 = uint8_t(y[1] ^ y[3] ^ y[5] ^ y[7] ^ y[25] ^ y[31]);
  std::memmove(y, y + 2, 30);
  y[30] = t0;
  y[31] = t1;
}

// C3 = 0xff00ffff000000ffff0000ff00ffff0000ff00ff00ff00ffff00ff00ff00ff00 in little-endian bytes.
const uint8_t kC3[32] = {0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0xff, 0x00, 0xff,
                         0x00, 0xff, 0x00, 0xff, 0x00, 0x00, 0xff, 0xff, 0x00, 0xff, 0x00,
                         0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0xff};

// The step function H := f(H, M).
void step(const SBox &sbox, uint8_t h[32], const uint8_t m[32]) {
  uint8_t u[32], v[32], w[32], key[32], s[32];
  std::memcpy(u, h, 32);
  std::memcpy(v, m, 32);
  for (int j = 0; j < 4; j++) {
    if (j > 0) {
      transform_a(u);
      if (j == 2)
        for (int i = 0; i < 32; i++) u[i] ^= kC3[i];
      transform_a(v);
      transform_a(v);
    }
    for (int i = 0; i < 32; i++) w[i] = uint8_t(u[i] ^ v[i]);
    transform_p(w, key);
    // Encrypt the j-th 64-bit part of H (from the least significant) with key K(j+1).
    Gost89 c(key, sbox);
    c.encrypt_block(h + 8 * j, s + 8 * j);
  }
  // H := psi^61(H ^ psi(M ^ psi^12(S)))
  for (int i = 0; i < 12; i++) psi(s);
  for (int i = 0; i < 32; i++) s[i] ^= m[i];
  psi(s);
  for (int i = 0; i < 32; i++) h[i] ^= s[i];
  for (int i = 0; i < 61; i++) psi(h);
}

// a += b modulo 2^256 (little-endian).
void add256(uint8_t a[32], const uint8_t b[32]) {
  unsigned carry = 0;
  for (int i = 0; i < 32; i++) {
    carry += unsigned(a[i]) + b[i];
    a[i] = uint8_t(carry);
    carry >>= 8;
  }
}

// a += bits modulo 2^256.
void add_bits(uint8_t a[32], uint64_t bits) {
  uint8_t b[32] = {0};
  for (int i = 0; i < 8; i++) b[i] = uint8_t(bits >> (8 * i));
  add256(a, b);
}

}  // namespace

Gost94Hash::Gost94Hash(const SBox &sbox) : sbox_(&sbox) { reset(); }

void Gost94Hash::reset() {
  std::memset(h_, 0, 32);  // zero starting value, as both parameter sets define it
  std::memset(sigma_, 0, 32);
  std::memset(len_, 0, 32);
  std::memset(block_, 0, 32);
  block_len_ = 0;
}

// A full block is hashed only when more data follows it: the last block (full or partial) is the
// one that final() pads and hashes, so exact multiples of 32 bytes are not followed by an extra
// block while empty data is hashed as one zero block.
void Gost94Hash::update(const uint8_t *data, size_t len) {
  while (len > 0) {
    if (block_len_ == 32) {
      step(*sbox_, h_, block_);
      add256(sigma_, block_);
      add_bits(len_, 256);
      block_len_ = 0;
    }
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
  step(*sbox_, h_, block_);
  add256(sigma_, block_);
  add_bits(len_, uint64_t(block_len_) * 8);
  step(*sbox_, h_, len_);
  step(*sbox_, h_, sigma_);
  std::memcpy(out, h_, 32);
}

Bytes gost94(const uint8_t *data, size_t len, const SBox &sbox) {
  Gost94Hash h(sbox);
  h.update(data, len);
  Bytes out(32);
  h.final(out.data());
  return out;
}

}  // namespace gostprim
