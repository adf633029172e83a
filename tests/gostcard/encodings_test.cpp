// Key encodings of the engine: the SubjectPublicKeyInfo of a token key as the gost engine (run as
// a separate process) reads it, decoding and its refusal of crafted keys, comparisons, printed
// forms, and private keys that are never encoded.
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "token_keys.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace gostcard_test {
namespace {

const Bytes kAlgGost2001 = {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x13};
const Bytes kParamA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const Bytes kParamXchA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00};
const Bytes kHashCryptoPro = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const Bytes kHashTest = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x00};
const Bytes kCipherA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};
const Bytes kUnknownOid = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x63, 0x63};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes tlv(unsigned char tag, const Bytes &content) {
  Bytes out = {tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<unsigned char>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(content.size() >> 8));
    out.push_back(static_cast<unsigned char>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes seq(const Bytes &content) { return tlv(0x30, content); }

// SubjectPublicKeyInfo with the algorithm 1.2.643.2.2.19, the given parameter encoding (nothing
// for absent parameters) and the given subject public key (inside the BIT STRING).
Bytes spki(const Bytes &params, const Bytes &key) {
  return seq(cat({seq(cat({kAlgGost2001, params})), tlv(0x03, cat({{0x00}, key}))}));
}

Bytes octets(const Bytes &value) { return tlv(0x04, value); }

Pkey decode(const Bytes &der) {
  const unsigned char *p = der.data();
  return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

std::string hex_upper(const unsigned char *data, size_t len) {
  std::string hex = to_hex(data, len);
  std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
  return hex;
}

// Coordinate as the gost engine prints it: big-endian hex of the little-endian half, without
// leading zeros.
std::string coordinate(const Bytes &value, size_t offset) {
  Bytes half(value.begin() + offset, value.begin() + offset + 32);
  std::reverse(half.begin(), half.end());
  std::string hex = hex_upper(half.data(), half.size());
  hex.erase(0, std::min(hex.find_first_not_of('0'), hex.size() - 1));
  return hex;
}

std::string printed(EVP_PKEY *key, int (*print)(BIO *, const EVP_PKEY *, int, ASN1_PCTX *), int indent,
                    int *result = nullptr) {
  Bio bio(BIO_new(BIO_s_mem()));
  int r = print(bio.get(), key, indent, nullptr);
  if (result != nullptr) *result = r;
  return bio_text(bio.get());
}

class EncodingsTest : public KeysFixture {
 protected:
  // A token key, its SPKI and its public value.
  void make_key(const std::string &id) {
    key_ = generate(id);
    ASSERT_TRUE(key_);
    der_ = spki_der(key_.get());
    ASSERT_EQ(101u, der_.size());
    value_.assign(der_.end() - 64, der_.end());
  }
  Pkey key_;
  Bytes der_;
  Bytes value_;
};

TEST_F(EncodingsTest, PublicKeyIsTheSubjectPublicKeyInfoTheReferenceReads) {
  ASSERT_NO_FATAL_FAILURE(make_key("spki"));
  // 30 63 30 1C, the algorithm, the parameters (XchA set of the key store, CryptoPro hash), the
  // BIT STRING with the OCTET STRING of the 64-byte value.
  EXPECT_EQ(spki(seq(cat({kParamXchA, kHashCryptoPro})), octets(value_)), der_);
  EXPECT_EQ("3063301c", to_hex(der_.data(), 4));

  const std::string file = work_dir() + "/x.der";
  write_file(file, der_);
  const std::string text = run_output("openssl pkey -engine gost -pubin -in '" + file + "' -inform DER -text -noout");
  EXPECT_THAT(text, HasSubstr("X:" + coordinate(value_, 0)));
  EXPECT_THAT(text, HasSubstr("Y:" + coordinate(value_, 32)));
  EXPECT_THAT(text, HasSubstr("Parameter set: id-GostR3410-2001-CryptoPro-XchA-ParamSet"));

  // The PEM form carries the same DER.
  Bio bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(1, PEM_write_bio_PUBKEY(bio.get(), key_.get()));
  Pkey from_pem(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(from_pem);
  EXPECT_EQ(der_, spki_der(from_pem.get()));
}

TEST_F(EncodingsTest, DecodedKeyEqualsTheTokenKey) {
  ASSERT_NO_FATAL_FAILURE(make_key("round-trip"));
  Pkey decoded = decode(der_);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(NID_id_GostR3410_2001, EVP_PKEY_get_base_id(decoded.get()));
  EXPECT_EQ(1, EVP_PKEY_eq(key_.get(), decoded.get()));
  EXPECT_EQ(1, EVP_PKEY_parameters_eq(key_.get(), decoded.get()));
  EXPECT_EQ(der_, spki_der(decoded.get()));
  // A decoded key is no token key: it has no ID, and it verifies on the token.
  EXPECT_THAT(printed(decoded.get(), EVP_PKEY_print_public, 0), HasSubstr(" ID value:\n  \n"));
  int result = 1;
  EXPECT_EQ("Private key: undefined \n", printed(decoded.get(), EVP_PKEY_print_private, 0, &result));
  EXPECT_EQ(0, result);
  const Bytes dgst = digest("decoded");
  EXPECT_EQ(1, verify(decoded.get(), sign(key_.get(), dgst), dgst));

  // The optional cipher parameter set is taken.
  Pkey with_cipher = decode(spki(seq(cat({kParamXchA, kHashCryptoPro, kCipherA})), octets(value_)));
  ASSERT_TRUE(with_cipher);
  EXPECT_EQ(1, EVP_PKEY_eq(key_.get(), with_cipher.get()));
}

TEST_F(EncodingsTest, CraftedPublicKeysAreRefused) {
  ASSERT_NO_FATAL_FAILURE(make_key("crafted"));
  const Bytes params = seq(cat({kParamA, kHashCryptoPro}));
  Bytes v63(value_.begin(), value_.end() - 1);
  Bytes v65 = value_;
  v65.push_back(0x42);
  Bytes v300(300, 0x5C);
  struct Case {
    const char *what;
    Bytes der;
  } cases[] = {
      {"value of 63 bytes", spki(params, octets(v63))},
      {"value of 65 bytes", spki(params, octets(v65))},
      {"value of 300 bytes", spki(params, octets(v300))},
      {"empty value", spki(params, octets({}))},
      {"value not in an OCTET STRING", spki(params, tlv(0x02, value_))},
      {"hash set as key parameter set", spki(seq(cat({kHashCryptoPro, kHashCryptoPro})), octets(value_))},
      {"cipher set as key parameter set", spki(seq(cat({kCipherA, kHashCryptoPro})), octets(value_))},
      {"unknown parameter set", spki(seq(cat({kUnknownOid, kHashCryptoPro})), octets(value_))},
      {"unknown hash set", spki(seq(cat({kParamA, kUnknownOid})), octets(value_))},
      {"parameters absent", spki({}, octets(value_))},
      {"NULL parameters", spki({0x05, 0x00}, octets(value_))},
      {"bare OID as parameters", spki(kParamA, octets(value_))},
      {"one OID", spki(seq(kParamA), octets(value_))},
      {"four OIDs", spki(seq(cat({kParamA, kHashCryptoPro, kCipherA, kCipherA})), octets(value_))},
      {"trailing byte in the parameters", spki(seq(cat({kParamA, kHashCryptoPro, {0x00}})), octets(value_))},
      {"huge parameters", spki(seq(cat({kParamA, kHashCryptoPro, tlv(0x04, Bytes(2000, 1))})), octets(value_))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decode(c.der));
    // As a certificate's key: no key comes out of it.
    const unsigned char *p = c.der.data();
    X509_PUBKEY *xpk = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(c.der.size()));
    if (xpk != nullptr) {
      EXPECT_EQ(nullptr, X509_PUBKEY_get0(xpk));
      X509_PUBKEY_free(xpk);
    }
  }
  EXPECT_THAT(engine_log(), HasSubstr("Wrong public key length - 63."));
  EXPECT_THAT(engine_log(), HasSubstr("OBJ_obj2nid failed."));
  EXPECT_THAT(engine_log(), HasSubstr("X509_ALGOR_get0 failed."));
  // The well-formed original still decodes.
  EXPECT_TRUE(decode(spki(params, octets(value_))));
}

TEST_F(EncodingsTest, ComparisonsLookAtTheParameterSetAndTheValue) {
  ASSERT_NO_FATAL_FAILURE(make_key("compare"));
  Pkey other_hash = decode(spki(seq(cat({kParamXchA, kHashTest})), octets(value_)));
  Pkey other_set = decode(spki(seq(cat({kParamA, kHashCryptoPro})), octets(value_)));
  Bytes changed = value_;
  changed[5] ^= 0x01;
  Pkey other_value = decode(spki(seq(cat({kParamXchA, kHashCryptoPro})), octets(changed)));
  ASSERT_TRUE(other_hash && other_set && other_value);

  EXPECT_EQ(1, EVP_PKEY_parameters_eq(key_.get(), other_hash.get()));
  EXPECT_EQ(1, EVP_PKEY_eq(key_.get(), other_hash.get()));
  EXPECT_EQ(0, EVP_PKEY_parameters_eq(key_.get(), other_set.get()));
  EXPECT_NE(1, EVP_PKEY_eq(key_.get(), other_set.get()));
  EXPECT_EQ(1, EVP_PKEY_parameters_eq(key_.get(), other_value.get()));
  EXPECT_NE(1, EVP_PKEY_eq(key_.get(), other_value.get()));
}

TEST_F(EncodingsTest, PrintedForms) {
  ASSERT_NO_FATAL_FAILURE(make_key("abcd"));
  const std::string value_lines = "  " + hex_upper(&value_[0], 4) + " " + hex_upper(&value_[4], 4) + " " +
                                  hex_upper(&value_[8], 4) + " " + hex_upper(&value_[12], 4) + "\n";
  std::string blocks = " Public key value:\n";
  for (size_t line = 0; line < 4; ++line) {
    const unsigned char *p = &value_[line * 16];
    blocks += "  " + hex_upper(p, 4) + " " + hex_upper(p + 4, 4) + " " + hex_upper(p + 8, 4) + " " +
              hex_upper(p + 12, 4) + "\n";
  }
  blocks += "  \n ID value:\n  61626364 \n";
  const std::string oids = std::string(" Sign OID: ") + OBJ_nid2ln(NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet) +
                           "\n Hash OID: " + OBJ_nid2ln(NID_id_GostR3411_94_CryptoProParamSet) + "\n";
  EXPECT_THAT(blocks, StartsWith(" Public key value:\n" + value_lines));

  int result = 0;
  EXPECT_EQ("Public key: \n" + blocks + oids, printed(key_.get(), EVP_PKEY_print_public, 0, &result));
  EXPECT_EQ(1, result);
  EXPECT_EQ("Private key: " + blocks + "Public key: \n" + blocks + oids,
            printed(key_.get(), EVP_PKEY_print_private, 0, &result));
  EXPECT_EQ(1, result);
  EXPECT_EQ(oids, printed(key_.get(), EVP_PKEY_print_params, 0, &result));
  EXPECT_EQ(1, result);
  // Indented by two.
  EXPECT_THAT(printed(key_.get(), EVP_PKEY_print_public, 2), StartsWith("  Public key: \n   Public key value:\n    "));

  int nid = 0;
  EXPECT_EQ(2, EVP_PKEY_get_default_digest_nid(key_.get(), &nid));
  EXPECT_EQ(NID_id_GostR3411_94, nid);
}

TEST_F(EncodingsTest, PrivateKeysAreNeverEncoded) {
  ASSERT_NO_FATAL_FAILURE(make_key("private"));
  Bio bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(0, PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ("", bio_text(bio.get()));
  PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(key_.get());
  EXPECT_EQ(nullptr, p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  unsigned char *der = nullptr;
  EXPECT_GE(0, i2d_PrivateKey(key_.get(), &der));
  OPENSSL_free(der);
}

}  // namespace
}  // namespace gostcard_test
