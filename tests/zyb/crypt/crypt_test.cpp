// Encryption and decryption through libzyb.so on the software token: round trips of several
// lengths, streaming and one-shot forms, two slots and two tokens in one process, the enc_key
// checks, altered inputs, argument and length refusals, and the logout after the finals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>

#include "crypt_util.h"

using ::testing::HasSubstr;
using ::testing::Not;
using namespace crypttest;

namespace {

Bytes pattern(size_t len, unsigned seed) {
  Bytes data(len);
  uint32_t x = 0x9E3779B9u * (seed + 1);
  for (size_t i = 0; i < len; ++i) {
    x = x * 1664525u + 1013904223u;
    data[i] = static_cast<unsigned char>(x >> 24);
  }
  return data;
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Crypt : public CryptFixture {
 protected:
  void SetUp() override {
    CryptFixture::SetUp();
    if (HasFatalFailure()) return;
    sender_id_ = key_id("sender");
    ASSERT_FALSE(generate_key(0, sender_id_).empty());
    recipient_id_ = key_id("recipient");
    recipient_ = token_recipient(0, "recipient");
    ASSERT_NE(nullptr, recipient_);
    sender_ = container(0, sender_id_);
    own_ = container(0, recipient_id_);
  }

  // Streaming encryption of `data` in updates of `piece` bytes (and a last empty one).
  int encrypt_streaming(const std::u16string &id, X509 *cert, const Bytes &data, size_t piece, Encrypted *out) {
    int rc = zyb_encrypt_init(id.c_str(), kPin, cert);
    if (rc != ZYB_OK) return rc;
    out->data.assign(data.size(), 0);
    size_t at = 0;
    do {
      const size_t n = std::min(piece, data.size() - at);
      size_t written = SIZE_MAX;
      rc = zyb_encrypt_update(id.c_str(), data.data() + at, n, out->data.data() + at, &written);
      if (rc != ZYB_OK) return rc;
      EXPECT_EQ(n, written);
      at += n;
    } while (at < data.size());
    size_t written = SIZE_MAX;
    EXPECT_EQ(ZYB_OK, zyb_encrypt_update(id.c_str(), data.data(), 0, out->data.data(), &written));
    EXPECT_EQ(0u, written);
    unsigned char tail[8];
    size_t tail_len = SIZE_MAX;
    Out enc_key;
    rc = zyb_encrypt_final(id.c_str(), tail, &tail_len, &enc_key.data, &enc_key.len);
    if (rc != ZYB_OK) return rc;
    EXPECT_EQ(0u, tail_len);
    out->enc_key = enc_key.bytes();
    return rc;
  }

  int decrypt_streaming(const std::u16string &id, X509 *cert, const Encrypted &in, size_t piece, Bytes *plain) {
    int rc = zyb_decrypt_init(id.c_str(), kPin, cert, in.enc_key.data(), static_cast<uint32_t>(in.enc_key.size()));
    if (rc != ZYB_OK) return rc;
    plain->assign(in.data.size(), 0);
    for (size_t at = 0; at < in.data.size(); at += piece) {
      const size_t n = std::min(piece, in.data.size() - at);
      size_t written = SIZE_MAX;
      rc = zyb_decrypt_update(id.c_str(), in.data.data() + at, n, plain->data() + at, &written);
      if (rc != ZYB_OK) return rc;
      EXPECT_EQ(n, written);
    }
    unsigned char tail[8];
    size_t tail_len = SIZE_MAX;
    rc = zyb_decrypt_final(id.c_str(), tail, &tail_len);
    EXPECT_EQ(0u, tail_len);
    return rc;
  }

  std::string sender_id_, recipient_id_;
  std::u16string sender_, own_;
  X509 *recipient_ = nullptr;
};

// n bytes give n bytes and a 175-byte enc_key, which the recipient's key opens; neither the data
// nor its encryption reaches a log. The parameter sets of sender and recipient agree, so the
// sender's own key pair serves the key transport.
TEST_F(Crypt, RoundTripsOfSeveralLengths) {
  for (size_t len : {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(1025), size_t(3 * 1024 * 1024 + 5)}) {
    SCOPED_TRACE("length " + std::to_string(len));
    const Bytes data = pattern(len, static_cast<unsigned>(len));
    Encrypted enc;
    ASSERT_EQ(ZYB_OK, encrypt(sender_, recipient_, data, &enc));
    EXPECT_EQ(len, enc.data.size());
    EXPECT_EQ(175u, enc.enc_key.size());
    if (len >= 16) {
      EXPECT_NE(Bytes(data.begin(), data.begin() + 16), Bytes(enc.data.begin(), enc.data.begin() + 16));
    }
    Bytes plain;
    ASSERT_EQ(ZYB_OK, decrypt(own_, recipient_, enc, &plain));
    EXPECT_TRUE(plain == data);
    expect_logs_free_of(data, "the data");
    expect_logs_free_of(enc.data, "the ciphertext");
  }
  EXPECT_THAT(log_text(), HasSubstr("OIDs are equal. Use our key"));
}

// A fresh session key and IV each time: the same data gives other bytes and another enc_key.
TEST_F(Crypt, EachEncryptionIsFresh) {
  const Bytes data = pattern(100, 1);
  Encrypted a, b;
  ASSERT_EQ(ZYB_OK, encrypt(sender_, recipient_, data, &a));
  ASSERT_EQ(ZYB_OK, encrypt(sender_, recipient_, data, &b));
  EXPECT_NE(a.data, b.data);
  EXPECT_NE(Bytes(a.enc_key.begin(), a.enc_key.begin() + 8), Bytes(b.enc_key.begin(), b.enc_key.begin() + 8));
  EXPECT_NE(a.enc_key, b.enc_key);
}

// The streaming exports and the one-shot ones make and read the same form, whatever the pieces;
// the update stores its whole count.
TEST_F(Crypt, StreamingAndOneShotAgree) {
  const Bytes data = pattern(5000, 2);
  Encrypted streamed;
  ASSERT_EQ(ZYB_OK, encrypt_streaming(sender_, recipient_, data, 1023, &streamed));
  ASSERT_EQ(175u, streamed.enc_key.size());
  Bytes plain;
  ASSERT_EQ(ZYB_OK, decrypt(own_, recipient_, streamed, &plain));
  EXPECT_TRUE(plain == data);

  Encrypted one_shot;
  ASSERT_EQ(ZYB_OK, encrypt(sender_, recipient_, data, &one_shot));
  for (size_t piece : {size_t(1), size_t(1024), size_t(1025), size_t(4999)}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    ASSERT_EQ(ZYB_OK, decrypt_streaming(own_, recipient_, one_shot, piece, &plain));
    EXPECT_TRUE(plain == data);
  }
}

// Each slot carries its own encryption: two slots interleave. An init on a slot replaces what the
// slot held: a decryption init discards the slot's encryption.
TEST_F(Crypt, SlotsInterleaveAndAnInitReplacesTheSlotsWork) {
  const std::string sender1 = key_id("sender1");
  ASSERT_FALSE(generate_key(1, sender1).empty());
  const std::u16string s0 = sender_, s1 = container(1, sender1);
  const Bytes d0 = pattern(3000, 3), d1 = pattern(3000, 4);
  Encrypted e0, e1;
  e0.data.assign(d0.size(), 0);
  e1.data.assign(d1.size(), 0);
  ASSERT_EQ(ZYB_OK, zyb_encrypt_init(s0.c_str(), kPin, recipient_));
  ASSERT_EQ(ZYB_OK, zyb_encrypt_init(s1.c_str(), kPin, recipient_));
  size_t n = 0;
  for (size_t at = 0; at < 3000; at += 1000) {
    ASSERT_EQ(ZYB_OK, zyb_encrypt_update(s0.c_str(), d0.data() + at, 1000, e0.data.data() + at, &n));
    ASSERT_EQ(ZYB_OK, zyb_encrypt_update(s1.c_str(), d1.data() + at, 1000, e1.data.data() + at, &n));
  }
  unsigned char tail[8];
  Out k0, k1;
  ASSERT_EQ(ZYB_OK, zyb_encrypt_final(s0.c_str(), tail, &n, &k0.data, &k0.len));
  ASSERT_EQ(ZYB_OK, zyb_encrypt_final(s1.c_str(), tail, &n, &k1.data, &k1.len));
  e0.enc_key = k0.bytes();
  e1.enc_key = k1.bytes();
  Bytes plain;
  ASSERT_EQ(ZYB_OK, decrypt(own_, recipient_, e0, &plain));
  EXPECT_TRUE(plain == d0);
  ASSERT_EQ(ZYB_OK, decrypt(own_, recipient_, e1, &plain));
  EXPECT_TRUE(plain == d1);

  // Encryption, then a decryption init on the same slot: the encryption is gone.
  ASSERT_EQ(ZYB_OK, zyb_encrypt_init(s0.c_str(), kPin, recipient_));
  ASSERT_EQ(ZYB_OK, zyb_decrypt_init(own_.c_str(), kPin, recipient_, e0.enc_key.data(),
                                     static_cast<uint32_t>(e0.enc_key.size())));
  Out key;
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_encrypt_final(s0.c_str(), tail, &n, &key.data, &key.len));
  EXPECT_EQ(nullptr, key.data);
  // The failed final ended the slot's work: the decryption is gone too.
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_decrypt_update(own_.c_str(), e0.data.data(), 10, plain.data(), &n));
}

