// The scratch folder in which a test runs the core library on the CSP stand-in.
#ifndef ZYB_TESTS_CSP_FOLDER_H
#define ZYB_TESTS_CSP_FOLDER_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "softgost_testing.h"
#include "test_common.h"

namespace cspfolder {

inline constexpr const char kCsp[] = "Stand-in GOST CSP";

// Makes `work` anew: bin/ with libzyb.so copied (it finds varnock.so beside its real path) and
// varnock.so and the CryptoAPI stand-in linked beside it; logs/; a token store whose slot
// `token_slot` is initialised with the user PIN; the provider table naming the CSP on that slot
// (ZYB_CAPI_PROVIDERS points at it; unset it when the test ends); and zyb.cfg with the "capi"
// record "csp".
inline ::testing::AssertionResult make(const std::string &work, int token_slot) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work + "/bin");
  fs::create_directories(work + "/logs");
  softgost::use_store(work + "/store");
  if (!softgost::init_token(token_slot, "csp token", "87654321", testcommon::kUserPin))
    return ::testing::AssertionFailure() << "token slot " << token_slot << " not initialised";
  std::ofstream(work + "/providers") << "75|" << kCsp << "||" << softgost::module_path() << "|" << token_slot << "|"
                                     << testcommon::kUserPin << "\n";
  setenv("ZYB_CAPI_PROVIDERS", (work + "/providers").c_str(), 1);
  fs::copy_file(ZYB_LIBRARY_PATH, work + "/bin/libzyb.so");
  // The log library the core library writes its log through, beside it as in the plug-in folder.
  fs::create_symlink(SCRIVET_LIBRARY_PATH, work + "/bin/libscrivet.so");
  fs::create_symlink(VARNOCK_MODULE_PATH, work + "/bin/varnock.so");
  fs::create_symlink(ZYBCAPI_PATH, work + "/bin/libzybcapi.so");
  std::ofstream(work + "/zyb.cfg") << "log: { level = \"DEBUG\"; size = \"10240000\"; roll_count = \"3\"; };\n"
                                   << "params = (\n  { name = \"Stand-in CSP\"; alias = \"csp\"; type = \"capi\"; "
                                   << "provider_name = \"" << kCsp << "\"; provider_num = \"75\"; }\n);\n";
  return ::testing::AssertionSuccess();
}

}  // namespace cspfolder

#endif  // ZYB_TESTS_CSP_FOLDER_H
