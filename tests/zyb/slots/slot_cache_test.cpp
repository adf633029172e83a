// Library cache, crypto-slot cache, slot events and engine selection, on the software token
// with the real gostcard.so (the core library's objects linked in, so the caches can be seen).
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "slots_util.h"
#include "zyb_list.h"
#include "zyb_slots.h"

using ::testing::HasSubstr;
using ::testing::Not;
using namespace slotstest;

namespace {

class SlotCache : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = make_work_dir("slots");
    ASSERT_TRUE(prepare_store(work_ + "/store"));
    module_ = softgost::module_path();
    write_file(work_ + "/zyb.cfg", config_text(pkcs11_record("soft", module_)));
    ASSERT_EQ(0, zyb_create((work_ + "/zyb.cfg").c_str(), (work_ + "/logs").c_str(), 0));
  }

  // Leaves the process as at load time (the executable may run every test in one process).
  void TearDown() override {
    while (zyb_crypto_slots_count > 0) {
      zyb_crypto_slot &entry = zyb_crypto_slots[0];
      if (entry.type == ZYB_SLOT_GOSTCARD) {
        std::string path = entry.path;
        zyb_unload_gostcard(path.c_str(), entry.slot);
      } else {
        ENGINE_free(entry.engine);
        for (int i = 0; i + 1 < zyb_crypto_slots_count; ++i) zyb_crypto_slots[i] = std::move(zyb_crypto_slots[i + 1]);
        --zyb_crypto_slots_count;
        zyb_crypto_slots[zyb_crypto_slots_count] = zyb_crypto_slot();
      }
    }
    for (int i = 0; i < zyb_pkcs11_libs_count; ++i) {
      zyb_pkcs11_libs[i].funcs->C_Finalize(nullptr);
      OPENSSL_free(zyb_pkcs11_libs[i].module);
    }
    zyb_pkcs11_libs_count = 0;
    zyb_flags = 0;
    free_zyb_records();
    zyb_log_reset_settings();
    softgost::reset_controls();
  }

  int start(uint32_t slot, const char *pin, ENGINE **out, const std::string &lib = "") {
    const std::string id = "gostcard-soft-" + std::to_string(slot);
    return zyb_init_gostcard(lib.empty() ? module_.c_str() : lib.c_str(), slot, pin, GOSTCARD_MODULE_PATH, id.c_str(),
                             out);
  }

  std::string zyb_log() const { return read_file(work_ + "/logs/zyb.log"); }
  std::string engine_log() const { return read_file(work_ + "/logs/engine.log"); }

  std::string work_;
  std::string module_;
};

TEST_F(SlotCache, StartsEngineOnceAndReusesIt) {
  ENGINE *e = nullptr;
  ASSERT_EQ(0, start(0, kUserPin, &e));
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("gostcard-soft-0", ENGINE_get_id(e));
  ASSERT_EQ(1, zyb_crypto_slots_count);
  const zyb_crypto_slot &entry = zyb_crypto_slots[0];
  EXPECT_EQ(ZYB_SLOT_GOSTCARD, entry.type);
  EXPECT_EQ(1, entry.logged_in);
  EXPECT_STREQ("softgost slot 0", entry.description);
  EXPECT_NE('\0', entry.serial_number[0]);
  EXPECT_NE(' ', entry.serial_number[strlen(entry.serial_number) - 1]);
  EXPECT_EQ(e, entry.engine);
  EXPECT_EQ(&zyb_pkcs11_libs[0], entry.library);

  ENGINE *again = nullptr;
  ASSERT_EQ(0, start(0, kUserPin, &again));
  EXPECT_EQ(e, again);
  EXPECT_EQ(1, zyb_crypto_slots_count);

  const std::string log = zyb_log();
  for (const char *line : {"p11 lib name: ", "C_Initialize successfull", "Slot description: softgost slot 0",
                           "Token Serial Number: ", "dynamic engine was loaded", "engine library name was set to ",
                           "engine ID was set to gostcard-soft-0", "engine was loaded", "pkcs11 functions list was set",
                           "pkcs11 session was opened", "pkcs11 login was proceeded", "cached crypto slot found",
                           "zyb_init_gostcard result [0]"})
    EXPECT_THAT(log, HasSubstr(line));
  EXPECT_EQ(1u, count_of(log, "func: load_gostcard"));
  EXPECT_THAT(log, Not(HasSubstr(kUserPin)));
  // The engine logs into the core library's folder.
  const std::string elog = engine_log();
  EXPECT_THAT(elog, HasSubstr("PASSED"));
  EXPECT_THAT(elog, Not(HasSubstr(kUserPin)));
}

