// The library's side of a slot's engine: the state one call of the library's interface keeps
// about the engine it selected (zyb_call, zyb_entry), the life of a slot's engine (selection,
// start, login, slot events, lost tokens, unloading, logout), and the engine control commands the
// library sends, one typed function each (every ENGINE_ctrl_cmd of the library is in
// zyb_engine.cpp).
//
// Every operation on a container does:
//   zyb_container_ctx ctx;                       // check_container_name_w(...) fills it
//   zyb_init_openssl();
//   ENGINE *e = nullptr;
//   int rc = zyb_engine(&ctx, &e);               // starts or finds the slot's engine and makes
//                                                // it OpenSSL's default; the slot table owns `e`
//   ... work with e, handing it down to every step that needs the slot's engine ...
//   zyb_logout_if_asked(container_id, &ctx, e);  // zyb_store.h: the logout under ZYB_FLAG_P11_LOGOUT
#pragma once

#include <openssl/engine.h>
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

#include "zyb.h"

struct zyb_container_ctx;

// ---------------------------------------------------------------------------------------------
// Calls of the library's interface

// What the library keeps for the length of one call of its interface: the slot events are polled
// once and an engine is made OpenSSL's default once within the call; an engine the call selected
// is never let go while the call's work runs.
struct zyb_call_state {
  int depth = 0;                // nested zyb_call_scope guards alive
  bool polled = false;          // the slot events were polled within the call
  ENGINE *defaulted = nullptr;  // engine made OpenSSL's default within the call
  ENGINE *selected = nullptr;   // engine the call selected last (zyb_engine)
};
// Defined in this header, so that a file needs nothing but the header to open a call (the log,
// the configuration and the Base64 exports do, and the engine's life needs them in turn).
inline zyb_call_state zyb_call;

// Guard of one call of the interface: the outermost one ends the call (an export calling another
// export, as zyb_encrypt calls zyb_encrypt_init, stays within the caller's call) and forgets what
// the call selected. Exports open it through zyb_entry.
class zyb_call_scope {
 public:
  zyb_call_scope() { ++zyb_call.depth; }
  ~zyb_call_scope() {
    if (--zyb_call.depth > 0) return;
    // The call returns: what it selected is selected again by the next call. Its lines (and the
    // records of the engines it used) are left to the process's log writer, which writes them
    // within a few milliseconds.
    zyb_call.polled = false;
    zyb_call.defaulted = nullptr;
    zyb_call.selected = nullptr;
    zyb_call.depth = 0;
  }
  zyb_call_scope(const zyb_call_scope &) = delete;
  zyb_call_scope &operator=(const zyb_call_scope &) = delete;
};

// What an export does when its work failed after a token answered that the sessions or the login
// of its slot are gone.
enum class zyb_on_token_loss {
  report,  // the failure is the answer (generating, storing, renaming, deleting, initialising: the
           // work may have changed token objects; the next call starts the slot anew)
  repeat,  // the work is made once more, from the start, on a new engine (calls that change no
           // token objects: signing, verification, hashing, listings, lookups, encryption)
};

// The repeat's decision after one attempt of an export's work: at the outermost call, when the
// attempt failed and the slot table dropped the token entries whose engine reports the loss (the
// slot then starts anew with the PIN the call was given), writes "the operation is made once more
// on a new engine" and answers true. A call made within another is repeated with it.
bool zyb_redo_after_token_loss(int result);

// ---------------------------------------------------------------------------------------------
// A slot's engine

// Starts or finds the context's engine (type 1: zyb_init_gostcard; type 2: zyb_init_varnock) and
// makes it OpenSSL's default for every method kind but random numbers; without_pin: as if the
// context held no PIN. *out stays owned by the slot table; a step of the same call that needs the
// engine gets it handed down. 0 or the start's result.
int zyb_engine(const zyb_container_ctx *ctx, ENGINE **out, bool without_pin = false);

// Token slot (lib, slot) of a PKCS#11 library: checks slot events, finds or starts the entry,
// logs in with a non-empty pin when the entry is not logged in. 0; ZYB_ERR_PARAM; -1 (table
// full); the results of zyb_load_pkcs11_lib and load_gostcard; a raw CK_RV of C_GetSlotInfo or
// C_GetTokenInfo; ZYB_ERR_NO_TOKENS; ZYB_ERR_PKCS11_LIB (events, or a login that met a lost
// token); ZYB_ERR_PIN_INCORRECT (the token refused the PIN).
int zyb_init_gostcard(const char *lib, uint32_t slot, const char *pin, const char *so_path, const char *engine_id,
                      ENGINE **out);
// CSP (provider, type as decimal text). 0; ZYB_ERR_PARAM; ZYB_ERR_FAILED.
int zyb_init_varnock(const char *provider, const char *type_text, const char *so_path, const char *engine_id,
                     ENGINE **out);
// Drops the first entry (lib, slot): logout (unless ZYB_FLAG_P11_LOGOUT), CLOSE_SESSION, its
// streaming records released, the engine taken out of OpenSSL's method tables and freed. 0 (also
// when no entry matches) or ZYB_ERR_PARAM.
int zyb_unload_gostcard(const char *lib, uint32_t slot);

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

// The logout of zyb_p11_logout for a step of a call that selected the container's engine already
// and hands it down: its lines ("func: zyb_p11_logout" ... "zyb_p11_logout result [0]"), MAKE_LOGOUT
// on that engine, the slot's entry no longer counted as logged in. A null engine, or one that is
// no longer the slot's, is selected as zyb_p11_logout selects it.
void zyb_logout_engine(const zyb_wchar_t *container_id, const zyb_container_ctx *ctx, ENGINE *engine);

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

// ---------------------------------------------------------------------------------------------
// Engine control commands. Each answers the engine's result (1: done); nothing is logged here.

// Loading a token's or a CSP's engine through OpenSSL's dynamic engine: the module, its id, load.
int zyb_engine_set_so_path(ENGINE *e, const char *so_path);
int zyb_engine_set_id(ENGINE *e, const char *engine_id);
int zyb_engine_load(ENGINE *e);
// The engine's log: its directory ("<dir>/") and level.
int zyb_engine_set_log_dir(ENGINE *e, char *dir);
int zyb_engine_set_log_level(ENGINE *e, long level);
// A token's engine: the PKCS#11 function list it works through.
int zyb_engine_set_function_list(ENGINE *e, CK_FUNCTION_LIST *funcs);
// A CSP's engine: the provider's name and type.
int zyb_engine_set_provider_name(ENGINE *e, char *name);
int zyb_engine_set_provider_type(ENGINE *e, long type);
// The engine's session on `slot` (with the session flags) and its end.
int zyb_engine_open_session(ENGINE *e, long slot, CK_FLAGS *flags);
int zyb_engine_close_session(ENGINE *e);
// The user's login with a PIN (code page 1251 text) and the logout.
int zyb_engine_login(ENGINE *e, const char *pin);
int zyb_engine_logout(ENGINE *e);
// Asks an engine the library selected to leave its log records to the process's log writer (once
// per engine; it stays so until zyb_engine_release_log).
void zyb_engine_hold_log(ENGINE *e);
// Lets an engine write its queued log records now and write later ones at once (before the
// library releases it).
void zyb_engine_release_log(ENGINE *e);
// The hash parameter set of the digest (`len` bytes of DER OID), or none (NULL, 0).
int zyb_engine_set_hash_oid(ENGINE *e, const unsigned char *oid, size_t len);
// Whether the engine reports that its token dropped the sessions or the login (an engine without
// the command has nothing to report).
bool zyb_engine_token_lost(ENGINE *e);
