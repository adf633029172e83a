// The lock name's digest against the test suite of RFC 1321.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "elog_md5.h"

namespace {

// Each of the 16 bytes becomes two lower-case hex digits, so 0x0d gives "0d" and the result is 32
// characters long.
std::string md5_hex(const std::string &text) {
  unsigned char digest[16];
  scrivet::md5(text.data(), text.size(), digest);
  std::string hex;
  char two[3];
  for (unsigned char b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

TEST(ScrivetMd5, Rfc1321TestSuite) {
  const struct {
    const char *text;
    const char *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.digest, md5_hex(c.text)) << '"' << c.text << '"';
}

// MD5 pads with one 0x80 byte and an 8-byte length. With 55 bytes, 55+1+8 fills exactly one
// 64-byte block. With 56 the length no longer fits, so a second block is needed. At 64 and 65
// bytes the message itself fills the first block.
TEST(ScrivetMd5, PaddingBoundaries) {
  // 55, 56, 63, 64 and 65 bytes straddle the one- and two-block padding cases.
  const struct {
    size_t len;
    const char *digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
  };
  // Printing the length on failure shows which boundary case broke.
  for (const auto &c : cases) EXPECT_EQ(c.digest, md5_hex(std::string(c.len, 'a'))) << c.len;
}

}  // namespace
