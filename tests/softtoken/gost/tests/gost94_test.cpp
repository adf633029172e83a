// GOST R 34.11-94: published vectors and the gost engine's md_gost94 (a separate `openssl`
// process).
#include <gtest/gtest.h>

#include "gost_prim.h"
#include "reference.h"

using namespace gostprim;
using namespace gosttest;

namespace {

struct HashVector {
  const char *name;
  std::string message;
  bool cryptopro;  // S-box: CryptoPro parameters, else the test parameters
  const char *digest;
};

std::string digest_of(const std::string &m, const SBox &s) {
  return to_hex(gost94(reinterpret_cast<const uint8_t *>(m.data()), m.size(), s));
}

}  // namespace

// The two messages of RFC 5831 and the widely published vectors of the algorithm (test and
// CryptoPro parameters), in the byte order the hash outputs and `openssl dgst` prints.
TEST(Gost94, KnownAnswers) {
  const HashVector vectors[] = {
      {"rfc5831 32 bytes", "This is message, length=32 bytes", false,
       "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"},
      {"rfc5831 50 bytes", "Suppose the original message has length = 50 bytes", false,
       "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"},
      {"abc", "abc", false, "f3134348c44fb1b2a277729e2285ebb5cb5e0f29c975bc753b70497c06a4d51d"},
      {"message digest", "message digest", false,
       "ad4434ecb18f2c99b60cbe59ec3d2469582b65273f48de72db2fde16a4889a4d"},
      {"128 U", std::string(128, 'U'), false,
       "53a3a3ed25180cef0c1d85a074273e551c25660a87062a52d926a9e8fe5733a4"},
      {"1000000 a", std::string(1000000, 'a'), false,
       "5c00ccc2734cdd3332d3d4749576e3c1a7dbaf0e7ea74e9fa602413c90a129fa"},
      {"cryptopro abc", "abc", true,
       "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
      {"cryptopro 128 U", std::string(128, 'U'), true,
       "1c4ac7614691bbf427fa2316216be8f10d92edfd37cd1027514c1008f649c4e8"},
      {"cryptopro 1000000 a", std::string(1000000, 'a'), true,
       "8693287aa62f9478f7cb312ec0866b6c4e4a0f11160441e8f4ffcd2715dd554f"},
  };
  for (const auto &v : vectors) {
    EXPECT_EQ(digest_of(v.message, v.cryptopro ? sbox_hash_cryptopro() : sbox_test()), v.digest)
        << v.name;
  }
  // The default S-box of the class and of gost94() is the CryptoPro one.
  Gost94Hash h;
  h.update(reinterpret_cast<const uint8_t *>("abc"), 3);
  uint8_t out[32];
  h.final(out);
  EXPECT_EQ(to_hex(out, 32), "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c");
}

// Block boundaries (a message of whole 32-byte blocks gets no extra block; the empty message is
// hashed as one zero block, as GOST R 34.11-94 and the engine do), pieces across blocks (even
// ones, and uneven ones that leave part of a block held before a long piece), and reuse after
// reset(), all against `openssl dgst -engine gost -md_gost94`. Messages of 0xFF bytes make the
// 256-bit checksum carry through every word.
TEST(Gost94, MatchesOpensslMdGost94AcrossBlockBoundaries) {
  std::string problem = gost_engine_problem();
  ASSERT_TRUE(problem.empty()) << problem;
  std::string dir = scratch_dir();
  Gost94Hash h(sbox_hash_cryptopro());
  struct Message {
    size_t len;
    bool ones;  // every byte 0xFF, else a pattern
  };
  for (Message msg : std::initializer_list<Message>{{0, false},
                                                    {1, false},
                                                    {31, false},
                                                    {32, false},
                                                    {33, false},
                                                    {64, false},
                                                    {65, false},
                                                    {200, false},
                                                    {1027, false},
                                                    {96, true},
                                                    {1027, true}}) {
    const size_t len = msg.len;
    SCOPED_TRACE("length " + std::to_string(len) + (msg.ones ? " of 0xFF" : ""));
    Bytes data = msg.ones ? Bytes(len, 0xFF) : pattern(len, uint8_t(len));
    write_file(dir + "/data", data);
    RunResult r = openssl("dgst -engine gost -md_gost94 " + dir + "/data");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string ref = r.out.substr(r.out.rfind("= ") + 2, 64);

    EXPECT_EQ(to_hex(gost94(data.data(), data.size())), ref);
    const std::vector<std::vector<size_t>> splits = {{1}, {5}, {32}, {33}, {7, 100, 1, 64, 33}};
    for (const auto &split : splits) {
      h.reset();
      size_t i = 0;
      for (size_t off = 0; off < len; i++) {
        const size_t piece = std::min(split[i % split.size()], len - off);
        h.update(data.data() + off, piece);
        off += piece;
      }
      uint8_t out[32];
      h.final(out);
      EXPECT_EQ(to_hex(out, 32), ref) << "pieces of " << ::testing::PrintToString(split);
    }
  }
}
