// The token's GOST mechanisms through PKCS#11: published known answers, and results exchanged with
// the gost engine of OpenSSL, which runs only as a separate `openssl` process.
#include "token_fixture.h"

#include "platform/pkcs11_gost.h"

#include <cstring>

using namespace sgtest;

namespace {

const char *kTestCurve = "1.2.643.2.2.35.0";

class SoftgostMechanisms : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    if (HasFatalFailure()) return;
    files_ = dir() + "/../";
    s_ = user_session();
  }

  // Single-part, or multi-part with the given chunk sizes and the rest in one last update.
  Bytes digest(const CK_MECHANISM &m, const Bytes &data, const std::vector<size_t> &chunks = {}) {
    CK_MECHANISM mech = m;
    EXPECT_EQ(CKR_OK, f()->C_DigestInit(s_, &mech));
    Bytes out(32);
    CK_ULONG n = out.size();
    if (chunks.empty()) {
      EXPECT_EQ(CKR_OK,
                f()->C_Digest(s_, const_cast<uint8_t *>(data.data()), data.size(), out.data(), &n));
    } else {
      size_t pos = 0;
      std::vector<size_t> parts = chunks;
      parts.push_back(data.size());
      for (size_t c : parts) {
        size_t take = std::min(c, data.size() - pos);
        EXPECT_EQ(CKR_OK, f()->C_DigestUpdate(s_, const_cast<uint8_t *>(data.data()) + pos, take));
        pos += take;
      }
      EXPECT_EQ(CKR_OK, f()->C_DigestFinal(s_, out.data(), &n));
    }
    out.resize(n);
    return out;
  }

  // Multi-part CFB with the given chunk sizes (the rest in one last update).
  Bytes cfb(bool encrypt, CK_OBJECT_HANDLE key, const Bytes &iv, const Bytes &in,
            const std::vector<size_t> &chunks) {
    CK_MECHANISM m = {CKM_GOST28147, const_cast<uint8_t *>(iv.data()), iv.size()};
    auto init = encrypt ? f()->C_EncryptInit : f()->C_DecryptInit;
    auto update = encrypt ? f()->C_EncryptUpdate : f()->C_DecryptUpdate;
    auto final = encrypt ? f()->C_EncryptFinal : f()->C_DecryptFinal;
    EXPECT_EQ(CKR_OK, init(s_, &m, key));
    Bytes out;
    size_t pos = 0;
    std::vector<size_t> parts = chunks;
    parts.push_back(in.size());
    for (size_t c : parts) {
      size_t take = std::min(c, in.size() - pos);
      Bytes part(take);
      CK_ULONG n = take;
      EXPECT_EQ(CKR_OK, update(s_, const_cast<uint8_t *>(in.data()) + pos, take, part.data(), &n));
      EXPECT_EQ(take, n);
      out.insert(out.end(), part.begin(), part.end());
      pos += take;
    }
    uint8_t tail[8];
    CK_ULONG n = sizeof tail;
    EXPECT_EQ(CKR_OK, final(s_, tail, &n));
    EXPECT_EQ(0u, n);
    return out;
  }

  Bytes sign(CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes &data) {
    EXPECT_EQ(CKR_OK, f()->C_SignInit(s_, &m, key));
    Bytes sig(64);
    CK_ULONG n = sig.size();
    EXPECT_EQ(CKR_OK,
              f()->C_Sign(s_, const_cast<uint8_t *>(data.data()), data.size(), sig.data(), &n));
    sig.resize(n);
    return sig;
  }

  CK_RV verify(CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes &data, const Bytes &sig) {
    EXPECT_EQ(CKR_OK, f()->C_VerifyInit(s_, &m, key));
    return f()->C_Verify(s_, const_cast<uint8_t *>(data.data()), data.size(),
                         const_cast<uint8_t *>(sig.data()), sig.size());
  }

  // A session public-key object for a 64-byte value.
  CK_OBJECT_HANDLE public_key(const std::string &curve, const Bytes &value) {
    Tmpl t;
    t.num(CKA_CLASS, CKO_PUBLIC_KEY)
        .num(CKA_KEY_TYPE, CKK_GOSTR3410)
        .bytes(CKA_VALUE, value)
        .flag(CKA_VERIFY, true)
        .flag(CKA_TOKEN, false)
        .bytes(CKA_GOSTR3410_PARAMS, der_oid(curve));
    return create(s_, t);
  }

  // A key pair of the gost engine: the private key PEM file and the 64-byte public value.
  void engine_key(const char *paramset, const std::string &name, Bytes &pub) {
    RunResult r = openssl("genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:" +
                          std::string(paramset) + " -out " + files_ + name + ".pem");
    ASSERT_EQ(0, r.status) << r.out;
    r = openssl("pkey -engine gost -in " + files_ + name + ".pem -pubout -outform DER -out " +
                files_ + name + ".pub.der");
    ASSERT_EQ(0, r.status) << r.out;
    Bytes spki = read_bytes(files_ + name + ".pub.der");
    ASSERT_GE(spki.size(), 66u);
    // The SubjectPublicKeyInfo ends with the OCTET STRING 04 40 X||Y.
    ASSERT_EQ(0x04, spki[spki.size() - 66]);
    ASSERT_EQ(0x40, spki[spki.size() - 65]);
    pub.assign(spki.end() - 64, spki.end());
  }

  // Writes the public value of a token key as an SPKI PEM file; returns its path.
  std::string token_public_pem(CK_OBJECT_HANDLE pub, const std::string &curve,
                               const std::string &name) {
    std::string path = files_ + name + ".pub.pem";
    std::string text = pem("PUBLIC KEY", spki_gost2001(curve, attr(s_, pub, CKA_VALUE)));
    write_file(path, Bytes(text.begin(), text.end()));
    return path;
  }

  CK_OBJECT_HANDLE derive(CK_OBJECT_HANDLE priv, const Bytes &peer, const Bytes &ukm, CK_ULONG kdf,
                          CK_RV *rv_out = nullptr) {
    CK_GOSTR3410_DERIVE_PARAMS p = {kdf, const_cast<uint8_t *>(peer.data()), peer.size(),
                                    const_cast<uint8_t *>(ukm.data()), ukm.size()};
    CK_MECHANISM m = {CKM_GOSTR3410_DERIVE, &p, sizeof p};
    Tmpl t;
    t.bytes(CKA_GOST28147_PARAMS, der_oid("1.2.643.2.2.31.1"));
    CK_OBJECT_HANDLE k = CK_INVALID_HANDLE;
    CK_RV rv = f()->C_DeriveKey(s_, &m, priv, t.data(), t.size(), &k);
    if (rv_out)
      *rv_out = rv;
    else
      EXPECT_EQ(CKR_OK, rv);
    return k;
  }

  std::string files_;
  CK_SESSION_HANDLE s_ = CK_INVALID_HANDLE;
};

