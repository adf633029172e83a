// PKCS#11 rules of the token: login and visibility, PINs, sessions and searches, attributes,
// templates, persistence across processes, bad input, and the test controls.
#include "token_fixture.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace sgtest;

namespace {

class SoftgostRules : public TokenTest {
 protected:
  CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE who, const std::string &pin) {
    return f()->C_Login(s, who, (CK_UTF8CHAR_PTR)pin.data(), pin.size());
  }

  CK_OBJECT_HANDLE data_object(CK_SESSION_HANDLE s, const std::string &label, bool token,
                               bool priv) {
    Tmpl t;
    t.num(CKA_CLASS, CKO_DATA)
        .flag(CKA_TOKEN, token)
        .flag(CKA_PRIVATE, priv)
        .text(CKA_LABEL, label)
        .text(CKA_VALUE, "value of " + label);
    return create(s, t);
  }

  std::vector<std::string> labels(CK_SESSION_HANDLE s, Tmpl &t) {
    std::vector<std::string> out;
    for (auto h : find(s, t)) {
      Bytes l = attr(s, h, CKA_LABEL);
      out.emplace_back(l.begin(), l.end());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> all_labels(CK_SESSION_HANDLE s) {
    Tmpl none;
    return labels(s, none);
  }
};

using Labels = std::vector<std::string>;

}  // namespace

// Private objects (token and session) exist for the session only while the user is logged in;
// the login belongs to all sessions of the process and ends with the last session.
TEST_F(SoftgostRules, PrivateObjectsNeedTheLogin) {
  CK_SESSION_HANDLE s = user_session();
  CK_OBJECT_HANDLE priv_token = data_object(s, "private token", true, true);
  data_object(s, "private session", false, true);
  data_object(s, "public token", true, false);
  CK_OBJECT_HANDLE pub, key;
  key_pair(s, "1.2.643.2.2.35.1", "key", pub, key);
  EXPECT_EQ((Labels{"key", "key", "private session", "private token", "public token"}),
            all_labels(s));

  CK_SESSION_HANDLE other = open(0, false);
  EXPECT_EQ(5u, all_labels(other).size()) << "the login holds for every session";

  ASSERT_EQ(CKR_OK, f()->C_Logout(s));
  // Private session objects are destroyed; private token objects hidden, their handles invalid.
  EXPECT_EQ((Labels{"key", "public token"}), all_labels(s));
  CK_ATTRIBUTE a = {CKA_LABEL, nullptr, 0};
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f()->C_GetAttributeValue(s, priv_token, &a, 1));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f()->C_DestroyObject(s, key));
  Tmpl t;
  t.num(CKA_CLASS, CKO_DATA).flag(CKA_PRIVATE, true);
  CK_OBJECT_HANDLE h;
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f()->C_CreateObject(s, t.data(), t.size(), &h));

  ASSERT_EQ(CKR_OK, login(s, CKU_USER, kUserPin));
  EXPECT_EQ((Labels{"key", "key", "private token", "public token"}), all_labels(s));
  ASSERT_EQ(CKR_OK, f()->C_CloseSession(s));
  ASSERT_EQ(CKR_OK, f()->C_CloseSession(other));
  CK_SESSION_HANDLE again = open();
  EXPECT_EQ((Labels{"key", "public token"}), all_labels(again)) << "last session ended the login";
}

TEST_F(SoftgostRules, LoginOutcomes) {
  CK_SESSION_HANDLE s = open();
  struct Step {
    const char *what;
    CK_USER_TYPE who;
    std::string pin;
    CK_RV rv;
  } steps[] = {
      {"wrong user PIN", CKU_USER, "00000000", CKR_PIN_INCORRECT},
      {"user PIN as SO PIN", CKU_SO, kUserPin, CKR_PIN_INCORRECT},
      {"empty PIN", CKU_USER, "", CKR_PIN_INCORRECT},
      {"unknown user type", 7, kUserPin, CKR_USER_TYPE_INVALID},
      {"user", CKU_USER, kUserPin, CKR_OK},
      {"user again", CKU_USER, kUserPin, CKR_USER_ALREADY_LOGGED_IN},
      {"SO while user", CKU_SO, kSoPin, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
  };
  for (auto &st : steps) EXPECT_EQ(st.rv, login(s, st.who, st.pin)) << st.what;
  ASSERT_EQ(CKR_OK, f()->C_Logout(s));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f()->C_Logout(s));

  CK_SESSION_HANDLE ro = open(0, false);
  EXPECT_EQ(CKR_SESSION_READ_ONLY_EXISTS, login(s, CKU_SO, kSoPin));
  f()->C_CloseSession(ro);
  ASSERT_EQ(CKR_OK, login(s, CKU_SO, kSoPin));
  CK_SESSION_HANDLE h;
  EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS,
            f()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
  CK_SESSION_INFO info;
  ASSERT_EQ(CKR_OK, f()->C_GetSessionInfo(s, &info));
  EXPECT_EQ(CKS_RW_SO_FUNCTIONS, info.state);
}

// PIN changes: the right PIN is needed, new PINs must fit the length range, the change persists,
// and no PIN is kept in the clear in the store.
TEST_F(SoftgostRules, PinChangesAndStorage) {
  CK_SESSION_HANDLE s = user_session();
  auto set_pin = [&](const std::string &old_pin, const std::string &new_pin) {
    return f()->C_SetPIN(s, (CK_UTF8CHAR_PTR)old_pin.data(), old_pin.size(),
                         (CK_UTF8CHAR_PTR)new_pin.data(), new_pin.size());
  };
  EXPECT_EQ(CKR_PIN_INCORRECT, set_pin("99999999", "11112222"));
  EXPECT_EQ(CKR_PIN_LEN_RANGE, set_pin(kUserPin, "123"));
  EXPECT_EQ(CKR_PIN_LEN_RANGE, set_pin(kUserPin, std::string(65, '1')));
  ASSERT_EQ(CKR_OK, set_pin(kUserPin, "11112222"));
  f()->C_Logout(s);
  EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_USER, kUserPin));
  EXPECT_EQ(CKR_OK, login(s, CKU_USER, "11112222"));
  f()->C_Logout(s);

  // The SO changes the SO PIN, and sets a new user PIN with C_InitPIN.
  ASSERT_EQ(CKR_OK, login(s, CKU_SO, kSoPin));
  ASSERT_EQ(CKR_OK, set_pin(kSoPin, "SOSOSOSO"));
  EXPECT_EQ(CKR_PIN_LEN_RANGE, f()->C_InitPIN(s, (CK_UTF8CHAR_PTR) "12", 2));
  ASSERT_EQ(CKR_OK, f()->C_InitPIN(s, (CK_UTF8CHAR_PTR) "44445555", 8));
  f()->C_Logout(s);
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f()->C_InitPIN(s, (CK_UTF8CHAR_PTR) "44445555", 8));

  // Another process sees the new PINs.
  RunResult r = pkcs11_tool("--slot 0 --login --pin 44445555 -O");
  EXPECT_EQ(0, r.status) << r.out;
  r = pkcs11_tool("--slot 0 --init-pin --login --login-type so --so-pin SOSOSOSO --pin 77778888");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(CKR_OK, login(s, CKU_USER, "77778888")) << "user PIN set by the other process";

  for (auto &entry : std::filesystem::directory_iterator(dir())) {
    Bytes content = read_bytes(entry.path());
    std::string text(content.begin(), content.end());
    for (const char *pin : {kUserPin, kSoPin, "11112222", "SOSOSOSO", "44445555"})
      EXPECT_EQ(std::string::npos, text.find(pin)) << pin << " in " << entry.path();
  }
}

