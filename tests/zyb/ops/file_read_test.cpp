// Files whose read fails part-way (a disk, a network share or a stick that fails during a read; the
// C library then hands out the bytes it read before and flags the stream): every call that reads
// a file answers ZYB_ERR_FAILED and gives no result, in every form of signing, verification and
// certificate loading. Each call runs in a process of its own with read_fault_shim preloaded, which
// fails the reads of the one file beyond a chosen offset.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ops_util.h"

namespace {

using namespace opstest;

class FileReadFault : public OpsFixture {
 protected:
  // One call of file_read_run (`args` after the configuration and log folder), the reads of `file`
  // failing from byte `fault_at` on; its "result" code (-100 when it printed none).
  int run_call(const std::string &file, long long fault_at, const std::string &args) {
    const std::string command = "LD_PRELOAD=" + shq(ZYB_READ_FAULT_MODULE) + " READFAULT_FILE=" + shq(file) +
                                " READFAULT_AFTER=" + std::to_string(fault_at) + " " + shq(ZYB_FILE_READ_RUN) + " " +
                                shq(path("zyb.cfg")) + " " + shq(stand().dir + "/logs") + " " + args + " 2>>" +
                                shq(stand().log);
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -100;
    int result = -100;
    if (std::fscanf(pipe, "result %d", &result) != 1) result = -100;
    pclose(pipe);
    return result;
  }
};

// A file of 300,000 bytes that fails after 100,000 (and, as sharply, one that fails at its very
// end) is neither signed nor verified in any form; read whole, the same calls work. The log says
// the read failed.
TEST_F(FileReadFault, SigningAndVerificationOfAFileReadInPart) {
  const std::string id = key_id("signer");
  const std::string pem = key_with_certificate(0, id, "/C=RU/CN=File Reader");
  ASSERT_FALSE(pem.empty());
  const std::string container = "soft/0/" + id;
  Bytes content(300000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xFF);
  const std::string file = path(id + ".dat");
  write_file(file, content);

  // Signatures of the whole file, to verify against the file read in part.
  const std::u16string c = u16(container);
  Bytes name(file.begin(), file.end());
  name.push_back(0);
  Out simple, detached;
  ASSERT_EQ(ZYB_OK, zyb_sign(c.c_str(), kPin, name.data(), name.size() - 1, ZYB_DATA_FILE, 0, nullptr, 0, 0,
                             ZYB_SIGN_SIMPLE, &simple.data, &simple.len));
  ASSERT_EQ(ZYB_OK, zyb_sign(c.c_str(), kPin, name.data(), name.size() - 1, ZYB_DATA_FILE, 0, nullptr, 0, 0,
                             ZYB_SIGN_CMS_DETACHED, &detached.data, &detached.len));
  write_file(path(id + ".simple"), simple.bytes());
  write_file(path(id + ".detached"), detached.bytes());

  const std::string out = path(id + ".out");
  const struct {
    const char *op;
    std::string rest;  // the arguments after the file
  } calls[] = {
      {"sign-simple", shq(container) + " " + kUserPin + " " + shq(out)},
      {"sign-attached", shq(container) + " " + kUserPin + " " + shq(out)},
      {"sign-detached", shq(container) + " " + kUserPin + " " + shq(out)},
      {"verify-simple", shq(container) + " " + shq(path(id + ".simple")) + " " + shq(pem)},
      {"verify-detached", shq(container) + " " + shq(path(id + ".detached")) + " " + shq(pem)},
  };
  for (const auto &call : calls) {
    SCOPED_TRACE(call.op);
    const std::string args = std::string(call.op) + " " + shq(file) + " " + call.rest;
    for (long long fault_at : {100000LL, 300000LL}) {
      SCOPED_TRACE(fault_at);
      std::remove(out.c_str());
      EXPECT_EQ(ZYB_ERR_FAILED, run_call(file, fault_at, args));
      EXPECT_FALSE(std::filesystem::exists(out)) << "a signature of the file read in part";
    }
    std::remove(out.c_str());
    EXPECT_EQ(ZYB_OK, run_call(file, 1LL << 40, args)) << "the file read whole";
    if (std::string(call.op) == "sign-detached") {
      // The reference checks it against the whole file.
      const std::string made = read_file(out);
      EXPECT_TRUE(reference_cms_verify(Bytes(made.begin(), made.end()), file, id));
    }
  }
  EXPECT_NE(std::string::npos, log_text().find("ERROR BIO_read failed"));
}

// A certificate file in each format (and the automatic choice) that fails half-way is no
// certificate and no file without one: ZYB_ERR_FAILED. Read whole, each loads.
TEST_F(FileReadFault, CertificateFileReadInPart) {
  const std::string id = key_id("holder");
  const std::string pem = key_with_certificate(0, id, "/C=RU/CN=Certificate Reader");
  ASSERT_FALSE(pem.empty());
  X509 *cert = nullptr;
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_file(pem.c_str(), ZYB_X509_FORMAT_PEM, &cert));
  unsigned char *der = nullptr;
  const int der_len = i2d_X509(cert, &der);
  zyb_free_x509(&cert);
  ASSERT_GT(der_len, 0);
  const Bytes der_bytes(der, der + der_len);
  OPENSSL_free(der);
  char *text = nullptr;
  size_t text_len = 0;
  ASSERT_EQ(ZYB_OK, zyb_encode64(der_bytes.data(), der_bytes.size(), &text, &text_len));
  const std::string base64(text, text_len);
  zyb_free(reinterpret_cast<void **>(&text));
  write_file(path(id + ".der"), der_bytes);
  write_file(path(id + ".b64"), base64);

  const struct {
    const char *op;
    std::string file;
  } files[] = {
      {"cert-der", path(id + ".der")},  {"cert-pem", pem},  {"cert-base64", path(id + ".b64")},
      {"cert-auto", path(id + ".der")}, {"cert-auto", pem}, {"cert-auto", path(id + ".b64")},
  };
  for (const auto &f : files) {
    SCOPED_TRACE(std::string(f.op) + " " + f.file);
    const long long size = static_cast<long long>(std::filesystem::file_size(f.file));
    const std::string args = std::string(f.op) + " " + shq(f.file);
    EXPECT_EQ(ZYB_ERR_FAILED, run_call(f.file, size / 2, args));
    EXPECT_EQ(ZYB_OK, run_call(f.file, 1LL << 40, args));
  }
}

}  // namespace
