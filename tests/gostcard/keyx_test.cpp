// GOST R 34.10-2001 key transport of the engine, done on the software token, checked piece by
// piece against independent references: the transport blob byte by byte against its published
// layout, the key-encryption key against `openssl pkeyutl -engine gost -derive` with the same keys
// and UKM, the key wrap with the software token's own primitives (RFC 4357, checked against the
// gost engine elsewhere), and the TLS variant against `openssl pkeyutl -encrypt/-decrypt`. The
// gost engine always runs as a separate process.
//
// The non-TLS variant and every decryption derive the key-encryption key with plain VKO
// (CKD_NULL) and then wrap with GOST 28147-89, while the gost engine always diversifies (RFC
// 4357's CryptoPro key wrap): `openssl pkeyutl -decrypt` cannot open a data-encryption blob, and
// the engine's decryption cannot open the gost engine's blobs. The tests show both.
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gost_keys.h"
#include "gost_prim.h"
#include "token_keys.h"
#include "transport_blob.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace gostcard_test {
namespace {

constexpr int kSessionKeyCtrl = 256;  // CIPHER_CTRL_SESSION_KEY
constexpr int kPeerKeyNotTls = 4;     // EVP_PKEY_CTRL_PEER_KEY p1 of data encryption

using testcommon::blob_sender_spki;
using testcommon::blob_wrapped_key;
using testcommon::has_blob_layout;
using testcommon::kParamSetA;
using testcommon::kParamSetXchA;
using testcommon::make_blob;
using testcommon::slice;

Bytes random_bytes(size_t n) {
  Bytes b(n);
  EXPECT_TRUE(gostprim::random_bytes(b.data(), n));
  return b;
}

struct CipherCtx {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

class KeyTransportTest : public KeysFixture {
 protected:
  void SetUp() override {
    KeysFixture::SetUp();
    if (HasFatalFailure()) return;
    own_ = generate("own");  // key store pairs have the XchA parameter set
    ASSERT_TRUE(own_);
    own_pem_ = write_der_file("own.pub.der", spki_der(own_.get()));
  }

  std::string write_der_file(const std::string &name, const Bytes &der) const {
    const std::string path = work_dir() + "/" + name;
    write_file(path, der);
    return path;
  }

  // A key pair of the gost engine ("A", "XA", ...): its private key file, and its public key
  // decoded into an engine key of ours (*pub).
  std::string reference_key(const std::string &paramset, const std::string &name, Pkey *pub) const {
    const std::string priv = work_dir() + "/" + name + ".pem", pub_pem = work_dir() + "/" + name + ".pub";
    if (run("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:" + paramset + " -out '" + priv +
            "'") != 0 ||
        run("openssl pkey -engine gost -in '" + priv + "' -pubout -out '" + pub_pem + "'") != 0) {
      ADD_FAILURE() << "gost engine key " << name;
      return "";
    }
    Bio bio(BIO_new_file(pub_pem.c_str(), "r"));
    pub->reset(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    EXPECT_TRUE(*pub) << "decoding " << name;
    return priv;
  }

  Bytes reference_vko(const std::string &priv_pem, const std::string &peer_der, const Bytes &ukm) const {
    return testcommon::reference_vko(work_dir(), priv_pem, peer_der, ukm);
  }

  // Data encryption as the core library starts it: the context on the recipient key, the own key
  // pair as peer (when given), PEER_KEY_NOT_TLS and a session key drawn by the cipher control.
  PkeyCtx encrypting(EVP_PKEY *recipient, EVP_PKEY *peer, CipherCtx *cipher) const {
    PkeyCtx ctx(EVP_PKEY_CTX_new(recipient, engine()));
    EXPECT_TRUE(ctx);
    if (!ctx) return ctx;
    EXPECT_EQ(1, EVP_PKEY_encrypt_init(ctx.get()));
    if (peer != nullptr) {
      EXPECT_EQ(1, EVP_PKEY_derive_set_peer(ctx.get(), peer));
    }
    EXPECT_EQ(1,
              EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_ENCRYPT, EVP_PKEY_CTRL_PEER_KEY, kPeerKeyNotTls, nullptr));
    if (cipher != nullptr) {
      const EVP_CIPHER *cfb = ENGINE_get_cipher(engine(), NID_id_Gost28147_89);
      EXPECT_EQ(1, EVP_EncryptInit_ex(cipher->c, cfb, engine(), nullptr, nullptr));
      EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(cipher->c, kSessionKeyCtrl, 0, ctx.get()));
    }
    return ctx;
  }

