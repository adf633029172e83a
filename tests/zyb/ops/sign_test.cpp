// Signing and verification on the token: every input kind with every signature type, checked by
// zyb_verify, by altered data, and for CMS by the gost engine's `openssl cms -verify` in a
// separate process.
#include <openssl/cms.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "ops_util.h"

using ::testing::HasSubstr;
using namespace opstest;

namespace {

// Copies exactly `len` characters, so the result does not depend on a terminator, then releases
// the library's buffer through zyb_free, which takes the address of the pointer.
std::string base64(const Bytes &data) {
  char *text = nullptr;
  size_t len = 0;
  EXPECT_EQ(ZYB_OK, zyb_encode64(data.data(), data.size(), &text, &len));
  std::string s(text, len);
  zyb_free(reinterpret_cast<void **>(&text));
  return s;
}
// Turns Base64 text, such as the output of zyb_sign with encoding 1, back into binary. The
// library's buffer is copied and then released.
Bytes unbase64(const Bytes &text) {
  unsigned char *data = nullptr;
  size_t len = 0;
  EXPECT_EQ(ZYB_OK, zyb_decode64(reinterpret_cast<const char *>(text.data()), text.size(), &data, &len));
  Bytes out(data, data + len);
  zyb_free(reinterpret_cast<void **>(&data));
  return out;
}
// No terminator is added here; the file kind appends its own NUL in `input`.
Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Used to skip hash inputs for CMS, to pick the error expected on altered data, and to decide when
// the reference verification runs.
bool is_cms(int signature_type) {
  return signature_type == ZYB_SIGN_CMS_ATTACHED || signature_type == ZYB_SIGN_CMS_DETACHED;
}

class Signing : public OpsFixture {
 protected:
  // The base fixture must set up first; on a fatal failure there the rest is skipped, so nothing
  // below runs against a half-made stand.
  void SetUp() override {
    OpsFixture::SetUp();
    if (HasFatalFailure()) return;
    id_ = key_id("signer");
    // The signer's key and certificate are in slot 0, and the container name is "soft/0/" followed
    // by the key id, in UTF-16.
    pem_ = key_with_certificate(0, id_, "/C=RU/CN=Signer");
    ASSERT_FALSE(pem_.empty());
    container_ = u16("soft/0/" + id_);
    ASSERT_EQ(ZYB_OK, zyb_load_x509_from_file(pem_.c_str(), ZYB_X509_FORMAT_PEM, &cert_));
    // The length 25 is given explicitly because the literal holds a NUL. With the NUL, 0x01 and
    // 0xFF, any path that treats the data as C text or as signed characters would lose or change
    // bytes: 15 letters, then NUL, 0x01, 0xFF, and " binary".
    message_ = bytes(std::string("message to sign\0\x01\xFF binary", 25));
    message_file_ = path(id_ + ".msg");
    write_file(message_file_, message_);
    Out digest;
    // The digest of the message with hash type 0 becomes the input of the hash kinds. It must be
    // 32 bytes for those kinds to be accepted as a digest.
    ASSERT_EQ(ZYB_OK, zyb_hash(container_.c_str(), message_.data(), message_.size(), 0, &digest.data, &digest.len));
    digest_ = digest.bytes();
    ASSERT_EQ(32u, digest_.size());
  }
  // Releases the certificate loaded in SetUp; the fixture owns it for the whole test.
  void TearDown() override { zyb_free_x509(&cert_); }

  // The input of a data kind for the message (or, with `altered`, the message with one byte
  // changed, written to a file of its own).
  Bytes input(int data_type, bool altered = false) {
    Bytes msg = message_;
    // Flips the low bit of byte 3. For example, 's' (0x73) becomes 'r' (0x72), so the altered
    // input differs from the signed one by a single bit.
    if (altered) msg[3] ^= 0x01;
    if (data_type == ZYB_DATA_RAW) return msg;
    if (data_type == ZYB_DATA_BASE64) return bytes(base64(msg));
    // The file kind passes a path rather than the bytes. The altered message goes to a ".altered"
    // file of its own, so the original file keeps the signed message for later rounds.
    if (data_type == ZYB_DATA_FILE) {
      std::string file = altered ? message_file_ + ".altered" : message_file_;
      if (altered) write_file(file, msg);
      Bytes name = bytes(file);
      // The path travels as C text with its terminator; `len_of` leaves the terminator out of the
      // length passed.
      name.push_back(0);
      return name;
    }
    // The hash kinds sign the digest, altered in the same byte as the message. Any kind not
    // handled above falls through to the Base64 text of the digest.
    Bytes d = digest_;
    if (altered) d[3] ^= 0x01;
    return data_type == ZYB_DATA_HASH ? d : bytes(base64(d));
  }
  // For the file kind the length passed excludes the trailing NUL. For example, "a.msg" is 6 bytes
  // in the vector and 5 bytes passed.
  static size_t len_of(int data_type, const Bytes &in) {
    return data_type == ZYB_DATA_FILE ? in.size() - 1 : in.size();
  }

