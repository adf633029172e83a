// p11count.so: counts the PKCS#11 calls made to the software token (see p11count.h).
#include "p11count.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

// Default visibility keeps these entry points reachable through dlsym even when the build hides
// symbols by default.
#define P11COUNT_API extern "C" __attribute__((visibility("default")))

namespace {

// The members of CK_FUNCTION_LIST after its version, in order (laid out by hand: clang-format
// does not settle on one layout of this list).
// clang-format off
#define P11COUNT_FUNCTIONS(X) \
  X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetFunctionList) X(C_GetSlotList) X(C_GetSlotInfo) \
  X(C_GetTokenInfo) X(C_GetMechanismList) X(C_GetMechanismInfo) X(C_InitToken) X(C_InitPIN) X(C_SetPIN) \
  X(C_OpenSession) X(C_CloseSession) X(C_CloseAllSessions) X(C_GetSessionInfo) X(C_GetOperationState) X(C_SetOperationState) \
  X(C_Login) X(C_Logout) X(C_CreateObject) X(C_CopyObject) X(C_DestroyObject) X(C_GetObjectSize) \
  X(C_GetAttributeValue) X(C_SetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects) X(C_FindObjectsFinal) X(C_EncryptInit) \
  X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal) X(C_DecryptInit) X(C_Decrypt) X(C_DecryptUpdate) \
  X(C_DecryptFinal) X(C_DigestInit) X(C_Digest) X(C_DigestUpdate) X(C_DigestKey) X(C_DigestFinal) \
  X(C_SignInit) X(C_Sign) X(C_SignUpdate) X(C_SignFinal) X(C_SignRecoverInit) X(C_SignRecover) \
  X(C_VerifyInit) X(C_Verify) X(C_VerifyUpdate) X(C_VerifyFinal) X(C_VerifyRecoverInit) X(C_VerifyRecover) \
  X(C_DigestEncryptUpdate) X(C_DecryptDigestUpdate) X(C_SignEncryptUpdate) X(C_DecryptVerifyUpdate) X(C_GenerateKey) X(C_GenerateKeyPair) \
  X(C_WrapKey) X(C_UnwrapKey) X(C_DeriveKey) X(C_SeedRandom) X(C_GenerateRandom) X(C_GetFunctionStatus) \
  X(C_CancelFunction) X(C_WaitForSlotEvent)
// clang-format on

enum Index {
// Each function gets its position in the list, so k_C_Initialize is 0 and k_C_Finalize is 1, and
// kFunctionCount after the last one is the number of entries.
#define P11COUNT_INDEX(name) k_##name,
  P11COUNT_FUNCTIONS(P11COUNT_INDEX)
#undef P11COUNT_INDEX
      kFunctionCount
};

// Built from the same list in the same order, so kNames[k_C_Sign] is "C_Sign".
const char *const kNames[kFunctionCount] = {
#define P11COUNT_NAME(name) #name,
    P11COUNT_FUNCTIONS(P11COUNT_NAME)
#undef P11COUNT_NAME
};

// Zero-initialised at namespace scope; relaxed increments are enough because only the totals are
// read.
std::atomic<unsigned long> g_counts[kFunctionCount];
CK_FUNCTION_LIST *g_real = nullptr;
// The table handed to callers: the real module's version with every entry replaced by a counting
// forwarder.
CK_FUNCTION_LIST g_counting;
std::once_flag g_loaded;
// Stays CKR_GENERAL_ERROR when dladdr, dlopen or dlsym fails, and otherwise holds what the real
// C_GetFunctionList returned.
CK_RV g_load_rv = CKR_GENERAL_ERROR;

// One forwarder per function: counts the call and passes it on with the same arguments.
template <typename Fn>
struct Forward;
// The partial specialisation takes the argument types from the function-pointer type, so call has
// exactly the signature of the entry it replaces.
template <typename... Args>
struct Forward<CK_RV (*)(Args...)> {
  template <auto Member, Index I>
  static CK_RV call(Args... args) {
    g_counts[I].fetch_add(1, std::memory_order_relaxed);
    // g_real is set here because g_counting is handed out only after a successful load.
    return (g_real->*Member)(args...);
  }
};

CK_RV counting_get_function_list(CK_FUNCTION_LIST_PTR_PTR list);

// Loads softgost.so from this module's own folder and builds the counting list over its list.
void load_real_module() {
  Dl_info self{};
  // dladdr on a function of this library gives the path of p11count.so itself.
  if (dladdr(reinterpret_cast<void *>(&load_real_module), &self) == 0 || self.dli_fname == nullptr) return;
  std::string path = self.dli_fname;
  const size_t slash = path.rfind('/');
  // /opt/b/p11count.so becomes /opt/b/softgost.so, while a path with no slash leaves the bare file
  // name for dlopen's own search.
  path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "softgost.so";
  // RTLD_LOCAL keeps softgost.so's exported C_GetFunctionList from joining the global namespace
  // beside this library's own.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  if (get == nullptr || (g_load_rv = get(&g_real)) != CKR_OK) return;
  g_counting.version = g_real->version;
#define P11COUNT_WRAP(name) \
  g_counting.name = &Forward<decltype(g_counting.name)>::template call<&CK_FUNCTION_LIST::name, k_##name>;
  // Expands to one assignment per function, each instantiating call with that member and its
  // index.
  P11COUNT_FUNCTIONS(P11COUNT_WRAP)
#undef P11COUNT_WRAP
  g_counting.C_GetFunctionList = counting_get_function_list;
}

CK_RV counting_get_function_list(CK_FUNCTION_LIST_PTR_PTR list) {
  g_counts[k_C_GetFunctionList].fetch_add(1, std::memory_order_relaxed);
  // Loads at most once, even across threads, and later calls reuse the result.
  std::call_once(g_loaded, load_real_module);
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  // A null g_real means the load failed, so the caller gets the recorded error.
  if (g_real == nullptr) return g_load_rv;
  *list = &g_counting;
  return CKR_OK;
}

}  // namespace

P11COUNT_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) { return counting_get_function_list(list); }

P11COUNT_API size_t p11count_functions(void) { return kFunctionCount; }

P11COUNT_API const char *p11count_name(size_t i) { return i < kFunctionCount ? kNames[i] : nullptr; }

P11COUNT_API void p11count_read(unsigned long *counts, size_t n) {
  // Copies the smaller of n and kFunctionCount; entries of counts past kFunctionCount are left
  // untouched.
  for (size_t i = 0; i < n && i < kFunctionCount; i++) counts[i] = g_counts[i].load(std::memory_order_relaxed);
}
