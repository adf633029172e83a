// Helpers of the key, encoding and key-store tests: a key store on the fixture's engine, the item
// arrays the core library passes, listings, GOST R 34.11-94 digests and signatures through
// OpenSSL, and certificates.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "kstore.h"
#include "platform/ossl_ptr.h"

namespace gostcard_test {

using Pkey = platform::pkey_ptr;
using Cert = platform::x509_ptr;
using PkeyCtx = platform::pkey_ctx_ptr;
using MdCtx = platform::md_ctx_ptr;
using Bio = platform::bio_ptr;

using Bytes = std::vector<unsigned char>;

inline Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Item arrays as the core library fills them.
inline KSTORE_ITEM item(int code, const std::string &value, size_t *length = nullptr) {
  return {code, const_cast<char *>(value.data()), value.size(), length};
}
inline KSTORE_ITEM end_item() { return {0, nullptr, 0, nullptr}; }

// One object of a listing with the label and ID the store reported.
struct Listed {
  std::string label;
  std::string id;
  Pkey key;
  Cert cert;
};

// Contents of a BIO as text.
inline std::string bio_text(BIO *bio) {
  char *data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

class KeysFixture : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    store_ = KSTORE_new_engine(engine());
    ASSERT_NE(nullptr, store_);
    ERR_clear_error();
  }
  void TearDown() override {
    KSTORE_free(store_);
    store_ = nullptr;
    EngineFixture::TearDown();
  }

  KSTORE *store() const { return store_; }

  // KSTORE_generate_key as the core library calls it: the key id is label and ID of the pair.
  static Pkey generate(KSTORE *store, const std::string &id) {
    KSTORE_ITEM attrs[] = {item(KSTORE_ATTR_FRIENDLYNAME, id), end_item()};
    KSTORE_ITEM params[] = {item(KSTORE_PARAM_KEY_ID, id), end_item()};
    return Pkey(KSTORE_generate_key(store, attrs, params));
  }
  Pkey generate(const std::string &id) const { return generate(store_, id); }

  // Lists every object of a type with 1024-byte label and ID buffers, as the core library's
  // lookups do (buffers cleared before every step).
  static std::vector<Listed> list(KSTORE *store, int type) {
    std::vector<Listed> out;
    char label[1024], id[1024];
    size_t label_len = 0, id_len = 0;
    KSTORE_ITEM attrs[] = {{KSTORE_ATTR_FRIENDLYNAME, label, sizeof(label), &label_len},
                           {KSTORE_ATTR_KEYID, id, sizeof(id), &id_len},
                           end_item()};
    KSTORE_ITEM params[] = {end_item()};
    void *handle = nullptr;
    switch (type) {
      case KSTORE_OBJECT_TYPE_PRIVATE_KEY:
        handle = KSTORE_list_private_key_start(store, attrs, params);
        break;
      case KSTORE_OBJECT_TYPE_PUBLIC_KEY:
        handle = KSTORE_list_public_key_start(store, attrs, params);
        break;
      default:
        handle = KSTORE_list_certificate_start(store, attrs, params);
        break;
    }
    EXPECT_NE(nullptr, handle);
    if (handle == nullptr) return out;
    for (;;) {
      memset(label, 0, sizeof(label));
      memset(id, 0, sizeof(id));
      Listed entry;
      if (type == KSTORE_OBJECT_TYPE_X509_CERTIFICATE)
        entry.cert.reset(KSTORE_list_certificate_next(store, handle));
      else if (type == KSTORE_OBJECT_TYPE_PRIVATE_KEY)
        entry.key.reset(KSTORE_list_private_key_next(store, handle));
      else
        entry.key.reset(KSTORE_list_public_key_next(store, handle));
      if (!entry.cert && !entry.key) break;
      entry.label.assign(label, label_len);
      entry.id.assign(id, id_len);
      out.push_back(std::move(entry));
    }
    if (type == KSTORE_OBJECT_TYPE_X509_CERTIFICATE)
      EXPECT_EQ(1, KSTORE_list_certificate_end(store, handle));
    else if (type == KSTORE_OBJECT_TYPE_PRIVATE_KEY)
      EXPECT_EQ(1, KSTORE_list_private_key_end(store, handle));
    else
      EXPECT_EQ(1, KSTORE_list_public_key_end(store, handle));
    return out;
  }
  std::vector<Listed> list(int type) const { return list(store_, type); }

