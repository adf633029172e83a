// PKCS#11 libraries, crypto slots and their engine instances. Internal to the core library
// (nothing here is exported except what zyb.h declares).
//
// Every operation on a container does:
//   zyb_container_ctx ctx = {};                  // check_container_name_w(...) fills it
//   zyb_init_openssl();
//   ENGINE *e = nullptr;
//   int rc = zyb_engine(&ctx, &e);               // starts or reuses the slot's engine and makes
//                                                // it OpenSSL's default; the cache owns `e`
//   ... work with e ...
//   if (ctx.type == ZYB_CRYPTO_PKCS11 && (zyb_flags & ZYB_FLAG_P11_LOGOUT)) zyb_p11_logout(id);
#pragma once

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

#include "zyb_internal.h"

// ---------------------------------------------------------------------------------------------
// Caches

#define ZYB_P11_LIBS_MAX 9       // library entries
#define ZYB_CRYPTO_SLOTS_MAX 19  // crypto-slot entries (tokens and CSPs together)
#define ZYB_SLOT_PATH_MAX 255    // bytes of a library path or CSP name without its NUL
#define ZYB_SLOT_EVENTS_MAX 32   // events read from one library per check

// Crypto-slot entry types.
#define ZYB_SLOT_GOSTCARD 1  // a gostcard instance on a PKCS#11 token slot
#define ZYB_SLOT_VARNOCK 2   // a varnock instance on a CryptoAPI provider

// One loaded PKCS#11 library; entries are never removed and libraries never unloaded.
struct zyb_pkcs11_lib {
  char path[ZYB_SLOT_PATH_MAX + 1];  // the path exactly as configured
  void **module;                     // cell (OPENSSL_malloc) holding the dlopen handle
  CK_FUNCTION_LIST *funcs;           // the library's function list
};

struct h_context;  // streaming digest of a slot (zyb_hash.cpp)
struct e_context;  // encryption or decryption of a slot (zyb_crypt.cpp)

// One started engine instance. The cache owns the engine and both contexts.
struct zyb_crypto_slot {
  char path[ZYB_SLOT_PATH_MAX + 1];  // type 1: PKCS#11 library path; type 2: CSP name
  int32_t type;                      // ZYB_SLOT_GOSTCARD or ZYB_SLOT_VARNOCK
  uint32_t slot;                     // type 1: PKCS#11 slot id; type 2: CSP type
  char description[512];             // type 1: slot description (trailing blanks cut)
  char serial_number[128];           // type 1: token serial number (trailing blanks cut)
  uint8_t logged_in;                 // a non-empty PIN was accepted through this engine
  zyb_pkcs11_lib *library;           // type 1: its library entry
  ENGINE *engine;                    // the instance (the cache's reference)
  struct e_context *e_context;       // the slot's encryption or decryption, or NULL
  struct h_context *h_context;       // the slot's streaming digest, or NULL
};

extern zyb_pkcs11_lib zyb_pkcs11_libs[ZYB_P11_LIBS_MAX];
extern int zyb_pkcs11_libs_count;
extern zyb_crypto_slot zyb_crypto_slots[ZYB_CRYPTO_SLOTS_MAX];
extern int zyb_crypto_slots_count;

// The crypto-slot entry of a container: same `path` as the context's record and, for a token,
// the context's slot (a CSP entry matches any type). NULL when none was started.
zyb_crypto_slot *zyb_find_crypto_slot(const zyb_container_ctx *ctx);

// The lines a slot record (a slot's digest or cipher record) writes when it is looked up.
struct zyb_slot_record_lines {
  const char *found;      // format with the entry's path
  const char *releasing;  // an init drops the record the entry holds
  const char *no_memory;  // the record cannot be made (nullptr: no line)
  const char *result;     // format with the result
};

