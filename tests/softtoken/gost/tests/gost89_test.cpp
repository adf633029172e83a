// GOST 28147-89: block cipher known answer, CFB and MAC against the gost engine (run as a separate
// `openssl` process), key wrap.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "gost_prim.h"
#include "reference.h"

using namespace gostprim;
using namespace gosttest;

namespace {

// Feeds `in` to `fn(ptr, len)` in pieces whose sizes cycle through `sizes`.
template <class Fn>
void in_pieces(const Bytes &in, std::initializer_list<size_t> sizes, Fn fn) {
  size_t off = 0;
  auto it = sizes.begin();
  while (off < in.size()) {
    size_t n = std::min(*it, in.size() - off);
    fn(off, n);
    off += n;
    if (++it == sizes.end()) it = sizes.begin();
  }
}

}  // namespace

// GOST R 34.12-2015 "Magma" (A.2) is GOST 28147-89 with the id-tc26-gost-28147-param-Z S-box; its
// vector writes the key and blocks as big-endian numbers with the first round key K1 leftmost.
// In the gost engine's byte order each 32-bit key word and each 64-bit block are little-endian.
TEST(Gost89Block, MagmaVector) {
  const SBox *z = sbox_by_oid("1.2.643.7.1.2.5.1.1");
  ASSERT_NE(z, nullptr);
  Bytes key_be = unhex("ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  Bytes key;
  for (size_t w = 0; w < 32; w += 4)
    for (size_t i = 0; i < 4; i++) key.push_back(key_be[w + 3 - i]);
  Bytes plain = reversed(unhex("fedcba9876543210"));
  Bytes cipher = reversed(unhex("4ee901e5c2d8ca3d"));

  Gost89 c(key.data(), *z);
  uint8_t out[8], back[8];
  c.encrypt_block(plain.data(), out);
  EXPECT_EQ(to_hex(out, 8), to_hex(cipher));
  c.decrypt_block(out, back);
  EXPECT_EQ(to_hex(back, 8), to_hex(plain));
}

// An S-box given by value rather than by the built-in table: an equal copy encrypts as the
// built-in set does (the Magma vector again), a changed one still decrypts what it encrypts but
// gives another ciphertext.
TEST(Gost89Block, SboxOutsideTheBuiltInTables) {
  Bytes key = pattern(32, 3);
  Bytes plain = reversed(unhex("fedcba9876543210"));
  uint8_t by_table[8], by_copy[8], by_changed[8], back[8];
  Gost89(key.data(), *sbox_by_oid("1.2.643.7.1.2.5.1.1")).encrypt_block(plain.data(), by_table);

  SBox copy = *sbox_by_oid("1.2.643.7.1.2.5.1.1");
  Gost89(key.data(), copy).encrypt_block(plain.data(), by_copy);
  EXPECT_EQ(to_hex(by_copy, 8), to_hex(by_table, 8));

  std::swap(copy.k[3][0], copy.k[3][15]);  // still a permutation, no longer a known set
  Gost89 changed(key.data(), copy);
  changed.encrypt_block(plain.data(), by_changed);
  EXPECT_NE(to_hex(by_changed, 8), to_hex(by_table, 8));
  changed.decrypt_block(by_changed, back);
  EXPECT_EQ(to_hex(back, 8), to_hex(plain));
}

TEST(Gost89Block, SboxOids) {
  for (const char *oid :
       {"1.2.643.2.2.31.0", "1.2.643.2.2.31.1", "1.2.643.2.2.31.2", "1.2.643.2.2.31.3",
        "1.2.643.2.2.31.4", "1.2.643.2.2.30.0", "1.2.643.2.2.30.1"}) {
    const SBox *s = sbox_by_oid(oid);
    ASSERT_NE(s, nullptr) << oid;
    for (int row = 0; row < 8; row++) {  // every row must be a permutation of 0..15
      unsigned seen = 0;
      for (int j = 0; j < 16; j++) seen |= 1u << s->k[row][j];
      EXPECT_EQ(seen, 0xFFFFu) << oid << " row " << row;
    }
  }
  EXPECT_EQ(sbox_by_oid("1.2.643.2.2.31.1"), &sbox_cryptopro_a());
  EXPECT_EQ(sbox_by_oid("1.2.643.2.2.30.0"), &sbox_test());
  EXPECT_EQ(sbox_by_oid("1.2.643.2.2.31.0"), &sbox_cipher_test());
  EXPECT_EQ(sbox_by_oid("1.2.643.2.2.30.1"), &sbox_hash_cryptopro());
  // The cipher's test set is its own table, not the hash's test set.
  EXPECT_NE(std::memcmp(&sbox_cipher_test(), &sbox_test(), sizeof(SBox)), 0);
  EXPECT_EQ(sbox_by_oid("1.2.643.2.2.31.9"), nullptr);
}

// ---------------------------------------------------------------------------------------------

class EngineRef : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem = gost_engine_problem();
    ASSERT_TRUE(problem.empty()) << problem;
    dir_ = scratch_dir();
  }
  std::string dir_;
};

