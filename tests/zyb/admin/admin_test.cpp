// Token administration through libzyb.so on the software token: initialising blank and used
// tokens, changing the user and the SO PIN, locking the user PIN and unlocking it, the codes of
// refused calls. After each call OpenSC's pkcs11-tool (a process of its own) checks the token, and
// signing through the same process shows that the library goes on without a restart. Key pairs
// come from ops_keytool, also a process of its own. No PIN of a test may reach a log.
// Every test runs in a process of its own (the library's caches cannot be reset from outside).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "../slots/slots_util.h"
#include "zyb.h"

using ::testing::HasSubstr;
using ::testing::Not;
using namespace slotstest;

namespace {

// PINs that cannot turn up in a log by chance (no hex digits only, no words of the log).
const char kSo[] = "so-PIN-one";
const char kUser[] = "user-PIN-one";

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome run_command(const std::string &command) {
  Outcome r;
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char chunk[512];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) r.out.append(chunk, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string shq(const std::string &s) { return "'" + s + "'"; }

class TokenAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = make_work_dir("admin");
    // The card resets that initialisation tries go to a PC/SC service that does not exist.
    setenv("PCSCLITE_CSOCK_NAME", (work_ + "/no-pcscd.comm").c_str(), 1);
    softgost::use_store(work_ + "/store");
    ASSERT_TRUE(softgost::init_token(0, "admin slot 0", kSo, kUser));
    write_file(work_ + "/zyb.cfg",
               config_text(pkcs11_record("soft", softgost::module_path()) + capi_record("csp", "Some CSP", 75)));
    ASSERT_EQ(ZYB_OK, zyb_create((work_ + "/zyb.cfg").c_str(), (work_ + "/logs").c_str(), 0));
    pins_ = {kSo, kUser};
  }

  // No PIN that the test used is in the core's or the engine's log.
  void TearDown() override {
    const std::string logs =
        log_text() + read_file(work_ + "/logs/engine.log") + read_file(work_ + "/tool-logs/engine.log");
    for (const std::string &pin : pins_) EXPECT_EQ(std::string::npos, logs.find(pin)) << "PIN " << pin << " logged";
  }

  // A PIN of the test, remembered for the log check.
  std::u16string pin(const std::string &text) {
    pins_.insert(text);
    return u16(text);
  }
  std::string log_text() const { return read_file(work_ + "/logs/zyb.log"); }

  int init(int slot, const std::u16string &label, const std::string &user_pin, const std::string &so_pin) {
    return zyb_p11_init(u16("soft/" + std::to_string(slot)).c_str(), label.c_str(), pin(user_pin).c_str(),
                        pin(so_pin).c_str());
  }
  int change(int slot, int type, const std::string &current, const std::string &next) {
    return zyb_p11_pin_change(u16("soft/" + std::to_string(slot)).c_str(), type, pin(current).c_str(),
                              pin(next).c_str());
  }
  int unlock(int slot, const std::string &so_pin) {
    return zyb_p11_pin_unlock(u16("soft/" + std::to_string(slot)).c_str(), pin(so_pin).c_str());
  }

