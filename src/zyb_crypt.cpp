// Encryption and decryption for the holder of a certificate through the engine of a container's
// crypto slot: GOST 28147-89 CFB (NID 813) under a fresh 32-byte session key, which GOST R
// 34.10-2001 key transport wraps for the recipient. Encryption hands back the ciphertext (as long
// as the data) and enc_key, the 8-byte IV followed by the transport blob; decryption takes both
// and the recipient's private key. The state between the calls of one direction is the e_context
// record of the slot's crypto-slot entry, so a slot carries one encryption or decryption at a time.
//
// Only lengths reach the log: never the data, the session key or the decrypted bytes.
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <climits>

#include "zyb_crypt.h"
#include "zyb_slots.h"
#include "zyb_store.h"
#include "zyb_store_lookup.h"

namespace {

// Cipher control of the engine's CFB cipher that keys it with a key-transport context's session
// key; EVP_PKEY_CTRL_PEER_KEY value that selects the key transport of data encryption.
const int kCipherCtrlSessionKey = 256;
const int kPeerKeyNotTls = 4;
// Data pieces go to OpenSSL with an int length.
const size_t kMaxDataLen = static_cast<size_t>(INT_MAX);

// The e_context of a started direction: the slot's record holding a keyed cipher. 0, the lookup's
// code, or ZYB_ERR_FAILED (nothing started: no init, after a final, after a failed init).
int started_context(const zyb_container_ctx *ctx, e_context **e) {
  if (int result = zyb_e_context(ctx, e, 0)) return result;
  if ((*e)->cipher_ctx == nullptr) {
    zyb_error("no encryption or decryption was started on this slot");
    return ZYB_ERR_FAILED;
  }
  return 0;
}

// The data cipher of the slot's engine, keyed through the key-transport context and started with
// the IV, in the direction `encrypt`. 0 or ZYB_ERR_FAILED.
int start_cipher(ENGINE *engine, e_context *e, bool encrypt) {
  e->cipher_ctx = EVP_CIPHER_CTX_new();
  if (e->cipher_ctx == nullptr) {
    zyb_error("EVP_CIPHER_CTX_new failed");
    return ZYB_ERR_FAILED;
  }
  e->cipher = ENGINE_get_cipher(engine, NID_id_Gost28147_89);
  if (e->cipher == nullptr) {
    zyb_error("No such cipher");
    return ZYB_ERR_FAILED;
  }
  const char *init_failed = encrypt ? "EVP_EncryptInit_ex failed" : "EVP_DecryptInit_ex failed";
  const int enc = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(e->cipher_ctx, e->cipher, engine, nullptr, nullptr, enc) != 1) {
    zyb_error("%s", init_failed);
    return ZYB_ERR_FAILED;
  }
  if (EVP_CIPHER_CTX_ctrl(e->cipher_ctx, kCipherCtrlSessionKey, 0, e->pkey_ctx) != 1) {
    zyb_error("EVP_CIPHER_CTX_ctrl failed");
    return ZYB_ERR_FAILED;
  }
  // Encryption draws its IV now that the session key is set; decryption has it from enc_key.
  if (encrypt && RAND_bytes(e->iv, ZYB_ENC_IV_LEN) != 1) {
    zyb_error("RAND_bytes failed");
    return ZYB_ERR_FAILED;
  }
  if (EVP_CipherInit_ex(e->cipher_ctx, e->cipher, engine, nullptr, e->iv, enc) != 1) {
    zyb_error("%s", init_failed);
    return ZYB_ERR_FAILED;
  }
  return 0;
}

// The certificate's public key for the record, decoded afresh while the slot's engine is the
// default one, so that it runs on this slot's engine whatever engine decoded the certificate.
int take_peer_key(X509 *cert, e_context *e, const char *failed) {
  e->peer_key = zyb_cert_public_key(cert);
  if (e->peer_key == nullptr) {
    zyb_error("%s", failed);
    return ZYB_ERR_FAILED;
  }
  return 0;
}

// The private key of the container's key id from a store on the slot's engine. 0, ZYB_ERR_FAILED
// (no store) or ZYB_ERR_KEY_NOT_FOUND.
int own_key(ENGINE *engine, const zyb_container_ctx &ctx, platform::pkey_ptr *key) {
  const platform::kstore_ptr store(zyb_open_store(engine));
  if (!store) return ZYB_ERR_FAILED;
  key->reset(get_priv_key_by_id(store.get(), ctx.key_id));
  if (!*key) {
    zyb_error("get_priv_key_by_id error");
    return ZYB_ERR_KEY_NOT_FOUND;
  }
  return 0;
}

