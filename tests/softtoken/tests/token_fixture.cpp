/*
 * Support code for the softgost PKCS#11 tests: byte helpers, deterministic test data, shell
 * commands run with their output captured, a small DER and PEM encoder that builds public keys for
 * openssl, an attribute template builder, and the TokenTest fixture. TokenTest::SetUp points the
 * module at a fresh per-test store, initialises slot 0 with the SO and user PINs, and only then
 * calls C_Initialize. TearDown calls C_Finalize only while finalize_ is set. Session, find,
 * attribute and key helpers record non-fatal expectations, so a failing step still returns a
 * value, usually CK_INVALID_HANDLE or an empty result.
 */
#include "token_fixture.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace sgtest {

// Reads two hex digits at a time, so a trailing odd character is ignored ("0a1" gives {0x0a}); a
// non-hex pair makes std::stoi throw.
Bytes unhex(const std::string &s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return b;
}

Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// A xorshift32 generator, so the same n and seed always give the same bytes. Multiplying the odd
// constant by seed + 1 (1 to 256) never yields zero, which would make xorshift emit zeros forever.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  uint32_t x = 0x9e3779b9u * (seed + 1u);
  for (auto &c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// stderr is merged into stdout. A process killed by a signal gets status -1, and a popen failure
// returns an untouched RunResult.
RunResult run(const std::string &command) {
  RunResult r;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// env is put in front of the command as shell variable assignments.
RunResult openssl(const std::string &args, const std::string &env) {
  return run((env.empty() ? "" : env + " ") + "openssl " + args);
}

RunResult pkcs11_tool(const std::string &args) {
  return run("pkcs11-tool --module " + softgost::module_path() + " " + args);
}

// Uses the short length form below 128 and 0x81 or 0x82 long forms above it; for example, 200
// content bytes encode as tag, 0x81, 0xC8.
Bytes der(uint8_t tag, const Bytes &content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The string must have at least two arcs, because arcs[1] is read unconditionally. The first two
// arcs are combined as 40*a+b, and each arc is written base-128 big-endian; 643 becomes 0x85 0x03.
Bytes der_oid(const std::string &dotted) {
  std::vector<unsigned long> arcs;
  size_t pos = 0;
  while (pos < dotted.size()) {
    size_t dot = dotted.find('.', pos);
    if (dot == std::string::npos) dot = dotted.size();
    arcs.push_back(std::stoul(dotted.substr(pos, dot - pos)));
    pos = dot + 1;
  }
  Bytes body;
  auto put = [&](unsigned long v) {
    Bytes tmp;
    do {
      // Digits are prepended low-first, so only the first one added, which ends up last, lacks the
      // 0x80 continuation bit.
      tmp.insert(tmp.begin(), static_cast<uint8_t>((v & 0x7f) | (tmp.empty() ? 0 : 0x80)));
      v >>= 7;
    } while (v);
    body.insert(body.end(), tmp.begin(), tmp.end());
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return der(0x06, body);
}

// Builds SEQUENCE { SEQUENCE { algorithm OID, SEQUENCE { curve OID, second parameter OID } }, BIT
// STRING { 0 unused bits, OCTET STRING pub } }.
Bytes spki_gost2001(const std::string &curve_oid, const Bytes &pub) {
  Bytes alg = der(0x30, cat({der_oid("1.2.643.2.2.19"),
                             der(0x30, cat({der_oid(curve_oid), der_oid("1.2.643.2.2.30.1")}))}));
  Bytes key = der(0x03, cat({Bytes{0x00}, der(0x04, pub)}));
  return der(0x30, cat({alg, key}));
}

// Standard base64 with '=' padding; a final group of 2 bytes gives 3 characters and one '='. The
// body is wrapped at 64 characters per line.
std::string pem(const std::string &label, const Bytes &d) {
  static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < d.size(); i += 3) {
    uint32_t v =
        d[i] << 16 | (i + 1 < d.size() ? d[i + 1] << 8 : 0) | (i + 2 < d.size() ? d[i + 2] : 0);
    b64 += t[v >> 18 & 63];
    b64 += t[v >> 12 & 63];
    b64 += i + 1 < d.size() ? t[v >> 6 & 63] : '=';
    b64 += i + 2 < d.size() ? t[v & 63] : '=';
  }
  std::string out = "-----BEGIN " + label + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

// The bytes are copied, so the caller's buffer may go out of scope before data() is used.
Tmpl &Tmpl::add(CK_ATTRIBUTE_TYPE t, const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  entries_.push_back({t, Bytes(b, b + n), false});
  return *this;
}

// Adds an entry with a null pointer and length 0, for size queries.
Tmpl &Tmpl::null(CK_ATTRIBUTE_TYPE t) {
  entries_.push_back({t, Bytes(), true});
  return *this;
}

// Rebuilt on each call with pointers into entries_, so adding entries afterwards can leave the
// returned array dangling.
CK_ATTRIBUTE *Tmpl::data() {
  attrs_.clear();
  for (auto &e : entries_)
    attrs_.push_back({e.type, e.null ? nullptr : e.value.data(), e.value.size()});
  return attrs_.data();
}

Tmpl &Tmpl::flag(CK_ATTRIBUTE_TYPE t, bool v) {
  CK_BBOOL b = v ? CK_TRUE : CK_FALSE;
  return add(t, &b, sizeof b);
}

Tmpl &Tmpl::num(CK_ATTRIBUTE_TYPE t, CK_ULONG v) { return add(t, &v, sizeof v); }

// Needs a running test, since info is dereferenced. '/' is replaced so parameterised test names
// stay one path component. The base is TEST_WORK_DIR or /tmp.
std::string scratch_dir() {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  const char *base = getenv("TEST_WORK_DIR");
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (auto &c : name)
    if (c == '/') c = '_';
  std::string dir = std::string(base && *base ? base : "/tmp") + "/softgost/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The fatal asserts end SetUp early, so C_Initialize runs only once the token has been initialised
// in the new store.
void TokenTest::SetUp() {
  ASSERT_TRUE(module_.loaded()) << module_.error();
  std::string base = scratch_dir();
  dir_ = base + "/store";
  softgost::use_store(dir_);
  CK_RV rv;
  ASSERT_TRUE(softgost::init_token(0, "softgost test", kSoPin, kUserPin, &rv)) << std::hex << rv;
  ASSERT_EQ(CKR_OK, f()->C_Initialize(nullptr));
}

// Tests that finalise the module themselves clear finalize_ to skip this call.
void TokenTest::TearDown() {
  if (finalize_) f()->C_Finalize(nullptr);
}

CK_SESSION_HANDLE TokenTest::open(CK_SLOT_ID slot, bool rw) {
  CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
  CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
  EXPECT_EQ(CKR_OK, f()->C_OpenSession(slot, flags, nullptr, nullptr, &s));
  return s;
}

CK_SESSION_HANDLE TokenTest::user_session(CK_SLOT_ID slot) {
  CK_SESSION_HANDLE s = open(slot);
  // Login state is shared by all of the application's sessions, so a second user session gets
  // CKR_USER_ALREADY_LOGGED_IN.
  CK_RV rv = f()->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, strlen(kUserPin));
  EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << std::hex << rv;
  return s;
}

CK_OBJECT_HANDLE TokenTest::create(CK_SESSION_HANDLE s, Tmpl &t) {
  CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
  EXPECT_EQ(CKR_OK, f()->C_CreateObject(s, t.data(), t.size(), &o));
  return o;
}

// Reads results in batches of 16 until a short batch arrives; exactly 16 matches cost one extra
// call that returns 0.
std::vector<CK_OBJECT_HANDLE> TokenTest::find(CK_SESSION_HANDLE s, Tmpl &t) {
  std::vector<CK_OBJECT_HANDLE> out;
  EXPECT_EQ(CKR_OK, f()->C_FindObjectsInit(s, t.data(), t.size()));
  CK_OBJECT_HANDLE buf[16];
  CK_ULONG n = 0;
  do {
    EXPECT_EQ(CKR_OK, f()->C_FindObjects(s, buf, 16, &n));
    out.insert(out.end(), buf, buf + n);
  } while (n == 16);
  EXPECT_EQ(CKR_OK, f()->C_FindObjectsFinal(s));
  return out;
}

// Uses the two-call pattern: first a size query with a null buffer, then the fetch. If rv_out is
// given, failures are reported only through it, and any failure returns an empty vector.
Bytes TokenTest::attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
                      CK_RV *rv_out) {
  CK_ATTRIBUTE a = {type, nullptr, 0};
  CK_RV rv = f()->C_GetAttributeValue(s, o, &a, 1);
  Bytes v;
  if (rv == CKR_OK) {
    v.resize(a.ulValueLen);
    a.pValue = v.data();
    rv = f()->C_GetAttributeValue(s, o, &a, 1);
    v.resize(rv == CKR_OK ? a.ulValueLen : 0);
  }
  if (rv_out)
    *rv_out = rv;
  else
    EXPECT_EQ(CKR_OK, rv) << "attribute 0x" << std::hex << type;
  return v;
}

// Both templates get the same token flag, label, id and curve parameters. The handles are reset
// first, so a failed ASSERT leaves them invalid.
void TokenTest::key_pair(CK_SESSION_HANDLE s, const std::string &curve_oid, const std::string &id,
                         CK_OBJECT_HANDLE &pub, CK_OBJECT_HANDLE &priv) {
  Bytes params = der_oid(curve_oid);
  Tmpl pt, kt;
  for (Tmpl *t : {&pt, &kt})
    t->flag(CKA_TOKEN, true)
        .text(CKA_LABEL, id)
        .text(CKA_ID, id)
        .bytes(CKA_GOSTR3410_PARAMS, params);
  CK_MECHANISM m = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  pub = priv = CK_INVALID_HANDLE;
  ASSERT_EQ(CKR_OK,
            f()->C_GenerateKeyPair(s, &m, pt.data(), pt.size(), kt.data(), kt.size(), &pub, &priv));
}

// Generates a key with the given parameters, then overwrites CKA_VALUE so the test knows the key
// material.
CK_OBJECT_HANDLE TokenTest::secret_key(CK_SESSION_HANDLE s, const Bytes &value,
                                       const std::string &params_oid) {
  Tmpl t;
  t.bytes(CKA_GOST28147_PARAMS, der_oid(params_oid));
  CK_MECHANISM m = {CKM_GOST28147_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE k = CK_INVALID_HANDLE;
  EXPECT_EQ(CKR_OK, f()->C_GenerateKey(s, &m, t.data(), t.size(), &k));
  CK_ATTRIBUTE a = {CKA_VALUE, const_cast<uint8_t *>(value.data()), value.size()};
  EXPECT_EQ(CKR_OK, f()->C_SetAttributeValue(s, k, &a, 1));
  return k;
}

}  // namespace sgtest
