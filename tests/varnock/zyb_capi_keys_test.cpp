// Key pairs and certificate requests of the core library on a "capi" record, through the CSP
// engine stand-in: libzyb.so copied into a scratch folder with varnock.so and the CryptoAPI
// stand-in beside it, the CSP served on a software-token slot (checked with OpenSC's pkcs11-tool
// and the gost engine's `openssl req`, each in a separate process).
#include <dlfcn.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "csp_folder.h"
#include "softgost_testing.h"
#include "test_common.h"
#include "zyb.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;

using testcommon::kUserPin;
using testcommon::read_file;

using cspfolder::kCsp;
const int kCspSlot = 2;

// Exit status of a shell command, its output appended to `log`.
int run(const std::string &command, const std::string &log) {
  const int status = system((command + " >>'" + log + "' 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CspKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *base = getenv("TEST_WORK_DIR");
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    work_ = std::string(base && *base ? base : "/tmp") + "/varnock/core-keys-" + name;
    ASSERT_TRUE(cspfolder::make(work_, kCspSlot));
    zyb_ = dlopen((work_ + "/bin/libzyb.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, zyb_) << dlerror();
    auto create = fn<decltype(&zyb_create)>("zyb_create");
    ASSERT_EQ(ZYB_OK, create((work_ + "/zyb.cfg").c_str(), (work_ + "/logs").c_str(), ZYB_FLAG_P11_LOGOUT));
  }
  void TearDown() override { unsetenv("ZYB_CAPI_PROVIDERS"); }

  // An export of the copied library.
  template <typename F>
  F fn(const char *name) {
    F f = reinterpret_cast<F>(dlsym(zyb_, name));
    EXPECT_NE(nullptr, f) << name;
    return f;
  }
  std::string zyb_log() const {
    testcommon::flush_logs_of(zyb_);
    return read_file(work_ + "/logs/zyb.log");
  }
  // The kinds of the CSP token's objects with key id `id` ("Private Key", "Public Key").
  std::vector<std::string> token_kinds(const std::string &id) {
    const std::string hex = testcommon::to_hex(id);
    const std::string listing = work_ + "/objects.txt";
    fs::remove(listing);
    EXPECT_EQ(0, run("pkcs11-tool --module '" + softgost::module_path() + "' --slot " + std::to_string(kCspSlot) +
                         " --login --pin " + kUserPin + " --list-objects",
                     listing));
    std::vector<std::string> kinds;
    std::string kind;
    std::istringstream in(read_file(listing));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != ' ' && line.find(" Object") != std::string::npos)
        kind = line.substr(0, line.find(" Object"));
      else if (line.find("  ID:") == 0 && line.substr(line.find_first_not_of(' ', 5)) == hex)
        kinds.push_back(kind);
    }
    std::sort(kinds.begin(), kinds.end());
    return kinds;
  }

  std::string work_;
  void *zyb_ = nullptr;
};

TEST_F(CspKeys, GenerateRequestAndDelete) {
  auto key_gen = fn<decltype(&zyb_key_gen)>("zyb_key_gen");
  auto req_gen = fn<decltype(&zyb_req_gen)>("zyb_req_gen");
  auto key_delete = fn<decltype(&zyb_key_delete)>("zyb_key_delete");
  auto release = fn<decltype(&zyb_free)>("zyb_free");
  ASSERT_TRUE(key_gen && req_gen && key_delete && release);

  // The key container name (the parts after the alias) is the key's label and key id.
  const char16_t container[] = u"csp/my keys/generated";
  ASSERT_EQ(ZYB_OK, key_gen(container, u"unused"));
  EXPECT_EQ((std::vector<std::string>{"Private Key", "Public Key"}), token_kinds("my keys/generated"));
  EXPECT_EQ(ZYB_ERR_FAILED, key_gen(container, u"unused")) << "the container exists";

  zyb_subject_entry subject = {"commonName", ZYB_UTF8STRING, u"Контейнер CSP"};
  unsigned char *pem = nullptr;
  size_t pem_len = 0;
  ASSERT_EQ(ZYB_OK, req_gen(container, u"unused", &subject, 1, "clientAuth", nullptr, "\xD0\x96\xD1\x83\xD0\xBA",
                            ZYB_REQ_FORMAT_PEM, &pem, &pem_len));
  std::ofstream(work_ + "/csp.csr", std::ios::binary).write(reinterpret_cast<char *>(pem), pem_len);
  release(reinterpret_cast<void **>(&pem));
  const std::string reference = work_ + "/req.txt";
  EXPECT_EQ(0, run("openssl req -engine gost -in '" + work_ +
                       "/csp.csr' -verify -noout -text -nameopt "
                       "multiline,utf8,-esc_msb",
                   reference));
  EXPECT_THAT(read_file(reference), HasSubstr("verify OK"));
  EXPECT_THAT(read_file(reference), HasSubstr("commonName                = Контейнер CSP"));

  // A CSP container loses its private key through the store; the stand-in's public-key object
  // stays on its token.
  ASSERT_EQ(ZYB_OK, key_delete(container, u"unused"));
  EXPECT_EQ((std::vector<std::string>{"Public Key"}), token_kinds("my keys/generated"));
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, key_delete(u"csp/my keys/none", u"unused"));
}

// Renaming is for token containers only: refused before any engine is started, whatever the new
// key id (also one that a token container's renaming would refuse as a bad parameter).
TEST_F(CspKeys, RenameIsUnsupported) {
  auto rename = fn<decltype(&zyb_p11_key_rename)>("zyb_p11_key_rename");
  ASSERT_NE(nullptr, rename);
  const std::u16string new_ids[] = {u"other", u"with/slash", u"", std::u16string(256, u'k')};
  for (const std::u16string &new_id : new_ids) {
    EXPECT_EQ(ZYB_ERR_UNSUPPORTED, rename(u"csp/my keys/any", new_id.c_str(), u"unused")) << new_id.size();
  }
  const std::string log = zyb_log();
  EXPECT_THAT(log, HasSubstr("operation with container type '2' not supported"));
  EXPECT_THAT(log, HasSubstr("zyb_key_rename result [17]"));
  EXPECT_THAT(log, Not(HasSubstr("zyb_key_rename result [5]")));
  EXPECT_THAT(log, Not(HasSubstr("load_varnock")));
}

}  // namespace
