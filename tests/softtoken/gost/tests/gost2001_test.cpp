// GOST R 34.10-2001 and VKO: the published example, and keys, signatures, shared keys and key
// transport exchanged with the gost engine (always a separate `openssl` process).
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cstring>

#include "gost_prim.h"
#include "reference.h"

using namespace gostprim;
using namespace gosttest;

namespace {

const char *kTestCurve = "1.2.643.2.2.35.0";

// The example of GOST R 34.10-2001 (RFC 5832 section 7), numbers big-endian.
struct Example {
  Bytes d = unhex("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28");
  Bytes e = unhex("2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5");
  Bytes k = unhex("77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3");
  Bytes r = unhex("41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493");
  Bytes s = unhex("01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40");
  Bytes qx = unhex("7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B");
  Bytes qy = unhex("26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA");
  Bytes q = unhex("8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3");
  // Token forms: little-endian private value and X||Y; the digest bytes are the little-endian
  // form of e; the signature is s||r big-endian.
  Bytes priv() const { return reversed(d); }
  Bytes pub() const { return cat({reversed(qx), reversed(qy)}); }
  Bytes digest() const { return reversed(e); }
  Bytes sig() const { return cat({s, r}); }
};

// Clears the fixed nonce when a test ends, whatever happens.
struct FixedNonce {
  explicit FixedNonce(const Bytes &k_le) { set_fixed_nonce(k_le); }
  ~FixedNonce() { set_fixed_nonce({}); }
};

}  // namespace

TEST(Gost2001, PublishedExample) {
  Example ex;
  uint8_t pub[64], sig[64];
  ASSERT_TRUE(gost2001_public(kTestCurve, ex.priv().data(), pub));
  EXPECT_EQ(to_hex(pub, 64), to_hex(ex.pub()));
  {
    FixedNonce nonce(reversed(ex.k));
    ASSERT_TRUE(gost2001_sign(kTestCurve, ex.priv().data(), ex.digest().data(), sig));
  }
  EXPECT_EQ(to_hex(sig, 64), to_hex(ex.sig()));
  EXPECT_TRUE(gost2001_verify(kTestCurve, ex.pub().data(), ex.digest().data(), ex.sig().data()));
}