  // Signs with the fixture's container and kPin. The library's buffer and its length land in
  // `out`, which releases them.
  int sign(const Bytes &in, int data_type, int signature_type, int encode, Out &out, int hash_type = 0,
           const zyb_sign_attr *attrs = nullptr, int attr_count = 0) {
    return zyb_sign(container_.c_str(), kPin, in.data(), len_of(data_type, in), data_type, hash_type, attrs, attr_count,
                    encode, signature_type, &out.data, &out.len);
  }
  // An empty input becomes a null pointer with length 0, which is the form that checks of attached
  // CMS use, since the message travels inside the signature.
  int verify(const Bytes &sig, int signature_type, const Bytes &in, int data_type, X509 *cert) {
    return zyb_verify(container_.c_str(), sig.data(), sig.size(), signature_type, in.empty() ? nullptr : in.data(),
                      in.empty() ? 0 : len_of(data_type, in), data_type, cert);
  }

  // Names of the key, of its certificate file and of the message file; all three derive from the
  // key id made in SetUp.
  std::string id_, pem_, message_file_;
  std::u16string container_;
  X509 *cert_ = nullptr;
  Bytes message_, digest_;
};

TEST_F(Signing, EveryInputKindAndSignatureTypeVerifies) {
  // These are the five data kinds. Each is paired below with every signature type and with both
  // output encodings.
  const int kinds[] = {ZYB_DATA_RAW, ZYB_DATA_BASE64, ZYB_DATA_FILE, ZYB_DATA_HASH, ZYB_DATA_HASH_BASE64};
  // Every integer value from the simple type through the detached CMS type is visited.
  for (int signature_type = ZYB_SIGN_SIMPLE; signature_type <= ZYB_SIGN_CMS_DETACHED; ++signature_type) {
    for (int data_type : kinds) {
      // CMS over a digest is refused, which another test covers, so those pairs are skipped here.
      if (is_cms(signature_type) && (data_type == ZYB_DATA_HASH || data_type == ZYB_DATA_HASH_BASE64)) continue;
      for (int encode : {0, 1}) {
        SCOPED_TRACE("signature type " + std::to_string(signature_type) + ", data type " + std::to_string(data_type) +
                     ", base64 " + std::to_string(encode));
        Out out;
        ASSERT_EQ(ZYB_OK, sign(input(data_type), data_type, signature_type, encode, out));
        // With encoding 1 the output is Base64 text, and it is decoded before the size and
        // verification checks.
        const Bytes sig = encode == 1 ? unbase64(out.bytes()) : out.bytes();
        if (encode == 1) {
          // Encoding the decoded bytes again must give the same text, so the library's output
          // holds no line breaks.
          EXPECT_EQ(base64(sig), out.text()) << "Base64 without line breaks";
        }
        if (!is_cms(signature_type)) {
          // A simple signature is the bare 64-byte signature value, whatever the input kind.
          EXPECT_EQ(64u, sig.size());
        }
        EXPECT_EQ(ZYB_OK, verify(sig, signature_type, input(data_type), data_type, cert_));
        // An attached CMS carries the message inside, so the altered data is placed there.
        // Verification then gets no data and no certificate.
        if (signature_type == ZYB_SIGN_CMS_ATTACHED) {
          // The message travels inside: change one of its bytes there.
          Bytes altered = sig;
          // Finds the 25 message bytes inside the structure. Flipping byte 3 of that copy must
          // break the signature.
          auto at = std::search(altered.begin(), altered.end(), message_.begin(), message_.end());
          ASSERT_NE(altered.end(), at);
          at[3] ^= 0x01;
          EXPECT_EQ(ZYB_ERR_FAILED, verify(altered, signature_type, {}, ZYB_DATA_RAW, nullptr));
        } else {
          // On altered data the CMS types report ZYB_ERR_FAILED, while the simple types report
          // ZYB_ERR_VERIFY.
          EXPECT_EQ(is_cms(signature_type) ? ZYB_ERR_FAILED : ZYB_ERR_VERIFY,
                    verify(sig, signature_type, input(data_type, true), data_type, cert_));
        }
        // The reference check runs in a separate process once per CMS type, on DER output from raw
        // input. The attached type gets an empty data file name, and the third argument keeps the
        // runs apart.
        if (is_cms(signature_type) && encode == 0 && data_type == ZYB_DATA_RAW) {
          const bool detached = signature_type == ZYB_SIGN_CMS_DETACHED;
          EXPECT_TRUE(reference_cms_verify(sig, detached ? message_file_ : "", id_ + std::to_string(signature_type)))
              << read_file(stand().log);
          if (detached) {
            // The same detached signature against the altered message file must not verify.
            EXPECT_FALSE(reference_cms_verify(sig, message_file_ + ".altered", id_ + "-altered"));
          }
        }
      }
    }
  }
}

// An attached CMS of a file larger than the pieces the token digests carries the file's bytes
// exactly, in DER: the file is read once, digested in pieces of 1 MiB (one engine length record
// each) and put into the structure after signing.
TEST_F(Signing, AttachedCmsOfALargeFileCarriesItInDer) {
  // 2 MiB plus 300 bytes makes two full 1 MiB pieces (1048576 bytes each) and a 300-byte tail. The
  // pattern mixes `i/251` so that it does not repeat with a short period. For example, i = 251
  // gives 1758, which is byte 222.
  Bytes big(2 * 1024 * 1024 + 300);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7 + i / 251);
  const std::string file = path(id_ + ".big");
  write_file(file, big);
  Bytes name = bytes(file);
  name.push_back(0);
  // The engine log is emptied so that the count below sees only the lines of this one signing.
  const std::string engine_log = stand().dir + "/logs/engine.log";
  write_file(engine_log, "");
  Out out;
  ASSERT_EQ(ZYB_OK, sign(name, ZYB_DATA_FILE, ZYB_SIGN_CMS_ATTACHED, 0, out));
  const Bytes der = out.bytes();
  const unsigned char *p = der.data();
  // d2i advances `p`; the next check requires that the whole output was consumed, with nothing
  // after the structure.
  CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(nullptr, cms);
  EXPECT_EQ(der.data() + der.size(), p);
  ASN1_OCTET_STRING **content = CMS_get0_content(cms);
  ASSERT_TRUE(content != nullptr && *content != nullptr);
  // The embedded content must equal the file byte for byte.
  EXPECT_TRUE(Bytes(ASN1_STRING_get0_data(*content), ASN1_STRING_get0_data(*content) + ASN1_STRING_length(*content)) ==
              big);
  unsigned char *again = nullptr;
  // DER has one encoding per value, so encoding the parsed structure again must reproduce the
  // output exactly. `std::max` keeps a failed encoding, which returns a negative length, from
  // forming an invalid range.
  const int again_len = i2d_CMS_ContentInfo(cms, &again);
  EXPECT_TRUE(Bytes(again, again + std::max(again_len, 0)) == der) << "DER: encoding it again gives the same bytes";
  OPENSSL_free(again);
  CMS_ContentInfo_free(cms);
  EXPECT_EQ(ZYB_OK, verify(der, ZYB_SIGN_CMS_ATTACHED, {}, ZYB_DATA_RAW, nullptr));
  const std::string log = read_file(engine_log);
  size_t pieces = 0;
  // Only lines with exactly 1048576 are counted, and the search restarts one character after each
  // match. The 300-byte tail is logged with another length, so two full pieces give 2.
  for (size_t at = log.find("Digest update data length: 1048576\n"); at != std::string::npos;
       at = log.find("Digest update data length: 1048576\n", at + 1))
    ++pieces;
  EXPECT_EQ(2u, pieces) << log.substr(0, 2000);
}

