// CryptoAPI on this platform: the calls come from a CryptoAPI library loaded by its bare name
// (ZYB_CAPI_LIBRARY_NAME, found by the ordinary library search, which includes the core
// library's own folder). Without one no provider is installed.
#include <cstring>

#include "platform/module.h"
#include "zyb_capi.h"
#include "zyb_internal.h"

namespace {

ZYB_DWORD capi_last_error = 0;

// The calls of a process without a CryptoAPI library: no provider can be acquired.
int absent_acquire(ZYB_HCRYPTPROV *prov, const char *, const char *, ZYB_DWORD, ZYB_DWORD) {
  if (prov != nullptr) *prov = 0;
  capi_last_error = ZYB_NTE_PROV_DLL_NOT_FOUND;
  return 0;
}
int absent_get_param(ZYB_HCRYPTPROV, ZYB_DWORD, unsigned char *, ZYB_DWORD *, ZYB_DWORD) {
  capi_last_error = ZYB_ERROR_INVALID_PARAMETER;
  return 0;
}
int absent_release(ZYB_HCRYPTPROV, ZYB_DWORD) {
  capi_last_error = ZYB_ERROR_INVALID_PARAMETER;
  return 0;
}
ZYB_DWORD absent_last_error() { return capi_last_error; }

const zyb_capi_api absent_api = {absent_acquire, absent_get_param, absent_release, absent_last_error};

bool load_api(zyb_capi_api *api) {
  void *library = platform::load_library(ZYB_CAPI_LIBRARY_NAME);
  if (library == nullptr) return false;
  zyb_capi_api loaded = {};
  loaded.CryptAcquireContextA = reinterpret_cast<decltype(loaded.CryptAcquireContextA)>(
      platform::library_symbol(library, "CryptAcquireContextA"));
  loaded.CryptGetProvParam =
      reinterpret_cast<decltype(loaded.CryptGetProvParam)>(platform::library_symbol(library, "CryptGetProvParam"));
  loaded.CryptReleaseContext =
      reinterpret_cast<decltype(loaded.CryptReleaseContext)>(platform::library_symbol(library, "CryptReleaseContext"));
  loaded.GetLastError =
      reinterpret_cast<decltype(loaded.GetLastError)>(platform::library_symbol(library, "GetLastError"));
  if (loaded.CryptAcquireContextA == nullptr || loaded.CryptGetProvParam == nullptr ||
      loaded.CryptReleaseContext == nullptr || loaded.GetLastError == nullptr) {
    zyb_error("CryptoAPI library '%s' lacks a call; no provider is installed", ZYB_CAPI_LIBRARY_NAME);
    platform::free_library(library);
    return false;
  }
  *api = loaded;  // the library stays loaded for the life of the process
  return true;
}

}  // namespace

const zyb_capi_api *zyb_capi() {
  static zyb_capi_api api;
  static bool tried = false;
  static bool loaded = false;
  if (!tried) {
    tried = true;
    loaded = load_api(&api);
    if (!loaded) zyb_debug("no CryptoAPI library: no provider is installed");
  }
  return loaded ? &api : &absent_api;
}

bool zyb_capi_name_matches(const char *configured, const char *read, size_t read_len) {
  if (configured == nullptr || read == nullptr) return false;
  size_t configured_len = strlen(configured);
  // The name read ends at its first NUL or at read_len, whichever comes first.
  const void *nul = memchr(read, '\0', read_len);
  size_t name_len = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - read) : read_len;
  return configured_len <= name_len && memcmp(read, configured, configured_len) == 0;
}
