// Helpers of the crypto-slot and hashing tests: a work folder per test, a software-token store,
// the configuration text and the independent GOST R 34.11-94 reference (the gost engine, always
// in a separate `openssl` process).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "softgost_testing.h"
#include "test_common.h"

namespace slotstest {

using testcommon::kSoPin;
using testcommon::kUserPin;
// GOST R 34.11-94 (CryptoPro parameters) of "abc".
inline constexpr const char kAbcDigest[] = "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c";

using testcommon::read_file;
using testcommon::write_file;

inline size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

using testcommon::to_hex;

// GOST R 34.11-94 of a file by `openssl dgst -engine gost -md_gost94` in its own process.
inline std::string reference_gost94(const std::string &file) {
  return testcommon::reference_openssl("dgst -engine gost -md_gost94 '" + file + "'");
}

// A "pkcs11" record of the configuration.
inline std::string pkcs11_record(const std::string &alias, const std::string &module) {
  return "  { name = \"" + alias + " token\"; alias = \"" + alias + "\"; type = \"pkcs11\"; lib_linux = \"" + module +
         "\"; lib_win = \"x.dll\"; lib_mac = \"x\"; },\n";
}
// A "capi" record.
inline std::string capi_record(const std::string &alias, const std::string &provider, int type) {
  return "  { name = \"" + alias + " CSP\"; alias = \"" + alias + "\"; type = \"capi\"; provider_name = \"" + provider +
         "\"; provider_num = \"" + std::to_string(type) + "\"; },\n";
}
inline std::string config_text(const std::string &records) {
  std::string body = records;
  if (!body.empty() && body.size() >= 2 && body.compare(body.size() - 2, 2, ",\n") == 0) body.erase(body.size() - 2, 1);
  return "log: { level = \"DEBUG\"; size = \"10240000\"; roll_count = \"3\"; };\nparams = (\n" + body + ");\n";
}

// Work folder of the running test: TEST_WORK_DIR/<prefix>-<suite>-<test>-<pid>, with "logs".
inline std::string make_work_dir(const std::string &prefix) {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  const char *base = getenv("TEST_WORK_DIR");
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  std::replace(name.begin(), name.end(), '/', '_');
  std::string dir =
      std::string(base && *base ? base : "/tmp") + "/" + prefix + "-" + name + "-" + std::to_string(getpid());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir + "/logs", ec);
  return dir;
}

// A fresh token store in `dir` with user tokens in slots 0 and 1 (kSoPin, kUserPin). Call before
// the core library loads the module.
inline ::testing::AssertionResult prepare_store(const std::string &dir) {
  softgost::use_store(dir);
  for (CK_SLOT_ID slot : {0, 1}) {
    CK_RV rv = CKR_OK;
    if (!softgost::init_token(slot, "zyb slot " + std::to_string(slot), kSoPin, kUserPin, &rv))
      return ::testing::AssertionFailure() << "init_token " << slot << " rv " << rv;
  }
  return ::testing::AssertionSuccess();
}

// Copies of the token module under `count` different paths (each a separate library).
inline std::vector<std::string> module_copies(const std::string &dir, int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    std::string path = dir + "/softgost" + std::to_string(i) + ".so";
    std::filesystem::copy_file(softgost::module_path(), path, std::filesystem::copy_options::overwrite_existing);
    paths.push_back(path);
  }
  return paths;
}

// UTF-16 text of an ASCII text.
inline std::u16string u16(const std::string &text) { return std::u16string(text.begin(), text.end()); }

}  // namespace slotstest