std::string gost_engine_problem() {
  RunResult r = openssl("engine gost -t");
  return r.status == 0 && r.out.find("available") != std::string::npos ? "" : r.out;
}

#define REQUIRE_GOST_ENGINE()                                   \
  do {                                                          \
    std::string problem = gost_engine_problem();                \
    ASSERT_TRUE(problem.empty()) << "gost engine: " << problem; \
  } while (0)

}  // namespace

// GOST R 34.11-94 known answers: the CryptoPro set (default and by OID) and the test set of RFC
// 5831, in one call and in uneven parts.
TEST_F(SoftgostMechanisms, DigestKnownAnswers) {
  Bytes cryptopro = der_oid("1.2.643.2.2.30.1"), test = der_oid("1.2.643.2.2.30.0");
  struct Case {
    const char *what;
    Bytes param;
    std::string data;
    const char *hash;
  } cases[] = {
      {"default set",
       {},
       "abc",
       "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
      {"CryptoPro OID", cryptopro, "abc",
       "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
      {"test OID, RFC 5831", test, "This is message, length=32 bytes",
       "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"},
      {"test OID, abc", test, "abc",
       "f3134348c44fb1b2a277729e2285ebb5cb5e0f29c975bc753b70497c06a4d51d"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    CK_MECHANISM m = {CKM_GOSTR3411, c.param.empty() ? nullptr : c.param.data(), c.param.size()};
    Bytes data(c.data.begin(), c.data.end());
    EXPECT_EQ(c.hash, to_hex(digest(m, data)));
    EXPECT_EQ(c.hash, to_hex(digest(m, data, {1, 0, 30})));
  }
}

TEST_F(SoftgostMechanisms, DigestRefusesOtherParameters) {
  Bytes cipher_set = der_oid("1.2.643.2.2.31.1"), junk = {0x06, 0x01};
  for (Bytes *p : {&cipher_set, &junk}) {
    CK_MECHANISM m = {CKM_GOSTR3411, p->data(), p->size()};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, f()->C_DigestInit(s_, &m));
  }
  CK_MECHANISM sign_only = {CKM_GOSTR3410, nullptr, 0};
  EXPECT_EQ(CKR_MECHANISM_INVALID, f()->C_DigestInit(s_, &sign_only));
}

// The example of GOST R 34.10-2001 (RFC 5832): a private key object with its d on the test curve
// and the fixed nonce of the test controls give the published signature; the public key object
// verifies it and refuses an altered one.
TEST_F(SoftgostMechanisms, SignatureKnownAnswer) {
  Bytes d = unhex("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28");
  Bytes e = unhex("2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5");
  Bytes k = unhex("77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3");
  Bytes r = unhex("41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493");
  Bytes s = unhex("01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40");
  Bytes qx = unhex("7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B");
  Bytes qy = unhex("26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA");

  Tmpl t;
  t.num(CKA_CLASS, CKO_PRIVATE_KEY)
      .num(CKA_KEY_TYPE, CKK_GOSTR3410)
      .bytes(CKA_VALUE, reversed(d))
      .bytes(CKA_GOSTR3410_PARAMS, der_oid(kTestCurve));
  CK_OBJECT_HANDLE priv = create(s_, t);
  CK_OBJECT_HANDLE pub = public_key(kTestCurve, cat({reversed(qx), reversed(qy)}));
  CK_MECHANISM m = {CKM_GOSTR3410, nullptr, 0};

  ASSERT_TRUE(softgost::set_fixed_nonce(reversed(k)));
  Bytes sig = sign(m, priv, reversed(e));
  ASSERT_TRUE(softgost::set_fixed_nonce({}));
  EXPECT_EQ(to_hex(cat({s, r})), to_hex(sig));
  ASSERT_EQ(64u, sig.size());

  EXPECT_EQ(CKR_OK, verify(m, pub, reversed(e), sig));
  Bytes bad = sig;
  bad[63] ^= 1;
  EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(m, pub, reversed(e), bad));
  EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE,
            verify(m, pub, reversed(e), Bytes(sig.begin(), sig.end() - 1)));
  // Random nonces again: a second signature differs but verifies.
  Bytes again = sign(m, priv, reversed(e));
  EXPECT_NE(to_hex(sig), to_hex(again));
  EXPECT_EQ(CKR_OK, verify(m, pub, reversed(e), again));
  // The raw mechanism takes exactly a 32-byte digest.
  ASSERT_EQ(CKR_OK, f()->C_SignInit(s_, &m, priv));
  Bytes short_digest(31), out(64);
  CK_ULONG n = out.size();
  EXPECT_EQ(CKR_DATA_LEN_RANGE, f()->C_Sign(s_, short_digest.data(), 31, out.data(), &n));
}

