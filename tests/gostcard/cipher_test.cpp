// GOST 28147-89 ciphers of the engine (CFB 813, counter mode 814), done on the software token,
// against the gost engine's `openssl enc` run as a separate process; the session-key control,
// the order of inits and keys, and what the log holds.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gost_keys.h"
#include "token_keys.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace gostcard_test {
namespace {

constexpr int kSessionKeyCtrl = 256;  // CIPHER_CTRL_SESSION_KEY

struct CipherCtx {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

Bytes pattern(size_t len, unsigned seed) {
  Bytes data(len);
  for (size_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 31 + seed * 7 + (i >> 9));
  return data;
}

// Runs `data` through a started cipher context in updates of `piece` bytes; the updates must
// hand out exactly as many bytes as they take. Empty with a test failure otherwise.
Bytes encipher(EVP_CIPHER_CTX *c, const Bytes &data, size_t piece, bool encrypt) {
  Bytes out(data.size());
  for (size_t at = 0; at < data.size(); at += piece) {
    const int n = static_cast<int>(std::min(piece, data.size() - at));
    int written = -1;
    int ok = encrypt ? EVP_EncryptUpdate(c, out.data() + at, &written, data.data() + at, n)
                     : EVP_DecryptUpdate(c, out.data() + at, &written, data.data() + at, n);
    if (ok != 1 || written != n) {
      ADD_FAILURE() << "update at " << at;
      return {};
    }
  }
  unsigned char tail[8];
  int tail_len = -1;
  EXPECT_EQ(1, encrypt ? EVP_EncryptFinal_ex(c, tail, &tail_len) : EVP_DecryptFinal_ex(c, tail, &tail_len));
  EXPECT_EQ(0, tail_len);
  return out;
}

class CipherTest : public KeysFixture {
 protected:
  void SetUp() override {
    KeysFixture::SetUp();
    if (HasFatalFailure()) return;
    key_ = generate("cipher-key");
    ASSERT_TRUE(key_);
    cfb_ = ENGINE_get_cipher(engine(), NID_id_Gost28147_89);
    cnt_ = ENGINE_get_cipher(engine(), NID_gost89_cnt);
    ASSERT_NE(nullptr, cfb_);
    ASSERT_NE(nullptr, cnt_);
  }

  // A key-transport context on the token key, set up for encryption or decryption.
  PkeyCtx transport(bool encrypt) const {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), engine()));
    EXPECT_TRUE(ctx);
    if (ctx) {
      EXPECT_EQ(1, encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get()));
    }
    return ctx;
  }

  static gost_pkey_ctx_data *data_of(EVP_PKEY_CTX *ctx) {
    return static_cast<gost_pkey_ctx_data *>(EVP_PKEY_CTX_get_data(ctx));
  }

  // The CFB sequence of the core library: init without key and IV, the session key from the
  // key-transport context, init with the IV. 1 when all three succeed.
  int start_cfb(EVP_CIPHER_CTX *c, EVP_PKEY_CTX *transport_ctx, const Bytes &iv, bool encrypt) const {
    int enc = encrypt ? 1 : 0;
    if (EVP_CipherInit_ex(c, cfb_, engine(), nullptr, nullptr, enc) != 1) return 0;
    if (EVP_CIPHER_CTX_ctrl(c, kSessionKeyCtrl, 0, transport_ctx) != 1) return 0;
    return EVP_CipherInit_ex(c, cfb_, engine(), nullptr, iv.data(), enc);
  }

  Pkey key_;
  const EVP_CIPHER *cfb_ = nullptr;
  const EVP_CIPHER *cnt_ = nullptr;
};

// CFB under a session key drawn by the cipher control: the token's ciphertext is the gost
// engine's, for lengths around the 1024-byte key meshing, in one update and in odd pieces; the
// decrypting direction takes the key that a decryption left in its context.
TEST_F(CipherTest, CfbMatchesTheReferenceUnderTheSessionKey) {
  const Bytes iv = pattern(8, 1);
  for (size_t len : {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(1025), size_t(3000)}) {
    SCOPED_TRACE("length " + std::to_string(len));
    const Bytes plain = pattern(len, 2);
    PkeyCtx enc_ctx = transport(true);
    CipherCtx enc;
    ASSERT_EQ(1, start_cfb(enc.c, enc_ctx.get(), iv, true));
    const gost_pkey_ctx_data *drawn = data_of(enc_ctx.get());
    const Bytes session_key(drawn->sess_key, drawn->sess_key + 32);
    EXPECT_NE(Bytes(32, 0), session_key);
    const Bytes cipher = encipher(enc.c, plain, len > 7 ? 7 : 1, true);
    EXPECT_EQ(to_hex(reference_cipher(work_dir(), "gost89", session_key, iv, plain)), to_hex(cipher));

    // A decrypting context hands over what its decryption unwrapped: stand in for it here.
    PkeyCtx dec_ctx = transport(false);
    memcpy(data_of(dec_ctx.get())->sess_key, session_key.data(), 32);
    data_of(dec_ctx.get())->sess_key_set = 1;
    CipherCtx dec;
    ASSERT_EQ(1, start_cfb(dec.c, dec_ctx.get(), iv, false));
    EXPECT_EQ(to_hex(plain), to_hex(encipher(dec.c, cipher, 1024, false)));
  }
}