  // A key pair with key id `id` on the token, made in another process.
  ::testing::AssertionResult keygen(int slot, const std::string &user_pin, const std::string &id) {
    pins_.insert(user_pin);
    Outcome r = run_command(shq(ZYB_OPS_KEYTOOL) + " " + shq(work_ + "/tool-logs") + " " + std::to_string(slot) + " " +
                            shq(user_pin) + " " + shq(id) + " " + shq(work_ + "/" + id + ".pub.pem"));
    if (r.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "ops_keytool: " << r.out;
  }

  // A simple signature of "abc" with the key `id`; the result code (a signature is 64 bytes).
  int sign(int slot, const std::string &id, const std::string &user_pin) {
    const std::u16string container = u16("soft/" + std::to_string(slot) + "/" + id);
    const unsigned char data[] = {'a', 'b', 'c'};
    unsigned char *out = nullptr;
    size_t out_len = 0;
    int rc = zyb_sign(container.c_str(), pin(user_pin).c_str(), data, sizeof(data), ZYB_DATA_RAW,
                      ZYB_HASH_TYPE_CRYPTOPRO, nullptr, 0, 0, ZYB_SIGN_SIMPLE, &out, &out_len);
    if (rc == ZYB_OK) {
      EXPECT_EQ(64u, out_len);
    }
    zyb_free(reinterpret_cast<void **>(&out));
    return rc;
  }

  // OpenSC's pkcs11-tool on the token store, in a process of its own.
  static Outcome tool(const std::string &args) {
    return run_command("pkcs11-tool --module " + softgost::module_path() + " " + args);
  }
  static bool tool_user_login(int slot, const std::string &user_pin) {
    return tool("--slot " + std::to_string(slot) + " --login --pin " + shq(user_pin) + " -O").status == 0;
  }
  static bool tool_so_login(int slot, const std::string &so_pin) {
    return tool("--slot " + std::to_string(slot) + " --session-rw --login --login-type so --so-pin " + shq(so_pin) +
                " -O")
               .status == 0;
  }
  // The slot's "token label" line of `pkcs11-tool -L`, "" when there is none.
  static std::string tool_label(int slot) {
    const std::string out = tool("-L").out;
    const std::string head = "Slot " + std::to_string(slot) + " (";
    size_t at = out.find(head);
    if (at == std::string::npos) return "";
    const size_t next = out.find("\nSlot ", at);
    const std::string key = "token label        : ";
    at = out.find(key, at);
    if (at == std::string::npos || at > next) return "";
    at += key.size();
    return out.substr(at, out.find('\n', at) - at);
  }
  // The token's information as it reports it.
  static CK_TOKEN_INFO token_info(int slot) {
    softgost::Module module;
    CK_RV init = module->C_Initialize(nullptr);
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof(info));
    EXPECT_EQ(CKR_OK, module->C_GetTokenInfo(static_cast<CK_SLOT_ID>(slot), &info));
    if (init == CKR_OK) module->C_Finalize(nullptr);
    return info;
  }
  // The 32 label bytes as the token keeps them.
  static std::string raw_label(int slot) {
    const CK_TOKEN_INFO info = token_info(slot);
    return std::string(reinterpret_cast<const char *>(info.label), sizeof(info.label));
  }

  std::string work_;
  std::set<std::string> pins_;
};

std::string padded(const std::string &label) { return label + std::string(32 - label.size(), ' '); }

// A token that was never initialised: it has no session for the engine, so the library goes
// straight to the initialisation. The label reaches the token blank-padded.
TEST_F(TokenAdmin, InitialisesABlankToken) {
  ASSERT_EQ(ZYB_OK, init(1, u"Blank token", "user-PIN-new", "so-PIN-new"));
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("token in slot 1 is not initialized"));
  EXPECT_THAT(log, Not(HasSubstr("func: zyb_engine")));
  EXPECT_THAT(log, HasSubstr("zyb_p11_init result [0]"));
  EXPECT_EQ(padded("Blank token"), raw_label(1));
  EXPECT_EQ("Blank token", tool_label(1));
  EXPECT_TRUE(tool_user_login(1, "user-PIN-new"));
  EXPECT_TRUE(tool_so_login(1, "so-PIN-new"));
  ASSERT_TRUE(keygen(1, "user-PIN-new", "fresh"));
  EXPECT_EQ(ZYB_OK, sign(1, "fresh", "user-PIN-new"));
}

// A used token whose engine is started and logged in: the engine is logged out, its session
// closed, the token initialised (its objects gone) and the engine put back on a new session, so
// that the same process signs with the new PIN at once.
TEST_F(TokenAdmin, ReinitialisesAUsedToken) {
  ASSERT_TRUE(keygen(0, kUser, "old"));
  ASSERT_EQ(ZYB_OK, sign(0, "old", kUser));
  ASSERT_EQ(ZYB_OK, init(0, u"Used token", "user-PIN-two", kSo));
  const std::string log = log_text();
  const size_t start = log.find("func: zyb_p11_init");
  ASSERT_NE(std::string::npos, start);
  EXPECT_LT(log.find("func: zyb_p11_logout", start), log.find("func: do_work_p11_init", start));
  EXPECT_THAT(read_file(work_ + "/logs/engine.log"), HasSubstr(":close_session:PASSED"));
  EXPECT_EQ("Used token", tool_label(0));
  EXPECT_FALSE(tool_user_login(0, kUser));
  EXPECT_TRUE(tool_user_login(0, "user-PIN-two"));
  EXPECT_EQ(ZYB_ERR_FAILED, sign(0, "old", "user-PIN-two")) << "objects of the old token are gone";
  EXPECT_THAT(log_text(), HasSubstr("ERROR get_priv_key_by_id error"));
  ASSERT_TRUE(keygen(0, "user-PIN-two", "new"));
  EXPECT_EQ(ZYB_OK, sign(0, "new", "user-PIN-two"));
}