// Signatures of token keys verify with the gost engine (SPKI made from the token's CKA_VALUE), and
// the engine's signatures verify on the token, for several parameter sets.
TEST_F(SoftgostMechanisms, SignaturesAgreeWithGostEngine) {
  REQUIRE_GOST_ENGINE();
  struct Case {
    const char *paramset;
    const char *oid;
  } cases[] = {{"A", "1.2.643.2.2.35.1"}, {"B", "1.2.643.2.2.35.2"}, {"XA", "1.2.643.2.2.36.0"}};
  Bytes data = pattern(3000, 7);
  write_file(files_ + "data.bin", data);
  for (auto &c : cases) {
    SCOPED_TRACE(c.paramset);
    CK_OBJECT_HANDLE pub, priv;
    key_pair(s_, c.oid, std::string("sig-") + c.paramset, pub, priv);
    std::string pub_pem = token_public_pem(pub, c.oid, std::string("token-") + c.paramset);

    // Hash and sign on the token (multi-part), verify with the engine.
    CK_MECHANISM with_hash = {CKM_GOSTR3410_WITH_GOSTR3411, nullptr, 0};
    ASSERT_EQ(CKR_OK, f()->C_SignInit(s_, &with_hash, priv));
    ASSERT_EQ(CKR_OK, f()->C_SignUpdate(s_, data.data(), 1000));
    ASSERT_EQ(CKR_OK, f()->C_SignUpdate(s_, data.data() + 1000, data.size() - 1000));
    Bytes sig(64);
    CK_ULONG n = sig.size();
    ASSERT_EQ(CKR_OK, f()->C_SignFinal(s_, sig.data(), &n));
    write_file(files_ + "sig.bin", sig);
    RunResult r = openssl("dgst -engine gost -md_gost94 -verify " + pub_pem + " -signature " +
                          files_ + "sig.bin " + files_ + "data.bin");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Verified OK")) << r.out;

    // Digest on the token, raw signature over it: also accepted by the engine.
    CK_MECHANISM hash = {CKM_GOSTR3411, nullptr, 0};
    CK_MECHANISM raw = {CKM_GOSTR3410, nullptr, 0};
    write_file(files_ + "sig.bin", sign(raw, priv, digest(hash, data)));
    r = openssl("dgst -engine gost -md_gost94 -verify " + pub_pem + " -signature " + files_ +
                "sig.bin " + files_ + "data.bin");
    EXPECT_EQ(0, r.status) << r.out;

    // The engine signs, the token verifies with its public value.
    Bytes engine_pub;
    engine_key(c.paramset, std::string("engine-") + c.paramset, engine_pub);
    r = openssl("dgst -engine gost -md_gost94 -sign " + files_ + "engine-" + c.paramset +
                ".pem -out " + files_ + "esig.bin " + files_ + "data.bin");
    ASSERT_EQ(0, r.status) << r.out;
    CK_OBJECT_HANDLE epub = public_key(c.oid, engine_pub);
    EXPECT_EQ(CKR_OK, verify(with_hash, epub, data, read_bytes(files_ + "esig.bin")));
    Bytes other = data;
    other[0] ^= 1;
    EXPECT_EQ(CKR_SIGNATURE_INVALID,
              verify(with_hash, epub, other, read_bytes(files_ + "esig.bin")));
  }
}

