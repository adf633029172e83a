// The "capi" paths: a CSP of the CryptoAPI stand-in's provider table, served by the CSP engine
// stand-in varnock.so (found beside the library's objects, i.e. in this executable's folder) on
// a software-token slot that the table gives the CSP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "slots_util.h"
#include "zyb_hash.h"
#include "zyb_slots.h"

using ::testing::HasSubstr;
using namespace slotstest;

namespace {

const char kCsp[] = "Stand-in GOST CSP";

class Csp : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = make_work_dir("csp");
    ASSERT_TRUE(prepare_store(work_ + "/store"));
    write_file(work_ + "/providers",
               std::string("75|") + kCsp + "||" + softgost::module_path() + "|1|" + kUserPin + "\n75|Tokenless CSP\n");
    setenv("ZYB_CAPI_PROVIDERS", (work_ + "/providers").c_str(), 1);
    write_file(work_ + "/zyb.cfg", config_text(capi_record("csp", kCsp, 75) + capi_record("bare", "Tokenless CSP", 75) +
                                               capi_record("typeless", kCsp, 0)));
    ASSERT_EQ(0, zyb_create((work_ + "/zyb.cfg").c_str(), (work_ + "/logs").c_str(), ZYB_FLAG_P11_LOGOUT));
  }
  void TearDown() override {
    // CSP entries are never dropped by the library: release them here.
    for (int i = 0; i < zyb_crypto_slots_count; ++i) {
      h_context *h = zyb_crypto_slots[i].h_context.get();
      zyb_h_context_free(&h);
      ENGINE *e = zyb_crypto_slots[i].engine;
      ENGINE_unregister_digests(e);
      ENGINE_unregister_ciphers(e);
      ENGINE_unregister_pkey_meths(e);
      ENGINE_unregister_pkey_asn1_meths(e);
      ENGINE_free(e);
      zyb_crypto_slots[i] = zyb_crypto_slot();
    }
    zyb_crypto_slots_count = 0;
    unsetenv("ZYB_CAPI_PROVIDERS");
    free_zyb_records();
    zyb_log_reset_settings();
    zyb_flags = 0;
  }

  std::string zyb_log() const { return read_file(work_ + "/logs/zyb.log"); }

  std::string work_;
};

TEST_F(Csp, HashThroughTheCspEngine) {
  const unsigned char abc[3] = {'a', 'b', 'c'};
  unsigned char *out = nullptr;
  size_t out_len = 0;
  ASSERT_EQ(0, zyb_hash(u"csp/my container", abc, 3, 0, &out, &out_len));
  EXPECT_EQ(kAbcDigest, to_hex(out, out_len));
  zyb_free(reinterpret_cast<void **>(&out));
  // Streamed on the same entry; the final sends no logout for a CSP.
  ASSERT_EQ(0, zyb_hash_init(u"csp", 0));
  ASSERT_EQ(0, zyb_hash_update(u"csp", abc, 3));
  ASSERT_EQ(0, zyb_hash_final(u"csp", &out, &out_len));
  EXPECT_EQ(kAbcDigest, to_hex(out, out_len));
  zyb_free(reinterpret_cast<void **>(&out));

  ASSERT_EQ(1, zyb_crypto_slots_count);
  EXPECT_EQ(ZYB_SLOT_VARNOCK, zyb_crypto_slots[0].type);
  EXPECT_EQ(75u, zyb_crypto_slots[0].slot);
  EXPECT_STREQ(kCsp, zyb_crypto_slots[0].path);
  EXPECT_EQ(nullptr, zyb_crypto_slots[0].h_context.get());
  const std::string log = zyb_log();
  for (const char *line : {"CSP: Stand-in GOST CSP, type: 75, engine lib name: ", "func: load_varnock",
                           "engine provider name was set to Stand-in GOST CSP", "engine provider type was set to 75",
                           "engine ID was set to varnock-csp", "load_varnock result [0]", "cached crypto slot found"})
    EXPECT_THAT(log, HasSubstr(line));
  EXPECT_EQ(1u, count_of(log, "func: load_varnock"));
  EXPECT_EQ(0u, count_of(log, "func: zyb_p11_logout"));
}

TEST_F(Csp, LogoutIsSentAndOnlyLogged) {
  EXPECT_EQ(0, zyb_p11_logout(u"csp/my container"));
  ASSERT_EQ(1, zyb_crypto_slots_count);
  EXPECT_THAT(zyb_log(), HasSubstr("zyb_p11_logout result [0]"));
}

TEST_F(Csp, StartFailures) {
  const unsigned char abc[3] = {'a', 'b', 'c'};
  unsigned char *out = nullptr;
  size_t out_len = 0;
  // A CSP that the engine cannot serve: the type command is refused.
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_hash(u"bare/c", abc, 3, 0, &out, &out_len));
  EXPECT_THAT(zyb_log(), HasSubstr("SET_PROV_TYPE error:  1"));
  EXPECT_THAT(zyb_log(), HasSubstr("init_varnock error: 1"));
  // A type below 1.
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_hash(u"typeless/c", abc, 3, 0, &out, &out_len));
  EXPECT_EQ(0, zyb_crypto_slots_count);
  EXPECT_EQ(nullptr, out);
}

}  // namespace