  // EVP_PKEY_encrypt with no input into a buffer of `room` bytes; empty on failure.
  static Bytes encrypt(EVP_PKEY_CTX *ctx, size_t room = 2048) {
    Bytes blob(room);
    size_t len = room;
    if (EVP_PKEY_encrypt(ctx, blob.data(), &len, nullptr, 0) != 1) return {};
    blob.resize(len);
    return blob;
  }

  // Decryption as the core library runs it: no output buffer and no length. 1 on success, the
  // unwrapped key in *session_key.
  int decrypt(EVP_PKEY *own, const Bytes &blob, Bytes *session_key) const {
    PkeyCtx ctx(EVP_PKEY_CTX_new(own, engine()));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_DECRYPT, EVP_PKEY_CTRL_PEER_KEY, kPeerKeyNotTls, nullptr) != 1)
      return -100;
    int result = EVP_PKEY_decrypt(ctx.get(), nullptr, nullptr, blob.empty() ? nullptr : blob.data(), blob.size());
    const gost_pkey_ctx_data *data = data_of(ctx.get());
    if (result == 1 && session_key != nullptr) session_key->assign(data->sess_key, data->sess_key + 32);
    return result;
  }

  // A key pair "own" made on the token in slot 1 through a new instance named after `alias`
  // (empty on failure, with a test failure); the instance into *instance when asked.
  Pkey pair_on_slot_1(const std::string &alias, ENGINE **instance = nullptr) {
    ENGINE *e = open_engine(1, alias);
    if (instance != nullptr) *instance = e;
    KSTORE *store = e != nullptr ? KSTORE_new_engine(e) : nullptr;
    EXPECT_NE(nullptr, store);
    Pkey key = store != nullptr ? generate(store, "own") : Pkey();
    KSTORE_free(store);
    return key;
  }

  static gost_pkey_ctx_data *data_of(EVP_PKEY_CTX *ctx) {
    return static_cast<gost_pkey_ctx_data *>(EVP_PKEY_CTX_get_data(ctx));
  }
  static Bytes session_key_of(EVP_PKEY_CTX *ctx) { return Bytes(data_of(ctx)->sess_key, data_of(ctx)->sess_key + 32); }

  // Number of token objects with the ephemeral pairs' ID, seen from a fresh session.
  size_t ephemeral_objects() const {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_EQ(CKR_OK, functions()->C_OpenSession(0, kSessionFlags, nullptr, nullptr, &h));
    static const char id[] = "tls_efemeral";
    CK_ATTRIBUTE tmpl = {CKA_ID, const_cast<char *>(id), sizeof(id) - 1};
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_OK, functions()->C_FindObjectsInit(h, &tmpl, 1));
    EXPECT_EQ(CKR_OK, functions()->C_FindObjects(h, found, 8, &count));
    EXPECT_EQ(CKR_OK, functions()->C_FindObjectsFinal(h));
    EXPECT_EQ(CKR_OK, functions()->C_CloseSession(h));
    return count;
  }

  Pkey own_;
  std::string own_pem_;  // SubjectPublicKeyInfo of the own key pair (DER file)
};

