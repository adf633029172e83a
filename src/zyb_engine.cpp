// The state one call of the library's interface keeps about its engine, and the engine control
// commands the library sends.
#include "zyb_engine.h"

#include <algorithm>
#include <vector>

#include "zyb_internal.h"

zyb_call_state zyb_call;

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

zyb_call_scope::zyb_call_scope() { ++zyb_call.depth; }

zyb_call_scope::~zyb_call_scope() {
  if (--zyb_call.depth > 0) return;
  // The call returns: what it selected is selected again by the next call. Its lines (and the
  // records of the engines it used) are left to the process's log writer, which writes them
  // within a few milliseconds.
  zyb_call.polled = false;
  zyb_call.defaulted = nullptr;
  zyb_call.selected = nullptr;
  zyb_call.depth = 0;
}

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
