// Certificate requests through libzyb.so for key pairs that zyb_key_gen made on the token: the
// three output formats, checked by the gost engine's `openssl req -verify` in a separate process;
// a certificate that a CA of the gost engine issues for the request, stored, listed and used; the
// subject's string types byte for byte; the extensions; and the refusals.
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "ops_util.h"
#include "test_common.h"

using ::testing::HasSubstr;
using ::testing::Not;
using namespace opstest;

namespace {

zyb_subject_entry entry(const char *oid, int8_t type, const std::u16string &value) {
  zyb_subject_entry e = {};
  snprintf(e.oid, sizeof(e.oid), "%s", oid);
  e.oid_type = type;
  std::copy(value.begin(), value.end(), e.value);
  return e;
}

// "Жук" and the other Cyrillic texts below, as the caller's UTF-8 bytes.
const char kSignTool[] = "\xD0\x96\xD1\x83\xD0\xBA";

// A subject with every string type that a name takes, attributes by dotted OID and one with an
// unknown type.
std::vector<zyb_subject_entry> full_subject() {
  return {entry("countryName", ZYB_PRINTABLESTRING, u"RU"),
          entry("commonName", ZYB_UTF8STRING, u"Иван Жуков"),
          entry("organizationName", ZYB_BMPSTRING, u"ООО «Ромашка»"),
          entry("1.2.643.3.131.1.1", ZYB_NUMERICSTRING, u"7712345678"),
          entry("emailAddress", ZYB_IA5STRING, u"ivan@example.ru"),
          entry("localityName", 7, u"Москва")};
}

const char kEku[] = "clientAuth,emailProtection,1.2.643.2.2.34.6";
const char kPolicies[] = "1.2.643.100.113.1,1.2.643.100.113.2";

class Requests : public OpsFixture {
 protected:
  // A new key pair of this test on the token in `slot`; its container id.
  std::u16string new_key(int slot, const std::string &suffix) {
    const std::u16string container = u16("soft/" + std::to_string(slot) + "/" + key_id(suffix));
    EXPECT_EQ(ZYB_OK, zyb_key_gen(container.c_str(), kPin));
    return container;
  }
  int req(const std::u16string &container, std::vector<zyb_subject_entry> &subject, const char *eku,
          const char *policies, const char *tool, uint8_t format, Out &out) {
    out.reset();
    return zyb_req_gen(container.c_str(), kPin, subject.data(), static_cast<int>(subject.size()), eku, policies, tool,
                       format, &out.data, &out.len);
  }
  // The request of a DER buffer, parsed without any GOST algorithm.
  static X509_REQ *parse(const Bytes &der) {
    const unsigned char *p = der.data();
    return d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  }
  // `openssl req -verify -text` of the gost engine on a PEM file; its whole output.
  static std::string reference_req(const std::string &pem_path) {
    const std::string out = pem_path + ".txt";
    std::remove(out.c_str());
    const int rc =
        run("openssl req -engine gost -in " + shq(pem_path) + " -verify -noout -text -nameopt multiline,utf8,-esc_msb",
            out);
    return (rc == 0 ? "" : "EXIT " + std::to_string(rc) + "\n") + read_file(out);
  }
};

Bytes der_of(X509_REQ *req) {
  unsigned char *der = nullptr;
  const int len = i2d_X509_REQ(req, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

// (OID text, string type, content bytes) of each subject entry, in order.
std::vector<std::tuple<std::string, int, std::string>> subject_of(X509_REQ *req) {
  std::vector<std::tuple<std::string, int, std::string>> out;
  const X509_NAME *name = X509_REQ_get_subject_name(req);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
    char oid[128];
    OBJ_obj2txt(oid, sizeof(oid), X509_NAME_ENTRY_get_object(e), 1);
    const ASN1_STRING *data = X509_NAME_ENTRY_get_data(e);
    out.emplace_back(
        oid, ASN1_STRING_type(data),
        std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data)));
  }
  return out;
}

// Extension OID text -> (critical, DER of the value).
std::map<std::string, std::pair<bool, std::string>> extensions_of(X509_REQ *req) {
  std::map<std::string, std::pair<bool, std::string>> out;
  STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(req);
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION *ext = sk_X509_EXTENSION_value(exts, i);
    char oid[128];
    OBJ_obj2txt(oid, sizeof(oid), X509_EXTENSION_get_object(ext), 1);
    const ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(ext);
    out[oid] = {X509_EXTENSION_get_critical(ext) != 0,
                std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value))};
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return out;
}

