// The browser plug-in end to end: JavaScript pages (pages/*.js) run by the test browser zybhost
// against a copy of the plug-in folder (ZYB_PLUGIN_FILE, libzyb.so, gostcard.so, libscrivet.so)
// whose zyb.cfg names the software GOST token. Each test gets its own copy, so logs and the
// configuration never touch the build's plug-in folder. The stand (token, keys, certificates,
// reference checks) is page_stand.h's; the same pages run in QtWebKit (tests/qtwebkit).
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "page_stand.h"
#include "test_common.h"

namespace fs = std::filesystem;
using namespace pagetest;

namespace {

const char kUserAgent[] = "Mozilla/5.0 (X11; Linux x86_64) zybhost/1.0";

class PluginPage : public PageTest {
 protected:
  PluginPage() : PageTest("plugin-pages") {}

  void SetUp() override {
    PageTest::SetUp();
    if (HasFatalFailure()) return;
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

  // Runs pages/<page> with the TEST object in front of it. zybhost starts in the test's folder,
  // not in the plug-in's.
  PageRun run_page(const std::string &page, const std::string &extra_args = "", const std::string &launcher = "") {
    const std::string page_file = work_ + "/" + page;
    write_file(page_file, test_object("userAgent: " + js(kUserAgent)) + page_text(page));
    return run_command("cd " + shq(work_) + " && " + launcher + shq(ZYBHOST) + " --plugin " +
                       shq(folder_ + "/" ZYB_PLUGIN_FILE) + " --href " + shq("https://bank.example/sign?doc=7") + " " +
                       extra_args + " " + shq(page_file));
  }

  PageRun run_one(const std::string &page) override { return run_page(page); }

  PageRun run_from(const std::string &page, const std::string &url) override {
    return run_page(page, url.empty() ? "" : "--href " + shq(url));
  }

  // Sanitizer build: valgrind cannot run a sanitized program. The browser's LeakSanitizer check,
  // made before it unloads the plug-in, fails the page on any lost block instead.
  void expect_page_passes_leak_check(const std::string &page) {
    PageRun r = run_page(page);
    EXPECT_PAGE_PASSES(r);
  }

  // Runs `page` under valgrind's leak check; its report (definite and indirect losses), or "" after
  // a failure or when valgrind is missing (*skip).
  std::string page_leak_report(const std::string &page, bool *skip) {
    *skip = run("valgrind --version", stand(group_).log) != 0;
    if (*skip) return "";
    const std::string report = work_ + "/valgrind.txt";
    PageRun r = run_page(page, "",
                         "valgrind --keep-debuginfo=yes --leak-check=full --show-leak-kinds=definite,indirect "
                         "--num-callers=40 --log-file=" +
                             shq(report) + " ");
    EXPECT_PAGE_PASSES(r);
    const std::string text = read_file(report);
    EXPECT_NE(std::string::npos, text.find("LEAK SUMMARY")) << text;
    return text.find("LEAK SUMMARY") == std::string::npos ? "" : text;
  }

  // The loss records of a valgrind report that run through `place` but not through the core
  // library's process-wide caches (the PKCS#11 library it loads once, its configuration and log),
  // which are no concern of the plug-in's.
  static size_t losses_through(const std::string &report, const std::string &place) {
    size_t found = 0;
    // One loss record per block of lines starting at "... are definitely/indirectly lost".
    for (size_t at = report.find(" lost in loss record"); at != std::string::npos;) {
      size_t next = report.find(" lost in loss record", at + 1);
      const std::string record = report.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (record.find(place) != std::string::npos && record.find("zyb_load_pkcs11_lib") == std::string::npos &&
          record.find("zyb_create") == std::string::npos)
        ++found;
      at = next;
    }
    return found;
  }

  // zybhost's options for the elements of a page.
  static std::string element_args(const std::vector<Element> &elements) {
    std::string args;
    for (const Element &e : elements) {
      args += " --embed " + shq(e.id);
      for (const auto &p : e.params) args += " --param " + shq(p.first + "=" + p.second);
    }
    return args;
  }
};

class SharedPage : public PluginPage, public ::testing::WithParamInterface<pagetest::SharedPage> {};

TEST_P(SharedPage, Passes) {
  PageRun r = run_page(GetParam().page, element_args(GetParam().elements));
  EXPECT_PAGE_PASSES(r);
}

INSTANTIATE_TEST_SUITE_P(Zybhost, SharedPage, ::testing::ValuesIn(shared_pages()),
                         [](const ::testing::TestParamInfo<pagetest::SharedPage> &info) { return info.param.name; });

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
  EXPECT_NE(std::string::npos, log.find("Plugin DLL:\t" + folder_ + "/" ZYB_PLUGIN_FILE "\n"));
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

TEST_F(PluginPage, TwoElementsOnOnePage) {
  PageRun r = run_page("two_elements.js", "--embed plugin --embed second");
  EXPECT_PAGE_PASSES(r);
  const std::string log = log_text();
  EXPECT_EQ(2u, count_of(log, "****************** ZybPlugin 2.0.6.0 ******************"));
  EXPECT_EQ(2u, count_of(log, "func: zyb_create"));
}

// The ready step without a window (QtWebKit never gives one) and with one; QtWebKit's teardown.
TEST_F(PluginPage, ReadyStepWithoutWindowAndTeardown) {
  for (const char *mode : {"--no-window", ""}) {
    PageRun r = run_page("teardown.js", mode);
    EXPECT_PAGE_PASSES(r) << "mode " << mode;
  }
}

// ---- listing ----

// The kept lists hold texts and scope records that the core library allocated one by one: every
// refill and the end of the object must release them all. valgrind's leak report of the page
// must show no loss that a listing call allocated (the core library's own process-wide caches
// are no concern of the plug-in's).
TEST_F(PluginPage, KeptListsAreReleasedWithTheirTexts) {
  if (testcommon::sanitizer_build()) return expect_page_passes_leak_check("refill.js");
  bool skip = false;
  const std::string text = page_leak_report("refill.js", &skip);
  if (skip) GTEST_SKIP() << "valgrind is not installed";
  if (text.empty()) return;
  EXPECT_EQ(0u, losses_through(text, "ZybPluginLists.cpp")) << text;
}

// The certificate handle table: a load that reuses a slot releases the certificate it held (also
// when the engine gives the same certificate again), and the object releases every certificate
// still loaded when it goes.
TEST_F(PluginPage, CertificatesOfTheHandleTableAreReleased) {
  if (testcommon::sanitizer_build()) return expect_page_passes_leak_check("handles.js");
  bool skip = false;
  const std::string text = page_leak_report("handles.js", &skip);
  if (skip) GTEST_SKIP() << "valgrind is not installed";
  if (text.empty()) return;
  EXPECT_EQ(0u, losses_through(text, "ZybPluginCerts.cpp")) << text;
  EXPECT_EQ(0u, losses_through(text, "zyb_load_x509")) << text;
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
  EXPECT_NE(std::string::npos, log.find("Subject: \n\n" + dots +
                                        "\ncommonName = Ivan Signer\norganizationName = Plugin Test\n" + dots + "\n"));
  EXPECT_EQ(std::string::npos, log.find(kUserPin));
}

// ---- signing, verification, hashing ----

TEST_F(PluginPage, SignsEveryInputAndSignatureType) {
  PageRun r = run_page("sign.js");
  EXPECT_PAGE_PASSES(r);
  check_signatures(r.output);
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
                         "Data To Sign:\t6 bytes\n",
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
  // The data being signed is never logged, only its length.
  EXPECT_NE(std::string::npos, log.find("Data To Sign:\t6 bytes\n", log.find("soft/%s%n%x/signer")));
  EXPECT_EQ(std::string::npos, log.find("log me"));
  EXPECT_EQ(std::string::npos, log.find("%n%n%s"));
  // The attached signature (which holds the message) by its length only; the detached one by its
  // length and first 16 characters.
  std::string attached_sig, detached_sig;
  for (const std::string &line : {std::string("ATTACHED "), std::string("DETACHED ")}) {
    const size_t at = r.output.find(line);
    ASSERT_NE(std::string::npos, at) << r.output;
    const std::string sig = r.output.substr(at + line.size(), r.output.find('\n', at) - at - line.size());
    ASSERT_GT(sig.size(), 64u);
    (line[0] == 'A' ? attached_sig : detached_sig) = sig;
  }
  EXPECT_NE(std::string::npos, log.find("Signature:\t" + std::to_string(attached_sig.size()) + " bytes\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Signature:\t" + std::to_string(detached_sig.size()) + " bytes, begins " +
                                        detached_sig.substr(0, 16) + "\n"))
      << log;
  for (const std::string &sig : {attached_sig, detached_sig})
    EXPECT_EQ(std::string::npos, log.find(sig.substr(16, 24))) << "a signature's text in the log";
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

TEST_F(PluginPage, FileNamesOutsideCodePage1251AreRefused) {
  PageRun r = run_page("filenames.js");
  EXPECT_PAGE_PASSES(r);
  EXPECT_NE(std::string::npos, log_text().find("Error 162:\tEncoding Error\n"));
}

// Local files only for pages of a trusted origin: scheme, host and port compared exactly, the
// default port of a scheme counting as that port; file pages only when "file://" is listed. A
// refusal names the page's origin in the log.
TEST_F(PluginPage, FileNamesOnlyFromTrustedOrigins) {
  struct Case {
    const char *href;
    const char *trusted_origins;
    const char *refused_origin;  // nullptr: the page's origin is trusted
  };
  const Case cases[] = {
      {"https://bank.example/sign?doc=7", "\"https://bank.example\"", nullptr},
      {"HTTPS://Bank.EXAMPLE:443/sign", "\"https://bank.example:443/\"", nullptr},
      {"https://bank.example:8443/sign", "\"https://bank.example:8443\", \"http://bank.example\"", nullptr},
      {"http://bank.example:80/sign", "\"http://bank.example\"", nullptr},
      {"file:///srv/pages/sign.html", "\"file://\"", nullptr},
      {"http://bank.example/sign", "\"https://bank.example\"", "http://bank.example"},
      {"https://bank.example:8443/sign", "\"https://bank.example\"", "https://bank.example:8443"},
      {"https://bank.example.evil.test/sign", "\"https://bank.example\"", "https://bank.example.evil.test"},
      {"https://bank.example@evil.test/sign", "\"https://bank.example\"", "https://evil.test"},
      {"file:///srv/pages/sign.html", "\"https://bank.example\"", "file://"},
      {"https://bank.example/sign", "", "https://bank.example"},
      {"https://bank.example/sign", "\"https://bank.example/app\", \"bank.example\"", "https://bank.example"},
  };
  // Most refused pages try to pass for "https://bank.example", which is trusted there.
  for (const Case &c : cases) file_names_from(c.href, c.trusted_origins, c.refused_origin);
  // Entries that are no origin are logged and trust nothing.
  EXPECT_NE(std::string::npos, log_text().find("trusted_origins: entry 1 is no origin and is ignored\n"));
  EXPECT_NE(std::string::npos, log_text().find("trusted_origins: entry 2 is no origin and is ignored\n"));
}

// Local file pages share the one origin "file://" whatever host their URL names, so an entry
// "file://<host>" cannot stand for one file server: it is no origin, logged, and trusts nothing.
TEST_F(PluginPage, FileEntryWithAHostIsNoOrigin) {
  for (const char *entry : {"\"file://fileserver\"", "\"FILE://fileserver/\"", "\"file://localhost\""}) {
    for (const char *href : {"file:///srv/pages/sign.html", "file://fileserver/share/sign.html"}) {
      file_names_from(href, entry, "file://");
      EXPECT_NE(std::string::npos, log_text().find("trusted_origins: entry 1 is no origin and is ignored\n"));
    }
  }
}

// A FIFO in place of zyb.cfg stalls neither the core library nor the plug-in's own reading of its
// setting: `create` works on the built-in configuration and trusts no origin. (The page runs under
// `timeout`, so that a `create` that waits for ever fails the test instead of stopping the suite.)
TEST_F(PluginPage, ConfigurationFifoIsNotWaitedFor) {
  const std::string cfg = folder_ + "/zyb.cfg";
  fs::remove(cfg);
  ASSERT_EQ(0, mkfifo(cfg.c_str(), 0600));
  PageRun r = run_page("config_fifo.js", "", "timeout 120 ");
  EXPECT_PAGE_PASSES(r);
  const std::string log = log_text();
  EXPECT_NE(std::string::npos, log.find("Using internal configuration instead")) << log;
  EXPECT_NE(std::string::npos,
            log.find("File names refused: the page origin https://bank.example is not among the trusted origins"))
      << log;
}

// ---- tokens and key pairs ----

TEST_F(PluginPage, TokenAdministrationFromAPage) {
  PageRun r = run_page("admin.js");
  EXPECT_PAGE_PASSES(r);
  check_admin_token();
}

TEST_F(PluginPage, KeyPairsFromAPage) {
  PageRun r = run_page("keys.js");
  EXPECT_PAGE_PASSES(r);
  check_key_objects();
  const std::string log = log_text();
  const char *lines[] = {"START ZybPluginAPI::p11_key_rename() **********\n",
                         ">>> Parameters\n",
                         "Container ID:\tsoft/1/keep\n",
                         "New Container ID:\tkept\n",
                         "User PIN:\thidden\n",
                         ">>> Success, p11_key_rename\n",
                         "END ZybPluginAPI::p11_key_rename() **********\n"};
  size_t at = 0;
  for (const char *line : lines) {
    size_t found = log.find(line, at);
    ASSERT_NE(std::string::npos, found) << "missing in order: " << line << "\n" << log;
    at = found;
  }
  // A failing call: its message line, then the end banner.
  EXPECT_NE(std::string::npos, line_after(log, "Error 10:\tKey container not found\n").find("END ZybPluginAPI::"))
      << log;
  EXPECT_EQ(std::string::npos, log.find(kUserPin));
  EXPECT_EQ(std::string::npos, log.find("00000000"));
}

TEST_F(PluginPage, RequestsVerifiedAndTheIssuedCertificateUsed) { requests_then_certificates(); }

// ---- encryption ----

TEST_F(PluginPage, EncryptsForAKeyOnAnotherSlot) {
  PageRun r = run_page("encrypt.js");
  EXPECT_PAGE_PASSES(r);
  check_encryption_logs();
}

// ---- smart cards, display messages, identifiers ----

TEST_F(PluginPage, DisplayMessagesAndIdentifiers) {
  PageRun r = run_page("messages.js");
  EXPECT_PAGE_PASSES(r);
  expect_no_method_lines({"build_message_to_visualize", "get_guid"});
}

// Registered apart: it needs the tests' pcscd and its readers to itself.
class CardPage : public PluginPage {};

TEST_F(CardPage, SendsApdusToAVirtualCard) { send_apdus_to_a_virtual_card(); }

TEST_F(PluginPage, BadArgumentsNeverCrash) { bad_arguments_never_reach_the_core(); }

}  // namespace
