// Behaviour that depends on the word size, checked in the 64-bit and in the i386 build alike:
// logs that have grown past 2 GiB (a 32-bit build without 64-bit file offsets can neither stat
// nor open them, so they never roll over and lines are lost) and certificate dates past 2038
// (beyond a 32-bit time_t).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <string>

#include "logger.h"
#include "test_util.h"
#include "zyb_internal.h"

namespace {

using zybtest::read_file;

// Just past 2 GiB: beyond a 32-bit off_t.
const int64_t kPastTwoGiB = static_cast<int64_t>(INT_MAX) + 2;

// A file of kPastTwoGiB bytes without data blocks: what a log that has grown past 2 GiB looks
// like to stat, open and rename.
bool make_big_file(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(kPastTwoGiB)) == 0;
  return close(fd) == 0 && ok;
}

int64_t size_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

class LargeLog : public zybtest::ZybFixture {
 protected:
  void TearDown() override {
    // The big files hold no data, but are not left behind either.
    ASSERT_EQ(0, system(("rm -rf '" + work_ + "'").c_str()));
    ZybFixture::TearDown();
  }
};

static_assert(sizeof(off_t) == 8, "every module is built with 64-bit file offsets");

// Wide text is UTF-16 in both builds, and the interface's fixed-size records have no pointer,
// so their layout is the same for 32-bit and 64-bit callers: a 512-character value is 1024 bytes.
static_assert(sizeof(zyb_wchar_t) == 2, "one UTF-16 unit");
static_assert(sizeof(zyb_subject_entry::value) == 1024 && offsetof(zyb_subject_entry, value) == 130 &&
                  sizeof(zyb_subject_entry) == 1154,
              "zyb_subject_entry has one layout in every build");

// The core log at the largest size setting: a file past it rolls over to the first copy, whole,
// and the line goes into the new log, not to standard error.
TEST_F(LargeLog, CoreLogPastTwoGiBRollsOver) {
  snprintf(zyb_log_path, sizeof(zyb_log_path), "%s", log_path().c_str());
  zyb_log_max_size = INT_MAX;
  ASSERT_TRUE(make_big_file(log_path()));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(0, zyb_info("after %s", "two gibibytes"));
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  EXPECT_EQ(kPastTwoGiB, size_of(log_dir_ + "/zyb.1.log"));
  ASSERT_LT(size_of(log_path()), 100);
  const std::string log = log_text();
  EXPECT_NE(std::string::npos, log.find("INFO  after two gibibytes\n")) << log;
}

// The engine log: an "engine.log" past 2 GiB is rotated into the first completed file before the
// record is appended to a new one.
TEST_F(LargeLog, EngineLogPastTwoGiBRotates) {
  ASSERT_TRUE(make_big_file(log_dir_ + "/engine.log"));
  ELOG_CTX *log = ELOG_initialize("gostcard", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, log_dir_.c_str());
  ASSERT_NE(nullptr, log);
  EXPECT_EQ(0, ELOG_write(log, "width.c", "f", 1, ELOG_TYPE_INFO, "after %s", "two gibibytes"));
  ELOG_finilize(log);
  EXPECT_EQ(kPastTwoGiB, size_of(log_dir_ + "/completed_log_1.txt"));
  ASSERT_LT(size_of(log_dir_ + "/engine.log"), 100);
  const std::string current = read_file(log_dir_ + "/engine.log");
  EXPECT_NE(std::string::npos, current.find(":gostcard:f:after two gibibytes\n")) << current;
}

// `openssl` (a separate process) with the arguments, its standard output.
std::string openssl_output(const std::string &args) {
  FILE *pipe = popen(("openssl " + args + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char chunk[512];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
  return pclose(pipe) == 0 ? out : "";
}

// A wide text field of zyb_info_x509 as UTF-8.
std::string info_text(X509 *cert, int type) {
  unsigned char *buf = nullptr;
  int len = 0;
  EXPECT_EQ(ZYB_OK, zyb_info_x509(cert, type, &buf, &len));
  if (buf == nullptr) return "";
  char *utf8 = nullptr;
  EXPECT_EQ(0, zyb_unicode_to_utf8(reinterpret_cast<zyb_wchar_t *>(buf), &utf8));
  std::string text = utf8 != nullptr ? utf8 : "";
  zyb_mem_free(utf8);
  zyb_free(reinterpret_cast<void **>(&buf));
  return text;
}

class LateDates : public zybtest::ZybFixture {};

// Validity dates after 2038 (UTCTime up to 2049, GeneralizedTime from 2050; 2106-02-07 06:28:16
// is 2^32 seconds after 1970) read as the reference `openssl x509` prints them.
TEST_F(LateDates, CertificateDatesPast2038) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  ASSERT_NE(nullptr, key);
  X509 *made = X509_new();
  X509_set_version(made, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(made), 2038);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(made), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("Late"), -1, -1, 0);
  X509_set_issuer_name(made, X509_get_subject_name(made));
  ASSERT_EQ(1, ASN1_TIME_set_string_X509(X509_getm_notBefore(made), "20400229120000Z"));
  ASSERT_EQ(1, ASN1_TIME_set_string_X509(X509_getm_notAfter(made), "21060207062816Z"));
  X509_set_pubkey(made, key);
  ASSERT_GT(X509_sign(made, key, EVP_sha256()), 0);
  const std::string pem_path = work_ + "/late.pem";
  FILE *f = fopen(pem_path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  PEM_write_X509(f, made);
  fclose(f);
  X509_free(made);
  EVP_PKEY_free(key);

  X509 *cert = nullptr;
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_file(pem_path.c_str(), ZYB_X509_FORMAT_PEM, &cert));
  const std::string from = info_text(cert, ZYB_X509_INFO_CERT_VALIDFROM);
  const std::string to = info_text(cert, ZYB_X509_INFO_CERT_VALIDTO);
  zyb_free_x509(&cert);
  EXPECT_EQ("Feb 29 12:00:00 2040 GMT", from);
  EXPECT_EQ("Feb  7 06:28:16 2106 GMT", to);
  EXPECT_EQ("notBefore=" + from + "\nnotAfter=" + to + "\n",
            openssl_output("x509 -noout -startdate -enddate -in '" + pem_path + "'"));
}

}  // namespace