// Recipient keys of another parameter set than the own pair: an ephemeral pair on the recipient's
// set. Its blob has the published layout; the gost engine derives the same key-encryption key
// from the recipient's private key, the blob's public value and UKM; that key unwraps the session
// key; and the gost engine's own decryption, which diversifies, cannot open it.
TEST_F(KeyTransportTest, EphemeralSenderAgainstTheReferences) {
  Pkey recipient;
  const std::string recipient_pem = reference_key("A", "recipient", &recipient);
  ASSERT_TRUE(recipient);
  CipherCtx cipher;
  PkeyCtx ctx = encrypting(recipient.get(), nullptr, &cipher);
  ASSERT_TRUE(ctx);
  clear_log();
  const Bytes blob = encrypt(ctx.get());
  ASSERT_TRUE(has_blob_layout(blob));
  EXPECT_EQ(kParamSetA, slice(blob, 70, 9));
  EXPECT_NE(slice(spki_der(own_.get()), 37, 64), slice(blob, 93, 64));
  EXPECT_THAT(engine_log(), HasSubstr("create_efemaral_key:PASSED"));
  EXPECT_THAT(engine_log(), HasSubstr(":OBJ_nid2der_buf:STARTED\n"));
  EXPECT_THAT(engine_log(), HasSubstr(":OBJ_nid2der_buf:PASSED\n"));
  EXPECT_EQ(0u, ephemeral_objects());

  const Bytes ukm = slice(blob, 159, 8);
  const Bytes kek = reference_vko(recipient_pem, write_der_file("sender.der", blob_sender_spki(blob)), ukm);
  ASSERT_EQ(32u, kek.size());
  const Bytes wrapped = blob_wrapped_key(blob);
  Bytes unwrapped(32);
  ASSERT_TRUE(gostprim::key_unwrap(kek.data(), ukm.data(), wrapped.data(), gostprim::sbox_cryptopro_a(), false,
                                   unwrapped.data()));
  EXPECT_EQ(to_hex(session_key_of(ctx.get())), to_hex(unwrapped));

  const std::string blob_file = write_der_file("blob.bin", blob), out = work_dir() + "/opened.bin";
  const int opened = run("openssl pkeyutl -engine gost -decrypt -inkey '" + recipient_pem + "' -in '" + blob_file +
                         "' -out '" + out + "'");
  EXPECT_TRUE(opened != 0 || bytes_of(read_file(out)) != unwrapped);

  // A second encryption: a fresh UKM and a fresh ephemeral pair.
  CipherCtx cipher2;
  PkeyCtx ctx2 = encrypting(recipient.get(), nullptr, &cipher2);
  const Bytes blob2 = encrypt(ctx2.get());
  ASSERT_TRUE(has_blob_layout(blob2));
  EXPECT_NE(slice(blob, 159, 8), slice(blob2, 159, 8));
  EXPECT_NE(slice(blob, 93, 64), slice(blob2, 93, 64));
}

// Recipient keys of the own pair's parameter set: the own pair is the sender. Its public value
// and parameter set are in the blob, and the gost engine derives the same key-encryption key from
// the recipient's private key and the own public key.
TEST_F(KeyTransportTest, OwnPairAsSenderAgainstTheReferences) {
  Pkey recipient;
  const std::string recipient_pem = reference_key("XA", "recipient", &recipient);
  ASSERT_TRUE(recipient);
  ASSERT_EQ(1, EVP_PKEY_parameters_eq(recipient.get(), own_.get()));
  CipherCtx cipher;
  PkeyCtx ctx = encrypting(recipient.get(), own_.get(), &cipher);
  ASSERT_TRUE(ctx);
  clear_log();
  const Bytes blob = encrypt(ctx.get());
  ASSERT_TRUE(has_blob_layout(blob));
  EXPECT_THAT(engine_log(), Not(HasSubstr("create_efemaral_key")));
  EXPECT_THAT(engine_log(), HasSubstr(":OBJ_nid2der_buf:PASSED\n"));
  EXPECT_EQ(kParamSetXchA, slice(blob, 70, 9));
  EXPECT_EQ(slice(spki_der(own_.get()), 37, 64), slice(blob, 93, 64));
  EXPECT_EQ(spki_der(own_.get()), blob_sender_spki(blob));

  const Bytes ukm = slice(blob, 159, 8);
  const Bytes kek = reference_vko(recipient_pem, own_pem_, ukm);
  ASSERT_EQ(32u, kek.size());
  const Bytes wrapped = blob_wrapped_key(blob);
  Bytes unwrapped(32);
  ASSERT_TRUE(gostprim::key_unwrap(kek.data(), ukm.data(), wrapped.data(), gostprim::sbox_cryptopro_a(), false,
                                   unwrapped.data()));
  EXPECT_EQ(to_hex(session_key_of(ctx.get())), to_hex(unwrapped));
}

