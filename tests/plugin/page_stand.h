// The stand of the plug-in's page tests, shared by the pages run in the test browser zybhost
// (plugin_pages_test.cpp) and in the real browser engine QtWebKit (tests/qtwebkit):
//
// - made once per process (named after its first test): a token store with two tokens (slot 0
//   with the key "signer", which has a certificate, and the key "bare", which has none; slot 1
//   with no key), slots 2 and 3 without a token, and a CA of the gost engine. Keys are generated
//   on the token by OpenSC's pkcs11-tool; certificates are issued and checked by
//   `openssl ... -engine gost`, always in a separate process;
// - per test, a work folder with the files that pages sign by name, the TEST object that a page
//   gets before its own text (paths, PIN, container ids, texts), the plug-in folder's zyb.cfg
//   naming the software token, and the independent checks of what a page printed: lines
//   "REF <name> <base64>" are CMS signatures for `openssl cms -verify -engine gost`.
//
// A suite derives its fixture from PageTest, puts a plug-in folder at folder_ and runs pages
// (pages/*.js of tests/plugin) in its browser.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "test_common.h"

namespace pagetest {

using testcommon::kSoPin;
using testcommon::kUserPin;
// A message with non-ASCII text: the plug-in signs and hashes its UTF-8 bytes.
extern const char kText[];
// A file name that code page 1251 holds (input type 5 signs it).
constexpr const char *kCyrillicFile = "данные.bin";

std::string env(const char *name);
using testcommon::read_file;
using testcommon::write_file;
// A shell word.
std::string shq(const std::string &s);
// Exit status of a shell command; its output is appended to `log`.
int run(const std::string &command, const std::string &log);
// A JavaScript string literal.
std::string js(const std::string &s);
using testcommon::to_hex;
std::string base64(const std::string &bytes);
size_t count_of(const std::string &text, const std::string &what);
// The messages of a core log, one entry a log line, without the timestamp and level label that
// start each line (a message of several lines stays one entry).
std::vector<std::string> log_messages(const std::string &log);
// Whether `lines` stand in `messages` one right after the other.
bool consecutive(const std::vector<std::string> &messages, const std::vector<std::string> &lines);
// The line that follows the first line ending in `text` ("" when there is none).
std::string line_after(const std::string &text, const std::string &line_end);

struct Stand {
  std::string dir;
  std::string log;
  std::string ca_key, ca_cert;
  std::string signer_cert;  // PEM of the certificate of soft/0/signer
  bool ready = false;
};

// The stand of this process, made on the first call in TEST_WORK_DIR/<group>/<test name>.
Stand &stand(const std::string &group);

// An element of a page: its id and its parameters (<param> children in the real browser,
// --param in zybhost, which gives every element the parameters of all).
struct Element {
  std::string id;
  std::vector<std::pair<std::string, std::string>> params;
};

// A page of tests/plugin/pages that both browsers run alike, with nothing to check beyond its own
// assertions: each suite runs every one as the parameterized test SharedPage.Passes/<name>. A page
// whose log or output needs checking gets a TEST_F in each suite instead.
struct SharedPage {
  std::string name;
  std::string page;
  std::vector<Element> elements;
};
const std::vector<SharedPage> &shared_pages();
// How GoogleTest names a shared page in its messages.
inline void PrintTo(const SharedPage &page, std::ostream *os) { *os << page.page; }

struct PageRun {
  int status = -1;
  std::string output;
};

#define EXPECT_PAGE_PASSES(r) EXPECT_EQ(0, (r).status) << (r).output

class PageTest : public ::testing::Test {
 protected:
  // `group`: the folder of the suite's stand below TEST_WORK_DIR.
  explicit PageTest(std::string group) : group_(std::move(group)) {}

  // The stand is ready and work_ is a new, empty folder with the files that pages sign by name.
  void SetUp() override;

  // zyb.cfg naming the software token as "soft", with the trusted origins (the texts inside the
  // setting's brackets): by default the zybhost pages' origin and local files (QtWebKit's pages).
  static std::string config_text(const std::string &trusted_origins = "\"https://bank.example\", \"file://\"");
  void write_config(const std::string &text);
  // The TEST object (a line of JavaScript); `extra` and test_extra_ add members ("name: value, ...").
  std::string test_object(const std::string &extra = "") const;
  // The text of tests/plugin/pages/<page>.
  static std::string page_text(const std::string &page);
  std::string log_text() const;

  // The "REF <name> <base64>" lines of a page's output.
  static std::map<std::string, std::string> references(const std::string &output);
  // `openssl cms -verify -engine gost -binary -noverify` of a Base64 CMS (detached with the
  // content file), in a separate process.
  bool reference_verify(const std::string &name, const std::string &base64, const std::string &content = "");
  // The DER file work_/<name>.der of a Base64 text; "" when it cannot be decoded.
  std::string der_file(const std::string &name, const std::string &base64);
  // The requests that pages/request.js prints, each checked by `openssl req -verify -engine gost`
  // and read back by openssl; then the CA issues the certificate of "holder" for one of them, and
  // test_extra_ gives it to the pages that follow (holderCertPem, holderCertBase64, holderPemFile,
  // holderDerFile).
  void check_requests_and_issue(const std::string &output);
  // What pages/encrypt.js leaves in the logs: no line of the two methods, no PIN, no plaintext.
  void check_encryption_logs();
  // Checks what pages/admin.js did to the token of slot 1, with pkcs11-tool in separate processes:
  // the label "page token", the user PIN 33334444 (and the key "after" made with it), the SO PIN
  // 77776666; and that the log holds none of the PINs.
  void check_admin_token();
  // The log lines of the methods that write none of their own: none of `methods` has a banner.
  void expect_no_method_lines(const std::vector<std::string> &methods);
  // Runs pages/arguments.js: every bad argument is refused before the core library is called.
  void bad_arguments_never_reach_the_core();
  // Runs pages/cards.js against a virtual card in the tests' pcscd, and checks what the card got.
  void send_apdus_to_a_virtual_card();

  // Runs pages/<page> with the one element "plugin" in the suite's browser.
  virtual PageRun run_one(const std::string &page) = 0;
  // Runs pages/<page> as if served from `url` ("": the suite's usual address).
  virtual PageRun run_from(const std::string &page, const std::string &url) = 0;
  // Runs pages/origins.js served from `url` with the setting trusted_origins (the texts inside its
  // brackets): files are refused for `refused_origin`, named in the log (nullptr: the origin is
  // trusted, and nothing is refused).
  void file_names_from(const std::string &url, const std::string &trusted_origins, const char *refused_origin);
  // pages/request.js, the checks of its requests, then pages/certificates.js with the certificate
  // that the CA issued, and the reference check of the signature that page made with it.
  void requests_then_certificates();
  // The frames that request.js and certificates.js leave in the log.
  void check_certificate_logs();
  // The four CMS signatures that pages/sign.js prints, each checked by the reference.
  void check_signatures(const std::string &output);

  // The objects on the token of `slot` as OpenSC's pkcs11-tool lists them after a user login, in
  // a separate process.
  std::string token_objects(int slot);
  // Checks what pages/keys.js left on the token of slot 1: "kept" (generated, then renamed from
  // "keep") as a key pair, nothing of "keep" or "gone".
  void check_key_objects();

  // Runs a shell command line; its output (both streams) and exit status.
  static PageRun run_command(const std::string &command);

  std::string group_;
  std::string work_;
  std::string folder_;      // the plug-in folder the browser loads the plug-in from
  std::string test_extra_;  // members that every TEST object of the test gets ("name: value, ...")
};

}  // namespace pagetest
