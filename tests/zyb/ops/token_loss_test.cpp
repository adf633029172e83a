// A token taken out and put back, or swapped for another one, on a library that tells no slot
// event (the events are not reported, or C_WaitForSlotEvent answers CKR_FUNCTION_NOT_SUPPORTED):
// the sessions and the login that the slot's engine kept are gone. The first call afterwards
// still works on the token now in the slot, with the PIN it was given; a call that changes token
// objects is never made twice: it reports the failure, and the next call works.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ops_util.h"

using ::testing::HasSubstr;
using ::testing::Not;
using namespace opstest;

namespace {

struct LossCase {
  const char *name;
  uint8_t flags;            // of zyb_create
  bool events_unsupported;  // C_WaitForSlotEvent answers CKR_FUNCTION_NOT_SUPPORTED; else no event
  bool swap;                // another token put in the slot; else the same one put back
};

const LossCase kCases[] = {
    {"NoEvent_PutBack", 0, false, false},
    {"NoEvent_Swap", 0, false, true},
    {"EventsUnsupported_PutBack", 0, true, false},
    {"EventsUnsupported_Swap", 0, true, true},
    {"Logout_NoEvent_PutBack", ZYB_FLAG_P11_LOGOUT, false, false},
    {"Logout_NoEvent_Swap", ZYB_FLAG_P11_LOGOUT, false, true},
    {"Logout_EventsUnsupported_PutBack", ZYB_FLAG_P11_LOGOUT, true, false},
    {"Logout_EventsUnsupported_Swap", ZYB_FLAG_P11_LOGOUT, true, true},
};

const char kRedone[] = "the operation is made once more on a new engine";

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Key ids listed by zyb_get_list_keys or zyb_get_list_certs (the texts released).
template <typename Info>
std::multiset<std::string> ids_of(Info *list, uint32_t count) {
  std::multiset<std::string> ids;
  for (uint32_t i = 0; i < count; ++i) {
    ids.insert(utf8(list[i].id));
    for (zyb_wchar_t *t :
         {list[i].id, list[i].subject, list[i].issuer, list[i].valid_from, list[i].valid_to, list[i].serial_number})
      free_text(t);
  }
  return ids;
}

// Slot 0 holds token A (key a); token B (key b, in slot 1) is the one a swap puts in its place,
// and slot 2 keeps a copy of token A to swap it back.
class TokenLoss : public OpsFixture, public ::testing::WithParamInterface<LossCase> {
 protected:
  uint8_t flags() const override { return GetParam().flags; }

  void SetUp() override {
    OpsFixture::SetUp();
    if (HasFatalFailure()) return;
    ids_[0] = key_id("a");
    ids_[1] = key_id("b");
    const std::string pem_a = key_with_certificate(0, ids_[0], "/CN=Token A");
    const std::string pem_b = key_with_certificate(1, ids_[1], "/CN=Token B");
    ASSERT_FALSE(pem_a.empty());
    ASSERT_FALSE(pem_b.empty());
    ASSERT_EQ(ZYB_OK, zyb_load_x509_from_file(pem_a.c_str(), ZYB_X509_FORMAT_PEM, &certs_[0]));
    ASSERT_EQ(ZYB_OK, zyb_load_x509_from_file(pem_b.c_str(), ZYB_X509_FORMAT_PEM, &certs_[1]));
    if (GetParam().swap) {
      ASSERT_TRUE(softgost::swap_token(2, 0, false));
    }
    if (GetParam().events_unsupported) {
      ASSERT_TRUE(softgost::fail_wait_for_slot_event(CKR_FUNCTION_NOT_SUPPORTED));
    }
    message_ = bytes("message of the token that is in the slot");
  }
  void TearDown() override {
    for (X509 *&cert : certs_) zyb_free_x509(&cert);
  }

  // The token in slot 0 taken out and put back, or swapped for the other one. A library whose
  // event call is unsupported has its reader's events queued, never reported.
  void change() {
    const bool queue = GetParam().events_unsupported;
    if (GetParam().swap) {
      ASSERT_TRUE(softgost::swap_token(0, in_slot_ == 0 ? 1 : 2, queue));
      in_slot_ = 1 - in_slot_;
    } else {
      ASSERT_TRUE(softgost::set_token_present(0, false, queue));
      ASSERT_TRUE(softgost::set_token_present(0, true, queue));
    }
  }
  // The token that will be in slot 0 after the next change.
  int next() const { return GetParam().swap ? 1 - in_slot_ : in_slot_; }

