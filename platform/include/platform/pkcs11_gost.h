// Parameter structures of the PKCS#11 v2.40 GOST mechanisms that p11-kit's pkcs11.h does not
// declare, shared by the token engine and the software token. Native layout (no packing), like
// the rest of p11-kit's header on Linux. Also the digest parameter set that every token engine is
// given.
#pragma once

#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef CK_GOSTR3410_DERIVE_PARAMS_DEFINED
#define CK_GOSTR3410_DERIVE_PARAMS_DEFINED
// Parameter of CKM_GOSTR3410_DERIVE: VKO GOST R 34.10-2001 with the peer's public value
// (64 bytes, X then Y little-endian) and the user keying material.
typedef struct CK_GOSTR3410_DERIVE_PARAMS {
  CK_ULONG kdf;  // CK_EC_KDF_TYPE: CKD_NULL or CKD_CPDIVERSIFY_KDF
  CK_BYTE_PTR pPublicData;
  CK_ULONG ulPublicDataLen;
  CK_BYTE_PTR pUKM;
  CK_ULONG ulUKMLen;
} CK_GOSTR3410_DERIVE_PARAMS;
typedef CK_GOSTR3410_DERIVE_PARAMS *CK_GOSTR3410_DERIVE_PARAMS_PTR;
#endif

#ifndef CK_GOSTR3410_KEY_WRAP_PARAMS_DEFINED
#define CK_GOSTR3410_KEY_WRAP_PARAMS_DEFINED
// Parameter of CKM_GOSTR3410_KEY_WRAP.
typedef struct CK_GOSTR3410_KEY_WRAP_PARAMS {
  CK_BYTE_PTR pWrapOID;
  CK_ULONG ulWrapOIDLen;
  CK_BYTE_PTR pUKM;
  CK_ULONG ulUKMLen;
  CK_OBJECT_HANDLE hKey;
} CK_GOSTR3410_KEY_WRAP_PARAMS;
typedef CK_GOSTR3410_KEY_WRAP_PARAMS *CK_GOSTR3410_KEY_WRAP_PARAMS_PTR;
#endif

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace platform {

// DER of 1.2.643.2.2.30.1 (id-GostR3411-94-CryptoProParamSet), the parameter of CKM_GOSTR3411
// that the core library hands every token engine with SET_HASH_OID.
inline constexpr unsigned char kGostR3411CryptoProParams[9] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};

}  // namespace platform
#endif