// Sessions are independent: each has its own search, and operations of one do not touch the
// other; session objects are shared by the process and end with the session that made them.
TEST_F(SoftgostRules, SessionsAndSearchesAreIndependent) {
  CK_SESSION_HANDLE a = user_session(), b = open();
  for (int i = 0; i < 5; ++i) data_object(a, "obj" + std::to_string(i), true, false);
  CK_OBJECT_HANDLE mine = data_object(a, "session of a", false, false);

  Tmpl all, one;
  all.num(CKA_CLASS, CKO_DATA);
  one.text(CKA_LABEL, "obj3");
  ASSERT_EQ(CKR_OK, f()->C_FindObjectsInit(a, all.data(), all.size()));
  ASSERT_EQ(CKR_OK, f()->C_FindObjectsInit(b, one.data(), one.size()));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, f()->C_FindObjectsInit(a, all.data(), all.size()));
  CK_OBJECT_HANDLE ha[10], hb[10];
  CK_ULONG na = 0, nb = 0;
  ASSERT_EQ(CKR_OK, f()->C_FindObjects(a, ha, 2, &na));
  ASSERT_EQ(CKR_OK, f()->C_FindObjects(b, hb, 10, &nb));
  EXPECT_EQ(2u, na);
  EXPECT_EQ(1u, nb);
  ASSERT_EQ(CKR_OK, f()->C_FindObjectsFinal(b));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f()->C_FindObjects(b, hb, 10, &nb));
  CK_ULONG rest = 0;
  ASSERT_EQ(CKR_OK, f()->C_FindObjects(a, ha + 2, 8, &rest));
  EXPECT_EQ(4u, rest) << "search of a continues after b ended its own";
  ASSERT_EQ(CKR_OK, f()->C_FindObjectsFinal(a));

  // A digest in one session, a search in the other.
  CK_MECHANISM m = {CKM_GOSTR3411, nullptr, 0};
  ASSERT_EQ(CKR_OK, f()->C_DigestInit(b, &m));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f()->C_DigestUpdate(a, (CK_BYTE_PTR) "x", 1));
  EXPECT_EQ(CKR_OK, f()->C_DigestUpdate(b, (CK_BYTE_PTR) "x", 1));

  // The session object of a is visible in b, and gone once a closes.
  EXPECT_FALSE(attr(b, mine, CKA_LABEL).empty());
  ASSERT_EQ(CKR_OK, f()->C_CloseSession(a));
  CK_ATTRIBUTE at = {CKA_LABEL, nullptr, 0};
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f()->C_GetAttributeValue(b, mine, &at, 1));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_FindObjectsInit(a, all.data(), all.size()));
}

// C_GetAttributeValue: length queries, short buffers, unknown and sensitive attributes; every
// entry of the template is answered even when another one fails.
TEST_F(SoftgostRules, AttributeReads) {
  CK_SESSION_HANDLE s = user_session();
  CK_OBJECT_HANDLE pub, priv;
  key_pair(s, "1.2.643.2.2.35.1", "read", pub, priv);
  const CK_ATTRIBUTE_TYPE vendor = CKA_VENDOR_DEFINED | 0x42;
  Tmpl t;
  t.num(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "twelve bytes").text(vendor, "vendor value");
  CK_OBJECT_HANDLE o = create(s, t);

  uint8_t small[4], big[64];
  CK_ATTRIBUTE q[] = {{CKA_LABEL, nullptr, 0},
                      {CKA_LABEL, small, sizeof small},
                      {CKA_MODULUS, big, sizeof big},
                      {vendor, big, sizeof big}};
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f()->C_GetAttributeValue(s, o, q, 4));
  EXPECT_EQ(12u, q[0].ulValueLen);
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, q[1].ulValueLen);
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, q[2].ulValueLen);
  EXPECT_EQ("vendor value", std::string(reinterpret_cast<char *>(big), q[3].ulValueLen));

  CK_ATTRIBUTE unknown = {CKA_MODULUS, nullptr, 0};
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, f()->C_GetAttributeValue(s, o, &unknown, 1));

  // The private value stays in the token; its parameters and the public value do not.
  CK_ATTRIBUTE secret[] = {{CKA_VALUE, big, sizeof big}, {CKA_GOSTR3410_PARAMS, small, 0}};
  EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, f()->C_GetAttributeValue(s, priv, secret, 2));
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, secret[0].ulValueLen);
  EXPECT_EQ(64u, attr(s, pub, CKA_VALUE).size());
  EXPECT_EQ(to_hex(der_oid("1.2.643.2.2.30.1")), to_hex(attr(s, priv, CKA_GOSTR3411_PARAMS)));
  Tmpl by_value;
  by_value.bytes(CKA_VALUE, Bytes(32));
  EXPECT_TRUE(find(s, by_value).empty());
}