  std::u16string container(int token) const { return u16("soft/0/" + ids_[token]); }
  std::u16string container() const { return container(in_slot_); }
  X509 *cert() const { return certs_[in_slot_]; }

  int sign(Out &out, int signature_type = ZYB_SIGN_SIMPLE) {
    out.reset();
    return zyb_sign(container().c_str(), kPin, message_.data(), message_.size(), ZYB_DATA_RAW, 0, nullptr, 0, 0,
                    signature_type, &out.data, &out.len);
  }
  int verify(const Out &signature, X509 *signer) {
    return zyb_verify(container().c_str(), signature.data, signature.len, ZYB_SIGN_SIMPLE, message_.data(),
                      message_.size(), ZYB_DATA_RAW, signer);
  }
  int encrypt(X509 *recipient, Bytes &data, Out &enc_key) {
    data.assign(message_.size(), 0);
    size_t len = 0;
    enc_key.reset();
    const int rc = zyb_encrypt(container().c_str(), kPin, recipient, message_.data(), message_.size(), data.data(),
                               &len, &enc_key.data, &enc_key.len);
    data.resize(len);
    return rc;
  }
  int decrypt(X509 *sender, const Bytes &data, const Out &enc_key, Bytes &plain) {
    plain.assign(data.size() + 8, 0);
    size_t len = 0;
    const int rc = zyb_decrypt(container().c_str(), kPin, sender, data.data(), data.size(), enc_key.data, enc_key.len,
                               plain.data(), &len);
    plain.resize(rc == ZYB_OK ? len : 0);
    return rc;
  }
  std::multiset<std::string> listed_keys(int *rc) {
    zyb_key_info *keys = nullptr;
    uint32_t count = 0;
    *rc = zyb_get_list_keys(u"soft/0", kPin, &keys, &count);
    std::multiset<std::string> ids;
    for (uint32_t i = 0; i < count; ++i) ids.insert(utf8(keys[i].id));
    if (*rc == ZYB_OK) free_keys(keys, count);
    return ids;
  }
  std::multiset<std::string> listed_certs(int *rc) {
    zyb_cert_info *certs = nullptr;
    uint32_t count = 0;
    *rc = zyb_get_list_certs(u"soft/0", &certs, &count);
    std::multiset<std::string> ids = ids_of(certs, count);
    zyb_free(reinterpret_cast<void **>(&certs));
    return ids;
  }

  // A listing of slot 0, of its certificates or of its keys, shows those of the token in the
  // slot, not the other's.
  void expect_token_in_slot(bool certificates) {
    int rc = 0;
    const std::multiset<std::string> ids = certificates ? listed_certs(&rc) : listed_keys(&rc);
    ASSERT_EQ(ZYB_OK, rc);
    EXPECT_EQ(1u, ids.count(ids_[in_slot_]));
    EXPECT_EQ(0u, ids.count(ids_[1 - in_slot_]));
  }

