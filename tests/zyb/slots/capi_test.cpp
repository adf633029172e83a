// CryptoAPI on this platform: the core library reaches the stand-in libzybcapi.so (found by
// the library search; this executable's RUNPATH holds the test folder) and its provider table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "slots_util.h"
#include "zyb_capi.h"

using namespace slotstest;

namespace {

class Capi : public ::testing::Test {
 protected:
  void SetUp() override { work_ = make_work_dir("capi"); }
  void TearDown() override { unsetenv("ZYB_CAPI_PROVIDERS"); }

  void use_table(const std::string &text) {
    write_file(work_ + "/providers", text);
    setenv("ZYB_CAPI_PROVIDERS", (work_ + "/providers").c_str(), 1);
  }

  // Acquires a verify context and reads PP_NAME as the discovery does; "" when not acquired.
  std::string provider_name(const char *name, ZYB_DWORD type, ZYB_DWORD *error) {
    const zyb_capi_api *capi = zyb_capi();
    ZYB_HCRYPTPROV prov = 0;
    *error = 0;
    if (!capi->CryptAcquireContextA(&prov, nullptr, name, type, ZYB_CRYPT_VERIFYCONTEXT)) {
      *error = capi->GetLastError();
      return "";
    }
    ZYB_DWORD len = 260;
    EXPECT_TRUE(capi->CryptGetProvParam(prov, ZYB_PP_NAME, nullptr, &len, 0));
    std::string buffer(260, '\0');
    EXPECT_LE(len, 260u);
    EXPECT_TRUE(capi->CryptGetProvParam(prov, ZYB_PP_NAME, reinterpret_cast<unsigned char *>(&buffer[0]), &len, 0));
    EXPECT_TRUE(capi->CryptReleaseContext(prov, 0));
    EXPECT_FALSE(capi->CryptReleaseContext(prov, 0));  // released once only
    return buffer.c_str();
  }

  std::string work_;
};

TEST_F(Capi, NoTableNoProvider) {
  ZYB_DWORD error = 0;
  EXPECT_EQ("", provider_name("Stand-in GOST CSP", 75, &error));
  EXPECT_NE(0u, error);
}

TEST_F(Capi, TableProviders) {
  use_table("# type|name|reported name\n75|Stand-in GOST CSP\n75|Other CSP|Other CSP v2\n24|RSA CSP\n");
  ZYB_DWORD error = 0;
  EXPECT_EQ("Stand-in GOST CSP", provider_name("Stand-in GOST CSP", 75, &error));
  EXPECT_EQ("Other CSP v2", provider_name("Other CSP", 75, &error));
  EXPECT_EQ("", provider_name("Stand-in GOST CSP", 24, &error));  // wrong type
  EXPECT_NE(0u, error);
  EXPECT_EQ("", provider_name("Missing CSP", 75, &error));
  EXPECT_EQ(ZYB_NTE_KEYSET_NOT_DEF, error);
}

TEST_F(Capi, ShortBufferAsksForMore) {
  use_table("75|Stand-in GOST CSP\n");
  const zyb_capi_api *capi = zyb_capi();
  ZYB_HCRYPTPROV prov = 0;
  ASSERT_TRUE(capi->CryptAcquireContextA(&prov, nullptr, "Stand-in GOST CSP", 75, ZYB_CRYPT_VERIFYCONTEXT));
  unsigned char small[4];
  ZYB_DWORD len = sizeof(small);
  EXPECT_FALSE(capi->CryptGetProvParam(prov, ZYB_PP_NAME, small, &len, 0));
  EXPECT_EQ(ZYB_ERROR_MORE_DATA, capi->GetLastError());
  EXPECT_EQ(18u, len);
  EXPECT_TRUE(capi->CryptReleaseContext(prov, 0));
}

// The configured name must begin the name read; the comparison stays inside the name read.
TEST(CapiNameMatch, PrefixWithinTheNameRead) {
  struct Case {
    const char *configured;
    const char *read;
    size_t read_len;
    bool matches;
  } cases[] = {
      {"Infotecs Cryptographic Service Provider", "Infotecs Cryptographic Service Provider", 40, true},
      {"Infotecs", "Infotecs Cryptographic Service Provider", 40, true},
      {"Infotecs Cryptographic Service Provider v2", "Infotecs Cryptographic Service Provider", 40, false},
      {"Infotecs", "Info\0tecs", 10, false},  // the name read ends at its NUL
      {"Infotecs", "Infotecs", 4, false},     // nor beyond the length reported
      {"", "anything", 9, true},
      {"A", "", 1, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.matches, zyb_capi_name_matches(c.configured, c.read, c.read_len)) << c.configured << " / " << c.read;
  EXPECT_FALSE(zyb_capi_name_matches(nullptr, "x", 2));
  EXPECT_FALSE(zyb_capi_name_matches("x", nullptr, 2));
}

}  // namespace
