// MD5 message digest (RFC 1321). The log library needs it only to derive the lock name of a log
// directory, so it carries its own small implementation instead of a crypto library.
#pragma once
#include <cstddef>
#include <cstdint>

namespace scrivet {

// Writes the 16-byte MD5 digest of `len` bytes at `data` into `digest`.
void md5(const void *data, size_t len, unsigned char digest[16]);

}  // namespace scrivet