  std::string ids_[2];
  X509 *certs_[2] = {nullptr, nullptr};
  int in_slot_ = 0;  // the token in slot 0: 0 is A, 1 is B
  Bytes message_;
};

// Every operation that changes no token object, each as the first call after the change: the
// engine kept sessions (a signature and a verification before it) and, with the flags 0, the login.
TEST_P(TokenLoss, FirstCallAfterwardsWorksOnTheTokenInTheSlot) {
  struct Op {
    const char *name;
    std::function<void()> check;  // runs right after the change
  };
  Out before_sig;  // signature by the token in the slot before the change
  X509 *before_signer = nullptr;
  Bytes enc_data;  // encrypted before the change for the token in the slot after it
  Out enc_key;
  Out before_hash;
  const Op ops[] = {
      {"sign",
       [&] {
         Out sig;
         ASSERT_EQ(ZYB_OK, sign(sig));
         EXPECT_EQ(ZYB_OK, verify(sig, cert()));
       }},
      {"sign CMS",
       [&] {
         Out cms;
         EXPECT_EQ(ZYB_OK, sign(cms, ZYB_SIGN_CMS_ATTACHED));
       }},
      {"verify", [&] { EXPECT_EQ(ZYB_OK, verify(before_sig, before_signer)); }},
      {"hash",
       [&] {
         Out hash;
         ASSERT_EQ(ZYB_OK, zyb_hash(container().c_str(), message_.data(), message_.size(), 0, &hash.data, &hash.len));
         EXPECT_EQ(before_hash.bytes(), hash.bytes());
       }},
      {"list keys", [&] { expect_token_in_slot(false); }},
      {"list keys of every slot",
       [&] {
         zyb_key_info *keys = nullptr;
         uint32_t count = 0;
         ASSERT_EQ(ZYB_OK, zyb_get_list_keys(u"soft/-1", kPin, &keys, &count));
         uint32_t in_slot_0 = 0;
         for (uint32_t i = 0; i < count; ++i) {
           if (utf8(keys[i].id) == ids_[in_slot_] && utf8(keys[i].info->num) == "0") ++in_slot_0;
         }
         EXPECT_EQ(1u, in_slot_0);
         free_keys(keys, count);
       }},
      {"list certificates", [&] { expect_token_in_slot(true); }},
      {"certificate lookup",
       [&] {
         X509 *found = nullptr;
         ASSERT_EQ(ZYB_OK, zyb_load_x509_from_container(container().c_str(), &found));
         EXPECT_EQ(0, X509_cmp(found, cert()));
         zyb_free_x509(&found);
       }},
      {"encrypt",
       [&] {
         Bytes data, plain;
         Out key;
         ASSERT_EQ(ZYB_OK, encrypt(cert(), data, key));
         ASSERT_EQ(ZYB_OK, decrypt(cert(), data, key, plain));
         EXPECT_EQ(message_, plain);
       }},
      {"decrypt",
       [&] {
         Bytes plain;
         ASSERT_EQ(ZYB_OK, decrypt(before_signer, enc_data, enc_key, plain));
         EXPECT_EQ(message_, plain);
       }},
  };
  for (const Op &op : ops) {
    SCOPED_TRACE(op.name);
    // What the engine keeps: sessions, the key found, the login (flags 0).
    ASSERT_EQ(ZYB_OK, sign(before_sig));
    before_signer = cert();
    ASSERT_EQ(ZYB_OK, verify(before_sig, before_signer));
    ASSERT_EQ(ZYB_OK, encrypt(certs_[next()], enc_data, enc_key));
    before_hash.reset();
    ASSERT_EQ(ZYB_OK,
              zyb_hash(container().c_str(), message_.data(), message_.size(), 0, &before_hash.data, &before_hash.len));
    change();
    op.check();
    if (HasFatalFailure()) return;
  }
  EXPECT_THAT(log_text(), HasSubstr("the token dropped the sessions or the login of its engine"));
}

// The token's PIN is the one the call gives: a wrong one after the change is refused (and tried
// once: the retry counter of the token counts one wrong try).
TEST_P(TokenLoss, WrongPinAfterwardsIsTriedOnce) {
  Out sig;
  ASSERT_EQ(ZYB_OK, sign(sig));
  change();
  sig.reset();
  EXPECT_EQ(ZYB_ERR_PIN_INCORRECT, zyb_sign(container().c_str(), u"00000000", message_.data(), message_.size(),
                                            ZYB_DATA_RAW, 0, nullptr, 0, 0, ZYB_SIGN_SIMPLE, &sig.data, &sig.len));
  softgost::Module m;
  ASSERT_TRUE(m.loaded());
  CK_TOKEN_INFO info{};
  ASSERT_EQ(CKR_OK, m->C_GetTokenInfo(0, &info));
  EXPECT_EQ(CKF_USER_PIN_COUNT_LOW, info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY));
  ASSERT_EQ(ZYB_OK, sign(sig));
}

