// Encryption and decryption of the core library checked piece by piece against independent
// references, always in separate processes: the gost engine's `openssl pkeyutl -derive` for the
// key-encryption key (VKO GOST R 34.10-2001 with the same keys and UKM), the software token's own
// GOST 28147-89 key wrap (RFC 4357, checked against the gost engine by its tests) for the session
// key, `openssl enc -engine gost -gost89` with the CryptoPro A parameter set for the data, and
// the published layout of the transport blob. Recipients whose private keys the gost engine holds
// let the reference open what the library made; data made by the references is opened by the
// library with a token key.
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypt_util.h"
#include "gost_prim.h"
#include "test_common.h"
#include "transport_blob.h"

using ::testing::HasSubstr;
using namespace crypttest;
using testcommon::blob_sender_spki;
using testcommon::blob_wrapped_key;
using testcommon::has_blob_layout;
using testcommon::slice;

namespace {

Bytes random_bytes(size_t n) {
  Bytes b(n);
  EXPECT_TRUE(gostprim::random_bytes(b.data(), n));
  return b;
}

class CryptReference : public CryptFixture {
 protected:
  void SetUp() override {
    CryptFixture::SetUp();
    if (HasFatalFailure()) return;
    sender_id_ = key_id("sender");
    ASSERT_FALSE(generate_key(0, sender_id_).empty());
    sender_ = container(0, sender_id_);
  }

  // Opens an encryption made by the library for a gost engine recipient (its private key file)
  // with the references only; the session key it found, or empty.
  Bytes open_with_references(const std::string &recipient_key, const Encrypted &enc, const Bytes &paramset,
                             Bytes *plain) {
    EXPECT_EQ(175u, enc.enc_key.size());
    if (enc.enc_key.size() != 175) return {};
    const Bytes iv = slice(enc.enc_key, 0, 8), blob = slice(enc.enc_key, 8, 167);
    EXPECT_TRUE(has_blob_layout(blob));
    EXPECT_EQ(paramset, slice(blob, testcommon::kBlobParamSet, 9));
    const Bytes ukm = slice(blob, testcommon::kBlobUkm, 8);
    const std::string sender_der = path(key_id("sender-spki") + ".der");
    write_file(sender_der, blob_sender_spki(blob));
    const Bytes kek = testcommon::reference_vko(stand().dir, recipient_key, sender_der, ukm);
    EXPECT_EQ(32u, kek.size());
    if (kek.size() != 32) return {};
    Bytes session_key(32);
    const Bytes wrapped = blob_wrapped_key(blob);
    EXPECT_TRUE(gostprim::key_unwrap(kek.data(), ukm.data(), wrapped.data(), gostprim::sbox_cryptopro_a(), false,
                                     session_key.data()));
    *plain = testcommon::reference_cipher(stand().dir, "gost89", session_key, iv, enc.data, false);
    expect_logs_free_of(kek, "the key-encryption key");
    return session_key;
  }

