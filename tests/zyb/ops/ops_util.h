// Helpers of the end-to-end tests of certificates, signing, verification and discovery: the
// software token with initialised tokens, key pairs generated on it through the engine's key
// store (by ops_keytool, a process of its own), certificates for them issued by a CA of the gost
// engine (`openssl ... -engine gost`, always a separate process), and the core library reached
// only through libzyb.so, as callers do.
//
// The token store, the tokens (all slots) and the CA are made once per process and shared by its tests
// (the token module reads its store directory once); every test uses key ids of its own.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "softgost_testing.h"
#include "test_common.h"
#include "zyb.h"

namespace opstest {

using testcommon::kSoPin;
using testcommon::kUserPin;
inline constexpr const char16_t *kPin = testcommon::kUserPinWide;

using Bytes = std::vector<unsigned char>;

using testcommon::read_file;
using testcommon::write_file;
inline std::u16string u16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }
inline std::string shq(const std::string &s) { return "'" + s + "'"; }

// Exit status of a shell command (its output goes to `log` when given).
inline int run(const std::string &command, const std::string &log = "/dev/null") {
  int status = system((command + " >>" + shq(log) + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Wide text of the core library -> UTF-8.
inline std::string utf8(const zyb_wchar_t *text) {
  if (text == nullptr) return "(null)";
  char *out = nullptr;
  if (zyb_unicode_to_utf8(text, &out) != ZYB_OK) return "(bad)";
  std::string s(out);
  zyb_free(reinterpret_cast<void **>(&out));
  return s;
}

inline void free_text(zyb_wchar_t *&text) { zyb_free(reinterpret_cast<void **>(&text)); }

inline void free_info_texts(zyb_crypto_info &i) {
  for (zyb_wchar_t **t : {&i.name, &i.alias, &i.type, &i.path, &i.num, &i.description, &i.serial_number}) free_text(*t);
}

// Releases a key list as a caller does: every text, every info record once, the array.
inline void free_keys(zyb_key_info *&keys, uint32_t count) {
  std::set<zyb_crypto_info *> infos;
  for (uint32_t i = 0; i < count; ++i) {
    zyb_key_info &k = keys[i];
    infos.insert(k.info);
    for (zyb_wchar_t **t : {&k.id, &k.subject, &k.issuer, &k.valid_from, &k.valid_to, &k.serial_number}) free_text(*t);
  }
  for (zyb_crypto_info *info : infos) {
    free_info_texts(*info);
    zyb_free(reinterpret_cast<void **>(&info));
  }
  zyb_free(reinterpret_cast<void **>(&keys));
}

// Process-wide stand: token store with initialised tokens in all slots, and the CA.
struct Stand {
  std::string dir;      // TEST_WORK_DIR/ops-<pid>
  std::string ca_key;   // gost engine key of the CA (PEM)
  std::string ca_cert;  // its self-signed certificate (PEM)
  std::string log;      // output of the helper processes
  bool ready = false;
};

inline Stand &stand() {
  static Stand s;
  if (s.ready) return s;
  const char *base = getenv("TEST_WORK_DIR");
  s.dir = std::string(base && *base ? base : "/tmp") + "/ops-" + std::to_string(getpid());
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
  std::filesystem::create_directories(s.dir + "/logs", ec);
  s.log = s.dir + "/helpers.log";
  // The user's private runtime folder of this stand (key-id locks of the core library).
  const std::string runtime = s.dir + "/run";
  std::filesystem::create_directories(runtime, ec);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ec);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  softgost::use_store(s.dir + "/store");
  for (CK_SLOT_ID slot = 0; slot < softgost::kSlotCount; ++slot) {
    if (!softgost::init_token(slot, "ops slot " + std::to_string(slot), kSoPin, kUserPin)) {
      ADD_FAILURE() << "init_token " << slot;
      return s;
    }
  }
  s.ca_key = s.dir + "/ca.key";
  s.ca_cert = s.dir + "/ca.crt";
  if (run("openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes -md_gost94 -days 30 "
          "-subj '/CN=Ops Test CA' -keyout " +
              shq(s.ca_key) + " -out " + shq(s.ca_cert),
          s.log) != 0) {
    ADD_FAILURE() << "CA by the gost engine: " << read_file(s.log);
    return s;
  }
  s.ready = true;
  return s;
}

// Generates a key pair with key id `id` on the token in `slot`; the path of its public key (PEM),
// "" on failure.
inline std::string generate_key(int slot, const std::string &id) {
  Stand &s = stand();
  const std::string pub = s.dir + "/" + id + ".pub.pem";
  const std::string cmd = shq(ZYB_OPS_KEYTOOL) + " " + shq(s.dir + "/logs") + " " + std::to_string(slot) + " " +
                          kUserPin + " " + shq(id) + " " + shq(pub);
  if (run(cmd, s.log) != 0) {
    ADD_FAILURE() << "ops_keytool: " << read_file(s.log);
    return "";
  }
  return pub;
}

// A certificate for the public key in `pub_pem`, issued by the CA with `subject` (an openssl
// -subj text, UTF-8) and serial number `serial` (openssl -set_serial text). Path of the PEM file.
inline std::string issue_certificate(const std::string &pub_pem, const std::string &subject, const std::string &serial,
                                     const std::string &name) {
  Stand &s = stand();
  const std::string csr = s.dir + "/" + name + ".csr";
  const std::string crt = s.dir + "/" + name + ".crt";
  const std::string ext = s.dir + "/" + name + ".ext";
  write_file(ext, "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,nonRepudiation\n");
  if (run("openssl req -engine gost -new -utf8 -key " + shq(s.ca_key) + " -subj " + shq(subject) + " -md_gost94 -out " +
              shq(csr),
          s.log) != 0 ||
      run("openssl x509 -engine gost -req -in " + shq(csr) + " -CA " + shq(s.ca_cert) + " -CAkey " + shq(s.ca_key) +
              " -force_pubkey " + shq(pub_pem) + " -set_serial " + serial + " -md_gost94 -days 30 -extfile " +
              shq(ext) + " -out " + shq(crt),
          s.log) != 0) {
    ADD_FAILURE() << "certificate by the gost engine: " << read_file(s.log);
    return "";
  }
  return crt;
}

// `openssl cms -verify -engine gost -binary -noverify` of a DER CMS (detached with `content`),
// in a separate process: true when the reference accepts it.
inline bool reference_cms_verify(const Bytes &cms, const std::string &content, const std::string &name) {
  Stand &s = stand();
  const std::string in = s.dir + "/" + name + ".cms";
  write_file(in, cms);
  std::string cmd = "openssl cms -verify -engine gost -binary -noverify -inform DER -in " + shq(in) + " -out " +
                    shq(s.dir + "/" + name + ".out");
  if (!content.empty()) cmd += " -content " + shq(content);
  return run(cmd, s.log) == 0;
}

// Configuration with one "pkcs11" record "soft" on the token module.
inline std::string config_text() {
  return "log: { level = \"DEBUG\"; size = \"10240000\"; roll_count = \"3\"; };\n"
         "params = (\n"
         "  { name = \"Soft token\"; alias = \"soft\"; type = \"pkcs11\"; lib_linux = \"" +
         softgost::module_path() +
         "\"; lib_win = \"x.dll\"; lib_mac = \"x\"; }\n"
         ");\n";
}

class OpsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stand().ready);
    const std::string cfg = stand().dir + "/zyb.cfg";
    write_file(cfg, config_text());
    ASSERT_EQ(ZYB_OK, zyb_create(cfg.c_str(), (stand().dir + "/logs").c_str(), flags()));
  }
  virtual uint8_t flags() const { return 0; }

  // A key id of this test: its name and `suffix`.
  static std::string key_id(const std::string &suffix) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char &c : name)
      if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name + "_" + suffix;
  }
  static std::string log_text() { return read_file(stand().dir + "/logs/zyb.log"); }
  static std::string path(const std::string &name) { return stand().dir + "/" + name; }

  // A key pair on the token in `slot` with a certificate issued for it and stored through the core
  // library (zyb_set_x509 with the scope "soft/<slot>"). The certificate's PEM path.
  std::string key_with_certificate(int slot, const std::string &id, const std::string &subject,
                                   const std::string &serial = "0x0A") {
    std::string pub = generate_key(slot, id);
    if (pub.empty()) return "";
    std::string crt = issue_certificate(pub, subject, serial, id);
    if (crt.empty()) return "";
    X509 *cert = nullptr;
    EXPECT_EQ(ZYB_OK, zyb_load_x509_from_file(crt.c_str(), ZYB_X509_FORMAT_PEM, &cert));
    const std::u16string scope = u16("soft/" + std::to_string(slot));
    EXPECT_EQ(ZYB_OK, zyb_set_x509(scope.c_str(), kPin, cert));
    zyb_free_x509(&cert);
    return crt;
  }
};

// Bytes handed out by the core library, released with zyb_free.
struct Out {
  unsigned char *data = nullptr;
  size_t len = 0;
  ~Out() { reset(); }
  void reset() {
    zyb_free(reinterpret_cast<void **>(&data));
    len = 0;
  }
  Bytes bytes() const { return data ? Bytes(data, data + len) : Bytes(); }
  std::string text() const { return data ? std::string(reinterpret_cast<char *>(data), len) : std::string(); }
};

}  // namespace opstest