// Runs the data through the started cipher of the record (update of either direction).
int run_update(const zyb_wchar_t *container_id, const unsigned char *in, size_t in_len, unsigned char *out,
               size_t *out_len, bool encrypt) {
  if (container_id == nullptr || in == nullptr || out == nullptr || out_len == nullptr || in_len > kMaxDataLen) {
    zyb_error("bad params");
    return ZYB_ERR_PARAM;
  }
  zyb_container_ctx ctx;
  if (int result = check_container_name_w(container_id, &ctx, nullptr)) return result;
  e_context *e = nullptr;
  if (int result = started_context(&ctx, &e)) return result;
  zyb_debug("in_len: %zu", in_len);
  int written = 0;
  const int n = static_cast<int>(in_len);
  const int ok = encrypt ? EVP_EncryptUpdate(e->cipher_ctx, out, &written, in, n)
                         : EVP_DecryptUpdate(e->cipher_ctx, out, &written, in, n);
  if (ok != 1 || written < 0) {
    zyb_error(encrypt ? "EVP_EncryptUpdate failed" : "EVP_DecryptUpdate failed\n");
    ERR_clear_error();
    e->update_failed = true;
    return ZYB_ERR_FAILED;
  }
  *out_len = static_cast<size_t>(written);
  return 0;
}

// The cipher's last bytes of the slot's started direction into out (none for this cipher) and,
// for encryption, enc_key.
int finish_direction(const zyb_container_ctx *ctx, unsigned char *out, size_t *out_len, unsigned char **enc_key,
                     size_t *enc_key_len, bool encrypt) {
  e_context *e = nullptr;
  if (int result = started_context(ctx, &e)) return result;
  if (e->update_failed) {
    // The output of the refused update is missing: the message cannot be completed.
    zyb_error("an update of this %s failed", encrypt ? "encryption" : "decryption");
    return ZYB_ERR_FAILED;
  }
  unsigned char tail[EVP_MAX_BLOCK_LENGTH];
  int tail_len = 0;
  const int ok = encrypt ? EVP_EncryptFinal_ex(e->cipher_ctx, tail, &tail_len)
                         : EVP_DecryptFinal_ex(e->cipher_ctx, tail, &tail_len);
  const bool finished = ok == 1 && tail_len >= 0;
  if (finished) {
    memcpy(out, tail, static_cast<size_t>(tail_len));
    *out_len = static_cast<size_t>(tail_len);
  }
  OPENSSL_cleanse(tail, sizeof(tail));
  if (!finished) {
    zyb_error(encrypt ? "EVP_EncryptFinal_ex failed" : "EVP_DecryptFinal_ex failed");
    ERR_clear_error();
    return ZYB_ERR_FAILED;
  }
  if (!encrypt) return 0;
  // An encryption record carries its transport blob; a decryption record has none to hand out.
  if (e->transport_blob_len == 0) {
    zyb_error("no encryption was started on this slot");
    return ZYB_ERR_FAILED;
  }
  const size_t len = ZYB_ENC_IV_LEN + e->transport_blob_len;
  zyb_buffer key(static_cast<unsigned char *>(zyb_mem_alloc(len)));
  if (!key) {
    zyb_error("Malloc error");
    return ZYB_ERR_MEMORY;
  }
  memcpy(key.get(), e->iv, ZYB_ENC_IV_LEN);
  memcpy(key.get() + ZYB_ENC_IV_LEN, e->transport_blob, e->transport_blob_len);
  *enc_key = key.release();
  *enc_key_len = len;
  return 0;
}

