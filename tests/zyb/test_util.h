// Shared helpers of the core library's unit tests: a fixture that gives each test a fresh work
// folder and fresh process-wide state, and small file and text helpers.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/filesys.h"
#include "test_common.h"
#include "zyb_internal.h"

namespace zybtest {

using testcommon::read_file;
using testcommon::write_file;

// Converts with glibc's iconv, independently of the library's own tables.
inline std::string iconv_convert(const std::string &text, const char *to, const char *from) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, (iconv_t)-1);
  std::string out(text.size() * 4 + 4, '\0');
  char *in_p = const_cast<char *>(text.data());
  size_t in_left = text.size();
  char *out_p = &out[0];
  size_t out_left = out.size();
  EXPECT_NE((size_t)-1, iconv(cd, &in_p, &in_left, &out_p, &out_left));
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}
inline std::string utf8_to_cp1251(const std::string &text) { return iconv_convert(text, "CP1251", "UTF-8"); }

// Each test gets its own folder (tests may run in parallel processes) with a "logs" folder,
// and the library's process-wide state as at load time.
class ZybFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const char *base = getenv("TEST_WORK_DIR");
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char &c : name)
      if (c == '/') c = '_';
    work_ = std::string(base ? base : "/tmp") + "/zyb-" + name + "-" + std::to_string(getpid());
    ASSERT_EQ(0, system(("rm -rf '" + work_ + "'").c_str()));
    ASSERT_EQ(0, platform::make_dir(work_.c_str()));
    log_dir_ = work_ + "/logs";
    ASSERT_EQ(0, platform::make_dir(log_dir_.c_str()));
    reset_state();
  }
  void TearDown() override { reset_state(); }

  static void reset_state() {
    free_zyb_records();
    zyb_log_reset_settings();
    zyb_flags = 0;
  }

  // Writes `text` as the configuration file and runs zyb_create with the test's log folder.
  int create_with(const std::string &text, uint8_t flags = 0) {
    write_file(config_path(), text);
    return zyb_create(config_path().c_str(), log_dir_.c_str(), flags);
  }
  std::string config_path() const { return work_ + "/zyb.cfg"; }
  std::string log_path() const { return log_dir_ + "/zyb.log"; }
  std::string log_text() const { return read_file(log_path()); }

  std::string work_;
  std::string log_dir_;
};

// A small valid configuration: one PKCS#11 and one CryptoAPI record.
inline const char *kTwoRecords =
    "log = { level = \"DEBUG\"; };\n"
    "params = (\n"
    "  { name = \"Token\"; alias = \"JaCarta\"; type = \"pkcs11\"; lib_linux = \"libtoken.so\"; },\n"
    "  { name = \"CSP\"; alias = \"VIPNet\"; type = \"capi\"; provider_name = \"Some CSP\"; provider_num = \"2\"; }\n"
    ");\n";

}  // namespace zybtest
