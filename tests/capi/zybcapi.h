// CryptoAPI stand-in (libzybcapi.so): the few advapi32 calls that the core library makes to see
// which configured CSPs are installed, with Windows' types and values. The providers come from
// the table of capi_table.h.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef int BOOL;
typedef uintptr_t HCRYPTPROV;

#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define PP_NAME 4u

#define ERROR_INVALID_HANDLE 6u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_MORE_DATA 234u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_PROV_TYPE_NOT_DEF 0x80090017u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_PROV_TYPE_NO_MATCH 0x8009001Bu

/* Only verify contexts (no container, CRYPT_VERIFYCONTEXT) of a provider of the table. */
__attribute__((visibility("default"))) BOOL CryptAcquireContextA(HCRYPTPROV *prov, const char *container,
                                                                 const char *provider, DWORD type, DWORD flags);
/* PP_NAME only: the reported name with its NUL; data NULL asks for the length. */
__attribute__((visibility("default"))) BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, unsigned char *data,
                                                              DWORD *data_len, DWORD flags);
__attribute__((visibility("default"))) BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
/* The last error of this thread's last failed call. */
__attribute__((visibility("default"))) DWORD GetLastError(void);

#ifdef __cplusplus
}
#endif
