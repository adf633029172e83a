// Shared pieces of the token's tests: a fixture with a fresh store and a loaded module, attribute
// templates, and the independent references (`openssl ... -engine gost` and OpenSC's pkcs11-tool),
// which always run as child processes.
#pragma once

#include <gtest/gtest.h>

#include "softgost_testing.h"
#include "test_common.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sgtest {

using Bytes = std::vector<uint8_t>;

using testcommon::kSoPin;
using testcommon::kUserPin;

// ---- bytes, files, processes ----

using testcommon::to_hex;
Bytes unhex(const std::string &s);
Bytes reversed(Bytes b);
Bytes pattern(size_t n, uint8_t seed);  // deterministic filler
Bytes cat(std::initializer_list<Bytes> parts);
using testcommon::read_bytes;
using testcommon::write_file;

struct RunResult {
  int status = -1;  // exit status; -1 when the child did not exit normally
  std::string out;  // stdout and stderr together
};
// Runs a shell command line as a child process (the environment, SOFTGOST_DIR included, is
// inherited).
RunResult run(const std::string &command);
RunResult openssl(const std::string &args, const std::string &env = "");
RunResult pkcs11_tool(const std::string &args);

// ---- DER ----

Bytes der(uint8_t tag, const Bytes &content);
Bytes der_oid(const std::string &dotted);
// SubjectPublicKeyInfo of a GOST R 34.10-2001 public value (X||Y little-endian, 64 bytes).
Bytes spki_gost2001(const std::string &curve_oid, const Bytes &pub);
std::string pem(const std::string &label, const Bytes &der_bytes);

// ---- templates ----

// A template whose values it owns (copies stay valid: data() points into the object it is called
// on).
class Tmpl {
 public:
  Tmpl &add(CK_ATTRIBUTE_TYPE t, const void *p, size_t n);
  Tmpl &null(CK_ATTRIBUTE_TYPE t);  // pValue NULL, length 0
  Tmpl &flag(CK_ATTRIBUTE_TYPE t, bool v);
  Tmpl &num(CK_ATTRIBUTE_TYPE t, CK_ULONG v);
  Tmpl &bytes(CK_ATTRIBUTE_TYPE t, const Bytes &v) { return add(t, v.data(), v.size()); }
  Tmpl &text(CK_ATTRIBUTE_TYPE t, const std::string &v) { return add(t, v.data(), v.size()); }
  CK_ATTRIBUTE *data();
  CK_ULONG size() const { return entries_.size(); }

 private:
  struct Entry {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
    bool null;  // pValue NULL
  };
  std::vector<Entry> entries_;
  std::vector<CK_ATTRIBUTE> attrs_;
};

// ---- the fixture ----

// A fresh store per test with slot 0 initialised (kSoPin / kUserPin), the module loaded and
// C_Initialize called; C_Finalize at the end.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  CK_FUNCTION_LIST *f() const { return module_.functions(); }
  const std::string &dir() const { return dir_; }

  CK_SESSION_HANDLE open(CK_SLOT_ID slot = 0, bool rw = true);
  CK_SESSION_HANDLE user_session(CK_SLOT_ID slot = 0);  // R/W, user logged in
  CK_OBJECT_HANDLE create(CK_SESSION_HANDLE s, Tmpl &t);
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, Tmpl &t);
  Bytes attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, CK_RV *rv = nullptr);
  // GOST R 34.10-2001 key pair on the token (token objects, CKA_ID = id).
  void key_pair(CK_SESSION_HANDLE s, const std::string &curve_oid, const std::string &id,
                CK_OBJECT_HANDLE &pub, CK_OBJECT_HANDLE &priv);
  // A session GOST 28147-89 key with a known value, made the way the engine makes its keys:
  // C_GenerateKey, then C_SetAttributeValue of CKA_VALUE.
  CK_OBJECT_HANDLE secret_key(CK_SESSION_HANDLE s, const Bytes &value,
                              const std::string &params_oid = "1.2.643.2.2.31.1");

  softgost::Module module_;
  std::string dir_;
  bool finalize_ = true;
};

// Scratch folder of the current test (below TEST_WORK_DIR).
std::string scratch_dir();

}  // namespace sgtest