TEST_F(SlotCache, EngineBecomesDefaultAndLeavesTheTablesWhenDropped) {
  zyb_container_ctx ctx;
  ASSERT_EQ(0, check_container_name_w(u"soft/0", &ctx, nullptr));
  ctx.engine_path.reset(zyb_mem_strdup(GOSTCARD_MODULE_PATH));
  ENGINE *e = nullptr;
  ASSERT_EQ(0, zyb_engine(&ctx, &e));
  ENGINE *digest_engine = ENGINE_get_digest_engine(NID_id_GostR3411_94);
  EXPECT_EQ(e, digest_engine);
  ENGINE_finish(digest_engine);

  ASSERT_EQ(0, zyb_unload_gostcard(module_.c_str(), 0));
  EXPECT_EQ(0, zyb_crypto_slots_count);
  // No table keeps the dropped engine as the default.
  ENGINE *after = ENGINE_get_digest_engine(NID_id_GostR3411_94);
  EXPECT_EQ(nullptr, after);
  if (after != nullptr) ENGINE_finish(after);
}

TEST_F(SlotCache, LogsInLateOnceAPinComes) {
  ENGINE *e = nullptr;
  ASSERT_EQ(0, start(0, nullptr, &e));
  EXPECT_EQ(0, zyb_crypto_slots[0].logged_in);
  EXPECT_THAT(zyb_log(), Not(HasSubstr("pkcs11 login was proceeded")));
  ASSERT_EQ(0, start(0, kUserPin, &e));
  EXPECT_EQ(1, zyb_crypto_slots[0].logged_in);
  ASSERT_EQ(0, start(0, kUserPin, &e));
  EXPECT_EQ(1u, count_of(zyb_log(), "pkcs11 login was proceeded"));
  EXPECT_EQ(1u, count_of(engine_log(), ":make_login:STARTED"));
}

TEST_F(SlotCache, WrongPinAtStartAddsNoEntryThenRightPinWorks) {
  ENGINE *e = nullptr;
  EXPECT_EQ(ZYB_ERR_PIN_INCORRECT, start(0, "00000000", &e));
  EXPECT_EQ(0, zyb_crypto_slots_count);
  EXPECT_EQ(1, zyb_pkcs11_libs_count);  // the library entry stays
  EXPECT_THAT(zyb_log(), HasSubstr("MAKE_LOGIN error:  160"));
  ASSERT_EQ(0, start(0, kUserPin, &e));
  EXPECT_EQ(1, zyb_crypto_slots_count);
  EXPECT_EQ(1, zyb_crypto_slots[0].logged_in);
}

TEST_F(SlotCache, WrongPinOnCachedEntryKeepsIt) {
  ENGINE *e = nullptr, *again = nullptr;
  ASSERT_EQ(0, start(0, nullptr, &e));
  EXPECT_EQ(ZYB_ERR_PIN_INCORRECT, start(0, "00000000", &again));
  EXPECT_EQ(e, again);
  ASSERT_EQ(1, zyb_crypto_slots_count);
  EXPECT_EQ(0, zyb_crypto_slots[0].logged_in);
  ASSERT_EQ(0, start(0, kUserPin, &again));
  EXPECT_EQ(e, again);
  EXPECT_EQ(1, zyb_crypto_slots[0].logged_in);
}

