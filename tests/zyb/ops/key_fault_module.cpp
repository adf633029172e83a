// A PKCS#11 module for the key-id tests: passes every call on to the software token (its path in
// KEYFAULT_TOKEN) and changes the calls that look at or change token objects as the environment
// of the process says (read at every call):
//
//   KEYFAULT_DELAY_MS=<n>      C_FindObjectsInit, C_SetAttributeValue, C_DestroyObject and
//                              C_GenerateKeyPair wait n ms first (a slow token)
//   KEYFAULT_SLOW_CALL=<C_fn>  one of those four functions waits KEYFAULT_SLOW_MS ms more
//   KEYFAULT_SET_PASS=<n>      the first n C_SetAttributeValue calls of the process go through,
//                              every later one answers CKR_DEVICE_ERROR
//   KEYFAULT_DESTROY_RV=<rv>   C_DestroyObject answers rv and destroys nothing
//   KEYFAULT_HOLD_AFTER=<C_fn> after the first call of that function (C_SetAttributeValue or
//   KEYFAULT_HOLD=<file>       C_GenerateKeyPair) that went through, the call writes <file>.held
//   KEYFAULT_HOLD_MS=<n>       and waits until <file> exists, at most n ms (default 3000)
//   KEYFAULT_FIND_RV_AFTER_HOLD=<rv>  from then on C_FindObjectsInit answers rv
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pkcs11_wrap.h"

namespace {

CK_FUNCTION_LIST token;
CK_FUNCTION_LIST ours;
unsigned long sets_passed = 0;
bool held = false;

unsigned long env_number(const char *name, unsigned long otherwise) {
  const char *value = getenv(name);
  return value != nullptr && *value != '\0' ? strtoul(value, nullptr, 0) : otherwise;
}

void delay(const char *function) {
  unsigned long ms = env_number("KEYFAULT_DELAY_MS", 0);
  const char *slow = getenv("KEYFAULT_SLOW_CALL");
  if (slow != nullptr && strcmp(slow, function) == 0) ms += env_number("KEYFAULT_SLOW_MS", 0);
  if (ms > 0) usleep(static_cast<useconds_t>(ms * 1000));
}

void hold_after(const char *function) {
  const char *after = getenv("KEYFAULT_HOLD_AFTER");
  const char *file = getenv("KEYFAULT_HOLD");
  if (held || after == nullptr || file == nullptr || strcmp(after, function) != 0) return;
  held = true;
  if (FILE *marker = fopen((std::string(file) + ".held").c_str(), "w")) fclose(marker);
  for (unsigned long waited = 0; waited < env_number("KEYFAULT_HOLD_MS", 3000) && access(file, F_OK) != 0; waited += 10)
    usleep(10 * 1000);
}

CK_RV find_objects_init(CK_SESSION_HANDLE session, CK_ATTRIBUTE *tmpl, CK_ULONG count) {
  delay("C_FindObjectsInit");
  if (held)
    if (CK_RV rv = env_number("KEYFAULT_FIND_RV_AFTER_HOLD", CKR_OK)) return rv;
  return token.C_FindObjectsInit(session, tmpl, count);
}

CK_RV set_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE *tmpl, CK_ULONG count) {
  delay("C_SetAttributeValue");
  if (sets_passed >= env_number("KEYFAULT_SET_PASS", static_cast<unsigned long>(-1))) return CKR_DEVICE_ERROR;
  const CK_RV rv = token.C_SetAttributeValue(session, object, tmpl, count);
  if (rv == CKR_OK) {
    ++sets_passed;
    hold_after("C_SetAttributeValue");
  }
  return rv;
}

CK_RV destroy_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  delay("C_DestroyObject");
  if (CK_RV rv = env_number("KEYFAULT_DESTROY_RV", CKR_OK)) return rv;
  return token.C_DestroyObject(session, object);
}

CK_RV generate_key_pair(CK_SESSION_HANDLE session, CK_MECHANISM *mech, CK_ATTRIBUTE *pub_tmpl, CK_ULONG pub_count,
                        CK_ATTRIBUTE *priv_tmpl, CK_ULONG priv_count, CK_OBJECT_HANDLE *pub, CK_OBJECT_HANDLE *priv) {
  delay("C_GenerateKeyPair");
  const CK_RV rv = token.C_GenerateKeyPair(session, mech, pub_tmpl, pub_count, priv_tmpl, priv_count, pub, priv);
  if (rv == CKR_OK) hold_after("C_GenerateKeyPair");
  return rv;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  if (!testcommon::load_wrapped_module(getenv("KEYFAULT_TOKEN"), token, ours)) return CKR_GENERAL_ERROR;
  ours.C_FindObjectsInit = find_objects_init;
  ours.C_SetAttributeValue = set_attribute_value;
  ours.C_DestroyObject = destroy_object;
  ours.C_GenerateKeyPair = generate_key_pair;
  *list = &ours;
  return CKR_OK;
}