// Two tokens in one process, each key on its own slot: the recipient's certificate, first used
// with the recipient's slot, serves an encryption on the sender's slot, whose engine does all of
// it; the recipient's slot then decrypts with the same certificate object.
TEST_F(Crypt, TwoTokensEachKeyOnItsOwnSlot) {
  const std::string other_id = key_id("other");
  X509 *other = token_recipient(1, "other");
  ASSERT_NE(nullptr, other);
  const std::u16string other_slot = container(1, other_id);
  X509 *from_token = nullptr;
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_container(other_slot.c_str(), &from_token));
  certs_.push_back(from_token);
  // The certificate works with its own slot first (verification decodes its key there).
  const Bytes message = pattern(64, 5);
  Out sig;
  ASSERT_EQ(ZYB_OK, zyb_sign(other_slot.c_str(), kPin, message.data(), message.size(), ZYB_DATA_RAW,
                             ZYB_HASH_TYPE_CRYPTOPRO, nullptr, 0, 0, ZYB_SIGN_SIMPLE, &sig.data, &sig.len));
  ASSERT_EQ(ZYB_OK, zyb_verify(other_slot.c_str(), sig.data, sig.len, ZYB_SIGN_SIMPLE, message.data(), message.size(),
                               ZYB_DATA_RAW, from_token));

  const size_t before = engine_log().size();
  const Bytes data = pattern(2000, 6);
  Encrypted enc;
  ASSERT_EQ(ZYB_OK, encrypt(sender_, from_token, data, &enc));
  std::string log = engine_log().substr(before);
  EXPECT_EQ(1u, count_of(log, ":gostcard-soft-0:pkey_GOST01cp_encrypt_not_tls:PASSED"));
  EXPECT_THAT(log, Not(HasSubstr(":gostcard-soft-1:")));

  const size_t middle = engine_log().size();
  Bytes plain;
  ASSERT_EQ(ZYB_OK, decrypt(other_slot, from_token, enc, &plain));
  EXPECT_TRUE(plain == data);
  log = engine_log().substr(middle);
  EXPECT_EQ(1u, count_of(log, ":gostcard-soft-1:pkey_GOST01cp_decrypt:PASSED"));
  EXPECT_THAT(log, Not(HasSubstr(":gostcard-soft-0:")));

  // The key on the other token does not open it for the wrong slot's key.
  EXPECT_EQ(ZYB_ERR_FAILED, decrypt(own_, recipient_, enc, &plain));
  // And the certificate still verifies on its own slot.
  EXPECT_EQ(ZYB_OK, zyb_verify(other_slot.c_str(), sig.data, sig.len, ZYB_SIGN_SIMPLE, message.data(), message.size(),
                               ZYB_DATA_RAW, from_token));
}