// C_SetAttributeValue follows the object's rules; what it refuses leaves the object unchanged.
TEST_F(SoftgostRules, AttributeChanges) {
  CK_SESSION_HANDLE s = user_session();
  CK_OBJECT_HANDLE pub, priv;
  key_pair(s, "1.2.643.2.2.35.1", "set", pub, priv);
  CK_OBJECT_HANDLE sk = secret_key(s, pattern(32, 1));
  Tmpl fixed;
  fixed.num(CKA_CLASS, CKO_DATA).flag(CKA_MODIFIABLE, false).text(CKA_LABEL, "fixed");
  CK_OBJECT_HANDLE ro = create(s, fixed);
  Tmpl locked;
  locked.flag(CKA_SENSITIVE, true).flag(CKA_EXTRACTABLE, false);
  CK_MECHANISM gen = {CKM_GOST28147_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE lk;
  ASSERT_EQ(CKR_OK, f()->C_GenerateKey(s, &gen, locked.data(), locked.size(), &lk));

  struct Case {
    const char *what;
    CK_OBJECT_HANDLE obj;
    Tmpl change;
    CK_RV rv;
  };
  std::vector<Case> cases;
  auto add = [&](const char *what, CK_OBJECT_HANDLE o, CK_RV rv) -> Tmpl & {
    cases.push_back({what, o, Tmpl(), rv});
    return cases.back().change;
  };
  add("label and ID of a key", priv, CKR_OK).text(CKA_LABEL, "renamed").text(CKA_ID, "new id");
  add("value of a secret key", sk, CKR_OK).bytes(CKA_VALUE, pattern(32, 2));
  add("secret key value of 31 bytes", sk, CKR_ATTRIBUTE_VALUE_INVALID).bytes(CKA_VALUE, Bytes(31));
  add("value of a private key", priv, CKR_ATTRIBUTE_READ_ONLY).bytes(CKA_VALUE, Bytes(32, 1));
  add("class", sk, CKR_ATTRIBUTE_READ_ONLY).num(CKA_CLASS, CKO_DATA);
  add("parameter set", pub, CKR_ATTRIBUTE_READ_ONLY)
      .bytes(CKA_GOSTR3410_PARAMS, der_oid("1.2.643.2.2.35.2"));
  add("sensitive back off", lk, CKR_ATTRIBUTE_READ_ONLY).flag(CKA_SENSITIVE, false);
  add("extractable back on", lk, CKR_ATTRIBUTE_READ_ONLY).flag(CKA_EXTRACTABLE, true);
  add("sensitive on", sk, CKR_OK).flag(CKA_SENSITIVE, true);
  add("label of an unmodifiable object", ro, CKR_ATTRIBUTE_READ_ONLY).text(CKA_LABEL, "x");
  add("boolean of two bytes", sk, CKR_ATTRIBUTE_VALUE_INVALID).text(CKA_ENCRYPT, "no");
  add("partly refused", pub, CKR_ATTRIBUTE_READ_ONLY).text(CKA_LABEL, "half").num(CKA_KEY_TYPE, 0);
  for (auto &c : cases)
    EXPECT_EQ(c.rv, f()->C_SetAttributeValue(s, c.obj, c.change.data(), c.change.size())) << c.what;

  EXPECT_EQ("renamed", [&] {
    Bytes b = attr(s, priv, CKA_LABEL);
    return std::string(b.begin(), b.end());
  }());
  EXPECT_EQ("set", [&] {
    Bytes b = attr(s, pub, CKA_LABEL);
    return std::string(b.begin(), b.end());
  }());
  CK_RV rv;
  attr(s, sk, CKA_VALUE, &rv);
  EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, rv) << "switched to sensitive";
  // The new value of the secret key is the one the cipher uses (checked through a MAC).
  CK_OBJECT_HANDLE same = secret_key(s, pattern(32, 2));
  CK_MECHANISM mac = {CKM_GOST28147_MAC, nullptr, 0};
  Bytes m1(4), m2(4);
  CK_ULONG n = 4;
  ASSERT_EQ(CKR_OK, f()->C_SignInit(s, &mac, sk));
  ASSERT_EQ(CKR_OK, f()->C_Sign(s, (CK_BYTE_PTR) "data", 4, m1.data(), &n));
  ASSERT_EQ(CKR_OK, f()->C_SignInit(s, &mac, same));
  ASSERT_EQ(CKR_OK, f()->C_Sign(s, (CK_BYTE_PTR) "data", 4, m2.data(), &n));
  EXPECT_EQ(to_hex(m2), to_hex(m1));
}

