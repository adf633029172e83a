// Token administration: initialising a token, changing its user or SO PIN and checking the SO PIN.
// The work goes to the slot's PKCS#11 library directly (its function list from the library cache);
// token initialisation also takes the slot engine's session out of the way while it runs.
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "zyb_admin.h"
#include "zyb_slots.h"

namespace {

// Sessions opened here: CKF_RW_SESSION | CKF_SERIAL_SESSION.
const CK_FLAGS kSessionFlags = CKF_RW_SESSION | CKF_SERIAL_SESSION;

// A wide argument converted to code page 1251; a PIN is wiped before it is freed.
class NarrowText {
 public:
  explicit NarrowText(bool secret) : secret_(secret) {}
  ~NarrowText() {
    if (secret_)
      zyb_mem_free_secret(text_);
    else
      zyb_mem_free(text_);
  }
  NarrowText(const NarrowText &) = delete;
  NarrowText &operator=(const NarrowText &) = delete;

  int convert(const zyb_wchar_t *wide) { return zyb_unicode_to_cp1251(wide, &text_); }
  const char *text() const { return text_; }
  size_t size() const { return strlen(text_); }

 private:
  char *text_ = nullptr;
  bool secret_;
};

// Narrow text as the CK_UTF8CHAR bytes of a PKCS#11 call.
CK_UTF8CHAR_PTR p11_text(const char *text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text)); }

CK_SLOT_ID slot_of(const zyb_container_ctx *ctx) { return static_cast<CK_SLOT_ID>(static_cast<uint32_t>(ctx->slot)); }

// The token in the context's slot reports CKF_TOKEN_INITIALIZED clear. Any failure to tell
// (library, token absent) counts as "no": the engine start reports it then.
bool token_is_blank(const zyb_container_ctx *ctx) {
  zyb_pkcs11_lib *library = nullptr;
  if (zyb_load_pkcs11_lib(ctx->record->path, &library) != 0) return false;
  CK_TOKEN_INFO info;
  memset(&info, 0, sizeof(info));
  if (library->funcs->C_GetTokenInfo(slot_of(ctx), &info) != CKR_OK) return false;
  if ((info.flags & CKF_TOKEN_INITIALIZED) != 0) return false;
  zyb_debug("token in slot %d is not initialized", ctx->slot);
  return true;
}

// The process's login on a token ended (C_Logout): the slot's engine must log in again.
void forget_login(const zyb_container_ctx *ctx) {
  zyb_crypto_slot *entry = zyb_find_crypto_slot(ctx);
  if (entry != nullptr && entry->type == ZYB_SLOT_GOSTCARD) entry->logged_in = 0;
}

// Ends the login an administration call made in its session: C_Logout, after which the slot's
// engine must log in again. 0 or the refusal of C_Logout.
int end_own_login(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, const zyb_container_ctx *ctx) {
  CK_RV rv = f->C_Logout(session);
  forget_login(ctx);
  if (rv != CKR_OK) {
    zyb_error("C_Logout failed, rc = 0x%x", static_cast<unsigned>(rv));
    return static_cast<int>(rv);
  }
  return 0;
}

// The token's bounds of a PIN's length (C_GetTokenInfo): 0 when `len` is within them or the
// token does not tell them, else CKR_PIN_LEN_RANGE, the token's own answer to such a PIN.
int check_user_pin_length(CK_FUNCTION_LIST *f, CK_SLOT_ID slot, size_t len) {
  CK_TOKEN_INFO info;
  memset(&info, 0, sizeof(info));
  const CK_RV rv = f->C_GetTokenInfo(slot, &info);
  if (rv != CKR_OK) {
    zyb_debug("C_GetTokenInfo error: %d %s; the user PIN's length is left to the token", static_cast<int>(rv),
              ckr_name(rv));
    return 0;
  }
  const bool too_short = info.ulMinPinLen != CK_UNAVAILABLE_INFORMATION && len < info.ulMinPinLen;
  const bool too_long = info.ulMaxPinLen != CK_UNAVAILABLE_INFORMATION && info.ulMaxPinLen != 0 &&
                        info.ulMaxPinLen >= info.ulMinPinLen && len > info.ulMaxPinLen;
  if (!too_short && !too_long) return 0;
  zyb_error("user PIN of %zu bytes is outside the token's range of %lu to %lu bytes", len,
            static_cast<unsigned long>(info.ulMinPinLen), static_cast<unsigned long>(info.ulMaxPinLen));
  return static_cast<int>(CKR_PIN_LEN_RANGE);
}

