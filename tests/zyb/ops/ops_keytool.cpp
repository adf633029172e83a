// Key generation on a software token, in a process of its own: loads the token module and
// gostcard.so as the core library does, generates a key pair through the engine's key store and
// writes its public key as PEM. The tests run it before the core library opens the token, so the
// core library meets the key as an existing token object.
//
//   ops_keytool <log dir> <slot> <user pin> <key id> <public key PEM out>
#include <dlfcn.h>
#include <openssl/engine.h>
#include <openssl/pem.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kstore.h"
#include "platform/pkcs11_gost.h"
#include "softgost_testing.h"
#include "token_engine.h"

namespace {

int fail(const char *what) {
  fprintf(stderr, "ops_keytool: %s failed\n", what);
  return 1;
}

int ctrl(ENGINE *e, const char *name, long i, void *p) { return ENGINE_ctrl_cmd(e, name, i, p, nullptr, 0); }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) return fail("usage");
  const std::string log_dir = std::string(argv[1]) + "/";
  const long slot = atol(argv[2]);
  const char *pin = argv[3];
  std::string key_id = argv[4];
  const char *pub_out = argv[5];

  softgost::Module module;
  if (!module.loaded()) return fail("module load");
  CK_FUNCTION_LIST *f = module.functions();
  if (f->C_Initialize(nullptr) != CKR_OK) return fail("C_Initialize");

  ENGINE_load_dynamic();
  ENGINE *e = ENGINE_by_id("dynamic");
  CK_FLAGS flags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
  if (e == nullptr || ENGINE_ctrl_cmd_string(e, "SO_PATH", GOSTCARD_MODULE_PATH, 0) != 1 ||
      ENGINE_ctrl_cmd_string(e, "ID", "gostcard-keytool", 0) != 1 ||
      ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) != 1 ||
      ctrl(e, "SET_LOG_DIR", 0, const_cast<char *>(log_dir.c_str())) != 1 ||
      ctrl(e, "SET_LOG_LEVEL", 3, nullptr) != 1 || ctrl(e, "SET_FUNCTION_LIST", 0, f) != 1 ||
      ctrl(e, "OPEN_SESSION", slot, &flags) != 1 || ENGINE_ctrl_cmd_string(e, "MAKE_LOGIN", pin, 0) != 1 ||
      ctrl(e, "SET_HASH_OID", sizeof(platform::kGostR3411CryptoProParams),
           const_cast<unsigned char *>(platform::kGostR3411CryptoProParams)) != 1)
    return fail("engine start");
  if (ENGINE_set_default(e, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND) != 1) return fail("ENGINE_set_default");

  int rc = 0;
  KSTORE *store = KSTORE_new_engine(e);
  KSTORE_ITEM attrs[] = {{KSTORE_ATTR_FRIENDLYNAME, &key_id[0], key_id.size(), nullptr}, {0, nullptr, 0, nullptr}};
  KSTORE_ITEM params[] = {{KSTORE_PARAM_KEY_ID, &key_id[0], key_id.size(), nullptr}, {0, nullptr, 0, nullptr}};
  EVP_PKEY *key = store != nullptr ? KSTORE_generate_key(store, attrs, params) : nullptr;
  BIO *bio = key != nullptr ? BIO_new_file(pub_out, "w") : nullptr;
  if (key == nullptr)
    rc = fail("KSTORE_generate_key");
  else if (bio == nullptr || PEM_write_bio_PUBKEY(bio, key) != 1)
    rc = fail("PEM_write_bio_PUBKEY");
  BIO_free(bio);
  EVP_PKEY_free(key);
  KSTORE_free(store);
  testcommon::finish_token_engine(e);
  f->C_Finalize(nullptr);
  return rc;
}