// The final of either direction (finish_direction); whatever happened after the parse, the slot's
// record is reset and a "pkcs11" slot logged out when ZYB_FLAG_P11_LOGOUT is set (on `engine`, the
// slot's engine when the call selected it: the init of a one-shot encryption or decryption).
int run_final(const zyb_wchar_t *container_id, unsigned char *out, size_t *out_len, unsigned char **enc_key,
              size_t *enc_key_len, bool encrypt, ENGINE *engine) {
  if (container_id == nullptr || out == nullptr || out_len == nullptr ||
      (encrypt && (enc_key == nullptr || enc_key_len == nullptr))) {
    zyb_error("bad params");
    return ZYB_ERR_PARAM;
  }
  zyb_container_ctx ctx;
  if (int result = check_container_name_w(container_id, &ctx, nullptr)) return result;
  const int result = finish_direction(&ctx, out, out_len, enc_key, enc_key_len, encrypt);
  e_context *e = nullptr;
  zyb_e_context(&ctx, &e, 1);
  zyb_logout_if_asked(container_id, &ctx, engine);
  return result;
}

// The steps of make_enc_create: the recipient's key, the key transport with the own key pair or
// an ephemeral one, the data cipher and the wrapped session key. 0 or ZYB_ERR_FAILED.
int enc_create_steps(ENGINE *engine, EVP_PKEY *own_key, X509 *recipient_cert, e_context *e) {
  if (int result = take_peer_key(recipient_cert, e, "X509_get_pubkey failed ")) return result;
  e->pkey_ctx = EVP_PKEY_CTX_new(e->peer_key, engine);
  if (e->pkey_ctx == nullptr) {
    zyb_error("EVP_PKEY_CTX_new failed");
    return ZYB_ERR_FAILED;
  }
  if (EVP_PKEY_encrypt_init(e->pkey_ctx) != 1) {
    zyb_error("EVP_PKEY_encrypt_init failed");
    return ZYB_ERR_FAILED;
  }
  // With the recipient's parameter set the sender's own key pair derives the key-encryption key;
  // otherwise the engine makes an ephemeral pair on the recipient's set.
  const int cmp = EVP_PKEY_parameters_eq(e->peer_key, own_key);
  if (cmp < 0) {
    zyb_error("EVP_PKEY_cmp_parameters failed");
    return ZYB_ERR_FAILED;
  }
  if (cmp == 1) {
    zyb_debug("OIDs are equal. Use our key");
    if (EVP_PKEY_derive_set_peer(e->pkey_ctx, own_key) != 1) {
      zyb_error("EVP_PKEY_derive_set_peer failed");
      return ZYB_ERR_FAILED;
    }
  } else {
    zyb_debug("OIDs are NOT equal. Ephemeral key pair will be generated");
  }
  if (EVP_PKEY_CTX_ctrl(e->pkey_ctx, -1, EVP_PKEY_OP_ENCRYPT, EVP_PKEY_CTRL_PEER_KEY, kPeerKeyNotTls, nullptr) <= 0) {
    zyb_error("EVP_PKEY_CTX_ctrl failed");
    return ZYB_ERR_FAILED;
  }
  if (int result = start_cipher(engine, e, true)) return result;
  // The engine wraps the session key that the cipher control drew into the context.
  e->transport_blob_len = sizeof(e->transport_blob);
  if (EVP_PKEY_encrypt(e->pkey_ctx, e->transport_blob, &e->transport_blob_len, nullptr, 0) != 1 ||
      e->transport_blob_len > sizeof(e->transport_blob)) {
    zyb_error("EVP_PKEY_encrypt failed");
    e->transport_blob_len = 0;
    return ZYB_ERR_FAILED;
  }
  zyb_debug("transport blob length: %zu", e->transport_blob_len);
  return 0;
}