// Each encryption draws a fresh session key.
TEST_F(CipherTest, EachEncryptionDrawsAFreshSessionKey) {
  const Bytes iv = pattern(8, 3);
  PkeyCtx a_ctx = transport(true), b_ctx = transport(true);
  CipherCtx a, b;
  ASSERT_EQ(1, start_cfb(a.c, a_ctx.get(), iv, true));
  ASSERT_EQ(1, start_cfb(b.c, b_ctx.get(), iv, true));
  EXPECT_NE(0, memcmp(data_of(a_ctx.get())->sess_key, data_of(b_ctx.get())->sess_key, 32));
}

// Counter mode takes key and IV in one init; its token key has the counter-mode parameter set, so
// the token gives the gost engine's gost89-cnt, in both directions.
TEST_F(CipherTest, CounterModeMatchesTheReference) {
  const Bytes key = pattern(32, 4), iv = pattern(8, 5), plain = pattern(3005, 6);
  CipherCtx enc;
  ASSERT_EQ(1, EVP_EncryptInit_ex(enc.c, cnt_, engine(), key.data(), iv.data()));
  const Bytes cipher = encipher(enc.c, plain, 13, true);
  EXPECT_EQ(to_hex(reference_cipher(work_dir(), "gost89-cnt", key, iv, plain)), to_hex(cipher));
  CipherCtx dec;
  ASSERT_EQ(1, EVP_DecryptInit_ex(dec.c, cnt_, engine(), key.data(), iv.data()));
  EXPECT_EQ(to_hex(plain), to_hex(encipher(dec.c, cipher, 1000, false)));
  // Without a key the counter-mode init refuses.
  CipherCtx none;
  EXPECT_EQ(0, EVP_EncryptInit_ex(none.c, cnt_, engine(), nullptr, iv.data()));
}

// Two running contexts of one engine hold a session each and interleave freely.
TEST_F(CipherTest, TwoContextsInterleave) {
  const Bytes key = pattern(32, 7), iv1 = pattern(8, 8), iv2 = pattern(8, 9);
  const Bytes plain = pattern(2000, 10);
  CipherCtx a, b;
  ASSERT_EQ(1, EVP_EncryptInit_ex(a.c, cnt_, engine(), key.data(), iv1.data()));
  ASSERT_EQ(1, EVP_EncryptInit_ex(b.c, cnt_, engine(), key.data(), iv2.data()));
  Bytes out_a(plain.size()), out_b(plain.size());
  for (size_t at = 0; at < plain.size(); at += 500) {
    int n = 0;
    ASSERT_EQ(1, EVP_EncryptUpdate(a.c, out_a.data() + at, &n, plain.data() + at, 500));
    ASSERT_EQ(1, EVP_EncryptUpdate(b.c, out_b.data() + at, &n, plain.data() + at, 500));
  }
  EXPECT_EQ(to_hex(reference_cipher(work_dir(), "gost89-cnt", key, iv1, plain)), to_hex(out_a));
  EXPECT_EQ(to_hex(reference_cipher(work_dir(), "gost89-cnt", key, iv2, plain)), to_hex(out_b));
}

