// manyslots.so: a PKCS#11 module that reports as many slots with a token as the file named by the
// environment variable MANYSLOTS_COUNT_FILE says (a decimal number, read at every C_GetSlotList),
// for the discovery's limit on slots. It has slot and token information and no slot events;
// every other call is refused.
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Exports the entry point with C linkage and default visibility, so a loader can look up
// C_GetFunctionList by its plain name even when the module's other symbols are hidden.
#define MANYSLOTS_API extern "C" __attribute__((visibility("default")))

namespace {

// Rereads the file on every call, so a test can change the slot count between listings; an unset
// variable, an unreadable file or a non-number gives zero slots.
CK_ULONG slot_count() {
  const char *file = getenv("MANYSLOTS_COUNT_FILE");
  FILE *f = file != nullptr ? fopen(file, "r") : nullptr;
  unsigned long n = 0;
  if (f != nullptr) {
    if (fscanf(f, "%lu", &n) != 1) n = 0;
    fclose(f);
  }
  return n;
}

// Fills a fixed-width PKCS#11 text field with blanks and no NUL, cutting the text at the field
// size; for example, "manyslots" in the 32-byte manufacturerID gives 9 letters then 23 spaces.
void pad(unsigned char *field, size_t size, const char *text) {
  memset(field, ' ', size);
  memcpy(field, text, strlen(text) < size ? strlen(text) : size);
}

CK_RV initialize(void *) { return CKR_OK; }
CK_RV finalize(void *) { return CKR_OK; }

// Follows the PKCS#11 two-call pattern: a null list returns only the count, and a list shorter
// than the count gets CKR_BUFFER_TOO_SMALL along with the needed size; slot ids run from 0 to n-1.
CK_RV get_slot_list(CK_BBOOL, CK_SLOT_ID *list, CK_ULONG *count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG n = slot_count();
  if (list == nullptr) {
    *count = n;
    return CKR_OK;
  }
  if (*count < n) {
    *count = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (CK_ULONG i = 0; i < n; ++i) list[i] = i;
  *count = n;
  return CKR_OK;
}

CK_RV get_slot_info(CK_SLOT_ID slot, CK_SLOT_INFO *info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  // The count is read again here, so a slot id listed earlier becomes invalid once the file holds
  // a smaller number.
  if (slot >= slot_count()) return CKR_SLOT_ID_INVALID;
  memset(info, 0, sizeof(*info));
  char text[32];
  snprintf(text, sizeof(text), "many slot %lu", static_cast<unsigned long>(slot));
  pad(info->slotDescription, sizeof(info->slotDescription), text);
  pad(info->manufacturerID, sizeof(info->manufacturerID), "manyslots");
  info->flags = CKF_TOKEN_PRESENT;
  return CKR_OK;
}

CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO *info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  if (slot >= slot_count()) return CKR_SLOT_ID_INVALID;
  memset(info, 0, sizeof(*info));
  char text[32];
  snprintf(text, sizeof(text), "MS%lu", static_cast<unsigned long>(slot));
  pad(info->label, sizeof(info->label), "many");
  pad(info->serialNumber, sizeof(info->serialNumber), text);
  info->flags = CKF_TOKEN_INITIALIZED;
  return CKR_OK;
}

CK_RV wait_for_slot_event(CK_FLAGS, CK_SLOT_ID *, void *) { return CKR_NO_EVENT; }

// Built once when the module loads; the memset leaves every entry not set below as a null pointer.
CK_FUNCTION_LIST functions = [] {
  CK_FUNCTION_LIST f;
  memset(&f, 0, sizeof(f));
  f.version = {2, 20};
  f.C_Initialize = initialize;
  f.C_Finalize = finalize;
  f.C_GetSlotList = get_slot_list;
  f.C_GetSlotInfo = get_slot_info;
  f.C_GetTokenInfo = get_token_info;
  f.C_WaitForSlotEvent = wait_for_slot_event;
  return f;
}();

}  // namespace

// Hands out the address of the one static list shared by all callers.
MANYSLOTS_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &functions;
  return CKR_OK;
}
