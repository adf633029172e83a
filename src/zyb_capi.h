// CryptoAPI on this platform. Internal to the core library.
//
// Linux has no CryptoAPI. The core library reaches a CryptoAPI library through dlopen of the
// bare name "libzybcapi.so" (ZYB_CAPI_LIBRARY_NAME), i.e. by the ordinary library search:
// LD_LIBRARY_PATH, then the RUNPATH of the core library ($ORIGIN: the folder of libzyb.so),
// then the system folders. When no such library is found, no CSP is installed: every provider
// answers "not acquired" with NTE_PROV_DLL_NOT_FOUND. The test stand-in (tests/capi) is built
// under that name into the test folder; it reads its provider table from the file named by the
// environment variable ZYB_CAPI_PROVIDERS and, without one, has no providers either.
//
// Discovery (listing "capi" records) uses zyb_capi() for the calls it needs:
//   const zyb_capi_api *capi = zyb_capi();
//   HCRYPTPROV h = 0;
//   if (!capi->CryptAcquireContextA(&h, NULL, name, type, CRYPT_VERIFYCONTEXT)) ... capi->GetLastError()
//   DWORD len = 260; capi->CryptGetProvParam(h, PP_NAME, NULL, &len, 0); ...
//   capi->CryptReleaseContext(h, 0);
// and zyb_capi_name_matches() for the comparison of the configured name with the name read.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t ZYB_DWORD;        // CryptoAPI's DWORD (32 bits)
typedef uintptr_t ZYB_HCRYPTPROV;  // CryptoAPI's HCRYPTPROV (ULONG_PTR)

#define ZYB_CAPI_LIBRARY_NAME "libzybcapi.so"
#define ZYB_CRYPT_VERIFYCONTEXT 0xF0000000u
#define ZYB_PP_NAME 4u
#define ZYB_NTE_PROV_DLL_NOT_FOUND 0x8009001Eu
#define ZYB_NTE_KEYSET_NOT_DEF 0x80090019u
#define ZYB_NTE_PROV_TYPE_NOT_DEF 0x80090017u
#define ZYB_ERROR_MORE_DATA 234u
#define ZYB_ERROR_INVALID_PARAMETER 87u

struct zyb_capi_api {
  int (*CryptAcquireContextA)(ZYB_HCRYPTPROV *prov, const char *container, const char *provider, ZYB_DWORD type,
                              ZYB_DWORD flags);
  int (*CryptGetProvParam)(ZYB_HCRYPTPROV prov, ZYB_DWORD param, unsigned char *data, ZYB_DWORD *data_len,
                           ZYB_DWORD flags);
  int (*CryptReleaseContext)(ZYB_HCRYPTPROV prov, ZYB_DWORD flags);
  ZYB_DWORD (*GetLastError)(void);
};

// The CryptoAPI calls of this process (loaded once; never NULL: without a CryptoAPI library the
// calls answer "not installed").
const zyb_capi_api *zyb_capi();
// Whether the name a provider reported (read_len bytes at most, up to its first NUL) begins with
// the configured name. Never reads past read_len.
bool zyb_capi_name_matches(const char *configured, const char *read, size_t read_len);
