// Key methods of the engine: GOST R 34.10-2001 signatures made and checked on the token through
// OpenSSL, against the gost engine run as a separate process; their controls and refusals; the
// GOST 28147-89 MAC key method; keys of two instances alive at once.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gost_keys.h"
#include "token_keys.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace gostcard_test {
namespace {

// Adds nothing to KeysFixture; the tests below use its instance (engine()), its key store
// (store_), its helpers and the engine log as they stand.
class KeysTest : public KeysFixture {};

TEST_F(KeysTest, GeneratedKeySignsAndVerifiesOnTheToken) {
  Pkey key = generate("key-1");
  ASSERT_TRUE(key);
  // EVP_PKEY_get_size gives the largest signature, 64 bytes, which is two 32-byte halves for this
  // 256-bit key.
  EXPECT_EQ(NID_id_GostR3410_2001, EVP_PKEY_get_base_id(key.get()));
  EXPECT_EQ(64, EVP_PKEY_get_size(key.get()));
  EXPECT_EQ(256, EVP_PKEY_get_bits(key.get()));

  const Bytes dgst = digest("message to sign");
  ASSERT_EQ(32u, dgst.size());
  // The log is cleared so that the records checked next come only from this one signing call.
  clear_log();
  const Bytes sig = sign(key.get(), dgst);
  ASSERT_EQ(64u, sig.size());
  EXPECT_THAT(engine_log(), HasSubstr(":gostcard-test-0:pkey_gost01_cp_sign:PASSED"));
  EXPECT_EQ(1, verify(key.get(), sig, dgst));

  // A changed signature or digest is refused by the token.
  Bytes bad_sig = sig;
  // One bit is flipped in the signature and another in the digest, and each copy is checked alone,
  // so each verify below fails for one reason only; that is why each count is exactly 2.
  bad_sig[10] ^= 0x01;
  Bytes bad_dgst = dgst;
  bad_dgst[0] ^= 0x80;
  clear_log();
  // A signature the token rejects gives 0, not a negative error code.
  EXPECT_EQ(0, verify(key.get(), bad_sig, dgst));
  EXPECT_EQ(0, verify(key.get(), sig, bad_dgst));
  EXPECT_EQ(2u, log_count("C_Verify failed - CKR_SIGNATURE_INVALID"));
  EXPECT_EQ(2u, log_count("pkey_gost01_cp_verify:FAILED"));

  // EVP_DigestSign with the engine's digest signs the data's GOST R 34.11-94 hash.
  const Bytes data_sig = digest_sign(key.get(), "message to sign");
  // The signature over the raw text verifies against the separately computed digest, so both paths
  // hash the same way.
  ASSERT_EQ(64u, data_sig.size());
  EXPECT_EQ(1, verify(key.get(), data_sig, dgst));
  EXPECT_EQ(1, digest_verify(key.get(), data_sig, "message to sign"));
  EXPECT_NE(1, digest_verify(key.get(), data_sig, "message to sigN"));

  // No key material in the log.
  EXPECT_THAT(engine_log(), Not(HasSubstr(kUserPin)));
}

TEST_F(KeysTest, SignaturesAgreeWithTheReferenceBothWays) {
  // Ours, checked by the gost engine: public key written through the engine's encoding.
  Pkey key = generate("ref-check");
  ASSERT_TRUE(key);
  const std::string data = "The quick brown fox jumps over the lazy dog";
  const Bytes sig = digest_sign(key.get(), data);
  ASSERT_EQ(64u, sig.size());
  write_file(work_dir() + "/data", bytes_of(data));
  write_file(work_dir() + "/sig", sig);
  {
    Bio bio(BIO_new_file((work_dir() + "/pub.pem").c_str(), "w"));
    ASSERT_EQ(1, PEM_write_bio_PUBKEY(bio.get(), key.get()));
  }
  // The command exits with 0 only when the external gost engine accepts the signature. Single
  // quotes keep work_dir paths with spaces in one shell word.
  const std::string check = "openssl dgst -engine gost -md_gost94 -verify '" + work_dir() + "/pub.pem' -signature '" +
                            work_dir() + "/sig' '" + work_dir() + "/data'";
  EXPECT_EQ(0, run(check));
  Bytes bad = sig;
  bad[0] ^= 0x01;
  write_file(work_dir() + "/sig", bad);
  // Changing one bit of the stored signature must make the same command fail.
  EXPECT_NE(0, run(check));

  // The gost engine's, checked by ours on the token: its certificate's key decodes into an
  // engine key.
  std::string cert_pem, key_pem;
  // The reference tool makes the certificate and its private key; their PEM file paths are
  // returned in cert_pem and key_pem.
  ASSERT_TRUE(reference_certificate("reference", &cert_pem, &key_pem));
  ASSERT_EQ(0, run("openssl dgst -engine gost -md_gost94 -sign '" + key_pem + "' -out '" + work_dir() + "/refsig' '" +
                   work_dir() + "/data'"));
  Cert cert = read_cert(cert_pem);
  ASSERT_TRUE(cert);
  EVP_PKEY *pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(nullptr, pub);
  const std::string refsig = read_file(work_dir() + "/refsig");
  EXPECT_EQ(1, digest_verify(pub, bytes_of(refsig), data));
  // The certificate is signed by the key it carries, so its own public key checks it. This also
  // passes that key through the engine's decoding.
  EXPECT_EQ(1, X509_verify(cert.get(), pub));
  EXPECT_NE(1, digest_verify(pub, bytes_of(refsig), data + "!"));
}

// Each case is one EVP_PKEY_sign call. A null buffer asks for the size. A digest that is not 32
// bytes is refused even in a size query. A 63-byte buffer is one byte too small for the 64-byte
// signature.
TEST_F(KeysTest, SignRefusesBadArgumentsBeforeAnyTokenWork) {
  Pkey key = generate("key-args");
  ASSERT_TRUE(key);
  struct Case {
    const char *what;
    bool with_buffer;
    size_t digest_len;
    size_t room;
    int result;
    size_t siglen;
  } cases[] = {
      {"size query", false, 32, 0, 1, 64},        {"digest of 31 bytes", true, 31, 64, 0, 0},
      {"digest of 33 bytes", true, 33, 64, 0, 0}, {"size query with a 31-byte digest", false, 31, 0, 0, 0},
      {"buffer of 63 bytes", true, 32, 63, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_sign_init(ctx.get()));
    Bytes dgst(c.digest_len, 0x5A);
    // Eight guard bytes of 0xEE follow the caller's room. For a size query the room is 0, so all
    // eight must stay.
    Bytes out(c.room + 8, 0xEE);
    size_t len = c.room;
    clear_log();
    // len holds the room offered on entry; on success it holds the signature length.
    EXPECT_EQ(c.result, EVP_PKEY_sign(ctx.get(), c.with_buffer ? out.data() : nullptr, &len, dgst.data(), dgst.size()));
    if (c.result == 1) {
      EXPECT_EQ(c.siglen, len);
    }
    // Nothing written past the caller's buffer, no token work.
    for (size_t i = c.room; i < out.size(); ++i) EXPECT_EQ(0xEE, out[i]);
    // None of these refusals may reach the token, so no sign record may start.
    EXPECT_THAT(engine_log(), Not(HasSubstr("pkey_gost01_cp_sign:STARTED")));
  }
}

TEST_F(KeysTest, VerifyRefusesSignaturesOfTheWrongLength) {
  Pkey key = generate("key-verify");
  ASSERT_TRUE(key);
  const Bytes dgst = digest("abc");
  const Bytes sig = sign(key.get(), dgst);
  ASSERT_EQ(64u, sig.size());
  clear_log();
  // Signatures of 63 and 65 bytes are refused before the token is asked.
  EXPECT_NE(1, verify(key.get(), Bytes(sig.begin(), sig.end() - 1), dgst));
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_NE(1, verify(key.get(), longer, dgst));
  EXPECT_THAT(engine_log(), Not(HasSubstr("pkey_gost01_cp_verify:STARTED")));
}

TEST_F(KeysTest, ControlsOfTheSignatureMethod) {
  Pkey key = generate("key-ctrl");
  ASSERT_TRUE(key);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(1, EVP_PKEY_sign_init(ctx.get()));

  // Only the GOST R 34.11-94 digest is taken.
  ERR_clear_error();
  // A value below zero is expected, and the error queue is drained so that later checks start with
  // it empty.
  EXPECT_GT(0, EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()));
  bool invalid_digest = false;
  for (unsigned long e; (e = ERR_get_error()) != 0;)
    invalid_digest |=
        ERR_reason_error_string(e) != nullptr && std::string(ERR_reason_error_string(e)) == "invalid digest type";
  EXPECT_TRUE(invalid_digest);
  EXPECT_EQ(1, EVP_PKEY_CTX_set_signature_md(ctx.get(), ENGINE_get_digest(engine(), NID_id_GostR3411_94)));