  std::string sender_id_;
  std::u16string sender_;
};

// A recipient of another parameter set (CryptoPro A): an ephemeral pair. The blob has the
// published layout with the recipient's set, the gost engine derives the same key-encryption key,
// which unwraps the session key, and the gost engine's CFB decrypts the data with it, for a one-
// shot and for a streamed encryption. No log holds the data or the session key.
TEST_F(CryptReference, EphemeralSenderOpenedByTheReferences) {
  std::string recipient_key;
  X509 *recipient = reference_recipient("A", "recipient", &recipient_key);
  ASSERT_NE(nullptr, recipient);
  const Bytes data = random_bytes(3000);
  Encrypted enc;
  ASSERT_EQ(ZYB_OK, encrypt(sender_, recipient, data, &enc));
  EXPECT_THAT(log_text(), HasSubstr("OIDs are NOT equal. Ephemeral key pair will be generated"));
  Bytes plain;
  const Bytes session_key = open_with_references(recipient_key, enc, testcommon::kParamSetA, &plain);
  EXPECT_EQ(testcommon::to_hex(data.data(), data.size()), testcommon::to_hex(plain.data(), plain.size()));
  expect_logs_free_of(session_key, "the session key");
  expect_logs_free_of(data, "the data");

  // Streamed in odd pieces: the same form.
  Encrypted streamed;
  streamed.data.assign(data.size(), 0);
  ASSERT_EQ(ZYB_OK, zyb_encrypt_init(sender_.c_str(), kPin, recipient));
  size_t n = 0;
  for (size_t at = 0; at < data.size(); at += 777) {
    const size_t piece = std::min<size_t>(777, data.size() - at);
    ASSERT_EQ(ZYB_OK, zyb_encrypt_update(sender_.c_str(), data.data() + at, piece, streamed.data.data() + at, &n));
  }
  unsigned char tail[8];
  Out key;
  ASSERT_EQ(ZYB_OK, zyb_encrypt_final(sender_.c_str(), tail, &n, &key.data, &key.len));
  streamed.enc_key = key.bytes();
  const Bytes streamed_key = open_with_references(recipient_key, streamed, testcommon::kParamSetA, &plain);
  EXPECT_TRUE(plain == data);
  EXPECT_NE(session_key, streamed_key);
}

// A recipient of the sender's parameter set (XchA): the sender's own key pair derives the
// key-encryption key; its public value is the blob's, and the references open it.
TEST_F(CryptReference, OwnPairSenderOpenedByTheReferences) {
  std::string recipient_key;
  X509 *recipient = reference_recipient("XA", "recipient", &recipient_key);
  ASSERT_NE(nullptr, recipient);
  const Bytes data = random_bytes(1025);
  Encrypted enc;
  ASSERT_EQ(ZYB_OK, encrypt(sender_, recipient, data, &enc));
  EXPECT_THAT(log_text(), HasSubstr("OIDs are equal. Use our key"));
  Bytes plain;
  const Bytes session_key = open_with_references(recipient_key, enc, testcommon::kParamSetXchA, &plain);
  EXPECT_TRUE(plain == data);
  expect_logs_free_of(session_key, "the session key");
  // The sender's public value: the key tool wrote the sender's public key.
  const std::string sender_pub = read_file(path(sender_id_ + ".pub.pem"));
  EXPECT_FALSE(sender_pub.empty());
  EXPECT_EQ(0, run("openssl pkey -engine gost -pubin -in " + shq(path(sender_id_ + ".pub.pem")) +
                   " -outform DER -out " + shq(path(sender_id_ + ".pub.der"))));
  const Bytes sender_der = bytes_of_file(path(sender_id_ + ".pub.der"));
  ASSERT_EQ(101u, sender_der.size());
  EXPECT_EQ(sender_der, blob_sender_spki(slice(enc.enc_key, 8, 167)));
}

// Data made by the references for a token key: an ephemeral key pair and VKO of the gost engine,
// the GOST 28147-89 key wrap without diversification, the published blob layout and the gost
// engine's CFB. The library opens it in one call and streamed, and no log holds its secrets.
TEST_F(CryptReference, DecryptsWhatTheReferencesMade) {
  X509 *own = token_recipient(0, "own");
  ASSERT_NE(nullptr, own);
  const std::u16string own_container = container(0, key_id("own"));
  // The token key's SubjectPublicKeyInfo, from its certificate.
  unsigned char *spki = nullptr;
  const int spki_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(own), &spki);
  ASSERT_EQ(101, spki_len);
  const Bytes own_spki(spki, spki + spki_len);
  OPENSSL_free(spki);
  const std::string own_der = path(key_id("own") + ".spki.der");
  write_file(own_der, own_spki);

  const std::string ephemeral = path(key_id("eph") + ".key"), ephemeral_der = path(key_id("eph") + ".der");
  ASSERT_EQ(0, run("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:XA -out " + shq(ephemeral)));
  ASSERT_EQ(
      0, run("openssl pkey -engine gost -in " + shq(ephemeral) + " -pubout -outform DER -out " + shq(ephemeral_der)));
  const Bytes ephemeral_spki = bytes_of_file(ephemeral_der);
  ASSERT_EQ(101u, ephemeral_spki.size());

  const Bytes ukm = random_bytes(8), session_key = random_bytes(32), iv = random_bytes(8);
  const Bytes kek = testcommon::reference_vko(stand().dir, ephemeral, own_der, ukm);
  ASSERT_EQ(32u, kek.size());
  Bytes wrapped(36);
  gostprim::key_wrap(kek.data(), ukm.data(), session_key.data(), gostprim::sbox_cryptopro_a(), false, wrapped.data());
  const Bytes blob = testcommon::make_blob(wrapped, testcommon::kParamSetXchA, slice(ephemeral_spki, 37, 64), ukm);
  const Bytes data = random_bytes(2049);
  Encrypted enc;
  enc.data = testcommon::reference_cipher(stand().dir, "gost89", session_key, iv, data);
  ASSERT_EQ(data.size(), enc.data.size());
  enc.enc_key = iv;
  enc.enc_key.insert(enc.enc_key.end(), blob.begin(), blob.end());

  Bytes plain;
  ASSERT_EQ(ZYB_OK, decrypt(own_container, own, enc, &plain));
  EXPECT_TRUE(plain == data);

  ASSERT_EQ(ZYB_OK, zyb_decrypt_init(own_container.c_str(), kPin, own, enc.enc_key.data(),
                                     static_cast<uint32_t>(enc.enc_key.size())));
  Bytes streamed(data.size());
  size_t n = 0;
  for (size_t at = 0; at < data.size(); at += 1024) {
    const size_t piece = std::min<size_t>(1024, data.size() - at);
    ASSERT_EQ(ZYB_OK, zyb_decrypt_update(own_container.c_str(), enc.data.data() + at, piece, streamed.data() + at, &n));
    EXPECT_EQ(piece, n);
  }
  unsigned char tail[8];
  ASSERT_EQ(ZYB_OK, zyb_decrypt_final(own_container.c_str(), tail, &n));
  EXPECT_EQ(0u, n);
  EXPECT_TRUE(streamed == data);

  expect_logs_free_of(session_key, "the session key");
  expect_logs_free_of(kek, "the key-encryption key");
  expect_logs_free_of(data, "the decrypted data");
}

}  // namespace
