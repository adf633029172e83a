// Certificates without a token: reading them from files and memory in every format, and their
// fields as text. The certificates are made here with OpenSSL (P-256 keys; the texts do not
// depend on the algorithm).
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "test_util.h"
#include "zyb_x509.h"

using ::testing::HasSubstr;

namespace {

using Bytes = std::vector<unsigned char>;

// Creates the P-256 key once per process on first use; every certificate made here carries it as
// its public key and is signed with it.
EVP_PKEY *test_key() {
  static EVP_PKEY *key = EVP_EC_gen("P-256");
  return key;
}

// A signed certificate; `edit` adds names and fields before signing.
template <typename Edit>
X509 *make_cert(Edit edit, long version = 2) {
  // Builds a certificate with a fixed serial, issuer and validity, then lets `edit` add the
  // subject and extensions before signing, so any edit ends up inside the signature.
  X509 *x = X509_new();
  // Versions are zero-based, so the default 2 is shown as "3" and 0 as "1", as the version test
  // expects.
  X509_set_version(x, version);
  // The one-byte serial 0x0A is shown as "0A" in the serial-number test.
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0x0A);
  X509_NAME *issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Issuer"), -1, -1, 0);
  X509_set_issuer_name(x, issuer);
  X509_NAME_free(issuer);
  // These two times come back as "Jan  1 00:00:00 2020 GMT" and "Dec 31 23:59:59 2030 GMT" in the
  // validity test.
  ASN1_TIME_set_string(X509_getm_notBefore(x), "20200101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(x), "20301231235959Z");
  X509_set_pubkey(x, test_key());
  edit(x);
  X509_sign(x, test_key(), EVP_sha256());
  return x;
}
// The subject holds a single common name, "Plain".
X509 *plain_cert(long version = 2) {
  return make_cert(
      [](X509 *x) {
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("Plain"), -1, -1, 0);
      },
      version);
}

// ASSERT_EQ returns only from this helper, so a refused entry stops this helper but the calling
// lambda goes on and the certificate is still signed.
void add_entry(X509 *x, const char *field, int type, const Bytes &bytes) {
  ASSERT_EQ(1, X509_NAME_add_entry_by_txt(X509_get_subject_name(x), field, type, bytes.data(),
                                          static_cast<int>(bytes.size()), -1, 0));
}
Bytes b(const std::string &s) { return Bytes(s.begin(), s.end()); }

