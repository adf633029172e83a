// PKCS#11 libraries and crypto slots: the library cache, the crypto-slot cache with one engine
// instance per token slot (gostcard) or CryptoAPI provider (varnock), slot events, engine
// selection and token logout.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/ckr_names.h"
#include "platform/module.h"
#include "platform/pkcs11_gost.h"
#include "zyb_crypt.h"
#include "zyb_hash.h"
#include "zyb_slots.h"

zyb_pkcs11_lib zyb_pkcs11_libs[ZYB_P11_LIBS_MAX];
int zyb_pkcs11_libs_count = 0;
zyb_crypto_slot zyb_crypto_slots[ZYB_CRYPTO_SLOTS_MAX];
int zyb_crypto_slots_count = 0;

namespace {

// Session flags of OPEN_SESSION: CKF_RW_SESSION | CKF_SERIAL_SESSION. The engine reads a CK_FLAGS.
const CK_FLAGS kSessionFlags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
// Every method kind but random numbers.
const unsigned int kEngineMethods = ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND;
const long kEngineLogLevel = 3;

const char kTooManyEvents[] = "Too many events on pkcs11 slot. Typically this is PKCS11 Library error.";

const char *or_null(const char *text) { return text != nullptr ? text : "(null)"; }

// "<log dir>/": the engine appends its file name.
std::string engine_log_dir() { return std::string(zyb_log_dir) + "/"; }

// Copies a blank-padded PKCS#11 text field into out (with a NUL), the blanks cut.
void copy_padded(char *out, size_t out_size, const unsigned char *text, size_t len) {
  snprintf(out, out_size, "%s", zyb_padded_text(text, len).c_str());
}

// Takes the engine out of every OpenSSL method table it may sit in (the defaults included,
// which also gives back the functional references those tables hold).
void unregister_engine(ENGINE *e) {
  ENGINE_unregister_ciphers(e);
  ENGINE_unregister_digests(e);
  ENGINE_unregister_pkey_meths(e);
  ENGINE_unregister_pkey_asn1_meths(e);
  ENGINE_unregister_RSA(e);
  ENGINE_unregister_DSA(e);
  ENGINE_unregister_EC(e);
  ENGINE_unregister_DH(e);
  ENGINE_unregister_RAND(e);
}

// Releases the entry's digest and cipher contexts (they hold functional references to its engine).
void release_slot_contexts(zyb_crypto_slot *entry) {
  if (entry->h_context != nullptr) zyb_h_context_free(&entry->h_context);
  if (entry->e_context != nullptr) zyb_e_context_free(&entry->e_context);
}

// Answer of the library's non-blocking event call; *slot receives the slot reported.
CK_RV poll_event(CK_FUNCTION_LIST *funcs, CK_SLOT_ID *slot) {
  *slot = 0;
  if (funcs->C_WaitForSlotEvent == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return funcs->C_WaitForSlotEvent(CKF_DONT_BLOCK, slot, nullptr);
}

// Reads the pending events of every library in use and drops the token entries of each slot
// reported. 0, ZYB_ERR_PKCS11_LIB (a library that never runs out of events) or a drop's error.
int check_slot_events() {
  std::vector<CK_FUNCTION_LIST *> libraries;
  for (int i = 0; i < zyb_crypto_slots_count; ++i) {
    const zyb_crypto_slot &entry = zyb_crypto_slots[i];
    if (entry.type != ZYB_SLOT_GOSTCARD || entry.library == nullptr) continue;
    bool seen = false;
    for (CK_FUNCTION_LIST *funcs : libraries) seen = seen || funcs == entry.library->funcs;
    if (!seen) libraries.push_back(entry.library->funcs);
  }
  for (CK_FUNCTION_LIST *funcs : libraries) {
    int count = 0;
    CK_SLOT_ID reported = 0;
    for (CK_RV rv = poll_event(funcs, &reported); rv != CKR_NO_EVENT; rv = poll_event(funcs, &reported)) {
      // A library without slot events has nothing to report.
      if (rv == CKR_FUNCTION_NOT_SUPPORTED) break;
      if (rv == CKR_OK) {
        zyb_debug("slot event on pkcs11 slot %lu", static_cast<unsigned long>(reported));
        // Every token entry of that slot id goes, whatever its library.
        for (int i = 0; i < zyb_crypto_slots_count;) {
          const zyb_crypto_slot &entry = zyb_crypto_slots[i];
          if (entry.type == ZYB_SLOT_GOSTCARD && entry.slot == static_cast<uint32_t>(reported)) {
            std::string path = entry.path;
            int before = zyb_crypto_slots_count;
            int result = zyb_unload_gostcard(path.c_str(), entry.slot);
            if (result != 0) return result;
            if (zyb_crypto_slots_count == before) ++i;  // not removed: look further
          } else {
            ++i;
          }
        }
      }
      if (++count > ZYB_SLOT_EVENTS_MAX) {
        zyb_error("%s", kTooManyEvents);
        return ZYB_ERR_PKCS11_LIB;
      }
    }
  }
  return 0;
}

// Discards the pending events of a library before a new slot entry of it. 0 or ZYB_ERR_PKCS11_LIB.
int discard_slot_events(CK_FUNCTION_LIST *funcs) {
  for (int i = 0; i < ZYB_SLOT_EVENTS_MAX; ++i) {
    CK_SLOT_ID reported = 0;
    CK_RV rv = poll_event(funcs, &reported);
    if (rv == CKR_NO_EVENT || rv == CKR_FUNCTION_NOT_SUPPORTED) return 0;
  }
  zyb_error("%s", kTooManyEvents);
  return ZYB_ERR_PKCS11_LIB;
}

// Whether the engine of a token entry reports that the token dropped its sessions or login.
bool token_lost(const zyb_crypto_slot &entry) {
  if (entry.type != ZYB_SLOT_GOSTCARD || entry.engine == nullptr) return false;
  return zyb_engine_token_lost(entry.engine);
}

// Whether a lost token entry may be let go: once the call's work is done (`work_done`), or while
// it runs when the call did not select its engine yet (it would still use it). A streaming digest
// or cipher of the entry does not keep it: the token's sessions under it are gone, so it could
// never end, and a slot kept for it would answer every later login on its dead session. Dropping
// the entry releases those records (the cipher's session key wiped); a later update or final of
// such a stream finds nothing started.
bool may_drop(const zyb_crypto_slot &entry, bool work_done) {
  return work_done || (entry.engine != zyb_call.selected && entry.engine != zyb_call.defaulted);
}

// Drops a token entry whose engine reports the loss of its sessions or login.
void drop_lost_token(const zyb_crypto_slot &entry) {
  zyb_info("pkcs11 slot %lu: the token dropped the sessions or the login of its engine",
           static_cast<unsigned long>(entry.slot));
  const std::string path = entry.path;
  zyb_unload_gostcard(path.c_str(), entry.slot);
}

// A fresh instance of OpenSSL's dynamic engine, or NULL.
ENGINE *dynamic_engine() {
  ENGINE_load_dynamic();
  return ENGINE_by_id("dynamic");
}

bool path_too_long(const char *path) { return strlen(path) > ZYB_SLOT_PATH_MAX; }

// A loaded PKCS#11 library until the cache takes it over.
using library_ptr = platform::owned<void, platform::free_library>;

// Loads a library file; a path that names something other than a regular file (a FIFO or a
// device would block or never end) is not opened.
void *load_library_file(const char *path) {
  struct stat st;
  if (strchr(path, '/') != nullptr && stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    zyb_error("'%s' is not a regular file", path);
    return nullptr;
  }
  return platform::load_library(path);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int zyb_drop_lost_tokens(bool work_done) {
  int dropped = 0;
  for (int i = 0; i < zyb_crypto_slots_count;) {
    const zyb_crypto_slot &entry = zyb_crypto_slots[i];
    if (token_lost(entry) && may_drop(entry, work_done)) {
      drop_lost_token(entry);
      ++dropped;
    } else {
      ++i;
    }
  }
  return dropped;
}

bool zyb_drop_token_entry(const zyb_container_ctx *ctx) {
  const zyb_crypto_slot *entry = zyb_find_crypto_slot(ctx);
  if (entry == nullptr || entry->type != ZYB_SLOT_GOSTCARD) return false;
  drop_lost_token(*entry);
  return true;
}

zyb_crypto_slot *zyb_find_crypto_slot(const zyb_container_ctx *ctx) {
  if (ctx == nullptr || ctx->record == nullptr || ctx->record->path == nullptr) return nullptr;
  for (int i = 0; i < zyb_crypto_slots_count; ++i) {
    zyb_crypto_slot *entry = &zyb_crypto_slots[i];
    if (strcmp(entry->path, ctx->record->path) != 0) continue;
    if (entry->type == ZYB_SLOT_VARNOCK) return entry;
    if (entry->type == ZYB_SLOT_GOSTCARD && entry->slot == static_cast<uint32_t>(ctx->slot)) return entry;
  }
  return nullptr;
}

int zyb_engine(const zyb_container_ctx *ctx, ENGINE **out, bool without_pin) {
  // The steps of one call after the first select the engine the call already selected: it is
  // handed out again as it stands (the slot events were polled, the token logged in and the engine
  // made OpenSSL's default by the first), without the lines of a selection.
  const char *pin = ctx == nullptr || without_pin ? "" : ctx->pin;
  if (zyb_call.depth > 0 && zyb_call.selected != nullptr && ctx != nullptr && out != nullptr) {
    const zyb_crypto_slot *entry = zyb_find_crypto_slot(ctx);
    if (entry != nullptr && entry->engine == zyb_call.selected && (entry->logged_in || pin[0] == '\0')) {
      *out = entry->engine;
      return 0;
    }
  }
  return zyb_traced("zyb_engine", [&] {
    if (ctx == nullptr || out == nullptr || ctx->record == nullptr) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    if (ctx->type == ZYB_CRYPTO_PKCS11) {
      if (int result = zyb_init_gostcard(ctx->record->path, static_cast<uint32_t>(ctx->slot), pin,
                                         ctx->engine_path.get(), ctx->engine_id.get(), out))
        return result;
    } else if (ctx->type == ZYB_CRYPTO_CAPI) {
      if (int result = zyb_init_varnock(ctx->record->path, ctx->record->provider_num, ctx->engine_path.get(),
                                        ctx->engine_id.get(), out)) {
        zyb_error("init_varnock error: %d\n", result);
        return result;
      }
    } else {
      zyb_error("Unsupported engine type");
      return ZYB_ERR_UNSUPPORTED;
    }
    if (zyb_call.depth > 0) zyb_call.selected = *out;
    // The engine leaves its log records to the process's log writer.
    zyb_engine_hold_log(*out);
    // Within one call the engine stays OpenSSL's default once made so: the later steps of the
    // call select it again without registering it anew.
    if (zyb_call.depth > 0 && zyb_call.defaulted == *out) return 0;
    if (ENGINE_set_default(*out, kEngineMethods) != 1) {
      zyb_error("ENGINE_set_default error");
      return ZYB_ERR_ENGINE;
    }
    if (zyb_call.depth > 0) zyb_call.defaulted = *out;
    return 0;
  });
}

int zyb_init_gostcard(const char *lib, uint32_t slot, const char *pin, const char *so_path, const char *engine_id,
                      ENGINE **out) {
  return zyb_traced("zyb_init_gostcard", [&] {
    zyb_debug("p11 lib name: %s, slot: %d, engine lib name: %s", or_null(lib), static_cast<int>(slot),
              or_null(so_path));
    const bool with_pin = pin != nullptr && pin[0] != '\0';
    if (lib == nullptr || so_path == nullptr || engine_id == nullptr || out == nullptr) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    // The slot events are polled at the first selection of a call; the later steps of the same
    // call (zyb_sign selects the slot to set the hash parameters, to hash and to sign) find what
    // that poll left.
    if (!zyb_call.polled) {
      if (int result = check_slot_events()) return result;
      zyb_drop_lost_tokens(false);
      zyb_call.polled = zyb_call.depth > 0;
    }

    for (int i = 0; i < zyb_crypto_slots_count; ++i) {
      zyb_crypto_slot &cached = zyb_crypto_slots[i];
      if (strcmp(cached.path, lib) != 0 || cached.slot != slot) continue;
      zyb_debug("cached crypto slot found");
      *out = cached.engine;
      if (cached.logged_in || !with_pin) return 0;
      if (int result = gostcard_login(cached.engine, pin)) {
        // A login that failed because the token dropped the engine's login session: the slot
        // starts anew below, with this PIN. An engine the call uses already goes once the call's
        // work is done, and the work is made again.
        if (!token_lost(cached) || !may_drop(cached, false)) return result;
        *out = nullptr;
        drop_lost_token(cached);
        break;
      }
      cached.logged_in = 1;
      return 0;
    }

    if (zyb_crypto_slots_count >= ZYB_CRYPTO_SLOTS_MAX) {
      zyb_error("MAX slots count");
      return -1;
    }
    zyb_pkcs11_lib *library = nullptr;
    if (int result = zyb_load_pkcs11_lib(lib, &library)) {
      zyb_error("load_pkcs11_lib error: %d", result);
      return result;
    }
    if (int result = discard_slot_events(library->funcs)) return result;
    if (path_too_long(lib)) return ZYB_ERR_PARAM;

    zyb_crypto_slot entry;
    memset(&entry, 0, sizeof(entry));
    snprintf(entry.path, sizeof(entry.path), "%s", lib);
    entry.slot = slot;
    entry.type = ZYB_SLOT_GOSTCARD;
    entry.library = library;

    CK_SLOT_INFO slot_info;
    memset(&slot_info, 0, sizeof(slot_info));
    CK_RV rv = library->funcs->C_GetSlotInfo(slot, &slot_info);
    if (rv != CKR_OK) {
      zyb_error("C_GetSlotInfo error: [0x%X]", static_cast<unsigned>(rv));
      return static_cast<int>(rv);
    }
    if ((slot_info.flags & CKF_TOKEN_PRESENT) == 0) {
      zyb_error("Token is not present");
      return ZYB_ERR_NO_TOKENS;
    }
    copy_padded(entry.description, sizeof(entry.description), slot_info.slotDescription,
                sizeof(slot_info.slotDescription));
    zyb_debug("Slot description: %s", entry.description);

    CK_TOKEN_INFO token_info;
    memset(&token_info, 0, sizeof(token_info));
    rv = library->funcs->C_GetTokenInfo(slot, &token_info);
    if (rv != CKR_OK) {
      zyb_error("C_GetTokenInfo error: [0x%X]", static_cast<unsigned>(rv));
      return static_cast<int>(rv);
    }
    copy_padded(entry.serial_number, sizeof(entry.serial_number), token_info.serialNumber,
                sizeof(token_info.serialNumber));
    zyb_debug("Token Serial Number: %s", entry.serial_number);

    ENGINE *engine = nullptr;
    if (int result = load_gostcard(so_path, engine_id, library->funcs, slot, pin, &engine)) return result;
    entry.engine = engine;
    entry.logged_in = with_pin ? 1 : 0;
    zyb_crypto_slots[zyb_crypto_slots_count++] = entry;
    *out = engine;
    return 0;
  });
}

int zyb_unload_gostcard(const char *lib, uint32_t slot) {
  return zyb_traced("zyb_unload_gostcard", [&] {
    zyb_debug("p11 lib name: %s, slot: %d", or_null(lib), static_cast<int>(slot));
    if (lib == nullptr) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    int index = -1;
    for (int i = 0; i < zyb_crypto_slots_count && index < 0; ++i) {
      if (strcmp(zyb_crypto_slots[i].path, lib) == 0 && zyb_crypto_slots[i].slot == slot) index = i;
    }
    if (index < 0) {
      zyb_error("no cached engine found");
      return 0;
    }
    zyb_crypto_slot *entry = &zyb_crypto_slots[index];
    release_slot_contexts(entry);
    ENGINE *e = entry->engine;
    if (zyb_call.defaulted == e) zyb_call.defaulted = nullptr;
    if (zyb_call.selected == e) zyb_call.selected = nullptr;
    zyb_engine_release_log(e);
    if (e != nullptr) {
      if ((zyb_flags & ZYB_FLAG_P11_LOGOUT) == 0) {
        int rc = zyb_engine_logout(e);
        if (rc != 1) zyb_error("MAKE_LOGOUT error:  %d", rc);
      }
      int rc = zyb_engine_close_session(e);
      if (rc != 1) zyb_error("CLOSE_SESSION error:  %d", rc);
      // Setting no defaults takes nothing out of OpenSSL's tables: unregister the engine
      // everywhere, so that it stops being the default, then drop the cache's reference.
      unregister_engine(e);
      ENGINE_free(e);
      entry->engine = nullptr;
    }
    for (int i = index; i + 1 < zyb_crypto_slots_count; ++i) zyb_crypto_slots[i] = zyb_crypto_slots[i + 1];
    --zyb_crypto_slots_count;
    memset(&zyb_crypto_slots[zyb_crypto_slots_count], 0, sizeof(zyb_crypto_slot));
    ERR_clear_error();
    return 0;
  });
}

int zyb_load_pkcs11_lib(const char *path, zyb_pkcs11_lib **out) {
  return zyb_traced("zyb_load_pkcs11_lib", [&] {
    zyb_debug("module path: %s", or_null(path));
    if (path == nullptr || out == nullptr) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    for (int i = 0; i < zyb_pkcs11_libs_count; ++i) {
      if (strcmp(zyb_pkcs11_libs[i].path, path) == 0) {
        zyb_debug("cached PKCS#11 library found");
        *out = &zyb_pkcs11_libs[i];
        return 0;
      }
    }
    zyb_debug("No cached library found. Trying to load the new one");
    if (zyb_pkcs11_libs_count >= ZYB_P11_LIBS_MAX) {
      zyb_error("MAX context count");
      return -1;
    }
    if (path_too_long(path)) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    void **module = nullptr;
    CK_FUNCTION_LIST *funcs = nullptr;
    if (int result = win32_load_pkcs11_lib(path, &module, &funcs)) {
      zyb_error("Load PKCS11 lib error");
      return result;
    }
    CK_RV rv = funcs->C_Initialize(nullptr);
    if (rv != CKR_OK) {
      // Another component of the process may have initialised the library already; it works.
      zyb_error("C_Initialize failed, rc = 0x%x %s", static_cast<unsigned>(rv), ckr_name(rv));
    } else {
      zyb_debug("C_Initialize successfull");
    }
    zyb_pkcs11_lib &entry = zyb_pkcs11_libs[zyb_pkcs11_libs_count++];
    memset(&entry, 0, sizeof(entry));
    snprintf(entry.path, sizeof(entry.path), "%s", path);
    entry.module = module;
    entry.funcs = funcs;
    *out = &entry;
    return 0;
  });
}

int win32_load_pkcs11_lib(const char *path, void ***module, CK_FUNCTION_LIST **funcs) {
  return zyb_traced("win32_load_pkcs11_lib", [&] {
    zyb_debug("p11_module_path: %s", or_null(path));
    if (path == nullptr || module == nullptr || funcs == nullptr) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    library_ptr handle(load_library_file(path));
    if (!handle) {
      char *beside = nullptr;
      if (path_beside_module(&beside, path) == 0) {
        zyb_debug("LoadLibrary for module '%s' failed. Trying to load '%s'", path, beside);
        handle.reset(load_library_file(beside));
        zyb_mem_free(beside);
      }
      if (!handle) {
        zyb_error("LoadLibrary fail");
        return ZYB_ERR_ENGINE;
      }
    }
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(platform::library_symbol(handle.get(), "C_GetFunctionList"));
    if (get_list == nullptr) {
      zyb_error("Can't get C_GetFunctionList address");
      return ZYB_ERR_PKCS11_LIB;
    }
    CK_FUNCTION_LIST *list = nullptr;
    CK_RV rv = get_list(&list);
    if (rv != CKR_OK || list == nullptr) {
      if (rv == CKR_OK) rv = CKR_GENERAL_ERROR;  // a library that answers OK without a list
      zyb_error("C_GetFunctionList failed, rc = 0x%x", static_cast<unsigned>(rv));
      return static_cast<int>(rv);
    }
    *module = static_cast<void **>(OPENSSL_malloc(sizeof(void *)));
    if (*module == nullptr) {
      zyb_error("OPENSSL_malloc failed");
      return -1;
    }
    **module = handle.release();
    *funcs = list;
    return 0;
  });
}

int gostcard_login(ENGINE *engine, const char *pin) {
  return zyb_traced("gostcard_login", [&] {
    if (pin == nullptr || pin[0] == '\0') {
      zyb_debug("user pin is NULL");
      return 0;
    }
    if (engine == nullptr || zyb_engine_login(engine, pin) != 1) {
      // A login answered on a session or a token that is gone never reached the PIN: the token
      // is lost (its entry starts anew), the PIN was not refused.
      const int result =
          engine != nullptr && zyb_engine_token_lost(engine) ? ZYB_ERR_PKCS11_LIB : ZYB_ERR_PIN_INCORRECT;
      zyb_error("MAKE_LOGIN error:  %d", result);
      ERR_clear_error();
      return result;
    }
    zyb_debug("pkcs11 login was proceeded");
    return 0;
  });
}

int load_gostcard(const char *so_path, const char *engine_id, CK_FUNCTION_LIST *funcs, uint32_t slot, const char *pin,
                  ENGINE **out) {
  return zyb_traced("load_gostcard", [&] {
    zyb_debug("engine_path: %s", or_null(so_path));
    if (so_path == nullptr || engine_id == nullptr || funcs == nullptr || out == nullptr) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    *out = nullptr;
    platform::engine_ptr e(dynamic_engine());
    if (!e) {
      zyb_error("dynamic engine not found");
      return ZYB_ERR_ENGINE;
    }
    zyb_debug("dynamic engine was loaded");
    // A start that fails lets the instance go and leaves nothing in OpenSSL's error queue; once
    // the login session is open, the session goes first. A bound instance sits in OpenSSL's
    // method tables (the engine module registers it there), which hold no reference to it: it is
    // taken out of them before it is released, or a later look-up would find the released one.
    auto fail = [&e](int code) {
      unregister_engine(e.get());
      e.reset();
      ERR_clear_error();
      return code;
    };
    auto fail_session = [&e, &fail](int code) {
      zyb_engine_close_session(e.get());
      return fail(code);
    };
    if (zyb_engine_set_so_path(e.get(), so_path) != 1) {
      zyb_error("Can't set SO_PATH parametr");
      return fail(ZYB_ERR_ENGINE);
    }
    zyb_debug("engine library name was set to %s", so_path);
    int rc = zyb_engine_set_id(e.get(), engine_id);
    if (rc != 1) {
      zyb_error("can't set ID parametr - error:  %d", rc);
      return fail(ZYB_ERR_ENGINE);
    }
    zyb_debug("engine ID was set to %s", engine_id);
    if (zyb_engine_load(e.get()) != 1) {
      zyb_error("can't make LOAD - error:  %d", ZYB_ERR_ENGINE);
      zyb_log_openssl_errors();
      return fail(ZYB_ERR_ENGINE);
    }
    zyb_debug("engine was loaded");
    std::string log_dir = engine_log_dir();
    if (zyb_engine_set_log_dir(e.get(), &log_dir[0]) != 1) {
      zyb_error("SET_LOG_DIR error:  %d", ZYB_ERR_ENGINE);
      return fail(ZYB_ERR_ENGINE);
    }
    if (zyb_engine_set_log_level(e.get(), kEngineLogLevel) != 1) {
      zyb_error("SET_LOG_LEVEL error:  %d", ZYB_ERR_ENGINE);
      return fail(ZYB_ERR_ENGINE);
    }
    if (zyb_engine_set_function_list(e.get(), funcs) != 1) {
      zyb_error("SET_FUNCTION_LIST error:  %d", ZYB_ERR_ENGINE);
      return fail(ZYB_ERR_ENGINE);
    }
    zyb_debug("pkcs11 functions list was set");
    CK_FLAGS session_flags = kSessionFlags;
    if (zyb_engine_open_session(e.get(), static_cast<long>(slot), &session_flags) != 1) {
      zyb_error("OPEN_SESSION error:  %d", ZYB_ERR_PKCS11_LIB);
      return fail(ZYB_ERR_PKCS11_LIB);
    }
    zyb_debug("pkcs11 session was opened");
    if (pin != nullptr && pin[0] != '\0') {
      if (int result = gostcard_login(e.get(), pin)) return fail_session(result);
    }
    if (zyb_engine_set_hash_oid(e.get(), platform::kGostR3411CryptoProParams,
                                sizeof(platform::kGostR3411CryptoProParams)) != 1) {
      zyb_error("SET_HASH_OID error:  %d", ZYB_ERR_ENGINE);
      return fail_session(ZYB_ERR_ENGINE);
    }
    *out = e.release();
    return 0;
  });
}

int zyb_init_varnock(const char *provider, const char *type_text, const char *so_path, const char *engine_id,
                     ENGINE **out) {
  return zyb_traced("zyb_init_varnock", [&] {
    zyb_debug("CSP: %s, type: %s, engine lib name: %s", or_null(provider), or_null(type_text), or_null(so_path));
    if (provider == nullptr || type_text == nullptr || so_path == nullptr || engine_id == nullptr || out == nullptr) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    const int type = zyb_atoi(type_text);
    if (type < 1) {
      zyb_error("bad input");
      return ZYB_ERR_FAILED;
    }
    for (int i = 0; i < zyb_crypto_slots_count; ++i) {
      zyb_crypto_slot &cached = zyb_crypto_slots[i];
      if (strcmp(cached.path, provider) == 0 && cached.slot == static_cast<uint32_t>(type)) {
        zyb_debug("cached crypto slot found");
        *out = cached.engine;
        return 0;
      }
    }
    if (zyb_crypto_slots_count >= ZYB_CRYPTO_SLOTS_MAX) {
      zyb_error("MAX slots count");
      return ZYB_ERR_FAILED;
    }
    if (path_too_long(provider)) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    ENGINE *engine = nullptr;
    if (int result = load_varnock(so_path, engine_id, provider, type, &engine)) {
      zyb_error("load_varnock error: %d", result);
      return ZYB_ERR_FAILED;
    }
    zyb_crypto_slot &entry = zyb_crypto_slots[zyb_crypto_slots_count++];
    memset(&entry, 0, sizeof(entry));
    snprintf(entry.path, sizeof(entry.path), "%s", provider);
    entry.slot = static_cast<uint32_t>(type);
    entry.type = ZYB_SLOT_VARNOCK;
    entry.engine = engine;
    *out = engine;
    return 0;
  });
}

int load_varnock(const char *so_path, const char *engine_id, const char *provider, int type, ENGINE **out) {
  return zyb_traced("load_varnock", [&] {
    if (so_path == nullptr || engine_id == nullptr || provider == nullptr || out == nullptr || type < 1) {
      zyb_error("bad input");
      return -2;
    }
    *out = nullptr;
    platform::engine_ptr e(dynamic_engine());
    if (!e) {
      zyb_error("dynamic engine not found");
      return -2;
    }
    zyb_debug("dynamic engine was loaded");
    // A start that fails takes the instance out of OpenSSL's method tables (as load_gostcard
    // does), lets it go and leaves nothing in OpenSSL's error queue.
    auto fail = [&e]() {
      unregister_engine(e.get());
      e.reset();
      ERR_clear_error();
      zyb_debug("dynamic engine was unloaded");
      zyb_debug("result -2");
      return -2;
    };
    if (zyb_engine_set_so_path(e.get(), so_path) != 1) {
      zyb_error("can't set SO_PATH parametr");
      return fail();
    }
    zyb_debug("engine library name was set to %s", so_path);
    int rc = zyb_engine_set_id(e.get(), engine_id);
    if (rc != 1) {
      zyb_error("can't set ID parametr - error:  %d", rc);
      return fail();
    }
    zyb_debug("engine ID was set to %s", engine_id);
    if (zyb_engine_load(e.get()) != 1) {
      zyb_error("can't make LOAD - error:  %d", 1);
      return fail();
    }
    zyb_debug("engine was loaded");
    if (zyb_engine_set_provider_name(e.get(), const_cast<char *>(provider)) != 1) {
      zyb_error("SET_PROV_NAME error:  %d", 1);
      return fail();
    }
    zyb_debug("engine provider name was set to %s", provider);
    if (zyb_engine_set_provider_type(e.get(), type) != 1) {
      zyb_error("SET_PROV_TYPE error:  %d", 1);
      return fail();
    }
    zyb_debug("engine provider type was set to %d", type);
    std::string log_dir = engine_log_dir();
    if (zyb_engine_set_log_dir(e.get(), &log_dir[0]) != 1) {
      zyb_error("SET_LOG_DIR error:  %d", ZYB_ERR_ENGINE);
      return fail();
    }
    if (zyb_engine_set_log_level(e.get(), kEngineLogLevel) != 1) {
      zyb_error("SET_LOG_LEVEL error:  %d", ZYB_ERR_ENGINE);
      return fail();
    }
    *out = e.release();
    zyb_debug("result 0");
    return 0;
  });
}

int zyb_p11_logout(const zyb_wchar_t *container_id) {
  zyb_call_scope scope;
  return zyb_traced("zyb_p11_logout", [&] {
    if (container_id == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    zyb_container_ctx ctx;
    if (int result = check_container_name_w(container_id, &ctx, nullptr)) return result;
    zyb_init_openssl();
    ENGINE *e = nullptr;
    if (int result = zyb_engine(&ctx, &e)) return result;
    int rc = zyb_engine_logout(e);
    if (rc != 1) {
      zyb_error("MAKE_LOGOUT error:  %d", rc);
      ERR_clear_error();
    }
    for (int i = 0; i < zyb_crypto_slots_count; ++i) {
      zyb_crypto_slot &entry = zyb_crypto_slots[i];
      if (entry.type == ZYB_SLOT_GOSTCARD && ctx.type == ZYB_CRYPTO_PKCS11 &&
          strcmp(entry.path, ctx.record->path) == 0 && entry.slot == static_cast<uint32_t>(ctx.slot)) {
        entry.logged_in = 0;
      }
    }
    return 0;
  });
}

// ---------------------------------------------------------------------------------------------
// PKCS#11 return value names (the same table as the engine's).

const char *ckr_name(CK_RV rv) { return platform::ckr_name_of(rv); }