// Decryption opens a blob that the other side made the same way (gost engine VKO, GOST 28147-89
// key wrap without diversification, the published layout), and a blob of the engine's own
// encryption for the own key; it writes nothing to its output arguments.
TEST_F(KeyTransportTest, DecryptionOpensBlobsMadeTheSameWay) {
  Pkey ephemeral;
  const std::string ephemeral_pem = reference_key("XA", "ephemeral", &ephemeral);
  ASSERT_TRUE(ephemeral);
  const Bytes ukm = random_bytes(8), cek = random_bytes(32);
  const Bytes kek = reference_vko(ephemeral_pem, own_pem_, ukm);
  ASSERT_EQ(32u, kek.size());
  Bytes wrapped(36);
  gostprim::key_wrap(kek.data(), ukm.data(), cek.data(), gostprim::sbox_cryptopro_a(), false, wrapped.data());
  const Bytes blob = make_blob(wrapped, kParamSetXchA, slice(spki_der(ephemeral.get()), 37, 64), ukm);

  Bytes session_key;
  ASSERT_EQ(1, decrypt(own_.get(), blob, &session_key));
  EXPECT_EQ(to_hex(cek), to_hex(session_key));

  // With output arguments given, they stay as they were.
  PkeyCtx ctx(EVP_PKEY_CTX_new(own_.get(), engine()));
  ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx.get()));
  unsigned char out[64];
  memset(out, 0xEE, sizeof(out));
  size_t out_len = sizeof(out);
  ASSERT_EQ(1, EVP_PKEY_decrypt(ctx.get(), out, &out_len, blob.data(), blob.size()));
  EXPECT_EQ(sizeof(out), out_len);
  EXPECT_EQ(Bytes(64, 0xEE), Bytes(out, out + 64));

  // The engine's own blob for the own public key, from an ephemeral pair and from the own pair.
  const Bytes own_spki = spki_der(own_.get());
  const unsigned char *p = own_spki.data();
  Pkey own_public(d2i_PUBKEY(nullptr, &p, static_cast<long>(own_spki.size())));
  ASSERT_TRUE(own_public);
  for (EVP_PKEY *peer : {static_cast<EVP_PKEY *>(nullptr), own_.get()}) {
    CipherCtx cipher;
    PkeyCtx enc = encrypting(own_public.get(), peer, &cipher);
    const Bytes own_blob = encrypt(enc.get());
    ASSERT_TRUE(has_blob_layout(own_blob));
    ASSERT_EQ(1, decrypt(own_.get(), own_blob, &session_key));
    EXPECT_EQ(to_hex(session_key_of(enc.get())), to_hex(session_key));
  }
}

// A blob is checked whole before any field is taken and before any token work: wrong lengths,
// changed fixed bytes and a parameter set of another form are refused without a derivation; a
// changed MAC or UKM reaches the token, whose unwrap refuses. The session key stays as it was.
TEST_F(KeyTransportTest, BadBlobsAreRefused) {
  CipherCtx cipher;
  Pkey own_public;
  {
    const Bytes spki = spki_der(own_.get());
    const unsigned char *p = spki.data();
    own_public.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  }
  PkeyCtx enc = encrypting(own_public.get(), own_.get(), &cipher);
  const Bytes blob = encrypt(enc.get());
  ASSERT_TRUE(has_blob_layout(blob));

  struct Case {
    const char *what;
    Bytes blob;
    bool parsed;  // reaches the token
  };
  std::vector<Case> cases;
  auto changed = [&](size_t at) {
    Bytes b = blob;
    b[at] ^= 0x01;
    return b;
  };
  cases.push_back({"empty", {}, false});
  cases.push_back({"truncated", slice(blob, 0, 166), false});
  Bytes longer = blob;
  longer.push_back(0);
  cases.push_back({"one byte more", longer, false});
  cases.push_back({"9 bytes", slice(blob, 0, 9), false});
  for (size_t at : {size_t(0), size_t(2), size_t(6), size_t(40), size_t(55), size_t(57), size_t(66), size_t(87),
                    size_t(90), size_t(92), size_t(158)})
    cases.push_back({"fixed byte changed", changed(at), false});
  cases.push_back({"parameter set tag", changed(70), false});
  cases.push_back({"parameter set length", changed(71), false});
  cases.push_back({"MAC", changed(42), true});
  cases.push_back({"encrypted key", changed(10), true});
  cases.push_back({"UKM", changed(160), true});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    clear_log();
    PkeyCtx ctx(EVP_PKEY_CTX_new(own_.get(), engine()));
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx.get()));
    memset(data_of(ctx.get())->sess_key, 0x77, 32);
    EXPECT_EQ(0,
              EVP_PKEY_decrypt(ctx.get(), nullptr, nullptr, c.blob.empty() ? nullptr : c.blob.data(), c.blob.size()));
    EXPECT_EQ(Bytes(32, 0x77), session_key_of(ctx.get()));
    const std::string log = engine_log();
    if (c.parsed) {
      EXPECT_THAT(log, HasSubstr("C_UnwrapKey failed - CKR_WRAPPED_KEY_INVALID"));
    } else {
      EXPECT_THAT(log, HasSubstr("pkey_GOST01cp_decrypt:ERROR:parse_transport_key_blob failed"));
      EXPECT_THAT(log, Not(HasSubstr("create_dh_key")));
      EXPECT_THAT(log, Not(HasSubstr("get_object_handle_by_id")));
    }
  }
}