// enc_key of 8 bytes holds no transport blob: refused before the engine, the slot left without a
// record. 9 bytes reach the engine with a 1-byte blob, which it refuses.
TEST_F(Crypt, EncKeyOf8And9Bytes) {
  const Bytes nine = pattern(9, 7);
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_decrypt_init(own_.c_str(), kPin, recipient_, nine.data(), 8));
  EXPECT_THAT(log_text(), HasSubstr("enc_key data is too short"));
  unsigned char out[16];
  size_t n = 0;
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_decrypt_update(own_.c_str(), nine.data(), 9, out, &n));
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_decrypt_final(own_.c_str(), out, &n));

  EXPECT_EQ(ZYB_ERR_FAILED, zyb_decrypt_init(own_.c_str(), kPin, recipient_, nine.data(), 9));
  EXPECT_THAT(log_text(), HasSubstr("EVP_PKEY_decrypt failed"));
  EXPECT_THAT(log_text(), HasSubstr("make_dec_create error "));
  EXPECT_THAT(engine_log(), HasSubstr("parse_transport_key_blob failed"));
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_decrypt_update(own_.c_str(), nine.data(), 9, out, &n));
}

// An altered enc_key fails; altered ciphertext or IV decrypts to other bytes (CFB carries no
// integrity check of its own).
TEST_F(Crypt, AlteredInputs) {
  const Bytes data = pattern(300, 8);
  Encrypted enc;
  ASSERT_EQ(ZYB_OK, encrypt(sender_, recipient_, data, &enc));
  Bytes plain;
  struct Case {
    const char *what;
    size_t at;  // in enc_key
  } bad_keys[] = {
      {"encrypted key", 8 + 7},  {"MAC", 8 + 41},           {"fixed byte", 8 + 0},
      {"parameter set", 8 + 70}, {"public value", 8 + 100}, {"UKM", 8 + 160},
  };
  for (const Case &c : bad_keys) {
    SCOPED_TRACE(c.what);
    Encrypted altered = enc;
    altered.enc_key[c.at] ^= 0x10;
    EXPECT_EQ(ZYB_ERR_FAILED, decrypt(own_, recipient_, altered, &plain));
  }
  Encrypted truncated = enc;
  truncated.enc_key.pop_back();
  EXPECT_EQ(ZYB_ERR_FAILED, decrypt(own_, recipient_, truncated, &plain));

  Encrypted altered = enc;
  altered.data[100] ^= 0x01;
  ASSERT_EQ(ZYB_OK, decrypt(own_, recipient_, altered, &plain));
  EXPECT_TRUE(Bytes(plain.begin(), plain.begin() + 100) == Bytes(data.begin(), data.begin() + 100));
  EXPECT_FALSE(plain == data);
  altered = enc;
  altered.enc_key[0] ^= 0x01;
  ASSERT_EQ(ZYB_OK, decrypt(own_, recipient_, altered, &plain));
  EXPECT_FALSE(Bytes(plain.begin(), plain.begin() + 8) == Bytes(data.begin(), data.begin() + 8));
}