// The CFB cipher runs only after an init without IV, the session key and the init with the IV,
// in that order; every other order is refused without enciphering under a zero or stale key.
TEST_F(CipherTest, CfbRefusesToRunWithoutItsSessionKey) {
  const Bytes iv = pattern(8, 11), key = pattern(32, 12);
  const Bytes plain = pattern(16, 13);
  Bytes out(plain.size());
  int n = 0;

  // A key argument is no substitute: the init without IV zeroes and touches no token, and an
  // update then finds no operation.
  CipherCtx keyed;
  clear_log();
  ASSERT_EQ(1, EVP_EncryptInit_ex(keyed.c, cfb_, engine(), key.data(), nullptr));
  EXPECT_THAT(engine_log(), HasSubstr("gost_cipher_init:IV == NULL"));
  EXPECT_THAT(engine_log(), Not(HasSubstr("C_OpenSession")));
  EXPECT_EQ(0, EVP_EncryptUpdate(keyed.c, out.data(), &n, plain.data(), 16));
  EXPECT_THAT(engine_log(), HasSubstr("gost_cipher_do_cfb:ERROR:context not inited"));

  // The init with an IV without a session key refuses.
  clear_log();
  EXPECT_EQ(0, EVP_EncryptInit_ex(keyed.c, cfb_, engine(), nullptr, iv.data()));
  EXPECT_THAT(engine_log(), HasSubstr("gost_cipher_init:ERROR:session key is not set"));

  // An init without IV after the session key discards it.
  PkeyCtx enc_ctx = transport(true);
  CipherCtx discarded;
  ASSERT_EQ(1, EVP_EncryptInit_ex(discarded.c, cfb_, engine(), nullptr, nullptr));
  ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(discarded.c, kSessionKeyCtrl, 0, enc_ctx.get()));
  ASSERT_EQ(1, EVP_EncryptInit_ex(discarded.c, cfb_, engine(), nullptr, nullptr));
  EXPECT_EQ(0, EVP_EncryptInit_ex(discarded.c, cfb_, engine(), nullptr, iv.data()));

  // A decrypting key-transport context that has not decrypted has no key to hand over.
  PkeyCtx dec_ctx = transport(false);
  CipherCtx undecrypted;
  ASSERT_EQ(1, EVP_DecryptInit_ex(undecrypted.c, cfb_, engine(), nullptr, nullptr));
  clear_log();
  EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(undecrypted.c, kSessionKeyCtrl, 0, dec_ctx.get()));
  EXPECT_THAT(engine_log(), HasSubstr("ERROR:session key is not set"));

  // A finished context (final and cleanup) is not running any more.
  CipherCtx finished;
  ASSERT_EQ(1, start_cfb(finished.c, enc_ctx.get(), iv, true));
  ASSERT_EQ(1, EVP_CIPHER_CTX_reset(finished.c));
  EXPECT_EQ(0, EVP_EncryptUpdate(finished.c, out.data(), &n, plain.data(), 16));
}

// The session-key control takes only a live key-transport context of the engine's GOST R
// 34.10-2001 key method; anything else is refused before it is used.
TEST_F(CipherTest, SessionKeyControlChecksItsPointer) {
  CipherCtx c;
  ASSERT_EQ(1, EVP_EncryptInit_ex(c.c, cfb_, engine(), nullptr, nullptr));
  EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(c.c, kSessionKeyCtrl, 0, nullptr));

  int not_a_context[64] = {0};
  clear_log();
  EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(c.c, kSessionKeyCtrl, 0, not_a_context));
  EXPECT_THAT(engine_log(), HasSubstr("pkey_ctx is not a GOST R 34.10-2001 key transport context"));

  // A context of another key type.
  PkeyCtx other(EVP_PKEY_CTX_new_id(EVP_PKEY_HMAC, nullptr));
  ASSERT_TRUE(other);
  EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(c.c, kSessionKeyCtrl, 0, other.get()));

  // A freed key-transport context is forgotten.
  EVP_PKEY_CTX *gone = EVP_PKEY_CTX_new(key_.get(), engine());
  ASSERT_NE(nullptr, gone);
  ASSERT_EQ(1, EVP_PKEY_encrypt_init(gone));
  EVP_PKEY_CTX_free(gone);
  PkeyCtx live = transport(true);
  if (live.get() != gone) {
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(c.c, kSessionKeyCtrl, 0, gone));
  }
  EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(c.c, kSessionKeyCtrl, 0, live.get()));
}

TEST_F(CipherTest, OtherControls) {
  for (const EVP_CIPHER *cipher : {cfb_, cnt_}) {
    CipherCtx c;
    const Bytes key = pattern(32, 14), iv = pattern(8, 15);
    ASSERT_EQ(1, EVP_EncryptInit_ex(c.c, cipher, engine(), cipher == cnt_ ? key.data() : nullptr,
                                    cipher == cnt_ ? iv.data() : nullptr));
    unsigned char a[32] = {0}, b[32] = {0};
    EXPECT_EQ(1, EVP_CIPHER_CTX_rand_key(c.c, a));
    EXPECT_EQ(1, EVP_CIPHER_CTX_rand_key(c.c, b));
    EXPECT_NE(0, memcmp(a, b, 32));
    int prf = 0;
    EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(c.c, EVP_CTRL_PBE_PRF_NID, 0, &prf));
    EXPECT_EQ(NID_id_HMACGostR3411_94, prf);
    ERR_clear_error();
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(c.c, 1, 0, nullptr));
    bool unsupported = false;
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
      const char *reason = ERR_reason_error_string(e);
      if (reason != nullptr && std::string(reason) == "unsupported cipher ctl command") unsupported = true;
    }
    EXPECT_TRUE(unsupported);
  }
}