// C_CreateObject checks templates per class.
TEST_F(SoftgostRules, CreateObjectTemplates) {
  CK_SESSION_HANDLE s = user_session();
  CK_SESSION_HANDLE ro = open(0, false);
  std::string cert_file = dir() + "/../cert.der";
  RunResult made =
      openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir() +
              "/../cert.key -subj /CN=softgost -days 1 -outform DER -out " + cert_file);
  ASSERT_EQ(0, made.status) << made.out;
  Bytes cert = read_bytes(cert_file);
  ASSERT_FALSE(cert.empty());
  Bytes curve = der_oid("1.2.643.2.2.35.1");
  Bytes q =
      unhex("8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3");  // test curve
  struct Case {
    const char *what;
    CK_SESSION_HANDLE session;
    Tmpl t;
    CK_RV rv;
  };
  std::vector<Case> cases;
  auto add = [&](const char *what, CK_RV rv, CK_SESSION_HANDLE session = 0) -> Tmpl & {
    cases.push_back({what, session ? session : s, Tmpl(), rv});
    return cases.back().t;
  };
  auto key = [&](Tmpl &t, CK_OBJECT_CLASS cls) -> Tmpl & {
    return t.num(CKA_CLASS, cls).num(CKA_KEY_TYPE, CKK_GOSTR3410);
  };
  add("no class", CKR_TEMPLATE_INCOMPLETE).text(CKA_LABEL, "x");
  add("unsupported class", CKR_ATTRIBUTE_VALUE_INVALID).num(CKA_CLASS, CKO_DOMAIN_PARAMETERS);
  add("class of 3 bytes", CKR_ATTRIBUTE_VALUE_INVALID).text(CKA_CLASS, "abc");
  add("token-set attribute", CKR_ATTRIBUTE_READ_ONLY)
      .num(CKA_CLASS, CKO_DATA)
      .flag(CKA_LOCAL, true);
  add("token object in a R/O session", CKR_SESSION_READ_ONLY, ro)
      .num(CKA_CLASS, CKO_DATA)
      .flag(CKA_TOKEN, true);
  add("session object in a R/O session", CKR_OK, ro).num(CKA_CLASS, CKO_DATA);
  add("key without key type", CKR_TEMPLATE_INCOMPLETE).num(CKA_CLASS, CKO_PUBLIC_KEY);
  key(add("public key without parameters", CKR_TEMPLATE_INCOMPLETE), CKO_PUBLIC_KEY)
      .bytes(CKA_VALUE, Bytes(64, 1));
  key(add("unknown curve", CKR_DOMAIN_PARAMS_INVALID), CKO_PUBLIC_KEY)
      .bytes(CKA_VALUE, Bytes(64, 1))
      .bytes(CKA_GOSTR3410_PARAMS, der_oid("1.2.643.2.2.35.9"));
  key(add("public value of 63 bytes", CKR_ATTRIBUTE_VALUE_INVALID), CKO_PUBLIC_KEY)
      .bytes(CKA_VALUE, Bytes(63, 1))
      .bytes(CKA_GOSTR3410_PARAMS, curve);
  key(add("private key without value", CKR_TEMPLATE_INCOMPLETE), CKO_PRIVATE_KEY)
      .bytes(CKA_GOSTR3410_PARAMS, curve);
  key(add("private key of zero", CKR_ATTRIBUTE_VALUE_INVALID), CKO_PRIVATE_KEY)
      .bytes(CKA_VALUE, Bytes(32, 0))
      .bytes(CKA_GOSTR3410_PARAMS, curve);
  key(add("private key equal to the group order", CKR_ATTRIBUTE_VALUE_INVALID), CKO_PRIVATE_KEY)
      .bytes(CKA_VALUE, reversed(q))
      .bytes(CKA_GOSTR3410_PARAMS, der_oid("1.2.643.2.2.35.0"));
  add("GOST 28147-89 key of 16 bytes", CKR_ATTRIBUTE_VALUE_INVALID)
      .num(CKA_CLASS, CKO_SECRET_KEY)
      .num(CKA_KEY_TYPE, CKK_GOST28147)
      .bytes(CKA_VALUE, Bytes(16));
  add("unknown cipher parameter set", CKR_ATTRIBUTE_VALUE_INVALID)
      .num(CKA_CLASS, CKO_SECRET_KEY)
      .num(CKA_KEY_TYPE, CKK_GOST28147)
      .bytes(CKA_VALUE, Bytes(32))
      .bytes(CKA_GOST28147_PARAMS, der_oid("1.2.643.2.2.31.99"));
  add("generic secret", CKR_OK)
      .num(CKA_CLASS, CKO_SECRET_KEY)
      .num(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
      .bytes(CKA_VALUE, Bytes(20, 7));
  add("certificate without value", CKR_TEMPLATE_INCOMPLETE).num(CKA_CLASS, CKO_CERTIFICATE);
  add("certificate of another type", CKR_ATTRIBUTE_VALUE_INVALID)
      .num(CKA_CLASS, CKO_CERTIFICATE)
      .num(CKA_CERTIFICATE_TYPE, CKC_WTLS)
      .bytes(CKA_VALUE, cert);
  add("empty label given as NULL", CKR_OK).num(CKA_CLASS, CKO_DATA).null(CKA_LABEL);
  for (auto &c : cases) {
    CK_OBJECT_HANDLE h;
    EXPECT_EQ(c.rv, f()->C_CreateObject(c.session, c.t.data(), c.t.size(), &h)) << c.what;
  }
  CK_ATTRIBUTE bad_ptr = {CKA_LABEL, nullptr, 5};
  CK_OBJECT_HANDLE h;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, f()->C_CreateObject(s, &bad_ptr, 1, &h));

  // A certificate without CKA_CERTIFICATE_TYPE, stored the way the engine stores them, is taken
  // as X.509, and its subject comes from the DER.
  Tmpl c;
  c.num(CKA_CLASS, CKO_CERTIFICATE)
      .text(CKA_ID, "cert")
      .bytes(CKA_VALUE, cert)
      .flag(CKA_TOKEN, true)
      .flag(CKA_PRIVATE, false);
  CK_OBJECT_HANDLE co = create(s, c);
  EXPECT_EQ(to_hex(Bytes(sizeof(CK_ULONG), 0)), to_hex(attr(s, co, CKA_CERTIFICATE_TYPE)));
  Bytes subject = attr(s, co, CKA_SUBJECT);
  EXPECT_NE(std::string::npos, std::string(subject.begin(), subject.end()).find("softgost"));
  EXPECT_FALSE(attr(s, co, CKA_SERIAL_NUMBER).empty());
}

// Key-pair templates: the parameter set may come in either template; conflicts are refused.
TEST_F(SoftgostRules, KeyPairTemplates) {
  CK_SESSION_HANDLE s = user_session();
  Bytes a = der_oid("1.2.643.2.2.35.1"), b = der_oid("1.2.643.2.2.35.2");
  struct Case {
    const char *what;
    Tmpl pub, priv;
    CK_RV rv;
  };
  std::vector<Case> cases(6);
  cases[0].what = "parameters in the private template only";
  cases[0].priv.bytes(CKA_GOSTR3410_PARAMS, b);
  cases[0].rv = CKR_OK;
  cases[1].what = "the engine's template: label given as NULL, ID, parameters in both";
  for (Tmpl *t : {&cases[1].pub, &cases[1].priv})
    t->flag(CKA_TOKEN, true).null(CKA_LABEL).text(CKA_ID, "k").bytes(CKA_GOSTR3410_PARAMS, a);
  cases[1].rv = CKR_OK;
  cases[2].what = "different parameter sets";
  cases[2].pub.bytes(CKA_GOSTR3410_PARAMS, a);
  cases[2].priv.bytes(CKA_GOSTR3410_PARAMS, b);
  cases[2].rv = CKR_TEMPLATE_INCONSISTENT;
  cases[3].what = "no parameters";
  cases[3].rv = CKR_TEMPLATE_INCOMPLETE;
  cases[4].what = "parameter set of the cipher";
  cases[4].pub.bytes(CKA_GOSTR3410_PARAMS, der_oid("1.2.643.2.2.31.1"));
  cases[4].rv = CKR_DOMAIN_PARAMS_INVALID;
  cases[5].what = "a value in the template";
  cases[5].pub.bytes(CKA_GOSTR3410_PARAMS, a).bytes(CKA_VALUE, Bytes(64));
  cases[5].rv = CKR_ATTRIBUTE_READ_ONLY;
  CK_MECHANISM m = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  for (auto &c : cases) {
    CK_OBJECT_HANDLE hp = 0, hk = 0;
    EXPECT_EQ(c.rv, f()->C_GenerateKeyPair(s, &m, c.pub.data(), c.pub.size(), c.priv.data(),
                                           c.priv.size(), &hp, &hk))
        << c.what;
    if (c.rv != CKR_OK) continue;
    EXPECT_EQ(to_hex(attr(s, hp, CKA_GOSTR3410_PARAMS)), to_hex(attr(s, hk, CKA_GOSTR3410_PARAMS)));
    Bytes priv_flag = attr(s, hk, CKA_PRIVATE);
    EXPECT_EQ(to_hex(Bytes{CK_TRUE}), to_hex(priv_flag)) << "private keys are private by default";
  }
  // Without the user login no private key can be made.
  f()->C_Logout(s);
  CK_OBJECT_HANDLE hp, hk;
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN,
            f()->C_GenerateKeyPair(s, &m, cases[0].pub.data(), cases[0].pub.size(),
                                   cases[0].priv.data(), cases[0].priv.size(), &hp, &hk));
}