// Every pointer is required; data lengths stay below 2^31 and zyb_decrypt refuses an enc_key_len
// above UINT32_MAX (whose low 32 bits would name a valid enc_key here); update and final need a
// started direction; a key id without a private key is not found.
TEST_F(Crypt, Refusals) {
  const Bytes data = pattern(32, 9);
  Encrypted enc;
  ASSERT_EQ(ZYB_OK, encrypt(sender_, recipient_, data, &enc));
  unsigned char out[64];
  size_t n = 0;
  Out key;
  const unsigned char *d = data.data();
  const char16_t *s = sender_.c_str(), *o = own_.c_str();
  const unsigned char *k = enc.enc_key.data();
  const size_t kl = enc.enc_key.size();

  struct Case {
    const char *what;
    int rc;
  } cases[] = {
    {"init: no container", zyb_encrypt_init(nullptr, kPin, recipient_)},
    {"init: no PIN", zyb_encrypt_init(s, nullptr, recipient_)},
    {"init: no certificate", zyb_encrypt_init(s, kPin, nullptr)},
    {"update: no container", zyb_encrypt_update(nullptr, d, 1, out, &n)},
    {"update: no input", zyb_encrypt_update(s, nullptr, 0, out, &n)},
    {"update: no output", zyb_encrypt_update(s, d, 1, nullptr, &n)},
    {"update: no length", zyb_encrypt_update(s, d, 1, out, nullptr)},
    {"update: 2^31 bytes", zyb_encrypt_update(s, d, size_t(1) << 31, out, &n)},
    {"final: no output", zyb_encrypt_final(s, nullptr, &n, &key.data, &key.len)},
    {"final: no enc_key", zyb_encrypt_final(s, out, &n, nullptr, &key.len)},
    {"final: no enc_key length", zyb_encrypt_final(s, out, &n, &key.data, nullptr)},
    {"encrypt: no data", zyb_encrypt(s, kPin, recipient_, nullptr, 0, out, &n, &key.data, &key.len)},
    {"encrypt: 2^31 bytes", zyb_encrypt(s, kPin, recipient_, d, size_t(1) << 31, out, &n, &key.data, &key.len)},
    {"encrypt: no enc_key", zyb_encrypt(s, kPin, recipient_, d, 1, out, &n, nullptr, &key.len)},
    {"decrypt init: no enc_key", zyb_decrypt_init(o, kPin, recipient_, nullptr, 175)},
    {"decrypt init: no certificate", zyb_decrypt_init(o, kPin, nullptr, k, 175)},
    {"decrypt update: 2^31 bytes", zyb_decrypt_update(o, d, size_t(1) << 31, out, &n)},
    {"decrypt final: no length", zyb_decrypt_final(o, out, nullptr)},
    {"decrypt: no output", zyb_decrypt(o, kPin, recipient_, d, 32, k, kl, nullptr, &n)},
    {"decrypt: no length", zyb_decrypt(o, kPin, recipient_, d, 32, k, kl, out, nullptr)},
    {"decrypt: 2^31 bytes", zyb_decrypt(o, kPin, recipient_, d, size_t(1) << 31, k, kl, out, &n)},
#if SIZE_MAX > UINT32_MAX  // only a 64-bit size_t holds a length above UINT32_MAX
    {"decrypt: enc_key_len of 2^32 + 175", zyb_decrypt(o, kPin, recipient_, d, 32, k, (size_t(1) << 32) + kl, out, &n)},
#endif
  };
  for (const Case &c : cases) EXPECT_EQ(ZYB_ERR_PARAM, c.rc) << c.what;
  EXPECT_EQ(nullptr, key.data);

  // Nothing started on the slot (the last final ended it), or after a final.
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_encrypt_update(s, d, 1, out, &n));
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_encrypt_final(s, out, &n, &key.data, &key.len));
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_decrypt_final(o, out, &n));
  EXPECT_EQ(nullptr, key.data);

  // No private key with the id.
  const std::u16string nobody = container(0, key_id("nobody"));
  EXPECT_EQ(ZYB_ERR_KEY_NOT_FOUND, zyb_encrypt_init(nobody.c_str(), kPin, recipient_));
  EXPECT_EQ(ZYB_ERR_KEY_NOT_FOUND, zyb_decrypt_init(nobody.c_str(), kPin, recipient_, k, static_cast<uint32_t>(kl)));
  // An unknown alias.
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, zyb_encrypt_init(u"nosuch/0/x", kPin, recipient_));

  // The right length still decrypts.
  Bytes plain;
  ASSERT_EQ(ZYB_OK, decrypt(own_, recipient_, enc, &plain));
  EXPECT_TRUE(plain == data);
}