// The record `member` of the context's crypto-slot entry: made (zeroed) when missing, released
// first with release_record when do_init. 0; ZYB_ERR_PARAM; ZYB_ERR_CONTAINER_NOT_FOUND;
// ZYB_ERR_MEMORY.
template <typename Record>
int zyb_slot_record(const zyb_container_ctx *ctx, Record *zyb_crypto_slot::*member, void (*release_record)(Record **),
                    int do_init, Record **out, const zyb_slot_record_lines &lines) {
  zyb_crypto_slot *entry = zyb_find_crypto_slot(ctx);
  const int result = [&] {
    if (out == nullptr) return ZYB_ERR_PARAM;
    if (entry == nullptr) return ZYB_ERR_CONTAINER_NOT_FOUND;
    zyb_debug(lines.found, entry->path);
    if (do_init && entry->*member != nullptr) {
      zyb_debug("%s", lines.releasing);
      release_record(&(entry->*member));
    }
    if (entry->*member == nullptr) {
      entry->*member = static_cast<Record *>(zyb_mem_calloc(1, sizeof(Record)));
      if (entry->*member == nullptr) {
        if (lines.no_memory != nullptr) zyb_error("%s", lines.no_memory);
        return ZYB_ERR_MEMORY;
      }
      zyb_debug("context was initialized");
    }
    *out = entry->*member;
    return 0;
  }();
  zyb_debug(lines.result, result);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Engine selection

// Starts or reuses the context's engine (type 1: zyb_init_gostcard; type 2: zyb_init_varnock)
// and makes it OpenSSL's default for every method kind but random numbers; without_pin: as if the
// context held no PIN. *out stays owned by the cache. 0 or the start's result.
int zyb_engine(const zyb_container_ctx *ctx, ENGINE **out, bool without_pin = false);

// Token slot (lib, slot) of a PKCS#11 library: checks slot events, finds or starts the entry,
// logs in with a non-empty pin when the entry is not logged in. 0; ZYB_ERR_PARAM; -1 (cache
// full); the results of zyb_load_pkcs11_lib and load_gostcard; a raw CK_RV of C_GetSlotInfo or
// C_GetTokenInfo; ZYB_ERR_NO_TOKENS; ZYB_ERR_PKCS11_LIB (events, or a login that met a lost
// token); ZYB_ERR_PIN_INCORRECT (the token refused the PIN).
int zyb_init_gostcard(const char *lib, uint32_t slot, const char *pin, const char *so_path, const char *engine_id,
                      ENGINE **out);
// CSP (provider, type as decimal text). 0; ZYB_ERR_PARAM; ZYB_ERR_FAILED.
int zyb_init_varnock(const char *provider, const char *type_text, const char *so_path, const char *engine_id,
                     ENGINE **out);
// Drops the first entry (lib, slot): logout (unless ZYB_FLAG_P11_LOGOUT), CLOSE_SESSION, its
// contexts released, the engine taken out of OpenSSL's method tables and freed. 0 (also when no
// entry matches) or ZYB_ERR_PARAM.
int zyb_unload_gostcard(const char *lib, uint32_t slot);

// A token taken out and put back or swapped without a slot event (a library that sends none, or
// answers C_WaitForSlotEvent with CKR_FUNCTION_NOT_SUPPORTED) has dropped the sessions and the
// login that the slot's engine keeps; the engine says so once a token call answered it (its
// TOKEN_LOST command). Such entries are dropped as a slot event drops them (zyb_unload_gostcard),
// so that the next selection starts the slot anew with the PIN of its call.
//
// Drops the token entries whose engine reports the loss, except, while the call's work runs
// (`work_done` false), an engine the call has selected already. A streaming digest or cipher of
// a dropped entry goes with it (its token operation is gone with the sessions); a later update or
// final of that stream fails. The number of entries dropped.
int zyb_drop_lost_tokens(bool work_done);
// Drops the token entry of a container whose login the token no longer holds although the entry
// counted on it (found by the core library itself, before the call changed anything), as a lost
// token's entry is dropped. True when an entry was dropped.
bool zyb_drop_token_entry(const zyb_container_ctx *ctx);
// The work of one call of the interface that changes no token objects (signing, verification,
// hashing, listings, lookups, encryption, decryption): done once more from the start when it
// failed after a token answered that the sessions or the login of its slot are gone; the slot
// then starts anew with the PIN the call was given, and a second failure is the answer. Only the
// outermost call repeats its work (a call made within another is repeated with it). Calls that
// generate, store, rename, delete or initialise are never repeated: they report the failure,
// and the next call starts the slot anew.
template <typename Work>
int zyb_redo_after_token_loss(Work &&work) {
  int result = work();
  if (result != 0 && zyb_call.depth == 1 && zyb_drop_lost_tokens(true) > 0) {
    zyb_info("the operation is made once more on a new engine");
    result = work();
  }
  return result;
}

// Library entry of a path (loaded, C_Initialize'd and added on first use). 0; -1 (cache full);
// ZYB_ERR_PARAM; the results of win32_load_pkcs11_lib.
int zyb_load_pkcs11_lib(const char *path, zyb_pkcs11_lib **out);
// dlopen of the path as given, then beside the core library; C_GetFunctionList. 0;
// ZYB_ERR_PARAM; ZYB_ERR_ENGINE; ZYB_ERR_PKCS11_LIB; a raw CK_RV; -1.
int win32_load_pkcs11_lib(const char *path, void ***module, CK_FUNCTION_LIST **funcs);

// Start sequence of a gostcard instance. 0; ZYB_ERR_PARAM; ZYB_ERR_ENGINE; ZYB_ERR_PKCS11_LIB
// (also a login that met a lost token); ZYB_ERR_PIN_INCORRECT.
int load_gostcard(const char *so_path, const char *engine_id, CK_FUNCTION_LIST *funcs, uint32_t slot, const char *pin,
                  ENGINE **out);
// "MAKE_LOGIN" with a non-empty pin (none: 0 without a command). 0; ZYB_ERR_PIN_INCORRECT; or
// ZYB_ERR_PKCS11_LIB when the login failed because the session or the token is gone (the engine
// reports the token lost), which never reached the PIN.
int gostcard_login(ENGINE *engine, const char *pin);
// Start sequence of a varnock instance. 0 or -2.
int load_varnock(const char *so_path, const char *engine_id, const char *provider, int type, ENGINE **out);

// Symbolic name of a PKCS#11 return value ("Unknown function" for CKR_OK and unknown values).
const char *ckr_name(CK_RV rv);

// zyb_p11_logout itself is exported (zyb.h).
