#include "engine_fixture.h"

#include <dlfcn.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace gostcard_test {

std::string engine_module_path() { return GOSTCARD_MODULE_PATH; }

std::string reference_gost94(const std::string &file) {
  return reference_openssl("dgst -engine gost -md_gost94 '" + file + "'");
}

std::string reference_gost_mac(const std::string &hex_key, const std::string &file) {
  return reference_openssl("dgst -engine gost -mac gost-mac -macopt hexkey:" + hex_key + " '" + file + "'");
}

namespace {
CK_C_CloseSession real_close_session = nullptr;
int close_failures = 0;

CK_RV failing_close_session(CK_SESSION_HANDLE session) {
  if (close_failures > 0) {
    --close_failures;
    return CKR_DEVICE_ERROR;
  }
  return real_close_session(session);
}
}  // namespace

FailingClose::FailingClose(ENGINE *e, CK_FUNCTION_LIST *functions, int failures)
    : engine_(e), real_(functions), copy_(*functions) {
  real_close_session = functions->C_CloseSession;
  close_failures = failures;
  copy_.C_CloseSession = failing_close_session;
  EXPECT_EQ(1, ENGINE_ctrl_cmd(e, "SET_FUNCTION_LIST", 0, &copy_, nullptr, 0));
}

FailingClose::~FailingClose() {
  close_failures = 0;
  ENGINE_ctrl_cmd(engine_, "SET_FUNCTION_LIST", 0, real_, nullptr, 0);
}

int FailingClose::failures_left() { return close_failures; }

void EngineFixture::SetUp() {
  const char *base = getenv("TEST_WORK_DIR");
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  std::replace(name.begin(), name.end(), '/', '_');
  work_dir_ = std::string(base && *base ? base : "/tmp") + "/gostcard/" + name;
  std::error_code ec;
  fs::remove_all(work_dir_, ec);
  fs::create_directories(log_dir(), ec);

  softgost::use_store(store_dir());
  softgost::reset_controls();
  for (CK_SLOT_ID slot : {CK_SLOT_ID(0), CK_SLOT_ID(1)}) {
    CK_RV rv = CKR_OK;
    ASSERT_TRUE(softgost::init_token(slot, "gostcard test " + std::to_string(slot), kSoPin, kUserPin, &rv))
        << "slot " << slot << " rv 0x" << std::hex << rv;
  }

  // The core library loads the PKCS#11 library once and initialises it without arguments.
  module_ = std::make_unique<softgost::Module>();
  ASSERT_TRUE(module_->loaded()) << module_->error();
  ASSERT_EQ(CKR_OK, module_->functions()->C_Initialize(nullptr));

  engine_ = open_engine(0);
  ASSERT_NE(nullptr, engine_);
  ASSERT_TRUE(make_default(engine_));
}

void EngineFixture::TearDown() {
  while (!engines_.empty()) release_engine(engines_.back());
  engine_ = nullptr;
  if (module_handle_ != nullptr) dlclose(module_handle_);
  module_handle_ = nullptr;
  if (module_ && module_->loaded()) module_->functions()->C_Finalize(nullptr);
  module_.reset();
}

ENGINE *EngineFixture::load_engine(const std::string &id) {
  ENGINE_load_dynamic();
  ENGINE *e = ENGINE_by_id("dynamic");
  if (e == nullptr) return nullptr;
  const std::string path = engine_module_path();
  if (ENGINE_ctrl_cmd_string(e, "SO_PATH", path.c_str(), 0) != 1 ||
      ENGINE_ctrl_cmd_string(e, "ID", id.c_str(), 0) != 1 || ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) != 1) {
    ENGINE_free(e);
    return nullptr;
  }
  engines_.push_back(e);
  return e;
}