class Gost89CfbVsEngine : public EngineRef, public ::testing::WithParamInterface<const char *> {};

// 3005 bytes cross two key meshings (after 1024 and 2048 bytes); pieces of odd sizes make the
// keystream continue across update calls mid-block and across the meshing points.
TEST_P(Gost89CfbVsEngine, MatchesOpensslEncWithKeyMeshing) {
  const char *oid = GetParam();
  const SBox *sbox = sbox_by_oid(oid);
  ASSERT_NE(sbox, nullptr);
  Bytes key = pattern(32, 1), iv = pattern(8, 2), plain = pattern(3005, 3);
  write_file(dir_ + "/plain", plain);
  // CRYPT_PARAMS picks the engine's S-box; without it this engine version uses param-Z.
  RunResult r = openssl("enc -engine gost -gost89 -K " + to_hex(key) + " -iv " + to_hex(iv) +
                            " -in " + dir_ + "/plain -out " + dir_ + "/cipher",
                        std::string("CRYPT_PARAMS=") + oid);
  ASSERT_EQ(r.status, 0) << r.err;
  Bytes ref = read_bytes(dir_ + "/cipher");
  ASSERT_EQ(ref.size(), plain.size());

  Bytes out(plain.size());
  Gost89Cfb enc(key.data(), *sbox, iv.data(), true);
  in_pieces(plain, {1, 7, 13, 1023, 5, 64, 3},
            [&](size_t off, size_t n) { enc.update(plain.data() + off, n, out.data() + off); });
  EXPECT_EQ(to_hex(out), to_hex(ref));

  // Decryption of the reference ciphertext, in place and in other pieces.
  Bytes buf = ref;
  Gost89Cfb dec(key.data(), *sbox, iv.data(), false);
  in_pieces(buf, {8, 1017, 2, 9},
            [&](size_t off, size_t n) { dec.update(buf.data() + off, n, buf.data() + off); });
  EXPECT_EQ(to_hex(buf), to_hex(plain));
}

INSTANTIATE_TEST_SUITE_P(ParamSets, Gost89CfbVsEngine,
                         ::testing::Values("1.2.643.2.2.31.0", "1.2.643.2.2.31.1",
                                           "1.2.643.2.2.31.2", "1.2.643.2.2.31.3",
                                           "1.2.643.2.2.31.4", "1.2.643.7.1.2.5.1.1"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                           std::string s = i.param;
                           for (char &c : s)
                             if (c == '.') c = '_';
                           return s;
                         });