  // Parameter sets by letter, by name and by OID.
  struct Case {
    const char *value;
    int result;
  } cases[] = {
      {"A", 1},
      {"b", 1},
      {"0", 1},
      {"xb", 1},
      {"XA", 1},
      {"XC", 0},
      {"Q", 0},
      {"1.2.643.2.2.35.1", 1},
      {"id-GostR3410-2001-CryptoPro-C-ParamSet", 1},
      {"1.2.3.4.5.6.7", 0},
      {"sha256", -2},
      {"ABC", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    // Besides 1 (taken) and 0 (refused), the table requires -2 for "sha256", the same answer the
    // unknown control name below gets. Letters are taken in either case, and so are the X-prefixed
    // forms, except "XC".
    EXPECT_EQ(c.result, EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", c.value));
  }
  EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl_str(ctx.get(), "digest_paramset", "A"));

  // The peer-key announcements of key transport.
  PkeyCtx enc(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(1, EVP_PKEY_encrypt_init(enc.get()));
  // The answer depends on the order of calls: 4 is taken first, 2 is refused until 3 has been sent
  // and then taken, and 5 gets -2.
  EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(enc.get(), -1, -1, EVP_PKEY_CTRL_PEER_KEY, 4, nullptr));
  EXPECT_EQ(0, EVP_PKEY_CTX_ctrl(enc.get(), -1, -1, EVP_PKEY_CTRL_PEER_KEY, 2, nullptr));
  EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(enc.get(), -1, -1, EVP_PKEY_CTRL_PEER_KEY, 3, nullptr));
  EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(enc.get(), -1, -1, EVP_PKEY_CTRL_PEER_KEY, 2, nullptr));
  EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl(enc.get(), -1, -1, EVP_PKEY_CTRL_PEER_KEY, 5, nullptr));
  unsigned char ukm[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The first 8 of the 9 bytes are set as the UKM.
  EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(enc.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 8, ukm));
  // The UKM is exactly 8 bytes; other lengths leave the one set.
  for (int wrong : {0, 7, 9, -1}) {
    EXPECT_EQ(0, EVP_PKEY_CTX_ctrl(enc.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, wrong, ukm)) << wrong;
  }
  // A null pointer with the right length is refused too.
  EXPECT_EQ(0, EVP_PKEY_CTX_ctrl(enc.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 8, nullptr));
  // This reads the engine's own context data to confirm that the refused calls left the first
  // 8-byte UKM unchanged.
  const auto *data = static_cast<const gost_pkey_ctx_data *>(EVP_PKEY_CTX_get_data(enc.get()));
  ASSERT_EQ(8u, data->ukm_len);
  EXPECT_EQ(0, memcmp(data->ukm, ukm, 8));
  // A copied context works on its own.
  PkeyCtx copy(EVP_PKEY_CTX_dup(enc.get()));
  // The copy is sent announcement 2, which the fresh context refused after 4 and took after 3.
  ASSERT_TRUE(copy);
  EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(copy.get(), -1, -1, EVP_PKEY_CTRL_PEER_KEY, 2, nullptr));
}