// Labels of up to 1022 bytes in code page 1251 are taken (the token keeps 32 of them); a longer
// one is refused before anything happens: no engine, no card reset, the token as it was.
TEST_F(TokenAdmin, LabelLengths) {
  ASSERT_TRUE(keygen(0, kUser, "kept"));
  for (const std::u16string &label : {std::u16string(1023, u'a'), std::u16string(1023, u'Ж')}) {
    EXPECT_EQ(ZYB_ERR_PARAM, init(0, label, "user-PIN-x", kSo));
  }
  EXPECT_EQ(2u, count_of(log_text(), "ERROR token label is too long"));
  EXPECT_THAT(log_text(), Not(HasSubstr("func: zyb_engine")));
  EXPECT_THAT(log_text(), Not(HasSubstr("func: zyb_reset_card")));
  EXPECT_EQ(padded("admin slot 0"), raw_label(0));
  EXPECT_EQ(ZYB_OK, sign(0, "kept", kUser));

  ASSERT_EQ(ZYB_OK, init(0, std::u16string(1022, u'Ж'), "user-PIN-x", kSo));
  EXPECT_EQ(std::string(32, '\xC6'), raw_label(0));
  ASSERT_EQ(ZYB_OK, init(0, std::u16string(1022, u'a'), "user-PIN-y", kSo));
  EXPECT_EQ(std::string(32, 'a'), raw_label(0));
  EXPECT_TRUE(tool_user_login(0, "user-PIN-y"));
}

// A user PIN that the token would refuse after the wipe (shorter or longer than its bounds of 4
// and 64 bytes) is refused with the token's own answer before the token changes: label, PINs and
// keys stay as they were, for a used token and for a blank one.
TEST_F(TokenAdmin, RefusedUserPinLeavesTheTokenAsItWas) {
  const int kPinLenRange = 0xA2;
  ASSERT_TRUE(keygen(0, kUser, "kept"));
  for (const std::string &user_pin : {std::string("u-3"), std::string(65, 'u')}) {
    EXPECT_EQ(kPinLenRange, init(0, u"Wiped", user_pin, kSo)) << user_pin.size();
    EXPECT_EQ(kPinLenRange, init(1, u"Wiped", user_pin, "so-PIN-new")) << user_pin.size();
  }
  EXPECT_EQ(4u, count_of(log_text(), "ERROR user PIN of "));
  EXPECT_THAT(log_text(), Not(HasSubstr("C_InitToken error")));
  EXPECT_EQ("admin slot 0", tool_label(0));
  EXPECT_TRUE(tool_user_login(0, kUser));
  EXPECT_TRUE(tool_so_login(0, kSo));
  EXPECT_EQ(ZYB_OK, sign(0, "kept", kUser));
  EXPECT_FALSE(token_info(1).flags & CKF_TOKEN_INITIALIZED) << "the blank token stays blank";

  // The bounds themselves are taken.
  ASSERT_EQ(ZYB_OK, init(0, u"Shortest", "u-4x", kSo));
  EXPECT_TRUE(tool_user_login(0, "u-4x"));
  ASSERT_EQ(ZYB_OK, init(0, u"Longest", std::string(64, 'u'), kSo));
  EXPECT_TRUE(tool_user_login(0, std::string(64, 'u')));
}

// PIN changes: the SO PIN and the user PIN. The change logs the token out, so the next signature
// with the new PIN logs in again (without that, the engine would think itself still logged in
// and find no private key).
TEST_F(TokenAdmin, ChangesTheSoAndTheUserPin) {
  ASSERT_TRUE(keygen(0, kUser, "signer"));
  ASSERT_EQ(ZYB_OK, change(0, ZYB_PIN_TYPE_ADMIN, kSo, "so-PIN-two"));
  EXPECT_TRUE(tool_so_login(0, "so-PIN-two"));
  EXPECT_FALSE(tool_so_login(0, kSo));
  EXPECT_EQ(ZYB_OK, unlock(0, "so-PIN-two"));

  ASSERT_EQ(ZYB_OK, sign(0, "signer", kUser));
  ASSERT_EQ(ZYB_OK, change(0, ZYB_PIN_TYPE_USER, kUser, "user-PIN-two"));
  EXPECT_EQ(ZYB_OK, sign(0, "signer", "user-PIN-two"));
  EXPECT_TRUE(tool_user_login(0, "user-PIN-two"));
  EXPECT_FALSE(tool_user_login(0, kUser));

  // Unlock logs the SO out again; signing goes on.
  ASSERT_EQ(ZYB_OK, zyb_p11_logout(u"soft/0"));
  EXPECT_EQ(ZYB_OK, unlock(0, "so-PIN-two"));
  EXPECT_EQ(ZYB_OK, sign(0, "signer", "user-PIN-two"));
}

