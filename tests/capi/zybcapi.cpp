// CryptoAPI stand-in: verify contexts on the providers of the table file.
#include "zybcapi.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "capi_table.h"

namespace {

// Per thread, like GetLastError on Windows. Only failures set it, so a success leaves the previous
// value in place.
thread_local DWORD last_error = 0;

struct Context {
  bool used = false;
  std::string reported_name;
};

std::mutex contexts_lock;
// Released slots are reused by the next acquire, and 0 never names a context.
std::vector<Context> contexts;  // handle = index + 1

BOOL fail(DWORD code) {
  last_error = code;
  return 0;
}

// Handle 0, a handle past the end of the table, or a released slot gives null. Callers hold
// contexts_lock.
Context *context_of(HCRYPTPROV prov) {
  if (prov == 0 || prov > contexts.size() || !contexts[prov - 1].used) return nullptr;
  return &contexts[prov - 1];
}

}  // namespace

BOOL CryptAcquireContextA(HCRYPTPROV *prov, const char *container, const char *provider, DWORD type, DWORD flags) {
  if (prov == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *prov = 0;
  // Accepts only a verify context: flags exactly CRYPT_VERIFYCONTEXT and no container, or an empty
  // one.
  if (flags != CRYPT_VERIFYCONTEXT || (container != nullptr && container[0] != '\0')) return fail(NTE_BAD_FLAGS);
  if (type == 0) return fail(NTE_BAD_TYPE);
  std::vector<zybcapi::Provider> table = zybcapi::read_table();
  const zybcapi::Provider *found = nullptr;
  bool type_known = false;
  for (const zybcapi::Provider &p : table) {
    // Records whether any row scanned so far has the requested type; this picks the error code
    // below.
    type_known = type_known || p.type == type;
    if (provider == nullptr) {
      if (p.type == type) {  // the default provider of the type: the first one listed
        found = &p;
        break;
      }
    } else if (p.name == provider) {
      if (p.type != type) return fail(NTE_PROV_TYPE_NO_MATCH);
      found = &p;
      break;
    }
  }
  // With no provider name, or when no scanned row had the type, the error is
  // NTE_PROV_TYPE_NOT_DEF. A named provider missing from a type that exists gives
  // NTE_KEYSET_NOT_DEF.
  if (found == nullptr) return fail(provider == nullptr || !type_known ? NTE_PROV_TYPE_NOT_DEF : NTE_KEYSET_NOT_DEF);
  // The lock covers only the context table; reading the file above happens without it.
  std::lock_guard<std::mutex> guard(contexts_lock);
  size_t index = 0;
  while (index < contexts.size() && contexts[index].used) ++index;
  if (index == contexts.size()) contexts.emplace_back();
  contexts[index].used = true;
  contexts[index].reported_name = found->reported_name;
  *prov = index + 1;
  return 1;
}

BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, unsigned char *data, DWORD *data_len, DWORD flags) {
  std::lock_guard<std::mutex> guard(contexts_lock);
  Context *context = context_of(prov);
  if (context == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (data_len == nullptr || flags != 0) return fail(ERROR_INVALID_PARAMETER);
  if (param != PP_NAME) return fail(NTE_BAD_TYPE);
  // Counts the terminating NUL, so a 5-character name needs 6 bytes.
  DWORD needed = static_cast<DWORD>(context->reported_name.size() + 1);
  if (data == nullptr) {
    *data_len = needed;
    return 1;
  }
  // When the buffer is too small, the needed size is still written back so the caller can retry
  // with a larger buffer.
  if (*data_len < needed) {
    *data_len = needed;
    return fail(ERROR_MORE_DATA);
  }
  memcpy(data, context->reported_name.c_str(), needed);
  *data_len = needed;
  return 1;
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  std::lock_guard<std::mutex> guard(contexts_lock);
  Context *context = context_of(prov);
  if (context == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  context->used = false;
  context->reported_name.clear();
  return 1;
}

DWORD GetLastError(void) { return last_error; }
