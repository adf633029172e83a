// The library's side of a slot's engine: the engine control commands the library sends, and the
// life of a slot's engine within the calls of the library's interface (selection, start, login,
// slot events, lost tokens, unloading, logout, the repeat after a token loss).
#include "zyb_engine.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/pkcs11_gost.h"
#include "zyb_internal.h"
#include "zyb_slots.h"

namespace {

// A command sent by name (the engine's own number for it is looked up by OpenSSL); `optional`:
// an engine without the command answers 1 rather than failing.
int command(ENGINE *e, const char *name, long number, void *pointer, int optional = 0) {
  return ENGINE_ctrl_cmd(e, name, number, pointer, nullptr, optional);
}

// A command that takes a text.
int text_command(ENGINE *e, const char *name, const char *text) { return ENGINE_ctrl_cmd_string(e, name, text, 0); }

// The engine's command that queues (1) its log records or writes them (0); an engine without it (a
// CSP engine) is not asked.
void log_batch(ENGINE *engine, long on) { command(engine, "LOG_BATCH", on, nullptr, 1); }

// Engines whose log records are left to the process's log writer (their LOG_BATCH command): an
// engine is asked once, when a call first selects it, and stays so until the library releases it.
std::vector<ENGINE *> held_engine_logs;

}  // namespace

void zyb_engine_hold_log(ENGINE *engine) {
  if (engine == nullptr) return;
  if (std::find(held_engine_logs.begin(), held_engine_logs.end(), engine) != held_engine_logs.end()) return;
  log_batch(engine, 1);
  held_engine_logs.push_back(engine);
}

void zyb_engine_release_log(ENGINE *engine) {
  auto it = std::find(held_engine_logs.begin(), held_engine_logs.end(), engine);
  if (it == held_engine_logs.end()) return;
  log_batch(engine, 0);
  held_engine_logs.erase(it);
}

int zyb_engine_set_so_path(ENGINE *e, const char *so_path) { return text_command(e, "SO_PATH", so_path); }

int zyb_engine_set_id(ENGINE *e, const char *engine_id) { return text_command(e, "ID", engine_id); }

int zyb_engine_load(ENGINE *e) { return text_command(e, "LOAD", nullptr); }

int zyb_engine_set_log_dir(ENGINE *e, char *dir) { return command(e, "SET_LOG_DIR", 0, dir); }

int zyb_engine_set_log_level(ENGINE *e, long level) { return command(e, "SET_LOG_LEVEL", level, nullptr); }

int zyb_engine_set_function_list(ENGINE *e, CK_FUNCTION_LIST *funcs) {
  return command(e, "SET_FUNCTION_LIST", 0, funcs);
}

int zyb_engine_set_provider_name(ENGINE *e, char *name) { return command(e, "SET_PROV_NAME", 0, name); }

int zyb_engine_set_provider_type(ENGINE *e, long type) { return command(e, "SET_PROV_TYPE", type, nullptr); }

int zyb_engine_open_session(ENGINE *e, long slot, CK_FLAGS *flags) { return command(e, "OPEN_SESSION", slot, flags); }

int zyb_engine_close_session(ENGINE *e) { return command(e, "CLOSE_SESSION", 0, nullptr); }

int zyb_engine_login(ENGINE *e, const char *pin) { return text_command(e, "MAKE_LOGIN", pin); }

int zyb_engine_logout(ENGINE *e) { return command(e, "MAKE_LOGOUT", 0, nullptr); }

int zyb_engine_set_hash_oid(ENGINE *e, const unsigned char *oid, size_t len) {
  return command(e, "SET_HASH_OID", static_cast<long>(len), const_cast<unsigned char *>(oid));
}

bool zyb_engine_token_lost(ENGINE *e) {
  int lost = 0;
  return command(e, "TOKEN_LOST", 0, &lost, 1) == 1 && lost != 0;
}

// ---------------------------------------------------------------------------------------------
// A slot's engine