// Token objects outlive the process: another process (OpenSC's pkcs11-tool) sees them, and what it
// writes or deletes this process sees at its next search, without a new C_Initialize.
TEST_F(SoftgostRules, TokenObjectsAreSharedWithOtherProcesses) {
  CK_SESSION_HANDLE s = user_session();
  data_object(s, "from parent", true, false);
  data_object(s, "parent session only", false, false);
  CK_OBJECT_HANDLE pub, priv;
  key_pair(s, "1.2.643.2.2.35.1", "parent key", pub, priv);

  RunResult r = pkcs11_tool("--slot 0 --login --pin " + std::string(kUserPin) + " -O");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("from parent")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Private Key Object; GOSTR3410")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("parent session only")) << r.out;

  std::string file = dir() + "/../child.bin";
  write_file(file, Bytes{'c', 'h', 'i', 'l', 'd'});
  r = pkcs11_tool("--slot 0 --login --pin " + std::string(kUserPin) + " --write-object " + file +
                  " --type data --label from-child");
  ASSERT_EQ(0, r.status) << r.out;
  Tmpl t;
  t.text(CKA_LABEL, "from-child");
  auto found = find(s, t);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ("child", [&] {
    Bytes b = attr(s, found[0], CKA_VALUE);
    return std::string(b.begin(), b.end());
  }());

  r = pkcs11_tool("--slot 0 --login --pin " + std::string(kUserPin) +
                  " --delete-object --type privkey --label 'parent key'");
  ASSERT_EQ(0, r.status) << r.out;
  CK_MECHANISM m = {CKM_GOSTR3410, nullptr, 0};
  EXPECT_EQ(CKR_KEY_HANDLE_INVALID, f()->C_SignInit(s, &m, priv));
  Tmpl keys;
  keys.num(CKA_CLASS, CKO_PRIVATE_KEY);
  EXPECT_TRUE(find(s, keys).empty());
}

// Several processes adding token objects at the same time lose none of them (each change is a
// read-modify-write of the token file under the store lock).
TEST_F(SoftgostRules, ConcurrentWritersLoseNothing) {
  CK_SESSION_HANDLE s = user_session();
  std::string file = dir() + "/../payload.bin";
  write_file(file, pattern(100, 1));
  std::string cmd;
  Labels want = {"after the others", "in-process writer"};
  for (int i = 0; i < 12; ++i) {
    cmd += "pkcs11-tool --module " + softgost::module_path() + " --slot 0 --login --pin " +
           kUserPin + " --write-object " + file + " --type data --label writer" +
           std::to_string(i) + " >/dev/null & ";
    want.push_back("writer" + std::to_string(i));
  }
  std::sort(want.begin(), want.end());
  data_object(s, "in-process writer", true, false);
  RunResult r = run(cmd + "wait");
  ASSERT_EQ(0, r.status) << r.out;
  data_object(s, "after the others", true, false);
  EXPECT_EQ(want, all_labels(s));
}

// A child made by fork must call C_Initialize before using the module; then it sees the token
// objects, not the parent's sessions or login.
TEST_F(SoftgostRules, ForkedChildStartsAfresh) {
  CK_SESSION_HANDLE s = user_session();
  data_object(s, "before fork", true, false);
  pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    int code = 0;
    CK_ULONG n = 0;
    CK_SESSION_INFO info;
    if (f()->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED) code |= 1;
    if (f()->C_Initialize(nullptr) != CKR_OK) code |= 2;
    if (f()->C_GetSessionInfo(s, &info) != CKR_SESSION_HANDLE_INVALID) code |= 4;
    CK_SESSION_HANDLE cs;
    if (f()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &cs) != CKR_OK) code |= 8;
    Tmpl t;
    t.text(CKA_LABEL, "before fork");
    CK_OBJECT_HANDLE o;
    if (f()->C_FindObjectsInit(cs, t.data(), t.size()) != CKR_OK ||
        f()->C_FindObjects(cs, &o, 1, &n) != CKR_OK || n != 1)
      code |= 16;
    if (f()->C_GetSessionInfo(cs, &info) != CKR_OK || info.state != CKS_RO_PUBLIC_SESSION)
      code |= 32;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // The parent goes on as before.
  CK_SESSION_INFO info;
  ASSERT_EQ(CKR_OK, f()->C_GetSessionInfo(s, &info));
  EXPECT_EQ(CKS_RW_USER_FUNCTIONS, info.state);
}

// The module follows SOFTGOST_DIR while it stays initialised: a new store brings new tokens, and
// the sessions of the old one are gone; back on the old store its tokens are as they were.
TEST_F(SoftgostRules, StoreFollowsTheEnvironment) {
  CK_SESSION_HANDLE s = user_session();
  data_object(s, "first store", true, false);
  std::string first = dir(), second = dir() + "-second";
  softgost::use_store(second);
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(0, &ti));
  EXPECT_FALSE(ti.flags & CKF_TOKEN_INITIALIZED);
  CK_SESSION_INFO info;
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_GetSessionInfo(s, &info));
  setenv("SOFTGOST_DIR", first.c_str(), 1);
  s = open();
  EXPECT_EQ(Labels{"first store"}, all_labels(s));
}

// A store emptied in place (the same folder, as use_store does with the folder in use) is read
// again at the next call that starts work on a slot: its tokens are new ones.
TEST_F(SoftgostRules, StoreEmptiedInPlaceIsReadAgain) {
  CK_SESSION_HANDLE s = user_session();
  data_object(s, "old store", true, false);
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(0, &ti));
  ASSERT_TRUE(ti.flags & CKF_TOKEN_INITIALIZED);
  softgost::use_store(dir());
  ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(0, &ti));
  EXPECT_FALSE(ti.flags & CKF_TOKEN_INITIALIZED);
  CK_SESSION_HANDLE other;
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED,
            f()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other));
}