ENGINE *EngineFixture::bind_engine(const std::string &id) {
  if (module_handle_ == nullptr) module_handle_ = dlopen(engine_module_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_handle_ == nullptr) return nullptr;
  auto bind = reinterpret_cast<dynamic_bind_engine>(dlsym(module_handle_, "bind_engine"));
  if (bind == nullptr) return nullptr;
  dynamic_fns fns{};
  fns.static_state = ENGINE_get_static_state();
  CRYPTO_get_mem_functions(&fns.mem_fns.malloc_fn, &fns.mem_fns.realloc_fn, &fns.mem_fns.free_fn);
  ENGINE *e = ENGINE_new();
  if (e == nullptr) return nullptr;
  // The identifier must outlive the instance, as the dynamic loader's copy does.
  ids_.push_back(std::make_unique<std::string>(id));
  if (bind(e, ids_.back()->c_str(), &fns) != 1) {
    ENGINE_free(e);
    return nullptr;
  }
  engines_.push_back(e);
  return e;
}

::testing::AssertionResult EngineFixture::start_engine(ENGINE *e, CK_SLOT_ID slot, const char *pin) {
  const std::string dir = log_dir() + "/";
  CK_FLAGS flags = kSessionFlags;
  if (ctrl(e, "SET_LOG_DIR", 0, const_cast<char *>(dir.c_str())) != 1)
    return ::testing::AssertionFailure() << "SET_LOG_DIR";
  if (ctrl(e, "SET_LOG_LEVEL", 3, nullptr) != 1) return ::testing::AssertionFailure() << "SET_LOG_LEVEL";
  if (ctrl(e, "SET_FUNCTION_LIST", 0, functions()) != 1) return ::testing::AssertionFailure() << "SET_FUNCTION_LIST";
  if (ctrl(e, "OPEN_SESSION", static_cast<long>(slot), &flags) != 1)
    return ::testing::AssertionFailure() << "OPEN_SESSION";
  if (pin != nullptr && *pin != '\0' && ENGINE_ctrl_cmd_string(e, "MAKE_LOGIN", pin, 0) != 1)
    return ::testing::AssertionFailure() << "MAKE_LOGIN";
  if (ctrl(e, "SET_HASH_OID", sizeof(kCryptoProHashOid), const_cast<unsigned char *>(kCryptoProHashOid)) != 1)
    return ::testing::AssertionFailure() << "SET_HASH_OID";
  return ::testing::AssertionSuccess();
}

ENGINE *EngineFixture::open_engine(CK_SLOT_ID slot, const std::string &alias, const char *pin, Load how) {
  const std::string id = "gostcard-" + alias + "-" + std::to_string(slot);
  ENGINE *e = how == Load::kDynamic ? load_engine(id) : bind_engine(id);
  if (e == nullptr) {
    ADD_FAILURE() << "cannot load " << engine_module_path() << " as " << id;
    return nullptr;
  }
  ::testing::AssertionResult started = start_engine(e, slot, pin);
  if (!started) {
    ADD_FAILURE() << "start of " << id << " failed at " << started.message();
    release_engine(e, false);
    return nullptr;
  }
  return e;
}

bool EngineFixture::make_default(ENGINE *e) {
  return ENGINE_set_default(e, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND) == 1;
}

void EngineFixture::release_engine(ENGINE *e, bool close_session) {
  auto it = std::find(engines_.begin(), engines_.end(), e);
  if (it == engines_.end()) return;
  engines_.erase(it);
  if (e == engine_) engine_ = nullptr;
  if (close_session) ctrl(e, "CLOSE_SESSION", 0, nullptr);
  ENGINE_unregister_ciphers(e);
  ENGINE_unregister_digests(e);
  ENGINE_unregister_pkey_meths(e);
  ENGINE_unregister_pkey_asn1_meths(e);
  ENGINE_free(e);
}

int EngineFixture::ctrl(ENGINE *e, const char *name, long i, void *p) {
  return ENGINE_ctrl_cmd(e, name, i, p, nullptr, 0);
}

std::string EngineFixture::engine_log() const {
  const std::string dir = log_dir() + "/";
  return read_file(dir + "completed_log_1.txt") + read_file(dir + "completed_log_2.txt") +
         read_file(dir + "engine.log");
}

void EngineFixture::clear_log() const {
  const std::string dir = log_dir() + "/";
  std::error_code ec;
  fs::remove(dir + "completed_log_1.txt", ec);
  fs::remove(dir + "completed_log_2.txt", ec);
  fs::resize_file(dir + "engine.log", 0, ec);
}

size_t EngineFixture::log_count(const std::string &text) const {
  const std::string log = engine_log();
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

}  // namespace gostcard_test