// An engine command's result; a failure leaves nothing in OpenSSL's error queue.
int cleared(int rc) {
  if (rc != 1) ERR_clear_error();
  return rc;
}

// Steps 2 to 6 of zyb_p11_init: the slot's engine out of the way, the initialisation, the engine
// back on a fresh session. A token that was never initialised has no session for the engine to
// open, so then the initialisation runs without the engine; likewise when the engine cannot open
// its session.
int init_token_of_slot(const zyb_wchar_t *container_id, zyb_container_ctx *ctx, const NarrowText &label,
                       const NarrowText &so_pin, const NarrowText &user_pin) {
  ENGINE *engine = nullptr;
  bool with_engine = !token_is_blank(ctx);
  if (with_engine) {
    int rc = zyb_engine(ctx, &engine);
    if (rc == ZYB_ERR_PKCS11_LIB) {
      zyb_debug("engine has no session on the token: initializing without it");
      with_engine = false;
    } else if (rc != 0) {
      return rc;
    }
  }
  if (with_engine) {
    zyb_logout_engine(container_id, ctx, engine);
    int rc = cleared(zyb_engine_close_session(engine));
    if (rc != 1) zyb_error("CLOSE_SESSION error:  %d", rc);
  } else if (zyb_find_crypto_slot(ctx) != nullptr) {
    // An engine cached for the slot belongs to the token that was there before.
    zyb_unload_gostcard(ctx->record->path, static_cast<uint32_t>(ctx->slot));
  }

  int result = do_work_p11_init(ctx, label.text(), so_pin.text(), user_pin.text());
  if (result != 0) zyb_error("do_work_p11_init error");

  if (with_engine) {
    CK_FLAGS flags = kSessionFlags;
    int rc = cleared(zyb_engine_open_session(engine, static_cast<long>(slot_of(ctx)), &flags));
    if (rc != 1) zyb_error("OPEN_SESSION error:  %d", rc);
  }
  return result;
}

// The session part of zyb_p11_pin_change and zyb_p11_pin_unlock: the library, a session of its
// own, work(f, session), the session closed.
template <typename Work>
int with_own_session(const zyb_container_ctx *ctx, Work work) {
  zyb_pkcs11_lib *library = nullptr;
  int result = zyb_load_pkcs11_lib(ctx->record->path, &library);
  if (result != 0) {
    zyb_error("load_pkcs11_lib error: %d", result);
    return result;
  }
  CK_FUNCTION_LIST *f = library->funcs;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_RV rv = f->C_OpenSession(slot_of(ctx), kSessionFlags, nullptr, nullptr, &session);
  if (rv != CKR_OK) {
    zyb_error("C_OpenSession failed, rc = 0x%x", static_cast<unsigned>(rv));
    return static_cast<int>(rv);
  }
  result = work(f, session);
  f->C_CloseSession(session);
  return result;
}

// Parses the container, converts the new PIN (or the SO PIN) and refuses what is not a token.
int open_admin_call(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, const zyb_wchar_t *narrow_arg,
                    zyb_container_ctx *ctx, NarrowText *narrow) {
  if (int result = check_container_name_w(container_id, ctx, pin)) return result;
  if (int result = narrow->convert(narrow_arg)) return result;
  if (ctx->type != ZYB_CRYPTO_PKCS11) {
    zyb_error("Operation with container type '%d' not supported", ctx->type);
    return ZYB_ERR_UNSUPPORTED;
  }
  return 0;
}

}  // namespace