namespace {

// Session flags of OPEN_SESSION: CKF_RW_SESSION | CKF_SERIAL_SESSION. The engine reads a CK_FLAGS.
const CK_FLAGS kSessionFlags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
// Every method kind but random numbers.
const unsigned int kEngineMethods = ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND;
const long kEngineLogLevel = 3;

const char kTooManyEvents[] = "Too many events on pkcs11 slot. Typically this is PKCS11 Library error.";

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

// Releases the entry's digest and cipher records (they hold functional references to its engine).
void release_slot_records(zyb_crypto_slot *entry) {
  entry->h_context.reset();
  entry->e_context.reset();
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

}  // namespace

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

int zyb_engine(const zyb_container_ctx *ctx, ENGINE **out, bool without_pin) {
  const char *pin = ctx == nullptr || without_pin ? "" : ctx->pin;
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
    zyb_debug("p11 lib name: %s, slot: %d, engine lib name: %s", zyb_or_null(lib), static_cast<int>(slot),
              zyb_or_null(so_path));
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
    if (zyb_slot_path_too_long(lib)) return ZYB_ERR_PARAM;

    zyb_crypto_slot entry;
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
    zyb_crypto_slots[zyb_crypto_slots_count++] = std::move(entry);
    *out = engine;
    return 0;
  });
}

int zyb_unload_gostcard(const char *lib, uint32_t slot) {
  return zyb_traced("zyb_unload_gostcard", [&] {
    zyb_debug("p11 lib name: %s, slot: %d", zyb_or_null(lib), static_cast<int>(slot));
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
    release_slot_records(entry);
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
    for (int i = index; i + 1 < zyb_crypto_slots_count; ++i) zyb_crypto_slots[i] = std::move(zyb_crypto_slots[i + 1]);
    --zyb_crypto_slots_count;
    zyb_crypto_slots[zyb_crypto_slots_count] = zyb_crypto_slot();
    ERR_clear_error();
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
    zyb_debug("engine_path: %s", zyb_or_null(so_path));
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
    zyb_debug("CSP: %s, type: %s, engine lib name: %s", zyb_or_null(provider), zyb_or_null(type_text),
              zyb_or_null(so_path));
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
    if (zyb_slot_path_too_long(provider)) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    ENGINE *engine = nullptr;
    if (int result = load_varnock(so_path, engine_id, provider, type, &engine)) {
      zyb_error("load_varnock error: %d", result);
      return ZYB_ERR_FAILED;
    }
    zyb_crypto_slot &entry = zyb_crypto_slots[zyb_crypto_slots_count++];
    entry = zyb_crypto_slot();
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

namespace {

// MAKE_LOGOUT on the container's engine; the slot's entry is no longer counted as logged in. 0.
int logout_slot(const zyb_container_ctx &ctx, ENGINE *engine) {
  int rc = zyb_engine_logout(engine);
  if (rc != 1) {
    zyb_error("MAKE_LOGOUT error:  %d", rc);
    ERR_clear_error();
  }
  for (int i = 0; i < zyb_crypto_slots_count; ++i) {
    zyb_crypto_slot &entry = zyb_crypto_slots[i];
    if (entry.type == ZYB_SLOT_GOSTCARD && ctx.type == ZYB_CRYPTO_PKCS11 && strcmp(entry.path, ctx.record->path) == 0 &&
        entry.slot == static_cast<uint32_t>(ctx.slot)) {
      entry.logged_in = 0;
    }
  }
  return 0;
}

// The work of zyb_p11_logout: the container parsed without a PIN, its engine selected, the logout.
int select_and_logout(const zyb_wchar_t *container_id) {
  if (container_id == nullptr) {
    zyb_error("bad param");
    return ZYB_ERR_PARAM;
  }
  zyb_container_ctx ctx;
  if (int result = check_container_name_w(container_id, &ctx, nullptr)) return result;
  zyb_init_openssl();
  ENGINE *e = nullptr;
  if (int result = zyb_engine(&ctx, &e)) return result;
  return logout_slot(ctx, e);
}

}  // namespace

int zyb_p11_logout(const zyb_wchar_t *container_id) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_p11_logout", [&] { return select_and_logout(container_id); });
}

void zyb_logout_engine(const zyb_wchar_t *container_id, const zyb_container_ctx *ctx, ENGINE *engine) {
  const zyb_crypto_slot *entry = zyb_find_crypto_slot(ctx);
  if (engine == nullptr || entry == nullptr || entry->engine != engine) {
    zyb_p11_logout(container_id);
    return;
  }
  zyb_traced("zyb_p11_logout", [&] {
    zyb_init_openssl();
    return logout_slot(*ctx, engine);
  });
}

bool zyb_redo_after_token_loss(int result) {
  const bool repeat = result != 0 && zyb_call.depth == 1 && zyb_drop_lost_tokens(true) > 0;
  if (repeat) zyb_info("the operation is made once more on a new engine");
  return repeat;
}