// A stream of the slot, started before the change and given up after it (its update failed, or a
// digest that was never finished), does not keep the slot's lost engine: the next calls work with
// the right PIN, and the stream's own later calls fail cleanly.
TEST_P(TokenLoss, StreamGivenUpAfterwardsLeavesTheSlotWorking) {
  struct Stream {
    const char *name;
    std::function<void(const std::u16string &)> start;        // before the change
    std::function<void(const std::u16string &)> given_up;     // after it: the caller's last try
    std::function<void(const std::u16string &)> ended_later;  // the stream's own calls afterwards
  };
  Bytes out(message_.size() + 8, 0);
  size_t n = 0;
  unsigned char tail[8];
  Bytes enc_data;
  Out enc_key;
  const Stream streams[] = {
      {"encryption", [&](const std::u16string &id) { ASSERT_EQ(ZYB_OK, zyb_encrypt_init(id.c_str(), kPin, cert())); },
       [&](const std::u16string &id) {
         EXPECT_EQ(ZYB_ERR_FAILED, zyb_encrypt_update(id.c_str(), message_.data(), message_.size(), out.data(), &n));
       },
       [&](const std::u16string &id) {
         EXPECT_EQ(ZYB_ERR_FAILED, zyb_encrypt_update(id.c_str(), message_.data(), message_.size(), out.data(), &n));
         Out key;
         EXPECT_EQ(ZYB_ERR_FAILED, zyb_encrypt_final(id.c_str(), tail, &n, &key.data, &key.len));
         EXPECT_EQ(nullptr, key.data);
       }},
      {"decryption",
       [&](const std::u16string &id) {
         ASSERT_EQ(ZYB_OK, encrypt(cert(), enc_data, enc_key));
         ASSERT_EQ(ZYB_OK,
                   zyb_decrypt_init(id.c_str(), kPin, cert(), enc_key.data, static_cast<uint32_t>(enc_key.len)));
       },
       [&](const std::u16string &id) {
         EXPECT_EQ(ZYB_ERR_FAILED, zyb_decrypt_update(id.c_str(), enc_data.data(), enc_data.size(), out.data(), &n));
       },
       [&](const std::u16string &id) { EXPECT_EQ(ZYB_ERR_FAILED, zyb_decrypt_final(id.c_str(), tail, &n)); }},
      {"digest",
       [&](const std::u16string &id) {
         ASSERT_EQ(ZYB_OK, zyb_hash_init(id.c_str(), 0));
         ASSERT_EQ(ZYB_OK, zyb_hash_update(id.c_str(), message_.data(), message_.size()));
       },
       [](const std::u16string &) {},
       [&](const std::u16string &id) {
         Out hash;
         EXPECT_EQ(ZYB_ERR_HASH_CONTEXT, zyb_hash_final(id.c_str(), &hash.data, &hash.len));
         EXPECT_EQ(nullptr, hash.data);
       }},
  };
  for (const Stream &s : streams) {
    SCOPED_TRACE(s.name);
    Out sig;
    ASSERT_EQ(ZYB_OK, sign(sig));
    const std::u16string stream_id = container();
    s.start(stream_id);
    if (HasFatalFailure()) return;
    change();
    s.given_up(stream_id);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(ZYB_OK, sign(sig)) << "signature " << i;
      EXPECT_EQ(ZYB_OK, verify(sig, cert()));
    }
    Bytes data, plain;
    Out key;
    ASSERT_EQ(ZYB_OK, encrypt(cert(), data, key));
    ASSERT_EQ(ZYB_OK, decrypt(cert(), data, key, plain));
    EXPECT_EQ(message_, plain);
    s.ended_later(stream_id);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenLoss, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LossCase> &info) { return std::string(info.param.name); });

// Calls that change token objects, interrupted by a token put back without an event. With the
// flags 0 the engine counts on its login: a generation or a store finds the loss only in the
// change itself, reports the failure and is not made again, and the next call works; a renaming
// or a deletion finds the login gone before it changes anything and starts the slot anew with its
// PIN, as the calls that change nothing do. With ZYB_FLAG_P11_LOGOUT the login at the start of the
// call finds the loss before anything changes: every call works at once.
class TokenLossChanges : public TokenLoss {};

