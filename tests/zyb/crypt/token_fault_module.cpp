// A PKCS#11 module for the tests of tokens that go away within a call: it passes every call on to
// the software token and, once a test arms it (tokenfault_arm, found with dlsym in the same
// process), makes the next call of one function meet a fault:
//   "loss"     the token of the session's slot is taken out and put back without a slot event
//              before the call goes on (a card pulled and pushed back while the call waits on its
//              reader): the call, and every session opened before, finds its session gone;
//   "<CK_RV>"  the call answers that value (decimal or 0x hex) without reaching the token.
// Functions that can be armed: C_Login, C_EncryptUpdate, C_DecryptUpdate, C_Sign.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pkcs11_wrap.h"
#include "softgost_testing.h"

namespace {

CK_FUNCTION_LIST token;
CK_FUNCTION_LIST ours;
std::string armed_function;
std::string armed_action;

// The fault of `function` on `session` when it is armed (disarmed by it); CKR_OK lets the call on.
CK_RV fault(const char *function, CK_SESSION_HANDLE session) {
  if (armed_function != function) return CKR_OK;
  armed_function.clear();
  if (armed_action != "loss") return static_cast<CK_RV>(strtoul(armed_action.c_str(), nullptr, 0));
  CK_SESSION_INFO info;
  if (token.C_GetSessionInfo(session, &info) != CKR_OK) return CKR_GENERAL_ERROR;
  if (!softgost::set_token_present(info.slotID, false, false) || !softgost::set_token_present(info.slotID, true, false))
    return CKR_GENERAL_ERROR;
  return CKR_OK;
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR *pin, CK_ULONG len) {
  if (CK_RV rv = fault("C_Login", session)) return rv;
  return token.C_Login(session, user, pin, len);
}

CK_RV encrypt_update(CK_SESSION_HANDLE session, CK_BYTE *in, CK_ULONG in_len, CK_BYTE *out, CK_ULONG *out_len) {
  if (CK_RV rv = fault("C_EncryptUpdate", session)) return rv;
  return token.C_EncryptUpdate(session, in, in_len, out, out_len);
}

CK_RV decrypt_update(CK_SESSION_HANDLE session, CK_BYTE *in, CK_ULONG in_len, CK_BYTE *out, CK_ULONG *out_len) {
  if (CK_RV rv = fault("C_DecryptUpdate", session)) return rv;
  return token.C_DecryptUpdate(session, in, in_len, out, out_len);
}

CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE *data, CK_ULONG len, CK_BYTE *sig, CK_ULONG *sig_len) {
  if (CK_RV rv = fault("C_Sign", session)) return rv;
  return token.C_Sign(session, data, len, sig, sig_len);
}

}  // namespace

// Arms the fault `action` for the next call of `function`; an empty function disarms.
extern "C" __attribute__((visibility("default"))) void tokenfault_arm(const char *function, const char *action) {
  armed_function = function != nullptr ? function : "";
  armed_action = action != nullptr ? action : "";
}

// Whether the armed fault is still waiting for its call.
extern "C" __attribute__((visibility("default"))) int tokenfault_pending() { return armed_function.empty() ? 0 : 1; }

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  if (!testcommon::load_wrapped_module(softgost::module_path().c_str(), token, ours)) return CKR_GENERAL_ERROR;
  ours.C_Login = login;
  ours.C_EncryptUpdate = encrypt_update;
  ours.C_DecryptUpdate = decrypt_update;
  ours.C_Sign = sign;
  *list = &ours;
  return CKR_OK;
}