// Refusals: the token's own CK_RV where the call passes it through, the library's codes
// elsewhere; a refused change leaves the PINs as they were.
TEST_F(TokenAdmin, RefusedCalls) {
  const int kPinIncorrect = 0xA0, kPinLenRange = 0xA2, kSlotIdInvalid = 0x03, kAnotherLoggedIn = 0x104;
  EXPECT_EQ(kPinIncorrect, change(0, ZYB_PIN_TYPE_USER, "user-PIN-bad", "user-PIN-two"));
  EXPECT_EQ(kPinLenRange, change(0, ZYB_PIN_TYPE_USER, kUser, "xyz"));
  EXPECT_EQ(kPinIncorrect, change(0, ZYB_PIN_TYPE_ADMIN, "so-PIN-bad", "so-PIN-two"));
  EXPECT_EQ(ZYB_ERR_PIN_TYPE, change(0, 2, kUser, "user-PIN-two"));
  EXPECT_THAT(log_text(), HasSubstr("ERROR PIN type [2] is not supported"));
  EXPECT_THAT(log_text(), HasSubstr("ERROR C_Login failed, rc = 0xa0 [CKR_PIN_INCORRECT]"));
  EXPECT_EQ(ZYB_ERR_PIN_INCORRECT, unlock(0, "so-PIN-bad"));
  EXPECT_EQ(kPinIncorrect, init(0, u"x", "user-PIN-two", "so-PIN-bad")) << "C_InitToken's answer";
  EXPECT_EQ(kSlotIdInvalid, change(9, ZYB_PIN_TYPE_USER, kUser, "user-PIN-two")) << "C_OpenSession's answer";
  EXPECT_TRUE(tool_user_login(0, kUser));
  EXPECT_TRUE(tool_so_login(0, kSo));
  EXPECT_EQ("admin slot 0", tool_label(0));

  // While the process is logged in as user, the SO cannot log in.
  ASSERT_TRUE(keygen(0, kUser, "signer"));
  ASSERT_EQ(ZYB_OK, sign(0, "signer", kUser));
  EXPECT_EQ(ZYB_ERR_PIN_INCORRECT, unlock(0, kSo));
  EXPECT_EQ(kAnotherLoggedIn, change(0, ZYB_PIN_TYPE_ADMIN, kSo, "so-PIN-two"));
  ASSERT_EQ(ZYB_OK, zyb_p11_logout(u"soft/0"));
  // A refused SO PIN change does not leave the SO logged in: the user signs again.
  EXPECT_EQ(kPinLenRange, change(0, ZYB_PIN_TYPE_ADMIN, kSo, "xy"));
  EXPECT_EQ(ZYB_OK, sign(0, "signer", kUser));

  const std::u16string none;
  for (const char16_t *id : {u"csp", u"csp/container"}) {
    EXPECT_EQ(ZYB_ERR_UNSUPPORTED, zyb_p11_init(id, u"label", pin(kUser).c_str(), pin(kSo).c_str()));
    EXPECT_EQ(ZYB_ERR_UNSUPPORTED, zyb_p11_pin_change(id, 0, pin(kUser).c_str(), pin(kUser).c_str()));
    EXPECT_EQ(ZYB_ERR_UNSUPPORTED, zyb_p11_pin_unlock(id, pin(kSo).c_str()));
  }
  EXPECT_THAT(log_text(), HasSubstr("ERROR Operation with container type '2' not supported"));
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, zyb_p11_pin_unlock(u"nosuch/0", pin(kSo).c_str()));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_p11_init(nullptr, u"l", u"pppp", u"pppp"));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_p11_init(u"soft/0", nullptr, u"pppp", u"pppp"));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_p11_init(u"soft/0", u"l", nullptr, u"pppp"));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_p11_init(u"soft/0", u"l", u"pppp", nullptr));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_p11_pin_change(u"soft/0", 0, nullptr, u"pppp"));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_p11_pin_change(u"soft/0", 0, u"pppp", nullptr));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_p11_pin_change(nullptr, 0, u"pppp", u"pppp"));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_p11_pin_unlock(u"soft/0", nullptr));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_p11_pin_unlock(nullptr, u"pppp"));
  EXPECT_THAT(log_text(), HasSubstr("ERROR bad param"));
}