// GOST 28147-89 CFB with key meshing equals `openssl enc -engine gost -gost89` over more than
// 1024 bytes, whatever the split into updates; the S-box follows the key's parameter set. The key
// is made the way the engine makes its keys (generated, then given its value).
TEST_F(SoftgostMechanisms, CfbMatchesGostEngine) {
  REQUIRE_GOST_ENGINE();
  Bytes key = pattern(32, 1), iv = pattern(8, 2), data = pattern(3000, 3);
  write_file(files_ + "plain.bin", data);
  struct Case {
    const char *params;
    std::vector<size_t> chunks;
  } cases[] = {
      {"1.2.643.2.2.31.1", {}},
      {"1.2.643.2.2.31.1", {1, 7, 1024, 13, 1016}},
      {"1.2.643.2.2.31.2", {500, 600, 1}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.params);
    RunResult r = openssl("enc -engine gost -gost89 -K " + to_hex(key) + " -iv " + to_hex(iv) +
                              " -in " + files_ + "plain.bin -out " + files_ + "cipher.bin",
                          std::string("CRYPT_PARAMS=") + c.params);
    ASSERT_EQ(0, r.status) << r.out;
    Bytes expected = read_bytes(files_ + "cipher.bin");
    ASSERT_EQ(data.size(), expected.size());

    CK_OBJECT_HANDLE k = secret_key(s_, key, c.params);
    Bytes enc = cfb(true, k, iv, data, c.chunks);
    EXPECT_EQ(to_hex(expected), to_hex(enc));
    EXPECT_EQ(to_hex(data), to_hex(cfb(false, k, iv, enc, c.chunks)));
  }
}