TEST(Gost2001, VerifyRefusesAlteredInputs) {
  Example ex;
  struct Case {
    const char *what;
    Bytes pub, digest, sig;
  };
  auto flip = [](Bytes b, size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  Bytes zero(32, 0);
  std::vector<Case> cases = {
      {"digest", ex.pub(), flip(ex.digest(), 0), ex.sig()},
      {"s", ex.pub(), ex.digest(), flip(ex.sig(), 31)},
      {"r", ex.pub(), ex.digest(), flip(ex.sig(), 63)},
      {"r and s swapped", ex.pub(), ex.digest(), cat({ex.r, ex.s})},
      {"little-endian halves", ex.pub(), ex.digest(), cat({reversed(ex.s), reversed(ex.r)})},
      {"s = 0", ex.pub(), ex.digest(), cat({zero, ex.r})},
      {"r = 0", ex.pub(), ex.digest(), cat({ex.s, zero})},
      {"r = q", ex.pub(), ex.digest(), cat({ex.s, ex.q})},
      {"s + q", ex.pub(), ex.digest(),
       cat({unhex("81456C64BA4642A1653C235A98A6024B0DD55E0FD94D9334581D1110008C91F3"), ex.r})},
      {"public X", flip(ex.pub(), 0), ex.digest(), ex.sig()},  // no longer on the curve
      {"public Y", flip(ex.pub(), 40), ex.digest(), ex.sig()},
  };
  for (const auto &c : cases)
    EXPECT_FALSE(gost2001_verify(kTestCurve, c.pub.data(), c.digest.data(), c.sig.data()))
        << c.what;
  // The same signature is good under the right inputs (the table is not vacuous).
  EXPECT_TRUE(gost2001_verify(kTestCurve, ex.pub().data(), ex.digest().data(), ex.sig().data()));
}

TEST(Gost2001, RefusesBadKeysAndCurves) {
  Example ex;
  uint8_t pub[64], sig[64], kek[32];
  Bytes zero(32, 0), q_le = reversed(ex.q), ukm(8, 1);
  EXPECT_FALSE(gost2001_public(kTestCurve, zero.data(), pub));
  EXPECT_FALSE(gost2001_public(kTestCurve, q_le.data(), pub));
  EXPECT_FALSE(gost2001_sign(kTestCurve, zero.data(), ex.digest().data(), sig));
  EXPECT_FALSE(gost2001_public("1.2.643.2.2.35.9", ex.priv().data(), pub));
  EXPECT_FALSE(gost2001_keygen("1.2.643.7.1.2.1.1.1", ex.priv().data(), pub));
  EXPECT_FALSE(curve_known("1.2.643.2.2.36.2"));
  Bytes off_curve = ex.pub();
  off_curve[5] ^= 0x20;
  EXPECT_FALSE(vko2001(kTestCurve, ex.priv().data(), off_curve.data(), ukm.data(), kek));
}

// A digest that is zero modulo q is signed as e = 1 (the standard's rule).
TEST(Gost2001, ZeroDigestSignsAsOne) {
  Example ex;
  Bytes one(32, 0);
  one[0] = 1;
  uint8_t a[64], b[64];
  FixedNonce nonce(reversed(ex.k));
  ASSERT_TRUE(gost2001_sign(kTestCurve, ex.priv().data(), reversed(ex.q).data(), a));
  ASSERT_TRUE(gost2001_sign(kTestCurve, ex.priv().data(), one.data(), b));
  EXPECT_EQ(to_hex(a, 64), to_hex(b, 64));
  EXPECT_TRUE(gost2001_verify(kTestCurve, ex.pub().data(), Bytes(32, 0).data(), a));
}

// Key generation, signing with random nonces and verification on every curve and alias.
TEST(Gost2001, KeygenSignVerifyOnEveryCurve) {
  for (const char *oid : {"1.2.643.2.2.35.0", "1.2.643.2.2.35.1", "1.2.643.2.2.35.2",
                          "1.2.643.2.2.35.3", "1.2.643.2.2.36.0", "1.2.643.2.2.36.1"}) {
    SCOPED_TRACE(oid);
    EXPECT_TRUE(curve_known(oid));
    uint8_t priv[32], pub[64], pub2[64], s1[64], s2[64];
    ASSERT_TRUE(gost2001_keygen(oid, priv, pub));
    ASSERT_TRUE(gost2001_public(oid, priv, pub2));
    EXPECT_EQ(to_hex(pub, 64), to_hex(pub2, 64));
    Bytes digest = pattern(32, 20);
    ASSERT_TRUE(gost2001_sign(oid, priv, digest.data(), s1));
    ASSERT_TRUE(gost2001_sign(oid, priv, digest.data(), s2));
    EXPECT_NE(to_hex(s1, 64), to_hex(s2, 64));  // fresh nonce each time
    EXPECT_TRUE(gost2001_verify(oid, pub, digest.data(), s1));
    EXPECT_TRUE(gost2001_verify(oid, pub, digest.data(), s2));
  }
}

// Public values come from a table of fixed multiples of the generator, one addition per signed
// digit of a few bits of the private value; VKO multiplies the peer's point by OpenSSL's own
// ladder. With the generator as the peer and UKM 1, VKO hashes d*P, so both must agree for private
// values whose digits are zero, at the sign change, negative with carries running through every
// digit, or at the ends of the range.
TEST(Gost2001, FixedBaseMultiplesMatchTheLadder) {
  struct Curve {
    const char *oid;
    const char *q;  // order, big-endian
  };
  const Curve curves[] = {
      {"1.2.643.2.2.35.0", "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3"},
      {"1.2.643.2.2.35.1", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893"},
      {"1.2.643.2.2.35.2", "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F"},
      {"1.2.643.2.2.35.3", "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9"},
  };
  const Bytes ukm1 = unhex("0100000000000000");
  for (const Curve &c : curves) {
    SCOPED_TRACE(c.oid);
    BIGNUM *q = nullptr;
    ASSERT_TRUE(BN_hex2bn(&q, c.q));
    auto repeat = [](const std::string &part, int n) {
      std::string r;
      while (n-- > 0) r += part;
      return r;
    };
    std::vector<std::string> scalars = {"1",
                                        "2",
                                        "1F",
                                        "20",
                                        "21",
                                        "3F",
                                        "40",
                                        "41",
                                        "7FF",
                                        "800",
                                        "8" + repeat("0", 63),
                                        "3" + repeat("F", 62),
                                        repeat("820", 21),  // every 6-bit group 100000
                                        repeat("C30", 21),  // every 6-bit group 110000
                                        repeat("7C1F0", 12) + "7C1"};
    for (int minus : {1, 2}) {
      BIGNUM *d = BN_dup(q);
      ASSERT_TRUE(d && BN_sub_word(d, static_cast<BN_ULONG>(minus)));
      char *text = BN_bn2hex(d);
      scalars.push_back(text);
      OPENSSL_free(text);
      BN_free(d);
    }
    BN_free(q);

    Bytes one(32, 0);
    one[0] = 1;
    uint8_t gen[64];
    ASSERT_TRUE(gost2001_public(c.oid, one.data(), gen));
    for (const std::string &d_hex : scalars) {
      SCOPED_TRACE("d = " + d_hex);
      std::string padded = std::string(64 - d_hex.size(), '0') + d_hex;
      Bytes priv = reversed(unhex(padded));
      uint8_t pub[64], kek[32];
      ASSERT_TRUE(gost2001_public(c.oid, priv.data(), pub));
      ASSERT_TRUE(vko2001(c.oid, priv.data(), gen, ukm1.data(), kek));
      EXPECT_EQ(to_hex(gost94(pub, 64)), to_hex(kek, 32));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Against the gost engine.

namespace {

struct ParamSet {
  const char *name;   // -pkeyopt paramset:NAME
  const char *curve;  // OID
};
// Readable parameter in test listings.
[[maybe_unused]] void PrintTo(const ParamSet &p, std::ostream *os) {
  *os << p.name << " (" << p.curve << ")";
}

const ParamSet kParamSets[] = {
    {"A", "1.2.643.2.2.35.1"},  {"B", "1.2.643.2.2.35.2"},  {"C", "1.2.643.2.2.35.3"},
    {"XA", "1.2.643.2.2.36.0"}, {"XB", "1.2.643.2.2.36.1"},
};

struct EngineKey {
  std::string pem;      // private key file
  std::string pub_pem;  // public key file
  Bytes priv;           // 32 bytes little-endian
  Bytes pub;            // X||Y little-endian
};

// The 64-byte public value inside a SubjectPublicKeyInfo.
bool spki_public(const Bytes &spki, Bytes &pub) {
  Tlv top, bits, key;
  std::vector<Tlv> items;
  if (!der_unwrap(spki, top) || !der_items(top.value, items) || items.size() != 2 ||
      items[1].tag != 0x03 || items[1].value.empty())
    return false;
  Bytes inner(items[1].value.begin() + 1, items[1].value.end());
  if (!der_unwrap(inner, key) || key.tag != 0x04 || key.value.size() != 64) return false;
  pub = key.value;
  return true;
}

class Gost2001VsEngine : public ::testing::TestWithParam<ParamSet> {
 protected:
  void SetUp() override {
    std::string problem = gost_engine_problem();
    ASSERT_TRUE(problem.empty()) << problem;
    dir_ = scratch_dir();
  }

  // A key pair generated by `openssl genpkey`, with its values read from the DER files.
  void engine_key(const std::string &name, EngineKey &k) {
    k.pem = dir_ + "/" + name + ".pem";
    k.pub_pem = dir_ + "/" + name + "_pub.pem";
    RunResult r =
        openssl(std::string("genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:") +
                GetParam().name + " -out " + k.pem);
    ASSERT_EQ(r.status, 0) << r.err;
    r = openssl("pkey -engine gost -in " + k.pem + " -pubout -out " + k.pub_pem);
    ASSERT_EQ(r.status, 0) << r.err;
    r = openssl("pkey -engine gost -in " + k.pem + " -outform DER -out " + k.pem + ".der");
    ASSERT_EQ(r.status, 0) << r.err;
    r = openssl("pkey -engine gost -in " + k.pem + " -pubout -outform DER -out " + k.pub_pem +
                ".der");
    ASSERT_EQ(r.status, 0) << r.err;

    // PKCS#8: SEQUENCE {INTEGER 0, AlgorithmIdentifier, OCTET STRING privateKey}; the engine
    // writes the private value as 32 raw little-endian bytes (older forms: a nested OCTET STRING
    // of them, or a big-endian INTEGER).
    Tlv top;
    std::vector<Tlv> items;
    ASSERT_TRUE(der_unwrap(read_bytes(k.pem + ".der"), top));
    ASSERT_TRUE(der_items(top.value, items));
    ASSERT_EQ(items.size(), 3u);
    ASSERT_EQ(items[2].tag, 0x04);
    Bytes v = items[2].value;
    Tlv inner;
    if (v.size() == 32) {
      k.priv = v;
    } else if (der_unwrap(v, inner) && inner.tag == 0x04 && inner.value.size() == 32) {
      k.priv = inner.value;
    } else if (der_unwrap(v, inner) && inner.tag == 0x02 && inner.value.size() <= 33) {
      Bytes be = inner.value;
      while (be.size() > 32) be.erase(be.begin());
      be.insert(be.begin(), 32 - be.size(), 0);
      k.priv = reversed(be);
    } else {
      FAIL() << "unexpected private key form " << to_hex(v);
    }
    ASSERT_TRUE(spki_public(read_bytes(k.pub_pem + ".der"), k.pub));
  }

  // Our public value as a PEM file the engine reads.
  std::string write_pub_pem(const std::string &name, const uint8_t pub[64]) {
    std::string path = dir_ + "/" + name + "_pub.pem";
    std::string text = pem("PUBLIC KEY", spki_gost2001(GetParam().curve, pub));
    write_file(path, Bytes(text.begin(), text.end()));
    return path;
  }

  std::string dir_;
};

std::string param_name(const ::testing::TestParamInfo<ParamSet> &i) { return i.param.name; }

}  // namespace

// The engine's key pairs agree with our public-from-private on every curve (which also checks the
// curve parameters), and its public key file is byte for byte the one we write.
TEST_P(Gost2001VsEngine, PublicFromPrivateMatchesEngineKeys) {
  EngineKey k;
  ASSERT_NO_FATAL_FAILURE(engine_key("a", k));
  uint8_t pub[64];
  ASSERT_TRUE(gost2001_public(GetParam().curve, k.priv.data(), pub));
  EXPECT_EQ(to_hex(pub, 64), to_hex(k.pub));
  EXPECT_EQ(to_hex(spki_gost2001(GetParam().curve, pub)), to_hex(read_bytes(k.pub_pem + ".der")));
}

// Our signature of GOST R 34.11-94(data), as the token makes it, passes `openssl dgst -verify`
// with a public key file we write; a changed message fails there.
TEST_P(Gost2001VsEngine, OurSignatureVerifiesWithOpenssl) {
  uint8_t priv[32], pub[64], sig[64];
  ASSERT_TRUE(gost2001_keygen(GetParam().curve, priv, pub));
  std::string pub_pem = write_pub_pem("ours", pub);
  Bytes data = pattern(1000, 21), other = data;
  other[999] ^= 1;
  write_file(dir_ + "/data", data);
  write_file(dir_ + "/other", other);
  Bytes digest = gost94(data.data(), data.size());
  ASSERT_TRUE(gost2001_sign(GetParam().curve, priv, digest.data(), sig));
  write_file(dir_ + "/sig", Bytes(sig, sig + 64));

  RunResult r = openssl("dgst -engine gost -md_gost94 -verify " + pub_pem + " -signature " + dir_ +
                        "/sig " + dir_ + "/data");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Verified OK"), std::string::npos) << r.out;
  r = openssl("dgst -engine gost -md_gost94 -verify " + pub_pem + " -signature " + dir_ + "/sig " +
              dir_ + "/other");
  EXPECT_NE(r.status, 0) << r.out;
}

// A signature by `openssl dgst -sign` verifies here over GOST R 34.11-94(data), and not over
// another digest.
TEST_P(Gost2001VsEngine, OpensslSignatureVerifiesHere) {
  EngineKey k;
  ASSERT_NO_FATAL_FAILURE(engine_key("a", k));
  Bytes data = pattern(77, 22);
  write_file(dir_ + "/data", data);
  RunResult r = openssl("dgst -engine gost -md_gost94 -sign " + k.pem + " -out " + dir_ + "/sig " +
                        dir_ + "/data");
  ASSERT_EQ(r.status, 0) << r.err;
  Bytes sig = read_bytes(dir_ + "/sig");
  ASSERT_EQ(sig.size(), 64u);
  Bytes digest = gost94(data.data(), data.size());
  EXPECT_TRUE(gost2001_verify(GetParam().curve, k.pub.data(), digest.data(), sig.data()));
  digest[31] ^= 0x80;
  EXPECT_FALSE(gost2001_verify(GetParam().curve, k.pub.data(), digest.data(), sig.data()));
}

// VKO with an 8-byte UKM gives the KEK of `openssl pkeyutl -derive -pkeyopt ukmhex:`, from either
// side.
TEST_P(Gost2001VsEngine, VkoMatchesOpensslDerive) {
  EngineKey a, b;
  ASSERT_NO_FATAL_FAILURE(engine_key("a", a));
  ASSERT_NO_FATAL_FAILURE(engine_key("b", b));
  Bytes ukm = unhex("0102030405060788");  // asymmetric, top bit set: byte order shows
  RunResult r = openssl("pkeyutl -engine gost -derive -inkey " + a.pem + " -peerkey " + b.pub_pem +
                        " -pkeyopt ukmhex:" + to_hex(ukm) + " -out " + dir_ + "/kek");
  ASSERT_EQ(r.status, 0) << r.err;
  Bytes ref = read_bytes(dir_ + "/kek");
  ASSERT_EQ(ref.size(), 32u);

  uint8_t kek[32];
  ASSERT_TRUE(vko2001(GetParam().curve, a.priv.data(), b.pub.data(), ukm.data(), kek));
  EXPECT_EQ(to_hex(kek, 32), to_hex(ref));
  ASSERT_TRUE(vko2001(GetParam().curve, b.priv.data(), a.pub.data(), ukm.data(), kek));
  EXPECT_EQ(to_hex(kek, 32), to_hex(ref));
}

namespace {

const char *kCipherOids[] = {"1.2.643.2.2.31.0", "1.2.643.2.2.31.1", "1.2.643.2.2.31.2",
                             "1.2.643.2.2.31.3", "1.2.643.2.2.31.4", "1.2.643.7.1.2.5.1.1"};

// GostR3410-KeyTransport ::= SEQUENCE {
//   sessionEncryptedKey SEQUENCE { encryptedKey OCTET STRING (32), macKey OCTET STRING (4) },
//   transportParameters [0] IMPLICIT SEQUENCE {
//     encryptionParamSet OID, ephemeralPublicKey [0] IMPLICIT SubjectPublicKeyInfo,
//     ukm OCTET STRING (8) } }
struct KeyTransport {
  Bytes wrapped;  // encrypted key || MAC
  std::string cipher_oid;
  Bytes ephemeral_pub;
  Bytes ukm;
};

bool parse_key_transport(const Bytes &blob, KeyTransport &kt) {
  Tlv top;
  std::vector<Tlv> parts, enc, params;
  if (!der_unwrap(blob, top) || !der_items(top.value, parts) || parts.size() != 2 ||
      !der_items(parts[0].value, enc) || enc.size() != 2 || enc[0].value.size() != 32 ||
      enc[1].value.size() != 4 || parts[1].tag != 0xA0 || !der_items(parts[1].value, params) ||
      params.size() != 3 || params[0].tag != 0x06 || params[1].tag != 0xA0 ||
      params[2].value.size() != 8)
    return false;
  kt.wrapped = cat({enc[0].value, enc[1].value});
  kt.cipher_oid.clear();
  for (const char *oid : kCipherOids)
    if (der(0x06, params[0].value) == der_oid(oid)) kt.cipher_oid = oid;
  kt.ukm = params[2].value;
  return !kt.cipher_oid.empty() && spki_public(der(0x30, params[1].value), kt.ephemeral_pub);
}

Bytes build_key_transport(const KeyTransport &kt, const std::string &curve) {
  Bytes spki = spki_gost2001(curve, kt.ephemeral_pub.data());
  Tlv spki_body;
  der_unwrap(spki, spki_body);
  Bytes enc = der(0x30, cat({der(0x04, Bytes(kt.wrapped.begin(), kt.wrapped.begin() + 32)),
                             der(0x04, Bytes(kt.wrapped.begin() + 32, kt.wrapped.end()))}));
  Bytes params =
      der(0xA0, cat({der_oid(kt.cipher_oid), der(0xA0, spki_body.value), der(0x04, kt.ukm)}));
  return der(0x30, cat({enc, params}));
}

}  // namespace

// The engine's key transport to our public key (VKO with its UKM, then CryptoPro key wrap) opens
// with vko2001 and key_unwrap with diversification: this checks the diversification, the wrap
// and its MAC against the reference.
TEST_P(Gost2001VsEngine, KeyTransportFromOpensslUnwraps) {
  uint8_t priv[32], pub[64];
  ASSERT_TRUE(gost2001_keygen(GetParam().curve, priv, pub));
  std::string pub_pem = write_pub_pem("ours", pub);
  Bytes cek = pattern(32, 23);
  write_file(dir_ + "/cek", cek);
  RunResult r = openssl("pkeyutl -engine gost -encrypt -pubin -inkey " + pub_pem + " -in " + dir_ +
                        "/cek -out " + dir_ + "/kt.der");
  ASSERT_EQ(r.status, 0) << r.err;
  KeyTransport kt;
  ASSERT_TRUE(parse_key_transport(read_bytes(dir_ + "/kt.der"), kt))
      << to_hex(read_bytes(dir_ + "/kt.der"));

  uint8_t kek[32], out[32];
  ASSERT_TRUE(vko2001(GetParam().curve, priv, kt.ephemeral_pub.data(), kt.ukm.data(), kek));
  const SBox *sbox = sbox_by_oid(kt.cipher_oid);
  ASSERT_TRUE(key_unwrap(kek, kt.ukm.data(), kt.wrapped.data(), *sbox, true, out));
  EXPECT_EQ(to_hex(out, 32), to_hex(cek));
  EXPECT_FALSE(key_unwrap(kek, kt.ukm.data(), kt.wrapped.data(), *sbox, false, out));
}

// The other way: a key transport we build to the engine's key is opened by
// `openssl pkeyutl -decrypt`.
TEST_P(Gost2001VsEngine, KeyTransportToOpensslDecrypts) {
  EngineKey b;
  ASSERT_NO_FATAL_FAILURE(engine_key("b", b));
  uint8_t eph_priv[32], eph_pub[64], kek[32], wrapped[36];
  ASSERT_TRUE(gost2001_keygen(GetParam().curve, eph_priv, eph_pub));
  KeyTransport kt;
  kt.cipher_oid = "1.2.643.2.2.31.1";
  kt.ephemeral_pub.assign(eph_pub, eph_pub + 64);
  kt.ukm = pattern(8, 24);
  Bytes cek = pattern(32, 25);
  ASSERT_TRUE(vko2001(GetParam().curve, eph_priv, b.pub.data(), kt.ukm.data(), kek));
  key_wrap(kek, kt.ukm.data(), cek.data(), sbox_cryptopro_a(), true, wrapped);
  kt.wrapped.assign(wrapped, wrapped + 36);
  write_file(dir_ + "/kt.der", build_key_transport(kt, GetParam().curve));

  RunResult r = openssl("pkeyutl -engine gost -decrypt -inkey " + b.pem + " -in " + dir_ +
                        "/kt.der -out " + dir_ + "/cek");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(to_hex(read_bytes(dir_ + "/cek")), to_hex(cek));

  // A broken MAC makes the engine refuse it too.
  kt.wrapped[35] ^= 1;
  write_file(dir_ + "/bad.der", build_key_transport(kt, GetParam().curve));
  r = openssl("pkeyutl -engine gost -decrypt -inkey " + b.pem + " -in " + dir_ + "/bad.der -out " +
              dir_ + "/bad");
  EXPECT_NE(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(ParamSets, Gost2001VsEngine, ::testing::ValuesIn(kParamSets), param_name);