std::string utf16be(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

TEST_F(Requests, EveryFormatIsAcceptedByTheReference) {
  const std::u16string container = new_key(0, "key");
  std::vector<zyb_subject_entry> subject = full_subject();
  for (uint8_t format : {ZYB_REQ_FORMAT_DER, ZYB_REQ_FORMAT_PEM, ZYB_REQ_FORMAT_BASE64}) {
    SCOPED_TRACE(format);
    Out out;
    ASSERT_EQ(ZYB_OK, req(container, subject, kEku, kPolicies, kSignTool, format, out));
    Bytes der;
    if (format == ZYB_REQ_FORMAT_DER) {
      der = out.bytes();
    } else if (format == ZYB_REQ_FORMAT_PEM) {
      const std::string pem = out.text();
      EXPECT_EQ(0u, pem.find("-----BEGIN CERTIFICATE REQUEST-----\n"));
      ASSERT_EQ('\n', pem.back()) << "the final line feed, no terminating zero";
      BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      X509_REQ *r = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      ASSERT_NE(nullptr, r);
      der = der_of(r);
      X509_REQ_free(r);
    } else {
      EXPECT_EQ('\0', out.data[out.len]) << "a terminating zero, not counted";
      EXPECT_EQ(out.len, strlen(reinterpret_cast<char *>(out.data)));
      Out decoded;
      ASSERT_EQ(ZYB_OK, zyb_decode64(reinterpret_cast<char *>(out.data), out.len, &decoded.data, &decoded.len));
      der = decoded.bytes();
    }
    X509_REQ *r = parse(der);
    ASSERT_NE(nullptr, r);
    const std::string pem_path = path(key_id("req" + std::to_string(format)) + ".pem");
    BIO *file = BIO_new_file(pem_path.c_str(), "w");
    ASSERT_EQ(1, PEM_write_bio_X509_REQ(file, r));
    BIO_free(file);
    EXPECT_EQ(0, X509_REQ_get_version(r));
    X509_REQ_free(r);

    const std::string text = reference_req(pem_path);
    EXPECT_THAT(text, HasSubstr("verify OK"));
    EXPECT_THAT(text, Not(HasSubstr("EXIT")));
    EXPECT_THAT(text, HasSubstr("countryName               = RU"));
    EXPECT_THAT(text, HasSubstr("commonName                = Иван Жуков"));
    EXPECT_THAT(text, HasSubstr("organizationName          = ООО «Ромашка»"));
    EXPECT_THAT(text, HasSubstr("localityName              = Москва"));
    EXPECT_THAT(text, HasSubstr("INN                       = 7712345678"));
    EXPECT_THAT(text, HasSubstr("emailAddress              = ivan@example.ru"));
    EXPECT_THAT(text, HasSubstr("Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment"));
    EXPECT_THAT(text, HasSubstr("TLS Web Client Authentication, E-mail Protection, 1.2.643.2.2.34.6"));
    EXPECT_THAT(text, HasSubstr("Policy: Class of Signing Tool KC1"));
    EXPECT_THAT(text, HasSubstr("Policy: Class of Signing Tool KC2"));
    EXPECT_THAT(text, HasSubstr("Signing Tool of Subject: \n                    Жук\n"));
    EXPECT_THAT(text, HasSubstr("GOST R 34.11-94 with GOST R 34.10-2001"));
  }
  EXPECT_EQ(ZYB_BMPSTRING, subject.back().oid_type) << "the unknown type is rewritten in the caller's entry";
}

TEST_F(Requests, SubjectAndExtensionsByteForByte) {
  const std::u16string container = new_key(1, "key");
  std::vector<zyb_subject_entry> subject = full_subject();
  Out out;
  ASSERT_EQ(ZYB_OK, req(container, subject, kEku, kPolicies, kSignTool, ZYB_REQ_FORMAT_DER, out));
  X509_REQ *r = parse(out.bytes());
  ASSERT_NE(nullptr, r);
  using Entry = std::tuple<std::string, int, std::string>;
  const std::vector<Entry> want = {
      {"2.5.4.6", V_ASN1_PRINTABLESTRING, "RU"},
      {"2.5.4.3", V_ASN1_UTF8STRING, "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x96\xD1\x83\xD0\xBA\xD0\xBE\xD0\xB2"},
      {"2.5.4.10", V_ASN1_BMPSTRING, utf16be(u"ООО «Ромашка»")},
      {"1.2.643.3.131.1.1", V_ASN1_NUMERICSTRING, "7712345678"},
      {"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "ivan@example.ru"},
      {"2.5.4.7", V_ASN1_BMPSTRING, utf16be(u"Москва")},
  };
  EXPECT_EQ(want, subject_of(r));

  const auto exts = extensions_of(r);
  ASSERT_EQ(4u, exts.size());
  EXPECT_EQ(std::make_pair(false, std::string("\x03\x02\x04\xF0", 4)), exts.at("2.5.29.15"));
  EXPECT_FALSE(exts.at("2.5.29.37").first);
  // Two policy entries, identifiers only, in the order given.
  EXPECT_EQ(std::make_pair(false, std::string("\x30\x14\x30\x08\x06\x06\x2A\x85\x03\x64\x71\x01"
                                              "\x30\x08\x06\x06\x2A\x85\x03\x64\x71\x02",
                                              22)),
            exts.at("2.5.29.32"));
  // The caller's UTF-8 bytes once: a UTF8String of 6 bytes.
  EXPECT_EQ(std::make_pair(false, std::string("\x0C\x06") + kSignTool), exts.at("1.2.643.100.111"));
  X509_REQ_free(r);
}

// A CA of the gost engine issues a certificate for the request; stored through the core library,
// it is listed with its key, and a CMS signature with it verifies with the reference.
TEST_F(Requests, IssuedCertificateIsStoredListedAndSignsWithTheKey) {
  const std::string id = key_id("key");
  const std::u16string container = new_key(2, "key");
  std::vector<zyb_subject_entry> subject = {entry("countryName", ZYB_PRINTABLESTRING, u"RU"),
                                            entry("commonName", ZYB_UTF8STRING, u"Пётр Иванов")};
  Out out;
  ASSERT_EQ(ZYB_OK, req(container, subject, kEku, kPolicies, kSignTool, ZYB_REQ_FORMAT_PEM, out));
  const std::string csr = path(id + ".csr"), crt = path(id + ".crt");
  write_file(csr, out.text());
  ASSERT_EQ(
      0, run("openssl x509 -engine gost -req -in " + shq(csr) + " -CA " + shq(stand().ca_cert) + " -CAkey " +
                 shq(stand().ca_key) + " -set_serial 0x5A -days 30 -md_gost94 -copy_extensions copy -out " + shq(crt),
             stand().log))
      << read_file(stand().log);

  X509 *cert = nullptr;
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_file(crt.c_str(), ZYB_X509_FORMAT_PEM, &cert));
  EXPECT_EQ(ZYB_OK, zyb_set_x509(u"soft/2", kPin, cert));
  zyb_free_x509(&cert);

  zyb_key_info *keys = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(ZYB_OK, zyb_get_list_keys(u"soft/2", kPin, &keys, &count));
  std::map<std::string, std::string> subjects;
  for (uint32_t i = 0; i < count; ++i) subjects[utf8(keys[i].id)] = utf8(keys[i].subject);
  free_keys(keys, count);
  EXPECT_EQ("countryName = RU\ncommonName = Пётр Иванов", subjects[id]);

  const std::string content = "signed with the issued certificate";
  Out cms;
  ASSERT_EQ(ZYB_OK,
            zyb_sign(container.c_str(), kPin, reinterpret_cast<const unsigned char *>(content.data()), content.size(),
                     ZYB_DATA_RAW, 0, nullptr, 0, 0, ZYB_SIGN_CMS_ATTACHED, &cms.data, &cms.len));
  EXPECT_TRUE(reference_cms_verify(cms.bytes(), "", id));
}

TEST_F(Requests, EdgeCases) {
  const std::u16string container = new_key(3, "key");
  Out out;
  // No subject entries and no optional texts: an empty subject and keyUsage alone.
  zyb_subject_entry unused = entry("commonName", ZYB_UTF8STRING, u"unused");
  ASSERT_EQ(ZYB_OK,
            zyb_req_gen(container.c_str(), kPin, &unused, 0, "", "", "", ZYB_REQ_FORMAT_DER, &out.data, &out.len));
  X509_REQ *r = parse(out.bytes());
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0, X509_NAME_entry_count(X509_REQ_get_subject_name(r)));
  auto exts = extensions_of(r);
  ASSERT_EQ(1u, exts.size());
  EXPECT_EQ(1u, exts.count("2.5.29.15"));
  X509_REQ_free(r);

  // An attribute by long name and by dotted OID is the same entry; EKU asked critical is critical.
  std::vector<zyb_subject_entry> by_name = {entry("commonName", ZYB_UTF8STRING, u"Same")};
  std::vector<zyb_subject_entry> by_oid = {entry("2.5.4.3", ZYB_UTF8STRING, u"Same")};
  ASSERT_EQ(ZYB_OK, req(container, by_name, "critical,codeSigning", nullptr, nullptr, ZYB_REQ_FORMAT_DER, out));
  r = parse(out.bytes());
  const auto name_subject = subject_of(r);
  EXPECT_TRUE(extensions_of(r).at("2.5.29.37").first);
  X509_REQ_free(r);
  ASSERT_EQ(ZYB_OK, req(container, by_oid, nullptr, nullptr, nullptr, ZYB_REQ_FORMAT_DER, out));
  r = parse(out.bytes());
  EXPECT_EQ(name_subject, subject_of(r));
  X509_REQ_free(r);

  // The signing tool is taken whole: commas, quotes, colons and blanks included.
  const std::string tool = " \xD0\x96\xD1\x83\xD0\xBA, \"v2\": ASN1:UTF8:x ";
  ASSERT_EQ(ZYB_OK, req(container, by_name, nullptr, nullptr, tool.c_str(), ZYB_REQ_FORMAT_DER, out));
  r = parse(out.bytes());
  EXPECT_EQ(std::string("\x0C") + static_cast<char>(tool.size()) + tool, extensions_of(r).at("1.2.643.100.111").second);
  X509_REQ_free(r);

  // Policies: a blank after a comma, and commas alone, are no identifiers.
  for (const char *policies : {"1.2.643.100.113.1, 1.2.643.100.113.2", ",,,"}) {
    EXPECT_EQ(ZYB_ERR_FAILED, req(container, by_name, nullptr, policies, nullptr, ZYB_REQ_FORMAT_DER, out)) << policies;
    EXPECT_EQ(nullptr, out.data);
  }
  EXPECT_THAT(log_text(), HasSubstr("parse certPoliciesOIDs failed"));

  // OpenSSL takes no OCTET STRING into a name (nor reads one from a request): such an entry fails
  // the request, whole, and nothing is handed out.
  std::vector<zyb_subject_entry> octets = {entry("commonName", ZYB_UTF8STRING, u"Octets"),
                                           entry("1.2.643.100.1", ZYB_OCTET_STRING, u"AB")};
  EXPECT_EQ(ZYB_ERR_FAILED, req(container, octets, nullptr, nullptr, nullptr, ZYB_REQ_FORMAT_DER, out));
  EXPECT_EQ(nullptr, out.data);
  EXPECT_THAT(log_text(), HasSubstr("X509_NAME_add_entry failed\n"));
  EXPECT_THAT(log_text(), HasSubstr("create_object_from_string for certPoliciesOID failed"));
}