// A key of the counter-mode parameter set 1.2.643.2.2.31.101 runs CKM_GOST28147 in counter mode:
// `openssl enc -engine gost -gost89-cnt` (CryptoPro A, key meshing). Both directions are the same
// keystream.
TEST_F(SoftgostMechanisms, CounterModeKeyMatchesGostEngineCnt) {
  REQUIRE_GOST_ENGINE();
  Bytes key = pattern(32, 7), iv = pattern(8, 8), data = pattern(2100, 9);
  write_file(files_ + "plain.bin", data);
  RunResult r = openssl("enc -engine gost -gost89-cnt -K " + to_hex(key) + " -iv " + to_hex(iv) +
                        " -in " + files_ + "plain.bin -out " + files_ + "cipher.bin");
  ASSERT_EQ(0, r.status) << r.out;
  Bytes expected = read_bytes(files_ + "cipher.bin");
  ASSERT_EQ(data.size(), expected.size());

  CK_OBJECT_HANDLE k = secret_key(s_, key, "1.2.643.2.2.31.101");
  Bytes enc = cfb(true, k, iv, data, {3, 1030, 9});
  EXPECT_EQ(to_hex(expected), to_hex(enc));
  EXPECT_EQ(to_hex(data), to_hex(cfb(false, k, iv, enc, {1024})));
}

// Single-part cipher calls and the output rules: a NULL buffer asks for the length, a short
// buffer gives CKR_BUFFER_TOO_SMALL; both keep the operation.
TEST_F(SoftgostMechanisms, CipherOutputRules) {
  Bytes key = pattern(32, 4), iv = pattern(8, 5), data = pattern(100, 6);
  CK_OBJECT_HANDLE k = secret_key(s_, key);
  CK_MECHANISM m = {CKM_GOST28147, iv.data(), iv.size()};
  Bytes multi = cfb(true, k, iv, data, {50});

  ASSERT_EQ(CKR_OK, f()->C_EncryptInit(s_, &m, k));
  CK_ULONG n = 0;
  EXPECT_EQ(CKR_OK, f()->C_Encrypt(s_, data.data(), data.size(), nullptr, &n));
  EXPECT_EQ(data.size(), n);
  Bytes out(data.size());
  n = 10;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f()->C_Encrypt(s_, data.data(), data.size(), out.data(), &n));
  EXPECT_EQ(data.size(), n);
  EXPECT_EQ(CKR_OK, f()->C_Encrypt(s_, data.data(), data.size(), out.data(), &n));
  EXPECT_EQ(to_hex(multi), to_hex(out));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
            f()->C_Encrypt(s_, data.data(), data.size(), out.data(), &n));

  Bytes bad_iv(7);
  CK_MECHANISM short_iv = {CKM_GOST28147, bad_iv.data(), bad_iv.size()};
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, f()->C_EncryptInit(s_, &short_iv, k));
  CK_MECHANISM no_iv = {CKM_GOST28147, nullptr, 0};
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, f()->C_DecryptInit(s_, &no_iv, k));
}

// The GOST 28147-89 MAC equals `openssl dgst -engine gost -mac gost-mac`, empty data included,
// and C_Verify checks it.
TEST_F(SoftgostMechanisms, MacMatchesGostEngine) {
  REQUIRE_GOST_ENGINE();
  Bytes key = pattern(32, 8);
  CK_OBJECT_HANDLE k = secret_key(s_, key);
  CK_MECHANISM m = {CKM_GOST28147_MAC, nullptr, 0};
  for (size_t len : {0, 1, 8, 9, 1500}) {
    SCOPED_TRACE(len);
    Bytes data = pattern(len, 9);
    write_file(files_ + "mac.in", data);
    RunResult r = openssl("dgst -engine gost -mac gost-mac -macopt hexkey:" + to_hex(key) + " " +
                          files_ + "mac.in");
    ASSERT_EQ(0, r.status) << r.out;
    auto eq = r.out.rfind("= ");
    ASSERT_NE(std::string::npos, eq) << r.out;
    std::string expected = r.out.substr(eq + 2, 8);

    Bytes mac = sign(m, k, data);
    EXPECT_EQ(expected, to_hex(mac));
    ASSERT_EQ(4u, mac.size());
    EXPECT_EQ(CKR_OK, verify(m, k, data, mac));
    mac[0] ^= 0x80;
    EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(m, k, data, mac));
  }
}

