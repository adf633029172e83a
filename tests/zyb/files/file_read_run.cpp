// One core-library call on a file, in a process of its own, for the tests of files that fail to
// read (with read_fault_shim preloaded): zyb_create with the given configuration and log folder,
// then the operation. Prints "result <code>" and, for a signature made, writes it to OUT.
//
//   file_read_run CONFIG LOG_DIR sign-simple|sign-attached|sign-detached FILE CONTAINER PIN OUT
//   file_read_run CONFIG LOG_DIR verify-simple|verify-detached FILE CONTAINER SIGNATURE CERT_PEM
//   file_read_run CONFIG LOG_DIR cert-auto|cert-der|cert-pem|cert-base64 FILE
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zyb.h"

namespace {

std::u16string wide(const char *ascii) {
  const std::string s(ascii);
  return std::u16string(s.begin(), s.end());
}
const zyb_wchar_t *w(const std::u16string &s) { return reinterpret_cast<const zyb_wchar_t *>(s.c_str()); }

int sign(const std::string &op, const char *file, const char *container, const char *pin, const char *out_path) {
  const int type = op == "sign-simple"     ? ZYB_SIGN_SIMPLE
                   : op == "sign-attached" ? ZYB_SIGN_CMS_ATTACHED
                                           : ZYB_SIGN_CMS_DETACHED;
  const std::u16string c = wide(container), p = wide(pin);
  unsigned char *out = nullptr;
  size_t len = 0;
  const int rc = zyb_sign(w(c), w(p), reinterpret_cast<const unsigned char *>(file), strlen(file), ZYB_DATA_FILE, 0,
                          nullptr, 0, 0, type, &out, &len);
  if (rc == ZYB_OK) std::ofstream(out_path, std::ios::binary).write(reinterpret_cast<const char *>(out), len);
  zyb_free(reinterpret_cast<void **>(&out));
  return rc;
}

int verify(const std::string &op, const char *file, const char *container, const char *signature_path,
           const char *cert_path) {
  std::ifstream in(signature_path, std::ios::binary);
  const std::vector<unsigned char> signature((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct x509_st *cert = nullptr;
  if (zyb_load_x509_from_file(cert_path, ZYB_X509_FORMAT_PEM, &cert) != ZYB_OK) return -1;
  const std::u16string c = wide(container);
  const int rc = zyb_verify(w(c), signature.data(), signature.size(),
                            op == "verify-simple" ? ZYB_SIGN_SIMPLE : ZYB_SIGN_CMS_DETACHED,
                            reinterpret_cast<const unsigned char *>(file), strlen(file), ZYB_DATA_FILE, cert);
  zyb_free_x509(&cert);
  return rc;
}

int certificate(const std::string &op, const char *file) {
  const int format = op == "cert-der"      ? ZYB_X509_FORMAT_DER
                     : op == "cert-pem"    ? ZYB_X509_FORMAT_PEM
                     : op == "cert-base64" ? ZYB_X509_FORMAT_BASE64
                                           : ZYB_X509_FORMAT_AUTO;
  struct x509_st *cert = nullptr;
  const int rc = zyb_load_x509_from_file(file, format, &cert);
  if (rc == ZYB_OK && cert == nullptr) return -2;
  zyb_free_x509(&cert);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: file_read_run CONFIG LOG_DIR OP FILE ...\n");
    return 2;
  }
  if (zyb_create(argv[1], argv[2], 0) != ZYB_OK) return 1;
  const std::string op = argv[3];
  int rc = 0;
  if (op.rfind("sign-", 0) == 0 && argc == 8)
    rc = sign(op, argv[4], argv[5], argv[6], argv[7]);
  else if (op.rfind("verify-", 0) == 0 && argc == 8)
    rc = verify(op, argv[4], argv[5], argv[6], argv[7]);
  else if (op.rfind("cert-", 0) == 0 && argc == 5)
    rc = certificate(op, argv[4]);
  else
    return 2;
  std::printf("result %d\n", rc);
  return 0;
}
