// The library as its callers see it: libzyb.so through the C header.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/filesys.h"

extern "C" {
// Prototypes of the functions in api_calls.c; they sit in extern "C" so the names link to the C
// object without C++ name mangling.
int c_create_default(const char *log_dir);
int c_base64_round_trip(void);
int c_convert(void);
int c_log_info(const char *text);
int c_log_debug(const char *text);
}

namespace {

TEST(ZybApi, SharedLibraryServesCCallers) {
  const char *base = getenv("TEST_WORK_DIR");
  // The directory is named after the process id so that parallel runs keep apart, and it is
  // removed first so that an older zyb.log cannot satisfy the checks below.
  std::string dir = std::string(base ? base : "/tmp") + "/zyb-api-" + std::to_string(getpid());
  ASSERT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
  ASSERT_EQ(0, platform::make_dir(dir.c_str()));

  // The file name passed inside c_create_default does not exist, so the seven records checked at
  // 453 come from the built-in configuration.
  ASSERT_EQ(0, c_create_default(dir.c_str()));
  EXPECT_EQ(0, c_base64_round_trip());
  EXPECT_EQ(0, c_convert());
  EXPECT_EQ(0, c_log_info("from a C caller"));

  std::ifstream in(dir + "/zyb.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, log.find("Config read OK. Initiated config records: 7"));
  EXPECT_NE(std::string::npos, log.find("INFO  from a C caller\n"));
}

}  // namespace