// VKO GOST R 34.10-2001 by C_DeriveKey equals `openssl pkeyutl -derive` with the same UKM.
TEST_F(SoftgostMechanisms, VkoMatchesGostEngine) {
  REQUIRE_GOST_ENGINE();
  struct Case {
    const char *paramset;
    const char *oid;
  } cases[] = {{"A", "1.2.643.2.2.35.1"}, {"XA", "1.2.643.2.2.36.0"}};
  Bytes ukm = unhex("0102030405060788");  // asymmetric, top bit set: the byte order shows
  for (auto &c : cases) {
    SCOPED_TRACE(c.paramset);
    CK_OBJECT_HANDLE pub, priv;
    key_pair(s_, c.oid, std::string("vko-") + c.paramset, pub, priv);
    std::string pub_pem = token_public_pem(pub, c.oid, std::string("vko-") + c.paramset);
    Bytes peer;
    std::string peer_name = std::string("peer-") + c.paramset;
    engine_key(c.paramset, peer_name, peer);

    RunResult r =
        openssl("pkeyutl -engine gost -derive -inkey " + files_ + peer_name + ".pem -peerkey " +
                pub_pem + " -pkeyopt ukmhex:" + to_hex(ukm) + " -out " + files_ + "kek.bin");
    ASSERT_EQ(0, r.status) << r.out;
    CK_OBJECT_HANDLE kek = derive(priv, peer, ukm, CKD_NULL);
    EXPECT_EQ(to_hex(read_bytes(files_ + "kek.bin")), to_hex(attr(s_, kek, CKA_VALUE)));
    // The peer value may also come as an OCTET STRING.
    CK_OBJECT_HANDLE kek2 = derive(priv, cat({Bytes{0x04, 0x40}, peer}), ukm, CKD_NULL);
    EXPECT_EQ(to_hex(read_bytes(files_ + "kek.bin")), to_hex(attr(s_, kek2, CKA_VALUE)));
  }
}

// Key transport with the gost engine (RFC 4490): the engine's transport keys are VKO with
// CryptoPro diversification and the GOST 28147-89 key wrap, which the token does as
// CKD_CPDIVERSIFY_KDF derivation plus CKM_GOST28147_KEY_WRAP. Both directions, and a damaged MAC.
TEST_F(SoftgostMechanisms, KeyTransportWithGostEngine) {
  REQUIRE_GOST_ENGINE();
  const char *curve = "1.2.643.2.2.35.1";
  CK_OBJECT_HANDLE pub, priv;
  key_pair(s_, curve, "transport", pub, priv);
  std::string pub_pem = token_public_pem(pub, curve, "transport");
  Bytes cek = pattern(32, 20);
  write_file(files_ + "cek.bin", cek);
  Bytes ukm_param = der_oid("1.2.643.2.2.31.1");

  // Engine -> token: the engine encrypts the key to the token's public key.
  RunResult r = openssl("pkeyutl -engine gost -encrypt -pubin -inkey " + pub_pem + " -in " +
                        files_ + "cek.bin -out " + files_ + "blob.der");
  ASSERT_EQ(0, r.status) << r.out;
  Bytes blob = read_bytes(files_ + "blob.der");
  // GostR3410-KeyTransport with a 9-byte parameter-set OID: fixed offsets.
  ASSERT_EQ(167u, blob.size()) << to_hex(blob);
  Bytes wrapped = cat(
      {Bytes(blob.begin() + 7, blob.begin() + 39), Bytes(blob.begin() + 41, blob.begin() + 45)});
  Bytes eph(blob.begin() + 93, blob.begin() + 157), ukm(blob.begin() + 159, blob.end());

  CK_OBJECT_HANDLE kek = derive(priv, eph, ukm, CKD_CPDIVERSIFY_KDF);
  CK_MECHANISM wrap = {CKM_GOST28147_KEY_WRAP, ukm.data(), ukm.size()};
  Tmpl t;
  t.bytes(CKA_GOST28147_PARAMS, ukm_param);
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  ASSERT_EQ(CKR_OK, f()->C_UnwrapKey(s_, &wrap, kek, wrapped.data(), wrapped.size(), t.data(),
                                     t.size(), &key));
  EXPECT_EQ(to_hex(cek), to_hex(attr(s_, key, CKA_VALUE)));
  Bytes damaged = wrapped;
  damaged[35] ^= 1;
  EXPECT_EQ(CKR_WRAPPED_KEY_INVALID, f()->C_UnwrapKey(s_, &wrap, kek, damaged.data(),
                                                      damaged.size(), t.data(), t.size(), &key));

  // Token -> engine: the token's key pair is the sender; the engine's key the recipient.
  Bytes peer;
  engine_key("A", "recipient", peer);
  Bytes ukm2 = pattern(8, 21);
  CK_OBJECT_HANDLE kek2 = derive(priv, peer, ukm2, CKD_CPDIVERSIFY_KDF);
  CK_OBJECT_HANDLE session_key = secret_key(s_, cek);
  CK_MECHANISM wrap2 = {CKM_GOST28147_KEY_WRAP, ukm2.data(), ukm2.size()};
  Bytes out(36);
  CK_ULONG n = 0;
  ASSERT_EQ(CKR_OK, f()->C_WrapKey(s_, &wrap2, kek2, session_key, nullptr, &n));
  ASSERT_EQ(36u, n);
  ASSERT_EQ(CKR_OK, f()->C_WrapKey(s_, &wrap2, kek2, session_key, out.data(), &n));
  Bytes sender = attr(s_, pub, CKA_VALUE);
  Bytes spki_body = spki_gost2001(curve, sender);
  spki_body.erase(spki_body.begin(), spki_body.begin() + 2);  // [0] IMPLICIT: content only
  Bytes transport =
      der(0x30, cat({der(0x30, cat({der(0x04, Bytes(out.begin(), out.begin() + 32)),
                                    der(0x04, Bytes(out.begin() + 32, out.end()))})),
                     der(0xA0, cat({ukm_param, der(0xA0, spki_body), der(0x04, ukm2)}))}));
  write_file(files_ + "blob2.der", transport);
  r = openssl("pkeyutl -engine gost -decrypt -inkey " + files_ + "recipient.pem -in " + files_ +
              "blob2.der -out " + files_ + "cek2.bin");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(to_hex(cek), to_hex(read_bytes(files_ + "cek2.bin")));
}