TEST_P(TokenLossChanges, ReportTheFailureOnceAndWorkOnTheNextCall) {
  const bool found_late = GetParam().flags == 0;
  const std::string kept = key_id("kept");
  const std::string kept_pem = issue_certificate(generate_key(0, kept), "/CN=Kept", "0x0B", kept);
  ASSERT_FALSE(kept_pem.empty());
  X509 *kept_cert = nullptr;
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_file(kept_pem.c_str(), ZYB_X509_FORMAT_PEM, &kept_cert));
  const std::string made = key_id("made");
  const std::string renamed = key_id("renamed");
  struct Change {
    const char *name;
    std::function<int()> call;
    const char *entry;  // the call's first log line
    int refused;        // its result when it meets the loss with the flags 0 (0: it works at once)
  };
  const Change changes[] = {
      {"generate", [&] { return zyb_key_gen(u16("soft/0/" + made).c_str(), kPin); }, "func: zyb_key_gen",
       ZYB_ERR_FAILED},
      {"store", [&] { return zyb_set_x509(u"soft/0", kPin, kept_cert); }, "func: zyb_set_x509", ZYB_ERR_FAILED},
      {"rename", [&] { return zyb_p11_key_rename(container().c_str(), u16(renamed).c_str(), kPin); },
       "func: zyb_key_rename", ZYB_OK},
      {"delete", [&] { return zyb_key_delete(u16("soft/0/" + renamed).c_str(), kPin); }, "func: zyb_key_delete",
       ZYB_OK},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(c.name);
    // What the engine keeps: sessions, the key found, the login (flags 0).
    Out sig;
    ASSERT_EQ(ZYB_OK, zyb_sign(u16("soft/0/" + kept).c_str(), kPin, message_.data(), message_.size(), ZYB_DATA_RAW, 0,
                               nullptr, 0, 0, ZYB_SIGN_SIMPLE, &sig.data, &sig.len));
    change();
    const size_t log_before = log_text().size();
    const int first = c.call();
    const std::string call_log = log_text().substr(log_before);
    EXPECT_EQ(1u, count_of(call_log, c.entry)) << call_log;
    if (c.refused != ZYB_OK) {
      EXPECT_THAT(call_log, Not(HasSubstr(kRedone)));
    }
    if (found_late && c.refused != ZYB_OK) {
      EXPECT_EQ(c.refused, first);
      ASSERT_EQ(ZYB_OK, c.call()) << "the first call changed nothing, the second makes the change";
    } else {
      ASSERT_EQ(ZYB_OK, first);
    }
  }
  // Each change was made once: one certificate stored, the pair renamed and then deleted, the new
  // pair made.
  int rc = 0;
  const std::multiset<std::string> certs = listed_certs(&rc);
  ASSERT_EQ(ZYB_OK, rc);
  EXPECT_EQ(1u, certs.count(kept));
  const std::multiset<std::string> keys = listed_keys(&rc);
  ASSERT_EQ(ZYB_OK, rc);
  EXPECT_EQ(0u, keys.count(ids_[0]));
  EXPECT_EQ(0u, keys.count(renamed));
  EXPECT_EQ(1u, keys.count(made));
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_key_gen(u16("soft/0/" + made).c_str(), kPin)) << "made once, it exists";
  zyb_free_x509(&kept_cert);
}

// A renaming or a deletion with a wrong PIN after the change is refused by the token, which counts
// one wrong try, and changes nothing; the right PIN works afterwards.
TEST_P(TokenLossChanges, WrongPinOfARenamingOrDeletionIsTriedOnce) {
  const std::u16string wrong = u"00000000";
  const std::string renamed = key_id("renamed");
  struct Change {
    const char *name;
    std::function<int(const char16_t *)> call;
  };
  const Change changes[] = {
      {"rename",
       [&](const char16_t *pin) { return zyb_p11_key_rename(container().c_str(), u16(renamed).c_str(), pin); }},
      {"delete", [&](const char16_t *pin) { return zyb_key_delete(container().c_str(), pin); }},
  };
  softgost::Module m;
  ASSERT_TRUE(m.loaded());
  for (const Change &c : changes) {
    SCOPED_TRACE(c.name);
    Out sig;
    ASSERT_EQ(ZYB_OK, sign(sig));
    change();
    EXPECT_EQ(ZYB_ERR_PIN_INCORRECT, c.call(wrong.c_str()));
    CK_TOKEN_INFO info{};
    ASSERT_EQ(CKR_OK, m->C_GetTokenInfo(0, &info));
    EXPECT_EQ(CKF_USER_PIN_COUNT_LOW, info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY));
    int rc = 0;
    const std::multiset<std::string> keys = listed_keys(&rc);
    ASSERT_EQ(ZYB_OK, rc);
    EXPECT_EQ(1u, keys.count(ids_[in_slot_]));
    EXPECT_EQ(0u, keys.count(renamed));
  }
}

const LossCase kPutBackCases[] = {kCases[0], kCases[2], kCases[4], kCases[6]};
INSTANTIATE_TEST_SUITE_P(Cases, TokenLossChanges, ::testing::ValuesIn(kPutBackCases),
                         [](const ::testing::TestParamInfo<LossCase> &info) { return std::string(info.param.name); });

}  // namespace
