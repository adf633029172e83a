// The browser plug-in end to end: JavaScript pages (pages/*.js) run by the test browser zybhost
// against a copy of the plug-in folder (npZybPlugin64.so, libzyb.so, gostcard.so, libscrivet.so)
// whose zyb.cfg names the software GOST token. Each test gets its own copy, so logs and the
// configuration never touch the build's plug-in folder.
//
// The stand, made once per process (named after its first test): a token store with two tokens (slot 0 with the key "signer",
// which has a certificate, and the key "bare", which has none; slot 1 with no key), slots 2 and 3
// without a token, and a CA of the gost engine. Keys are generated on the token by OpenSC's
// pkcs11-tool; certificates are issued and checked by `openssl ... -engine gost`, always in a
// separate process.
//
// A page gets the object TEST (paths, PIN, container ids) before its own text. Lines that a page
// prints as "REF <name> <base64>" are CMS signatures for the reference check.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "softgost_testing.h"
#include "test_common.h"

namespace fs = std::filesystem;

namespace {

const char kUserPin[] = "12345678";
const char kSoPin[] = "87654321";
const char kUserAgent[] = "Mozilla/5.0 (X11; Linux x86_64) zybhost/1.0";
// A message with non-ASCII text: the plug-in signs and hashes its UTF-8 bytes.
const char kText[] = "Платёж №7";

std::string env(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? v : "";
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string shq(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Exit status of a shell command; its output is appended to `log`.
int run(const std::string &command, const std::string &log) {
  int status = system((command + " >>" + shq(log) + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A JavaScript string literal.
std::string js(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string hex(const std::string &bytes) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

std::string base64(const std::string &bytes) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// ---- the stand ----

struct Stand {
  std::string dir;
  std::string log;
  std::string ca_key, ca_cert;
  std::string signer_cert;  // PEM of the certificate of soft/0/signer
  bool ready = false;
};

// DER SubjectPublicKeyInfo of the GOST R 34.10-2001 public key with CKA_ID `id` on the token in
// `slot`, read through PKCS#11; "" when it cannot be read.
std::string public_key_der(CK_SLOT_ID slot, const std::string &id) {
  softgost::Module m;
  if (!m.loaded() || m->C_Initialize(nullptr) != CKR_OK) return "";
  std::string der;
  CK_SESSION_HANDLE session = 0;
  if (m->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<char *>(id.data()), id.size()}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    unsigned char value[64], params[32];
    CK_ATTRIBUTE get[] = {{CKA_VALUE, value, sizeof value}, {CKA_GOSTR3410_PARAMS, params, sizeof params}};
    if (m->C_FindObjectsInit(session, find, 2) == CKR_OK && m->C_FindObjects(session, &key, 1, &found) == CKR_OK &&
        m->C_FindObjectsFinal(session) == CKR_OK && found == 1 &&
        m->C_GetAttributeValue(session, key, get, 2) == CKR_OK && get[0].ulValueLen == 64) {
      // SEQUENCE { SEQUENCE { id-GostR3410-2001, SEQUENCE { params, id-GostR3411-94-CryptoProParamSet } },
      //            BIT STRING { OCTET STRING (64 bytes) } }
      const std::string p(reinterpret_cast<char *>(params), get[1].ulValueLen);
      const std::string alg_params = p + std::string("\x06\x07\x2a\x85\x03\x02\x02\x1e\x01", 9);
      const std::string alg = std::string("\x06\x06\x2a\x85\x03\x02\x02\x13", 8) + "\x30" +
                              char(alg_params.size()) + alg_params;
      const std::string bits = std::string("\x03\x43\x00\x04\x40", 5) + std::string(reinterpret_cast<char *>(value), 64);
      const std::string body = "\x30" + std::string(1, char(alg.size())) + alg + bits;
      der = "\x30" + std::string(1, char(body.size())) + body;
    }
    m->C_CloseSession(session);
  }
  m->C_Finalize(nullptr);
  return der;
}

// A key pair with key id `id` (PKCS#11 CKA_ID and label) on the token in `slot`, generated by
// OpenSC's client; with a certificate issued for it by the CA and written beside it.
bool make_key(Stand &s, int slot, const std::string &id, const std::string &subject, bool with_cert) {
  const std::string tool = testcommon::preload_sanitizer() + "pkcs11-tool --module " + shq(softgost::module_path()) + " --slot " +
                           std::to_string(slot) + " --login --pin " + kUserPin;
  if (run(tool + " --keypairgen --key-type GOSTR3410:A --id " + hex(id) + " --label " + shq(id), s.log) != 0)
    return false;
  if (!with_cert) return true;
  const std::string base = s.dir + "/" + id;
  const std::string spki = public_key_der(slot, id);
  if (spki.empty()) return false;
  write_file(base + ".pub.der", spki);
  write_file(base + ".ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,nonRepudiation\n");
  if (run("openssl pkey -engine gost -pubin -inform DER -in " + shq(base + ".pub.der") + " -out " +
              shq(base + ".pub.pem"),
          s.log) != 0 ||
      run("openssl req -engine gost -new -utf8 -key " + shq(s.ca_key) + " -subj " + shq(subject) +
              " -md_gost94 -out " + shq(base + ".csr"),
          s.log) != 0 ||
      run("openssl x509 -engine gost -req -in " + shq(base + ".csr") + " -CA " + shq(s.ca_cert) + " -CAkey " +
              shq(s.ca_key) + " -force_pubkey " + shq(base + ".pub.pem") +
              " -set_serial 0x1F2E -md_gost94 -days 30 -extfile " + shq(base + ".ext") + " -out " +
              shq(base + ".crt"),
          s.log) != 0 ||
      run("openssl x509 -in " + shq(base + ".crt") + " -outform DER -out " + shq(base + ".der"), s.log) != 0)
    return false;
  if (run(tool + " --write-object " + shq(base + ".der") + " --type cert --id " + hex(id) + " --label " + shq(id),
          s.log) != 0)
    return false;
  s.signer_cert = base + ".crt";
  return true;
}

Stand &stand() {
  static Stand s;
  static bool tried = false;
  if (tried) return s;
  tried = true;
  const std::string base = env("TEST_WORK_DIR").empty() ? "/tmp" : env("TEST_WORK_DIR");
  // Named after the test that makes it: each ctest run of a test reuses its own folder.
  s.dir = base + "/plugin-pages/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::error_code ec;
  fs::remove_all(s.dir, ec);
  fs::create_directories(s.dir, ec);
  s.log = s.dir + "/helpers.log";
  softgost::use_store(s.dir + "/store");
  if (!softgost::init_token(0, "plugin signer", kSoPin, kUserPin) ||
      !softgost::init_token(1, "plugin empty", kSoPin, kUserPin) || !softgost::set_token_present(2, false, false) ||
      !softgost::set_token_present(3, false, false)) {
    ADD_FAILURE() << "token set-up";
    return s;
  }
  s.ca_key = s.dir + "/ca.key";
  s.ca_cert = s.dir + "/ca.crt";
  if (run("openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes -md_gost94 -days 30 "
          "-subj '/CN=Plugin Test CA' -keyout " +
              shq(s.ca_key) + " -out " + shq(s.ca_cert),
          s.log) != 0 ||
      !make_key(s, 0, "signer", "/CN=Ivan Signer/O=Plugin Test", true) || !make_key(s, 0, "bare", "", false)) {
    ADD_FAILURE() << "keys and certificates: " << read_file(s.log);
    return s;
  }
  s.ready = true;
  return s;
}

// ---- one page run ----

struct PageRun {
  int status = -1;
  std::string output;
};

class PluginPage : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(stand().ready);
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    work_ = stand().dir + "/" + name;
    std::error_code ec;
    fs::remove_all(work_, ec);
    fs::create_directories(work_, ec);
    use_folder(work_ + "/plugin");
  }

  // A copy of the plug-in folder at `folder`, with the token's configuration.
  void use_folder(const std::string &folder) {
    folder_ = folder;
    std::error_code ec;
    fs::create_directories(folder_, ec);
    ASSERT_FALSE(ec) << folder_;
    for (const auto &entry : fs::directory_iterator(ZYB_PLUGIN_DIR)) {
      if (!entry.is_regular_file() || entry.path().filename() == "zyb.cfg") continue;
      fs::copy_file(entry.path(), folder_ + "/" + entry.path().filename().string(),
                    fs::copy_options::overwrite_existing, ec);
      ASSERT_FALSE(ec) << entry.path();
    }
    write_config(config_text());
  }

  static std::string config_text() {
    return "log: { level = \"DEBUG\"; size = \"10240000\"; roll_count = \"3\"; };\n"
           "params = (\n"
           "  { name = \"Soft token\"; alias = \"soft\"; type = \"pkcs11\"; lib_win = \"softgost.dll\";\n"
           "    lib_linux = \"" +
           softgost::module_path() + "\"; lib_mac = \"softgost.dylib\"; }\n);\n";
  }
  void write_config(const std::string &text) { write_file(folder_ + "/zyb.cfg", text); }

  // Runs pages/<page> with the TEST object in front of it. zybhost starts in the test's folder,
  // not in the plug-in's.
  PageRun run_page(const std::string &page, const std::string &extra_args = "", const std::string &launcher = "") {
    std::ostringstream test;
    test << "var TEST = {\n"
         << "  pluginDir: " << js(folder_) << ",\n"
         << "  pluginPath: " << js(folder_ + "/npZybPlugin64.so") << ",\n"
         << "  modulePath: " << js(softgost::module_path()) << ",\n"
         << "  pin: " << js(kUserPin) << ",\n"
         << "  signer: \"soft/0/signer\", bare: \"soft/0/bare\", scope: \"soft/0\", emptyScope: \"soft/1\",\n"
         << "  dataFile: " << js(work_ + "/data.bin") << ",\n"
         << "  text: " << js(kText) << ",\n"
         << "  textBase64: " << js(base64(kText)) << ",\n"
         << "  userAgent: " << js(kUserAgent) << "\n"
         << "};\n";
    const std::string page_file = work_ + "/" + page;
    write_file(page_file, test.str() + read_file(std::string(ZYB_PLUGIN_PAGES) + "/" + page));
    const std::string command = "cd " + shq(work_) + " && " + launcher + shq(ZYBHOST) + " --plugin " +
                                shq(folder_ + "/npZybPlugin64.so") + " --href " +
                                shq("https://bank.example/sign?doc=7") + " " + extra_args + " " + shq(page_file) +
                                " 2>&1";
    PageRun r;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  std::string log_text() const { return read_file(folder_ + "/logs/zyb.log"); }

  // The "REF <name> <base64>" lines of a page's output.
  static std::map<std::string, std::string> references(const std::string &output) {
    std::map<std::string, std::string> refs;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("REF ", 0) == 0) {
        size_t sp = line.find(' ', 4);
        if (sp != std::string::npos) refs[line.substr(4, sp - 4)] = line.substr(sp + 1);
      }
    return refs;
  }

  // `openssl cms -verify -engine gost -binary -noverify` of a Base64 CMS (detached with the
  // content file), in a separate process.
  bool reference_verify(const std::string &name, const std::string &base64, const std::string &content = "") {
    const std::string b64 = work_ + "/" + name + ".b64", der = work_ + "/" + name + ".der";
    write_file(b64, base64 + "\n");
    if (run("openssl base64 -d -A -in " + shq(b64) + " -out " + shq(der), stand().log) != 0) return false;
    std::string cmd = "openssl cms -verify -engine gost -binary -noverify -inform DER -in " + shq(der) + " -out " +
                      shq(work_ + "/" + name + ".out");
    if (!content.empty()) cmd += " -content " + shq(content);
    return run(cmd, stand().log) == 0;
  }

  std::string work_;
  std::string folder_;
};

#define EXPECT_PAGE_PASSES(r) EXPECT_EQ(0, (r).status) << (r).output

// ---- the plug-in object and the scripting object's frame ----

TEST_F(PluginPage, FrameBeforeAndAfterCreate) {
  PageRun r = run_page("frame.js");
  EXPECT_PAGE_PASSES(r);
  const std::string log = log_text();
  // Nothing answered before `create` wrote a line; the banner comes once, for the first create.
  const size_t banner = log.find("****************** ZybPlugin 2.0.6.0 ******************");
  ASSERT_NE(std::string::npos, banner) << log;
  EXPECT_EQ(std::string::npos, log.substr(0, banner).find("ZybPluginAPI::"));
  EXPECT_EQ(1u, count_of(log, "ZybPlugin 2.0.6.0"));
  EXPECT_EQ(1u, count_of(log, "func: zyb_create"));
  EXPECT_NE(std::string::npos, log.find(std::string("OS: Linux, Browser: ") + kUserAgent + "\n"));
  EXPECT_NE(std::string::npos, log.find("Current Page:\thttps://bank.example/sign?doc=7\n"));
  EXPECT_NE(std::string::npos, log.find("Plugin DLL:\t" + folder_ + "/npZybPlugin64.so\n"));
  EXPECT_NE(std::string::npos, log.find(" " + std::string(55, '*') + "\n"));
  // "logs" was made in the plug-in's folder, not where the browser started.
  EXPECT_FALSE(fs::exists(work_ + "/logs"));
}

TEST_F(PluginPage, FailedCreateIsRetried) {
  // A configuration without crypto records: the core library refuses it (2) and keeps nothing.
  write_config("log: { level = \"DEBUG\"; };\n");
  PageRun r = run_page("create_fails.js");
  EXPECT_PAGE_PASSES(r);
  const std::string log = log_text();
  EXPECT_EQ(2u, count_of(log, "func: zyb_create"));
  EXPECT_EQ(std::string::npos, log.find("ZybPlugin 2.0.6.0"));
}

TEST_F(PluginPage, CreateNeedsTheLogDirectory) {
  write_file(folder_ + "/logs", "not a directory");
  PageRun r = run_page("logs_blocked.js");
  EXPECT_PAGE_PASSES(r);
  EXPECT_EQ("not a directory", read_file(folder_ + "/logs"));
}

TEST_F(PluginPage, FolderPathLongerThan260Characters) {
  std::string deep = work_;
  while (deep.size() < 400) deep += "/a-rather-long-folder-name-for-the-plug-in";
  use_folder(deep);
  PageRun r = run_page("long_folder.js");
  EXPECT_PAGE_PASSES(r);
  EXPECT_TRUE(fs::exists(deep + "/logs/zyb.log"));
}

TEST_F(PluginPage, OnloadGetsTheScriptingObject) {
  PageRun r = run_page("onload.js", "--param onload=onPluginLoad --param windowless=true");
  EXPECT_PAGE_PASSES(r);
}

// ---- listing ----

// The kept lists hold texts and scope records that the core library allocated one by one: every
// refill and the end of the object must release them all. valgrind's leak report of the page
// must show no loss that a listing call allocated (the core library's own process-wide caches
// are no concern of the plug-in's).
TEST_F(PluginPage, KeptListsAreReleasedWithTheirTexts) {
  if (testcommon::sanitizer_build()) {
    // valgrind cannot run a sanitized program; LeakSanitizer checks the page's process at its end
    // instead, and any lost block fails the run.
    PageRun r = run_page("refill.js");
    EXPECT_PAGE_PASSES(r);
    return;
  }
  if (run("valgrind --version", stand().log) != 0) GTEST_SKIP() << "valgrind is not installed";
  const std::string report = work_ + "/valgrind.txt";
  PageRun r = run_page("refill.js", "",
                       "valgrind --keep-debuginfo=yes --leak-check=full --show-leak-kinds=definite,indirect "
                       "--num-callers=40 --log-file=" + shq(report) + " ");
  EXPECT_PAGE_PASSES(r);
  const std::string text = read_file(report);
  ASSERT_NE(std::string::npos, text.find("LEAK SUMMARY")) << text;
  // One loss record per block of lines starting at "... are definitely/indirectly lost".
  size_t lost_by_lists = 0;
  for (size_t at = text.find(" lost in loss record"); at != std::string::npos;) {
    size_t next = text.find(" lost in loss record", at + 1);
    const std::string record = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (record.find("ZybPluginLists.cpp") != std::string::npos &&
        record.find("zyb_load_pkcs11_lib") == std::string::npos)
      ++lost_by_lists;
    at = next;
  }
  EXPECT_EQ(0u, lost_by_lists) << text;
}

TEST_F(PluginPage, ListsScopesKeysAndCertificates) {
  PageRun r = run_page("lists.js");
  EXPECT_PAGE_PASSES(r);
  const std::string log = log_text();
  EXPECT_NE(std::string::npos, log.find(">>> Success, founded 2 crypto\n"));
  EXPECT_NE(std::string::npos, log.find(">>> Success, found 2 keys\n"));
  EXPECT_NE(std::string::npos, log.find(">>> Success, founded 1 certificates\n"));
  EXPECT_NE(std::string::npos, log.find("Error, incorrect input parameters!\n"));
  EXPECT_NE(std::string::npos, log.find("Error 160:\tIncorrect PIN\n"));
  const std::string dots(58, '.');
  EXPECT_NE(std::string::npos, log.find("Subject: \n\n" + dots + "\ncommonName = Ivan Signer\norganizationName = Plugin Test\n" + dots + "\n"));
  EXPECT_EQ(std::string::npos, log.find(kUserPin));
}

// ---- signing, verification, hashing ----

TEST_F(PluginPage, SignsEveryInputAndSignatureType) {
  write_file(work_ + "/data.bin", "file to sign\n");
  PageRun r = run_page("sign.js");
  EXPECT_PAGE_PASSES(r);
  std::map<std::string, std::string> refs = references(r.output);
  const std::string content = work_ + "/content.txt";
  write_file(content, kText);  // the UTF-8 bytes of the page's text
  ASSERT_EQ(4u, refs.size()) << r.output;
  EXPECT_TRUE(reference_verify("attached", refs["attached"])) << read_file(stand().log);
  EXPECT_TRUE(reference_verify("detached", refs["detached"], content)) << read_file(stand().log);
  EXPECT_TRUE(reference_verify("detached_base64", refs["detached_base64"], content)) << read_file(stand().log);
  EXPECT_TRUE(reference_verify("file", refs["file"], work_ + "/data.bin")) << read_file(stand().log);
  // The attached signature carries the message as the page gave it.
  EXPECT_EQ(kText, read_file(work_ + "/attached.out"));
}

TEST_F(PluginPage, SigningLogsItsFrameWithoutThePin) {
  PageRun r = run_page("sign_log.js");
  EXPECT_PAGE_PASSES(r);
  const std::string log = log_text();
  const char *lines[] = {"START ZybPluginAPI::sign() **********\n",
                         ">>> Parameters\n",
                         "Container ID:\tsoft/0/signer\n",
                         "User PIN:\thidden\n",
                         "Input Data Type:\t1\n",
                         "Hashing Type:\t0\n",
                         "Encode To Base64:\t1\n",
                         "Sign Type:\t4\n",
                         "Data To Sign:\tlog me\n",
                         ">>> Results\n",
                         "Signature:\t",
                         "END ZybPluginAPI::sign() **********\n"};
  size_t at = 0;
  for (const char *line : lines) {
    size_t found = log.find(line, at);
    ASSERT_NE(std::string::npos, found) << "missing in order: " << line << "\n" << log;
    at = found;
  }
  EXPECT_EQ(std::string::npos, log.find(kUserPin));
  EXPECT_EQ(std::string::npos, log.find("wrong-pin-0000"));
  // Page text is logged as it is, never read as a format.
  EXPECT_NE(std::string::npos, log.find("Container ID:\tsoft/%s%n%x/signer\n"));
  EXPECT_NE(std::string::npos, log.find("Data To Sign:\t%n%n%s\n"));
  // A refused input type: its message line before the end banner.
  EXPECT_NE(std::string::npos, log.find("Error 17:\tUnsupported operation\n"));
  // verify: parameters and a success line, never an end banner; an empty input logs no parameters.
  const size_t verify = log.find("START ZybPluginAPI::verify() **********\n");
  ASSERT_NE(std::string::npos, verify);
  const std::string tail = log.substr(verify);
  EXPECT_NE(std::string::npos, tail.find("Sign Type:\t4\n"));
  EXPECT_NE(std::string::npos, tail.find(">>> Success, verify\n"));
  EXPECT_EQ(std::string::npos, tail.find("END ZybPluginAPI::verify()"));
  const size_t second = tail.find("START ZybPluginAPI::verify() **********\n", 1);
  ASSERT_NE(std::string::npos, second);
  EXPECT_EQ(std::string::npos, tail.find(">>> Parameters", second));
  EXPECT_NE(std::string::npos, tail.find("Error 5:\tIncorrect parameters\n", second));
}

TEST_F(PluginPage, HashesAgainstTheReferenceDigest) {
  PageRun r = run_page("hash.js");
  EXPECT_PAGE_PASSES(r);
  // hash writes no line of its own.
  EXPECT_EQ(std::string::npos, log_text().find("ZybPluginAPI::hash"));
}

TEST_F(PluginPage, BadArgumentsNeverCrash) {
  PageRun r = run_page("arguments.js");
  EXPECT_PAGE_PASSES(r);
  // Refused before the core library was called.
  const std::string log = log_text();
  for (const char *call : {"func: zyb_sign", "func: zyb_verify", "func: zyb_hash"})
    EXPECT_EQ(std::string::npos, log.find(call)) << call;
}

}  // namespace