int zyb_p11_init(const zyb_wchar_t *container_id, const zyb_wchar_t *label, const zyb_wchar_t *user_pin,
                 const zyb_wchar_t *so_pin) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_p11_init", [&] {
    if (container_id == nullptr || label == nullptr || user_pin == nullptr || so_pin == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    zyb_container_ctx ctx;
    NarrowText narrow_label(false), narrow_so_pin(true), narrow_user_pin(true);
    if (int result = check_container_name_w(container_id, &ctx, nullptr)) return result;
    if (int result = narrow_label.convert(label)) return result;
    if (int result = narrow_so_pin.convert(so_pin)) return result;
    if (int result = narrow_user_pin.convert(user_pin)) return result;
    if (ctx.type != ZYB_CRYPTO_PKCS11) {
      zyb_error("Operation with container type '%d' not supported", ctx.type);
      return ZYB_ERR_UNSUPPORTED;
    }
    // A label the token cannot take is refused before anything on the token changes.
    if (narrow_label.size() > ZYB_TOKEN_LABEL_MAX) {
      zyb_error("token label is too long");
      return ZYB_ERR_PARAM;
    }
    zyb_init_openssl();
    return init_token_of_slot(container_id, &ctx, narrow_label, narrow_so_pin, narrow_user_pin);
  });
}

int do_work_p11_init(const zyb_container_ctx *ctx, const char *label, const char *so_pin, const char *user_pin) {
  return zyb_traced("do_work_p11_init", [&] {
    if (ctx == nullptr || ctx->record == nullptr || label == nullptr || so_pin == nullptr || user_pin == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    zyb_pkcs11_lib *library = nullptr;
    if (int result = zyb_load_pkcs11_lib(ctx->record->path, &library)) {
      zyb_error("zyb_load_pkcs11_lib error: %d", result);
      return result;
    }
    CK_FUNCTION_LIST *f = library->funcs;
    const CK_SLOT_ID slot = slot_of(ctx);

    CK_SLOT_INFO slot_info;
    memset(&slot_info, 0, sizeof(slot_info));
    CK_RV rv = f->C_GetSlotInfo(slot, &slot_info);
    if (rv != CKR_OK) {
      zyb_error("C_GetSlotInfo error: [%d] %s", static_cast<int>(rv), ckr_name(rv));
      return static_cast<int>(rv);
    }
    // The slot description names the PC/SC reader that holds the token.
    const std::string reader_name = zyb_padded_text(slot_info.slotDescription, sizeof(slot_info.slotDescription));
    const size_t label_len = strlen(label);
    if (label_len > ZYB_TOKEN_LABEL_MAX) {
      // Checked before the card is reset: a refused call changes nothing.
      zyb_error("token label is too long");
      return ZYB_ERR_PARAM;
    }
    // C_InitToken wipes the token: a user PIN that the token would refuse afterwards (C_InitPIN)
    // is refused now, so that the call leaves the token as it was.
    if (int pin_rc = check_user_pin_length(f, slot, strlen(user_pin))) return pin_rc;
    if (!reader_name.empty() && zyb_reset_card(reader_name.c_str()) != ZYB_OK) zyb_error("zyb_reset_card error");

    // PKCS#11 labels are blank-padded; the token keeps the first 32 bytes of a longer one.
    CK_UTF8CHAR token_label[ZYB_P11_LABEL_LEN];
    memset(token_label, ' ', sizeof(token_label));
    memcpy(token_label, label, label_len < sizeof(token_label) ? label_len : sizeof(token_label));
    rv = f->C_InitToken(slot, p11_text(so_pin), strlen(so_pin), token_label);
    if (rv != CKR_OK) {
      zyb_error("C_InitToken error: %d %s", static_cast<int>(rv), ckr_name(rv));
      return static_cast<int>(rv);
    }
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    rv = f->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
      zyb_error("C_OpenSession error: %d", static_cast<int>(rv));
      return static_cast<int>(rv);
    }
    const int result = [&] {
      CK_RV login = f->C_Login(session, CKU_SO, p11_text(so_pin), strlen(so_pin));
      if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) {
        zyb_error("C_Login error: %d", static_cast<int>(login));
        return ZYB_ERR_PIN_INCORRECT;
      }
      CK_RV init = f->C_InitPIN(session, p11_text(user_pin), strlen(user_pin));
      if (init != CKR_OK) {
        zyb_error("C_InitPIN error: %d", static_cast<int>(init));
        return static_cast<int>(init);
      }
      return 0;
    }();
    // No login and no session of the initialisation stay behind.
    f->C_Logout(session);
    f->C_CloseSession(session);
    f->C_CloseAllSessions(slot);
    return result;
  });
}