// A token taken out and put back drops the entry at the next selection; the drop logs out only
// while ZYB_FLAG_P11_LOGOUT is clear.
TEST_F(SlotCache, RemovedTokenDropsEntry) {
  for (uint8_t flags : {uint8_t(0), uint8_t(ZYB_FLAG_P11_LOGOUT)}) {
    SCOPED_TRACE(int(flags));
    zyb_flags = flags;
    ENGINE *e0 = nullptr, *e1 = nullptr;
    ASSERT_EQ(0, start(0, kUserPin, &e0));
    ASSERT_EQ(0, start(1, kUserPin, &e1));
    const size_t logouts = count_of(engine_log(), ":make_logout:STARTED");
    ASSERT_TRUE(softgost::set_token_present(0, false));
    ASSERT_TRUE(softgost::set_token_present(0, true));
    // Two events for slot 0; the selection of slot 1 sees them and drops slot 0 only.
    ENGINE *again = nullptr;
    ASSERT_EQ(0, start(1, nullptr, &again));
    EXPECT_EQ(e1, again);
    ASSERT_EQ(1, zyb_crypto_slots_count);
    EXPECT_EQ(1u, zyb_crypto_slots[0].slot);
    EXPECT_EQ(flags ? logouts : logouts + 1, count_of(engine_log(), ":make_logout:STARTED"));
    EXPECT_THAT(zyb_log(), HasSubstr("func: zyb_unload_gostcard"));
    // Slot 0 starts anew.
    ASSERT_EQ(0, start(0, kUserPin, &e0));
    EXPECT_EQ(2, zyb_crypto_slots_count);
    ASSERT_EQ(0, zyb_unload_gostcard(module_.c_str(), 0));
    ASSERT_EQ(0, zyb_unload_gostcard(module_.c_str(), 1));
  }
}

TEST_F(SlotCache, RemovedTokenGivesNoTokensUntilBack) {
  ENGINE *e = nullptr;
  ASSERT_EQ(0, start(0, kUserPin, &e));
  ASSERT_TRUE(softgost::set_token_present(0, false));
  EXPECT_EQ(ZYB_ERR_NO_TOKENS, start(0, kUserPin, &e));
  EXPECT_EQ(0, zyb_crypto_slots_count);
  EXPECT_THAT(zyb_log(), HasSubstr("Token is not present"));
  ASSERT_TRUE(softgost::set_token_present(0, true));
  ASSERT_EQ(0, start(0, kUserPin, &e));
  EXPECT_EQ(1, zyb_crypto_slots_count);
}

// An event for a slot id drops that slot's entries of every library.
TEST_F(SlotCache, EventDropsSameSlotOfEveryLibrary) {
  std::vector<std::string> libs = module_copies(work_, 2);
  ENGINE *e = nullptr;
  ASSERT_EQ(0, start(0, kUserPin, &e, libs[0]));
  ASSERT_EQ(0, start(0, kUserPin, &e, libs[1]));
  ASSERT_EQ(0, start(1, kUserPin, &e, libs[1]));
  ASSERT_EQ(3, zyb_crypto_slots_count);
  ASSERT_TRUE(softgost::queue_slot_event(0));
  ASSERT_EQ(0, start(1, nullptr, &e, libs[1]));
  ASSERT_EQ(1, zyb_crypto_slots_count);
  EXPECT_EQ(1u, zyb_crypto_slots[0].slot);
}

struct EventCase {
  const char *name;
  CK_RV wait_answer;  // what C_WaitForSlotEvent answers (CKR_OK: 33 queued events)
  int first_start;    // a library's first slot
  int cached_start;   // a start once the library has an entry
};

void PrintTo(const EventCase &c, std::ostream *os) { *os << c.name; }

class SlotEvents : public SlotCache, public ::testing::WithParamInterface<EventCase> {};