// A token taken out and put back during an encryption: the next selection of the slot drops its
// entry, and with it the encryption (the cipher's session is gone with the token); the update
// then finds nothing started, and a new encryption works.
TEST_F(Crypt, RemovedTokenEndsTheSlotsWork) {
  const Bytes data = pattern(64, 11);
  ASSERT_EQ(ZYB_OK, zyb_encrypt_init(sender_.c_str(), kPin, recipient_));
  ASSERT_TRUE(softgost::set_token_present(0, false));
  ASSERT_TRUE(softgost::set_token_present(0, true));
  Out digest;
  ASSERT_EQ(ZYB_OK, zyb_hash(sender_.c_str(), data.data(), data.size(), 0, &digest.data, &digest.len));
  EXPECT_THAT(log_text(), HasSubstr("func: zyb_unload_gostcard"));
  unsigned char out[64];
  size_t n = 0;
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_encrypt_update(sender_.c_str(), data.data(), data.size(), out, &n));
  Encrypted enc;
  ASSERT_EQ(ZYB_OK, encrypt(sender_, recipient_, data, &enc));
  Bytes plain;
  ASSERT_EQ(ZYB_OK, decrypt(own_, recipient_, enc, &plain));
  EXPECT_TRUE(plain == data);
}

// After hashing, signing (bare and CMS), verification, encryption and decryption of one message,
// neither log holds the message, in any form, nor (checked for every test) the PIN.
TEST_F(Crypt, LogsHoldNoMessageAfterEveryOperation) {
  const std::string text = "A message that must never reach a log: 1234567890 abcdefghij";
  const Bytes message(text.begin(), text.end());
  Out digest;
  ASSERT_EQ(ZYB_OK, zyb_hash(own_.c_str(), message.data(), message.size(), 0, &digest.data, &digest.len));
  for (int type : {ZYB_SIGN_SIMPLE, ZYB_SIGN_CMS_DETACHED}) {
    Out sig;
    ASSERT_EQ(ZYB_OK, zyb_sign(own_.c_str(), kPin, message.data(), message.size(), ZYB_DATA_RAW,
                               ZYB_HASH_TYPE_CRYPTOPRO, nullptr, 0, 0, type, &sig.data, &sig.len));
    EXPECT_EQ(ZYB_OK, zyb_verify(own_.c_str(), sig.data, sig.len, type, message.data(), message.size(), ZYB_DATA_RAW,
                                 recipient_));
  }
  Encrypted enc;
  ASSERT_EQ(ZYB_OK, encrypt(sender_, recipient_, message, &enc));
  Bytes plain;
  ASSERT_EQ(ZYB_OK, decrypt(own_, recipient_, enc, &plain));
  EXPECT_TRUE(plain == message);
  expect_logs_free_of(message, "the message", true);
  expect_logs_free_of(Bytes(message.begin() + 16, message.end()), "the message's middle");
  expect_logs_free_of(enc.data, "the ciphertext");
  EXPECT_EQ(std::string::npos, engine_log().find("1234567890"));
}