// The counter mode of the engine's "gost89-cnt" (CryptoPro A, whatever CRYPT_PARAMS says): 3005
// bytes cross two key meshings; odd pieces continue the keystream mid-block. Counter mode is its
// own inverse.
TEST_F(EngineRef, Gost89CntMatchesOpensslEnc) {
  Bytes key = pattern(32, 12), iv = pattern(8, 13), plain = pattern(3005, 14);
  write_file(dir_ + "/plain", plain);
  RunResult r = openssl("enc -engine gost -gost89-cnt -K " + to_hex(key) + " -iv " + to_hex(iv) +
                        " -in " + dir_ + "/plain -out " + dir_ + "/cipher");
  ASSERT_EQ(r.status, 0) << r.err;
  Bytes ref = read_bytes(dir_ + "/cipher");
  ASSERT_EQ(ref.size(), plain.size());

  Bytes out(plain.size());
  Gost89Cnt enc(key.data(), sbox_cryptopro_a(), iv.data());
  in_pieces(plain, {1, 7, 13, 1023, 5, 64, 3},
            [&](size_t off, size_t n) { enc.update(plain.data() + off, n, out.data() + off); });
  EXPECT_EQ(to_hex(out), to_hex(ref));

  Bytes buf = ref;
  Gost89Cnt dec(key.data(), sbox_cryptopro_a(), iv.data());
  in_pieces(buf, {8, 1017, 2, 9},
            [&](size_t off, size_t n) { dec.update(buf.data() + off, n, buf.data() + off); });
  EXPECT_EQ(to_hex(buf), to_hex(plain));
}

// Without meshing the keystream past 1024 bytes differs from the meshed one, and both directions
// still agree with each other.
TEST(Gost89Cfb, MeshingChangesOnlyTheTailAfter1024Bytes) {
  Bytes key = pattern(32, 4), iv = pattern(8, 5), plain = pattern(1100, 6);
  Bytes a(plain.size()), b(plain.size()), back(plain.size());
  Gost89Cfb(key.data(), sbox_cryptopro_a(), iv.data(), true, true)
      .update(plain.data(), plain.size(), a.data());
  Gost89Cfb(key.data(), sbox_cryptopro_a(), iv.data(), true, false)
      .update(plain.data(), plain.size(), b.data());
  EXPECT_EQ(to_hex(a.data(), 1024), to_hex(b.data(), 1024));
  EXPECT_NE(to_hex(a.data() + 1024, 76), to_hex(b.data() + 1024, 76));
  Gost89Cfb(key.data(), sbox_cryptopro_a(), iv.data(), false, false)
      .update(b.data(), b.size(), back.data());
  EXPECT_EQ(to_hex(back), to_hex(plain));
}

// ---------------------------------------------------------------------------------------------

using Gost89MacVsEngine = EngineRef;

// Lengths around the rules that matter: empty, a single (partial or full) block, which the
// engine extends with a zero block, partial final blocks, and the key meshing after 1024 bytes.
TEST_F(Gost89MacVsEngine, MatchesOpensslDgstGostMac) {
  Bytes key = pattern(32, 7);
  for (size_t len : {0, 1, 5, 8, 9, 16, 17, 100, 1024, 1025, 1032, 1033, 3001}) {
    SCOPED_TRACE("length " + std::to_string(len));
    Bytes data = pattern(len, uint8_t(len));
    write_file(dir_ + "/data", data);
    RunResult r = openssl("dgst -engine gost -mac gost-mac -macopt hexkey:" + to_hex(key) + " " +
                          dir_ + "/data");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string ref = r.out.substr(r.out.rfind("= ") + 2, 8);

    Gost89Mac mac(key.data(), sbox_cryptopro_a());
    in_pieces(data, {3, 8, 1021}, [&](size_t off, size_t n) { mac.update(data.data() + off, n); });
    uint8_t out[4];
    mac.final(out);
    EXPECT_EQ(to_hex(out, 4), ref);
  }
}

// The text form of the key option: the 32 characters are the key bytes.
TEST_F(Gost89MacVsEngine, TextKeyOption) {
  const std::string key = "This is a 32 byte key for MAC!!!";
  ASSERT_EQ(key.size(), 32u);
  Bytes data = pattern(40, 8);
  write_file(dir_ + "/data", data);
  RunResult r =
      openssl("dgst -engine gost -mac gost-mac -macopt 'key:" + key + "' " + dir_ + "/data");
  ASSERT_EQ(r.status, 0) << r.err;
  Gost89Mac mac(reinterpret_cast<const uint8_t *>(key.data()), sbox_cryptopro_a());
  mac.update(data.data(), data.size());
  uint8_t out[4];
  mac.final(out);
  EXPECT_EQ(to_hex(out, 4), r.out.substr(r.out.rfind("= ") + 2, 8));
}