TEST_P(SlotEvents, ErrorsAndFloods) {
  const EventCase &c = GetParam();
  ENGINE *e = nullptr;
  ASSERT_EQ(0, start(0, kUserPin, &e));  // an entry, so that the library is polled
  auto provoke = [&]() {
    if (c.wait_answer == CKR_OK) return softgost::queue_slot_event(3, 33);
    return softgost::fail_wait_for_slot_event(c.wait_answer);
  };
  ASSERT_TRUE(provoke());
  EXPECT_EQ(c.cached_start, start(1, kUserPin, &e));
  softgost::reset_controls();
  ASSERT_TRUE(provoke());
  // A first start of another library path checks that library's own pending events.
  std::vector<std::string> libs = module_copies(work_, 1);
  int first = start(1, kUserPin, &e, libs[0]);
  EXPECT_EQ(c.first_start, first);
  if (c.first_start != 0 || c.cached_start != 0) {
    EXPECT_THAT(zyb_log(), HasSubstr("Too many events on pkcs11 slot. Typically this is PKCS11 Library error."));
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, SlotEvents,
                         ::testing::Values(EventCase{"Flood", CKR_OK, ZYB_ERR_PKCS11_LIB, ZYB_ERR_PKCS11_LIB},
                                           EventCase{"GeneralError", CKR_GENERAL_ERROR, ZYB_ERR_PKCS11_LIB,
                                                     ZYB_ERR_PKCS11_LIB},
                                           // A library without slot events is usable.
                                           EventCase{"NotSupported", CKR_FUNCTION_NOT_SUPPORTED, 0, 0}),
                         [](const ::testing::TestParamInfo<EventCase> &info) { return std::string(info.param.name); });

TEST_F(SlotCache, ThirtyTwoEventsAreStillRead) {
  ENGINE *e = nullptr;
  ASSERT_EQ(0, start(0, kUserPin, &e));
  ASSERT_TRUE(softgost::queue_slot_event(3, 32));
  EXPECT_EQ(0, start(1, kUserPin, &e));
}

struct SlotFailure {
  const char *call;
  CK_RV rv;
};

void PrintTo(const SlotFailure &c, std::ostream *os) { *os << c.call << " " << ckr_name(c.rv); }

class SlotInfoFailures : public SlotCache, public ::testing::WithParamInterface<SlotFailure> {};

// The token's answer passes through unchanged; the library entry stays, no slot entry.
TEST_P(SlotInfoFailures, PassTheAnswerThrough) {
  ASSERT_TRUE(softgost::fail_call(GetParam().call, GetParam().rv));
  ENGINE *e = nullptr;
  EXPECT_EQ(static_cast<int>(GetParam().rv), start(0, kUserPin, &e));
  EXPECT_EQ(0, zyb_crypto_slots_count);
  EXPECT_EQ(1, zyb_pkcs11_libs_count);
  EXPECT_THAT(zyb_log(), HasSubstr(std::string(GetParam().call) + " error: [0x"));
}

INSTANTIATE_TEST_SUITE_P(Calls, SlotInfoFailures,
                         ::testing::Values(SlotFailure{"C_GetSlotInfo", CKR_SLOT_ID_INVALID},
                                           SlotFailure{"C_GetSlotInfo", CKR_DEVICE_ERROR},
                                           SlotFailure{"C_GetTokenInfo", CKR_TOKEN_NOT_RECOGNIZED}),
                         [](const ::testing::TestParamInfo<SlotFailure> &info) {
                           return std::string(info.param.call) + "_" + ckr_name(info.param.rv);
                         });

// Starts that fail once the engine module has bound the instance (which registers it in OpenSSL's
// method tables): the instance is let go and nothing of it stays in those tables, where a later
// look-up by algorithm would find a released engine. Seventy such starts in a row leave the
// engine module room for the next instance (it keeps at most 64), which digests on the token.
struct StartFailure {
  const char *name;
  const char *pin;
  const char *call;  // a token call that fails (nullptr: none)
  CK_RV rv;
  int result;
  int rounds;  // a wrong PIN is tried once: more tries would lock the token
};

void PrintTo(const StartFailure &c, std::ostream *os) { *os << c.name; }

class StartFailures : public SlotCache, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailures, LeaveNothingOfTheInstance) {
  const StartFailure &c = GetParam();
  if (c.call != nullptr) {
    ASSERT_TRUE(softgost::fail_call(c.call, c.rv));
  }
  for (int i = 0; i < c.rounds; ++i) {
    ENGINE *e = nullptr;
    ASSERT_EQ(c.result, start(0, c.pin, &e)) << i;
    EXPECT_EQ(nullptr, e);
    ASSERT_EQ(0, zyb_crypto_slots_count);
    ENGINE *digests = ENGINE_get_digest_engine(NID_id_GostR3411_94);
    ENGINE *keys = ENGINE_get_pkey_asn1_meth_engine(NID_id_GostR3410_2001);
    EXPECT_EQ(nullptr, digests) << i;
    EXPECT_EQ(nullptr, keys) << i;
    if (digests != nullptr) ENGINE_finish(digests);
    if (keys != nullptr) ENGINE_finish(keys);
    if (HasFailure()) break;
  }
  ASSERT_TRUE(softgost::reset_controls());
  ENGINE *e = nullptr;
  ASSERT_EQ(0, start(0, kUserPin, &e));
  ASSERT_NE(nullptr, e);
  const unsigned char abc[3] = {'a', 'b', 'c'};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  ASSERT_EQ(1, EVP_Digest(abc, sizeof(abc), md, &md_len, ENGINE_get_digest(e, NID_id_GostR3411_94), e));
  EXPECT_EQ(kAbcDigest, to_hex(md, md_len));
}

