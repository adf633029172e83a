// Helpers of the encryption and decryption tests: the stand of the end-to-end tests (software
// token, key pairs made by the key tool, a CA of the gost engine), recipients whose private keys
// live on the token or with the gost engine (a separate `openssl` process), the core library's
// one-shot calls, and a check that the logs hold none of the secrets a test used.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ops_util.h"

namespace crypttest {

using namespace opstest;

// What one encryption hands out.
struct Encrypted {
  Bytes data;
  Bytes enc_key;
};

// Hex forms of bytes as they would show in a log: the engine's dumps ("AB CD EF"), plain lower-
// and upper-case hex.
inline std::vector<std::string> hex_forms(const Bytes &bytes) {
  using testcommon::HexCase;
  using testcommon::to_hex;
  return {to_hex(bytes, HexCase::kUpper, " "), to_hex(bytes), to_hex(bytes, HexCase::kUpper)};
}

inline Bytes bytes_of_file(const std::string &path) {
  const std::string text = read_file(path);
  return Bytes(text.begin(), text.end());
}

class CryptFixture : public OpsFixture {
 protected:
  void TearDown() override {
    // Neither log ever holds the PIN.
    expect_logs_free_of(Bytes(kUserPin, kUserPin + sizeof(kUserPin) - 1), "the PIN", true);
    for (X509 *&cert : certs_) zyb_free_x509(&cert);
    certs_.clear();
  }

  static std::u16string container(int slot, const std::string &id) {
    return u16("soft/" + std::to_string(slot) + "/" + id);
  }

  // The certificate (loaded; released at the end of the test) of a new key pair on the token in
  // `slot`, with key id key_id(suffix).
  X509 *token_recipient(int slot, const std::string &suffix) {
    const std::string crt = key_with_certificate(slot, key_id(suffix), "/CN=" + key_id(suffix));
    return crt.empty() ? nullptr : load(crt);
  }

  // The certificate of a new key pair of the gost engine with the parameter set `paramset` ("A",
  // "XA", ...); *key_pem receives its private key file.
  X509 *reference_recipient(const std::string &paramset, const std::string &suffix, std::string *key_pem) {
    const std::string name = key_id(suffix);
    *key_pem = path(name + ".key");
    const std::string pub = path(name + ".pub");
    if (run("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:" + paramset + " -out " + shq(*key_pem),
            stand().log) != 0 ||
        run("openssl pkey -engine gost -in " + shq(*key_pem) + " -pubout -out " + shq(pub), stand().log) != 0) {
      ADD_FAILURE() << "gost engine key: " << read_file(stand().log);
      return nullptr;
    }
    const std::string crt = issue_certificate(pub, "/CN=" + name, "0x0B", name);
    return crt.empty() ? nullptr : load(crt);
  }

  X509 *load(const std::string &pem_file) {
    X509 *cert = nullptr;
    EXPECT_EQ(ZYB_OK, zyb_load_x509_from_file(pem_file.c_str(), ZYB_X509_FORMAT_PEM, &cert));
    if (cert != nullptr) certs_.push_back(cert);
    return cert;
  }

  // zyb_encrypt of `data`; the result code, the ciphertext and enc_key in *out.
  static int encrypt(const std::u16string &id, X509 *cert, const Bytes &data, Encrypted *out) {
    out->data.assign(data.size() + 1, 0xCC);
    size_t out_len = 12345;
    Out enc_key;
    const unsigned char *in = data.empty() ? reinterpret_cast<const unsigned char *>("") : data.data();
    int rc =
        zyb_encrypt(id.c_str(), kPin, cert, in, data.size(), out->data.data(), &out_len, &enc_key.data, &enc_key.len);
    if (rc != ZYB_OK) {
      EXPECT_EQ(nullptr, enc_key.data);
      out->data.clear();
      return rc;
    }
    EXPECT_EQ(0xCC, out->data[data.size()]) << "written past the data's length";
    out->data.resize(out_len);
    out->enc_key = enc_key.bytes();
    return rc;
  }

  // zyb_decrypt; the result code, the plaintext in *plain.
  static int decrypt(const std::u16string &id, X509 *cert, const Encrypted &in, Bytes *plain) {
    plain->assign(in.data.size() + 1, 0xCC);
    size_t len = 12345;
    const unsigned char *data = in.data.empty() ? reinterpret_cast<const unsigned char *>("") : in.data.data();
    int rc = zyb_decrypt(id.c_str(), kPin, cert, data, in.data.size(), in.enc_key.data(), in.enc_key.size(),
                         plain->data(), &len);
    if (rc != ZYB_OK) {
      plain->clear();
      return rc;
    }
    EXPECT_EQ(0xCC, (*plain)[in.data.size()]) << "written past the data's length";
    plain->resize(len);
    return rc;
  }

  static std::string engine_log() { return read_file(stand().dir + "/logs/engine.log"); }

  // Neither the core log nor the engine log holds the bytes (raw, when `raw` is set, and in the
  // hex forms of their first 16 bytes). Fewer than 8 bytes say nothing and are not looked for.
  static void expect_logs_free_of(const Bytes &secret, const std::string &what, bool raw = false) {
    if (secret.size() < 8) return;
    const Bytes head(secret.begin(), secret.begin() + std::min<size_t>(secret.size(), 16));
    for (const std::string &log : {log_text(), engine_log()}) {
      if (raw) {
        EXPECT_EQ(std::string::npos, log.find(std::string(secret.begin(), secret.end()))) << what;
      }
      for (const std::string &form : hex_forms(head))
        EXPECT_EQ(std::string::npos, log.find(form)) << what << " as " << form;
    }
  }

  std::vector<X509 *> certs_;
};

}  // namespace crypttest
