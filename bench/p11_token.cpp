/*
 * Implements bench::Token as thin calls into the function list of softgost::Module. start must run
 * first: it fetches f_, initialises the module, opens a read/write session and logs the user in,
 * and every later method uses f_ and session_. A key pair comes either from generate_session_pair
 * or from find_pair, and either one fills pub_ and priv_ for sign and verify to use. Setup steps
 * return "" on success or text naming the failed call and its CK_RV, while the operations return
 * bool.
 */
#include "p11_token.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace bench {

// Formats the code in hex, so 0xa0 gives "CK_RV 0xa0"; 32 bytes also hold a 64-bit value's 16 hex
// digits.
std::string rv_text(CK_RV rv) {
  char buf[32];
  snprintf(buf, sizeof(buf), "CK_RV 0x%lx", static_cast<unsigned long>(rv));
  return buf;
}

Token::~Token() {
  // Skipped when start failed before or at C_Initialize, so a module this object never initialised
  // is never finalized.
  if (initialized_) f_->C_Finalize(nullptr);
}

std::string Token::start(CK_SLOT_ID slot, const std::string &user_pin) {
  if (!module_.loaded()) return "module: " + module_.error();
  f_ = module_.functions();
  CK_RV rv = f_->C_Initialize(nullptr);
  if (rv != CKR_OK) return "C_Initialize: " + rv_text(rv);
  // Set right after C_Initialize succeeds, so the destructor finalizes even when opening the
  // session or logging in fails later.
  initialized_ = true;
  if ((rv = f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_)) != CKR_OK)
    return "C_OpenSession: " + rv_text(rv);
  // C_Login takes a non-const pointer and a byte count, so the PIN is copied into a mutable buffer
  // without a terminator.
  std::vector<CK_UTF8CHAR> pin(user_pin.begin(), user_pin.end());
  if ((rv = f_->C_Login(session_, CKU_USER, pin.data(), pin.size())) != CKR_OK) return "C_Login: " + rv_text(rv);
  return "";
}

std::string Token::generate_session_pair(const std::string &curve_oid) {
  // DER of the parameter set's OID.
  ASN1_OBJECT *obj = OBJ_txt2obj(curve_oid.c_str(), 1);
  unsigned char *der = nullptr;
  // With no_name set to 1, OBJ_txt2obj accepts only the dotted numeric form; a null der makes i2d
  // allocate the DER, and a null obj leads to the "bad curve OID" return.
  int der_len = obj ? i2d_ASN1_OBJECT(obj, &der) : -1;
  ASN1_OBJECT_free(obj);
  if (der_len <= 0) return "bad curve OID " + curve_oid;
  std::vector<unsigned char> params(der, der + der_len);
  OPENSSL_free(der);
  // CKA_TOKEN false makes both keys session objects, which PKCS#11 discards when the session
  // closes.
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE pub_t[] = {{CKA_TOKEN, &no, sizeof(no)}, {CKA_GOSTR3410_PARAMS, params.data(), params.size()}};
  CK_ATTRIBUTE priv_t[] = {{CKA_TOKEN, &no, sizeof(no)}};
  CK_MECHANISM m = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  // Writes the new handles straight into pub_ and priv_, replacing any pair found earlier.
  CK_RV rv = f_->C_GenerateKeyPair(session_, &m, pub_t, 2, priv_t, 1, &pub_, &priv_);
  return rv == CKR_OK ? "" : "C_GenerateKeyPair: " + rv_text(rv);
}

CK_OBJECT_HANDLE Token::find_one(CK_OBJECT_CLASS cls, const std::string &id) {
  std::vector<unsigned char> value(id.begin(), id.end());
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, value.data(), value.size()}};
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  CK_ULONG found = 0;
  if (f_->C_FindObjectsInit(session_, t, 2) != CKR_OK) return CK_INVALID_HANDLE;
  // With a maximum count of 1, found is 0 when nothing matches, and only the first of several
  // matches is returned.
  if (f_->C_FindObjects(session_, &h, 1, &found) != CKR_OK || found != 1) h = CK_INVALID_HANDLE;
  // Runs whenever C_FindObjectsInit succeeded, because the session cannot start another search
  // until this one is finalized.
  f_->C_FindObjectsFinal(session_);
  return h;
}

std::string Token::find_pair(const std::string &id) {
  // Both lookups always run, and the pair is accepted only when both handles are valid.
  priv_ = find_one(CKO_PRIVATE_KEY, id);
  pub_ = find_one(CKO_PUBLIC_KEY, id);
  return priv_ != CK_INVALID_HANDLE && pub_ != CK_INVALID_HANDLE ? "" : "no key pair with CKA_ID " + id;
}

bool Token::digest(const unsigned char *data, size_t len, uint8_t out[32]) {
  CK_MECHANISM m = {CKM_GOSTR3411, nullptr, 0};
  // The value going in is the buffer's capacity and the value coming back is the written length,
  // which must be exactly 32.
  CK_ULONG out_len = 32;
  return f_->C_DigestInit(session_, &m) == CKR_OK &&
         f_->C_Digest(session_, const_cast<unsigned char *>(data), len, out, &out_len) == CKR_OK && out_len == 32;
}

bool Token::sign(CK_MECHANISM_TYPE mechanism, const unsigned char *in, size_t len, uint8_t sig[64]) {
  CK_MECHANISM m = {mechanism, nullptr, 0};
  // Needs priv_ from generate_session_pair or find_pair; a signature of any length other than 64
  // counts as failure.
  CK_ULONG sig_len = 64;
  return f_->C_SignInit(session_, &m, priv_) == CKR_OK &&
         f_->C_Sign(session_, const_cast<unsigned char *>(in), len, sig, &sig_len) == CKR_OK && sig_len == 64;
}

bool Token::verify(CK_MECHANISM_TYPE mechanism, const unsigned char *in, size_t len, const uint8_t sig[64]) {
  CK_MECHANISM m = {mechanism, nullptr, 0};
  // The signature is always passed as 64 bytes, and only CKR_OK from C_Verify counts as valid.
  return f_->C_VerifyInit(session_, &m, pub_) == CKR_OK &&
         f_->C_Verify(session_, const_cast<unsigned char *>(in), len, const_cast<uint8_t *>(sig), 64) == CKR_OK;
}

}  // namespace bench