TEST_F(KeysTest, DeriveReportsThatNothingWasDerived) {
  Pkey key = generate("key-derive");
  ASSERT_TRUE(key);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(1, EVP_PKEY_derive_init(ctx.get()));
  unsigned char out[32];
  size_t len = sizeof(out);
  // Derivation must not report success.
  EXPECT_NE(1, EVP_PKEY_derive(ctx.get(), out, &len));
}

TEST_F(KeysTest, ContextWithoutAKeyHasNoControls) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine()));
  ASSERT_TRUE(ctx);
  ASSERT_EQ(1, EVP_PKEY_paramgen_init(ctx.get()));
  // A context made from the algorithm id alone, with no key, answers a value below zero to the
  // same control that a key's context accepts.
  EXPECT_GT(0, EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A"));
  EVP_PKEY *params = nullptr;
  EXPECT_NE(1, EVP_PKEY_paramgen(ctx.get(), &params));
  // params stays null when paramgen fails.
  EVP_PKEY_free(params);
}

TEST_F(KeysTest, MacKeyMethodMatchesTheReference) {
  Bytes key(32);
  // Gives a fixed key, e.g. key[0] = 1, key[1] = 14, and key[31] = 404, which is stored as 148.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 13 + 1);
  const std::string data = "data authenticated with GOST 28147-89";
  write_file(work_dir() + "/mac-data", bytes_of(data));
  const std::string expected = reference_gost_mac(to_hex(key), work_dir() + "/mac-data");
  // The reference returns hex, so 8 characters are 4 MAC bytes.
  ASSERT_EQ(8u, expected.size());

  const EVP_MD *md = ENGINE_get_digest(engine(), NID_id_Gost28147_89_MAC);
  ASSERT_NE(nullptr, md);
  Pkey mac_key(EVP_PKEY_new_mac_key(NID_id_Gost28147_89_MAC, engine(), key.data(), 32));
  ASSERT_TRUE(mac_key);
  int default_nid = 0;
  // A return of 2 means the GOST 28147-89 MAC digest is mandatory for this key, not just
  // preferred.
  EXPECT_EQ(2, EVP_PKEY_get_default_digest_nid(mac_key.get(), &default_nid));
  EXPECT_EQ(NID_id_Gost28147_89_MAC, default_nid);

  // The size query reports 4 bytes. A room of 4 gets the MAC; a room of 3 is refused, and the
  // fourth byte must stay untouched.
  for (size_t room : {size_t(4), size_t(3)}) {
    SCOPED_TRACE(room);
    MdCtx ctx(EVP_MD_CTX_new());
    ASSERT_EQ(1, EVP_DigestSignInit(ctx.get(), nullptr, md, engine(), mac_key.get()));
    ASSERT_EQ(1, EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()));
    size_t len = 0;
    ASSERT_EQ(1, EVP_DigestSignFinal(ctx.get(), nullptr, &len));
    EXPECT_EQ(4u, len);
    Bytes mac(8, 0xEE);
    len = room;
    const int result = EVP_DigestSignFinal(ctx.get(), mac.data(), &len);
    if (room == 4) {
      ASSERT_EQ(1, result);
      EXPECT_EQ(expected, to_hex(mac.data(), len));
    } else {
      EXPECT_NE(1, result);
      EXPECT_EQ(0xEE, mac[3]);
    }
  }
  // Only 32-byte keys.
  EXPECT_EQ(nullptr, EVP_PKEY_new_mac_key(NID_id_Gost28147_89_MAC, engine(), key.data(), 16));
  // No part of the key's hex may show up in the log.
  EXPECT_THAT(engine_log(), Not(HasSubstr(to_hex(key).substr(0, 16))));
}