  // IDs of a listing, in the store's order.
  std::vector<std::string> ids(int type) const {
    std::vector<std::string> out;
    for (const Listed &entry : list(type)) out.push_back(entry.id);
    return out;
  }

  // GOST R 34.11-94 digest of `data` by the engine's digest (CryptoPro parameters).
  Bytes digest(const std::string &data, ENGINE *e = nullptr) const {
    if (e == nullptr) e = engine();
    const EVP_MD *md = ENGINE_get_digest(e, NID_id_GostR3411_94);
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (md == nullptr || EVP_DigestInit_ex(ctx.get(), md, e) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
      return Bytes();
    return Bytes(out, out + len);
  }

  // EVP_PKEY_sign of a digest into a buffer of `room` bytes; empty on failure.
  static Bytes sign(EVP_PKEY *key, const Bytes &dgst, size_t room = 64) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return Bytes();
    Bytes sig(room);
    size_t len = sig.size();
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, dgst.data(), dgst.size()) != 1) return Bytes();
    sig.resize(len);
    return sig;
  }

  // EVP_PKEY_verify of a signature over a digest: 1 valid, anything else not.
  static int verify(EVP_PKEY *key, const Bytes &sig, const Bytes &dgst) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return -100;
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), dgst.data(), dgst.size());
  }

  // Signature of `data` by EVP_DigestSign with the engine's GOST R 34.11-94 digest.
  Bytes digest_sign(EVP_PKEY *key, const std::string &data) const {
    MdCtx ctx(EVP_MD_CTX_new());
    const EVP_MD *md = ENGINE_get_digest(engine(), NID_id_GostR3411_94);
    size_t len = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(data.data()), data.size()) !=
            1)
      return Bytes();
    Bytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char *>(data.data()),
                       data.size()) != 1)
      return Bytes();
    sig.resize(len);
    return sig;
  }

  int digest_verify(EVP_PKEY *key, const Bytes &sig, const std::string &data) const {
    MdCtx ctx(EVP_MD_CTX_new());
    const EVP_MD *md = ENGINE_get_digest(engine(), NID_id_GostR3411_94);
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return -100;
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char *>(data.data()),
                            data.size());
  }

  // A self-signed certificate for a token key, signed on the token through the engine.
  Cert self_signed(EVP_PKEY *key, const std::string &cn) const {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
    if (X509_set_pubkey(cert.get(), key) != 1 ||
        X509_sign(cert.get(), key, ENGINE_get_digest(engine(), NID_id_GostR3411_94)) <= 0)
      return Cert();
    return cert;
  }

  // The reference's own key pair and self-signed certificate, made by `openssl req -engine gost`
  // in a separate process: (PEM file of the certificate, PEM file of the private key).
  bool reference_certificate(const std::string &name, std::string *cert_pem, std::string *key_pem) const {
    *cert_pem = work_dir() + "/" + name + ".crt";
    *key_pem = work_dir() + "/" + name + ".key";
    const std::string command =
        "openssl req -engine gost -x509 -newkey gost2001 -pkeyopt "
        "paramset:A -nodes -md_gost94 -days 30 -subj /CN=" +
        name + " -keyout '" + *key_pem + "' -out '" + *cert_pem + "' >/dev/null 2>&1";
    return system(command.c_str()) == 0;
  }

  static Cert read_cert(const std::string &pem_file) {
    Bio bio(BIO_new_file(pem_file.c_str(), "r"));
    return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  }

  // DER of a key's SubjectPublicKeyInfo through the engine's encoding.
  static Bytes spki_der(EVP_PKEY *key) {
    unsigned char *der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    Bytes out;
    if (len > 0) out.assign(der, der + len);
    OPENSSL_free(der);
    return out;
  }

  // Standard output of a command run by the shell ("" when it fails).
  static std::string run_output(const std::string &command) {
    FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
    return pclose(pipe) == 0 ? out : "";
  }

  // Exit status of a command run by the shell.
  static int run(const std::string &command) {
    int status = system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  KSTORE *store_ = nullptr;
};

}  // namespace gostcard_test