// The steps of make_dec_create: the IV and the certificate's key, the key transport on the own
// private key, the unwrapped session key and the data cipher. 0 or ZYB_ERR_FAILED.
int dec_create_steps(ENGINE *engine, EVP_PKEY *own_key, X509 *cert, e_context *e, const unsigned char *enc_key,
                     uint32_t enc_key_len) {
  if (enc_key_len <= ZYB_ENC_IV_LEN) {
    zyb_error("enc_key data is too short");
    return ZYB_ERR_FAILED;
  }
  memcpy(e->iv, enc_key, ZYB_ENC_IV_LEN);
  // The certificate's key takes no part in the unwrap.
  if (int result = take_peer_key(cert, e, "X509_get_pubkey failed")) return result;
  e->pkey_ctx = EVP_PKEY_CTX_new(own_key, engine);
  if (e->pkey_ctx == nullptr) {
    zyb_error("EVP_PKEY_CTX_new failed");
    return ZYB_ERR_FAILED;
  }
  if (EVP_PKEY_decrypt_init(e->pkey_ctx) != 1) {
    zyb_error("EVP_PKEY_decrypt_init failed");
    return ZYB_ERR_FAILED;
  }
  if (EVP_PKEY_CTX_ctrl(e->pkey_ctx, -1, EVP_PKEY_OP_DECRYPT, EVP_PKEY_CTRL_PEER_KEY, kPeerKeyNotTls, nullptr) <= 0) {
    zyb_error("EVP_PKEY_CTX_ctrl failed");
    return ZYB_ERR_FAILED;
  }
  // The engine unwraps the session key into the key-transport context; nothing is written out.
  zyb_debug("transport blob length: %u", static_cast<unsigned>(enc_key_len - ZYB_ENC_IV_LEN));
  if (EVP_PKEY_decrypt(e->pkey_ctx, nullptr, nullptr, enc_key + ZYB_ENC_IV_LEN, enc_key_len - ZYB_ENC_IV_LEN) != 1) {
    zyb_error("EVP_PKEY_decrypt failed");
    return ZYB_ERR_FAILED;
  }
  return start_cipher(engine, e, false);
}

// Parses the container with the PIN, selects the slot's engine (*engine) and starts the encryption
// for the recipient in the slot's record (an empty record after a failed start).
int start_encryption(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, X509 *recipient_cert,
                     zyb_container_ctx *ctx, ENGINE **engine_out) {
  ENGINE *&engine = *engine_out;
  if (int result = zyb_open_container(container_id, pin, ctx, &engine)) return result;
  platform::pkey_ptr key;
  if (int result = own_key(engine, *ctx, &key)) return result;
  e_context *e = nullptr;
  if (int result = zyb_e_context(ctx, &e, 1)) return result;
  const int result = make_enc_create(engine, key.get(), recipient_cert, e);
  // A failed start leaves the slot an empty record.
  if (result != 0) zyb_e_context(ctx, &e, 1);
  return result;
}

// Parses the container with the PIN, selects the slot's engine (*engine) and starts the decryption
// of enc_key in the slot's record (no record after a failed start).
int start_decryption(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, X509 *cert, const unsigned char *enc_key,
                     uint32_t enc_key_len, zyb_container_ctx *ctx, ENGINE **engine_out) {
  ENGINE *&engine = *engine_out;
  if (int result = zyb_open_container(container_id, pin, ctx, &engine)) return result;
  e_context *e = nullptr;
  if (int result = zyb_e_context(ctx, &e, 1)) return result;
  // The key outlives the release of the record below.
  platform::pkey_ptr key;
  const int result = [&] {
    if (int found = own_key(engine, *ctx, &key)) return found;
    const int made = make_dec_create(engine, key.get(), cert, e, enc_key, enc_key_len);
    if (made != 0) zyb_error("make_dec_create error ");
    return made;
  }();
  if (result != 0) zyb_e_context_free(&e);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Slot records

namespace {

// Releases a cipher record: the cipher's cleanup ends the token operation and forgets its copy of
// the session key, the key-transport context forgets its own with it, and the record is wiped.
// `owned`: the record was a slot entry's (its line says the entry lets it go).
void release_e_context(e_context *record, bool owned) {
  zyb_debug("func: zyb_e_context_free");
  EVP_CIPHER_CTX_free(record->cipher_ctx);
  EVP_PKEY_CTX_free(record->pkey_ctx);
  EVP_PKEY_free(record->peer_key);
  if (owned) zyb_debug("cached cipher context found in cached crypto slots. set to NULL");
  OPENSSL_cleanse(record, sizeof(*record));
  zyb_mem_free(record);
  zyb_debug("zyb_e_context_free result NULL");
}

// The deleter of the record's handle in its slot entry.
void release_owned_e_context(e_context *record) { release_e_context(record, true); }

}  // namespace

int zyb_e_context(const zyb_container_ctx *ctx, e_context **out, int do_init) {
  zyb_debug("func: zyb_e_context, do_init: %d", do_init);
  return zyb_slot_record(ctx, &zyb_crypto_slot::e_context, release_owned_e_context, do_init, out,
                         {"found cached crypto slot %s at ", "releazing encrypt context before initializing",
                          "Malloc e_context", "zyb_e_context result [%d]"});
}

void zyb_e_context_free(e_context **e) {
  if (e == nullptr || *e == nullptr) {
    zyb_debug("func: zyb_e_context_free");
    zyb_debug("nothing to free");
    return;
  }
  e_context *record = *e;
  *e = nullptr;
  bool owned = false;
  for (int i = 0; i < zyb_crypto_slots_count; ++i) {
    if (zyb_crypto_slots[i].e_context.get() != record) continue;
    zyb_crypto_slots[i].e_context.release();
    owned = true;
  }
  release_e_context(record, owned);
}

// ---------------------------------------------------------------------------------------------
// Encryption

int make_enc_create(ENGINE *engine, EVP_PKEY *own_key, X509 *recipient_cert, e_context *e) {
  return zyb_traced("make_enc_create", [&] {
    const int result = enc_create_steps(engine, own_key, recipient_cert, e);
    if (result != 0) ERR_clear_error();
    return result;
  });
}

namespace {

// The work of zyb_encrypt_init; *engine: the slot's engine it selected (NULL when none was).
int encrypt_init(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, X509 *recipient_cert, ENGINE **engine) {
  if (container_id == nullptr || pin == nullptr || recipient_cert == nullptr) {
    zyb_error("bad param");
    return ZYB_ERR_PARAM;
  }
  zyb_container_ctx ctx;
  const int result = start_encryption(container_id, pin, recipient_cert, &ctx, engine);
  // No final will end a failed start: its login ends here.
  if (result != 0) zyb_logout_if_asked(container_id, &ctx, *engine);
  return result;
}

}  // namespace

int zyb_encrypt_init(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, X509 *recipient_cert) {
  return zyb_entry<zyb_on_token_loss::repeat>("zyb_encrypt_init", [&] {
    ENGINE *engine = nullptr;
    return encrypt_init(container_id, pin, recipient_cert, &engine);
  });
}

int zyb_encrypt_update(const zyb_wchar_t *container_id, const unsigned char *in, size_t in_len, unsigned char *out,
                       size_t *out_len) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_encrypt_update",
                                              [&] { return run_update(container_id, in, in_len, out, out_len, true); });
}