// i2d_X509 allocates the DER buffer itself; the copy lets it be freed at once.
Bytes der_of(X509 *x) {
  unsigned char *der = nullptr;
  int len = i2d_X509(x, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}
// The PEM text includes its header and footer lines and ends with a line feed.
std::string pem_of(X509 *x) {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char *p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string s(p, n);
  BIO_free(bio);
  return s;
}
// With `lines` the output is broken into lines that each end with a line feed; without it one
// unbroken line comes out. The flush writes the final partial block and its padding.
std::string base64_of(const Bytes &der, bool lines) {
  BIO *b64 = BIO_new(BIO_f_base64());
  BIO *mem = BIO_new(BIO_s_mem());
  if (!lines) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BIO *chain = BIO_push(b64, mem);
  BIO_write(chain, der.data(), static_cast<int>(der.size()));
  (void)BIO_flush(chain);
  char *p = nullptr;
  long n = BIO_get_mem_data(mem, &p);
  std::string s(p, n);
  BIO_free_all(chain);
  return s;
}

// Holds one zyb_info_x509 result in the shape the tests compare.
struct Info {
  int result;
  Bytes bytes;  // what the buffer holds, up to the length given (+1 for the narrow texts' zero)
  // The length as reported by the library, not the size of `bytes`.
  int len;
  std::string text;  // wide types: the text as UTF-8
};

// On failure the function must leave the buffer null and the length zero. Encodings are copied as
// raw bytes; any other type is a wide string, whose length must equal its character count and
// which is turned into UTF-8.
Info info(X509 *x, int type) {
  Info r{};
  unsigned char *buf = nullptr;
  // Starting from -1 shows whether a failing call really writes 0.
  r.len = -1;
  r.result = zyb_info_x509(x, type, &buf, &r.len);
  if (r.result != ZYB_OK) {
    EXPECT_EQ(nullptr, buf);
    EXPECT_EQ(0, r.len);
    return r;
  }
  if (type == ZYB_X509_INFO_CERT_BASE64 || type == ZYB_X509_INFO_CERT_DER || type == ZYB_X509_INFO_CERT_PEM) {
    // Base64's reported length already counts its zero, while PEM's does not, so only PEM gets one
    // extra byte to take in the terminator.
    r.bytes.assign(buf, buf + r.len + (type == ZYB_X509_INFO_CERT_PEM ? 1 : 0));
  } else {
    const zyb_wchar_t *w = reinterpret_cast<zyb_wchar_t *>(buf);
    EXPECT_EQ(static_cast<size_t>(r.len), zyb_wcslen(w));
    char *u = nullptr;
    EXPECT_EQ(0, zyb_unicode_to_utf8(w, &u));
    r.text = u;
    zyb_mem_free(u);
  }
  zyb_free(reinterpret_cast<void **>(&buf));
  return r;
}

// Every test starts with the library created from the two-record configuration; the DEBUG level
// set there is what puts the loader's attempts into the log.
class X509Test : public zybtest::ZybFixture {
 protected:
  void SetUp() override {
    ZybFixture::SetUp();
    ASSERT_EQ(0, create_with(zybtest::kTwoRecords));
  }
};

// ---------------------------------------------------------------------------------------------
// Loading

TEST_F(X509Test, LoadsEveryFormatFromFilesAndMemory) {
  X509 *cert = plain_cert();
  X509 *second = make_cert([](X509 *x) {
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Second"), -1, -1, 0);
  });
  const Bytes der = der_of(cert);
  // Rows of the matrix below, in the same order as `names`.
  const std::string contents[] = {
      std::string(der.begin(), der.end()),
      pem_of(cert) + pem_of(second),          // two certificates: the first one counts
      base64_of(der, true),                   // with line breaks
      " " + base64_of(der, false) + " \r\n",  // blanks around
      "no certificate here",
  };
  const char *names[] = {"der", "pem", "b64lines", "b64blanks", "garbage"};
  // Format 0 is the only column that loads both the DER and the PEM row; column 2 alone accepts
  // the Base64 rows, and its failures are not pinned to one code.
  const int OK = ZYB_OK, NF = ZYB_ERR_CERT_NOT_FOUND;
  // Expected results per content (rows) and format 0..3 (columns); -99: any failure.
  const int expected[5][4] = {
      {OK, OK, -99, NF}, {OK, NF, -99, OK}, {OK, NF, OK, NF}, {OK, NF, OK, NF}, {NF, NF, -99, NF},
  };
  // Each content is tried with every format, both from a file and from memory, and both paths must
  // give the same result.
  for (int c = 0; c < 5; ++c) {
    const std::string file = work_ + "/" + names[c];
    zybtest::write_file(file, contents[c]);
    for (int format = 0; format <= 3; ++format) {
      for (bool from_file : {true, false}) {
        SCOPED_TRACE(std::string(names[c]) + " format " + std::to_string(format) + (from_file ? " file" : " data"));
        X509 *got = nullptr;
        int rc = from_file ? zyb_load_x509_from_file(file.c_str(), format, &got)
                           : zyb_load_x509_from_data(reinterpret_cast<const unsigned char *>(contents[c].data()),
                                                     contents[c].size(), format, &got);
        if (expected[c][format] == -99) {
          EXPECT_NE(ZYB_OK, rc);
        } else {
          EXPECT_EQ(expected[c][format], rc);
        }
        // A handle is filled exactly when the call succeeds.
        EXPECT_EQ(rc == ZYB_OK, got != nullptr);
        if (got != nullptr) {
          // For the PEM row this proves that the first of the two certificates was taken.
          EXPECT_EQ(der, der_of(got));
        }
        zyb_free_x509(&got);
      }
    }
  }
  X509_free(cert);
  X509_free(second);
  // Automatic detection logs each attempt: a PEM text first fails as DER.
  EXPECT_THAT(log_text(), HasSubstr("d2i_X509_bio failed"));
}

TEST_F(X509Test, LoadFailuresAndFileNames) {
  X509 *cert = nullptr;
  const std::string missing = work_ + "/missing.crt";
  for (int format : {ZYB_X509_FORMAT_AUTO, ZYB_X509_FORMAT_DER, ZYB_X509_FORMAT_PEM})
    EXPECT_EQ(ZYB_ERR_CERT_NOT_FOUND, zyb_load_x509_from_file(missing.c_str(), format, &cert)) << format;
  // Base64 reports a missing file as a general failure, not as a missing certificate.
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_load_x509_from_file(missing.c_str(), ZYB_X509_FORMAT_BASE64, &cert));
  // A directory is no certificate file, whatever the format.
  EXPECT_EQ(ZYB_ERR_CERT_NOT_FOUND, zyb_load_x509_from_file(work_.c_str(), ZYB_X509_FORMAT_AUTO, &cert));
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_load_x509_from_file(work_.c_str(), ZYB_X509_FORMAT_BASE64, &cert));
  // Format 4 is refused before the file is opened; otherwise the missing file would have given
  // ZYB_ERR_CERT_NOT_FOUND.
  EXPECT_EQ(ZYB_ERR_FORMAT, zyb_load_x509_from_file(missing.c_str(), 4, &cert));
  const unsigned char byte = 0x30;
  EXPECT_EQ(ZYB_ERR_FORMAT, zyb_load_x509_from_data(&byte, 1, -1, &cert));
  // A zero length is refused even with a valid pointer.
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_load_x509_from_data(&byte, 0, 0, &cert));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_load_x509_from_data(nullptr, 1, 0, &cert));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_load_x509_from_data(&byte, 1, 0, nullptr));
  // Lengths from 2^31 on would be cut by OpenSSL's int lengths: refused before any read.
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_load_x509_from_data(&byte, static_cast<size_t>(INT_MAX) + 1, 0, &cert));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_load_x509_from_file(nullptr, 0, &cert));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_load_x509_from_file(missing.c_str(), 0, nullptr));
  // None of the failed calls above touched the handle.
  EXPECT_EQ(nullptr, cert);
  // A file name in code page 1251 names the file system's UTF-8 name.
  X509 *x = plain_cert();
  zybtest::write_file(work_ + "/сертификат.pem", pem_of(x));
  // The file was written under its UTF-8 name; the loader gets the CP1251 bytes and must convert
  // them to find it.
  const std::string name_1251 = work_ + "/" + zybtest::utf8_to_cp1251("сертификат.pem");
  EXPECT_EQ(ZYB_OK, zyb_load_x509_from_file(name_1251.c_str(), ZYB_X509_FORMAT_PEM, &cert));
  EXPECT_EQ(der_of(x), der_of(cert));
  zyb_free_x509(&cert);
  X509_free(x);
  // zyb_free_x509 of a handle that is already empty.
  EXPECT_EQ(ZYB_OK, zyb_free_x509(&cert));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_free_x509(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Texts

TEST_F(X509Test, EncodingsOfTheWholeCertificate) {
  X509 *x = plain_cert();
  const Bytes der = der_of(x);
  Info r = info(x, ZYB_X509_INFO_CERT_DER);
  EXPECT_EQ(der, r.bytes);
  r = info(x, ZYB_X509_INFO_CERT_BASE64);
  const std::string b64 = base64_of(der, false);
  // The Base64 text is one line without breaks, and its length includes the zero.
  ASSERT_EQ(static_cast<int>(b64.size()) + 1, r.len) << "Base64 length counts the terminating zero";
  EXPECT_EQ(b64, std::string(r.bytes.begin(), r.bytes.end() - 1));
  EXPECT_EQ(0, r.bytes.back());
  r = info(x, ZYB_X509_INFO_CERT_PEM);
  const std::string pem = pem_of(x);
  // The library drops PEM's final line feed; the zero byte stands where that line feed was.
  ASSERT_EQ(static_cast<int>(pem.size()) - 1, r.len) << "PEM length without the final line feed";
  EXPECT_EQ(pem.substr(0, pem.size() - 1), std::string(r.bytes.begin(), r.bytes.end() - 1));
  EXPECT_EQ(0, r.bytes.back());
  X509_free(x);
}

TEST_F(X509Test, VersionSerialValidityAndExtensions) {
  X509 *v1 = plain_cert(0);
  X509 *v3 = plain_cert(2);
  EXPECT_EQ("1", info(v1, ZYB_X509_INFO_CERT_VERSION).text);
  EXPECT_EQ("3", info(v3, ZYB_X509_INFO_CERT_VERSION).text);
  EXPECT_EQ("0A", info(v3, ZYB_X509_INFO_CERT_SERIALNUMBER).text);
  EXPECT_EQ("Jan  1 00:00:00 2020 GMT", info(v3, ZYB_X509_INFO_CERT_VALIDFROM).text);
  EXPECT_EQ("Dec 31 23:59:59 2030 GMT", info(v3, ZYB_X509_INFO_CERT_VALIDTO).text);
  // A certificate without extensions still succeeds, with an empty text.
  Info none = info(v3, ZYB_X509_INFO_CERT_EXTENSIONS);
  EXPECT_EQ(ZYB_OK, none.result);
  EXPECT_EQ(0, none.len);
  X509 *neg = make_cert([](X509 *x) {
    ASN1_INTEGER *serial = ASN1_INTEGER_new();
    const unsigned char bytes[] = {0x01, 0x02};
    ASN1_STRING_set(serial, bytes, 2);
    // Forcing the negative type makes the serial print as " (Negative)01:02" rather than plain
    // hex.
    serial->type = V_ASN1_NEG_INTEGER;
    X509_set_serialNumber(x, serial);
    ASN1_INTEGER_free(serial);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // A critical CA flag gives a two-line text: the extension name with "critical", then its value
    // indented by four spaces.
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  });
  EXPECT_EQ(" (Negative)01:02", info(neg, ZYB_X509_INFO_CERT_SERIALNUMBER).text);
  EXPECT_EQ("X509v3 Basic Constraints: critical\n    CA:TRUE", info(neg, ZYB_X509_INFO_CERT_EXTENSIONS).text);
  X509_free(v1);
  X509_free(v3);
  X509_free(neg);
}

TEST_F(X509Test, NameEntriesByStringType) {
  // The outer length 0x85 (133) covers the inner 3-byte header (0x0C, 0x81, 0x82 = 130) plus the
  // 130 'a' bytes added by resize.
  Bytes long_seq = {0x30, 0x81, 0x85, 0x0C, 0x81, 0x82};
  long_seq.resize(6 + 130, 'a');
  struct Case {
    const char *what;
    int type;
    Bytes value;
    std::string shown;
  } cases[] = {
      {"UTF8String", V_ASN1_UTF8STRING, b("Иван"), "Иван"},
      {"PrintableString", V_ASN1_PRINTABLESTRING, b("RU"), "RU"},
      {"IA5String in code page 1251", V_ASN1_IA5STRING, b("\xC8\xE2\xE0\xED"), "Иван"},
      {"BMPString: exactly its own units", V_ASN1_BMPSTRING, {0x04, 0x18, 0x00, 'b'}, "Иb"},
      {"BMPString: up to a zero unit", V_ASN1_BMPSTRING, {0x00, 'A', 0x00, 0x00, 0x00, 'B'}, "A"},
      {"SEQUENCE: from the first element's content",
       V_ASN1_SEQUENCE,
       {0x30, 0x0A, 0x0C, 0x03, 'S', 't', 'r', 0x0C, 0x03, 'C', 'i', 't'},
       "Str\x0C\x03"
       "Cit"},
      {"SEQUENCE: long-form lengths", V_ASN1_SEQUENCE, long_seq, std::string(130, 'a')},
      {"SEQUENCE: length beyond the value", V_ASN1_SEQUENCE, {0x30, 0x7F, 0x0C, 0x02, 'a', 'b'}, ""},
      {"SEQUENCE: too short", V_ASN1_SEQUENCE, {0x30}, ""},
      {"SEQUENCE: other tag", V_ASN1_SEQUENCE, {0x31, 0x04, 0x0C, 0x02, 'a', 'b'}, ""},
  };
  // Each case overwrites the postalAddress value; the SEQUENCE cases show the text starts after
  // the first element's header and runs to the end of the value, and that a bad length, a short
  // value or another tag all give an empty text.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    X509 *x = make_cert([&](X509 *x) {
      add_entry(x, "C", V_ASN1_PRINTABLESTRING, b("RU"));
      // A placeholder entry that only reserves the last slot in the subject.
      add_entry(x, "postalAddress", V_ASN1_UTF8STRING, b("placeholder"));
      // The value is put in place directly: OpenSSL itself refuses to build malformed ones.
      X509_NAME *name = X509_get_subject_name(x);
      // count - 1 picks postalAddress, the last entry added.
      ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, X509_NAME_entry_count(name) - 1));
      ASSERT_EQ(1, ASN1_STRING_set(data, c.value.data(), static_cast<int>(c.value.size())));
      // The type is set after the bytes, so the library reads them as the case's string type.
      data->type = c.type;
    });
    Info r = info(x, ZYB_X509_INFO_CERT_SUBJECT);
    EXPECT_EQ(ZYB_OK, r.result);
    // countryName comes first because it was added first.
    EXPECT_EQ("countryName = RU\npostalAddress = " + c.shown, r.text);
    X509_free(x);
  }
  X509 *x = plain_cert();
  EXPECT_EQ("commonName = Plain", info(x, ZYB_X509_INFO_CERT_SUBJECT).text);
  EXPECT_EQ("commonName = Issuer", info(x, ZYB_X509_INFO_CERT_ISSUER).text);
  X509_free(x);
  // A dotted identifier that OpenSSL has no name for.
  x = make_cert([](X509 *x) { add_entry(x, "1.2.3.4.5", V_ASN1_UTF8STRING, b("tool")); });
  // An identifier with no known name is printed in dotted form.
  EXPECT_EQ("1.2.3.4.5 = tool", info(x, ZYB_X509_INFO_CERT_SUBJECT).text);
  X509_free(x);
}

