/*
 * Supports tests against the module: it finds the module file, prepares a store directory,
 * initialises a token in-process through a dlopen'd function list, and edits test controls. Each
 * control helper goes through change_controls, which holds the store's directory lock while it
 * loads the controls, applies one change and rewrites the control file atomically. Slot events go
 * to the store through push_events and clear_events. swap_token combines a removal, a token-file
 * copy under the lock and a re-insertion.
 */
#include "softgost_testing.h"

#include "control.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifndef SOFTGOST_MODULE_PATH
#error "SOFTGOST_MODULE_PATH must name softgost.so"
#endif

namespace softgost {

std::string module_path() {
  const char *p = getenv("SOFTGOST_MODULE");
  // An empty SOFTGOST_MODULE counts as unset, so the compiled-in path is used.
  return (p && *p) ? std::string(p) : std::string(SOFTGOST_MODULE_PATH);
}

std::string store_dir() { return softgost_ctl::store_dir_from_env(); }

void use_store(const std::string &dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Errors land in ec and are ignored; SOFTGOST_DIR is set even when creating or emptying the
  // directory failed.
  for (auto &entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
  setenv("SOFTGOST_DIR", dir.c_str(), 1);
}

Module::Module(const std::string &path) {
  // RTLD_NOW resolves every symbol at load, so a module with unresolved symbols fails here rather
  // than at first use.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char *e = dlerror();
    error_ = e ? e : "dlopen failed";
    return;
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
  if (!get) {
    error_ = "C_GetFunctionList not exported";
    return;
  }
  CK_FUNCTION_LIST_PTR fl = nullptr;
  if (get(&fl) != CKR_OK || !fl) {
    error_ = "C_GetFunctionList failed";
    return;
  }
  // fl_ is set only after every step succeeds, so loaded() is false on any failure. handle_ can
  // still be open then, and the destructor closes it.
  fl_ = fl;
}

Module::~Module() {
  if (handle_) dlclose(handle_);
}

static CK_RV do_init_token(CK_FUNCTION_LIST *f, CK_SLOT_ID slot, const std::string &label,
                           const std::string &so_pin, const std::string &user_pin) {
  // The label field has a fixed width of 32 bytes and no NUL. For example, "my token" becomes 8
  // bytes followed by 24 spaces, and longer labels are cut at 32.
  CK_UTF8CHAR lab[32];
  memset(lab, ' ', sizeof lab);
  memcpy(lab, label.data(), label.size() < 32 ? label.size() : 32);
  CK_RV rv = f->C_InitToken(slot, (CK_UTF8CHAR_PTR)so_pin.data(), so_pin.size(), lab);
  if (rv != CKR_OK) return rv;
  CK_SESSION_HANDLE s;
  rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
  if (rv != CKR_OK) return rv;
  rv = f->C_Login(s, CKU_SO, (CK_UTF8CHAR_PTR)so_pin.data(), so_pin.size());
  // C_InitPIN runs only after a successful SO login; the session is closed on both paths.
  if (rv == CKR_OK) {
    rv = f->C_InitPIN(s, (CK_UTF8CHAR_PTR)user_pin.data(), user_pin.size());
    f->C_Logout(s);
  }
  f->C_CloseSession(s);
  return rv;
}

bool init_token(CK_SLOT_ID slot, const std::string &label, const std::string &so_pin,
                const std::string &user_pin, CK_RV *rv_out) {
  Module m;
  CK_RV rv = CKR_GENERAL_ERROR;
  if (m.loaded()) {
    CK_RV init = m->C_Initialize(nullptr);
    if (init == CKR_OK || init == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      rv = do_init_token(m.functions(), slot, label, so_pin, user_pin);
      // C_Finalize runs only when this call did the initialising, so a module already initialised
      // in the process keeps its state.
      if (init == CKR_OK) m->C_Finalize(nullptr);
    } else {
      rv = init;
    }
  }
  if (rv_out) *rv_out = rv;
  return rv == CKR_OK;
}

template <typename F>
static bool change_controls(F change) {
  std::string dir = store_dir();
  if (dir.empty()) return false;
  softgost_ctl::DirLock lock(dir);
  if (!lock.locked()) return false;
  softgost_ctl::Controls c = softgost_ctl::load(dir);
  change(c);
  return softgost_ctl::write_file_atomic(softgost_ctl::control_path(dir), softgost_ctl::format(c));
}

bool set_token_present(CK_SLOT_ID slot, bool present, bool queue_event) {
  bool changed = false;
  bool ok = change_controls([&](softgost_ctl::Controls &c) {
    // This is computed before the edit. removals grows only on a present-to-removed transition, so
    // removing an absent token twice counts once.
    changed = c.present(slot) != present;
    if (present) {
      c.removed.erase(slot);
    } else {
      c.removed.insert(slot);
      if (changed) c.removals[slot]++;
    }
  });
  // An event is queued only after the controls were written and the state really changed.
  if (ok && changed && queue_event) ok = queue_slot_event(slot);
  return ok;
}

bool swap_token(CK_SLOT_ID slot, CK_SLOT_ID from, bool queue_event) {
  const std::string dir = store_dir();
  if (dir.empty() || slot == from || !set_token_present(slot, false, queue_event)) return false;
  const auto token_file = [&dir](CK_SLOT_ID n) {
    return dir + "/slot" + std::to_string(n) + ".token";
  };
  bool copied = false;
  {
    softgost_ctl::DirLock lock(dir);
    std::string token;
    // The copy needs a non-empty source token file; otherwise slot keeps no fresh copy.
    copied = lock.locked() && softgost_ctl::read_file(token_file(from), token) && !token.empty() &&
             softgost_ctl::write_file_atomic(token_file(slot), token);
  }
  // The slot is made present again even when the copy failed, but the result is then false.
  return set_token_present(slot, true, queue_event) && copied;
}

bool queue_slot_event(CK_SLOT_ID slot, unsigned count) {
  std::string dir = store_dir();
  if (dir.empty()) return false;
  // For example, slot 2 with count 3 pushes {2, 2, 2}.
  return softgost_ctl::push_events(dir, std::vector<unsigned long>(count, slot));
}

bool clear_slot_events() {
  std::string dir = store_dir();
  return !dir.empty() && softgost_ctl::clear_events(dir);
}

bool fail_call(const std::string &function, CK_RV rv) {
  return change_controls([&](softgost_ctl::Controls &c) {
    if (rv == CKR_OK)
      c.fail.erase(function);
    else
      c.fail[function] = rv;
  });
}

bool set_fixed_nonce(const std::vector<uint8_t> &k_le) {
  // Only an empty vector, which restores random nonces, or exactly 32 bytes is accepted.
  if (!k_le.empty() && k_le.size() != 32) return false;
  return change_controls([&](softgost_ctl::Controls &c) { c.nonce = k_le; });
}

bool set_slot_description(CK_SLOT_ID slot, const std::string &text) {
  return change_controls([&](softgost_ctl::Controls &c) { c.description[slot] = text; });
}

bool reset_controls() {
  // The removal counts stay: sessions opened before a removal must not come back.
  return change_controls([](softgost_ctl::Controls &c) {
           auto removals = c.removals;
           c = softgost_ctl::Controls();
           c.removals = removals;
         }) &&
         clear_slot_events();
}

}  // namespace softgost