// Wrong current PINs lock the user PIN (the token's CKR_PIN_LOCKED comes back as it is); the SO
// PIN still opens the SO login, which changes no PIN; the SO's new user PIN (C_InitPIN, in
// another process) unlocks it, and this process signs with it at once.
TEST_F(TokenAdmin, LockedUserPinIsUnlockedByTheSo) {
  const int kPinIncorrect = 0xA0, kPinLocked = 0xA4;
  ASSERT_TRUE(keygen(0, kUser, "signer"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(kPinIncorrect, change(0, ZYB_PIN_TYPE_USER, "user-PIN-bad", "user-PIN-two"));
  EXPECT_EQ(kPinLocked, change(0, ZYB_PIN_TYPE_USER, kUser, "user-PIN-two"));
  EXPECT_THAT(tool("-L").out, HasSubstr("user PIN locked"));
  EXPECT_EQ(ZYB_ERR_PIN_INCORRECT, sign(0, "signer", kUser));
  EXPECT_EQ(ZYB_OK, unlock(0, kSo));
  EXPECT_FALSE(tool_user_login(0, kUser)) << "the SO login alone unlocks nothing";

  pins_.insert("user-PIN-three");
  Outcome r = tool("--slot 0 --init-pin --login --login-type so --so-pin " + shq(kSo) + " --pin user-PIN-three");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(ZYB_OK, sign(0, "signer", "user-PIN-three"));
}

// Initialisation through the library is the SO's own way to unlock: a new token and user PIN.
TEST_F(TokenAdmin, InitialisationUnlocksTheUserPin) {
  for (int i = 0; i < 10; ++i) change(0, ZYB_PIN_TYPE_USER, "user-PIN-bad", "user-PIN-two");
  ASSERT_THAT(tool("-L").out, HasSubstr("user PIN locked"));
  ASSERT_EQ(ZYB_OK, init(0, u"admin slot 0", "user-PIN-two", kSo));
  EXPECT_THAT(tool("-L").out, Not(HasSubstr("user PIN locked")));
  EXPECT_TRUE(tool_user_login(0, "user-PIN-two"));
}

// The slot description names the token's reader: a description of blanks only resets no card;
// any other is tried as a PC/SC reader, and a failed reset does not stop the initialisation.
TEST_F(TokenAdmin, CardResetByTheSlotDescription) {
  ASSERT_TRUE(softgost::set_slot_description(0, ""));
  ASSERT_EQ(ZYB_OK, init(0, u"no reader", "user-PIN-two", kSo));
  EXPECT_THAT(log_text(), Not(HasSubstr("func: zyb_reset_card")));
  ASSERT_TRUE(softgost::set_slot_description(0, "Some Reader 00 00"));
  ASSERT_EQ(ZYB_OK, init(0, u"in a reader", "user-PIN-three", kSo));
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("reader_name: Some Reader 00 00\n"));
  EXPECT_THAT(log, HasSubstr("ERROR SCardEstablishContext failed: 0x8010001D"));
  EXPECT_THAT(log, HasSubstr("ERROR zyb_reset_card error"));
  EXPECT_EQ("in a reader", tool_label(0));
}

// When the engine cannot open its session on the token, the initialisation goes on without it:
// here the token refuses every session, so the token is initialised and then the library's own
// session is refused, with the token's code.
TEST_F(TokenAdmin, EngineWithoutSessionStillInitialises) {
  const int kDeviceError = 0x30;
  ASSERT_TRUE(softgost::fail_call("C_OpenSession", CKR_DEVICE_ERROR));
  EXPECT_EQ(kDeviceError, init(0, u"no session", "user-PIN-two", kSo));
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("OPEN_SESSION error:  23"));
  EXPECT_THAT(log, HasSubstr("engine has no session on the token: initializing without it"));
  EXPECT_THAT(log, HasSubstr("ERROR C_OpenSession error: 48"));
  ASSERT_TRUE(softgost::reset_controls());
  EXPECT_EQ("no session", tool_label(0));
}

}  // namespace
