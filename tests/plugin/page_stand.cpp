/*
 * Builds and checks the shared stand for the plug-in's page tests. The stand holds a software GOST
 * token store with a signer key and its certificate from a test CA, per-test folders with files
 * the pages read, and the checks run afterwards on a page's output, its logs and the tokens.
 * stand() does the costly set-up once per process, and every PageTest::SetUp asks it first.
 * test_object hands paths, PINs and identifiers to the page's script as a JavaScript TEST object.
 * Pages print "REF <name> <base64>" lines, which references() collects and der_file and
 * reference_verify check with the openssl command line. Helper commands run through the shell and
 * append their output to the stand's helpers.log.
 */
#include "page_stand.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "pcsc_testing.h"
#include "softgost_testing.h"

namespace fs = std::filesystem;

namespace pagetest {

// The text the pages sign and encrypt. Its UTF-8 bytes are written to content.txt for
// verification. The logs are searched for it raw, as Base64 and as a hex dump, to show it never
// appears there.
const char kText[] = "Платёж №7";

// Unset and empty both give an empty string.
std::string env(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? v : "";
}

// Quotes for a POSIX shell: the whole text goes in single quotes, and each ' inside is closed,
// escaped and reopened. For example, it's becomes 'it'\''s'.
std::string shq(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Exit status of a shell command; its output is appended to `log`.
int run(const std::string &command, const std::string &log) {
  // system returns a wait status. A command ended by a signal, or a failed fork, gives -1. The
  // redirection is added at the end, so it applies to the command as a whole only when that is a
  // single command.
  int status = system((command + " >>" + shq(log) + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A JavaScript string literal.
std::string js(const std::string &s) {
  // Only double quotes, backslashes and newlines are escaped. Other bytes, UTF-8 included, pass
  // unchanged.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Standard Base64 with padding. Each full group of three bytes gives four characters. A last
// single byte gives two characters and ==, and two last bytes give three characters and =. For
// example, "M" (0x4D) gives T (19), Q (16) and then ==.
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

// Counts matches that do not overlap, resuming after the end of each match. For example, "aa" in
// "aaa" counts 1 and in "aaaa" counts 2.
size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Splits the log into messages. A message starts at a line with the timestamp layout and runs over
// the following lines until the next such line, so a value spanning lines stays one entry. The
// 30-character prefix is cut off; text before the first stamped line is kept whole. A newline at
// the very end adds no empty entry.
std::vector<std::string> log_messages(const std::string &log) {
  // "2026-12-17 04:23:14.472 INFO  message": a timestamp of 23 characters, a label of 5, blanks.
  auto starts_line = [&log](size_t at) {
    // At least 30 characters must remain, so a short line is never taken for a stamped one. Five
    // fixed positions are enough to tell a stamped line from a continuation line.
    return at + 30 <= log.size() && log[at + 4] == '-' && log[at + 10] == ' ' && log[at + 19] == '.' &&
           log[at + 23] == ' ' && log[at + 29] == ' ';
  };
  std::vector<std::string> messages;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    while (end != std::string::npos && end + 1 < log.size() && !starts_line(end + 1)) end = log.find('\n', end + 1);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    messages.push_back(starts_line(at) ? line.substr(30) : line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return messages;
}

// True when `lines` occurs in `messages` as an unbroken run of equal whole messages. An empty
// `lines` matches at once, and one longer than `messages` never matches.
bool consecutive(const std::vector<std::string> &messages, const std::vector<std::string> &lines) {
  for (size_t i = 0; i + lines.size() <= messages.size(); ++i)
    if (std::equal(lines.begin(), lines.end(), messages.begin() + i)) return true;
  return false;
}

// Gives the rest of the line after the first occurrence of `line_end`, without the newline. The
// result is empty when `line_end` is missing or ends its line.
std::string line_after(const std::string &text, const std::string &line_end) {
  const size_t at = text.find(line_end);
  if (at == std::string::npos) return "";
  const size_t start = at + line_end.size();
  const size_t end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// ---- the stand ----

namespace {

// DER SubjectPublicKeyInfo of the GOST R 34.10-2001 public key with CKA_ID `id` on the token in
// `slot`, read through PKCS#11; "" when it cannot be read.
std::string public_key_der(CK_SLOT_ID slot, const std::string &id) {
  // Each call initialises the module and finalises it again. It opens one session on the slot that
  // is not read-write.
  softgost::Module m;
  if (!m.loaded() || m->C_Initialize(nullptr) != CKR_OK) return "";
  std::string der;
  CK_SESSION_HANDLE session = 0;
  if (m->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    // The search matches the public-key class and the id's bytes exactly. The template points at
    // `id`'s own bytes.
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<char *>(id.data()), id.size()}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    // The buffer sizes set the limits: the value must come back as exactly 64 bytes. Parameters
    // longer than 32 bytes make C_GetAttributeValue fail, and der then stays empty.
    unsigned char value[64], params[32];
    CK_ATTRIBUTE get[] = {{CKA_VALUE, value, sizeof value}, {CKA_GOSTR3410_PARAMS, params, sizeof params}};
    // Any failing step or a missing key leaves der empty. Only one handle is asked for, so with
    // two matching keys the first one returned is used.
    if (m->C_FindObjectsInit(session, find, 2) == CKR_OK && m->C_FindObjects(session, &key, 1, &found) == CKR_OK &&
        m->C_FindObjectsFinal(session) == CKR_OK && found == 1 &&
        m->C_GetAttributeValue(session, key, get, 2) == CKR_OK && get[0].ulValueLen == 64) {
      // SEQUENCE { SEQUENCE { id-GostR3410-2001, SEQUENCE { params, id-GostR3411-94-CryptoProParamSet } },
      //            BIT STRING { OCTET STRING (64 bytes) } }
      const std::string p(reinterpret_cast<char *>(params), get[1].ulValueLen);
      const std::string alg_params = p + std::string("\x06\x07\x2a\x85\x03\x02\x02\x1e\x01", 9);
      // Every DER length here is a single short-form byte. That holds because the parts stay
      // small: with at most 32 parameter bytes the algorithm part is at most 51 bytes, the body at
      // most 122 and the whole key info at most 124.
      const std::string alg =
          std::string("\x06\x06\x2a\x85\x03\x02\x02\x13", 8) + "\x30" + char(alg_params.size()) + alg_params;
      const std::string bits =
          std::string("\x03\x43\x00\x04\x40", 5) + std::string(reinterpret_cast<char *>(value), 64);
      const std::string body = "\x30" + std::string(1, char(alg.size())) + alg + bits;
      der = "\x30" + std::string(1, char(body.size())) + body;
    }
    // The session is closed and the module finalised on every path after a successful
    // C_Initialize.
    m->C_CloseSession(session);
  }
  m->C_Finalize(nullptr);
  return der;
}

}  // namespace

// A key pair with key id `id` (PKCS#11 CKA_ID and label) on the token in `slot`, generated by
// OpenSC's client; with a certificate issued for it by the CA and written beside it.
namespace {

bool make_key(Stand &s, int slot, const std::string &id, const std::string &subject, bool with_cert) {
  // Logs in with the user PIN on the command line. Each step's output goes to the stand's log.
  const std::string tool = "pkcs11-tool --module " + shq(softgost::module_path()) + " --slot " + std::to_string(slot) +
                           " --login --pin " + kUserPin;
  // The id's bytes are passed in hex for CKA_ID and the id itself as the label. These are the
  // bytes public_key_der then searches for.
  if (run(tool + " --keypairgen --key-type GOSTR3410:A --id " + to_hex(id) + " --label " + shq(id), s.log) != 0)
    return false;
  // Without a certificate the key pair is enough, and signer_cert is left as it was.
  if (!with_cert) return true;
  const std::string base = s.dir + "/" + id;
  // The public key is read back through PKCS#11 and converted to PEM for the certificate step.
  const std::string spki = public_key_der(slot, id);
  if (spki.empty()) return false;
  write_file(base + ".pub.der", spki);
  write_file(base + ".ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,nonRepudiation\n");
  // The request is made and signed with the CA's key. -force_pubkey then puts the token's public
  // key into the certificate, so the certificate belongs to the key on the token.
  if (run("openssl pkey -engine gost -pubin -inform DER -in " + shq(base + ".pub.der") + " -out " +
              shq(base + ".pub.pem"),
          s.log) != 0 ||
      run("openssl req -engine gost -new -utf8 -key " + shq(s.ca_key) + " -subj " + shq(subject) + " -md_gost94 -out " +
              shq(base + ".csr"),
          s.log) != 0 ||
      run("openssl x509 -engine gost -req -in " + shq(base + ".csr") + " -CA " + shq(s.ca_cert) + " -CAkey " +
              shq(s.ca_key) + " -force_pubkey " + shq(base + ".pub.pem") +
              " -set_serial 0x1F2E -md_gost94 -days 30 -extfile " + shq(base + ".ext") + " -out " + shq(base + ".crt"),
          s.log) != 0 ||
      run("openssl x509 -in " + shq(base + ".crt") + " -outform DER -out " + shq(base + ".der"), s.log) != 0)
    return false;
  // The certificate goes onto the token under the same id and label as the key pair.
  if (run(tool + " --write-object " + shq(base + ".der") + " --type cert --id " + to_hex(id) + " --label " + shq(id),
          s.log) != 0)
    return false;
  // Only a call that wrote a certificate sets signer_cert, and a later such call replaces it.
  s.signer_cert = base + ".crt";
  return true;
}

}  // namespace

Stand &stand(const std::string &group) {
  static Stand s;
  // The set-up is tried once per process. After a failure, later calls return the stand with ready
  // false, so every PageTest::SetUp fails at its first assertion.
  static bool tried = false;
  if (tried) return s;
  tried = true;
  // Without TEST_WORK_DIR, the stand's folders go under test-work in the current folder.
  const std::string base =
      env("TEST_WORK_DIR").empty() ? fs::current_path().string() + "/test-work" : env("TEST_WORK_DIR");
  // Named after the test that makes it: each ctest run of a test reuses its own folder.
  s.dir = base + "/" + group + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::error_code ec;
  // The error_code overloads keep a missing or unremovable folder from throwing.
  fs::remove_all(s.dir, ec);
  fs::create_directories(s.dir, ec);
  s.log = s.dir + "/helpers.log";
  // The store is chosen before any token is set up. Slot 0 receives the keys below; slot 1 gets a
  // token with the same PINs and no keys.
  softgost::use_store(s.dir + "/store");
  if (!softgost::init_token(0, "plugin signer", kSoPin, kUserPin) ||
      !softgost::init_token(1, "plugin empty", kSoPin, kUserPin) || !softgost::set_token_present(2, false, false) ||
      !softgost::set_token_present(3, false, false)) {
    ADD_FAILURE() << "token set-up";
    return s;
  }
  s.ca_key = s.dir + "/ca.key";
  s.ca_cert = s.dir + "/ca.crt";
  // The CA key is written without encryption (-nodes), so the later openssl steps that sign with
  // it need no pass phrase. "signer" gets a certificate; "bare" is a second key pair in slot 0
  // without one.
  if (run("openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes -md_gost94 -days 30 "
          "-subj '/CN=Plugin Test CA' -keyout " +
              shq(s.ca_key) + " -out " + shq(s.ca_cert),
          s.log) != 0 ||
      !make_key(s, 0, "signer", "/CN=Ivan Signer/O=Plugin Test", true) || !make_key(s, 0, "bare", "", false)) {
    ADD_FAILURE() << "keys and certificates: " << read_file(s.log);
    return s;
  }
  // ready turns true only after every step above succeeded.
  s.ready = true;
  return s;
}

// ---- pages both browsers run alike ----

const std::vector<SharedPage> &shared_pages() {
  // Built on first use; the returned reference stays valid for the rest of the process.
  static const std::vector<SharedPage> pages = {
      // The page's function gets the element's scripting object; the plug-in database entry.
      {"OnloadGetsTheScriptingObject", "onload.js", {{"plugin", {{"onload", "onPluginLoad"}, {"windowless", "true"}}}}},
      {"NestedCallsFromSettersAndGetters", "reentrancy.js", {{"plugin", {}}}},
      {"CertificateHandlesWrapAfter1024", "handles.js", {{"plugin", {}}}},
  };
  return pages;
}

// ---- one page test ----

void PageTest::SetUp() {
  // Each test gets its own folder below the stand's, named after the test and emptied first.
  ASSERT_TRUE(stand(group_).ready);
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  work_ = stand(group_).dir + "/" + name;
  std::error_code ec;
  fs::remove_all(work_, ec);
  fs::create_directories(work_, ec);
  // create_directories resets ec on success, so only its own failure stops the test here.
  ASSERT_FALSE(ec) << work_;
  // Files that pages sign by name (input type 5). "??.bin" is what a lenient conversion to code
  // page 1251 makes of "数据.bin", which does not exist.
  write_file(work_ + "/data.bin", "file to sign\n");
  write_file(work_ + "/" + kCyrillicFile, "a file with a Cyrillic name\n");
  write_file(work_ + "/??.bin", "not the file the page named\n");
  // Files that display messages read: large, empty, a link, a named pipe.
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  write_file(work_ + "/big.bin", big);
  write_file(work_ + "/empty.bin", "");
  // The link holds data.bin's absolute path.
  fs::create_symlink(work_ + "/data.bin", work_ + "/link.bin", ec);
  ASSERT_FALSE(ec);
  ASSERT_EQ(0, mkfifo((work_ + "/fifo").c_str(), 0600));
}

// The plug-in's configuration: DEBUG logging, the given origins placed as they are inside the list
// brackets, and one PKCS#11 entry pointing at the softgost module on Linux. Its alias soft is the
// alias the crypto ids in test_object begin with.
std::string PageTest::config_text(const std::string &trusted_origins) {
  return "log: { level = \"DEBUG\"; size = \"10240000\"; roll_count = \"3\"; };\n"
         "trusted_origins = [ " +
         trusted_origins +
         " ];\n"
         "params = (\n"
         "  { name = \"Soft token\"; alias = \"soft\"; type = \"pkcs11\"; lib_win = \"softgost.dll\";\n"
         "    lib_linux = \"" +
         softgost::module_path() + "\"; lib_mac = \"softgost.dylib\"; }\n);\n";
}

void PageTest::write_config(const std::string &text) { write_file(folder_ + "/zyb.cfg", text); }

// Every value goes through js(), so paths and texts become string literals. `extra` and then
// test_extra_ are added as further members, each only when non-empty. The signer certificate's PEM
// is read from its file at this point, so the stand must have made it.
std::string PageTest::test_object(const std::string &extra) const {
  std::ostringstream test;
  test << "var TEST = {\n"
       << "  pluginDir: " << js(folder_) << ",\n"
       << "  pluginPath: " << js(folder_ + "/" ZYB_PLUGIN_FILE) << ",\n"
       << "  modulePath: " << js(softgost::module_path()) << ",\n"
       << "  pin: " << js(kUserPin) << ",\n"
       << "  signer: \"soft/0/signer\", bare: \"soft/0/bare\", scope: \"soft/0\", emptyScope: \"soft/1\",\n"
       << "  holder: \"soft/1/holder\",\n"
       << "  signerCertFile: " << js(stand(group_).signer_cert) << ",\n"
       << "  caCertFile: " << js(stand(group_).ca_cert) << ",\n"
       << "  signerCertPem: " << js(read_file(stand(group_).signer_cert)) << ",\n"
       << "  workDir: " << js(work_) << ",\n"
       << "  dataFile: " << js(work_ + "/data.bin") << ",\n"
       << "  cyrillicFile: " << js(work_ + "/" + kCyrillicFile) << ",\n"
       << "  soPin: " << js(kSoPin) << ",\n"
       << "  bigFile: " << js(work_ + "/big.bin") << ", emptyFile: " << js(work_ + "/empty.bin") << ",\n"
       << "  fileLink: " << js(work_ + "/link.bin") << ", fifo: " << js(work_ + "/fifo") << ",\n"
       << "  text: " << js(kText) << ",\n"
       << "  textBase64: " << js(base64(kText)) << (extra.empty() ? "" : ",\n  " + extra)
       << (test_extra_.empty() ? "" : ",\n  " + test_extra_) << "\n"
       << "};\n";
  return test.str();
}

std::string PageTest::page_text(const std::string &page) {
  return read_file(std::string(ZYB_PLUGIN_PAGES) + "/" + page);
}

// The plug-in's main log lies in the logs folder of folder_. The checks read engine.log beside it
// directly.
std::string PageTest::log_text() const { return read_file(folder_ + "/logs/zyb.log"); }

// Collects the lines "REF <name> <value>". The name runs up to the next blank and the value is the
// rest of the line. A repeated name keeps its last value, and a line without that second blank is
// skipped.
std::map<std::string, std::string> PageTest::references(const std::string &output) {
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

// -A makes openssl read the Base64 as one line without breaks. The result is the .der path, or an
// empty string when decoding fails.
std::string PageTest::der_file(const std::string &name, const std::string &base64) {
  const std::string b64 = work_ + "/" + name + ".b64", der = work_ + "/" + name + ".der";
  write_file(b64, base64 + "\n");
  if (run("openssl base64 -d -A -in " + shq(b64) + " -out " + shq(der), stand(group_).log) != 0) return "";
  return der;
}

// -noverify checks the signature but not the signer certificate's chain. With `content`, the
// signature is detached and that file supplies the signed bytes; without it, the content must be
// inside. The verified content is written to <name>.out.
bool PageTest::reference_verify(const std::string &name, const std::string &base64, const std::string &content) {
  const std::string der = der_file(name, base64);
  if (der.empty()) return false;
  std::string cmd = "openssl cms -verify -engine gost -binary -noverify -inform DER -in " + shq(der) + " -out " +
                    shq(work_ + "/" + name + ".out");
  if (!content.empty()) cmd += " -content " + shq(content);
  return run(cmd, stand(group_).log) == 0;
}

void PageTest::check_requests_and_issue(const std::string &output) {
  std::map<std::string, std::string> refs = references(output);
  // The request page must print exactly three references: the PEM, Base64 and plain requests.
  ASSERT_EQ(3u, refs.size()) << output;
  // The subject must match openssl's sep_multiline output exactly, indentation included.
  const std::string subject =
      "        Subject:\n"
      "            CN=Иван Петров\n"
      "            O=ООО «Ромашка»\n"
      "            C=RU\n"
      "            emailAddress=ivan@example.ru\n"
      "            INN=772468013579\n";
  const std::string extensions =
      "                X509v3 Key Usage: \n"
      "                    Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment\n"
      "                X509v3 Extended Key Usage: \n"
      "                    TLS Web Client Authentication, E-mail Protection\n"
      "                X509v3 Certificate Policies: \n"
      "                    Policy: Class of Signing Tool KC1\n"
      "                    Policy: Class of Signing Tool KC2\n"
      "                Signing Tool of Subject: \n"
      "                    СКЗИ «Тест-2»\n";
  for (const char *name : {"req_pem", "req_base64", "req_plain"}) {
    SCOPED_TRACE(name);
    const std::string der = der_file(name, refs[name]);
    ASSERT_FALSE(der.empty()) << refs[name];
    const std::string req = "openssl req -engine gost -inform DER -in " + shq(der);
    PageRun verified = run_command(req + " -verify -noout");
    EXPECT_EQ(0, verified.status) << verified.output;
    EXPECT_NE(std::string::npos, verified.output.find("self-signature verify OK")) << verified.output;
    PageRun text = run_command(req + " -noout -text -nameopt utf8,sep_multiline");
    EXPECT_NE(std::string::npos, text.output.find(subject)) << text.output;
    EXPECT_NE(std::string::npos, text.output.find("Signature Algorithm: GOST R 34.11-94 with GOST R 34.10-2001"));
    // The plain request carries the key usage but no extended key usage. The expected text is cut
    // where that extension's heading begins.
    if (std::string(name) == "req_plain") {
      EXPECT_NE(std::string::npos,
                text.output.find(extensions.substr(0, extensions.find("                X509v3 Ext"))));
      EXPECT_EQ(std::string::npos, text.output.find("Extended Key Usage")) << text.output;
    } else {
      EXPECT_NE(std::string::npos, text.output.find(extensions)) << text.output;
    }
    // The common name was given the type 268: its low byte, 12, makes it a UTF8String.
    PageRun parsed = run_command("openssl asn1parse -inform DER -in " + shq(der));
    EXPECT_NE(std::string::npos, parsed.output.find("UTF8STRING        :Иван Петров")) << parsed.output;
  }
  // The CA issues the certificate of "holder" for the Base64 request, its extensions copied.
  const Stand &s = stand(group_);
  const std::string pem = work_ + "/holder.crt", der = work_ + "/holder.der";
  // req_base64.der exists only because the loop decoded it, so this step must come after the loop.
  ASSERT_EQ(0, run("openssl x509 -engine gost -req -inform DER -in " + shq(work_ + "/req_base64.der") + " -CA " +
                       shq(s.ca_cert) + " -CAkey " + shq(s.ca_key) +
                       " -set_serial 0x2A3B4C -md_gost94 -days 30 -copy_extensions copy -out " + shq(pem),
                   s.log))
      << read_file(s.log);
  ASSERT_EQ(0, run("openssl x509 -in " + shq(pem) + " -outform DER -out " + shq(der), s.log));
  // The certificate reaches the next page through test_extra_, as PEM text, as Base64 of the DER
  // and as both file paths. It replaces whatever test_extra_ held.
  test_extra_ = "holderCertPem: " + js(read_file(pem)) + ", holderCertBase64: " + js(base64(read_file(der))) +
                ", holderPemFile: " + js(pem) + ", holderDerFile: " + js(der);
}

// The order matters: certificates.js needs the holder certificate that check_requests_and_issue
// puts in test_extra_. A fatal failure there therefore ends the method before the second page
// runs.
void PageTest::requests_then_certificates() {
  PageRun r = run_one("request.js");
  EXPECT_PAGE_PASSES(r);
  ASSERT_NO_FATAL_FAILURE(check_requests_and_issue(r.output));
  r = run_one("certificates.js");
  EXPECT_PAGE_PASSES(r);
  std::map<std::string, std::string> refs = references(r.output);
  const std::string content = work_ + "/content.txt";
  write_file(content, kText);
  // The holder's detached signature is checked over the same text written to content.txt.
  EXPECT_TRUE(reference_verify("holder_detached", refs["holder_detached"], content)) << read_file(stand(group_).log);
  check_certificate_logs();
}

// Checks what an administration page left on the token in slot 1. The token is relabelled "page
// token", a new user PIN works and the first one is refused, and a new SO PIN works while kSoPin
// is refused.
void PageTest::check_admin_token() {
  const std::string tool = "pkcs11-tool --module " + shq(softgost::module_path()) + " --slot 1";
  PageRun slots = run_command("pkcs11-tool --module " + shq(softgost::module_path()) + " --list-slots");
  EXPECT_NE(std::string::npos, slots.output.find("token label        : page token\n")) << slots.output;
  PageRun user = run_command(tool + " --login --pin 33334444 --list-objects --type privkey");
  EXPECT_EQ(0, user.status) << user.output;
  EXPECT_NE(std::string::npos, user.output.find("label:      after\n")) << user.output;
  EXPECT_NE(0, run_command(tool + " --login --pin 11112222 --list-objects").status) << "the first user PIN";
  EXPECT_EQ(0, run_command(tool + " --session-rw --login --login-type so --so-pin 77776666 --list-objects").status);
  EXPECT_NE(0,
            run_command(tool + " --session-rw --login --login-type so --so-pin " + kSoPin + " --list-objects").status);

  const std::string log = log_text();
  const std::string engine_log = read_file(folder_ + "/logs/engine.log");
  // No PIN the page used may appear in either log; the plug-in's log shows "hidden" instead.
  for (const char *pin : {"11112222", "33334444", "55556666", "77776666", kSoPin, "00000000"}) {
    EXPECT_EQ(std::string::npos, log.find(pin)) << pin;
    EXPECT_EQ(std::string::npos, engine_log.find(pin)) << pin;
  }
  const char *lines[] = {"START ZybPluginAPI::p11_pin_unlock() **********\n",
                         ">>> Parameters\n",
                         "Crypto ID:\tsoft/1\n",
                         "Current PIN:\thidden\n",
                         "New PIN:\thidden\n",
                         ">>> Success, p11_pin_unlock\n",
                         "END ZybPluginAPI::p11_pin_unlock() **********\n"};
  // Each line is searched from the previous match onward, so the p11_pin_unlock block must appear
  // in this order. Other lines may lie between its lines.
  size_t at = 0;
  for (const char *line : lines) {
    at = log.find(line, at);
    ASSERT_NE(std::string::npos, at) << "missing in order: " << line << "\n" << log;
  }
  EXPECT_NE(std::string::npos, log.find("Label:\tpage token\n"));
  EXPECT_NE(std::string::npos, log.find("Pin Type:\t7\n"));
  // The log must record the refused PIN type 7 as error 16.
  EXPECT_NE(std::string::npos, log.find("Error 16:\tIncorrect PIN type\n"));
}

// A method that wrote a log block would leave its "ZybPluginAPI::<name>()" header in the log.
void PageTest::expect_no_method_lines(const std::vector<std::string> &methods) {
  const std::string log = log_text();
  for (const std::string &m : methods) EXPECT_EQ(std::string::npos, log.find("ZybPluginAPI::" + m + "()")) << m;
}

// The log must hold no core "func:" line for any of these calls, so every bad argument was refused
// before the core was called.
void PageTest::bad_arguments_never_reach_the_core() {
  PageRun r = run_one("arguments.js");
  EXPECT_PAGE_PASSES(r);
  const std::string log = log_text();
  for (const char *call : {"func: zyb_sign", "func: zyb_verify", "func: zyb_hash", "func: zyb_req_gen",
                           "func: zyb_x509_info", "func: zyb_encrypt", "func: zyb_decrypt", "func: zyb_scard_connect",
                           "func: zyb_safetouch_free_message", "func: zyb_get_guid", "func: zyb_p11_init",
                           "func: zyb_change_pin", "func: zyb_key_rename", "func: zyb_get_list_keys",
                           "func: zyb_get_list_certs", "func: zyb_load_x509_from_container", "func: zyb_set_x509"})
    EXPECT_EQ(std::string::npos, log.find(call)) << call;
}

// The logs folder is removed first, so the count covers this run only. A trusted origin leaves no
// refusal in the log; otherwise there must be exactly five refusal lines naming that origin.
void PageTest::file_names_from(const std::string &url, const std::string &trusted_origins, const char *refused_origin) {
  SCOPED_TRACE(url + " with " + trusted_origins);
  write_config(config_text(trusted_origins));
  // Tells the page which outcome to expect.
  test_extra_ = std::string("trusted: ") + (refused_origin == nullptr ? "true" : "false");
  std::error_code ec;
  fs::remove_all(folder_ + "/logs", ec);
  PageRun r = run_from("origins.js", url);
  EXPECT_PAGE_PASSES(r);
  const std::string log = log_text();
  if (refused_origin == nullptr)
    EXPECT_EQ(std::string::npos, log.find("File names refused")) << log;
  else
    EXPECT_EQ(5u, count_of(log, std::string("File names refused: the page origin ") + refused_origin +
                                    " is not among the trusted origins\n"))
        << log;
}

void PageTest::send_apdus_to_a_virtual_card() {
  // Sets PCSCLITE_CSOCK_NAME in this process's environment before the card is plugged in and the
  // page runs.
  pcsctest::use_test_pcscd();
  // The card stays until the end of this method; its destructor unplugs it.
  pcsctest::VirtualCard card(work_ + "/card-events.txt");
  ASSERT_TRUE(card.wait_inserted()) << "no card in " << pcsctest::kCardReader;
  test_extra_ =
      std::string("cardReader: ") + js(pcsctest::kCardReader) + ", emptyReader: " + js(pcsctest::kEmptyReader);
  PageRun r = run_one("cards.js");
  EXPECT_PAGE_PASSES(r);
  // The card got the bytes of the hexadecimal texts.
  for (const char *apdu : {"apdu 00A4040008A000000003000000", "apdu 80EE000003AABBCC", "apdu 80CA0201"})
    EXPECT_TRUE(card.wait_for_event(apdu)) << apdu;
  // The SELECT must have reached the card exactly twice.
  EXPECT_EQ(2u, count_of(read_file(work_ + "/card-events.txt"), "apdu 00A4040008A000000003000000\n"));
  expect_no_method_lines({"send_apdu"});
}

// Each frame must appear as consecutive whole messages, after log_messages has removed the
// timestamps and joined lines that belong together. A frame can be any unbroken part of a call,
// not the whole call.
void PageTest::check_certificate_logs() {
  const std::string log = log_text();
  const std::vector<std::string> messages = log_messages(log);
  const std::string start = "********** START ZybPluginAPI::", end = "********** END ZybPluginAPI::";
  const std::vector<std::vector<std::string>> frames = {
      // A refused request format ends the call after the PIN's line.
      {"User PIN:\thidden", start + "req_gen() **********", ">>> Parameters", "Container ID:\tsoft/1/holder",
       "User PIN:\thidden", start + "req_gen() **********"},
      // An unreadable second subject entry: the first entry's lines, no end of the subject.
      {">>>>>>> Subject CSR <<<<<<<", "OID:\t2.5.4.3", "Value:\ta",
       "================================", "Error 5:\tIncorrect parameters", end + "req_gen() **********"},
      {"Extended Key Usages:\tclientAuth,emailProtection", "Certificate Policies:\t1.2.643.100.113.1,1.2.643.100.113.2",
       "Sign Instrument:\tСКЗИ «Тест-2»"},
      // A refused format of load_x509_from_data: no type line, no certificate line.
      {start + "load_x509_from_data() **********", ">>> Parameters", "Error 17:\tUnsupported operation",
       end + "load_x509_from_data() **********"},
      {"Certificate Type: PEM", "Certificate:\t", "Error 5:\tIncorrect parameters"},
      {">>> Parameters", "Filename:\t" + work_ + "/holder.der", "Certificate Format:\t1"},
      {"Handle:\t0", "Info Type:\t2", "Error 17:\tUnsupported operation", "Unsupported format: DER",
       end + "info_x509() **********"},
      // set_x509 writes no handle line.
      {start + "set_x509() **********", ">>> Parameters", "Crypto ID:\tsoft/1", "User PIN:\thidden"},
      {">>> Success, set_x509", end + "set_x509() **********"},
      {"Handle:\t5000", ">>> Success, free_x509", end + "free_x509() **********"},
      {">>> Results", "x509 Info:\t3", "x509 Info Length:\t1", end + "info_x509() **********"}};
  for (const std::vector<std::string> &frame : frames)
    EXPECT_TRUE(consecutive(messages, frame))
        << "not in the log one after the other: " << frame[0] << " ... " << frame.back();
  // Sign Instrument is UTF-8 as the page gave it; the subject values are logged in code page 1251.
  EXPECT_NE(std::string::npos, log.find("OID:\tcommonName\n"));
  EXPECT_NE(std::string::npos, log.find(">>>>>>> END Subject CSR <<<<<<<"));
  EXPECT_NE(std::string::npos, log.find("Request Format: PEM\n"));
  EXPECT_NE(std::string::npos, log.find("CSR:\t-----BEGIN CERTIFICATE REQUEST-----\n"));
  // The user PIN and 00000000 must never appear in the log.
  for (const char *pin : {kUserPin, "00000000"}) EXPECT_EQ(std::string::npos, log.find(pin)) << pin;
}

// The page decrypted through the core, yet the plug-in wrote no encrypt or decrypt method block.
// Neither the PIN nor the text may appear in either log: not raw, not as Base64, not as the
// engine's hex dump.
void PageTest::check_encryption_logs() {
  const std::string log = log_text();
  const std::string engine_log = read_file(folder_ + "/logs/engine.log");
  EXPECT_NE(std::string::npos, log.find("func: zyb_decrypt")) << "the page decrypted";
  EXPECT_EQ(std::string::npos, log.find("ZybPluginAPI::encrypt"));
  EXPECT_EQ(std::string::npos, log.find("ZybPluginAPI::decrypt"));
  // The engine's hex dumps: upper-case byte pairs separated by blanks.
  const std::string dump = to_hex(std::string(kText), testcommon::HexCase::kUpper, " ");
  for (const std::string &secret : {std::string(kUserPin), std::string(kText), base64(kText), dump}) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, engine_log.find(secret)) << secret;
  }
}

void PageTest::check_signatures(const std::string &output) {
  std::map<std::string, std::string> refs = references(output);
  const std::string content = work_ + "/content.txt";
  write_file(content, kText);  // the UTF-8 bytes of the page's text
  // The page prints four references: an attached signature, detached ones over the text as raw and
  // as Base64 input, and one over data.bin signed by file name.
  ASSERT_EQ(4u, refs.size()) << output;
  // The attached signature carries its content, so no content file is given.
  EXPECT_TRUE(reference_verify("attached", refs["attached"])) << read_file(stand(group_).log);
  EXPECT_TRUE(reference_verify("detached", refs["detached"], content)) << read_file(stand(group_).log);
  EXPECT_TRUE(reference_verify("detached_base64", refs["detached_base64"], content)) << read_file(stand(group_).log);
  EXPECT_TRUE(reference_verify("file", refs["file"], work_ + "/data.bin")) << read_file(stand(group_).log);
  // The attached signature carries the message as the page gave it.
  EXPECT_EQ(kText, read_file(work_ + "/attached.out"));
}

// Lists the objects after a user login, with errors mixed into the output.
std::string PageTest::token_objects(int slot) {
  return run_command("pkcs11-tool --module " + shq(softgost::module_path()) + " --slot " + std::to_string(slot) +
                     " --login --pin " + kUserPin + " --list-objects")
      .output;
}

void PageTest::check_key_objects() {
  const std::string objects = token_objects(1);
  // A private and a public key with the new id; the labels keep the name the keys were made with.
  EXPECT_EQ(2u, count_of(objects, "ID:         " + to_hex("kept") + "\n")) << objects;
  EXPECT_EQ(2u, count_of(objects, "label:      keep\n")) << objects;
  // No object may still carry the old id, and nothing named or identified as "gone" may remain.
  EXPECT_EQ(std::string::npos, objects.find(to_hex("keep") + "\n")) << objects;
  EXPECT_EQ(std::string::npos, objects.find("gone")) << objects;
  EXPECT_EQ(std::string::npos, objects.find(to_hex("gone"))) << objects;
}

// stderr is joined to stdout, and the output is read to its end before pclose. A command ended by
// a signal gives status -1. If popen fails, the PageRun comes back as default-constructed.
PageRun PageTest::run_command(const std::string &command) {
  PageRun r;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace pagetest