// Wrap, unwrap and derive refuse what they cannot do with PKCS#11 codes.
TEST_F(SoftgostMechanisms, WrapAndDeriveRefusals) {
  CK_OBJECT_HANDLE pub, priv;
  key_pair(s_, "1.2.643.2.2.35.1", "w", pub, priv);
  Bytes peer = attr(s_, pub, CKA_VALUE), ukm = pattern(8, 30);
  CK_OBJECT_HANDLE kek = derive(priv, peer, ukm, CKD_NULL);
  CK_OBJECT_HANDLE cek = secret_key(s_, pattern(32, 31));
  Bytes wrapped(36);
  CK_ULONG n = wrapped.size();
  CK_MECHANISM wrap = {CKM_GOST28147_KEY_WRAP, ukm.data(), ukm.size()};
  ASSERT_EQ(CKR_OK, f()->C_WrapKey(s_, &wrap, kek, cek, wrapped.data(), &n));
  // Round trip under the token's own wrap.
  Tmpl plain;
  CK_OBJECT_HANDLE back = CK_INVALID_HANDLE;
  ASSERT_EQ(CKR_OK, f()->C_UnwrapKey(s_, &wrap, kek, wrapped.data(), 36, plain.data(), 0, &back));
  EXPECT_EQ(to_hex(pattern(32, 31)), to_hex(attr(s_, back, CKA_VALUE)));

  Tmpl locked;
  locked.flag(CKA_EXTRACTABLE, false);
  CK_MECHANISM gen = {CKM_GOST28147_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE unextractable;
  ASSERT_EQ(CKR_OK, f()->C_GenerateKey(s_, &gen, locked.data(), locked.size(), &unextractable));
  Bytes ukm7(7);
  CK_MECHANISM short_ukm = {CKM_GOST28147_KEY_WRAP, ukm7.data(), ukm7.size()};
  n = wrapped.size();
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
            f()->C_WrapKey(s_, &short_ukm, kek, cek, wrapped.data(), &n));
  EXPECT_EQ(CKR_KEY_UNEXTRACTABLE,
            f()->C_WrapKey(s_, &wrap, kek, unextractable, wrapped.data(), &n));
  EXPECT_EQ(CKR_WRAPPING_KEY_TYPE_INCONSISTENT,
            f()->C_WrapKey(s_, &wrap, priv, cek, wrapped.data(), &n));
  EXPECT_EQ(CKR_WRAPPED_KEY_LEN_RANGE,
            f()->C_UnwrapKey(s_, &wrap, kek, wrapped.data(), 35, plain.data(), 0, &back));
  Bytes other_ukm = ukm;
  other_ukm[0] ^= 1;
  CK_MECHANISM wrong_ukm = {CKM_GOST28147_KEY_WRAP, other_ukm.data(), other_ukm.size()};
  EXPECT_EQ(CKR_WRAPPED_KEY_INVALID,
            f()->C_UnwrapKey(s_, &wrong_ukm, kek, wrapped.data(), 36, plain.data(), 0, &back));

  // Derivation parameters.
  Bytes off_curve = peer;
  off_curve[0] ^= 1;
  struct Case {
    const char *what;
    CK_ULONG kdf;
    Bytes peer, ukm;
    CK_OBJECT_HANDLE base;
    CK_RV rv;
  } cases[] = {
      {"unknown kdf", CKD_SHA1_KDF, peer, ukm, priv, CKR_MECHANISM_PARAM_INVALID},
      {"short UKM", CKD_NULL, peer, Bytes(4), priv, CKR_MECHANISM_PARAM_INVALID},
      {"short public value", CKD_NULL, Bytes(peer.begin(), peer.end() - 1), ukm, priv,
       CKR_MECHANISM_PARAM_INVALID},
      {"point off the curve", CKD_NULL, off_curve, ukm, priv, CKR_MECHANISM_PARAM_INVALID},
      {"public key as base", CKD_NULL, peer, ukm, pub, CKR_KEY_TYPE_INCONSISTENT},
      {"secret key as base", CKD_NULL, peer, ukm, cek, CKR_KEY_TYPE_INCONSISTENT},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    CK_RV rv;
    derive(c.base, c.peer, c.ukm, c.kdf, &rv);
    EXPECT_EQ(c.rv, rv);
  }
  CK_MECHANISM no_param = {CKM_GOSTR3410_DERIVE, nullptr, 0};
  CK_OBJECT_HANDLE k;
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, f()->C_DeriveKey(s_, &no_param, priv, nullptr, 0, &k));
}

