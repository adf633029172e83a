// Object rules: templates, defaults per class, attribute reads and changes.
#include "token.h"

#include "gost_prim.h"

#include <openssl/x509.h>

#include <cstring>
#include <set>

namespace sg {

// Keeps token objects as AttrMap maps from attribute type to raw bytes. Helpers encode and decode
// CK_BBOOL and CK_ULONG values and convert DER OIDs to and from dotted text. read_template copies
// a caller's template after size checks. complete_object then merges the values computed by the
// mechanisms, fills class-specific defaults and refuses inconsistent templates. modify_object,
// read_attributes and object_matches enforce which attributes may change, be read or be searched,
// and the last two share value_readable as the one rule that hides secret values.
Bytes bool_value(bool v) { return Bytes{static_cast<uint8_t>(v ? CK_TRUE : CK_FALSE)}; }

// Native byte order, sizeof(CK_ULONG) bytes, which is exactly what ulong_attr and read_template
// expect.
Bytes ulong_value(CK_ULONG v) {
  Bytes b(sizeof(CK_ULONG));
  memcpy(b.data(), &v, sizeof v);
  return b;
}

// The pointer aims into the map and stays valid only while that entry stays in it.
const Bytes *find_attr(const AttrMap &m, CK_ATTRIBUTE_TYPE t) {
  auto it = m.find(t);
  return it == m.end() ? nullptr : &it->second;
}

bool bool_attr(const AttrMap &m, CK_ATTRIBUTE_TYPE t, bool def) {
  const Bytes *b = find_attr(m, t);
  // Only a 1-byte value counts, and any nonzero byte is true. A missing value or one of any other
  // size gives def.
  return (b && b->size() == 1) ? (*b)[0] != CK_FALSE : def;
}

CK_ULONG ulong_attr(const AttrMap &m, CK_ATTRIBUTE_TYPE t, CK_ULONG def) {
  const Bytes *b = find_attr(m, t);
  // A value of the wrong size gives def. For example, where CK_ULONG has 8 bytes, a 4-byte value
  // is ignored.
  if (!b || b->size() != sizeof(CK_ULONG)) return def;
  CK_ULONG v;
  memcpy(&v, b->data(), sizeof v);
  return v;
}

// ---- OIDs ---------------------------------------------------------------------------------------

std::string oid_text(const Bytes &der) {
  // Accepts only an OBJECT IDENTIFIER tag with a one-byte short-form length, at least one content
  // byte and no trailing bytes. Any other input gives "".
  if (der.size() < 3 || der[0] != 0x06 || der[1] & 0x80 || der[1] + 2u != der.size())
    return std::string();
  std::string out;
  unsigned long long v = 0;
  bool first = true;
  for (size_t i = 2; i < der.size(); ++i) {
    // Refuses an arc once it passes 2^56-1, so that the next 7-bit shift cannot overflow 64 bits.
    if (v > (~0ULL >> 8)) return std::string();
    v = (v << 7) | (der[i] & 0x7f);
    if (der[i] & 0x80) {
      if (i + 1 == der.size()) return std::string();  // truncated arc
      continue;
    }
    if (first) {
      // The first subidentifier holds two arcs. Below 80 it splits as v/40 and v%40; from 80 on,
      // the first arc is 2. For example, 42 gives "1.2" and 100 gives "2.20".
      unsigned long long a = v < 80 ? v / 40 : 2;
      out = std::to_string(a) + "." + std::to_string(v - a * 40);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
  }
  return out;
}

// The inverse of oid_text. An empty component, as in "1..2", ".1" or "1.", and fewer than two arcs
// all give empty bytes.
Bytes oid_der(const std::string &text) {
  std::vector<unsigned long long> arcs;
  size_t pos = 0;
  // Using <= lets the final component, after the last dot, be read. It also makes a trailing dot
  // produce an empty component, which is refused.
  while (pos <= text.size()) {
    size_t dot = text.find('.', pos);
    if (dot == std::string::npos) dot = text.size();
    if (dot == pos) return Bytes();
    arcs.push_back(std::stoull(text.substr(pos, dot - pos)));
    pos = dot + 1;
  }
  if (arcs.size() < 2) return Bytes();
  Bytes body;
  // Writes base-128 big-endian, setting the high bit on every byte but the last. For example, 643
  // = 5*128 + 3 gives 0x85 0x03.
  auto put = [&](unsigned long long v) {
    uint8_t tmp[10];
    int n = 0;
    do {
      tmp[n++] = v & 0x7f;
      v >>= 7;
    } while (v);
    while (n--) body.push_back(static_cast<uint8_t>(tmp[n] | (n ? 0x80 : 0)));
  };
  // The first two arcs share one subidentifier: "1.2" gives 42 (0x2A).
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  // A single length byte, the short form that oid_text also requires.
  Bytes der{0x06, static_cast<uint8_t>(body.size())};
  der.insert(der.end(), body.begin(), body.end());
  return der;
}

// These defaults fill templates that leave out the hash or cipher parameter set. complete_object
// and the mechanisms use the same values.
Bytes default_hash_params() { return oid_der("1.2.643.2.2.30.1"); }
Bytes default_cipher_params() { return oid_der("1.2.643.2.2.31.1"); }

static bool cipher_params_known(const Bytes &der) {
  std::string oid = oid_text(der);
  // The counter-mode parameter set is accepted alongside the 1.2.643.2.2.31. OIDs that gostprim
  // knows, matching what cipher_sbox can resolve.
  if (oid == kCounterModeParams) return true;
  return oid.rfind("1.2.643.2.2.31.", 0) == 0 && gostprim::sbox_by_oid(oid) != nullptr;
}

static bool hash_params_known(const Bytes &der) {
  std::string oid = oid_text(der);
  return oid.rfind("1.2.643.2.2.30.", 0) == 0 && gostprim::sbox_by_oid(oid) != nullptr;
}

// ---- templates ----------------------------------------------------------------------------------

static bool is_bool_type(CK_ATTRIBUTE_TYPE t) {
  // A template value of any of these types must be exactly sizeof(CK_BBOOL) bytes.
  switch (t) {
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_COPYABLE:
    case CKA_DESTROYABLE:
    case CKA_SENSITIVE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE:
    case CKA_EXTRACTABLE:
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_TRUSTED:
    case CKA_WRAP_WITH_TRUSTED:
    case CKA_ALWAYS_AUTHENTICATE:
      return true;
    default:
      return false;
  }
}

// A template value of any of these types must be exactly sizeof(CK_ULONG) bytes, the size that
// ulong_attr reads.
static bool is_ulong_type(CK_ATTRIBUTE_TYPE t) {
  switch (t) {
    case CKA_CLASS:
    case CKA_KEY_TYPE:
    case CKA_CERTIFICATE_TYPE:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_VALUE_LEN:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_JAVA_MIDP_SECURITY_DOMAIN:
    case CKA_NAME_HASH_ALGORITHM:
      return true;
    default:
      return false;
  }
}

// out is cleared first. On an error it keeps the entries read up to that point. A repeated type
// keeps its last value, values of 16 MiB or more are refused, and a zero length with a null
// pointer stores an empty value.
CK_RV read_template(const CK_ATTRIBUTE *tmpl, CK_ULONG count, AttrMap &out) {
  out.clear();
  if (count && !tmpl) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE &a = tmpl[i];
    if (a.ulValueLen && !a.pValue) return CKR_ARGUMENTS_BAD;
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > (1UL << 24))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    // Templates nested in attributes hold pointers that cannot be kept.
    if (a.type == CKA_WRAP_TEMPLATE || a.type == CKA_UNWRAP_TEMPLATE ||
        a.type == CKA_DERIVE_TEMPLATE)
      return CKR_ATTRIBUTE_TYPE_INVALID;
    if (is_bool_type(a.type) && a.ulValueLen != sizeof(CK_BBOOL))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    if (is_ulong_type(a.type) && a.ulValueLen != sizeof(CK_ULONG))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    const uint8_t *p = static_cast<const uint8_t *>(a.pValue);
    out[a.type] = a.ulValueLen ? Bytes(p, p + a.ulValueLen) : Bytes();
  }
  return CKR_OK;
}