TEST_F(Signing, ReversedIsTheSimpleSignatureBackwards) {
  Out out;
  ASSERT_EQ(ZYB_OK, sign(message_, ZYB_DATA_RAW, ZYB_SIGN_SIMPLE_REVERSED, 0, out));
  Bytes sig = out.bytes();
  // A reversed signature verifies only as the reversed type. Its bytes turned around give the
  // simple signature.
  EXPECT_EQ(ZYB_OK, verify(sig, ZYB_SIGN_SIMPLE_REVERSED, message_, ZYB_DATA_RAW, cert_));
  EXPECT_EQ(ZYB_ERR_VERIFY, verify(sig, ZYB_SIGN_SIMPLE, message_, ZYB_DATA_RAW, cert_));
  std::reverse(sig.begin(), sig.end());
  EXPECT_EQ(ZYB_OK, verify(sig, ZYB_SIGN_SIMPLE, message_, ZYB_DATA_RAW, cert_));
}

TEST_F(Signing, EncodeFlagTwoIsRawForSimpleAndBase64ForCms) {
  Out simple, cms;
  // With encoding 2 the simple type returns the 64 raw bytes.
  ASSERT_EQ(ZYB_OK, sign(message_, ZYB_DATA_RAW, ZYB_SIGN_SIMPLE, 2, simple));
  EXPECT_EQ(64u, simple.len);
  EXPECT_EQ(ZYB_OK, verify(simple.bytes(), ZYB_SIGN_SIMPLE, message_, ZYB_DATA_RAW, cert_));
  ASSERT_EQ(ZYB_OK, sign(message_, ZYB_DATA_RAW, ZYB_SIGN_CMS_ATTACHED, 2, cms));
  // With encoding 2 a CMS comes back as Base64 text. The reported length equals strlen, so the
  // text ends in a NUL that the length does not count.
  EXPECT_EQ(strlen(reinterpret_cast<char *>(cms.data)), cms.len) << "NUL-terminated text";
  EXPECT_EQ(ZYB_OK, verify(unbase64(cms.bytes()), ZYB_SIGN_CMS_ATTACHED, {}, ZYB_DATA_RAW, nullptr));
}