INSTANTIATE_TEST_SUITE_P(
    Points, StartFailures,
    ::testing::Values(StartFailure{"WrongPin", "00000000", nullptr, CKR_OK, ZYB_ERR_PIN_INCORRECT, 1},
                      StartFailure{"OpenSession", kUserPin, "C_OpenSession", CKR_DEVICE_ERROR, ZYB_ERR_PKCS11_LIB, 70}),
    [](const ::testing::TestParamInfo<StartFailure> &info) { return std::string(info.param.name); });

TEST_F(SlotCache, EmptySlotGivesNoTokens) {
  ASSERT_TRUE(softgost::set_token_present(2, false, false));
  ENGINE *e = nullptr;
  EXPECT_EQ(ZYB_ERR_NO_TOKENS, start(2, nullptr, &e));
  EXPECT_EQ(0, zyb_crypto_slots_count);
  EXPECT_EQ(1, zyb_pkcs11_libs_count);
}

TEST_F(SlotCache, NineLibrariesAtMost) {
  std::vector<std::string> libs = module_copies(work_, 10);
  zyb_pkcs11_lib *lib = nullptr;
  for (int i = 0; i < 9; ++i) ASSERT_EQ(0, zyb_load_pkcs11_lib(libs[i].c_str(), &lib)) << i;
  zyb_pkcs11_lib *cached = nullptr;
  EXPECT_EQ(0, zyb_load_pkcs11_lib(libs[3].c_str(), &cached));
  EXPECT_EQ(&zyb_pkcs11_libs[3], cached);
  EXPECT_EQ(-1, zyb_load_pkcs11_lib(libs[9].c_str(), &lib));
  EXPECT_EQ(9, zyb_pkcs11_libs_count);
  EXPECT_THAT(zyb_log(), HasSubstr("MAX context count"));
  EXPECT_THAT(zyb_log(), HasSubstr("cached PKCS#11 library found"));
  // A token start on the tenth library fails with the same code.
  ENGINE *e = nullptr;
  EXPECT_EQ(-1, start(0, nullptr, &e, libs[9]));
}

// Two spellings of one library: two entries, the second C_Initialize is refused and ignored.
TEST_F(SlotCache, SameLibraryUnderTwoSpellings) {
  const std::string dir = module_.substr(0, module_.rfind('/'));
  const std::string other = dir + "/./" + module_.substr(module_.rfind('/') + 1);
  ENGINE *e0 = nullptr, *e1 = nullptr;
  ASSERT_EQ(0, start(0, kUserPin, &e0));
  ASSERT_EQ(0, start(1, kUserPin, &e1, other));
  EXPECT_EQ(2, zyb_pkcs11_libs_count);
  EXPECT_THAT(zyb_log(), HasSubstr("C_Initialize failed, rc = 0x191 CKR_CRYPTOKI_ALREADY_INITIALIZED"));
}