// ---------------------------------------------------------------------------------------------
// Key wrap. The CryptoPro form (with diversification) is also checked against the engine's key
// transport in gost2001_test.cpp.

class Gost89KeyWrap : public ::testing::TestWithParam<bool> {};

TEST_P(Gost89KeyWrap, RoundTripAndTamperedInputsRefused) {
  const bool diversify = GetParam();
  Bytes kek = pattern(32, 9), ukm = pattern(8, 10), cek = pattern(32, 11);
  uint8_t wrapped[36], back[32];
  key_wrap(kek.data(), ukm.data(), cek.data(), sbox_cryptopro_a(), diversify, wrapped);
  EXPECT_NE(to_hex(wrapped, 32), to_hex(cek));
  ASSERT_TRUE(key_unwrap(kek.data(), ukm.data(), wrapped, sbox_cryptopro_a(), diversify, back));
  EXPECT_EQ(to_hex(back, 32), to_hex(cek));

  struct Case {
    const char *what;
    size_t flip_wrapped;  // byte of the wrapped key to change, or SIZE_MAX
    size_t flip_ukm;      // byte of the UKM to change, or SIZE_MAX
    size_t flip_kek;      // byte of the KEK to change, or SIZE_MAX
  };
  const Case cases[] = {
      {"encrypted key, first byte", 0, SIZE_MAX, SIZE_MAX},
      {"encrypted key, last byte", 31, SIZE_MAX, SIZE_MAX},
      {"MAC, first byte", 32, SIZE_MAX, SIZE_MAX},
      {"MAC, last byte", 35, SIZE_MAX, SIZE_MAX},
      {"other UKM", SIZE_MAX, 7, SIZE_MAX},
      {"other KEK", SIZE_MAX, SIZE_MAX, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t w[36];
    std::memcpy(w, wrapped, 36);
    Bytes u = ukm, k = kek;
    if (c.flip_wrapped != SIZE_MAX) w[c.flip_wrapped] ^= 0x01;
    if (c.flip_ukm != SIZE_MAX) u[c.flip_ukm] ^= 0x80;
    if (c.flip_kek != SIZE_MAX) k[c.flip_kek] ^= 0x10;
    uint8_t out[32];
    std::memset(out, 0xAA, 32);
    EXPECT_FALSE(key_unwrap(k.data(), u.data(), w, sbox_cryptopro_a(), diversify, out));
    EXPECT_EQ(to_hex(out, 32), std::string(64, 'a'));  // nothing released on failure
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Gost89KeyWrap, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "CryptoPro" : "Plain");
                         });

// Diversification depends on every UKM byte and differs from the KEK; the two wrap forms differ.
TEST(Gost89KeyWrapDiversify, DependsOnEveryUkmByte) {
  Bytes kek = pattern(32, 12), ukm = pattern(8, 13);
  uint8_t base[32];
  cryptopro_key_diversify(kek.data(), ukm.data(), sbox_cryptopro_a(), base);
  EXPECT_NE(to_hex(base, 32), to_hex(kek));
  for (size_t i = 0; i < 8; i++) {
    Bytes u = ukm;
    u[i] ^= 0x40;
    uint8_t d[32];
    cryptopro_key_diversify(kek.data(), u.data(), sbox_cryptopro_a(), d);
    EXPECT_NE(to_hex(d, 32), to_hex(base, 32)) << "UKM byte " << i;
  }
  Bytes cek = pattern(32, 14);
  uint8_t plain[36], cp[36];
  key_wrap(kek.data(), ukm.data(), cek.data(), sbox_cryptopro_a(), false, plain);
  key_wrap(kek.data(), ukm.data(), cek.data(), sbox_cryptopro_a(), true, cp);
  EXPECT_NE(to_hex(plain, 36), to_hex(cp, 36));
}