TEST_F(Signing, HashInputWithCmsIsRefused) {
  // Both signing and verification must refuse every pairing of a CMS type with a hash kind.
  for (int signature_type : {ZYB_SIGN_CMS_ATTACHED, ZYB_SIGN_CMS_DETACHED}) {
    for (int data_type : {ZYB_DATA_HASH, ZYB_DATA_HASH_BASE64}) {
      Out out;
      EXPECT_EQ(ZYB_ERR_SIGN_TYPE, sign(input(data_type), data_type, signature_type, 0, out));
      // A refused signing leaves the output pointer unset.
      EXPECT_EQ(nullptr, out.data);
      // The signature "x" is not even a structure; the result shows that the pairing check decides
      // the outcome here.
      EXPECT_EQ(ZYB_ERR_SIGN_TYPE, verify(bytes("x"), signature_type, input(data_type), data_type, nullptr));
    }
  }
  EXPECT_THAT(log_text(), HasSubstr("It is not allowed to use hash data and pkcs7 sign"));
}

TEST_F(Signing, ExtraSignedAttributesOnlyInCms) {
  // One UTF8String attribute, passed by value pointer and length; its terminator is not counted.
  static const unsigned char tool[] = "zyb test tool";
  zyb_sign_attr attrs[1] = {};
  strcpy(attrs[0].oid, "1.2.643.100.111");
  attrs[0].type = V_ASN1_UTF8STRING;
  attrs[0].value = tool;
  attrs[0].value_len = static_cast<int32_t>(strlen(reinterpret_cast<const char *>(tool)));
  // With 1 as the last argument, only the numeric form of the identifier is accepted.
  ASN1_OBJECT *object = OBJ_txt2obj("1.2.643.100.111", 1);
  // The same record is used with a count of 1 and then 0. A count of 0 must leave the attribute
  // out even though the array is given.
  for (int count : {1, 0}) {
    Out out;
    ASSERT_EQ(ZYB_OK, sign(message_, ZYB_DATA_RAW, ZYB_SIGN_CMS_DETACHED, 0, out, 0, attrs, count));
    const unsigned char *p = out.data;
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(out.len));
    ASSERT_NE(nullptr, cms);
    CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    ASSERT_NE(nullptr, si);
    // The caller's attribute is present exactly when it was passed.
    EXPECT_EQ(count == 1, CMS_signed_get_attr_by_OBJ(si, object, -1) >= 0);
    // The S/MIME capabilities OpenSSL's own signing would give, once.
    STACK_OF(X509_ALGOR) *standard = nullptr;
    // Builds the S/MIME capabilities list that OpenSSL adds when it signs by itself.
    ASSERT_EQ(1, CMS_add_standard_smimecap(&standard));
    const int at = CMS_signed_get_attr_by_NID(si, NID_SMIMECapabilities, -1);
    ASSERT_GE(at, 0);
    // A second search, starting after the first match, must find nothing, so the attribute appears
    // once.
    EXPECT_LT(CMS_signed_get_attr_by_NID(si, NID_SMIMECapabilities, at), 0);
    X509_ATTRIBUTE *attr = CMS_signed_get_attr(si, at);
    ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attr, 0);
    ASSERT_NE(nullptr, value);
    ASSERT_EQ(V_ASN1_SEQUENCE, value->type);
    unsigned char *expected = nullptr;
    const int expected_len = i2d_X509_ALGORS(standard, &expected);
    ASSERT_GT(expected_len, 0);
    // The attribute's value must be the DER of that standard list, byte for byte.
    EXPECT_EQ(Bytes(expected, expected + expected_len),
              Bytes(value->value.sequence->data, value->value.sequence->data + value->value.sequence->length));
    OPENSSL_free(expected);
    sk_X509_ALGOR_pop_free(standard, X509_ALGOR_free);
    CMS_ContentInfo_free(cms);
    // Each count needs its own run name for the separate reference verification.
    EXPECT_TRUE(reference_cms_verify(out.bytes(), message_file_, id_ + "-attrs" + std::to_string(count)));
    EXPECT_EQ(ZYB_OK, verify(out.bytes(), ZYB_SIGN_CMS_DETACHED, message_, ZYB_DATA_RAW, nullptr));
  }
  ASN1_OBJECT_free(object);
  // The simple types ignore them.
  Out simple;
  // Signing still succeeds for the simple type with an attribute given.
  EXPECT_EQ(ZYB_OK, sign(message_, ZYB_DATA_RAW, ZYB_SIGN_SIMPLE, 0, simple, 0, attrs, 1));
  // Types whose value OpenSSL would not keep as the given bytes are refused.
  for (int8_t type : {V_ASN1_BOOLEAN, V_ASN1_NULL, V_ASN1_OBJECT}) {
    attrs[0].type = type;
    Out refused;
    EXPECT_EQ(ZYB_ERR_PARAM, sign(message_, ZYB_DATA_RAW, ZYB_SIGN_CMS_ATTACHED, 0, refused, 0, attrs, 1)) << int(type);
    EXPECT_EQ(nullptr, refused.data);
  }
  // The type is restored so that the next refusal can only come from the identifier.
  attrs[0].type = V_ASN1_UTF8STRING;
  // An identifier text without its terminator inside the record is refused.
  memset(attrs[0].oid, '1', sizeof(attrs[0].oid));
  Out refused;
  EXPECT_EQ(ZYB_ERR_PARAM, sign(message_, ZYB_DATA_RAW, ZYB_SIGN_CMS_DETACHED, 0, refused, 0, attrs, 1));
}