// Encryption checks its output buffer (167 bytes) and its session key before any token work; a
// peer key pair whose private key the token does not have, or that another engine serves, writes
// no blob.
TEST_F(KeyTransportTest, EncryptionRefusals) {
  Pkey recipient;
  reference_key("XA", "recipient", &recipient);
  ASSERT_TRUE(recipient);
  CipherCtx cipher;
  PkeyCtx ctx = encrypting(recipient.get(), own_.get(), &cipher);

  clear_log();
  EXPECT_TRUE(encrypt(ctx.get(), 166).empty());
  size_t len = 2048;
  EXPECT_EQ(0, EVP_PKEY_encrypt(ctx.get(), nullptr, &len, nullptr, 0));
  EXPECT_THAT(engine_log(), Not(HasSubstr("pkey_GOST01cp_encrypt_not_tls")));

  // No session key drawn yet.
  PkeyCtx undrawn = encrypting(recipient.get(), own_.get(), nullptr);
  clear_log();
  EXPECT_TRUE(encrypt(undrawn.get()).empty());
  EXPECT_THAT(engine_log(), HasSubstr("pkey_GOST01cp_encrypt_not_tls:ERROR:session key is not set"));
  EXPECT_THAT(engine_log(), Not(HasSubstr("get_object_handle_by_id")));

  // A peer key without token objects (a key decoded from a certificate).
  Pkey stranger;
  reference_key("XA", "stranger", &stranger);
  CipherCtx cipher2;
  PkeyCtx no_private = encrypting(recipient.get(), stranger.get(), &cipher2);
  clear_log();
  EXPECT_TRUE(encrypt(no_private.get()).empty());
  EXPECT_THAT(engine_log(), HasSubstr("get_priv_key_object_handle_by_id failed"));
  EXPECT_THAT(engine_log(), HasSubstr("pkey_GOST01cp_encrypt_not_tls:FAILED"));

  // A peer key pair of another token: its ID means nothing on this one.
  Pkey foreign = pair_on_slot_1("other");
  ASSERT_TRUE(foreign);
  CipherCtx cipher3;
  PkeyCtx cross = encrypting(recipient.get(), foreign.get(), &cipher3);
  clear_log();
  EXPECT_TRUE(encrypt(cross.get()).empty());
  EXPECT_THAT(engine_log(), HasSubstr("peer key belongs to another engine"));
  EXPECT_THAT(engine_log(), Not(HasSubstr("get_object_handle_by_id")));
}