int zyb_encrypt_final(const zyb_wchar_t *container_id, unsigned char *out, size_t *out_len, unsigned char **enc_key,
                      size_t *enc_key_len) {
  return zyb_entry<zyb_on_token_loss::report>(
      "zyb_encrypt_final", [&] { return run_final(container_id, out, out_len, enc_key, enc_key_len, true, nullptr); });
}

int zyb_encrypt(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, X509 *recipient_cert,
                const unsigned char *data, size_t data_len, unsigned char *out, size_t *out_len,
                unsigned char **enc_key, size_t *enc_key_len) {
  return zyb_entry<zyb_on_token_loss::repeat>("zyb_encrypt", [&] {
    if (container_id == nullptr || pin == nullptr || recipient_cert == nullptr || data == nullptr || out == nullptr ||
        out_len == nullptr || enc_key == nullptr || enc_key_len == nullptr || data_len > kMaxDataLen) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    // The steps of zyb_encrypt_init, _update and _final, with their lines; the final logs out on
    // the engine the init selected. A failed init has logged the slot out itself.
    ENGINE *engine = nullptr;
    if (int result =
            zyb_traced("zyb_encrypt_init", [&] { return encrypt_init(container_id, pin, recipient_cert, &engine); }))
      return result;
    if (int result = zyb_traced("zyb_encrypt_update",
                                [&] { return run_update(container_id, data, data_len, out, out_len, true); })) {
      // The final still ends the slot's record (the cipher and its session key go with it) and
      // logs the slot out when asked: a login left behind would let the next operation on the
      // slot run without its PIN being checked.
      unsigned char scratch[EVP_MAX_BLOCK_LENGTH];
      size_t tail = 0;
      unsigned char *no_key = nullptr;
      size_t no_key_len = 0;
      zyb_traced("zyb_encrypt_final",
                 [&] { return run_final(container_id, scratch, &tail, &no_key, &no_key_len, true, engine); });
      OPENSSL_cleanse(scratch, sizeof(scratch));
      zyb_mem_free(no_key);
      return result;
    }
    size_t tail = 0;
    if (int result = zyb_traced("zyb_encrypt_final", [&] {
          return run_final(container_id, out + *out_len, &tail, enc_key, enc_key_len, true, engine);
        }))
      return result;
    *out_len += tail;
    return 0;
  });
}