// Signed attributes from the caller that RFC 5652 rules out are refused, as OpenSSL's own signing
// refuses them: a second content type or message digest (the signature adds its own), a signed
// countersignature, an ESS attribute twice. A signing time of the caller's stands in for the one the
// signature would add; other attributes may come more than once.
TEST_F(Signing, CallerSignedAttributesFollowTheCmsRules) {
  static const unsigned char value[] = "caller's value";
  struct Case {
    const char *what;
    std::vector<const char *> oids;
    int expected;
  } cases[] = {
      {"content type", {"1.2.840.113549.1.9.3"}, ZYB_ERR_FAILED},
      {"message digest", {"1.2.840.113549.1.9.4"}, ZYB_ERR_FAILED},
      {"countersignature", {"1.2.840.113549.1.9.6"}, ZYB_ERR_FAILED},
      {"signing certificate twice", {"1.2.840.113549.1.9.16.2.12", "1.2.840.113549.1.9.16.2.12"}, ZYB_ERR_FAILED},
      {"signing certificate once", {"1.2.840.113549.1.9.16.2.12"}, ZYB_OK},
      {"signing time", {"1.2.840.113549.1.9.5"}, ZYB_OK},
      {"another attribute twice", {"1.2.643.100.111", "1.2.643.100.111"}, ZYB_OK},
  };
  for (const Case &c : cases) {
    // One record per identifier in the case, all with the same UTF8String value.
    std::vector<zyb_sign_attr> attrs(c.oids.size());
    for (size_t i = 0; i < attrs.size(); ++i) {
      strcpy(attrs[i].oid, c.oids[i]);
      attrs[i].type = V_ASN1_UTF8STRING;
      attrs[i].value = value;
      attrs[i].value_len = static_cast<int32_t>(strlen(reinterpret_cast<const char *>(value)));
    }
    Out out;
    ASSERT_EQ(c.expected, sign(message_, ZYB_DATA_RAW, ZYB_SIGN_CMS_ATTACHED, 0, out, 0, attrs.data(),
                               static_cast<int>(attrs.size())))
        << c.what;
    // A refused case must leave no output, and there is nothing to parse.
    if (c.expected != ZYB_OK) {
      EXPECT_EQ(nullptr, out.data) << c.what;
      continue;
    }
    const unsigned char *p = out.data;
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(out.len));
    ASSERT_NE(nullptr, cms) << c.what;
    CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    ASSERT_NE(nullptr, si) << c.what;
    // One signing time, the caller's where given.
    const int at = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1);
    ASSERT_GE(at, 0) << c.what;
    EXPECT_LT(CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, at), 0) << c.what;
    const ASN1_TYPE *time = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, at), 0);
    ASSERT_NE(nullptr, time) << c.what;
    // In the "signing time" case the caller's UTF8String value takes the place of the one the
    // signature adds. Every other accepted case gets the library's UTCTime.
    EXPECT_EQ(std::string(c.what) == "signing time" ? V_ASN1_UTF8STRING : V_ASN1_UTCTIME, time->type) << c.what;
    CMS_ContentInfo_free(cms);
    // Each accepted case must still verify as attached CMS without data or a certificate.
    EXPECT_EQ(ZYB_OK, verify(out.bytes(), ZYB_SIGN_CMS_ATTACHED, Bytes(), ZYB_DATA_RAW, nullptr)) << c.what;
  }
}

TEST_F(Signing, HashTypeWithoutOidSignsAndVerifies) {
  Out out;
  // A signature made with ZYB_HASH_TYPE_NO_OID must still verify through the ordinary simple
  // verification.
  ASSERT_EQ(ZYB_OK, sign(message_, ZYB_DATA_RAW, ZYB_SIGN_SIMPLE, 0, out, ZYB_HASH_TYPE_NO_OID));
  EXPECT_EQ(ZYB_OK, verify(out.bytes(), ZYB_SIGN_SIMPLE, message_, ZYB_DATA_RAW, cert_));
}

