// A PKCS#11 module's own GOST operations, called directly (no engine, no core library): the
// figures the benchmarks hold the layers above the module against.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>

#include "softgost_testing.h"

namespace bench {

// One R/W session on a slot of the software token with the user logged in, and a key pair to
// sign and verify with (made for the session, or found on the token by its CKA_ID).
class Token {
 public:
  Token() = default;
  ~Token();
  Token(const Token &) = delete;
  Token &operator=(const Token &) = delete;

  // Loads the module, initialises it, opens the session on `slot` and logs the user in. "" or
  // what failed.
  std::string start(CK_SLOT_ID slot, const std::string &user_pin);
  // A session key pair on the parameter set `curve_oid` (dotted).
  std::string generate_session_pair(const std::string &curve_oid);
  // The token's key pair whose CKA_ID is `id`.
  std::string find_pair(const std::string &id);

  // CKM_GOSTR3411 (CryptoPro parameters) of `len` bytes.
  bool digest(const unsigned char *data, size_t len, uint8_t out[32]);
  // CKM_GOSTR3410 over a 32-byte digest, or CKM_GOSTR3410_WITH_GOSTR3411 over the data.
  bool sign(CK_MECHANISM_TYPE mechanism, const unsigned char *in, size_t len, uint8_t sig[64]);
  bool verify(CK_MECHANISM_TYPE mechanism, const unsigned char *in, size_t len, const uint8_t sig[64]);

 private:
  CK_OBJECT_HANDLE find_one(CK_OBJECT_CLASS cls, const std::string &id);

  softgost::Module module_;
  CK_FUNCTION_LIST *f_ = nullptr;
  bool initialized_ = false;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE pub_ = CK_INVALID_HANDLE, priv_ = CK_INVALID_HANDLE;
};

// "CK_RV 0x..." for messages.
std::string rv_text(CK_RV rv);

}  // namespace bench
