// The library's side of a slot's engine: the state one call of the library's interface keeps
// about the engine it selected (zyb_call_scope), and the engine control commands the library
// sends, one typed function each (every ENGINE_ctrl_cmd of the library is in zyb_engine.cpp).
#pragma once

#include <openssl/engine.h>
#include <p11-kit/pkcs11.h>

#include <cstddef>

// ---------------------------------------------------------------------------------------------
// Calls of the library's interface

// What the library keeps for the length of one call of its interface: selections of a slot's
// engine made within the call are reused by the steps after the first (the slot events are polled
// once and the engine is made OpenSSL's default once).
struct zyb_call_state {
  int depth = 0;                // nested zyb_call_scope guards alive
  bool polled = false;          // the slot events were polled within the call
  ENGINE *defaulted = nullptr;  // engine made OpenSSL's default within the call
  ENGINE *selected = nullptr;   // engine the call selected last (zyb_engine)
};
extern zyb_call_state zyb_call;

// Guard of one exported function's body: the outermost one ends the call (an export calling
// another export, as zyb_sign calls zyb_hash, stays within the caller's call) and forgets what the
// call selected.
class zyb_call_scope {
 public:
  zyb_call_scope();
  ~zyb_call_scope();
  zyb_call_scope(const zyb_call_scope &) = delete;
  zyb_call_scope &operator=(const zyb_call_scope &) = delete;
};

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