TEST_F(Signing, KeyWithoutCertificateSignsOnlySimple) {
  const std::string id = key_id("bare");
  // Only a key is generated here, with no certificate issued for it.
  ASSERT_FALSE(generate_key(0, id).empty());
  const std::u16string container = u16("soft/0/" + id);
  Out simple, cms;
  EXPECT_EQ(ZYB_OK, zyb_sign(container.c_str(), kPin, message_.data(), message_.size(), ZYB_DATA_RAW, 0, nullptr, 0, 0,
                             ZYB_SIGN_SIMPLE, &simple.data, &simple.len));
  // The simple type needs only the private key, but CMS needs the certificate, so signing fails
  // and the log names the failed lookup.
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_sign(container.c_str(), kPin, message_.data(), message_.size(), ZYB_DATA_RAW, 0,
                                     nullptr, 0, 0, ZYB_SIGN_CMS_ATTACHED, &cms.data, &cms.len));
  EXPECT_EQ(nullptr, cms.data);
  EXPECT_THAT(log_text(), HasSubstr("find_cert_in_store_by_id error"));
  // A key id without any key.
  Out none;
  // A key id for which no key was generated fails at the private-key lookup.
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_sign(u16("soft/0/" + key_id("none")).c_str(), kPin, message_.data(), message_.size(),
                                     ZYB_DATA_RAW, 0, nullptr, 0, 0, ZYB_SIGN_SIMPLE, &none.data, &none.len));
  EXPECT_THAT(log_text(), HasSubstr("get_priv_key_by_id error "));
}

TEST_F(Signing, BadArguments) {
  const unsigned char *d = message_.data();
  const size_t n = message_.size();
  // This is INT_MAX + 1, that is 2^31. Lengths this large are refused with ZYB_ERR_PARAM even
  // though `d` holds only 25 bytes.
  const size_t huge = static_cast<size_t>(INT_MAX) + 1;
  const char16_t *c = container_.c_str();
  unsigned char *out = nullptr;
  size_t out_len = 0;
  struct Case {
    const char *what;
    int expected;
    const char16_t *container;
    const char16_t *pin;
    const unsigned char *data;
    size_t len;
    int data_type;
    int signature_type;
    unsigned char **out;
    size_t *out_len;
  } cases[] = {
      {"no container", ZYB_ERR_PARAM, nullptr, kPin, d, n, 1, 1, &out, &out_len},
      {"no PIN", ZYB_ERR_PARAM, c, nullptr, d, n, 1, 1, &out, &out_len},
      {"no data", ZYB_ERR_PARAM, c, kPin, nullptr, n, 1, 1, &out, &out_len},
      {"no out", ZYB_ERR_PARAM, c, kPin, d, n, 1, 1, nullptr, &out_len},
      {"no out length", ZYB_ERR_PARAM, c, kPin, d, n, 1, 1, &out, nullptr},
      {"2^31 bytes", ZYB_ERR_PARAM, c, kPin, d, huge, 1, 3, &out, &out_len},
      {"data type 0", ZYB_ERR_INPUT_TYPE, c, kPin, d, n, 0, 1, &out, &out_len},
      {"data type 6", ZYB_ERR_INPUT_TYPE, c, kPin, d, n, 6, 1, &out, &out_len},
      {"signature type 0", ZYB_ERR_SIGN_TYPE, c, kPin, d, n, 1, 0, &out, &out_len},
      {"signature type 5", ZYB_ERR_SIGN_TYPE, c, kPin, d, n, 1, 5, &out, &out_len},
      {"empty Base64", ZYB_ERR_BASE64, c, kPin, d, 0, 2, 1, &out, &out_len},
      {"empty Base64, CMS", ZYB_ERR_BASE64, c, kPin, d, 0, 2, 3, &out, &out_len},
      {"unknown alias", ZYB_ERR_CONTAINER_NOT_FOUND, u"nosuch/0/x", kPin, d, n, 1, 1, &out, &out_len},
      {"missing file", ZYB_ERR_FAILED, c, kPin, reinterpret_cast<const unsigned char *>("/nonexistent/file"), 1, 5, 1,
       &out, &out_len},
  };
  // The test checks `out` after each case, so no refused call may leave an allocation in it.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.expected, zyb_sign(k.container, k.pin, k.data, k.len, k.data_type, 0, nullptr, 0, 0, k.signature_type,
                                   k.out, k.out_len));
    EXPECT_EQ(nullptr, out);
  }
  Out sig;
  ASSERT_EQ(ZYB_OK, sign(message_, ZYB_DATA_RAW, ZYB_SIGN_SIMPLE, 0, sig));
  const Bytes s = sig.bytes();
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_verify(nullptr, s.data(), s.size(), 1, d, n, 1, cert_));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_verify(c, nullptr, s.size(), 1, d, n, 1, cert_));
  // A data length of 0 is refused for a simple signature.
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_verify(c, s.data(), s.size(), 1, d, 0, 1, cert_));
  // The simple type requires the signer's certificate.
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_verify(c, s.data(), s.size(), 1, d, n, 1, nullptr));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_verify(c, s.data(), huge, 1, d, n, 1, cert_));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_verify(c, s.data(), s.size(), 1, d, huge, 1, cert_));
  EXPECT_EQ(ZYB_ERR_INPUT_TYPE, zyb_verify(c, s.data(), s.size(), 1, d, n, 6, cert_));
  EXPECT_EQ(ZYB_ERR_SIGN_TYPE, zyb_verify(c, s.data(), s.size(), 5, d, n, 1, cert_));
  // A single Base64 character cannot be decoded, so the data is refused before any check of the
  // signature.
  EXPECT_EQ(ZYB_ERR_BASE64, zyb_verify(c, s.data(), s.size(), 1, reinterpret_cast<const unsigned char *>("A"), 1,
                                       ZYB_DATA_BASE64, cert_));
  // A bare 64-byte signature does not parse as a CMS structure.
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_verify(c, s.data(), s.size(), ZYB_SIGN_CMS_ATTACHED, nullptr, 0, 1, nullptr))
      << "a bare signature is no CMS structure";
}