// Attributes only the token sets.
static const std::set<CK_ATTRIBUTE_TYPE> kTokenSet = {CKA_LOCAL, CKA_ALWAYS_SENSITIVE,
                                                      CKA_NEVER_EXTRACTABLE, CKA_KEY_GEN_MECHANISM};

// Sets only absent attributes, so values from the template or from computed always win over
// defaults.
static void put_default(AttrMap &m, CK_ATTRIBUTE_TYPE t, const Bytes &v) {
  if (!m.count(t)) m[t] = v;
}

// Subject, issuer and serial number of an X.509 certificate, for the attributes a caller left out.
static void certificate_fields(AttrMap &m) {
  // An empty value, or one that d2i_X509 cannot parse, leaves subject, issuer and serial empty.
  const Bytes *value = find_attr(m, CKA_VALUE);
  X509 *x = nullptr;
  if (value && !value->empty()) {
    const unsigned char *p = value->data();
    x = d2i_X509(nullptr, &p, static_cast<long>(value->size()));
  }
  // Calls an OpenSSL i2d function twice: first with null to learn the length, then to write
  // through p. A null object or a length of zero or less gives empty bytes.
  auto der_of = [](auto *obj, auto i2d) {
    Bytes out;
    if (!obj) return out;
    int n = i2d(obj, nullptr);
    if (n <= 0) return out;
    out.resize(static_cast<size_t>(n));
    unsigned char *p = out.data();
    i2d(obj, &p);
    return out;
  };
  Bytes subject, issuer, serial;
  if (x) {
    subject = der_of(X509_get_subject_name(x), i2d_X509_NAME);
    issuer = der_of(X509_get_issuer_name(x), i2d_X509_NAME);
    serial = der_of(X509_get_serialNumber(x), i2d_ASN1_INTEGER);
    // The name and serial pointers belong to x, so they are encoded before it is freed.
    X509_free(x);
  }
  put_default(m, CKA_SUBJECT, subject);
  put_default(m, CKA_ISSUER, issuer);
  put_default(m, CKA_SERIAL_NUMBER, serial);
}