// Texts over the copies they go into and entries over their fields are refused before any work,
// never cut; the longest ones that fit come out whole.
TEST_F(Requests, LimitsAndRefusals) {
  const std::u16string container = new_key(0, "key");
  std::vector<zyb_subject_entry> subject = {entry("commonName", ZYB_UTF8STRING, u"Limits")};
  Out out;

  std::string policies;
  while (policies.size() < 2040) policies += "1.2.3.4,";
  policies += "1.2.3.4";  // 2047 bytes
  ASSERT_EQ(2047u, policies.size());
  std::string tool;
  for (int i = 0; i < 1018; ++i) tool += "\xD0\x96";
  tool += "x";  // 2037 bytes
  ASSERT_EQ(ZYB_OK, req(container, subject, nullptr, policies.c_str(), tool.c_str(), ZYB_REQ_FORMAT_DER, out));
  X509_REQ *r = parse(out.bytes());
  ASSERT_NE(nullptr, r);
  const auto exts = extensions_of(r);
  EXPECT_EQ(std::string("\x0C\x82\x07\xF5") + tool, exts.at("1.2.643.100.111").second);
  X509_REQ_free(r);

  const std::string long_policies = policies + ",";
  const std::string long_tool = tool + "y";
  EXPECT_EQ(ZYB_ERR_PARAM, req(container, subject, nullptr, long_policies.c_str(), nullptr, ZYB_REQ_FORMAT_DER, out));
  EXPECT_EQ(ZYB_ERR_PARAM, req(container, subject, nullptr, nullptr, long_tool.c_str(), ZYB_REQ_FORMAT_DER, out));
  std::vector<zyb_subject_entry> bad_oid = subject, bad_value = subject;
  memset(bad_oid[0].oid, 'a', sizeof(bad_oid[0].oid));
  std::fill(std::begin(bad_value[0].value), std::end(bad_value[0].value), u'Ж');
  EXPECT_EQ(ZYB_ERR_PARAM, req(container, bad_oid, nullptr, nullptr, nullptr, ZYB_REQ_FORMAT_DER, out));
  EXPECT_EQ(ZYB_ERR_PARAM, req(container, bad_value, nullptr, nullptr, nullptr, ZYB_REQ_FORMAT_DER, out));
  // 511 characters and a terminator fill the value field: accepted whole.
  std::vector<zyb_subject_entry> longest = subject;
  std::fill(std::begin(longest[0].value), std::end(longest[0].value) - 1, u'Ж');
  longest[0].value[511] = 0;
  ASSERT_EQ(ZYB_OK, req(container, longest, nullptr, nullptr, nullptr, ZYB_REQ_FORMAT_DER, out));
  r = parse(out.bytes());
  EXPECT_EQ(1022u, std::get<2>(subject_of(r).at(0)).size());
  X509_REQ_free(r);

  unsigned char *sentinel = nullptr;
  size_t len = 0;
  EXPECT_EQ(ZYB_ERR_PARAM,
            zyb_req_gen(nullptr, kPin, subject.data(), 1, nullptr, nullptr, nullptr, 0, &sentinel, &len));
  EXPECT_EQ(ZYB_ERR_PARAM,
            zyb_req_gen(container.c_str(), nullptr, subject.data(), 1, nullptr, nullptr, nullptr, 0, &sentinel, &len));
  EXPECT_EQ(ZYB_ERR_PARAM,
            zyb_req_gen(container.c_str(), kPin, nullptr, 0, nullptr, nullptr, nullptr, 0, &sentinel, &len));
  EXPECT_EQ(ZYB_ERR_PARAM,
            zyb_req_gen(container.c_str(), kPin, subject.data(), 1, nullptr, nullptr, nullptr, 0, nullptr, &len));
  EXPECT_EQ(ZYB_ERR_PARAM,
            zyb_req_gen(container.c_str(), kPin, subject.data(), 1, nullptr, nullptr, nullptr, 0, &sentinel, nullptr));
  EXPECT_EQ(ZYB_ERR_FORMAT,
            zyb_req_gen(container.c_str(), kPin, subject.data(), 1, nullptr, nullptr, nullptr, 3, &sentinel, &len));
  EXPECT_EQ(nullptr, sentinel);
  EXPECT_THAT(log_text(), HasSubstr("Unsupported format: 3"));
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, req(u"nosuch/0/x", subject, nullptr, nullptr, nullptr, 0, out));
}