TEST_F(Signing, CmsVerificationArguments) {
  Out attached, detached;
  ASSERT_EQ(ZYB_OK, sign(message_, ZYB_DATA_RAW, ZYB_SIGN_CMS_ATTACHED, 0, attached));
  ASSERT_EQ(ZYB_OK, sign(message_, ZYB_DATA_RAW, ZYB_SIGN_CMS_DETACHED, 0, detached));
  const Bytes a = attached.bytes(), dt = detached.bytes();
  const char16_t *c = container_.c_str();
  // Attached: the data arguments are not read, but the data type must be a message kind.
  for (int data_type : {ZYB_DATA_RAW, ZYB_DATA_BASE64, ZYB_DATA_FILE})
    EXPECT_EQ(ZYB_OK, zyb_verify(c, a.data(), a.size(), ZYB_SIGN_CMS_ATTACHED, nullptr, 0, data_type, nullptr));
  // With attached CMS, data type 3 gives the sign-type error and data type 0 gives the input-type
  // error.
  EXPECT_EQ(ZYB_ERR_SIGN_TYPE, zyb_verify(c, a.data(), a.size(), ZYB_SIGN_CMS_ATTACHED, nullptr, 0, 3, nullptr));
  EXPECT_EQ(ZYB_ERR_INPUT_TYPE, zyb_verify(c, a.data(), a.size(), ZYB_SIGN_CMS_ATTACHED, nullptr, 0, 0, nullptr));
  // Detached: data needed, certificate not.
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_verify(c, dt.data(), dt.size(), ZYB_SIGN_CMS_DETACHED, nullptr, 0, 1, nullptr));
  // The detached CMS carries what verification needs, so a null certificate is accepted.
  EXPECT_EQ(ZYB_OK, verify(dt, ZYB_SIGN_CMS_DETACHED, message_, ZYB_DATA_RAW, nullptr));
  // A detached signature checked as attached has no content.
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_verify(c, dt.data(), dt.size(), ZYB_SIGN_CMS_ATTACHED, nullptr, 0, 1, nullptr));
}

// A certificate read before any engine served the GOST algorithms in this process (as in a fresh
// process): OpenSSL kept no key for it, yet storing and simple verification work, and the
// caller's certificate stays as it was.
class EarlyCertificate : public OpsFixture {};

