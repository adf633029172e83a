// The token's mechanisms: GOST R 34.11-94 digest, GOST R 34.10-2001 signatures, key pairs and
// VKO derivation, GOST 28147-89 CFB, MAC, key generation and key wrap.
#include "token.h"

#include "gost_prim.h"

#include <cstring>
#include <utility>

namespace sg {

// Builds the token's GOST operations on top of the gostprim primitives. A fixed mechanism table
// lists what the token offers. start_operation checks a mechanism and the key's attributes, then
// builds an Operation object that is fed with update and ended with final or verify.
// generate_secret_key, generate_key_pair, derive_key, wrap_key and unwrap_key each act in one call
// and put their results into "computed" attribute maps rather than into the caller's template.
// Keys arrive as AttrMap attribute maps, and each path checks class, key type and usage flag
// through check_key before it reads CKA_VALUE.
const std::vector<MechInfo> &mechanisms() {
  // The list is built once, on the first call, as a function-local static. mechanism_known only
  // accepts types found here, so a new mechanism needs a row here as well as a case in
  // start_operation or a function of its own.
  static const std::vector<MechInfo> list = {
      {CKM_GOSTR3410_KEY_PAIR_GEN, {256, 256, CKF_GENERATE_KEY_PAIR}},
      {CKM_GOSTR3410, {256, 256, CKF_SIGN | CKF_VERIFY}},
      {CKM_GOSTR3410_WITH_GOSTR3411, {256, 256, CKF_SIGN | CKF_VERIFY}},
      {CKM_GOSTR3410_DERIVE, {256, 256, CKF_DERIVE}},
      {CKM_GOSTR3411, {0, 0, CKF_DIGEST}},
      {CKM_GOST28147_KEY_GEN, {32, 32, CKF_GENERATE}},
      {CKM_GOST28147, {32, 32, CKF_ENCRYPT | CKF_DECRYPT}},
      {CKM_GOST28147_MAC, {32, 32, CKF_SIGN | CKF_VERIFY}},
      {CKM_GOST28147_KEY_WRAP, {32, 32, CKF_WRAP | CKF_UNWRAP}},
  };
  return list;
}

// The header says the control file's nonce directive holds 32 bytes little-endian. This call only
// hands those bytes to gostprim, which uses them as the signature nonce.
void set_signature_nonce(const Bytes &k_le) { gostprim::set_fixed_nonce(k_le); }

namespace {

// A linear search of the table. start_operation calls it before the switch, so an unknown type is
// answered with CKR_MECHANISM_INVALID before the operation kind is looked at.
bool mechanism_known(CK_MECHANISM_TYPE t) {
  for (auto &m : mechanisms())
    if (m.type == t) return true;
  return false;
}

// Parameter bytes of a mechanism (empty when none).
Bytes mech_param(const CK_MECHANISM *mech) {
  // A null pointer or a zero length both give an empty parameter. start_operation has already
  // refused a nonzero length with a null pointer through mech_param_sane.
  if (!mech->pParameter || !mech->ulParameterLen) return Bytes();
  const uint8_t *p = static_cast<const uint8_t *>(mech->pParameter);
  return Bytes(p, p + mech->ulParameterLen);
}

bool mech_param_sane(const CK_MECHANISM *mech) {
  // A pointer with a zero length is accepted here and is then treated as having no parameter.
  return !(mech->ulParameterLen && !mech->pParameter);
}

// A key without CKA_GOST28147_PARAMS falls back to default_cipher_params. The counter-mode
// parameter set is mapped to the CryptoPro A S-box before the general lookup. Any other OID goes
// to sbox_by_oid, which gives null when the OID is unknown.
const gostprim::SBox *cipher_sbox(const AttrMap &key) {
  const Bytes *p = find_attr(key, CKA_GOST28147_PARAMS);
  std::string oid = oid_text(p ? *p : default_cipher_params());
  if (oid == kCounterModeParams) return &gostprim::sbox_cryptopro_a();
  return gostprim::sbox_by_oid(oid);
}

bool counter_mode(const AttrMap &key) {
  const Bytes *p = find_attr(key, CKA_GOST28147_PARAMS);
  // Only an explicit attribute selects counter mode, so a key that uses the default parameters
  // always runs in CFB.
  return p != nullptr && oid_text(*p) == kCounterModeParams;
}

const gostprim::SBox *hash_sbox(const Bytes &der) {
  std::string oid = oid_text(der);
  // Only OIDs under 1.2.643.2.2.30. are accepted, so a cipher parameter OID cannot serve as a hash
  // parameter set. Malformed DER gives "" from oid_text and is refused here as well.
  if (oid.rfind("1.2.643.2.2.30.", 0) != 0) return nullptr;
  return gostprim::sbox_by_oid(oid);
}

std::string key_curve(const AttrMap &key) {
  const Bytes *p = find_attr(key, CKA_GOSTR3410_PARAMS);
  // Gives an empty string when the attribute is missing or is not a well-formed OID.
  return p ? oid_text(*p) : std::string();
}

// Class, key type and usage flag of a key for an operation.
CK_RV check_key(const AttrMap &key, CK_OBJECT_CLASS cls, CK_KEY_TYPE type, CK_ATTRIBUTE_TYPE use,
                CK_RV inconsistent = CKR_KEY_TYPE_INCONSISTENT) {
  // A missing or wrongly sized class or type attribute reads as CK_UNAVAILABLE_INFORMATION, so it
  // never matches. The caller chooses the mismatch code, which lets wrap and unwrap report their
  // own codes. The usage flag defaults to false, so a key without it is refused.
  if (ulong_attr(key, CKA_CLASS, CK_UNAVAILABLE_INFORMATION) != cls ||
      ulong_attr(key, CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION) != type)
    return inconsistent;
  if (!bool_attr(key, use, false)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return CKR_OK;
}

// Streams data through a GOST R 34.11-94 hash with the S-box that start_operation chose. The
// result is always 32 bytes, and the output pointer of update is not used.
class DigestOp : public Operation {
 public:
  explicit DigestOp(const gostprim::SBox &sbox) : hash_(sbox) {}
  CK_RV update(const uint8_t *in, size_t len, uint8_t *) override {
    hash_.update(in, len);
    return CKR_OK;
  }
  size_t result_len() const override { return 32; }
  CK_RV final(uint8_t *out) override {
    hash_.final(out);
    return CKR_OK;
  }

 private:
  gostprim::Gost94Hash hash_;
};

// GOST R 34.10-2001 over a 32-byte digest given by the caller (CKM_GOSTR3410) or computed from
// the data (CKM_GOSTR3410_WITH_GOSTR3411).
class SignatureOp : public Operation {
 public:
  // A null hash_sbox means CKM_GOSTR3410: the caller's input is buffered and must total exactly 32
  // bytes, the digest itself. Otherwise the input is hashed as it arrives.
  SignatureOp(std::string curve, Bytes key, const gostprim::SBox *hash_sbox)
      : curve_(std::move(curve)), key_(std::move(key)) {
    if (hash_sbox) hash_.reset(new gostprim::Gost94Hash(*hash_sbox));
  }
  CK_RV update(const uint8_t *in, size_t len, uint8_t *) override {
    if (hash_) {
      hash_->update(in, len);
    } else {
      // The buffer is capped at 4096 bytes. Once an update would pass the cap, that chunk is
      // dropped and too_long_ stays set. For example, 4000 bytes and then 200 bytes leave 4000
      // buffered and too_long_ true, so final answers CKR_DATA_LEN_RANGE.
      if (data_.size() + len > 4096)
        too_long_ = true;
      else
        data_.insert(data_.end(), in, in + len);
    }
    return CKR_OK;
  }
  size_t result_len() const override { return 64; }
  CK_RV final(uint8_t *out) override {
    uint8_t digest[32];
    CK_RV rv = digest_of(digest);
    if (rv != CKR_OK) return rv;
    // A failure inside gost2001_sign is reported as CKR_FUNCTION_FAILED.
    return gostprim::gost2001_sign(curve_, key_.data(), digest, out) ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  CK_RV verify(const uint8_t *sig, size_t len) override {
    uint8_t digest[32];
    // The digest is taken before the length check, so CKR_DATA_LEN_RANGE is reported ahead of
    // CKR_SIGNATURE_LEN_RANGE when both apply.
    CK_RV rv = digest_of(digest);
    if (rv != CKR_OK) return rv;
    if (len != 64) return CKR_SIGNATURE_LEN_RANGE;
    return gostprim::gost2001_verify(curve_, key_.data(), digest, sig) ? CKR_OK
                                                                       : CKR_SIGNATURE_INVALID;
  }

 private:
  // With a hash, this ends the hash. Without one, the buffer must hold exactly 32 bytes with no
  // overflow: 31 or 33 buffered bytes give CKR_DATA_LEN_RANGE.
  CK_RV digest_of(uint8_t digest[32]) {
    if (hash_) {
      hash_->final(digest);
      return CKR_OK;
    }
    if (too_long_ || data_.size() != 32) return CKR_DATA_LEN_RANGE;
    memcpy(digest, data_.data(), 32);
    return CKR_OK;
  }
  std::string curve_;
  Bytes key_;  // private value (sign) or public value (verify)
  std::unique_ptr<gostprim::Gost94Hash> hash_;
  Bytes data_;
  bool too_long_ = false;
};

// A GOST 28147-89 MAC with a 4-byte result. A null iv means the mechanism carried no parameter.
class MacOp : public Operation {
 public:
  MacOp(const uint8_t key[32], const gostprim::SBox &sbox, const uint8_t *iv)
      : mac_(key, sbox, iv) {}
  CK_RV update(const uint8_t *in, size_t len, uint8_t *) override {
    mac_.update(in, len);
    return CKR_OK;
  }
  size_t result_len() const override { return 4; }
  CK_RV final(uint8_t *out) override {
    mac_.final(out);
    return CKR_OK;
  }
  // Computes the MAC of everything fed so far, then requires a 4-byte signature and compares the
  // two byte for byte.
  CK_RV verify(const uint8_t *sig, size_t len) override {
    uint8_t mac[4];
    mac_.final(mac);
    if (len != 4) return CKR_SIGNATURE_LEN_RANGE;
    return memcmp(mac, sig, 4) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
  }

 private:
  gostprim::Gost89Mac mac_;
};

// CKM_GOST28147 in CFB or counter mode (Mode: gostprim::Gost89Cfb or gostprim::Gost89Cnt).
template <class Mode>
class CipherOp : public Operation {
 public:
  // Forwards every constructor argument to the mode, so one template serves Gost89Cnt (key, S-box,
  // IV) and Gost89Cfb (key, S-box, IV, direction, true).
  template <class... Args>
  explicit CipherOp(Args &&...args) : mode_(std::forward<Args>(args)...) {}
  // Output is written in step with input, at the same length, and a zero-length update does not
  // call the mode. final writes nothing, and result_len is 0.
  CK_RV update(const uint8_t *in, size_t len, uint8_t *out) override {
    if (len) mode_.update(in, len, out);
    return CKR_OK;
  }
  size_t result_len() const override { return 0; }
  CK_RV final(uint8_t *) override { return CKR_OK; }
  bool is_cipher() const override { return true; }

 private:
  Mode mode_;
};

}  // namespace

// Checks run in this order: null mechanism, parameter pointer against length, known type, then per
// mechanism the operation kind, the key's presence, its attributes, the parameter and the key
// value's length. op is reset only on success; every failure returns first and leaves it as it
// was.
CK_RV start_operation(OpKind kind, const CK_MECHANISM *mech, const AttrMap *key,
                      std::unique_ptr<Operation> &op) {
  if (!mech) return CKR_ARGUMENTS_BAD;
  if (!mech_param_sane(mech)) return CKR_MECHANISM_PARAM_INVALID;
  if (!mechanism_known(mech->mechanism)) return CKR_MECHANISM_INVALID;
  Bytes param = mech_param(mech);
  CK_RV rv;

  switch (mech->mechanism) {
    case CKM_GOSTR3411: {
      if (kind != OpKind::Digest) return CKR_MECHANISM_INVALID;
      // Without a parameter the CryptoPro hash S-box is used. A given parameter must be a hash
      // parameter set OID that gostprim knows.
      const gostprim::SBox *sbox =
          param.empty() ? &gostprim::sbox_hash_cryptopro() : hash_sbox(param);
      if (!sbox) return CKR_MECHANISM_PARAM_INVALID;
      op.reset(new DigestOp(*sbox));
      return CKR_OK;
    }

    case CKM_GOSTR3410:
    case CKM_GOSTR3410_WITH_GOSTR3411: {
      if (kind != OpKind::Sign && kind != OpKind::Verify) return CKR_MECHANISM_INVALID;
      if (!key) return CKR_KEY_HANDLE_INVALID;
      bool sign = kind == OpKind::Sign;
      // Signing needs a private key with CKA_SIGN, and verifying needs a public key with
      // CKA_VERIFY.
      rv = check_key(*key, sign ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, CKK_GOSTR3410,
                     sign ? CKA_SIGN : CKA_VERIFY);
      if (rv != CKR_OK) return rv;
      const gostprim::SBox *sbox = nullptr;
      if (mech->mechanism == CKM_GOSTR3410) {
        // The caller supplies the digest itself, so this mechanism takes no parameter.
        if (!param.empty()) return CKR_MECHANISM_PARAM_INVALID;
      } else {
        // The hash parameter set: the mechanism's parameter, else the key's.
        const Bytes *kp = find_attr(*key, CKA_GOSTR3411_PARAMS);
        // When neither the mechanism nor the key names a hash parameter set, default_hash_params
        // is used.
        sbox = hash_sbox(!param.empty() ? param : kp ? *kp : default_hash_params());
        if (!sbox) return CKR_MECHANISM_PARAM_INVALID;
      }
      const Bytes *value = find_attr(*key, CKA_VALUE);
      // Private values are 32 bytes and public values 64. A key of the right class but the wrong
      // value length is reported as CKR_KEY_TYPE_INCONSISTENT.
      if (!value || value->size() != (sign ? 32u : 64u)) return CKR_KEY_TYPE_INCONSISTENT;
      op.reset(new SignatureOp(key_curve(*key), *value, sbox));
      return CKR_OK;
    }

    case CKM_GOST28147_MAC: {
      if (kind != OpKind::Sign && kind != OpKind::Verify) return CKR_MECHANISM_INVALID;
      if (!key) return CKR_KEY_HANDLE_INVALID;
      rv = check_key(*key, CKO_SECRET_KEY, CKK_GOST28147,
                     kind == OpKind::Sign ? CKA_SIGN : CKA_VERIFY);
      if (rv != CKR_OK) return rv;
      // The MAC IV is optional: either no parameter or exactly 8 bytes.
      if (!param.empty() && param.size() != 8) return CKR_MECHANISM_PARAM_INVALID;
      const gostprim::SBox *sbox = cipher_sbox(*key);
      const Bytes *value = find_attr(*key, CKA_VALUE);
      if (!sbox || !value || value->size() != 32) return CKR_KEY_TYPE_INCONSISTENT;
      op.reset(new MacOp(value->data(), *sbox, param.empty() ? nullptr : param.data()));
      return CKR_OK;
    }

    case CKM_GOST28147: {
      if (kind != OpKind::Encrypt && kind != OpKind::Decrypt) return CKR_MECHANISM_INVALID;
      if (!key) return CKR_KEY_HANDLE_INVALID;
      bool enc = kind == OpKind::Encrypt;
      rv = check_key(*key, CKO_SECRET_KEY, CKK_GOST28147, enc ? CKA_ENCRYPT : CKA_DECRYPT);
      if (rv != CKR_OK) return rv;
      // Encryption always needs an 8-byte IV, given as the mechanism parameter.
      if (param.size() != 8) return CKR_MECHANISM_PARAM_INVALID;
      const gostprim::SBox *sbox = cipher_sbox(*key);
      const Bytes *value = find_attr(*key, CKA_VALUE);
      if (!sbox || !value || value->size() != 32) return CKR_KEY_TYPE_INCONSISTENT;
      // Counter mode is used only when the key carries the counter-mode parameter set. Otherwise
      // CFB runs, and enc selects the direction.
      if (counter_mode(*key))
        op.reset(new CipherOp<gostprim::Gost89Cnt>(value->data(), *sbox, param.data()));
      else
        op.reset(new CipherOp<gostprim::Gost89Cfb>(value->data(), *sbox, param.data(), enc, true));
      return CKR_OK;
    }

    default:
      return CKR_MECHANISM_INVALID;
  }
}

// The template is not read here. Its attributes are completed elsewhere, and complete_object lets
// these computed values overwrite template entries of the same type. No mechanism parameter is
// allowed, and a failure of the random source gives CKR_FUNCTION_FAILED.
CK_RV generate_secret_key(const CK_MECHANISM *mech, const AttrMap &tmpl, AttrMap &computed) {
  if (!mech) return CKR_ARGUMENTS_BAD;
  if (mech->mechanism != CKM_GOST28147_KEY_GEN) return CKR_MECHANISM_INVALID;
  if (mech->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
  Bytes value(32);
  if (!gostprim::random_bytes(value.data(), value.size())) return CKR_FUNCTION_FAILED;
  computed[CKA_VALUE] = value;
  computed[CKA_LOCAL] = bool_value(true);
  computed[CKA_KEY_GEN_MECHANISM] = ulong_value(CKM_GOST28147_KEY_GEN);
  return CKR_OK;
}

CK_RV generate_key_pair(const CK_MECHANISM *mech, const AttrMap &pub_tmpl, const AttrMap &priv_tmpl,
                        AttrMap &pub_computed, AttrMap &priv_computed) {
  if (!mech) return CKR_ARGUMENTS_BAD;
  if (mech->mechanism != CKM_GOSTR3410_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
  if (mech->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;

  // A parameter set may be given in either template; when both give it, they must agree.
  auto pick = [](const Bytes *a, const Bytes *b, Bytes &out) -> CK_RV {
    // For example, a curve in the public template only is taken from there. The same bytes in both
    // templates are accepted, while different bytes give CKR_TEMPLATE_INCONSISTENT.
    if (a && b && *a != *b) return CKR_TEMPLATE_INCONSISTENT;
    if (a)
      out = *a;
    else if (b)
      out = *b;
    return CKR_OK;
  };
  Bytes curve_der, hash_der;
  CK_RV rv = pick(find_attr(pub_tmpl, CKA_GOSTR3410_PARAMS),
                  find_attr(priv_tmpl, CKA_GOSTR3410_PARAMS), curve_der);
  if (rv != CKR_OK) return rv;
  rv = pick(find_attr(pub_tmpl, CKA_GOSTR3411_PARAMS), find_attr(priv_tmpl, CKA_GOSTR3411_PARAMS),
            hash_der);
  if (rv != CKR_OK) return rv;
  // The curve is required, while the hash parameter set falls back to the default.
  if (curve_der.empty()) return CKR_TEMPLATE_INCOMPLETE;
  std::string curve = oid_text(curve_der);
  if (!gostprim::curve_known(curve)) return CKR_DOMAIN_PARAMS_INVALID;
  if (hash_der.empty()) hash_der = default_hash_params();
  // An unknown hash parameter set is reported as an attribute value error, not as a domain
  // parameter error.
  if (!hash_sbox(hash_der)) return CKR_ATTRIBUTE_VALUE_INVALID;

  Bytes priv(32), pub(64);
  // Keys are generated only after every check has passed. Both maps then get the same parameter
  // sets, CKA_LOCAL and the generating mechanism. The values differ: 64 bytes public, 32 bytes
  // private.
  if (!gostprim::gost2001_keygen(curve, priv.data(), pub.data())) return CKR_FUNCTION_FAILED;
  for (AttrMap *m : {&pub_computed, &priv_computed}) {
    (*m)[CKA_GOSTR3410_PARAMS] = curve_der;
    (*m)[CKA_GOSTR3411_PARAMS] = hash_der;
    (*m)[CKA_LOCAL] = bool_value(true);
    (*m)[CKA_KEY_GEN_MECHANISM] = ulong_value(CKM_GOSTR3410_KEY_PAIR_GEN);
  }
  pub_computed[CKA_VALUE] = pub;
  priv_computed[CKA_VALUE] = priv;
  return CKR_OK;
}

CK_RV derive_key(const CK_MECHANISM *mech, const AttrMap &base, const AttrMap &tmpl,
                 AttrMap &computed) {
  if (!mech) return CKR_ARGUMENTS_BAD;
  if (mech->mechanism != CKM_GOSTR3410_DERIVE) return CKR_MECHANISM_INVALID;
  // The parameter must be exactly one CK_GOSTR3410_DERIVE_PARAMS. Only the null KDF or CryptoPro
  // diversification is accepted, and the UKM must be 8 bytes.
  if (!mech->pParameter || mech->ulParameterLen != sizeof(CK_GOSTR3410_DERIVE_PARAMS))
    return CKR_MECHANISM_PARAM_INVALID;
  const auto *p = static_cast<const CK_GOSTR3410_DERIVE_PARAMS *>(mech->pParameter);
  if (p->kdf != CKD_NULL && p->kdf != CKD_CPDIVERSIFY_KDF) return CKR_MECHANISM_PARAM_INVALID;
  if (!p->pPublicData || !p->pUKM || p->ulUKMLen != 8) return CKR_MECHANISM_PARAM_INVALID;
  // The peer's public value: 64 bytes, or the same wrapped in an OCTET STRING (04 40 ...).
  const uint8_t *peer = p->pPublicData;
  // For example, 66 bytes beginning 04 40 skip those two bytes, and 64 bytes are used as they are.
  // Any other length, or 66 bytes without that header, is refused.
  if (p->ulPublicDataLen == 66 && peer[0] == 0x04 && peer[1] == 0x40)
    peer += 2;
  else if (p->ulPublicDataLen != 64)
    return CKR_MECHANISM_PARAM_INVALID;

  // The base key must be a GOST R 34.10-2001 private key with CKA_DERIVE and a 32-byte value.
  CK_RV rv = check_key(base, CKO_PRIVATE_KEY, CKK_GOSTR3410, CKA_DERIVE);
  if (rv != CKR_OK) return rv;
  const Bytes *priv = find_attr(base, CKA_VALUE);
  if (!priv || priv->size() != 32) return CKR_KEY_TYPE_INCONSISTENT;

  Bytes kek(32);
  if (!gostprim::vko2001(key_curve(base), priv->data(), peer, p->pUKM, kek.data()))
    return CKR_MECHANISM_PARAM_INVALID;  // the peer's value is not a point of the key's curve
  // Diversification uses the S-box of the new key's template (its CKA_GOST28147_PARAMS or the
  // default), not the base key's, and reuses the same UKM.
  if (p->kdf == CKD_CPDIVERSIFY_KDF) {
    const gostprim::SBox *sbox = cipher_sbox(tmpl);
    if (!sbox) return CKR_ATTRIBUTE_VALUE_INVALID;
    Bytes div(32);
    gostprim::cryptopro_key_diversify(kek.data(), p->pUKM, *sbox, div.data());
    kek = div;
  }
  computed[CKA_VALUE] = kek;
  // A derived key is never marked as generated on the token.
  computed[CKA_LOCAL] = bool_value(false);
  return CKR_OK;
}

// Shared checks for wrap and unwrap: the mechanism, a mandatory 8-byte parameter, and a GOST
// 28147-89 secret key carrying the given usage flag with a 32-byte value. sbox and value are set
// only for the caller's use; value points into the key map and stays valid while that map keeps
// the entry.
static CK_RV wrap_params(const CK_MECHANISM *mech, const AttrMap &kek, CK_ATTRIBUTE_TYPE use,
                         CK_RV inconsistent, const gostprim::SBox *&sbox, const Bytes *&value) {
  if (!mech) return CKR_ARGUMENTS_BAD;
  if (mech->mechanism != CKM_GOST28147_KEY_WRAP) return CKR_MECHANISM_INVALID;
  if (!mech->pParameter || mech->ulParameterLen != 8) return CKR_MECHANISM_PARAM_INVALID;
  CK_RV rv = check_key(kek, CKO_SECRET_KEY, CKK_GOST28147, use, inconsistent);
  if (rv != CKR_OK) return rv;
  sbox = cipher_sbox(kek);
  value = find_attr(kek, CKA_VALUE);
  if (!sbox || !value || value->size() != 32) return inconsistent;
  return CKR_OK;
}

CK_RV wrap_key(const CK_MECHANISM *mech, const AttrMap &wrapping, const AttrMap &key, Bytes &out) {
  const gostprim::SBox *sbox;
  const Bytes *kek;
  CK_RV rv = wrap_params(mech, wrapping, CKA_WRAP, CKR_WRAPPING_KEY_TYPE_INCONSISTENT, sbox, kek);
  if (rv != CKR_OK) return rv;
  // Only secret keys are wrapped. CKA_EXTRACTABLE must be present and true, and the value must be
  // 32 bytes.
  if (ulong_attr(key, CKA_CLASS, CK_UNAVAILABLE_INFORMATION) != CKO_SECRET_KEY)
    return CKR_KEY_NOT_WRAPPABLE;
  if (!bool_attr(key, CKA_EXTRACTABLE, false)) return CKR_KEY_UNEXTRACTABLE;
  const Bytes *cek = find_attr(key, CKA_VALUE);
  if (!cek || cek->size() != 32) return CKR_KEY_SIZE_RANGE;
  // The output is sized to 36 bytes before key_wrap fills it, so each wrapped key has that length.
  out.assign(36, 0);
  gostprim::key_wrap(kek->data(), static_cast<const uint8_t *>(mech->pParameter), cek->data(),
                     *sbox, false, out.data());
  return CKR_OK;
}

CK_RV unwrap_key(const CK_MECHANISM *mech, const AttrMap &unwrapping, const uint8_t *data,
                 size_t len, const AttrMap &tmpl, AttrMap &computed) {
  const gostprim::SBox *sbox;
  const Bytes *kek;
  CK_RV rv =
      wrap_params(mech, unwrapping, CKA_UNWRAP, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, sbox, kek);
  if (rv != CKR_OK) return rv;
  // The wrapped data must be exactly 36 bytes, the length wrap_key produces. A failure inside
  // key_unwrap gives CKR_WRAPPED_KEY_INVALID, and the new key is marked not local.
  if (len != 36) return CKR_WRAPPED_KEY_LEN_RANGE;
  Bytes cek(32);
  if (!gostprim::key_unwrap(kek->data(), static_cast<const uint8_t *>(mech->pParameter), data,
                            *sbox, false, cek.data()))
    return CKR_WRAPPED_KEY_INVALID;
  computed[CKA_VALUE] = cek;
  computed[CKA_LOCAL] = bool_value(false);
  return CKR_OK;
}

}  // namespace sg