class CryptLogout : public Crypt {
 protected:
  uint8_t flags() const override { return ZYB_FLAG_P11_LOGOUT; }
};

// With ZYB_FLAG_P11_LOGOUT the finals log the slot out, the inits and updates never do; a
// one-shot form that fails before its final logs the slot out itself.
TEST_F(CryptLogout, FinalsLogTheSlotOut) {
  const Bytes data = pattern(40, 10);
  // Logouts of the set-up (storing the recipient's certificate) come before.
  const size_t before = count_of(log_text(), "func: zyb_p11_logout");
  Encrypted enc;
  enc.data.assign(data.size(), 0);
  size_t n = 0;
  ASSERT_EQ(ZYB_OK, zyb_encrypt_init(sender_.c_str(), kPin, recipient_));
  ASSERT_EQ(ZYB_OK, zyb_encrypt_update(sender_.c_str(), data.data(), data.size(), enc.data.data(), &n));
  EXPECT_EQ(before + 0u, count_of(log_text(), "func: zyb_p11_logout"));
  unsigned char tail[8];
  Out key;
  ASSERT_EQ(ZYB_OK, zyb_encrypt_final(sender_.c_str(), tail, &n, &key.data, &key.len));
  EXPECT_EQ(before + 1u, count_of(log_text(), "func: zyb_p11_logout"));
  enc.enc_key = key.bytes();
  Bytes plain;
  ASSERT_EQ(ZYB_OK, decrypt(own_, recipient_, enc, &plain));
  EXPECT_TRUE(plain == data);
  EXPECT_EQ(before + 2u, count_of(log_text(), "func: zyb_p11_logout"));
  // A failed streaming init logs out itself (no final ends it); a final without a start too.
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_decrypt_init(own_.c_str(), kPin, recipient_, enc.enc_key.data(), 8));
  EXPECT_EQ(before + 3u, count_of(log_text(), "func: zyb_p11_logout"));
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_decrypt_final(own_.c_str(), tail, &n));
  EXPECT_EQ(before + 4u, count_of(log_text(), "func: zyb_p11_logout"));
}

