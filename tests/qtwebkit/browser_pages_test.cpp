// The browser plug-in in a real browser engine: the pages of tests/plugin/pages, made into HTML
// pages with <object type="application/x-zybplugin"> elements, run in QtWebKit 5.212 (zybqt)
// under Xvfb. Each test installs the build into a scratch prefix (`cmake --install`) and points
// the browser at the installed plug-in folder through MOZ_PLUGIN_PATH, with its own home folder
// so that no other plug-in is found. Results are checked as the test browser's page tests check
// them (page_stand.h): CMS signatures by `openssl cms -verify -engine gost` in a separate
// process, digests against the reference.
//
// To add a page: write it in tests/plugin/pages against `plugin` (and the other elements' ids),
// `assert`, `eachCase`, `print`, `TEST` and `host` (harness.js lists what the real browser's
// `host` offers) and add it to shared_pages() in page_stand.cpp, which both suites run; a page
// whose log or output needs checking gets a TEST_F here and in plugin_pages_test.cpp instead.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "page_stand.h"

namespace fs = std::filesystem;
using namespace pagetest;

namespace {

const std::vector<Element> kOneElement = {{"plugin", {}}};

std::string html_text(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

class BrowserPage : public PageTest {
 protected:
  BrowserPage() : PageTest("browser-pages") {}

  void SetUp() override {
    PageTest::SetUp();
    if (HasFatalFailure()) return;
    // The README's set-up: install, then name the installed plug-in folder to the browser.
    const std::string prefix = work_ + "/prefix";
    ASSERT_EQ(0, run(shq(CMAKE_COMMAND) + " --install " + shq(ZYB_BUILD_DIR) + " --prefix " + shq(prefix),
                     work_ + "/install.log"))
        << read_file(work_ + "/install.log");
    folder_ = prefix + "/lib/zyb-plugin";
    ASSERT_TRUE(fs::is_regular_file(folder_ + "/npZybPlugin64.so"));
    write_config(config_text());
    home_ = work_ + "/home";
    fs::create_directories(home_);
    runtime_ = work_ + "/runtime";
    fs::create_directories(runtime_);
    chmod(runtime_.c_str(), 0700);
  }

  // pages/<page> (and the pages after it, one script each, in order) as the HTML page
  // <first page>.html in the work folder: the harness, assert.js, the TEST object, the elements,
  // then the pages' scripts.
  std::string write_html(const std::vector<std::string> &pages, const std::vector<Element> &elements = kOneElement) {
    const std::string &page = pages.front();
    const std::string file = work_ + "/" + fs::path(page).stem().string() + ".html";
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + html_text(page) +
                       "</title>\n<script>\n" + read_file(ZYB_HARNESS_JS) + "</script>\n<script>\n" +
                       read_file(ZYB_ASSERT_JS) + "</script>\n<script>\n" + test_object() +
                       "</script>\n</head><body>\n";
    for (const Element &e : elements) {
      html += "<object id=\"" + html_text(e.id) + "\" type=\"application/x-zybplugin\" width=\"300\" height=\"150\">";
      for (const auto &p : e.params)
        html += "<param name=\"" + html_text(p.first) + "\" value=\"" + html_text(p.second) + "\">";
      html += "</object>\n";
    }
    for (const std::string &p : pages) html += "<script>\n" + page_text(p) + "</script>\n";
    html += "</body></html>\n";
    write_file(file, html);
    return file;
  }

  // Opens `html` in zybqt under Xvfb (`launcher` goes in front of zybqt, e.g. valgrind). The
  // browser starts in the work folder, not in the plug-in's, on Qt's X11 platform (its
  // "offscreen" platform crashes QtWebKit when a plug-in starts).
  // `base`: the URL the page is served from instead of its file.
  PageRun open(const std::string &html, const std::string &launcher = "", int timeout_seconds = 120,
               const std::string &base = "") {
    return run_command("cd " + shq(work_) + " && env HOME=" + shq(home_) + " XDG_RUNTIME_DIR=" + shq(runtime_) +
                       " QT_QPA_PLATFORM=xcb MOZ_PLUGIN_PATH=" + shq(folder_) +
                       " xvfb-run -a -s '-screen 0 1024x768x24' " + launcher + shq(ZYBQT) + " --timeout " +
                       std::to_string(timeout_seconds) + (base.empty() ? "" : " --base " + shq(base)) + " " +
                       shq(html));
  }

  PageRun run_page(const std::string &page, const std::vector<Element> &elements = kOneElement) {
    return open(write_html({page}, elements));
  }

  PageRun run_one(const std::string &page) override { return run_page(page); }

  PageRun run_from(const std::string &page, const std::string &url) override {
    return open(write_html({page}), "", 120, url);
  }

  std::string home_;
  std::string runtime_;
};

class SharedPage : public BrowserPage, public ::testing::WithParamInterface<pagetest::SharedPage> {};

TEST_P(SharedPage, Passes) {
  PageRun r = run_page(GetParam().page, GetParam().elements);
  EXPECT_PAGE_PASSES(r);
}

INSTANTIATE_TEST_SUITE_P(QtWebKit, SharedPage, ::testing::ValuesIn(shared_pages()),
                         [](const ::testing::TestParamInfo<pagetest::SharedPage> &info) { return info.param.name; });

// ---- the plug-in in the browser

TEST_F(BrowserPage, FrameBeforeAndAfterCreate) {
  PageRun r = run_page("frame.js");
  EXPECT_PAGE_PASSES(r);
  const std::string log = log_text();
  // create read the installed folder's zyb.cfg and made "logs" there, not where the browser began.
  EXPECT_EQ(1u, count_of(log, "****************** ZybPlugin 2.0.6.0 ******************")) << log;
  EXPECT_NE(std::string::npos, log.find("OS: Linux, Browser: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/")) << log;
  EXPECT_NE(std::string::npos, log.find("Current Page:\tfile://" + work_ + "/frame.html\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Plugin DLL:\t" + folder_ + "/npZybPlugin64.so\n")) << log;
  EXPECT_FALSE(fs::exists(work_ + "/logs"));
}

TEST_F(BrowserPage, ListsScopesKeysAndCertificates) {
  PageRun r = run_page("lists.js");
  EXPECT_PAGE_PASSES(r);
  EXPECT_NE(std::string::npos, log_text().find(">>> Success, found 2 keys\n"));
}

TEST_F(BrowserPage, SignsEveryInputAndSignatureType) {
  PageRun r = run_page("sign.js");
  EXPECT_PAGE_PASSES(r);
  check_signatures(r.output);
}

TEST_F(BrowserPage, HashesAgainstTheReferenceDigest) {
  PageRun r = run_page("hash.js");
  EXPECT_PAGE_PASSES(r);
}

TEST_F(BrowserPage, TokenAdministrationFromAPage) {
  PageRun r = run_page("admin.js");
  EXPECT_PAGE_PASSES(r);
  check_admin_token();
}

TEST_F(BrowserPage, DisplayMessagesAndIdentifiers) {
  PageRun r = run_page("messages.js");
  EXPECT_PAGE_PASSES(r);
  expect_no_method_lines({"build_message_to_visualize", "get_guid"});
}

// Registered apart: it needs the tests' pcscd and its readers to itself.
class BrowserCardPage : public BrowserPage {};

TEST_F(BrowserCardPage, SendsApdusToAVirtualCard) { send_apdus_to_a_virtual_card(); }

TEST_F(BrowserPage, KeyPairsFromAPage) {
  PageRun r = run_page("keys.js");
  EXPECT_PAGE_PASSES(r);
  check_key_objects();
}

TEST_F(BrowserPage, RequestsVerifiedAndTheIssuedCertificateUsed) { requests_then_certificates(); }

TEST_F(BrowserPage, EncryptsForAKeyOnAnotherSlot) {
  PageRun r = run_page("encrypt.js");
  EXPECT_PAGE_PASSES(r);
  check_encryption_logs();
}

TEST_F(BrowserPage, BadArgumentsNeverCrash) { bad_arguments_never_reach_the_core(); }

TEST_F(BrowserPage, TwoElementsOnOnePage) {
  PageRun r = run_page("two_elements.js", {{"plugin", {}}, {"second", {}}});
  EXPECT_PAGE_PASSES(r);
  EXPECT_EQ(2u, count_of(log_text(), "****************** ZybPlugin 2.0.6.0 ******************"));
}

TEST_F(BrowserPage, FileNamesOutsideCodePage1251AreRefused) {
  PageRun r = run_page("filenames.js");
  EXPECT_PAGE_PASSES(r);
}

// Local files only for pages of a trusted origin, with the origin as the real browser gives it: a
// file page (trusted only when "file://" is listed) and pages served from web addresses. A page
// that tries to pass for a trusted origin is still refused.
TEST_F(BrowserPage, FileNamesOnlyFromTrustedOrigins) {
  struct Case {
    const char *base;  // "": the page's file
    const char *trusted_origins;
    const char *refused_origin;  // nullptr: the page's origin is trusted
  };
  const Case cases[] = {
      {"", "\"file://\"", nullptr},
      {"", "\"https://bank.example\"", "file://"},
      {"https://bank.example:443/sign?doc=7", "\"https://bank.example\"", nullptr},
      {"http://bank.example/sign", "\"https://bank.example\", \"file://\"", "http://bank.example"},
  };
  for (const Case &c : cases) file_names_from(c.base, c.trusted_origins, c.refused_origin);
}

// Reload, leaving for a page without the plug-in and coming back: each visit gets a new instance
// that works like the first; the teardown in between moves nothing.
TEST_F(BrowserPage, ReloadLeaveAndComeBack) {
  write_html({"elsewhere.js"}, {});
  PageRun r = open(write_html({"navigation.js"}));
  EXPECT_PAGE_PASSES(r);
  EXPECT_NE(std::string::npos, r.output.find("visits: first,reloaded,back")) << r.output;
  EXPECT_EQ(3u, count_of(log_text(), "****************** ZybPlugin 2.0.6.0 ******************"));
}

// Valgrind's reports (XML) of which a stack runs through a library of `folder`: errors, and leaks
// of blocks allocated there. Each as its kind, its text and its frames.
std::vector<std::string> reports_through(const std::string &xml, const std::string &folder) {
  std::vector<std::string> found;
  const std::string ours = "<obj>" + folder + "/";
  for (size_t at = xml.find("<error>"); at != std::string::npos; at = xml.find("<error>", at + 1)) {
    const size_t end = xml.find("</error>", at);
    const std::string report = xml.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (report.find(ours) != std::string::npos) found.push_back(report);
  }
  return found;
}

// A whole page (the frame before and after create, listing, every signature type, verification,
// hashing, key pairs, nested calls from setters and getters, refused writes, encryption, file
// names, wrong arguments, display messages and identifiers, token administration)
// under valgrind: no invalid access, use of uninitialised memory or leak in the plug-in, the core
// library, the engine or its log library. JavaScriptCore runs
// without its JIT there (JSC_useJIT=false), which valgrind follows faster and without false
// reports; Qt's, WebKit's and fontconfig's own reports are suppressed (qtwebkit.supp).
TEST_F(BrowserPage, WholePageUnderValgrind) {
  if (run("valgrind --version", work_ + "/valgrind-version.txt") != 0) GTEST_SKIP() << "valgrind is not installed";
  const std::string xml = work_ + "/valgrind.xml";
  const std::string html = write_html({"frame.js", "lists.js", "sign.js", "hash.js", "reentrancy.js", "keys.js",
                                       "encrypt.js", "filenames.js", "arguments.js", "messages.js", "admin.js"});
  PageRun r = open(html,
                   "env JSC_useJIT=false valgrind --xml=yes --xml-file=" + shq(xml) +
                       " --child-silent-after-fork=yes --num-callers=40 --leak-check=full"
                       " --show-leak-kinds=definite --suppressions=" +
                       shq(ZYB_VALGRIND_SUPPRESSIONS) + " ",
                   900);
  EXPECT_PAGE_PASSES(r);
  check_signatures(r.output);
  const std::string report = read_file(xml);
  ASSERT_NE(std::string::npos, report.find("</valgrindoutput>")) << report;
  const std::vector<std::string> ours = reports_through(report, fs::canonical(folder_).string());
  EXPECT_TRUE(ours.empty()) << ours.size() << " report(s) in the plug-in folder's libraries:\n"
                            << (ours.empty() ? "" : ours.front());
}

}  // namespace