// A key held after its instance left OpenSSL's algorithm tables (a slot the core library dropped)
// still knows its own data.
TEST_F(KeysTest, KeyOutlivesTheReleaseOfItsInstance) {
  Pkey key = generate("held");
  ASSERT_TRUE(key);
  const Bytes der = spki_der(key.get());
  ASSERT_EQ(101u, der.size());
  // The fixture's store keeps the instance in use, so it is freed before the instance is released.
  KSTORE_free(store_);
  store_ = nullptr;
  release_engine(engine());
  // After the release, the public key encodes to the same bytes and can still be printed.
  EXPECT_EQ(der, spki_der(key.get()));
  Bio bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(1, EVP_PKEY_print_public(bio.get(), key.get(), 0, nullptr));
  EXPECT_THAT(bio_text(bio.get()), HasSubstr(" ID value:\n  68656C64 \n"));
}

// Keys of two instances alive at once; either instance going away leaves the other's keys
// working.
TEST_F(KeysTest, KeysOfTwoInstancesOutliveEachOther) {
  // The fixture's store would hold the first instance.
  KSTORE_free(store_);
  // Each round uses new IDs, so the listing check below can only match a key made in that round.
  store_ = nullptr;
  for (bool free_first : {true, false}) {
    SCOPED_TRACE(free_first ? "first instance freed" : "second instance freed");
    // The first round releases the fixture's instance, so in the second round engine() is null and
    // a new instance is opened on slot 0.
    ENGINE *first = engine() != nullptr ? engine() : open_engine(0);
    ASSERT_NE(nullptr, first);
    ASSERT_TRUE(make_default(first));
    KSTORE *first_store = KSTORE_new_engine(first);
    ASSERT_NE(nullptr, first_store);
    const std::string first_id = free_first ? "one-a" : "one-b";
    const std::string second_id = free_first ? "two-a" : "two-b";
    Pkey first_key = generate(first_store, first_id);
    ASSERT_TRUE(first_key);

    // Bound directly on slot 1; its records carry the id gostcard-second-1.
    ENGINE *second = open_engine(1, "second", kUserPin, Load::kBind);
    ASSERT_NE(nullptr, second);
    ASSERT_TRUE(make_default(second));
    KSTORE *second_store = KSTORE_new_engine(second);
    ASSERT_NE(nullptr, second_store);
    Pkey second_key = generate(second_store, second_id);
    ASSERT_TRUE(second_key);

    // Each key is served by its own instance, on its own slot.
    const Bytes dgst = digest("shared message", first);
    clear_log();
    const Bytes first_sig = sign(first_key.get(), dgst);
    const Bytes second_sig = sign(second_key.get(), dgst);
    ASSERT_EQ(64u, first_sig.size());
    ASSERT_EQ(64u, second_sig.size());
    EXPECT_EQ(1u, log_count(":gostcard-test-0:pkey_gost01_cp_sign:PASSED"));
    EXPECT_EQ(1u, log_count(":gostcard-second-1:pkey_gost01_cp_sign:PASSED"));

    ENGINE *gone = free_first ? first : second;
    ENGINE *survivor = free_first ? second : first;
    // These references let one release path serve both orders.
    Pkey &gone_key = free_first ? first_key : second_key;
    Pkey &survivor_key = free_first ? second_key : first_key;
    const Bytes &survivor_sig = free_first ? second_sig : first_sig;
    KSTORE *&gone_store = free_first ? first_store : second_store;
    KSTORE *&survivor_store = free_first ? second_store : first_store;

    // Key, then store, then instance: the store must not outlive its instance.
    gone_key.reset();
    KSTORE_free(gone_store);
    gone_store = nullptr;
    release_engine(gone);
    ASSERT_TRUE(make_default(survivor));

    EXPECT_EQ(1, verify(survivor_key.get(), survivor_sig, dgst));
    const Bytes again = sign(survivor_key.get(), dgst);
    ASSERT_EQ(64u, again.size());
    EXPECT_EQ(1, verify(survivor_key.get(), again, dgst));
    EXPECT_EQ(101u, spki_der(survivor_key.get()).size());
    bool listed = false;
    // The survivor's store must still list its key by the ID it was made with.
    for (const Listed &entry : list(survivor_store, KSTORE_OBJECT_TYPE_PRIVATE_KEY))
      listed |= entry.id == (free_first ? second_id : first_id);
    EXPECT_TRUE(listed);

    // The survivor is torn down in the same order, leaving no instance for the next round.
    survivor_key.reset();
    KSTORE_free(survivor_store);
    release_engine(survivor);
  }
}

}  // namespace
}  // namespace gostcard_test