// C_InitToken: the label as given, the SO PIN needed again, no open sessions, objects wiped.
TEST_F(SoftgostRules, InitToken) {
  CK_SESSION_HANDLE s = user_session();
  data_object(s, "old", true, false);
  CK_UTF8CHAR label[32];
  memset(label, 0, sizeof label);
  memcpy(label, "zero padded", 11);
  EXPECT_EQ(CKR_SESSION_EXISTS, f()->C_InitToken(0, (CK_UTF8CHAR_PTR)kSoPin, 8, label));
  f()->C_CloseAllSessions(0);
  EXPECT_EQ(CKR_PIN_INCORRECT, f()->C_InitToken(0, (CK_UTF8CHAR_PTR) "wrongpin", 8, label));
  ASSERT_EQ(CKR_OK, f()->C_InitToken(0, (CK_UTF8CHAR_PTR)kSoPin, 8, label));
  CK_TOKEN_INFO info;
  ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(0, &info));
  EXPECT_EQ(0, memcmp(info.label, label, 32));
  EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);
  EXPECT_FALSE(info.flags & CKF_USER_PIN_INITIALIZED);
  s = open();
  EXPECT_EQ(CKR_USER_PIN_NOT_INITIALIZED, login(s, CKU_USER, kUserPin));
  EXPECT_TRUE(all_labels(s).empty());

  // A new token: any SO PIN of the right length; the label blank-padded by the helper.
  CK_RV rv;
  EXPECT_FALSE(softgost::init_token(2, "x", "123", kUserPin, &rv));
  EXPECT_EQ(CKR_PIN_LEN_RANGE, rv);
  ASSERT_TRUE(softgost::init_token(2, "second", "55556666", kUserPin));
  ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(2, &info));
  EXPECT_EQ(std::string("second") + std::string(26, ' '),
            std::string(reinterpret_cast<char *>(info.label), 32));
  EXPECT_EQ(CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_RNG,
            info.flags);
  ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(3, &info));
  EXPECT_FALSE(info.flags & CKF_TOKEN_INITIALIZED);
}

// The user PIN's retry counter: ten wrong tries in a row (at C_Login or C_SetPIN, in any
// process) lock it, the token flags tell how far it is, a right PIN starts the count again, and
// only the SO unlocks it (C_InitPIN, objects kept; or C_InitToken, objects wiped).
TEST_F(SoftgostRules, UserPinRetryCounter) {
  CK_SESSION_HANDLE s = user_session();
  data_object(s, "private", true, true);
  ASSERT_EQ(CKR_OK, f()->C_Logout(s));
  auto user_flags = [&] {
    CK_TOKEN_INFO info;
    EXPECT_EQ(CKR_OK, f()->C_GetTokenInfo(0, &info));
    return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
  };
  auto set_pin = [&](const std::string &old_pin, const std::string &new_pin) {
    return f()->C_SetPIN(s, (CK_UTF8CHAR_PTR)old_pin.data(), old_pin.size(),
                         (CK_UTF8CHAR_PTR)new_pin.data(), new_pin.size());
  };

  EXPECT_EQ(0u, user_flags());
  EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_USER, "00000000"));
  EXPECT_EQ(CKF_USER_PIN_COUNT_LOW, user_flags());
  EXPECT_EQ(CKR_OK, login(s, CKU_USER, kUserPin));
  EXPECT_EQ(0u, user_flags()) << "a right PIN starts the count again";
  ASSERT_EQ(CKR_OK, f()->C_Logout(s));

  // Eight wrong tries here, one by C_SetPIN, one more in another process.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_USER, "00000000")) << i;
  EXPECT_EQ(CKR_PIN_INCORRECT, set_pin("00000000", "11112222"));
  EXPECT_EQ(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, user_flags());
  RunResult r = pkcs11_tool("--slot 0 --login --pin 00000000 -O");
  EXPECT_NE(0, r.status) << r.out;
  EXPECT_EQ(CKF_USER_PIN_LOCKED, user_flags());
  EXPECT_EQ(CKR_PIN_LOCKED, login(s, CKU_USER, kUserPin)) << "the right PIN no longer opens it";
  EXPECT_EQ(CKR_PIN_LOCKED, set_pin(kUserPin, "11112222"));
  r = pkcs11_tool("-L");
  EXPECT_NE(std::string::npos, r.out.find("user PIN locked")) << r.out;

  // The SO logs in as usual and sets a new user PIN: the token objects stay.
  ASSERT_EQ(CKR_OK, login(s, CKU_SO, kSoPin));
  ASSERT_EQ(CKR_OK, f()->C_InitPIN(s, (CK_UTF8CHAR_PTR) "44445555", 8));
  ASSERT_EQ(CKR_OK, f()->C_Logout(s));
  EXPECT_EQ(0u, user_flags());
  ASSERT_EQ(CKR_OK, login(s, CKU_USER, "44445555"));
  EXPECT_EQ(Labels{"private"}, all_labels(s));
  ASSERT_EQ(CKR_OK, f()->C_Logout(s));

  // Locked again, C_InitToken by the SO starts a fresh token without a count.
  for (int i = 0; i < 10; ++i) login(s, CKU_USER, "00000000");
  EXPECT_EQ(CKF_USER_PIN_LOCKED, user_flags());
  f()->C_CloseAllSessions(0);
  CK_UTF8CHAR label[32];
  memset(label, ' ', sizeof label);
  ASSERT_EQ(CKR_OK, f()->C_InitToken(0, (CK_UTF8CHAR_PTR)kSoPin, 8, label));
  EXPECT_EQ(0u, user_flags());
}

