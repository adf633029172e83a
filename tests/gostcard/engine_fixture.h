// Shared fixture of the engine's tests: a fresh software-token store with initialised tokens, the
// token module loaded as the core library loads it, and gostcard.so loaded through OpenSSL's
// dynamic engine with the core library's start-up commands.
//
//   class MyTest : public gostcard_test::EngineFixture {};
//   TEST_F(MyTest, Something) {
//     ENGINE *e = engine();                        // slot 0, logged in, OpenSSL's default
//     ENGINE *other = open_engine(1, "second");    // another instance on slot 1
//     clear_log();  ... ;  EXPECT_THAT(engine_log(), HasSubstr("PASSED"));
//   }
//
// The gost engine (the independent reference) is never loaded into this process: the reference
// helpers run `openssl ... -engine gost` as a separate process.
#pragma once

#include <openssl/engine.h>
#include <p11-kit/pkcs11.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/pkcs11_gost.h"
#include "softgost_testing.h"
#include "test_common.h"

namespace gostcard_test {

using testcommon::kSoPin;
using testcommon::kUserPin;
// Session flags the core library hands to OPEN_SESSION.
inline constexpr CK_FLAGS kSessionFlags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
// DER of 1.2.643.2.2.30.1 (GOST R 34.11-94 CryptoPro parameters): what SET_HASH_OID receives.
inline constexpr const auto &kCryptoProHashOid = platform::kGostR3411CryptoProParams;
// DER of 1.2.643.2.2.30.0 (GOST R 34.11-94 test parameters).
inline constexpr unsigned char kTestHashOid[9] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x00};

// Full path of gostcard.so.
std::string engine_module_path();

// Hex text of bytes.
using testcommon::to_hex;

// Whole-file reads ("" when it cannot be read) and writes.
using testcommon::read_file;
using testcommon::write_file;

// Runs `openssl <args>` in a separate process and returns the hex value after the last "= " of
// its standard output ("" on failure).
using testcommon::reference_openssl;
// GOST R 34.11-94 (CryptoPro parameters) and GOST 28147-89 MAC (hex key of 32 bytes) of a file's
// contents by the gost engine, as hex.
std::string reference_gost94(const std::string &file);
std::string reference_gost_mac(const std::string &hex_key, const std::string &file);
using testcommon::reference_cipher;

class FailingClose {
 public:
  FailingClose(ENGINE *e, CK_FUNCTION_LIST *functions, int failures);
  ~FailingClose();
  FailingClose(const FailingClose &) = delete;
  FailingClose &operator=(const FailingClose &) = delete;
  // Refusals still to come.
  static int failures_left();

 private:
  ENGINE *engine_;
  CK_FUNCTION_LIST *real_;
  CK_FUNCTION_LIST copy_;
};

class EngineFixture : public ::testing::Test {
 protected:
  // Fresh store in TEST_WORK_DIR/gostcard/<suite>.<test>, tokens initialised in slots 0 and 1
  // (SO PIN kSoPin, user PIN kUserPin), the module loaded and initialised, and an instance
  // "gostcard-test-0" on slot 0 started with the core library's sequence and made OpenSSL's
  // default for every method kind but random numbers. Tests that need a different start call
  // load_engine / start_engine themselves.
  void SetUp() override;
  // Releases every instance the fixture knows (CLOSE_SESSION, unregistration, ENGINE_free) and
  // finalises the module.
  void TearDown() override;

  // The instance on slot 0 made by SetUp.
  ENGINE *engine() const { return engine_; }
  // The token's function list, as the core library hands it to SET_FUNCTION_LIST.
  CK_FUNCTION_LIST *functions() const { return module_ ? module_->functions() : nullptr; }

  // Loads an instance through the dynamic engine: "SO_PATH" (gostcard.so), "ID", "LOAD".
  // nullptr when a command fails. The fixture releases it in TearDown.
  ENGINE *load_engine(const std::string &id);
  // The core library's start-up commands on a loaded instance: SET_LOG_DIR (log dir + "/"),
  // SET_LOG_LEVEL 3, SET_FUNCTION_LIST, OPEN_SESSION (slot, kSessionFlags), MAKE_LOGIN (as text,
  // only with a non-empty PIN), SET_HASH_OID (9 bytes of kCryptoProHashOid).
  ::testing::AssertionResult start_engine(ENGINE *e, CK_SLOT_ID slot, const char *pin = kUserPin);
  // Binds an instance without the dynamic engine, as OpenSSL binds a built-in engine: ENGINE_new
  // and the module's bind_engine (the module stays loaded until TearDown). nullptr on failure;
  // released in TearDown.
  ENGINE *bind_engine(const std::string &id);
  // How open_engine makes the instance.
  enum class Load { kDynamic, kBind };
  // load_engine (or bind_engine) of "gostcard-<alias>-<slot>" + start_engine; nullptr (with a
  // test failure) when either fails.
  ENGINE *open_engine(CK_SLOT_ID slot, const std::string &alias = "test", const char *pin = kUserPin,
                      Load how = Load::kDynamic);
  // ENGINE_set_default with every method kind but random numbers, as the core library does.
  static bool make_default(ENGINE *e);
  // Releases an instance now: CLOSE_SESSION (when `close_session`), removal from OpenSSL's
  // algorithm tables, ENGINE_free of the fixture's reference.
  void release_engine(ENGINE *e, bool close_session = true);

  // A control command as the core library sends it (ENGINE_ctrl_cmd): 1 done, 0 refused.
  static int ctrl(ENGINE *e, const char *name, long i, void *p);

  // Folders of this test.
  const std::string &work_dir() const { return work_dir_; }
  std::string log_dir() const { return work_dir_ + "/logs"; }
  std::string store_dir() const { return work_dir_ + "/store"; }
  // The engine log of the log directory: completed files (older first), then "engine.log".
  std::string engine_log() const;
  // Empties the log directory's files, so that engine_log() shows only later records.
  void clear_log() const;
  // Number of occurrences of `text` in the engine log.
  size_t log_count(const std::string &text) const;

 private:
  std::string work_dir_;
  std::unique_ptr<softgost::Module> module_;
  ENGINE *engine_ = nullptr;
  std::vector<ENGINE *> engines_;
  void *module_handle_ = nullptr;                  // the engine module, held for instances made by bind_engine
  std::vector<std::unique_ptr<std::string>> ids_;  // identifiers of those instances
};

}  // namespace gostcard_test
