// Helpers for test suites that run against the software GOST token (softgost.so).
//
// Typical use in a test:
//   softgost::use_store(std::string(getenv("TEST_WORK_DIR")) + "/my-suite-token");
//   ASSERT_TRUE(softgost::init_token(0, "my token", "87654321", "12345678"));
//   ... point the configuration at softgost::module_path(), slot 0 ...
//   softgost::set_token_present(1, false);      // slot 1 now has no token
//   softgost::queue_slot_event(0);               // C_WaitForSlotEvent reports slot 0 once
//
// Every control is a file in the store directory (see tests/softtoken/README.md), so it applies to
// every process that uses the same SOFTGOST_DIR, including child processes started afterwards.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace softgost {

// Number of slots of the module: ids 0 .. kSlotCount-1, each with a token unless removed.
constexpr CK_SLOT_ID kSlotCount = 4;

// Absolute path of softgost.so (the SOFTGOST_MODULE environment variable overrides it).
std::string module_path();

// Store directory in use (the SOFTGOST_DIR environment variable), "" when unset.
std::string store_dir();

// Makes `dir` the token store of this process and of its future children: sets SOFTGOST_DIR,
// removes the directory's contents (tokens, controls, events) and creates it when missing. A module
// already initialised in the process moves to the new store at its next call (its sessions on the
// old store are gone).
void use_store(const std::string &dir);

// Initialises the token in `slot` in-process: dlopen of the module, C_Initialize, C_InitToken
// (label blank-padded to 32 bytes), C_Login as SO, C_InitPIN, C_Logout, C_Finalize. When the
// module is already initialised in this process (an engine has loaded it), C_Finalize is not
// called; the slot must then have no open session (C_InitToken refuses with CKR_SESSION_EXISTS).
// false on any failure; `rv_out` (optional) receives the failing CK_RV.
bool init_token(CK_SLOT_ID slot, const std::string &label, const std::string &so_pin,
                const std::string &user_pin, CK_RV *rv_out = nullptr);

// ---- test controls (all take effect immediately, in every process on the store) ----

// Token present in, or removed from, `slot`. A change of state also queues one slot event for
// the slot, as a reader does when a card comes or goes (queue_event=false suppresses that).
bool set_token_present(CK_SLOT_ID slot, bool present, bool queue_event = true);

// Takes the token out of `slot` and puts in its place a copy of the token that `from` holds now
// (its label, serial number, PINs and objects), as a person swaps cards; like set_token_present,
// each of the two changes queues a slot event unless queue_event is false.
bool swap_token(CK_SLOT_ID slot, CK_SLOT_ID from, bool queue_event = true);

// Queues `count` events for `slot` (C_WaitForSlotEvent reports them one by one, oldest first).
bool queue_slot_event(CK_SLOT_ID slot, unsigned count = 1);
// Drops every pending slot event.
bool clear_slot_events();

// Makes `function` answer `rv` until cleared with rv == CKR_OK. Supported functions:
// "C_GetSlotList", "C_GetSlotInfo", "C_GetTokenInfo", "C_WaitForSlotEvent", "C_OpenSession".
bool fail_call(const std::string &function, CK_RV rv);
inline bool fail_wait_for_slot_event(CK_RV rv) { return fail_call("C_WaitForSlotEvent", rv); }
inline bool fail_get_slot_list(CK_RV rv) { return fail_call("C_GetSlotList", rv); }
inline bool fail_get_slot_info(CK_RV rv) { return fail_call("C_GetSlotInfo", rv); }
inline bool fail_get_token_info(CK_RV rv) { return fail_call("C_GetTokenInfo", rv); }

// Fixed GOST R 34.10-2001 signature nonce k (32 bytes little-endian) for known-answer tests;
// an empty vector returns to random nonces.
bool set_fixed_nonce(const std::vector<uint8_t> &k_le);

// Slot description reported by C_GetSlotInfo (default "softgost slot <N>").
bool set_slot_description(CK_SLOT_ID slot, const std::string &text);

// Clears every control (all tokens present, no failures, no fixed nonce) and every pending event.
bool reset_controls();

// ---- a loaded module, for tests that call the PKCS#11 functions themselves ----

// dlopen of the module and its function list; dlclose in the destructor. Does not call
// C_Initialize.
class Module {
 public:
  explicit Module(const std::string &path = module_path());
  ~Module();
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;

  bool loaded() const { return fl_ != nullptr; }
  CK_FUNCTION_LIST *operator->() const { return fl_; }
  CK_FUNCTION_LIST *functions() const { return fl_; }
  const std::string &error() const { return error_; }

 private:
  void *handle_ = nullptr;
  CK_FUNCTION_LIST *fl_ = nullptr;
  std::string error_;
};

}  // namespace softgost