TEST_F(SlotCache, NineteenSlotsAtMost) {
  // Every slot of the five libraries needs a token that accepts sessions.
  for (CK_SLOT_ID slot : {2, 3})
    ASSERT_TRUE(softgost::init_token(slot, "zyb slot " + std::to_string(slot), kSoPin, kUserPin));
  std::vector<std::string> libs = module_copies(work_, 5);
  ENGINE *e = nullptr;
  int started = 0;
  for (const std::string &lib : libs)
    for (uint32_t slot = 0; slot < 4 && started < ZYB_CRYPTO_SLOTS_MAX; ++slot, ++started)
      ASSERT_EQ(0, start(slot, nullptr, &e, lib)) << lib << " " << slot;
  ASSERT_EQ(19, zyb_crypto_slots_count);
  EXPECT_EQ(-1, start(3, nullptr, &e, libs[4]));
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_init_varnock("CSP", "75", "/nonexistent/varnock.so", "varnock-x", &e));
  EXPECT_EQ(2u, count_of(zyb_log(), "MAX slots count"));
  // A cached slot is still served.
  EXPECT_EQ(0, start(0, nullptr, &e, libs[0]));
}

// An engine module that cannot be loaded: the queue of OpenSSL's errors goes into the core log,
// no entry is added, the library entry stays.
TEST_F(SlotCache, EngineModuleMissing) {
  ENGINE *e = nullptr;
  EXPECT_EQ(ZYB_ERR_ENGINE,
            zyb_init_gostcard(module_.c_str(), 0, kUserPin, (work_ + "/gostcard.so").c_str(), "gostcard-soft-0", &e));
  EXPECT_EQ(0, zyb_crypto_slots_count);
  EXPECT_EQ(1, zyb_pkcs11_libs_count);
  const std::string log = zyb_log();
  EXPECT_THAT(log, HasSubstr("can't make LOAD - error:  22"));
  EXPECT_THAT(log, HasSubstr(":DSO support routines:"));
  ASSERT_EQ(0, start(0, kUserPin, &e));
}

TEST_F(SlotCache, BadInput) {
  ENGINE *e = nullptr;
  const std::string id = "gostcard-soft-0";
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_init_gostcard(nullptr, 0, nullptr, GOSTCARD_MODULE_PATH, id.c_str(), &e));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_init_gostcard(module_.c_str(), 0, nullptr, nullptr, id.c_str(), &e));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_init_gostcard(module_.c_str(), 0, nullptr, GOSTCARD_MODULE_PATH, nullptr, &e));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_init_gostcard(module_.c_str(), 0, nullptr, GOSTCARD_MODULE_PATH, id.c_str(), nullptr));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_unload_gostcard(nullptr, 0));
  EXPECT_EQ(0, zyb_unload_gostcard(module_.c_str(), 0));  // nothing cached: only logged
  EXPECT_THAT(zyb_log(), HasSubstr("no cached engine found"));
  const std::string long_path = "/" + std::string(300, 'a') + ".so";
  EXPECT_EQ(ZYB_ERR_PARAM, start(0, nullptr, &e, long_path));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_init_varnock(std::string(300, 'p').c_str(), "75", "/x/varnock.so", "varnock-x", &e));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_init_varnock(nullptr, "75", "/x/varnock.so", "varnock-x", &e));
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_init_varnock("CSP", "0", "/x/varnock.so", "varnock-x", &e));
  EXPECT_EQ(0, zyb_crypto_slots_count);
}

struct LoadFailure {
  const char *name;
  std::string (*library)(const std::string &work);
  int expected;
};

void PrintTo(const LoadFailure &c, std::ostream *os) { *os << c.name; }

