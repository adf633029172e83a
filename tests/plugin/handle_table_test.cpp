// The certificate handle table of the scripting object, without a browser: the certificate
// references it holds. The engine hands out the certificate it keeps again for every load of a
// container's certificate, one reference a load, so the table may receive the same certificate
// in the slot that holds it already; each load's reference must go back once.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ZybPluginAPI.h"

namespace {

int g_released = 0;

void count_release(void *, void *, CRYPTO_EX_DATA *, int, long, void *) { ++g_released; }

class HandleTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The core library may write its log below the current folder.
    const char *work = std::getenv("TEST_WORK_DIR");
    dir_ = std::string(work != nullptr ? work : ".") + "/plugin-unit/handle-table";
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(0, chdir(dir_.c_str()));
    api_ = std::make_shared<ZybPluginAPI>(std::shared_ptr<ZybPlugin>(), FB::BrowserHostPtr());
  }

  std::string dir_;
  std::shared_ptr<ZybPluginAPI> api_;
};

TEST_F(HandleTable, EveryLoadOfTheSameCertificateIsReleasedOnce) {
  const int index = X509_get_ex_new_index(0, nullptr, nullptr, nullptr, count_release);
  X509 *kept = X509_new();  // the engine's own reference
  ASSERT_NE(nullptr, kept);
  ASSERT_EQ(1, X509_set_ex_data(kept, index, kept));
  g_released = 0;
  // Two rounds and one slot more: every slot is reused with the certificate it holds.
  const int loads = 2 * ZybPluginAPI::kX509Slots + 1;
  int handle = 0;
  for (int i = 0; i < loads; ++i) {
    ASSERT_EQ(1, X509_up_ref(kept));
    handle = api_->add_x509(kept);
  }
  EXPECT_EQ(loads, handle);
  EXPECT_EQ(kept, api_->get_x509(handle));
  api_.reset();
  EXPECT_EQ(0, g_released) << "the engine's reference still holds it";
  X509_free(kept);
  EXPECT_EQ(1, g_released) << "the table kept a reference of a load";
}

}  // namespace