// A streaming init that fails after its login logs the slot out: a signature with a wrong PIN
// that follows is refused instead of riding on that login.
TEST_F(CryptLogout, FailedInitLogsTheSlotOut) {
  const Bytes data = pattern(40, 12);
  Encrypted enc;
  ASSERT_EQ(ZYB_OK, encrypt(sender_, recipient_, data, &enc));
  const std::u16string nobody = container(0, key_id("nobody"));
  const std::u16string wrong = u"00000000";
  struct Case {
    const char *what;
    std::function<int()> init;
    int expected;
  } cases[] = {
      {"decryption with an enc_key of 8 bytes",
       [&] { return zyb_decrypt_init(own_.c_str(), kPin, recipient_, enc.enc_key.data(), 8); }, ZYB_ERR_FAILED},
      {"decryption with a truncated transport blob",
       [&] {
         return zyb_decrypt_init(own_.c_str(), kPin, recipient_, enc.enc_key.data(),
                                 static_cast<uint32_t>(enc.enc_key.size() - 1));
       },
       ZYB_ERR_FAILED},
      {"encryption whose key id has no private key", [&] { return zyb_encrypt_init(nobody.c_str(), kPin, recipient_); },
       ZYB_ERR_KEY_NOT_FOUND},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.expected, c.init()) << c.what;
    Out sig;
    EXPECT_EQ(ZYB_ERR_PIN_INCORRECT,
              zyb_sign(own_.c_str(), wrong.c_str(), data.data(), data.size(), ZYB_DATA_RAW, ZYB_HASH_TYPE_CRYPTOPRO,
                       nullptr, 0, 0, ZYB_SIGN_SIMPLE, &sig.data, &sig.len))
        << "after a failed " << c.what;
  }
}

