// Internal interfaces of the software token module: attribute maps and object rules, the token
// file, and the cryptographic operations.
#pragma once

#include "platform/pkcs11_gost.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sg {

using Bytes = std::vector<uint8_t>;
using AttrMap = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

// ---- attribute values -------------------------------------------------------------------------

Bytes bool_value(bool v);
Bytes ulong_value(CK_ULONG v);
const Bytes *find_attr(const AttrMap &m, CK_ATTRIBUTE_TYPE t);
bool bool_attr(const AttrMap &m, CK_ATTRIBUTE_TYPE t, bool def);
CK_ULONG ulong_attr(const AttrMap &m, CK_ATTRIBUTE_TYPE t, CK_ULONG def);

// DER-encoded OBJECT IDENTIFIER <-> dotted text ("" / empty for malformed input).
std::string oid_text(const Bytes &der);
Bytes oid_der(const std::string &text);

// The default parameter sets as DER.
Bytes default_hash_params();    // 1.2.643.2.2.30.1
Bytes default_cipher_params();  // 1.2.643.2.2.31.1
// GOST 28147-89 parameter set of this token's counter-mode keys: a key with this
// CKA_GOST28147_PARAMS runs CKM_GOST28147 in counter mode (CryptoPro A S-box, CryptoPro key
// meshing) instead of CFB; every other mechanism uses it as CryptoPro A.
inline constexpr const char kCounterModeParams[] = "1.2.643.2.2.31.101";

// ---- objects ----------------------------------------------------------------------------------

// Copies a caller's template into a map, checking pointers and the sizes of the attributes whose
// type fixes their size (booleans, CK_ULONG values). Later entries replace earlier ones.
CK_RV read_template(const CK_ATTRIBUTE *tmpl, CK_ULONG count, AttrMap &out);

// How an object comes to exist; decides which attributes the caller may give and the defaults.
enum class Origin { Create, GenerateKey, GeneratePublic, GeneratePrivate, Derive, Unwrap };

// Completes a caller's template into a full object of its class: checks class, key type and
// values, rejects attributes the origin does not let the caller give, adds `computed` (what the
// operation itself sets: the key value of generated, derived and unwrapped keys, CKA_LOCAL, ...)
// and the defaults.
CK_RV complete_object(AttrMap &attrs, Origin origin, const AttrMap &computed = AttrMap());

// C_SetAttributeValue: checks the changes against the object's rules and applies them (all or
// none).
CK_RV modify_object(AttrMap &obj, const AttrMap &changes);

// C_GetAttributeValue on one object (the PKCS#11 length-query and error rules).
CK_RV read_attributes(const AttrMap &obj, CK_ATTRIBUTE *tmpl, CK_ULONG count);

// True when every attribute of `tmpl` is present in `obj` with the same value.
bool object_matches(const AttrMap &obj, const AttrMap &tmpl);

// CKA_VALUE of a secret or private key may leave the token?
bool value_readable(const AttrMap &obj);

// ---- token file -------------------------------------------------------------------------------

struct PinRecord {
  Bytes salt;  // empty: no PIN set
  Bytes hash;
};

struct TokenData {
  uint64_t generation = 0;  // incremented by every write; tells other processes to reload
  bool initialized = false;
  uint8_t label[32];
  char serial[16];
  PinRecord so_pin, user_pin;
  uint64_t next_uid = 1;
  std::map<uint64_t, AttrMap> objects;  // token objects by their persistent id
  uint64_t user_pin_failures = 0;       // wrong user PINs in a row since the last right one

  TokenData();
};

// Reads / writes a token file. save_token writes atomically (temporary file + rename).
bool load_token(const std::string &path, TokenData &out);
bool save_token(const std::string &path, const TokenData &t);
// Generation number of a token file without reading the objects; false when it cannot be read.
bool peek_generation(const std::string &path, uint64_t &gen);

// Salted PIN hash (PBKDF2-HMAC-SHA256).
PinRecord make_pin(const uint8_t *pin, size_t len);
bool pin_matches(const PinRecord &rec, const uint8_t *pin, size_t len);

// ---- operations -------------------------------------------------------------------------------

// One active digest, sign, verify, encrypt or decrypt operation of a session.
class Operation {
 public:
  virtual ~Operation() = default;
  // Data in; ciphers write exactly `len` bytes to `out`, other operations ignore it.
  virtual CK_RV update(const uint8_t *in, size_t len, uint8_t *out) = 0;
  // Result length of the final step (digest, signature, MAC; 0 for the ciphers' final).
  virtual size_t result_len() const = 0;
  // Final step: writes result_len() bytes.
  virtual CK_RV final(uint8_t *out) = 0;
  // Verification final step.
  virtual CK_RV verify(const uint8_t *sig, size_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
  // Cipher operations produce output for every input byte.
  virtual bool is_cipher() const { return false; }
};

enum class OpKind { Digest, Sign, Verify, Encrypt, Decrypt };

// Starts an operation. `key` is the key object (null for digests). CKR_ codes for bad mechanisms,
// parameters and keys.
CK_RV start_operation(OpKind kind, const CK_MECHANISM *mech, const AttrMap *key,
                      std::unique_ptr<Operation> &op);

// Mechanisms of the token and their information.
struct MechInfo {
  CK_MECHANISM_TYPE type;
  CK_MECHANISM_INFO info;
};
const std::vector<MechInfo> &mechanisms();

// Key generation, derivation and unwrapping: read the caller's template(s) and put what the
// operation sets (key value, CKA_LOCAL, parameter sets taken from the other template, ...) into
// `computed`, for complete_object.
CK_RV generate_secret_key(const CK_MECHANISM *mech, const AttrMap &tmpl, AttrMap &computed);
CK_RV generate_key_pair(const CK_MECHANISM *mech, const AttrMap &pub_tmpl, const AttrMap &priv_tmpl,
                        AttrMap &pub_computed, AttrMap &priv_computed);
CK_RV derive_key(const CK_MECHANISM *mech, const AttrMap &base, const AttrMap &tmpl,
                 AttrMap &computed);
// Wrapping of a secret key under a secret key (output exactly 36 bytes).
CK_RV wrap_key(const CK_MECHANISM *mech, const AttrMap &wrapping, const AttrMap &key, Bytes &out);
CK_RV unwrap_key(const CK_MECHANISM *mech, const AttrMap &unwrapping, const uint8_t *data,
                 size_t len, const AttrMap &tmpl, AttrMap &computed);

// Fixed signature nonce (empty: random), set from the test controls before every signature.
void set_signature_nonce(const Bytes &k_le);

}  // namespace sg