// ---------------------------------------------------------------------------------------------
// Decryption

int make_dec_create(ENGINE *engine, EVP_PKEY *own_key, X509 *cert, e_context *e, const unsigned char *enc_key,
                    uint32_t enc_key_len) {
  return zyb_traced("make_dec_create", [&] {
    const int result = dec_create_steps(engine, own_key, cert, e, enc_key, enc_key_len);
    if (result != 0) ERR_clear_error();
    return result;
  });
}

namespace {

// The work of zyb_decrypt_init; *engine: the slot's engine it selected (NULL when none was).
int decrypt_init(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, X509 *cert, const unsigned char *enc_key,
                 uint32_t enc_key_len, ENGINE **engine) {
  if (container_id == nullptr || pin == nullptr || cert == nullptr || enc_key == nullptr) {
    zyb_error("bad param");
    return ZYB_ERR_PARAM;
  }
  zyb_container_ctx ctx;
  const int result = start_decryption(container_id, pin, cert, enc_key, enc_key_len, &ctx, engine);
  // No final will end a failed start: its login ends here.
  if (result != 0) zyb_logout_if_asked(container_id, &ctx, *engine);
  return result;
}

}  // namespace

int zyb_decrypt_init(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, X509 *cert, const unsigned char *enc_key,
                     uint32_t enc_key_len) {
  return zyb_entry<zyb_on_token_loss::repeat>("zyb_decrypt_init", [&] {
    ENGINE *engine = nullptr;
    return decrypt_init(container_id, pin, cert, enc_key, enc_key_len, &engine);
  });
}

int zyb_decrypt_update(const zyb_wchar_t *container_id, const unsigned char *in, size_t in_len, unsigned char *out,
                       size_t *out_len) {
  return zyb_entry<zyb_on_token_loss::report>(
      "zyb_decrypt_update", [&] { return run_update(container_id, in, in_len, out, out_len, false); });
}

int zyb_decrypt_final(const zyb_wchar_t *container_id, unsigned char *out, size_t *out_len) {
  return zyb_entry<zyb_on_token_loss::report>(
      "zyb_decrypt_final", [&] { return run_final(container_id, out, out_len, nullptr, nullptr, false, nullptr); });
}

int zyb_decrypt(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, X509 *cert, const unsigned char *enc_data,
                size_t enc_data_len, const unsigned char *enc_key, size_t enc_key_len, unsigned char *out,
                size_t *dec_data_len) {
  return zyb_entry<zyb_on_token_loss::repeat>("zyb_decrypt", [&] {
    if (container_id == nullptr || pin == nullptr || cert == nullptr || enc_data == nullptr || enc_key == nullptr ||
        out == nullptr || dec_data_len == nullptr || enc_data_len > kMaxDataLen || enc_key_len > UINT32_MAX) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    // The steps of zyb_decrypt_init, _update and _final, with their lines; the final logs out on
    // the engine the init selected.
    ENGINE *engine = nullptr;
    if (int result = zyb_traced("zyb_decrypt_init", [&] {
          return decrypt_init(container_id, pin, cert, enc_key, static_cast<uint32_t>(enc_key_len), &engine);
        })) {
      // The init has logged the slot out.
      zyb_error("zyb_decrypt_init failed");
      return result;
    }
    size_t written = 0;
    size_t tail = 0;
    if (int result = zyb_traced("zyb_decrypt_update", [&] {
          return run_update(container_id, enc_data, enc_data_len, out, &written, false);
        })) {
      // The final still ends the slot's record (and logs the slot out when asked).
      zyb_error("zyb_decrypt_update failed");
      unsigned char scratch[EVP_MAX_BLOCK_LENGTH];
      zyb_traced("zyb_decrypt_final",
                 [&] { return run_final(container_id, scratch, &tail, nullptr, nullptr, false, engine); });
      OPENSSL_cleanse(scratch, sizeof(scratch));
      return result;
    }
    *dec_data_len = written;
    if (int result = zyb_traced("zyb_decrypt_final", [&] {
          return run_final(container_id, out + written, &tail, nullptr, nullptr, false, engine);
        })) {
      zyb_error("zyb_decrypt_final failed");
      return result;
    }
    zyb_debug("dec_data_len: %d", static_cast<int>(written));
    *dec_data_len += tail;
    return 0;
  });
}