int zyb_p11_pin_change(const zyb_wchar_t *container_id, int pin_type, const zyb_wchar_t *current_pin,
                       const zyb_wchar_t *new_pin) {
  // The entry line carries the call's older name; the result line names the export.
  return zyb_entry<zyb_on_token_loss::report>("zyb_change_pin", "zyb_p11_pin_change", [&] {
    if (container_id == nullptr || current_pin == nullptr || new_pin == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    zyb_init_openssl();
    zyb_container_ctx ctx;
    NarrowText narrow_new_pin(true);
    if (int result = open_admin_call(container_id, current_pin, new_pin, &ctx, &narrow_new_pin)) return result;
    return with_own_session(&ctx, [&](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session) {
      if (pin_type != ZYB_PIN_TYPE_USER && pin_type != ZYB_PIN_TYPE_ADMIN) {
        zyb_error("PIN type [%d] is not supported", pin_type);
        return ZYB_ERR_PIN_TYPE;
      }
      const CK_USER_TYPE user = pin_type == ZYB_PIN_TYPE_USER ? CKU_USER : CKU_SO;
      CK_RV rv = f->C_Login(session, user, p11_text(ctx.pin), strlen(ctx.pin));
      if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        zyb_error("C_Login failed, rc = 0x%x [%s]", static_cast<unsigned>(rv), ckr_name(rv));
        return static_cast<int>(rv);
      }
      // A login made here is never left behind, not even when the change is refused.
      const bool own_login = rv == CKR_OK;
      rv = f->C_SetPIN(session, p11_text(ctx.pin), strlen(ctx.pin), p11_text(narrow_new_pin.text()),
                       narrow_new_pin.size());
      if (rv != CKR_OK) {
        zyb_error("C_SetPIN failed, rc = 0x%x", static_cast<unsigned>(rv));
        if (own_login) {
          f->C_Logout(session);
          forget_login(&ctx);
        }
        return static_cast<int>(rv);
      }
      return end_own_login(f, session, &ctx);
    });
  });
}

int zyb_p11_pin_unlock(const zyb_wchar_t *container_id, const zyb_wchar_t *so_pin) {
  // The entry line carries the name of the PIN change; the result line names the export.
  return zyb_entry<zyb_on_token_loss::report>("zyb_change_pin", "zyb_p11_pin_unlock", [&] {
    zyb_init_openssl();
    if (container_id == nullptr || so_pin == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    zyb_container_ctx ctx;
    NarrowText narrow_so_pin(true);
    if (int result = open_admin_call(container_id, nullptr, so_pin, &ctx, &narrow_so_pin)) return result;
    return with_own_session(&ctx, [&](CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session) {
      CK_RV rv = f->C_Login(session, CKU_SO, p11_text(narrow_so_pin.text()), narrow_so_pin.size());
      if (rv != CKR_OK) {
        zyb_error("C_Login failed, rc = 0x%x", static_cast<unsigned>(rv));
        return ZYB_ERR_PIN_INCORRECT;
      }
      return end_own_login(f, session, &ctx);
    });
  });
}