// The TLS variant (no PEER_KEY_NOT_TLS) wraps the caller's 32 bytes under the UKM set on the
// context with the CryptoPro key wrap: the gost engine's `pkeyutl -decrypt` opens its blob. The
// gost engine's `pkeyutl -encrypt` writes a blob of the same layout, which the engine's decryption
// (always CKD_NULL) refuses at the unwrap.
TEST_F(KeyTransportTest, TlsVariantAgainstTheReference) {
  Pkey recipient;
  const std::string recipient_pem = reference_key("A", "recipient", &recipient);
  ASSERT_TRUE(recipient);
  const Bytes cek = random_bytes(32), ukm = random_bytes(8);
  PkeyCtx ctx(EVP_PKEY_CTX_new(recipient.get(), engine()));
  ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx.get()));

  // Without a UKM the derivation refuses; the input is exactly 32 bytes.
  Bytes blob(2048);
  size_t len = blob.size();
  clear_log();
  EXPECT_EQ(0, EVP_PKEY_encrypt(ctx.get(), blob.data(), &len, cek.data(), cek.size()));
  EXPECT_THAT(engine_log(), HasSubstr("create_dh_key failed."));
  ASSERT_EQ(1, EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_ENCRYPT, EVP_PKEY_CTRL_SET_IV, 8,
                                 const_cast<unsigned char *>(ukm.data())));
  for (size_t wrong : {size_t(31), size_t(33)}) {
    len = blob.size();
    EXPECT_EQ(0, EVP_PKEY_encrypt(ctx.get(), blob.data(), &len, cek.data(), wrong));
  }
  len = blob.size();
  ASSERT_EQ(1, EVP_PKEY_encrypt(ctx.get(), blob.data(), &len, cek.data(), cek.size()));
  blob.resize(len);
  ASSERT_TRUE(has_blob_layout(blob));
  EXPECT_EQ(ukm, slice(blob, 159, 8));
  EXPECT_EQ(0u, ephemeral_objects());

  const std::string blob_file = write_der_file("tls.bin", blob), out = work_dir() + "/tls.out";
  ASSERT_EQ(0, run("openssl pkeyutl -engine gost -decrypt -inkey '" + recipient_pem + "' -in '" + blob_file +
                   "' -out '" + out + "'"));
  EXPECT_EQ(to_hex(cek), to_hex(bytes_of(read_file(out))));

  // The other way: the gost engine's blob for the own key.
  const std::string cek_file = write_der_file("cek.bin", cek), theirs = work_dir() + "/theirs.bin";
  ASSERT_EQ(0, run("CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet openssl pkeyutl -engine gost -encrypt -pubin "
                   "-keyform DER -inkey '" +
                   own_pem_ + "' -in '" + cek_file + "' -out '" + theirs + "'"));
  const Bytes their_blob = bytes_of(read_file(theirs));
  ASSERT_TRUE(has_blob_layout(their_blob));
  EXPECT_EQ(kParamSetXchA, slice(their_blob, 70, 9));
  clear_log();
  EXPECT_EQ(0, decrypt(own_.get(), their_blob, nullptr));
  EXPECT_THAT(engine_log(), HasSubstr("C_UnwrapKey failed - CKR_WRAPPED_KEY_INVALID"));
}

// Key-transport contexts are made and freed in two threads at once, each on its own token and
// instance, as two browser windows encrypting at the same moment do, in batches that make the
// process's table of live contexts grow and shrink; the cipher control finds the contexts there.
TEST_F(KeyTransportTest, TwoThreadsOnTwoInstances) {
  ENGINE *second = nullptr;
  Pkey second_own = pair_on_slot_1("second", &second);
  ASSERT_TRUE(second_own);

  const int kRounds = 2000, kBatch = 64;
  std::atomic<int> waiting{2};
  auto work = [&](ENGINE *e, EVP_PKEY *key) {
    const EVP_CIPHER *cfb = ENGINE_get_cipher(e, NID_id_Gost28147_89);
    int good = 0;
    waiting.fetch_sub(1);
    while (waiting.load() > 0) {
    }
    for (int round = 0; round < kRounds; ++round) {
      std::vector<EVP_PKEY_CTX *> batch;
      for (int i = 0; i < kBatch; ++i) batch.push_back(EVP_PKEY_CTX_new(key, e));
      // Every tenth round the cipher control takes the session key of one of them.
      bool ok = std::find(batch.begin(), batch.end(), nullptr) == batch.end() &&
                EVP_PKEY_encrypt_init(batch[round % kBatch]) == 1;
      if (ok && round % 10 == 0) {
        EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
        ok = cipher != nullptr && cfb != nullptr && EVP_EncryptInit_ex(cipher, cfb, e, nullptr, nullptr) == 1 &&
             EVP_CIPHER_CTX_ctrl(cipher, kSessionKeyCtrl, 0, batch[round % kBatch]) == 1;
        EVP_CIPHER_CTX_free(cipher);
      }
      if (ok) ++good;
      for (EVP_PKEY_CTX *ctx : batch) EVP_PKEY_CTX_free(ctx);
    }
    return good;
  };
  std::future<int> first = std::async(std::launch::async, work, engine(), own_.get());
  std::future<int> other = std::async(std::launch::async, work, second, second_own.get());
  EXPECT_EQ(kRounds, first.get());
  EXPECT_EQ(kRounds, other.get());
  ERR_clear_error();
}

}  // namespace
}  // namespace gostcard_test