class LibraryLoadFailures : public SlotCache, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(LibraryLoadFailures, Refused) {
  zyb_pkcs11_lib *lib = nullptr;
  EXPECT_EQ(GetParam().expected, zyb_load_pkcs11_lib(GetParam().library(work_).c_str(), &lib));
  EXPECT_EQ(0, zyb_pkcs11_libs_count);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, LibraryLoadFailures,
    ::testing::Values(LoadFailure{"Missing", [](const std::string &w) { return w + "/none.so"; }, ZYB_ERR_ENGINE},
                      // Only regular files are opened: a FIFO would block the loader.
                      LoadFailure{"Fifo",
                                  [](const std::string &w) {
                                    const std::string path = w + "/fifo.so";
                                    EXPECT_EQ(0, mkfifo(path.c_str(), 0600));
                                    return path;
                                  },
                                  ZYB_ERR_ENGINE},
                      LoadFailure{"Directory", [](const std::string &w) { return w + "/logs"; }, ZYB_ERR_ENGINE},
                      // A shared library without C_GetFunctionList (the CryptoAPI stand-in).
                      LoadFailure{"NotPkcs11", [](const std::string &) { return std::string(ZYBCAPI_PATH); },
                                  ZYB_ERR_PKCS11_LIB}),
    [](const ::testing::TestParamInfo<LoadFailure> &info) { return std::string(info.param.name); });

TEST_F(SlotCache, CspWithoutEngineModuleLeavesNoEntry) {
  ENGINE *e = nullptr;
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_init_varnock("CSP", "75", (work_ + "/varnock.so").c_str(), "varnock-x", &e));
  EXPECT_EQ(0, zyb_crypto_slots_count);
  const std::string log = zyb_log();
  EXPECT_THAT(log, HasSubstr("can't make LOAD - error:  1"));
  EXPECT_THAT(log, HasSubstr("dynamic engine was unloaded"));
  EXPECT_THAT(log, HasSubstr("load_varnock error: -2"));
}

// A library with up to ten slots that hold a token has each listed; with eleven or more (the one
// call that asks for them gets too small a list from twelve on) it gives no entry and the listing
// fails with ZYB_ERR_FAILED.
TEST_F(SlotCache, ListingTakesAtMostTenSlotsOfALibrary) {
  const std::string count_file = work_ + "/slot-count";
  setenv("MANYSLOTS_COUNT_FILE", count_file.c_str(), 1);
  write_file(work_ + "/many.cfg", config_text(pkcs11_record("many", MANYSLOTS_PATH)));
  ASSERT_EQ(0, zyb_create((work_ + "/many.cfg").c_str(), (work_ + "/logs").c_str(), 0));
  const struct {
    int slots;
    int result;
    uint32_t entries;
  } cases[] = {{1, ZYB_OK, 1}, {10, ZYB_OK, 10}, {11, ZYB_ERR_FAILED, 0}, {40, ZYB_ERR_FAILED, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.slots);
    write_file(count_file, std::to_string(c.slots));
    zyb_crypto_info *infos = nullptr;
    uint32_t count = 99;
    EXPECT_EQ(c.result, zyb_get_list_info(&infos, &count));
    EXPECT_EQ(c.entries, count);
    for (uint32_t i = 0; i < count; ++i) zyb_crypto_info_clear(&infos[i]);
    zyb_mem_free(infos);
    if (c.result != ZYB_OK) {
      EXPECT_THAT(zyb_log(), HasSubstr("slots count: [" + std::to_string(c.slots) + "]"));
      EXPECT_THAT(zyb_log(), HasSubstr("Too many slots: " + std::to_string(c.slots) + " > = MAX_NUM_OF_SLOTS (10)"));
    }
  }
  unsetenv("MANYSLOTS_COUNT_FILE");
}

TEST(CkrName, EngineTableCopy) {
  EXPECT_STREQ("CKR_PIN_INCORRECT", ckr_name(CKR_PIN_INCORRECT));
  EXPECT_STREQ("CKR_CRYPTOKI_ALREADY_INITIALIZED", ckr_name(CKR_CRYPTOKI_ALREADY_INITIALIZED));
  EXPECT_STREQ("CKR_CANCEL", ckr_name(CKR_CANCEL));
  EXPECT_STREQ("Unknown function", ckr_name(CKR_OK));
  EXPECT_STREQ("Unknown function", ckr_name(CKR_DOMAIN_PARAMS_INVALID));
  EXPECT_STREQ("Unknown function", ckr_name(CKR_VENDOR_DEFINED));
}

}  // namespace
