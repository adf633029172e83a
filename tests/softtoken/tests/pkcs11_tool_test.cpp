// OpenSC's pkcs11-tool, an independent PKCS#11 client, drives the module as a child process:
// token initialisation, mechanism list, digest, key-pair generation, signing and verification.
// The gost engine (a separate `openssl` process) checks the signatures.
#include "token_fixture.h"

#include <cstring>

using namespace sgtest;

namespace {

// Each test gets an empty per-test directory that holds the token store and the files passed to
// pkcs11-tool.
class SoftgostPkcs11Tool : public ::testing::Test {
 protected:
  // scratch_dir wipes and recreates the directory, so every test starts with no token state;
  // use_store is called before any pkcs11-tool run.
  void SetUp() override {
    files_ = scratch_dir() + "/";
    softgost::use_store(files_ + "store");
  }

  // A nonzero exit status is recorded as a non-fatal failure together with the command and its
  // output, and the result is still returned. Tests that expect a failure call pkcs11_tool
  // directly.
  RunResult tool(const std::string &args) {
    RunResult r = pkcs11_tool(args);
    EXPECT_EQ(0, r.status) << "pkcs11-tool " << args << "\n" << r.out;
    return r;
  }

  // Only slot 1 is set up. The SO PIN is set first, then the SO logs in to set the user PIN,
  // because the user PIN can only be set on an initialised token.
  void init_token() {
    tool("--slot 1 --init-token --label 'tool token' --so-pin " + std::string(kSoPin));
    tool("--slot 1 --init-pin --login --login-type so --so-pin " + std::string(kSoPin) + " --pin " +
         kUserPin);
  }

  // The value ends in '/', so file names are appended to it directly.
  std::string files_;
};

}  // namespace

TEST_F(SoftgostPkcs11Tool, InitialisesTheTokenAndListsMechanisms) {
  init_token();
  RunResult r = tool("-L");
  EXPECT_NE(std::string::npos, r.out.find("token label        : tool token")) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("login required, rng, token initialized, PIN initialized"))
      << r.out;
  // Slot 0 must still be uninitialised, since init_token touches only slot 1.
  EXPECT_NE(std::string::npos,
            r.out.find("Slot 0 (0x0): softgost slot 0\n  token state:   uninitialized"))
      << r.out;

  r = tool("--slot 1 -M");
  // The trailing ", " makes a name match only the exact mechanism, so "GOSTR3410, " is not
  // satisfied by "GOSTR3410-WITH-GOSTR3411".
  for (const char *m :
       {"GOSTR3410-KEY-PAIR-GEN", "GOSTR3410, ", "GOSTR3410-WITH-GOSTR3411", "GOSTR3410-DERIVE",
        "GOSTR3411, ", "GOST28147-KEY-GEN", "GOST28147, ", "GOST28147-MAC", "GOST28147-KEY-WRAP"})
    EXPECT_NE(std::string::npos, r.out.find(m)) << m << "\n" << r.out;

  // A wrong PIN is refused with the PKCS#11 code.
  RunResult bad = pkcs11_tool("--slot 1 --login --pin 00000000 -O");
  // The exit status is checked here instead of through tool(), which would report the expected
  // failure as an error.
  EXPECT_NE(0, bad.status);
  EXPECT_NE(std::string::npos, bad.out.find("CKR_PIN_INCORRECT")) << bad.out;
}

TEST_F(SoftgostPkcs11Tool, HashesSignsAndVerifies) {
  init_token();
  write_file(files_ + "abc", Bytes{'a', 'b', 'c'});
  tool("--slot 1 --hash -m GOSTR3411 -i " + files_ + "abc -o " + files_ + "abc.hash");
  EXPECT_EQ("b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c",
            to_hex(read_bytes(files_ + "abc.hash")));

  // The key id 0b is what the sign and verify commands and the later C_FindObjects template use to
  // select this key.
  RunResult r = tool("--slot 1 --login --pin " + std::string(kUserPin) +
                     " --keypairgen --key-type GOSTR3410:B --id 0b --label tool-key");
  EXPECT_NE(std::string::npos, r.out.find("PARAMS OID: 06072a850302022302")) << r.out;

  Bytes data = pattern(2000, 11);
  write_file(files_ + "data", data);
  tool("--slot 1 --hash -m GOSTR3411 -i " + files_ + "data -o " + files_ + "data.hash");
  // The GOSTR3410 mechanism signs the 32-byte digest file, not the raw data, so the digest must be
  // computed first.
  tool("--slot 1 --login --pin " + std::string(kUserPin) + " -s -m GOSTR3410 --id 0b -i " + files_ +
       "data.hash -o " + files_ + "data.sig");
  EXPECT_EQ(64u, read_bytes(files_ + "data.sig").size());
  r = tool("--slot 1 --login --pin " + std::string(kUserPin) +
           " --verify -m GOSTR3410 --id 0b -i " + files_ + "data.hash --signature-file " + files_ +
           "data.sig");
  EXPECT_NE(std::string::npos, r.out.find("Signature is valid")) << r.out;
  Bytes other = read_bytes(files_ + "data.hash");
  // A fatal assertion is used so that other[5] is never indexed in a buffer that is too short.
  ASSERT_EQ(32u, other.size()) << "pkcs11-tool wrote no digest";
  // Flipping one bit of the digest must make the unchanged signature invalid.
  other[5] ^= 1;
  write_file(files_ + "other.hash", other);
  RunResult bad = pkcs11_tool("--slot 1 --login --pin " + std::string(kUserPin) +
                              " --verify -m GOSTR3410 --id 0b -i " + files_ +
                              "other.hash --signature-file " + files_ + "data.sig");
  EXPECT_NE(std::string::npos, bad.out.find("Invalid signature")) << bad.out;

  // The gost engine verifies the signature with the public value the token holds.
  softgost::Module m;
  ASSERT_TRUE(m.loaded()) << m.error();
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  CK_SESSION_HANDLE s;
  ASSERT_EQ(CKR_OK, m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  uint8_t id = 0x0b;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, &id, 1}};
  CK_OBJECT_HANDLE pub;
  CK_ULONG n = 0;
  ASSERT_EQ(CKR_OK, m->C_FindObjectsInit(s, t, 2));
  ASSERT_EQ(CKR_OK, m->C_FindObjects(s, &pub, 1, &n));
  ASSERT_EQ(1u, n);
  // The buffer holds a fixed 64 bytes. If the stored value were longer, C_GetAttributeValue would
  // not return CKR_OK.
  Bytes value(64);
  CK_ATTRIBUTE v = {CKA_VALUE, value.data(), value.size()};
  ASSERT_EQ(CKR_OK, m->C_GetAttributeValue(s, pub, &v, 1));
  // The module is finalised before openssl runs, so only one user of the store is active at a
  // time.
  m->C_Finalize(nullptr);
  std::string pem_text = pem("PUBLIC KEY", spki_gost2001("1.2.643.2.2.35.2", value));
  write_file(files_ + "pub.pem", Bytes(pem_text.begin(), pem_text.end()));
  // openssl hashes the raw data file itself, so its "Verified OK" shows that the token's digest
  // and signature agree with an independent implementation.
  r = openssl("dgst -engine gost -md_gost94 -verify " + files_ + "pub.pem -signature " + files_ +
              "data.sig " + files_ + "data");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Verified OK")) << r.out;
}