TEST_F(EarlyCertificate, StoresAndVerifiesWithAFreshKey) {
  const std::string id = key_id("early");
  const std::string pub = generate_key(0, id);
  ASSERT_FALSE(pub.empty());
  const std::string pem = issue_certificate(pub, "/CN=Early", "0x01", id);
  ASSERT_FALSE(pem.empty());
  X509 *cert = nullptr;
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_file(pem.c_str(), ZYB_X509_FORMAT_AUTO, &cert));
  // Records whether OpenSSL decoded a public key when loading, so that the end of the test can
  // confirm the library left the object as it found it.
  const bool had_key = X509_get0_pubkey(cert) != nullptr;
  // Stores the certificate on the slot; the key with the same id is already there.
  ASSERT_EQ(ZYB_OK, zyb_set_x509(u"soft/0", kPin, cert));
  const Bytes msg = {'e', 'a', 'r', 'l', 'y'};
  Out out;
  const std::u16string container = u16("soft/0/" + id);
  ASSERT_EQ(ZYB_OK, zyb_sign(container.c_str(), kPin, msg.data(), msg.size(), ZYB_DATA_RAW, 0, nullptr, 0, 0,
                             ZYB_SIGN_SIMPLE, &out.data, &out.len));
  EXPECT_EQ(ZYB_OK, zyb_verify(container.c_str(), out.data, out.len, ZYB_SIGN_SIMPLE, msg.data(), msg.size(),
                               ZYB_DATA_RAW, cert));
  // The same certificate with another slot's engine.
  EXPECT_EQ(ZYB_OK,
            zyb_verify(u"soft/1", out.data, out.len, ZYB_SIGN_SIMPLE, msg.data(), msg.size(), ZYB_DATA_RAW, cert));
  EXPECT_EQ(had_key, X509_get0_pubkey(cert) != nullptr) << "the caller's certificate is not changed";
  // Releasing the certificate through the library must report success.
  EXPECT_EQ(ZYB_OK, zyb_free_x509(&cert));
}

}  // namespace

namespace {

// With ZYB_FLAG_P11_LOGOUT the operations that log in end logged out: the next one without a PIN
// no longer sees the private key. Without the flag the slot stays logged in.
class LogoutAfterOperations : public OpsFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // Each test runs twice: with GetParam true the fixture is created with ZYB_FLAG_P11_LOGOUT, and
  // with false it is created without flags.
  uint8_t flags() const override { return GetParam() ? ZYB_FLAG_P11_LOGOUT : 0; }

  // zyb_sign of a short message with the key, without a PIN.
  int sign_without_pin(const std::u16string &container) {
    // The empty PIN lets the signing succeed only if the slot is still logged in from an earlier
    // call.
    const Bytes msg = {'x'};
    Out out;
    return zyb_sign(container.c_str(), u"", msg.data(), msg.size(), ZYB_DATA_RAW, 0, nullptr, 0, 0, ZYB_SIGN_SIMPLE,
                    &out.data, &out.len);
  }
};

TEST_P(LogoutAfterOperations, SignSetAndKeyListing) {
  const bool logout = GetParam();
  const std::string id = key_id("key");
  const std::string pub = generate_key(3, id);
  ASSERT_FALSE(pub.empty());
  const std::string pem = issue_certificate(pub, "/CN=Logout", "0x03", id);
  ASSERT_FALSE(pem.empty());
  const std::u16string container = u16("soft/3/" + id);
  // With the flag, every operation that logs in ends logged out, so the signature without a PIN
  // fails. Without the flag the earlier login remains.
  const int expected = logout ? ZYB_ERR_FAILED : ZYB_OK;

  X509 *cert = nullptr;
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_file(pem.c_str(), ZYB_X509_FORMAT_PEM, &cert));
  ASSERT_EQ(ZYB_OK, zyb_set_x509(u"soft/3", kPin, cert));
  zyb_free_x509(&cert);
  EXPECT_EQ(expected, sign_without_pin(container)) << "after zyb_set_x509";

  const Bytes msg = {'y'};
  Out out;
  // A CMS signing with the PIN logs in again; the next line checks whether the login survives it.
  ASSERT_EQ(ZYB_OK, zyb_sign(container.c_str(), kPin, msg.data(), msg.size(), ZYB_DATA_RAW, 0, nullptr, 0, 0,
                             ZYB_SIGN_CMS_ATTACHED, &out.data, &out.len));
  EXPECT_EQ(expected, sign_without_pin(container)) << "after zyb_sign";

  zyb_key_info *keys = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(ZYB_OK, zyb_get_list_keys(u"soft/3", kPin, &keys, &count));
  EXPECT_GE(count, 1u);
  // Each listed key's text fields are released one by one before the array itself.
  for (uint32_t i = 0; i < count; ++i) {
    zyb_key_info &k = keys[i];
    for (zyb_wchar_t **t : {&k.id, &k.subject, &k.issuer, &k.valid_from, &k.valid_to, &k.serial_number})
      zyb_free(reinterpret_cast<void **>(t));
  }
  // The crypto info record and its texts are released only through the first entry.
  if (count > 0) {
    zyb_crypto_info *info = keys[0].info;
    for (zyb_wchar_t **t :
         {&info->name, &info->alias, &info->type, &info->path, &info->num, &info->description, &info->serial_number})
      zyb_free(reinterpret_cast<void **>(t));
    zyb_free(reinterpret_cast<void **>(&info));
  }
  zyb_free(reinterpret_cast<void **>(&keys));
  EXPECT_EQ(expected, sign_without_pin(container)) << "after zyb_get_list_keys";
}

// Names the two instances "Set" and "Clear" after the flag.
INSTANTIATE_TEST_SUITE_P(Flag, LogoutAfterOperations, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Set" : "Clear"; });

}  // namespace