// Keys whose usage flags forbid an operation, and keys of the wrong type, are refused at init.
TEST_F(SoftgostMechanisms, KeyUsageAndTypeChecks) {
  CK_OBJECT_HANDLE pub, priv;
  key_pair(s_, "1.2.643.2.2.35.1", "u", pub, priv);
  CK_OBJECT_HANDLE sk = secret_key(s_, pattern(32, 40));
  Tmpl no_sign;
  no_sign.flag(CKA_SIGN, false).flag(CKA_ENCRYPT, false);
  CK_MECHANISM gen = {CKM_GOST28147_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE restricted;
  ASSERT_EQ(CKR_OK, f()->C_GenerateKey(s_, &gen, no_sign.data(), no_sign.size(), &restricted));
  Bytes iv(8);
  CK_MECHANISM sig = {CKM_GOSTR3410, nullptr, 0}, mac = {CKM_GOST28147_MAC, nullptr, 0},
               cfb = {CKM_GOST28147, iv.data(), 8};
  EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, f()->C_SignInit(s_, &sig, pub));
  EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, f()->C_SignInit(s_, &sig, sk));
  EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, f()->C_VerifyInit(s_, &sig, priv));
  EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, f()->C_SignInit(s_, &mac, priv));
  EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, f()->C_SignInit(s_, &mac, restricted));
  EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, f()->C_EncryptInit(s_, &cfb, restricted));
  EXPECT_EQ(CKR_KEY_HANDLE_INVALID, f()->C_SignInit(s_, &sig, 0xdead));
  CK_MECHANISM unknown = {CKM_SHA256, nullptr, 0};
  EXPECT_EQ(CKR_MECHANISM_INVALID, f()->C_SignInit(s_, &unknown, priv));
  // A failed init leaves no operation behind; a good one blocks a second init.
  ASSERT_EQ(CKR_OK, f()->C_SignInit(s_, &sig, priv));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, f()->C_SignInit(s_, &sig, priv));
}