TEST_F(Requests, MissingKeysOfTheKeyId) {
  std::vector<zyb_subject_entry> subject = {entry("commonName", ZYB_UTF8STRING, u"Missing")};
  Out out;
  EXPECT_EQ(ZYB_ERR_FAILED, req(u16("soft/1/" + key_id("none")), subject, nullptr, nullptr, nullptr, 0, out));
  EXPECT_THAT(log_text(), HasSubstr("get_priv_key_by_id error"));
  // The private key alone: its public-key object removed by OpenSC's pkcs11-tool.
  const std::string id = key_id("half");
  const std::u16string container = new_key(1, "half");
  const std::string hex = testcommon::to_hex(id);
  ASSERT_EQ(0, run("pkcs11-tool --module " + shq(softgost::module_path()) + " --slot 1 --login --pin " + kUserPin +
                       " --delete-object --type pubkey --id " + hex,
                   stand().log));
  // The token engine builds a private key with its public key's value, so the private key is not
  // found either.
  const size_t before = log_text().size();
  EXPECT_EQ(ZYB_ERR_FAILED, req(container, subject, nullptr, nullptr, nullptr, 0, out));
  EXPECT_THAT(log_text().substr(before), HasSubstr("get_priv_key_by_id error"));
  EXPECT_EQ(nullptr, out.data);
}

}  // namespace