CK_RV complete_object(AttrMap &attrs, Origin origin, const AttrMap &computed) {
  // Token-only attributes may not appear in a template. CKA_VALUE may come only with Create,
  // because every other origin computes it.
  for (auto &a : attrs)
    if (kTokenSet.count(a.first)) return CKR_ATTRIBUTE_READ_ONLY;
  if (origin != Origin::Create && attrs.count(CKA_VALUE)) return CKR_ATTRIBUTE_READ_ONLY;

  // Class: required for created objects, fixed by the operation otherwise.
  CK_OBJECT_CLASS implied = CK_UNAVAILABLE_INFORMATION;
  // Create implies no class, key pair generation implies the matching key class, and every other
  // origin implies a secret key.
  switch (origin) {
    case Origin::Create:
      break;
    case Origin::GeneratePublic:
      implied = CKO_PUBLIC_KEY;
      break;
    case Origin::GeneratePrivate:
      implied = CKO_PRIVATE_KEY;
      break;
    default:
      implied = CKO_SECRET_KEY;
      break;
  }
  // For example, a GeneratePublic template that says CKO_PRIVATE_KEY gives
  // CKR_TEMPLATE_INCONSISTENT, and a Create template without a class gives
  // CKR_TEMPLATE_INCOMPLETE.
  CK_OBJECT_CLASS cls = ulong_attr(attrs, CKA_CLASS, implied);
  if (cls == CK_UNAVAILABLE_INFORMATION) return CKR_TEMPLATE_INCOMPLETE;
  if (implied != CK_UNAVAILABLE_INFORMATION && cls != implied) return CKR_TEMPLATE_INCONSISTENT;
  attrs[CKA_CLASS] = ulong_value(cls);

  // Merged after the read-only check and before any default, so computed values such as CKA_LOCAL
  // may be set and override the template.
  for (auto &c : computed) attrs[c.first] = c.second;

  put_default(attrs, CKA_TOKEN, bool_value(false));
  // Only private keys default to private.
  put_default(attrs, CKA_PRIVATE, bool_value(cls == CKO_PRIVATE_KEY));
  put_default(attrs, CKA_MODIFIABLE, bool_value(true));
  put_default(attrs, CKA_COPYABLE, bool_value(true));
  put_default(attrs, CKA_DESTROYABLE, bool_value(true));
  put_default(attrs, CKA_LABEL, Bytes());

  switch (cls) {
    case CKO_DATA:
      put_default(attrs, CKA_APPLICATION, Bytes());
      put_default(attrs, CKA_OBJECT_ID, Bytes());
      put_default(attrs, CKA_VALUE, Bytes());
      return CKR_OK;

    case CKO_CERTIFICATE: {
      // A certificate without CKA_CERTIFICATE_TYPE is taken as X.509.
      CK_ULONG type = ulong_attr(attrs, CKA_CERTIFICATE_TYPE, CKC_X_509);
      if (type != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
      attrs[CKA_CERTIFICATE_TYPE] = ulong_value(type);
      // A certificate must bring its DER value; subject, issuer and serial number are then filled
      // from it.
      if (!attrs.count(CKA_VALUE)) return CKR_TEMPLATE_INCOMPLETE;
      put_default(attrs, CKA_TRUSTED, bool_value(false));
      put_default(attrs, CKA_CERTIFICATE_CATEGORY, ulong_value(0));
      put_default(attrs, CKA_ID, Bytes());
      put_default(attrs, CKA_START_DATE, Bytes());
      put_default(attrs, CKA_END_DATE, Bytes());
      put_default(attrs, CKA_URL, Bytes());
      put_default(attrs, CKA_HASH_OF_SUBJECT_PUBLIC_KEY, Bytes());
      put_default(attrs, CKA_HASH_OF_ISSUER_PUBLIC_KEY, Bytes());
      put_default(attrs, CKA_JAVA_MIDP_SECURITY_DOMAIN, ulong_value(0));
      // Runs after the defaults and through put_default, so any subject, issuer or serial in the
      // template is kept.
      certificate_fields(attrs);
      return CKR_OK;
    }

    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
    case CKO_SECRET_KEY:
      break;

    default:
      // Classes other than data, certificate and the three key classes are refused.
      return CKR_ATTRIBUTE_VALUE_INVALID;
  }

  // Keys.
  CK_KEY_TYPE implied_type = CK_UNAVAILABLE_INFORMATION;
  // Created keys must state their type. Key pair generation implies GOST R 34.10-2001 and secret
  // key generation GOST 28147-89.
  if (origin == Origin::GeneratePublic || origin == Origin::GeneratePrivate)
    implied_type = CKK_GOSTR3410;
  else if (origin == Origin::GenerateKey)
    implied_type = CKK_GOST28147;
  else if (origin != Origin::Create)
    implied_type = CKK_GOST28147;  // derived and unwrapped keys default to GOST 28147-89 keys
  CK_KEY_TYPE type = ulong_attr(attrs, CKA_KEY_TYPE, implied_type);
  if (type == CK_UNAVAILABLE_INFORMATION) return CKR_TEMPLATE_INCOMPLETE;
  // Only generation forces the type. Derived and unwrapped keys may name another type, such as
  // CKK_GENERIC_SECRET.
  if ((origin == Origin::GeneratePublic || origin == Origin::GeneratePrivate ||
       origin == Origin::GenerateKey) &&
      type != implied_type)
    return CKR_TEMPLATE_INCONSISTENT;
  attrs[CKA_KEY_TYPE] = ulong_value(type);

  // True only for keys generated on the token.
  bool local = origin == Origin::GenerateKey || origin == Origin::GeneratePublic ||
               origin == Origin::GeneratePrivate;
  put_default(attrs, CKA_ID, Bytes());
  put_default(attrs, CKA_START_DATE, Bytes());
  put_default(attrs, CKA_END_DATE, Bytes());
  put_default(attrs, CKA_LOCAL, bool_value(local));
  put_default(attrs, CKA_KEY_GEN_MECHANISM, ulong_value(CK_UNAVAILABLE_INFORMATION));

  if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) {
    // Public and private keys must be GOST R 34.10-2001 keys on a known curve, with a known hash
    // parameter set after the default is applied.
    if (type != CKK_GOSTR3410) return CKR_ATTRIBUTE_VALUE_INVALID;
    const Bytes *params = find_attr(attrs, CKA_GOSTR3410_PARAMS);
    if (!params) return CKR_TEMPLATE_INCOMPLETE;
    std::string curve = oid_text(*params);
    if (!gostprim::curve_known(curve)) return CKR_DOMAIN_PARAMS_INVALID;
    put_default(attrs, CKA_GOSTR3411_PARAMS, default_hash_params());
    if (!hash_params_known(attrs[CKA_GOSTR3411_PARAMS])) return CKR_ATTRIBUTE_VALUE_INVALID;
    const Bytes *value = find_attr(attrs, CKA_VALUE);
    if (!value) return CKR_TEMPLATE_INCOMPLETE;
    put_default(attrs, CKA_SUBJECT, Bytes());
    if (cls == CKO_PUBLIC_KEY) {
      // Public keys hold a 64-byte value and may verify by default.
      if (value->size() != 64) return CKR_ATTRIBUTE_VALUE_INVALID;
      put_default(attrs, CKA_ENCRYPT, bool_value(false));
      put_default(attrs, CKA_VERIFY, bool_value(true));
      put_default(attrs, CKA_VERIFY_RECOVER, bool_value(false));
      put_default(attrs, CKA_WRAP, bool_value(false));
      put_default(attrs, CKA_TRUSTED, bool_value(false));
      put_default(attrs, CKA_DERIVE, bool_value(false));
      return CKR_OK;
    }
    if (value->size() != 32) return CKR_ATTRIBUTE_VALUE_INVALID;
    uint8_t pub[64];
    // The private value is checked by computing its public value; a value gostprim refuses gives
    // CKR_ATTRIBUTE_VALUE_INVALID.
    if (!gostprim::gost2001_public(curve, value->data(), pub)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // Private keys default to sensitive and not extractable, and may sign and derive.
    put_default(attrs, CKA_SENSITIVE, bool_value(true));
    put_default(attrs, CKA_EXTRACTABLE, bool_value(false));
    put_default(attrs, CKA_DECRYPT, bool_value(false));
    put_default(attrs, CKA_SIGN, bool_value(true));
    put_default(attrs, CKA_SIGN_RECOVER, bool_value(false));
    put_default(attrs, CKA_UNWRAP, bool_value(false));
    put_default(attrs, CKA_DERIVE, bool_value(true));
    put_default(attrs, CKA_WRAP_WITH_TRUSTED, bool_value(false));
    put_default(attrs, CKA_ALWAYS_AUTHENTICATE, bool_value(false));
  } else {
    const Bytes *value = find_attr(attrs, CKA_VALUE);
    if (!value) return CKR_TEMPLATE_INCOMPLETE;
    if (type == CKK_GOST28147) {
      // A GOST 28147-89 key is exactly 32 bytes. A given CKA_VALUE_LEN must say 32, and none is
      // added when absent.
      if (value->size() != 32) return CKR_ATTRIBUTE_VALUE_INVALID;
      put_default(attrs, CKA_GOST28147_PARAMS, default_cipher_params());
      if (!cipher_params_known(attrs[CKA_GOST28147_PARAMS])) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (attrs.count(CKA_VALUE_LEN) && ulong_attr(attrs, CKA_VALUE_LEN, 0) != 32)
        return CKR_TEMPLATE_INCONSISTENT;
    } else if (type == CKK_GENERIC_SECRET) {
      // A generic secret's CKA_VALUE_LEN must match its value and is always set to it. For
      // example, a 16-byte value gets 16.
      if (attrs.count(CKA_VALUE_LEN) && ulong_attr(attrs, CKA_VALUE_LEN, 0) != value->size())
        return CKR_TEMPLATE_INCONSISTENT;
      attrs[CKA_VALUE_LEN] = ulong_value(value->size());
    } else {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Secret keys: usable for everything and readable unless the template says otherwise; the
    // engine reads the values of unwrapped and derived keys.
    put_default(attrs, CKA_SENSITIVE, bool_value(false));
    put_default(attrs, CKA_EXTRACTABLE, bool_value(true));
    put_default(attrs, CKA_ENCRYPT, bool_value(true));
    put_default(attrs, CKA_DECRYPT, bool_value(true));
    put_default(attrs, CKA_SIGN, bool_value(true));
    put_default(attrs, CKA_VERIFY, bool_value(true));
    put_default(attrs, CKA_WRAP, bool_value(true));
    put_default(attrs, CKA_UNWRAP, bool_value(true));
    put_default(attrs, CKA_DERIVE, bool_value(false));
    put_default(attrs, CKA_TRUSTED, bool_value(false));
    put_default(attrs, CKA_WRAP_WITH_TRUSTED, bool_value(false));
  }
  // Private and secret keys.
  bool sensitive = bool_attr(attrs, CKA_SENSITIVE, false);
  // CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE are true only for locally generated keys and
  // are always overwritten here. A template could not set them, because the first check refuses
  // them.
  bool extractable = bool_attr(attrs, CKA_EXTRACTABLE, true);
  attrs[CKA_ALWAYS_SENSITIVE] = bool_value(local && sensitive);
  attrs[CKA_NEVER_EXTRACTABLE] = bool_value(local && !extractable);
  return CKR_OK;
}

// A missing class reads as data. Data, certificates and public keys are always readable; private
// and secret keys only when CKA_SENSITIVE is present and false and CKA_EXTRACTABLE is present and
// true.
bool value_readable(const AttrMap &obj) {
  CK_OBJECT_CLASS cls = ulong_attr(obj, CKA_CLASS, CKO_DATA);
  if (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) return true;
  return !bool_attr(obj, CKA_SENSITIVE, true) && bool_attr(obj, CKA_EXTRACTABLE, false);
}

// Changes are applied to a copy, which is swapped in only after every change passes, so a refused
// change leaves obj as it was. An object that is not modifiable accepts only an empty change set.
CK_RV modify_object(AttrMap &obj, const AttrMap &changes) {
  if (!bool_attr(obj, CKA_MODIFIABLE, true) && !changes.empty()) return CKR_ATTRIBUTE_READ_ONLY;
  CK_OBJECT_CLASS cls = ulong_attr(obj, CKA_CLASS, CKO_DATA);
  CK_KEY_TYPE type = ulong_attr(obj, CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION);
  AttrMap next = obj;
  for (auto &c : changes) {
    switch (c.first) {
      case CKA_CLASS:
      case CKA_TOKEN:
      case CKA_PRIVATE:
      case CKA_MODIFIABLE:
      case CKA_COPYABLE:
      case CKA_KEY_TYPE:
      case CKA_CERTIFICATE_TYPE:
      case CKA_LOCAL:
      case CKA_KEY_GEN_MECHANISM:
      case CKA_ALWAYS_SENSITIVE:
      case CKA_NEVER_EXTRACTABLE:
      case CKA_VALUE_LEN:
      case CKA_GOSTR3410_PARAMS:
      case CKA_GOSTR3411_PARAMS:
      case CKA_GOST28147_PARAMS:
        // A fixed attribute may be "changed" only to its present value. An absent one compares as
        // empty bytes, because operator[] inserts it into next.
        if (next[c.first] != c.second) return CKR_ATTRIBUTE_READ_ONLY;
        break;
      case CKA_SENSITIVE:
        // May only become true.
        if (bool_attr(next, CKA_SENSITIVE, false) && c.second[0] == CK_FALSE)
          return CKR_ATTRIBUTE_READ_ONLY;
        break;
      case CKA_EXTRACTABLE:
        // May only become false.
        if (!bool_attr(next, CKA_EXTRACTABLE, true) && c.second[0] != CK_FALSE)
          return CKR_ATTRIBUTE_READ_ONLY;
        break;
      case CKA_VALUE:
        // Data objects and secret keys take a new value (the engine loads its session keys into
        // keys it generated); other classes keep theirs.
        if (cls == CKO_SECRET_KEY) {
          // A GOST 28147-89 value must stay 32 bytes. A generic secret's CKA_VALUE_LEN follows the
          // new value, so a 16-byte value sets it to 16.
          if (type == CKK_GOST28147 && c.second.size() != 32) return CKR_ATTRIBUTE_VALUE_INVALID;
          if (type == CKK_GENERIC_SECRET) next[CKA_VALUE_LEN] = ulong_value(c.second.size());
        } else if (cls != CKO_DATA) {
          // Other classes besides data and secret keys accept only their present value.
          if (next[c.first] != c.second) return CKR_ATTRIBUTE_READ_ONLY;
        }
        break;
      default:
        break;
    }
    // Every other attribute, such as labels, IDs and usage flags, is taken as given, and new types
    // are added.
    next[c.first] = c.second;
  }
  obj.swap(next);
  return CKR_OK;
}

// Every entry is processed even after an error, and rv keeps the first error. For example,
// CKA_LABEL with a null pointer followed by CKA_VALUE of a sensitive key fills in the label's
// length, marks the value unavailable and returns CKR_ATTRIBUTE_SENSITIVE.
CK_RV read_attributes(const AttrMap &obj, CK_ATTRIBUTE *tmpl, CK_ULONG count) {
  if (count && !tmpl) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE &a = tmpl[i];
    const Bytes *v = find_attr(obj, a.type);
    if (!v) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (rv == CKR_OK) rv = CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    if (a.type == CKA_VALUE && !value_readable(obj)) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (rv == CKR_OK) rv = CKR_ATTRIBUTE_SENSITIVE;
      continue;
    }
    // A null pointer asks only for the length.
    if (!a.pValue) {
      a.ulValueLen = v->size();
      continue;
    }
    // A buffer that is too short gets CK_UNAVAILABLE_INFORMATION, not the needed size.
    if (a.ulValueLen < v->size()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
      continue;
    }
    if (!v->empty()) memcpy(a.pValue, v->data(), v->size());
    a.ulValueLen = v->size();
  }
  return rv;
}

// Every template entry must exist with identical bytes, so an empty template matches every object.
// A CKA_VALUE entry never matches an unreadable value, even when the bytes agree.
bool object_matches(const AttrMap &obj, const AttrMap &tmpl) {
  for (auto &t : tmpl) {
    // A search must not reveal a value that cannot be read.
    if (t.first == CKA_VALUE && !value_readable(obj)) return false;
    auto it = obj.find(t.first);
    if (it == obj.end() || it->second != t.second) return false;
  }
  return true;
}

}  // namespace sg