// A token that was never initialised opens no session (hardware tokens refuse them the same
// way); C_InitToken needs none. The C_OpenSession control fails every session of the store.
TEST_F(SoftgostRules, SessionsNeedAnInitialisedToken) {
  CK_SESSION_HANDLE h;
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED,
            f()->C_OpenSession(3, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
  ASSERT_TRUE(softgost::init_token(3, "now initialised", "55556666", kUserPin));
  ASSERT_EQ(CKR_OK, f()->C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
  ASSERT_TRUE(softgost::fail_call("C_OpenSession", CKR_DEVICE_MEMORY));
  EXPECT_EQ(CKR_DEVICE_MEMORY, f()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
  ASSERT_TRUE(softgost::reset_controls());
  EXPECT_EQ(CKR_OK, f()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
}

// Output-length rules of the result-producing calls: a NULL buffer or a short one keep the
// operation active; the result comes with the next call.
TEST_F(SoftgostRules, OutputLengthRules) {
  CK_SESSION_HANDLE s = user_session();
  CK_OBJECT_HANDLE pub, priv;
  key_pair(s, "1.2.643.2.2.35.1", "len", pub, priv);
  Bytes digest(32, 5), sig(64);
  CK_MECHANISM m = {CKM_GOSTR3410, nullptr, 0};
  ASSERT_EQ(CKR_OK, f()->C_SignInit(s, &m, priv));
  CK_ULONG n = 0;
  EXPECT_EQ(CKR_OK, f()->C_Sign(s, digest.data(), 32, nullptr, &n));
  EXPECT_EQ(64u, n);
  n = 63;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f()->C_Sign(s, digest.data(), 32, sig.data(), &n));
  EXPECT_EQ(64u, n);
  EXPECT_EQ(CKR_OK, f()->C_Sign(s, digest.data(), 32, sig.data(), &n));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f()->C_Sign(s, digest.data(), 32, sig.data(), &n));
  ASSERT_EQ(CKR_OK, f()->C_VerifyInit(s, &m, pub));
  EXPECT_EQ(CKR_OK, f()->C_Verify(s, digest.data(), 32, sig.data(), 64));

  CK_MECHANISM h = {CKM_GOSTR3411, nullptr, 0};
  ASSERT_EQ(CKR_OK, f()->C_DigestInit(s, &h));
  ASSERT_EQ(CKR_OK, f()->C_DigestUpdate(s, (CK_BYTE_PTR) "abc", 3));
  Bytes out(32);
  n = 31;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f()->C_DigestFinal(s, out.data(), &n));
  n = 32;
  EXPECT_EQ(CKR_OK, f()->C_DigestFinal(s, out.data(), &n));
  EXPECT_EQ("b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c", to_hex(out));
}

// Bad input to any call gives a PKCS#11 code, never a crash.
TEST_F(SoftgostRules, BadInputGivesCodes) {
  CK_SESSION_HANDLE s = user_session();
  CK_FUNCTION_LIST *F = f();
  CK_ULONG n = 0;
  CK_SLOT_INFO si;
  CK_TOKEN_INFO ti;
  CK_SESSION_HANDLE h;
  CK_OBJECT_HANDLE o;
  CK_MECHANISM digest = {CKM_GOSTR3411, nullptr, 0};
  CK_MECHANISM bad_param = {CKM_GOSTR3411, nullptr, 9};
  CK_MECHANISM_INFO mi;
  CK_ATTRIBUTE a = {CKA_LABEL, nullptr, 0};
  uint8_t buf[64];
  struct Case {
    const char *what;
    CK_RV got, want;
  } cases[] = {
      {"slot list without count", F->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD},
      {"slot info of slot 4", F->C_GetSlotInfo(4, &si), CKR_SLOT_ID_INVALID},
      {"slot info without output", F->C_GetSlotInfo(0, nullptr), CKR_ARGUMENTS_BAD},
      {"token info of a huge slot", F->C_GetTokenInfo(~0UL, &ti), CKR_SLOT_ID_INVALID},
      {"mechanism info of RSA", F->C_GetMechanismInfo(0, CKM_RSA_PKCS, &mi), CKR_MECHANISM_INVALID},
      {"session without output", F->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr),
       CKR_ARGUMENTS_BAD},
      {"parallel session", F->C_OpenSession(0, 0, nullptr, nullptr, &h),
       CKR_SESSION_PARALLEL_NOT_SUPPORTED},
      {"unknown session", F->C_Login(0xbad, CKU_USER, (CK_UTF8CHAR_PTR) "1", 1),
       CKR_SESSION_HANDLE_INVALID},
      {"PIN pointer NULL with a length", F->C_Login(s, CKU_USER, nullptr, 8), CKR_ARGUMENTS_BAD},
      {"find without init", F->C_FindObjects(s, &o, 1, &n), CKR_OPERATION_NOT_INITIALIZED},
      {"sign without init", F->C_SignFinal(s, buf, &n), CKR_OPERATION_NOT_INITIALIZED},
      {"digest init without mechanism", F->C_DigestInit(s, nullptr), CKR_ARGUMENTS_BAD},
      {"parameter pointer NULL with a length", F->C_DigestInit(s, &bad_param),
       CKR_MECHANISM_PARAM_INVALID},
      {"attribute of an unknown object", F->C_GetAttributeValue(s, 0x7777, &a, 1),
       CKR_OBJECT_HANDLE_INVALID},
      {"attributes without template", F->C_GetAttributeValue(s, 0x7777, nullptr, 1),
       CKR_OBJECT_HANDLE_INVALID},
      {"destroy unknown object", F->C_DestroyObject(s, 0), CKR_OBJECT_HANDLE_INVALID},
      {"create without template", F->C_CreateObject(s, nullptr, 2, &o), CKR_ARGUMENTS_BAD},
      {"random without buffer", F->C_GenerateRandom(s, nullptr, 16), CKR_ARGUMENTS_BAD},
      {"random", F->C_GenerateRandom(s, buf, sizeof buf), CKR_OK},
      {"seed", F->C_SeedRandom(s, buf, 8), CKR_OK},
      {"wait with reserved pointer", F->C_WaitForSlotEvent(CKF_DONT_BLOCK, &n, buf),
       CKR_ARGUMENTS_BAD},
      {"unsupported function", F->C_CopyObject(s, 1, nullptr, 0, &o), CKR_FUNCTION_NOT_SUPPORTED},
      {"initialize twice", F->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED},
      {"digest init", F->C_DigestInit(s, &digest), CKR_OK},
      {"digest without length pointer", F->C_Digest(s, buf, 1, buf, nullptr), CKR_ARGUMENTS_BAD},
      {"digest ended by the bad call", F->C_DigestUpdate(s, buf, 1), CKR_OPERATION_NOT_INITIALIZED},
      {"finalize with reserved pointer", F->C_Finalize(buf), CKR_ARGUMENTS_BAD},
  };
  for (auto &c : cases) EXPECT_EQ(c.want, c.got) << c.what;

  ASSERT_EQ(CKR_OK, F->C_Finalize(nullptr));
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, F->C_GetSlotList(CK_FALSE, nullptr, &n));
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, F->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "1", 1));
  CK_C_INITIALIZE_ARGS args = {};
  args.pReserved = buf;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, F->C_Initialize(&args));
  args.pReserved = nullptr;
  args.flags = CKF_OS_LOCKING_OK;
  EXPECT_EQ(CKR_OK, F->C_Initialize(&args));
}

// ---- test controls ----

