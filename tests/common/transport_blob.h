// The 167-byte GOST R 34.10-2001 key-transport blob (GostR3410-KeyTransport of RFC 4490) as the
// tests know it, written from its published layout: the fixed bytes by offset, a check of a blob
// against them, the sender's public key taken out of a blob, and a blob made from its fields.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_common.h"

namespace testcommon {

// Offsets of the variable fields.
inline constexpr size_t kBlobEncryptedKey = 7;  // 32 bytes
inline constexpr size_t kBlobMac = 41;          // 4 bytes
inline constexpr size_t kBlobParamSet = 70;     // 9 bytes: DER of the sender's parameter-set OID
inline constexpr size_t kBlobPublicValue = 93;  // 64 bytes
inline constexpr size_t kBlobUkm = 159;         // 8 bytes

struct BlobFixedBytes {
  size_t offset;
  std::vector<unsigned char> bytes;
};
inline const std::vector<BlobFixedBytes> &blob_fixed_bytes() {
  static const std::vector<BlobFixedBytes> fixed = {
      {0, {0x30, 0x81, 0xA4}},
      {3, {0x30, 0x28}},
      {5, {0x04, 0x20}},
      {39, {0x04, 0x04}},
      {45, {0xA0, 0x78}},
      {47, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01}},
      {56, {0xA0, 0x63}},
      {58, {0x30, 0x1C}},
      {60, {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x13}},
      {68, {0x30, 0x12}},
      {79, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01}},
      {88, {0x03, 0x43, 0x00}},
      {91, {0x04, 0x40}},
      {157, {0x04, 0x08}},
  };
  return fixed;
}

// DER of the parameter sets 1.2.643.2.2.35.1 (CryptoPro A) and 1.2.643.2.2.36.0 (XchA).
inline const std::vector<unsigned char> kParamSetA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
inline const std::vector<unsigned char> kParamSetXchA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00};

inline std::vector<unsigned char> slice(const std::vector<unsigned char> &b, size_t at, size_t len) {
  return std::vector<unsigned char>(b.begin() + at, b.begin() + at + len);
}

inline ::testing::AssertionResult has_blob_layout(const std::vector<unsigned char> &blob) {
  if (blob.size() != 167) return ::testing::AssertionFailure() << "length " << blob.size();
  for (const BlobFixedBytes &f : blob_fixed_bytes()) {
    const std::vector<unsigned char> got = slice(blob, f.offset, f.bytes.size());
    if (got != f.bytes)
      return ::testing::AssertionFailure() << "fixed bytes at " << f.offset << ": " << to_hex(got.data(), got.size());
  }
  return ::testing::AssertionSuccess();
}

// The sender's key as a SubjectPublicKeyInfo: the blob's [0] IMPLICIT ephemeralPublicKey from
// offset 56, with its SEQUENCE tag.
inline std::vector<unsigned char> blob_sender_spki(const std::vector<unsigned char> &blob) {
  std::vector<unsigned char> spki = slice(blob, 56, 101);
  spki[0] = 0x30;
  return spki;
}

// The 36 wrapped bytes of a blob: encrypted key, then MAC.
inline std::vector<unsigned char> blob_wrapped_key(const std::vector<unsigned char> &blob) {
  std::vector<unsigned char> wrapped = slice(blob, kBlobEncryptedKey, 32);
  const std::vector<unsigned char> mac = slice(blob, kBlobMac, 4);
  wrapped.insert(wrapped.end(), mac.begin(), mac.end());
  return wrapped;
}

// A blob from its fields.
inline std::vector<unsigned char> make_blob(const std::vector<unsigned char> &wrapped,
                                            const std::vector<unsigned char> &paramset,
                                            const std::vector<unsigned char> &public_value,
                                            const std::vector<unsigned char> &ukm) {
  std::vector<unsigned char> blob(167, 0);
  for (const BlobFixedBytes &f : blob_fixed_bytes()) std::copy(f.bytes.begin(), f.bytes.end(), blob.begin() + f.offset);
  std::copy(wrapped.begin(), wrapped.begin() + 32, blob.begin() + kBlobEncryptedKey);
  std::copy(wrapped.begin() + 32, wrapped.begin() + 36, blob.begin() + kBlobMac);
  std::copy(paramset.begin(), paramset.end(), blob.begin() + kBlobParamSet);
  std::copy(public_value.begin(), public_value.end(), blob.begin() + kBlobPublicValue);
  std::copy(ukm.begin(), ukm.end(), blob.begin() + kBlobUkm);
  return blob;
}

}  // namespace testcommon
