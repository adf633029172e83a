// Certificates of a token: storing a certificate for a token key pair, loading it back from the
// container, its texts, the store's refusals and the label under ZYB_FLAG_CERT_LABEL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ops_util.h"

using ::testing::HasSubstr;
using namespace opstest;

namespace {

Bytes der_of_pem_file(const std::string &pem) {
  BIO *bio = BIO_new_file(pem.c_str(), "r");
  X509 *x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  unsigned char *der = nullptr;
  int len = x ? i2d_X509(x, &der) : 0;
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

Bytes der_of(X509 *x) {
  unsigned char *der = nullptr;
  int len = i2d_X509(x, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

// Wide text of zyb_info_x509 as UTF-8 ("" on failure).
std::string info_text(X509 *cert, int type) {
  unsigned char *buf = nullptr;
  int len = -1;
  if (zyb_info_x509(cert, type, &buf, &len) != ZYB_OK) return "";
  std::string text = utf8(reinterpret_cast<zyb_wchar_t *>(buf));
  EXPECT_EQ(static_cast<size_t>(len), std::u16string(reinterpret_cast<char16_t *>(buf)).size());
  zyb_free(reinterpret_cast<void **>(&buf));
  return text;
}

class TokenCerts : public OpsFixture {};

TEST_F(TokenCerts, StoredWithoutKeyIdComesBackFromTheKeyContainer) {
  const std::string id = key_id("pair");
  const std::string pem = key_with_certificate(0, id, "/C=RU/O=Ops/CN=Иван Петров");
  ASSERT_FALSE(pem.empty());
  X509 *cert = nullptr;
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_container(u16("soft/0/" + id).c_str(), &cert));
  ASSERT_NE(nullptr, cert);
  EXPECT_EQ(der_of_pem_file(pem), der_of(cert)) << "the token holds exactly the stored certificate";
  EXPECT_EQ("countryName = RU\norganizationName = Ops\ncommonName = Иван Петров",
            info_text(cert, ZYB_X509_INFO_CERT_SUBJECT));
  EXPECT_EQ("commonName = Ops Test CA", info_text(cert, ZYB_X509_INFO_CERT_ISSUER));
  EXPECT_EQ("0A", info_text(cert, ZYB_X509_INFO_CERT_SERIALNUMBER));
  EXPECT_EQ("3", info_text(cert, ZYB_X509_INFO_CERT_VERSION));
  EXPECT_THAT(info_text(cert, ZYB_X509_INFO_CERT_EXTENSIONS), HasSubstr("X509v3 Key Usage"));
  EXPECT_EQ(ZYB_OK, zyb_free_x509(&cert));
  EXPECT_EQ(nullptr, cert);
}

TEST_F(TokenCerts, StoreRefusals) {
  const std::string id = key_id("pair");
  const std::string pem = key_with_certificate(0, id, "/CN=Refusals");
  ASSERT_FALSE(pem.empty());
  X509 *cert = nullptr;
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_file(pem.c_str(), ZYB_X509_FORMAT_PEM, &cert));
  // Under the key id of an existing key pair: the store refuses, the token stays as it was.
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_set_x509(u16("soft/0/" + id).c_str(), kPin, cert));
  EXPECT_THAT(log_text(), HasSubstr("set_x509_to_store error"));
  // The same certificate again without a key id: its key id has a certificate already.
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_set_x509(u"soft/0", kPin, cert));
  zyb_free_x509(&cert);
  // A certificate whose public key no token key has, without a key id.
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_file(stand().ca_cert.c_str(), ZYB_X509_FORMAT_AUTO, &cert));
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_set_x509(u"soft/0", kPin, cert));
  zyb_free_x509(&cert);
  // The first certificate is still the one of the key id.
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_container(u16("soft/0/" + id).c_str(), &cert));
  EXPECT_EQ(der_of_pem_file(pem), der_of(cert));
  zyb_free_x509(&cert);
}

TEST_F(TokenCerts, ContainerLoadFailures) {
  X509 *cert = nullptr;
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_load_x509_from_container(u16("soft/0/" + key_id("none")).c_str(), &cert));
  EXPECT_EQ(nullptr, cert);
  EXPECT_THAT(log_text(), HasSubstr("find_cert_in_store_by_id error"));
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, zyb_load_x509_from_container(u"nosuch/0/x", &cert));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_load_x509_from_container(nullptr, &cert));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_load_x509_from_container(u"soft/0/x", nullptr));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_set_x509(u"soft/0", kPin, nullptr));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_set_x509(u"soft/0", nullptr, reinterpret_cast<X509 *>(&cert)));
}

// A certificate stored with its key id on a container id of its own (no key pair has it): it is
// kept under that id, and ZYB_FLAG_CERT_LABEL labels it "Certificate" (read by OpenSC's
// pkcs11-tool in a separate process).
class TokenCertsLabel : public OpsFixture {
 protected:
  uint8_t flags() const override { return ZYB_FLAG_CERT_LABEL; }
};

TEST_F(TokenCertsLabel, StoredUnderTheGivenKeyIdWithTheLabelCertificate) {
  X509 *cert = nullptr;
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_file(stand().ca_cert.c_str(), ZYB_X509_FORMAT_PEM, &cert));
  const std::string id = key_id("ca");
  ASSERT_EQ(ZYB_OK, zyb_set_x509(u16("soft/2/" + id).c_str(), kPin, cert));
  X509 *back = nullptr;
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_container(u16("soft/2/" + id).c_str(), &back));
  EXPECT_EQ(der_of(cert), der_of(back));
  zyb_free_x509(&back);
  zyb_free_x509(&cert);
  const std::string listing = path("pkcs11-tool-" + id + ".txt");
  ASSERT_EQ(
      0, run("pkcs11-tool --module " + shq(softgost::module_path()) + " --slot 2 --list-objects --type cert", listing));
  const std::string text = read_file(listing);
  EXPECT_THAT(text, HasSubstr("label:      Certificate"));
}

}  // namespace
