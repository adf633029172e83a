// Key pairs behind a container id: generation under the container's key id, renaming of a token
// key id, deletion of a key pair (on a token together with its certificate). The changes go
// through the key store of the crypto slot's engine; a renaming also looks at the token's objects
// itself, to tell its own objects from another application's.
#include "zyb_keys.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "zyb_slots.h"
#include "zyb_store.h"
#include "zyb_store_lookup.h"
#include "zyb_token_lock.h"

namespace {

const KSTORE_ITEM kEndItem = {0, nullptr, 0, nullptr};

// True when a public key, a private key or a certificate of the store has the key id. Each
// object found is freed at once.
bool key_id_in_use(KSTORE *store, const char *key_id) {
  if (EVP_PKEY *pub = get_pub_key_by_id(store, key_id)) {
    EVP_PKEY_free(pub);
    return true;
  }
  if (EVP_PKEY *priv = get_priv_key_by_id(store, key_id)) {
    EVP_PKEY_free(priv);
    return true;
  }
  if (X509 *cert = find_cert_in_store_by_id(store, key_id)) {
    X509_free(cert);
    return true;
  }
  return false;
}

// True when this process sees the private objects of the container's token: its user is logged
// in (the PIN given now or earlier was accepted), or the token needs no login. Without that, a
// rename or delete would find the certificate and the public key but not the private key, and
// would split the pair or leave the private key behind while reporting success.
bool token_private_objects_visible(const zyb_container_ctx &ctx) {
  const zyb_crypto_slot *entry = zyb_find_crypto_slot(&ctx);
  if (entry == nullptr || entry->library == nullptr || entry->library->funcs == nullptr) return false;
  CK_FUNCTION_LIST *f = entry->library->funcs;
  CK_TOKEN_INFO token;
  if (f->C_GetTokenInfo(entry->slot, &token) == CKR_OK && (token.flags & CKF_LOGIN_REQUIRED) == 0) return true;
  // The login holds for every session of the process; the engine's own session keeps it open.
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  if (f->C_OpenSession(entry->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return false;
  CK_SESSION_INFO info;
  const bool user = f->C_GetSessionInfo(session, &info) == CKR_OK &&
                    (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
  f->C_CloseSession(session);
  return user;
}

// Result of check_token_login (never handed to a caller) for a login that the slot's entry counted
// on and that the token no longer holds: the token was taken out and put back, or swapped, without
// a slot event. The PIN was not tried, and nothing has changed yet.
const int kLoginGone = -160;

// Renaming and deleting reach a token's private key only when it is visible (see above).
int check_token_login(const zyb_container_ctx &ctx) {
  if (ctx.type != ZYB_CRYPTO_PKCS11 || token_private_objects_visible(ctx)) return 0;
  const zyb_crypto_slot *entry = zyb_find_crypto_slot(&ctx);
  if (entry != nullptr && entry->logged_in) {
    zyb_error("the token no longer holds the login of its slot");
    return kLoginGone;
  }
  zyb_error("token is not logged in: its private keys cannot be reached");
  return ZYB_ERR_PIN_INCORRECT;
}

// Runs the work of a renaming or a deletion (`attempt`: parse, select, change, logout) and, when
// it found the login of its slot gone before it changed anything, takes the path of a lost token:
// the slot's entry is dropped and the work made once more, on a new engine that logs in with the
// call's PIN; the token then accepts the PIN or refuses it (ZYB_ERR_PIN_INCORRECT).
template <typename Attempt>
int redo_when_login_gone(const zyb_wchar_t *container_id, Attempt attempt) {
  int result = attempt();
  if (result != kLoginGone) return result;
  zyb_container_ctx ctx;
  if (check_container_name_w(container_id, &ctx, nullptr) != 0) return ZYB_ERR_PIN_INCORRECT;
  if (zyb_drop_token_entry(&ctx)) {
    zyb_info("the operation is made once more on a new engine");
    result = attempt();
    if (result != kLoginGone) return result;
  }
  zyb_error("token is not logged in: its private keys cannot be reached");
  // The next selection with a PIN logs in again.
  if (zyb_crypto_slot *entry = zyb_find_crypto_slot(&ctx)) entry->logged_in = 0;
  return ZYB_ERR_PIN_INCORRECT;
}

// A new key id that a container id could never name again (it holds the separator), that does
// not fit a container's key id, or that is empty (the token engine cannot find a key by an empty
// key id, so the pair could not be used any more) is refused before anything changes.
int check_new_key_id(const char *new_key_id) {
  if (new_key_id[0] == '\0') {
    zyb_error("new key id is empty");
    return ZYB_ERR_PARAM;
  }
  if (strlen(new_key_id) > ZYB_KEY_ID_MAX) {
    zyb_error("new key id is longer than %d bytes", ZYB_KEY_ID_MAX);
    return ZYB_ERR_PARAM;
  }
  if (strchr(new_key_id, '/') != nullptr) {
    zyb_error("new key id must not contain '/'");
    return ZYB_ERR_PARAM;
  }
  return 0;
}

// The renaming steps, in the order they are made.
struct rename_step {
  int (*modify)(KSTORE *, const KSTORE_ITEM[], const KSTORE_ITEM[], const KSTORE_ITEM[], const KSTORE_ITEM[],
                const KSTORE_ITEM[]);
  const char *error;
};
const rename_step kRenameSteps[] = {
    {KSTORE_modify_certificate, "STORE_modify_certificate error"},
    {KSTORE_modify_public_key, "STORE_modify_public_key error"},
    {KSTORE_modify_private_key, "STORE_modify_private_key error"},
};
const size_t kRenameStepCount = sizeof(kRenameSteps) / sizeof(kRenameSteps[0]);

// Gives every certificate, public key and private key of old_id the key id new_id, step by step;
// the first refused step stops (objects changed before it, and those of that step changed in
// part, keep new_id: the caller gives them their key id back).
int rename_in_store(KSTORE *store, char *old_id, char *new_id) {
  const KSTORE_ITEM old_item[2] = {{KSTORE_ATTR_KEYID, old_id, strlen(old_id), nullptr}, kEndItem};
  const KSTORE_ITEM new_item[2] = {{KSTORE_ATTR_KEYID, new_id, strlen(new_id), nullptr}, kEndItem};
  for (size_t step = 0; step < kRenameStepCount; ++step) {
    if (kRenameSteps[step].modify(store, old_item, nullptr, new_item, nullptr, nullptr) != 1) {
      zyb_error("%s", kRenameSteps[step].error);
      return ZYB_ERR_FAILED;
    }
  }
  return ZYB_OK;
}

// The certificates, public keys and private keys of a token by key id, through a session of the
// process's own on the slot's library (the login of the slot's engine holds for every session of
// the process). A renaming notes the handles of the objects it is about to change, so that it can
// give exactly those their key id back: objects of another application that took the new key id
// at the same time are never touched.
class token_key_objects {
 public:
  explicit token_key_objects(const zyb_container_ctx &ctx) {
    const zyb_crypto_slot *entry = zyb_find_crypto_slot(&ctx);
    if (entry == nullptr || entry->library == nullptr || entry->library->funcs == nullptr) return;
    f_ = entry->library->funcs;
    if (f_->C_OpenSession(entry->slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_) != CKR_OK)
      session_ = CK_INVALID_HANDLE;
  }
  ~token_key_objects() {
    if (session_ != CK_INVALID_HANDLE) f_->C_CloseSession(session_);
  }
  token_key_objects(const token_key_objects &) = delete;
  token_key_objects &operator=(const token_key_objects &) = delete;

  // The handles of the objects with the key id; false when the token cannot be searched.
  bool find(const char *id, std::vector<CK_OBJECT_HANDLE> *out) const {
    out->clear();
    if (session_ == CK_INVALID_HANDLE) return false;
    for (CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
      // The search of the engine's renaming: class and key id.
      CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, const_cast<char *>(id), strlen(id)}};
      if (f_->C_FindObjectsInit(session_, search, 2) != CKR_OK) return false;
      CK_OBJECT_HANDLE batch[32];
      CK_ULONG count = 0;
      bool ok = true;
      while ((ok = f_->C_FindObjects(session_, batch, 32, &count) == CKR_OK) && count > 0)
        out->insert(out->end(), batch, batch + count);
      f_->C_FindObjectsFinal(session_);
      if (!ok) return false;
    }
    return true;
  }

  // The objects with the key id are exactly `own`: every one of them holds it and no other object
  // does. false also when the token cannot be searched.
  bool exactly(const char *id, std::vector<CK_OBJECT_HANDLE> own) const {
    std::vector<CK_OBJECT_HANDLE> found;
    if (!find(id, &found)) return false;
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    return found == own;
  }

  // What an object is, for the log.
  const char *kind(CK_OBJECT_HANDLE h) const {
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE read = {CKA_CLASS, &cls, sizeof(cls)};
    if (f_ == nullptr || f_->C_GetAttributeValue(session_, h, &read, 1) != CKR_OK) return "object";
    return cls == CKO_CERTIFICATE   ? "certificate"
           : cls == CKO_PUBLIC_KEY  ? "public key"
           : cls == CKO_PRIVATE_KEY ? "private key"
                                    : "object";
  }

  // Gives each of `own` that still has the key id `from` the key id `to` again: the objects that
  // another process gave another key id meanwhile are no longer the caller's and stay as they
  // are. True when none of `own` is left with `from`; each one left behind (its change refused,
  // or its key id unreadable) is named in the log.
  bool give_back(const std::vector<CK_OBJECT_HANDLE> &own, const char *from, const char *to) const {
    bool all = true;
    for (CK_OBJECT_HANDLE h : own) {
      char id[ZYB_KEY_ID_MAX + 1];
      CK_ATTRIBUTE read = {CKA_ID, id, sizeof(id)};
      CK_RV rv = f_ == nullptr ? CKR_GENERAL_ERROR : f_->C_GetAttributeValue(session_, h, &read, 1);
      if (rv == CKR_OBJECT_HANDLE_INVALID) continue;  // gone: nothing of it to give back
      if (rv == CKR_OK) {
        if (read.ulValueLen != strlen(from) || memcmp(id, from, read.ulValueLen) != 0) continue;
        CK_ATTRIBUTE change = {CKA_ID, const_cast<char *>(to), strlen(to)};
        rv = f_->C_SetAttributeValue(session_, h, &change, 1);
        if (rv == CKR_OK) continue;
        zyb_error("C_SetAttributeValue failed while restoring key id '%s': %s", to, ckr_name(rv));
      } else {
        zyb_error("C_GetAttributeValue failed while restoring key id '%s': %s", to, ckr_name(rv));
      }
      zyb_error("the %s (object %lu) may be left under key id '%s' instead of '%s'", kind(h),
                static_cast<unsigned long>(h), from, to);
      all = false;
    }
    return all;
  }

 private:
  CK_FUNCTION_LIST *f_ = nullptr;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

// Gives the objects of the container's key id (their handles in `own`, noted just before) the key
// id new_id, and checks the outcome: exactly the renamed objects hold new_id. Software other than
// this library takes no lock and may change key ids between the calls: then, or when a step is
// refused, each of `own` that holds new_id gets its old key id back, so that a pair is neither
// split over two key ids nor shares one with another pair. ZYB_ERR_FAILED when the outcome is not
// a complete renaming, also when the undo is refused (the objects left behind are named).
int rename_owned_objects(KSTORE *store, zyb_container_ctx &ctx, char *new_id, const token_key_objects &token,
                         const std::vector<CK_OBJECT_HANDLE> &own) {
  int result = rename_in_store(store, ctx.key_id, new_id);
  if (result == ZYB_OK && !token.exactly(new_id, own)) {
    zyb_error("Key id '%s' was not given to exactly the objects of key id '%s': another application changed them",
              new_id, ctx.key_id);
    result = ZYB_ERR_FAILED;
  }
  if (result != ZYB_OK && !token.give_back(own, new_id, ctx.key_id))
    zyb_error("the objects of key id '%s' could not all get it back", ctx.key_id);
  return result;
}

// Renames the objects of the container's key id after the checks that keep the token as it was:
// the private keys reachable, the old key id in use, the new one free. The library's processes
// make the checks and the change one at a time on a token (zyb_token_id_lock).
int rename_key(KSTORE *store, zyb_container_ctx &ctx, char *new_id) {
  if (int login = check_token_login(ctx)) return login;
  zyb_token_id_lock lock;
  if (int locked = lock.take(ctx)) return locked;
  if (!key_id_in_use(store, ctx.key_id)) {
    zyb_error("Container '%s' not found", ctx.container_id);
    return ZYB_ERR_CONTAINER_NOT_FOUND;
  }
  if (key_id_in_use(store, new_id)) {
    // Two pairs under one key id would make signing pick either of them.
    zyb_error("Key id '%s' is already used", new_id);
    return ZYB_ERR_FAILED;
  }
  const token_key_objects token(ctx);
  std::vector<CK_OBJECT_HANDLE> own;
  if (!token.find(ctx.key_id, &own)) {
    zyb_error("the objects of key id '%s' cannot be searched", ctx.key_id);
    return ZYB_ERR_FAILED;
  }
  return rename_owned_objects(store, ctx, new_id, token, own);
}

// Generates the container's key pair. On a token the library's processes generate and rename one
// at a time (zyb_token_id_lock), so that none of them takes a key id that another one's check
// found free. A refused generation after which the key id holds objects it did not hold before
// (the engine could not take its new pair back) names them in the log.
int generate_key(KSTORE *store, zyb_container_ctx &ctx) {
  zyb_token_id_lock lock;
  std::vector<CK_OBJECT_HANDLE> before;
  std::unique_ptr<token_key_objects> token;
  if (ctx.type == ZYB_CRYPTO_PKCS11) {
    if (int locked = lock.take(ctx)) return locked;
    token.reset(new token_key_objects(ctx));
    token->find(ctx.key_id, &before);
  }
  const platform::pkey_ptr key(make_new_key_pair(store, ctx.key_id));
  if (key) return ZYB_OK;
  zyb_error("make_new_key_pair error");
  std::vector<CK_OBJECT_HANDLE> after;
  if (token && token->find(ctx.key_id, &after)) {
    for (CK_OBJECT_HANDLE h : after)
      if (std::find(before.begin(), before.end(), h) == before.end())
        zyb_error("after the refused generation key id '%s' holds the %s (object %lu), which it did not hold before",
                  ctx.key_id, token->kind(h), static_cast<unsigned long>(h));
  }
  return ZYB_ERR_FAILED;
}

// The delete steps of a token container; a CSP container deletes its private key only.
struct delete_step {
  int (*remove)(KSTORE *, const KSTORE_ITEM[], const KSTORE_ITEM[]);
  const char *error;
};
const delete_step kDeleteCertificate = {KSTORE_delete_certificate, "STORE_delete_certificate error: %d\n"};
const delete_step kDeletePrivateKey = {KSTORE_delete_private_key, "STORE_delete_private_key error: %d\n"};
const delete_step kDeletePublicKey = {KSTORE_delete_public_key, "STORE_delete_public_key error: %d\n"};

int delete_in_store(KSTORE *store, zyb_container_ctx &ctx) {
  if (int login = check_token_login(ctx)) return login;
  if (!key_id_in_use(store, ctx.key_id)) {
    zyb_error("Container '%s' not found", ctx.container_id);
    return ZYB_ERR_CONTAINER_NOT_FOUND;
  }
  size_t key_id_len = strlen(ctx.key_id);
  const KSTORE_ITEM attrs[1] = {kEndItem};
  const KSTORE_ITEM params[2] = {{KSTORE_PARAM_KEY_ID, ctx.key_id, key_id_len, &key_id_len}, kEndItem};
  const delete_step token_steps[] = {kDeleteCertificate, kDeletePrivateKey, kDeletePublicKey};
  const delete_step *steps = ctx.type == ZYB_CRYPTO_PKCS11 ? token_steps : &kDeletePrivateKey;
  const size_t count = ctx.type == ZYB_CRYPTO_PKCS11 ? 3 : 1;
  for (size_t i = 0; i < count; ++i) {
    int rc = steps[i].remove(store, attrs, params);
    if (rc != 1) {
      zyb_error(steps[i].error, rc);
      return ZYB_ERR_FAILED;
    }
  }
  return ZYB_OK;
}

// The frame of an export on a key container: its entry and result lines, the argument check and
// the work on the store of the container's slot.
template <typename Work>
int key_operation(const char *func, const zyb_wchar_t *container_id, const zyb_wchar_t *pin, Work work) {
  return zyb_entry<zyb_on_token_loss::report>(func, [&] {
    if (container_id == nullptr || pin == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    return redo_when_login_gone(container_id, [&] { return zyb_with_pin_store(container_id, pin, work); });
  });
}

}  // namespace

EVP_PKEY *make_new_key_pair(KSTORE *store, const char *key_id) {
  zyb_debug("func: make_new_key_pair");
  if (store == nullptr || key_id == nullptr) {
    zyb_error("Bad input");
    zyb_debug("make_new_key_pair result [%d]", ZYB_ERR_PARAM);
    return nullptr;
  }
  char *id = const_cast<char *>(key_id);
  const size_t len = strlen(key_id);
  const KSTORE_ITEM attrs[2] = {{KSTORE_ATTR_FRIENDLYNAME, id, len, nullptr}, kEndItem};
  const KSTORE_ITEM params[2] = {{KSTORE_PARAM_KEY_ID, id, len, nullptr}, kEndItem};
  EVP_PKEY *key = KSTORE_generate_key(store, attrs, params);
  if (key == nullptr) {
    zyb_error("STORE_generate_key failed");
    zyb_debug("make_new_key_pair result [%d]", ZYB_ERR_FAILED);
    return nullptr;
  }
  zyb_debug("make_new_key_pair result [generated key handle]");
  return key;
}

int zyb_key_gen(const zyb_wchar_t *container_id, const zyb_wchar_t *pin) {
  return key_operation("zyb_key_gen", container_id, pin, [](KSTORE *store, ENGINE *, zyb_container_ctx &ctx) {
    // The token engine finds a key's objects by their key id and cannot serve an empty one: the
    // pair would be made, unusable, and reported as a failure.
    if (ctx.type == ZYB_CRYPTO_PKCS11 && ctx.key_id[0] == '\0') {
      zyb_error("key id is empty");
      return ZYB_ERR_PARAM;
    }
    return generate_key(store, ctx);
  });
}

int zyb_p11_key_rename(const zyb_wchar_t *container_id, const zyb_wchar_t *new_key_id, const zyb_wchar_t *pin) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_key_rename", [&] {
    if (container_id == nullptr || new_key_id == nullptr || pin == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    zyb_container_ctx ctx;
    if (int result = check_container_name_w(container_id, &ctx, pin)) return result;
    char *narrow_id = nullptr;
    const int converted = zyb_unicode_to_cp1251(new_key_id, &narrow_id);
    const zyb_text new_id(narrow_id);
    if (converted != 0) return converted;
    // A container that is not a token's is refused whatever the new key id is.
    if (ctx.type != ZYB_CRYPTO_PKCS11) {
      zyb_error("operation with container type '%d' not supported", ctx.type);
      return ZYB_ERR_UNSUPPORTED;
    }
    if (int result = check_new_key_id(new_id.get())) return result;
    zyb_init_openssl();
    return redo_when_login_gone(container_id, [&] {
      ENGINE *engine = nullptr;
      if (int result = zyb_engine(&ctx, &engine)) return result;
      platform::kstore_ptr store(zyb_open_store(engine));
      const int result = store ? rename_key(store.get(), ctx, new_id.get()) : ZYB_ERR_FAILED;
      store.reset();
      zyb_logout_if_asked(container_id, &ctx, engine);
      return result;
    });
  });
}

int zyb_key_delete(const zyb_wchar_t *container_id, const zyb_wchar_t *pin) {
  return key_operation("zyb_key_delete", container_id, pin,
                       [](KSTORE *store, ENGINE *, zyb_container_ctx &ctx) { return delete_in_store(store, ctx); });
}
