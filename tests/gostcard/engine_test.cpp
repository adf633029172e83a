// Binding of gostcard.so through OpenSSL's dynamic engine and its control commands: answers,
// the records they write into the engine log, and the forms in which a caller may send them.
#include <dlfcn.h>

#include <openssl/engine.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "kstore.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace gostcard_test {
namespace {

class GostcardEngineTest : public EngineFixture {
 protected:
  // A further instance that writes its records into the log directory but has no function list.
  ENGINE *bare_engine(const std::string &id) {
    ENGINE *e = load_engine(id);
    if (e == nullptr) return nullptr;
    std::string dir = log_dir() + "/";
    EXPECT_EQ(1, ctrl(e, "SET_LOG_DIR", 0, &dir[0]));
    EXPECT_EQ(1, ctrl(e, "SET_LOG_LEVEL", 3, nullptr));
    return e;
  }

  CK_ULONG token_session_count(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(CKR_OK, functions()->C_GetTokenInfo(slot, &info));
    return info.ulSessionCount;
  }
};

TEST_F(GostcardEngineTest, StartsAsTheCoreLibraryStartsIt) {
  EXPECT_STREQ("gostcard-test-0", ENGINE_get_id(engine()));
  EXPECT_STREQ("Implementation of gostcard", ENGINE_get_name(engine()));
  const std::string log = engine_log();
  // Before SET_LOG_LEVEL nothing is written; from OPEN_SESSION on every step is.
  EXPECT_THAT(log, HasSubstr(":gostcard-test-0:open_session:open_session STARTED\n"));
  EXPECT_THAT(log, HasSubstr(":gostcard-test-0:check_if_token_in_slot_and_set_slot_and_token_"
                             "info_to_ctx:PASSED\n"));
  EXPECT_THAT(log, HasSubstr(":gostcard-test-0:open_session:PASSED\n"));
  EXPECT_THAT(log, HasSubstr(":gostcard-test-0:make_login:PASSED\n"));
  EXPECT_THAT(log, HasSubstr(":gostcard-test-0:set_hash_oid:PASSED\n"));
  EXPECT_THAT(log, Not(HasSubstr("ERROR")));
}

TEST_F(GostcardEngineTest, VersionCheckOfTheLoader) {
  void *module = dlopen(engine_module_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, module) << dlerror();
  auto v_check = reinterpret_cast<unsigned long (*)(unsigned long)>(dlsym(module, "v_check"));
  ASSERT_NE(nullptr, v_check);
  // OpenSSL 3's loader refuses answers below its oldest supported version, 0x00030000.
  const struct {
    unsigned long loader, answer;
  } cases[] = {{0, 0},          {0x0001FFFF, 0},          {0x00020000, 0},
               {0x0002FFFF, 0}, {0x00030000, 0x00030000}, {0x00040000, 0x00030000}};
  for (const auto &c : cases) EXPECT_EQ(c.answer, v_check(c.loader)) << std::hex << c.loader;

  auto bind = reinterpret_cast<dynamic_bind_engine>(dlsym(module, "bind_engine"));
  ASSERT_NE(nullptr, bind);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(0, bind(nullptr, "gostcard-none-0", nullptr));
  EXPECT_EQ("Bad input\n", ::testing::internal::GetCapturedStdout());
  dlclose(module);
}

TEST_F(GostcardEngineTest, LoadWithoutAnIdentifierFails) {
  ENGINE_load_dynamic();
  ENGINE *e = ENGINE_by_id("dynamic");
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(1, ENGINE_ctrl_cmd_string(e, "SO_PATH", engine_module_path().c_str(), 0));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(0, ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("gostcard: ERROR: ELOG_initialize failed\n"));
  ENGINE_free(e);
}

TEST_F(GostcardEngineTest, CommandTableAndItsForms) {
  struct Command {
    const char *name;
    int number;
    const char *description;
    int flags;
  };
  // Commands that take a pointer are internal: a text caller (a configuration file) cannot
  // send them.
  const Command commands[] = {
      {"SET_FUNCTION_LIST", 200, "Set PKCS#11 function list", ENGINE_CMD_FLAG_INTERNAL},
      {"OPEN_SESSION", 201, "Open PKCS#11 session", ENGINE_CMD_FLAG_INTERNAL},
      {"CLOSE_SESSION", 202, "Close PKCS#11 session", ENGINE_CMD_FLAG_STRING},
      {"MAKE_LOGIN", 203, "Make PKCS#11 login", ENGINE_CMD_FLAG_STRING},
      {"MAKE_LOGOUT", 204, "Make PKCS#11 logout", ENGINE_CMD_FLAG_STRING},
      {"SET_LOG_DIR", 205, "Set egnine LOG directory", 0},
      {"SET_LOG_LEVEL", 206, "Set egnine LOG level", 0},
      {"SET_HASH_OID", 207, "Set OID for HASH", ENGINE_CMD_FLAG_INTERNAL},
      {"GET_KSTORE_METHOD", 300, "Get key store method", ENGINE_CMD_FLAG_INTERNAL},
      {"TOKEN_LOST", 302, "Whether the token dropped the sessions or the login", ENGINE_CMD_FLAG_INTERNAL},
  };
  for (const Command &c : commands) {
    SCOPED_TRACE(c.name);
    const int number = ENGINE_ctrl(engine(), ENGINE_CTRL_GET_CMD_FROM_NAME, 0, const_cast<char *>(c.name), nullptr);
    EXPECT_EQ(c.number, number);
    EXPECT_EQ(c.flags, ENGINE_ctrl(engine(), ENGINE_CTRL_GET_CMD_FLAGS, number, nullptr, nullptr));
    char description[128] = {0};
    ASSERT_GT(ENGINE_ctrl(engine(), ENGINE_CTRL_GET_DESC_FROM_CMD, number, description, nullptr), 0);
    EXPECT_STREQ(c.description, description);
  }
  // Text forms: pointers cannot be smuggled in as text; the PIN can be sent as text.
  for (const char *name : {"SET_FUNCTION_LIST", "OPEN_SESSION", "SET_HASH_OID", "GET_KSTORE_METHOD", "TOKEN_LOST",
                           "SET_LOG_DIR", "SET_LOG_LEVEL"}) {
    EXPECT_EQ(0, ENGINE_ctrl_cmd_string(engine(), name, "140737488355328", 0)) << name;
  }
  EXPECT_EQ(1, ENGINE_ctrl_cmd_string(engine(), "MAKE_LOGIN", kUserPin, 0));
}

TEST_F(GostcardEngineTest, AnswersOfTheControlFunction) {
  ENGINE *e = engine();
  clear_log();
  // Numbers outside the table answer -1 without a record; 208 is known and unsupported.
  EXPECT_EQ(-1, ENGINE_ctrl(e, 199, 0, nullptr, nullptr));
  EXPECT_EQ(-1, ENGINE_ctrl(e, 209, 0, nullptr, nullptr));
  EXPECT_EQ(-1, ENGINE_ctrl(e, 299, 0, nullptr, nullptr));
  EXPECT_EQ("", engine_log());
  EXPECT_EQ(0, ENGINE_ctrl(e, 208, 0, nullptr, nullptr));
  EXPECT_THAT(engine_log(), HasSubstr(":gost_control_func:ERROR:Unsupported param \"8\""));

  struct Case {
    const char *command;
    long i;
    void *p;
    int answer;
    const char *record;
  };
  const Case cases[] = {
      {"SET_FUNCTION_LIST", 0, nullptr, 0, "set_func_list:ERROR:NULL func list pointer"},
      {"MAKE_LOGIN", 0, nullptr, 0, "make_login:ERROR:PIN not set"},
      {"SET_HASH_OID", 0, nullptr, 1, "set_hash_oid:PASSED"},
      {"SET_HASH_OID", -9, const_cast<unsigned char *>(kCryptoProHashOid), 1, "set_hash_oid:PASSED"},
      {"GET_KSTORE_METHOD", 0, nullptr, 0, "get_kstore_method:ERROR:NULL key store method"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    clear_log();
    EXPECT_EQ(c.answer, ctrl(e, c.command, c.i, c.p));
    EXPECT_THAT(engine_log(), HasSubstr(c.record));
  }
  clear_log();
  EXPECT_EQ(0, ctrl(e, "MAKE_LOGIN", 0, nullptr));
  EXPECT_THAT(engine_log(), HasSubstr("gost_control_func:ERROR:make_login failed"));

  const KSTORE_METHOD *store = nullptr;
  EXPECT_EQ(1, ctrl(e, "GET_KSTORE_METHOD", 0, &store));
  ASSERT_NE(nullptr, store);
  EXPECT_STREQ("PKCS11 OpenSSL store interface", store->name);

  // An unknown level: the log library refuses it and the old level stays.
  clear_log();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(0, ctrl(e, "SET_LOG_LEVEL", 2, nullptr));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Unknown log level"));
  EXPECT_THAT(engine_log(), HasSubstr("set_log_level:ERROR:ELOG_set_log_level = 2 failed"));
  EXPECT_THAT(engine_log(), HasSubstr("gost_control_func:ERROR:set_log_level failed"));
}

TEST_F(GostcardEngineTest, LoginLogoutAndWrongPin) {
  ENGINE *e = engine();
  clear_log();
  EXPECT_EQ(1, ENGINE_ctrl_cmd_string(e, "MAKE_LOGIN", kUserPin, 0));
  EXPECT_THAT(engine_log(), HasSubstr("make_login:CKR_USER_ALREADY_LOGGED_IN result code returned, ignore"));

  EXPECT_EQ(1, ctrl(e, "MAKE_LOGOUT", 0, nullptr));
  clear_log();
  EXPECT_EQ(0, ctrl(e, "MAKE_LOGOUT", 0, nullptr));
  EXPECT_THAT(engine_log(), HasSubstr("make_logout:ERROR:C_Logout failed - CKR_USER_NOT_LOGGED_IN"));

  clear_log();
  EXPECT_EQ(0, ENGINE_ctrl_cmd_string(e, "MAKE_LOGIN", "00000000", 0));
  std::string log = engine_log();
  EXPECT_THAT(log, HasSubstr("make_login:ERROR:C_Login failed - CKR_PIN_INCORRECT"));
  EXPECT_THAT(log, HasSubstr("make_login:FAILED"));
  EXPECT_THAT(log, HasSubstr("gost_control_func:ERROR:make_login failed"));

  EXPECT_EQ(1, ENGINE_ctrl_cmd_string(e, "MAKE_LOGIN", kUserPin, 0));
  // Neither PIN was ever written.
  log = engine_log();
  EXPECT_THAT(log, Not(HasSubstr(kUserPin)));
  EXPECT_THAT(log, Not(HasSubstr("00000000")));
  EXPECT_THAT(log, Not(HasSubstr("3132333435363738")));  // nor as hex
}

TEST_F(GostcardEngineTest, CommandsBeforeTheFunctionListFail) {
  ENGINE *e = bare_engine("gostcard-bare-0");
  ASSERT_NE(nullptr, e);
  CK_FLAGS flags = kSessionFlags;
  const struct {
    const char *command;
    long i;
    void *p;
    const char *handler;
  } cases[] = {
      {"OPEN_SESSION", 0, &flags, "open_session"},
      {"CLOSE_SESSION", 0, nullptr, "close_session"},
      {"MAKE_LOGIN", 0, const_cast<char *>(kUserPin), "make_login"},
      {"MAKE_LOGOUT", 0, nullptr, "make_logout"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    clear_log();
    EXPECT_EQ(0, ctrl(e, c.command, c.i, c.p));
    const std::string log = engine_log();
    EXPECT_THAT(log, HasSubstr(":gostcard-bare-0:" + std::string(c.handler) + ":ERROR:func list not set"));
    EXPECT_THAT(log, HasSubstr(":gost_control_func:ERROR:" + std::string(c.handler) + " failed"));
  }
}

TEST_F(GostcardEngineTest, OpenSessionChecksTheSlot) {
  ENGINE *e = bare_engine("gostcard-bare-1");
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(1, ctrl(e, "SET_FUNCTION_LIST", 0, functions()));

  // No flags given yet: the session is asked for with flags 0, which the token refuses.
  clear_log();
  EXPECT_EQ(0, ctrl(e, "OPEN_SESSION", 1, nullptr));
  EXPECT_THAT(engine_log(), HasSubstr("open_session:ERROR:C_OpenSession failed - CKR_"));

  ASSERT_TRUE(softgost::set_token_present(1, false));
  CK_FLAGS flags = kSessionFlags;
  clear_log();
  EXPECT_EQ(0, ctrl(e, "OPEN_SESSION", 1, &flags));
  EXPECT_THAT(engine_log(), HasSubstr("check_if_token_in_slot_and_set_slot_and_token_info_to_ctx:"
                                      "ERROR:Token not present in slot 1"));
  EXPECT_THAT(engine_log(), HasSubstr("open_session:ERROR:check_if_token_in_slot_and_set_slot_and_"
                                      "token_info_to_ctx failed"));

  ASSERT_TRUE(softgost::set_token_present(1, true));
  EXPECT_EQ(1, ctrl(e, "OPEN_SESSION", 1, &flags));
  EXPECT_EQ(1, ENGINE_ctrl_cmd_string(e, "MAKE_LOGIN", kUserPin, 0));
}

// TOKEN_LOST tells whether the token answered that the instance's sessions or login are gone: a
// wrong PIN is not such an answer; a login on the session of a token taken out and put back is.
TEST_F(GostcardEngineTest, TokenLostTellsADroppedLoginSessionFromAWrongPin) {
  ENGINE *e = engine();
  auto token_lost = [e] {
    int lost = -1;
    EXPECT_EQ(1, ctrl(e, "TOKEN_LOST", 0, &lost));
    return lost;
  };
  EXPECT_EQ(0, ctrl(e, "TOKEN_LOST", 0, nullptr));
  ASSERT_EQ(1, ctrl(e, "MAKE_LOGOUT", 0, nullptr));
  EXPECT_EQ(0, ENGINE_ctrl_cmd_string(e, "MAKE_LOGIN", "00000000", 0));
  EXPECT_EQ(0, token_lost());
  ASSERT_EQ(1, ENGINE_ctrl_cmd_string(e, "MAKE_LOGIN", kUserPin, 0));
  ASSERT_TRUE(softgost::set_token_present(0, false, false));
  ASSERT_TRUE(softgost::set_token_present(0, true, false));
  EXPECT_EQ(0, token_lost()) << "nothing asked the token yet";
  clear_log();
  EXPECT_EQ(0, ENGINE_ctrl_cmd_string(e, "MAKE_LOGIN", kUserPin, 0));
  EXPECT_THAT(engine_log(), HasSubstr("make_login:ERROR:C_Login failed - CKR_DEVICE_REMOVED"));
  EXPECT_EQ(1, token_lost());
}

TEST_F(GostcardEngineTest, FailedCallsAreLoggedWithTheReturnValueName) {
  // The token answers C_GetSlotInfo with the injected value; OPEN_SESSION logs its name.
  const struct {
    CK_RV rv;
    const char *name;
  } cases[] = {
      {0x01, "CKR_CANCEL"},
      {0x04, "Unknown function"},  // not defined by PKCS#11 v2.20
      {0xA0, "CKR_PIN_INCORRECT"},
      {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
      {0x130, "Unknown function"},  // CKR_DOMAIN_PARAMS_INVALID
      {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
      {0x1B0, "Unknown function"},  // CKR_NEW_PIN_MODE
      {0x200, "Unknown function"},  // CKR_FUNCTION_REJECTED
      {0x80000001, "Unknown function"},
  };
  CK_FLAGS flags = kSessionFlags;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(softgost::fail_get_slot_info(c.rv));
    clear_log();
    EXPECT_EQ(0, ctrl(engine(), "OPEN_SESSION", 0, &flags));
    EXPECT_THAT(engine_log(), HasSubstr(":ERROR:C_GetSlotInfo failed - " + std::string(c.name) + ":"));
  }
  ASSERT_TRUE(softgost::fail_get_slot_info(CKR_OK));
}

TEST_F(GostcardEngineTest, ReopeningTheSessionLeavesNoSessionBehind) {
  ENGINE *e = engine();
  const CK_ULONG before = token_session_count(0);
  CK_FLAGS flags = kSessionFlags;
  for (int round = 0; round < 3; ++round) ASSERT_EQ(1, ctrl(e, "OPEN_SESSION", 0, &flags));
  EXPECT_EQ(before, token_session_count(0));

  // The login made on the first session holds on the new one: no login is needed again.
  clear_log();
  EXPECT_EQ(1, ENGINE_ctrl_cmd_string(e, "MAKE_LOGIN", kUserPin, 0));
  EXPECT_THAT(engine_log(), HasSubstr("CKR_USER_ALREADY_LOGGED_IN result code returned, ignore"));

  EXPECT_EQ(1, ctrl(e, "CLOSE_SESSION", 0, nullptr));
  EXPECT_EQ(0u, token_session_count(0));
  // A second close finds no login session.
  clear_log();
  EXPECT_EQ(0, ctrl(e, "CLOSE_SESSION", 0, nullptr));
  EXPECT_THAT(engine_log(), HasSubstr("close_session:ERROR:C_CloseSession failed - "
                                      "CKR_SESSION_HANDLE_INVALID"));
  // And the instance opens a new one.
  EXPECT_EQ(1, ctrl(e, "OPEN_SESSION", 0, &flags));
  EXPECT_EQ(1u, token_session_count(0));
}

// LOG_BATCH 1 queues the instance's records for the process's log writer (the core library does
// so for the length of one of its calls) and LOG_BATCH 0 writes what is still queued, in order;
// the command writes no record of its own.
TEST_F(GostcardEngineTest, LogBatchHoldsTheRecordsUntilItEnds) {
  clear_log();
  ASSERT_EQ(1, ENGINE_ctrl_cmd(engine(), "LOG_BATCH", 1, nullptr, nullptr, 0));
  ASSERT_EQ(1, ctrl(engine(), "SET_HASH_OID", 0, nullptr));
  ASSERT_EQ(1, ctrl(engine(), "SET_HASH_OID", 0, nullptr));
  ASSERT_EQ(1, ENGINE_ctrl_cmd(engine(), "LOG_BATCH", 0, nullptr, nullptr, 0));
  EXPECT_EQ(2u, log_count("set_hash_oid:STARTED"));
  EXPECT_EQ(2u, log_count("set_hash_oid:PASSED"));
  EXPECT_EQ(0u, log_count("LOG_BATCH"));
  ASSERT_EQ(1, ctrl(engine(), "SET_HASH_OID", 0, nullptr));
  EXPECT_EQ(3u, log_count("set_hash_oid:PASSED")) << "written at once again";
}

TEST_F(GostcardEngineTest, FirstLogDirectoryStays) {
  const std::string other = work_dir() + "/other-logs/";
  std::string dir = other;
  clear_log();
  EXPECT_EQ(1, ctrl(engine(), "SET_LOG_DIR", 0, &dir[0]));
  EXPECT_EQ(1, ctrl(engine(), "SET_HASH_OID", 0, nullptr));
  EXPECT_THAT(engine_log(), HasSubstr("set_hash_oid:PASSED"));
  EXPECT_EQ("", read_file(other + "engine.log"));
}

}  // namespace
}  // namespace gostcard_test
