// Names of PKCS#11 return values. The core library and the token engine each link their own copy
// (this layer is static); both write these names into their log records.
#pragma once

namespace platform {

// The CKR_ constant name of a PKCS#11 v2.20 return value from 0x01 to 0x1A1 (except
// CKR_DOMAIN_PARAMS_INVALID); "Unknown function" for every other value, CKR_OK included.
// `rv` is a CK_RV.
const char *ckr_name_of(unsigned long rv);

}  // namespace platform