TEST_F(X509Test, UnknownStringTypeFailsTheNameText) {
  // T61String has the type number 20 that the expected log line names.
  X509 *x = make_cert([](X509 *x) { add_entry(x, "CN", V_ASN1_T61STRING, b("t61")); });
  Info r = info(x, ZYB_X509_INFO_CERT_SUBJECT);
  EXPECT_EQ(ZYB_ERR_FAILED, r.result);
  EXPECT_THAT(log_text(), HasSubstr("print_dn: Unknown ASN.1 string type 20"));
  // Only the subject holds the bad entry, so the issuer text still succeeds.
  EXPECT_EQ(ZYB_OK, info(x, ZYB_X509_INFO_CERT_ISSUER).result);
  X509_free(x);
}

TEST_F(X509Test, BadArguments) {
  X509 *x = plain_cert();
  unsigned char *buf = nullptr;
  int len = 7;
  // 0, 11 and -1 are rejected as types, and the buffer stays null.
  for (int type : {0, 11, -1}) {
    EXPECT_EQ(ZYB_ERR_INPUT_TYPE, zyb_info_x509(x, type, &buf, &len));
    EXPECT_EQ(nullptr, buf);
  }
  // Type 5 lies between the rejected 0 and 11, so only the null argument causes each of these
  // errors.
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_info_x509(nullptr, 5, &buf, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_info_x509(x, 5, nullptr, &len));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_info_x509(x, 5, &buf, nullptr));
  X509_free(x);
}

}  // namespace