// A removed token: gone from the present-slot list, no CKF_TOKEN_PRESENT, token calls refused,
// open sessions of it invalid; an event is queued; after re-insertion the token is as it was.
TEST_F(SoftgostRules, RemovedToken) {
  CK_SESSION_HANDLE s = user_session();
  data_object(s, "kept", true, false);
  ASSERT_TRUE(softgost::clear_slot_events());
  ASSERT_TRUE(softgost::set_token_present(0, false));

  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  ASSERT_EQ(CKR_OK, f()->C_GetSlotList(CK_TRUE, slots, &n));
  EXPECT_EQ((std::vector<CK_SLOT_ID>{1, 2, 3}), std::vector<CK_SLOT_ID>(slots, slots + n));
  n = 8;
  ASSERT_EQ(CKR_OK, f()->C_GetSlotList(CK_FALSE, slots, &n));
  EXPECT_EQ(4u, n);
  CK_SLOT_INFO si;
  ASSERT_EQ(CKR_OK, f()->C_GetSlotInfo(0, &si));
  EXPECT_EQ(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, si.flags);
  CK_TOKEN_INFO ti;
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, f()->C_GetTokenInfo(0, &ti));
  CK_SESSION_HANDLE h;
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, f()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
  CK_SESSION_INFO info;
  EXPECT_EQ(CKR_DEVICE_REMOVED, f()->C_GetSessionInfo(s, &info));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_GetSessionInfo(s, &info));
  CK_SLOT_ID ev;
  ASSERT_EQ(CKR_OK, f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &ev, nullptr));
  EXPECT_EQ(0u, ev);

  // Another process sees the slot empty as well.
  RunResult r = pkcs11_tool("-L");
  EXPECT_NE(std::string::npos, r.out.find("Slot 0 (0x0): softgost slot 0\n  (empty)")) << r.out;

  ASSERT_TRUE(softgost::set_token_present(0, true));
  ASSERT_EQ(CKR_OK, f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &ev, nullptr));
  EXPECT_EQ(0u, ev);
  s = open();
  EXPECT_EQ(CKR_OK, login(s, CKU_USER, kUserPin)) << "the removal ended the old login";
  EXPECT_EQ(Labels{"kept"}, all_labels(s));
}

// As with a real token, taking it out ends the process's login on it, its session objects and its
// object handles at once: a session opened after it is put back, before any call on an old one, is
// not logged in and knows no old handle; an old session answers CKR_DEVICE_REMOVED and takes no
// newer session with it. A swapped token is read anew: the slot holds the other token.
TEST_F(SoftgostRules, RemovalEndsTheLoginAtOnceAndASwapBringsAnotherToken) {
  CK_SESSION_HANDLE s = user_session();
  const CK_OBJECT_HANDLE kept = data_object(s, "kept", true, false);
  ASSERT_TRUE(softgost::set_token_present(0, false, false));
  ASSERT_TRUE(softgost::set_token_present(0, true, false));
  const CK_SESSION_HANDLE fresh = open();
  CK_SESSION_INFO info;
  ASSERT_EQ(CKR_OK, f()->C_GetSessionInfo(fresh, &info));
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
  CK_RV rv = CKR_OK;
  attr(fresh, kept, CKA_LABEL, &rv);
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, rv);
  EXPECT_EQ(CKR_DEVICE_REMOVED, f()->C_GetSessionInfo(s, &info));
  EXPECT_EQ(CKR_OK, f()->C_GetSessionInfo(fresh, &info)) << "a session opened since stays";
  EXPECT_EQ(Labels{"kept"}, all_labels(fresh));
  EXPECT_EQ(CKR_OK, f()->C_CloseSession(fresh));

  ASSERT_TRUE(softgost::init_token(1, "other token", kSoPin, kUserPin));
  data_object(open(1), "other's", true, false);
  CK_TOKEN_INFO other{}, now{};
  ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(1, &other));
  ASSERT_TRUE(softgost::swap_token(0, 1, false));
  ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(0, &now));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(other.serialNumber), 16),
            std::string(reinterpret_cast<char *>(now.serialNumber), 16));
  EXPECT_EQ(Labels{"other's"}, all_labels(open()));
}

// Queued events come one per call, oldest first, more than 32 of them too; the blocking form
// returns at once when an event is pending.
TEST_F(SoftgostRules, SlotEventQueue) {
  CK_SLOT_ID ev = 99;
  EXPECT_EQ(CKR_NO_EVENT, f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &ev, nullptr));
  ASSERT_TRUE(softgost::queue_slot_event(2));
  ASSERT_TRUE(softgost::queue_slot_event(1, 40));
  ASSERT_EQ(CKR_OK, f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &ev, nullptr));
  EXPECT_EQ(2u, ev);
  for (int i = 0; i < 40; ++i) {
    ev = 99;
    ASSERT_EQ(CKR_OK, f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &ev, nullptr)) << i;
    EXPECT_EQ(1u, ev);
  }
  EXPECT_EQ(CKR_NO_EVENT, f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &ev, nullptr));

  ASSERT_TRUE(softgost::queue_slot_event(3));
  ASSERT_EQ(CKR_OK, f()->C_WaitForSlotEvent(0, &ev, nullptr));
  EXPECT_EQ(3u, ev);
  // A waiting call does not outlive the module: C_Finalize ends it.
  CK_RV waited = CKR_OK;
  std::thread waiter([&] {
    CK_SLOT_ID slot;
    waited = f()->C_WaitForSlotEvent(0, &slot, nullptr);
  });
  EXPECT_EQ(CKR_OK, f()->C_Finalize(nullptr));
  waiter.join();
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, waited);
  finalize_ = false;
}

// Each of the failing-call controls makes its call answer the chosen code until cleared.
TEST_F(SoftgostRules, FailingCalls) {
  CK_SLOT_ID slots[4], ev;
  CK_ULONG n = 4;
  CK_SLOT_INFO si;
  CK_TOKEN_INFO ti;
  struct Case {
    const char *function;
    CK_RV rv;
    std::function<CK_RV()> call;
  } cases[] = {
      {"C_GetSlotList", CKR_DEVICE_ERROR,
       [&] {
         n = 4;
         return f()->C_GetSlotList(CK_TRUE, slots, &n);
       }},
      {"C_GetSlotInfo", CKR_GENERAL_ERROR, [&] { return f()->C_GetSlotInfo(1, &si); }},
      {"C_GetTokenInfo", CKR_DEVICE_MEMORY, [&] { return f()->C_GetTokenInfo(1, &ti); }},
      {"C_WaitForSlotEvent", CKR_FUNCTION_NOT_SUPPORTED,
       [&] { return f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &ev, nullptr); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.function);
    ASSERT_TRUE(softgost::fail_call(c.function, c.rv));
    EXPECT_EQ(c.rv, c.call());
    ASSERT_TRUE(softgost::fail_call(c.function, CKR_OK));
    CK_RV again = c.call();
    EXPECT_TRUE(again == CKR_OK || again == CKR_NO_EVENT) << std::hex << again;
  }
  ASSERT_TRUE(softgost::fail_get_token_info(CKR_TOKEN_NOT_RECOGNIZED));
  ASSERT_TRUE(softgost::reset_controls());
  EXPECT_EQ(CKR_OK, f()->C_GetTokenInfo(1, &ti));
  ASSERT_TRUE(softgost::set_slot_description(3, "Virtual Reader 0"));
  ASSERT_EQ(CKR_OK, f()->C_GetSlotInfo(3, &si));
  EXPECT_EQ("Virtual Reader 0" + std::string(48, ' '),
            std::string(reinterpret_cast<char *>(si.slotDescription), 64));
}