// A refused update (the token was taken out under it) leaves the message incomplete: the final
// of either direction fails, hands out no enc_key, and logs the slot out.
TEST_F(CryptLogout, FinalFailsAfterAFailedUpdate) {
  const Bytes data = pattern(48, 13);
  Encrypted enc;
  ASSERT_EQ(ZYB_OK, encrypt(sender_, recipient_, data, &enc));
  unsigned char out[64], tail[8];
  for (bool encrypting : {true, false}) {
    SCOPED_TRACE(encrypting ? "encryption" : "decryption");
    const std::u16string &id = encrypting ? sender_ : own_;
    if (encrypting) {
      ASSERT_EQ(ZYB_OK, zyb_encrypt_init(id.c_str(), kPin, recipient_));
    } else {
      ASSERT_EQ(ZYB_OK, zyb_decrypt_init(id.c_str(), kPin, recipient_, enc.enc_key.data(),
                                         static_cast<uint32_t>(enc.enc_key.size())));
    }
    ASSERT_TRUE(softgost::set_token_present(0, false));
    size_t n = 0;
    const int update = encrypting ? zyb_encrypt_update(id.c_str(), data.data(), data.size(), out, &n)
                                  : zyb_decrypt_update(id.c_str(), enc.data.data(), enc.data.size(), out, &n);
    ASSERT_TRUE(softgost::set_token_present(0, true));
    EXPECT_EQ(ZYB_ERR_FAILED, update);
    const size_t logouts = count_of(log_text(), "func: zyb_p11_logout");
    Out key;
    size_t tail_len = 0;
    EXPECT_EQ(ZYB_ERR_FAILED, encrypting ? zyb_encrypt_final(id.c_str(), tail, &tail_len, &key.data, &key.len)
                                         : zyb_decrypt_final(id.c_str(), tail, &tail_len));
    EXPECT_EQ(nullptr, key.data);
    EXPECT_EQ(logouts + 1, count_of(log_text(), "func: zyb_p11_logout"));
    EXPECT_NE(std::string::npos, log_text().find(encrypting ? "ERROR an update of this encryption failed"
                                                            : "ERROR an update of this decryption failed"));
  }
  // The slot works again afterwards.
  Bytes plain;
  ASSERT_EQ(ZYB_OK, decrypt(own_, recipient_, enc, &plain));
  EXPECT_TRUE(plain == data);
}

// A one-shot decryption or encryption that fails in its init logs the slot out: the login it
// made must not let the next call on the slot pass with a wrong PIN.
TEST_F(CryptLogout, FailedOneShotLogsTheSlotOut) {
  const Bytes data = pattern(40, 11);
  Encrypted enc;
  ASSERT_EQ(ZYB_OK, encrypt(sender_, recipient_, data, &enc));
  const std::u16string wrong = u"00000000";
  const size_t before = count_of(log_text(), "func: zyb_p11_logout");
  Encrypted truncated{enc.data, Bytes(enc.enc_key.begin(), enc.enc_key.end() - 1)};
  Bytes plain;
  EXPECT_EQ(ZYB_ERR_FAILED, decrypt(own_, recipient_, truncated, &plain));
  EXPECT_EQ(before + 1u, count_of(log_text(), "func: zyb_p11_logout"));
  unsigned char out[64];
  size_t n = 0;
  EXPECT_EQ(ZYB_ERR_PIN_INCORRECT, zyb_decrypt(own_.c_str(), wrong.c_str(), recipient_, enc.data.data(),
                                               enc.data.size(), enc.enc_key.data(), enc.enc_key.size(), out, &n));

  // An encryption whose key id has no private key fails in its init.
  const std::u16string nobody = container(0, key_id("nobody"));
  Encrypted none;
  EXPECT_EQ(ZYB_ERR_KEY_NOT_FOUND, encrypt(nobody, recipient_, data, &none));
  Out key;
  EXPECT_EQ(ZYB_ERR_PIN_INCORRECT, zyb_encrypt(sender_.c_str(), wrong.c_str(), recipient_, data.data(), data.size(),
                                               out, &n, &key.data, &key.len));
}

}  // namespace