// A copy of a cipher context would share the token operation of the original: it is refused,
// for a running context of either cipher and for a prepared one, and the original goes on as if
// nothing had happened (its output is still the reference's).
TEST_F(CipherTest, CopiesAreRefused) {
  const Bytes key = pattern(32, 17), iv = pattern(8, 18), plain = pattern(600, 19);
  CipherCtx running;
  ASSERT_EQ(1, EVP_EncryptInit_ex(running.c, cnt_, engine(), key.data(), iv.data()));
  Bytes out(plain.size());
  int n = 0;
  ASSERT_EQ(1, EVP_EncryptUpdate(running.c, out.data(), &n, plain.data(), 300));
  clear_log();
  {
    CipherCtx copy;
    EXPECT_EQ(0, EVP_CIPHER_CTX_copy(copy.c, running.c));
  }
  EXPECT_THAT(engine_log(), HasSubstr("gost_cipher_ctl:ERROR:a cipher context cannot be copied"));
  EXPECT_THAT(engine_log(), Not(HasSubstr("C_CloseSession")));
  ASSERT_EQ(1, EVP_EncryptUpdate(running.c, out.data() + 300, &n, plain.data() + 300, 300));
  EXPECT_EQ(to_hex(reference_cipher(work_dir(), "gost89-cnt", key, iv, plain)), to_hex(out));

  PkeyCtx enc_ctx = transport(true);
  CipherCtx cfb_running, prepared;
  ASSERT_EQ(1, start_cfb(cfb_running.c, enc_ctx.get(), iv, true));
  ASSERT_EQ(1, EVP_EncryptInit_ex(prepared.c, cfb_, engine(), nullptr, nullptr));
  ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(prepared.c, kSessionKeyCtrl, 0, enc_ctx.get()));
  for (EVP_CIPHER_CTX *original : {cfb_running.c, prepared.c}) {
    CipherCtx copy;
    EXPECT_EQ(0, EVP_CIPHER_CTX_copy(copy.c, original));
  }
  ERR_clear_error();
}

// The "IV" record of an init carries the init's name: the CFB init writes it once the token key is
// made, the counter-mode init first of all.
TEST_F(CipherTest, IvRecordOfEachInit) {
  const Bytes key = pattern(32, 20), iv = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  clear_log();
  CipherCtx cnt;
  ASSERT_EQ(1, EVP_EncryptInit_ex(cnt.c, cnt_, engine(), key.data(), iv.data()));
  std::string log = engine_log();
  size_t record = log.find(":gost_cipher_init_cpa:\n>>>IV\n");
  ASSERT_NE(std::string::npos, record) << log;
  EXPECT_LT(record, log.find(":gost_cipher_cnt_set_key:STARTED"));
  EXPECT_THAT(log, HasSubstr("11 22 33 44 55 66 77 88"));
  EXPECT_THAT(log, Not(HasSubstr("start_operation")));

  PkeyCtx enc_ctx = transport(true);
  CipherCtx cfb;
  clear_log();
  ASSERT_EQ(1, start_cfb(cfb.c, enc_ctx.get(), iv, true));
  log = engine_log();
  record = log.find(":gost_cipher_init:\n>>>IV\n");
  ASSERT_NE(std::string::npos, record) << log;
  EXPECT_GT(record, log.find(":gost_cipher_set_key:PASSED"));
  EXPECT_THAT(log, Not(HasSubstr("start_operation")));
}

// The log holds the lengths of what was enciphered, never the bytes, the key or the session key;
// the cleanup ends the token operation and closes its session.
TEST_F(CipherTest, RecordsHoldLengthsOnly) {
  const Bytes iv = pattern(8, 16);
  const Bytes plain(100, 0x5A);
  PkeyCtx enc_ctx = transport(true);
  clear_log();
  {
    CipherCtx c;
    ASSERT_EQ(1, start_cfb(c.c, enc_ctx.get(), iv, true));
    const Bytes cipher = encipher(c.c, plain, 100, true);
    const std::string log = engine_log();
    EXPECT_THAT(log, HasSubstr("gost_cipher_do_cfb:INPUT: length 100\n"));
    EXPECT_THAT(log, HasSubstr("gost_cipher_do_cfb:OUTPUT: length 100\n"));
    EXPECT_THAT(log, Not(HasSubstr("5A 5A 5A")));
    EXPECT_THAT(log, Not(HasSubstr(to_hex(cipher.data(), 3, testcommon::HexCase::kUpper, " "))));
    const unsigned char *k = data_of(enc_ctx.get())->sess_key;
    EXPECT_THAT(log, Not(HasSubstr(to_hex(k, 3, testcommon::HexCase::kUpper, " "))));
  }
  EXPECT_THAT(engine_log(), HasSubstr("gost_cipher_cleanup:PASSED"));
}

}  // namespace
}  // namespace gostcard_test
