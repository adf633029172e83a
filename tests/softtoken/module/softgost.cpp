// The software GOST token: a PKCS#11 v2.40 module with kSlotCount slots. Token state and token
// objects live in files of the store directory (SOFTGOST_DIR) and are shared by every process
// that uses the directory; sessions, session objects and the login state belong to the process.
// One mutex serialises the calls of a process; a lock file serialises the writers of a store.
#include "control.h"
#include "token.h"

#include "gost_prim.h"

#include <openssl/rand.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

// Gives every entry point C linkage and default visibility, so a loader finds each one by its
// plain C_ name.
#define SG_EXPORT extern "C" __attribute__((visibility("default")))

using sg::AttrMap;
using sg::Bytes;

namespace {

// Shortest PIN accepted when a PIN is set (C_InitToken on a fresh token, C_InitPIN, the new PIN of
// C_SetPIN); it is also reported as ulMinPinLen. C_Login does not check length.
constexpr CK_ULONG kMinPin = 4;
// Longest PIN accepted by pin_len_ok, reported as ulMaxPinLen; the bounds are inclusive, so 4 and
// 64 both pass.
constexpr CK_ULONG kMaxPin = 64;
// Wrong user PINs in a row after which the user PIN is locked; a right one, C_InitPIN by the SO
// or C_InitToken starts the count again.
constexpr uint64_t kUserPinTries = 10;
// Marks a slot where no one is logged in. The all-ones value cannot equal CKU_SO (0) or CKU_USER
// (1), so a comparison with either login type never matches it.
constexpr CK_USER_TYPE kNobody = static_cast<CK_USER_TYPE>(-1);
// Size of the per-slot array in State; slot ids from 0 to kSlots-1 are valid and check_slot
// rejects every other id.
constexpr CK_SLOT_ID kSlots = softgost_ctl::kSlotCount;

// A session object lives only in this process. `owner` is the session that made it, and
// close_session destroys every object whose owner is the closing handle.
struct SessionObject {
  AttrMap attrs;
  CK_SESSION_HANDLE owner;
};

// The process's view of one slot. `data` is the last token file read, `loaded` says whether it
// holds one, and `login` is shared by all sessions of this process on the slot.
struct SlotState {
  sg::TokenData data;
  bool loaded = false;
  bool verified = false;  // `data` was checked against the token file since the last change
  CK_USER_TYPE login = kNobody;
  // Keyed by uids from State::next_session_uid, a process-wide counter, so a uid is never reused
  // in another slot either.
  std::map<uint64_t, SessionObject> session_objects;
  // Compared with the controls' removal count in notice_removals; a difference means the token was
  // taken out, and the slot's cached state is thrown away.
  unsigned long removals_seen = 0;  // removal count of the slot when the process last looked
};

// Names an object independently of handles. Token uids come from the token file's next_uid and
// session uids from the process counter; the `token` flag keeps these two numbering spaces apart,
// so equal uids never clash.
struct ObjectRef {
  CK_SLOT_ID slot;
  bool token;
  uint64_t uid;
  // Ordering through std::tie compares slot, then token, then uid, so ObjectRef can be a std::map
  // key in State::handle_of.
  bool operator<(const ObjectRef &o) const {
    return std::tie(slot, token, uid) < std::tie(o.slot, o.token, o.uid);
  }
};

// Number of entries in Session::ops, indexed by static_cast<int>(sg::OpKind). The kinds used here
// (Digest, Sign, Verify, Encrypt, Decrypt) must each map below this bound.
constexpr int kOpKinds = 5;

// One open session of this process. `finding`, `found` and `found_pos` hold a C_FindObjects
// search. `ops` holds at most one active operation per kind; null means none is active.
struct Session {
  CK_SLOT_ID slot;
  CK_FLAGS flags;
  unsigned long removals;  // removal count of the slot when the session was opened
  bool finding = false;
  std::vector<CK_OBJECT_HANDLE> found;
  size_t found_pos = 0;
  // A slot is emptied by op.reset() when an operation ends; op_init refuses to start a kind whose
  // slot is occupied.
  std::unique_ptr<sg::Operation> ops[kOpKinds];
  bool rw() const { return (flags & CKF_RW_SESSION) != 0; }
};

// All process state, rebuilt from scratch by C_Initialize and by follow_store. Handle counters
// start at 1, so 0 (CK_INVALID_HANDLE) is never handed out. `handles` and `handle_of` are inverse
// maps and must always be changed together.
struct State {
  bool initialized = false;
  unsigned long forks = 0;  // g_forks when C_Initialize made this state
  std::string env_dir;      // SOFTGOST_DIR as last seen
  std::string dir;          // the store in use
  // The store's change count and what was read from its files at `seen`: the controls, whether
  // the event queue was empty, and per slot whether the token file was checked.
  softgost_ctl::ChangeCount changes;
  // The change-count value of the last look_for_changes; `have_seen` false forces the next look to
  // clear the cached reads.
  uint64_t seen = 0;
  bool have_seen = false;
  softgost_ctl::Controls controls;
  bool controls_read = false;
  // True once pop_event found the queue empty; cleared by look_for_changes, so the queue file is
  // read again only after the store changed.
  bool no_events = false;
  bool removals_checked = false;
  SlotState slots[kSlots];
  std::map<CK_SESSION_HANDLE, Session> sessions;
  CK_SESSION_HANDLE next_session = 1;
  std::map<CK_OBJECT_HANDLE, ObjectRef> handles;
  std::map<ObjectRef, CK_OBJECT_HANDLE> handle_of;
  CK_OBJECT_HANDLE next_handle = 1;
  uint64_t next_session_uid = 1;
};

// Held by CHECK_INIT for the whole of each call, so the calls of a process never run at once;
// C_WaitForSlotEvent alone releases it while it sleeps.
std::mutex g_mutex;
// Null before C_Initialize and after C_Finalize; initialized() tests it before touching any field.
State *g = nullptr;
// Forks of the process so far, counted in the child: a child after fork must call C_Initialize
// again (its parent's sessions are not its own). Counted here instead of asking for the process
// id at every call.
unsigned long g_forks = 0;
// Makes sure the pthread_atfork handler is registered once per process, however often C_Initialize
// runs.
std::once_flag g_fork_watch;

// Child-side pthread_atfork handler, so g_forks rises only in the new process.
void count_fork() { ++g_forks; }

// For example, if C_Initialize ran with g_forks 0 and the process then forks, the child's g_forks
// is 1 while g->forks stays 0, so every call answers CKR_CRYPTOKI_NOT_INITIALIZED until the child
// calls C_Initialize itself.
bool initialized() { return g && g->initialized && g->forks == g_forks; }

// Starts using the store folder `dir`: made when missing, its change count mapped.
void open_store(const std::string &dir) {
  g->dir = dir;
  // The return value is ignored, because an existing folder is the usual case; a failure surfaces
  // later when files cannot be written.
  mkdir(dir.c_str(), 0700);
  g->changes.attach(dir);
}

// Drops what was read from the store's files when its change count moved (another process or
// this one replaced a file), so that the next use reads them again.
void look_for_changes() {
  // Any replaced file moves the count, so one cheap comparison decides whether all cached reads
  // below are still good.
  const uint64_t now = g->changes.now();
  if (g->have_seen && now == g->seen) return;
  g->seen = now;
  g->have_seen = true;
  g->controls_read = false;
  g->no_events = false;
  g->removals_checked = false;
  // Each slot's token file is then checked again by the next sync; the data itself stays cached,
  // and sync compares generations before it reloads anything.
  for (SlotState &slot : g->slots) slot.verified = false;
}

// At the calls that start work on a slot: a store folder emptied or made again by another hand
// has a new change count (one status call), and everything is read again.
void check_store() {
  // `current` reports whether the mapped count still belongs to the folder at g->dir. Otherwise
  // the count is attached again, and clearing have_seen makes look_for_changes drop every cached
  // read, even when the new count happens to equal `seen`.
  if (g->changes.current(g->dir)) return;
  g->changes.attach(g->dir);
  g->have_seen = false;
  look_for_changes();
}

// An empty setting means the per-user default. For example, TMPDIR unset (or empty) and uid 1000
// give "/tmp/softgost-1000".
std::string store_dir_for_env(const std::string &env) {
  if (!env.empty()) return env;
  const char *tmp = getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/softgost-" + std::to_string(getuid());
}

// Resets the process state for the store that SOFTGOST_DIR names now. Tests switch stores between
// cases while a module loaded by other code stays initialised; the sessions of the old store end
// as if its tokens had been taken out.
void follow_store() {
  const char *now = getenv("SOFTGOST_DIR");
  // Compares the raw variable with what was stored at the last switch. An unset variable matches
  // an empty env_dir, so nothing happens while the setting is unchanged.
  if (now != nullptr ? g->env_dir == now : g->env_dir.empty()) return;
  std::string env = softgost_ctl::store_dir_from_env();
  std::string dir = store_dir_for_env(env);
  // The fork count is carried over so the fresh state still passes initialized() in this process;
  // the old sessions, handles and logins vanish with the deleted State.
  unsigned long forks = g->forks;
  delete g;
  g = new State;
  g->env_dir = env;
  g->forks = forks;
  g->initialized = true;
  open_store(dir);
}

// Declared ahead because CHECK_INIT uses it before its definition further down.
void notice_removals();

// The steps run in a fixed order. follow_store may replace `g`, look_for_changes must run before
// notice_removals because it clears removals_checked, and the named lock `lock_` lets
// C_WaitForSlotEvent unlock while it waits.
#define CHECK_INIT()                                       \
  std::unique_lock<std::mutex> lock_(g_mutex);             \
  if (!initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED; \
  follow_store();                                          \
  look_for_changes();                                      \
  notice_removals()

// Fills a fixed-width text field with spaces and without a NUL, as PKCS#11 text fields are, and
// cuts off longer text. For example, "softgost" in a 32-byte manufacturerID gives 8 letters and 24
// spaces.
void pad(void *dst, size_t n, const std::string &text) {
  memset(dst, ' ', n);
  memcpy(dst, text.data(), text.size() < n ? text.size() : n);
}

// For example, slot 2 in store /tmp/softgost-1000 gives "/tmp/softgost-1000/slot2.token".
std::string token_path(CK_SLOT_ID slot) {
  return g->dir + "/slot" + std::to_string(slot) + ".token";
}

// The test controls, read again only after a change of the store.
const softgost_ctl::Controls &controls() {
  if (!g->controls_read) {
    g->controls = softgost_ctl::load(g->dir);
    g->controls_read = true;
  }
  return g->controls;
}

// ---- objects and handles -----------------------------------------------------------------------

CK_OBJECT_HANDLE handle_for(const ObjectRef &ref) {
  // Finding the same object twice gives the same handle as long as its mapping stays, so a handle
  // from one search matches the handle from another.
  auto it = g->handle_of.find(ref);
  if (it != g->handle_of.end()) return it->second;
  CK_OBJECT_HANDLE h = g->next_handle++;
  g->handles[h] = ref;
  g->handle_of[ref] = h;
  return h;
}

// Does nothing for an object that never got a handle.
void drop_handle(const ObjectRef &ref) {
  auto it = g->handle_of.find(ref);
  if (it == g->handle_of.end()) return;
  g->handles.erase(it->second);
  g->handle_of.erase(it);
}

// Takes a freshly read token file: handles of token objects that are gone are dropped.
void adopt(CK_SLOT_ID slot, sg::TokenData &&data) {
  SlotState &s = g->slots[slot];
  for (auto it = g->handle_of.begin(); it != g->handle_of.end();) {
    const ObjectRef &r = it->first;
    if (r.slot == slot && r.token && !data.objects.count(r.uid)) {
      g->handles.erase(it->second);
      it = g->handle_of.erase(it);
    } else {
      ++it;
    }
  }
  s.data = std::move(data);
  s.loaded = true;
  s.verified = true;
}

// Reads the token file when missing or changed by another process; creates it for a new store.
// `have_lock`: the caller holds the store lock already (and so looks at the file itself, whatever
// the change count said when the call began).
CK_RV sync(CK_SLOT_ID slot, bool have_lock = false) {
  SlotState &s = g->slots[slot];
  // With have_lock the early return is skipped, so a caller such as mutate always sees the file as
  // it is under the lock.
  if (!have_lock && s.loaded && s.verified) return CKR_OK;
  std::string path = token_path(slot);
  uint64_t gen;
  // Unlocked fast path: when the generation in the file equals the cached one, nothing is read;
  // otherwise the whole file is loaded. When peeking or loading fails (file missing, or being
  // replaced), the steps below retry under the lock.
  if (sg::peek_generation(path, gen)) {
    if (s.loaded && gen == s.data.generation) {
      s.verified = true;
      return CKR_OK;
    }
    sg::TokenData d;
    if (sg::load_token(path, d)) {
      adopt(slot, std::move(d));
      return CKR_OK;
    }
  }
  // Taken here only when the caller does not hold the lock, so that creating a new token file
  // cannot race with another process doing the same.
  std::unique_ptr<softgost_ctl::DirLock> lock;
  if (!have_lock) {
    mkdir(g->dir.c_str(), 0700);
    lock.reset(new softgost_ctl::DirLock(g->dir));
    if (!lock->locked()) return CKR_DEVICE_ERROR;
  }
  sg::TokenData d;
  if (sg::load_token(path, d)) {
    adopt(slot, std::move(d));
    return CKR_OK;
  }
  // A file that exists but fails to load is never overwritten with a new token, so a bad file
  // keeps its content and the call fails.
  if (access(path.c_str(), F_OK) == 0) return CKR_DEVICE_ERROR;  // present but unreadable
  // A new, uninitialised token with a serial number of its own.
  uint8_t rnd[6];
  // The serial is "SG", the slot number in decimal and 12 hex digits. For slot 0 that is 15
  // characters plus the NUL, within the 17 bytes; snprintf cuts off anything longer. pad then
  // space-fills the token's serial field.
  if (RAND_bytes(rnd, sizeof rnd) != 1) return CKR_DEVICE_ERROR;
  char serial[17];
  snprintf(serial, sizeof serial, "SG%lu%02X%02X%02X%02X%02X%02X", static_cast<unsigned long>(slot),
           rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5]);
  pad(d.serial, sizeof d.serial, serial);
  // New tokens start at generation 1; mutate raises it with every write, which is what sync's
  // generation comparison relies on.
  d.generation = 1;
  if (!sg::save_token(path, d)) return CKR_DEVICE_ERROR;
  adopt(slot, std::move(d));
  return CKR_OK;
}

// Changes the token file under the store lock: re-reads it, lets `change` work on a copy, writes
// the copy. Nothing changes when `change` fails.
CK_RV mutate(CK_SLOT_ID slot, const std::function<CK_RV(sg::TokenData &)> &change) {
  mkdir(g->dir.c_str(), 0700);
  softgost_ctl::DirLock lock(g->dir);
  if (!lock.locked()) return CKR_DEVICE_ERROR;
  // Reads the file under the lock, so `change` sees writes that other processes made since this
  // one last looked.
  CK_RV rv = sync(slot, true);
  if (rv != CKR_OK) return rv;
  sg::TokenData copy = g->slots[slot].data;
  rv = change(copy);
  if (rv != CKR_OK) return rv;
  copy.generation++;
  if (!sg::save_token(token_path(slot), copy)) return CKR_DEVICE_ERROR;
  adopt(slot, std::move(copy));
  return CKR_OK;
}

bool user_logged_in(CK_SLOT_ID slot) { return g->slots[slot].login == CKU_USER; }

// The attributes behind a handle, when the object exists in `slot` and the login state lets the
// caller see it.
AttrMap *object(CK_SLOT_ID slot, CK_OBJECT_HANDLE h, ObjectRef *ref_out = nullptr) {
  auto it = g->handles.find(h);
  if (it == g->handles.end() || it->second.slot != slot) return nullptr;
  const ObjectRef &ref = it->second;
  SlotState &s = g->slots[slot];
  AttrMap *attrs = nullptr;
  if (ref.token) {
    auto o = s.data.objects.find(ref.uid);
    if (o != s.data.objects.end()) attrs = &o->second;
  } else {
    auto o = s.session_objects.find(ref.uid);
    if (o != s.session_objects.end()) attrs = &o->second.attrs;
  }
  if (!attrs) return nullptr;
  if (sg::bool_attr(*attrs, CKA_PRIVATE, false) && !user_logged_in(slot)) return nullptr;
  if (ref_out) *ref_out = ref;
  return attrs;
}

// Removes the object and its handle together, keeping `handles` and `handle_of` in step.
void destroy_session_object(CK_SLOT_ID slot, uint64_t uid) {
  g->slots[slot].session_objects.erase(uid);
  drop_handle(ObjectRef{slot, false, uid});
}

// Keeps a new object: a token object in the token file, a session object in memory.
CK_RV add_object(CK_SESSION_HANDLE sh, const Session &s, AttrMap &&attrs, CK_OBJECT_HANDLE *out) {
  bool token = sg::bool_attr(attrs, CKA_TOKEN, false);
  if (sg::bool_attr(attrs, CKA_PRIVATE, false) && !user_logged_in(s.slot))
    return CKR_USER_NOT_LOGGED_IN;
  if (token && !s.rw()) return CKR_SESSION_READ_ONLY;
  if (token) {
    uint64_t uid = 0;
    CK_RV rv = mutate(s.slot, [&](sg::TokenData &t) {
      uid = t.next_uid++;
      t.objects[uid] = attrs;
      return CKR_OK;
    });
    if (rv != CKR_OK) return rv;
    *out = handle_for(ObjectRef{s.slot, true, uid});
  } else {
    uint64_t uid = g->next_session_uid++;
    g->slots[s.slot].session_objects[uid] = SessionObject{std::move(attrs), sh};
    *out = handle_for(ObjectRef{s.slot, false, uid});
  }
  return CKR_OK;
}

// Checks, before any work, that an object with these attributes may be added by the session.
CK_RV may_add(const Session &s, const AttrMap &attrs) {
  if (sg::bool_attr(attrs, CKA_PRIVATE, false) && !user_logged_in(s.slot))
    return CKR_USER_NOT_LOGGED_IN;
  if (sg::bool_attr(attrs, CKA_TOKEN, false) && !s.rw()) return CKR_SESSION_READ_ONLY;
  return CKR_OK;
}

// ---- sessions -----------------------------------------------------------------------------------

void close_session(CK_SESSION_HANDLE h) {
  auto it = g->sessions.find(h);
  if (it == g->sessions.end()) return;
  CK_SLOT_ID slot = it->second.slot;
  SlotState &s = g->slots[slot];
  std::vector<uint64_t> mine;
  for (auto &o : s.session_objects)
    if (o.second.owner == h) mine.push_back(o.first);
  for (auto uid : mine) destroy_session_object(slot, uid);
  g->sessions.erase(it);
  bool any = false;
  for (auto &x : g->sessions)
    if (x.second.slot == slot) any = true;
  // Closing one of several sessions on the slot keeps the login for the others.
  if (!any) s.login = kNobody;  // closing the last session of a token ends its login
}

// Handles are copied before closing because close_session erases from g->sessions. The login is
// cleared even when the slot had no sessions.
void close_all(CK_SLOT_ID slot) {
  std::vector<CK_SESSION_HANDLE> hs;
  for (auto &x : g->sessions)
    if (x.second.slot == slot) hs.push_back(x.first);
  for (auto h : hs) close_session(h);
  g->slots[slot].login = kNobody;
}

// Whether a session's token was taken out since the session was opened.
bool stale(const Session &session) {
  const softgost_ctl::Controls &c = controls();
  return !c.present(session.slot) || c.removal_count(session.slot) != session.removals;
}

// A token taken out ends at once, as a real one does, the login of the process on it, its session
// objects and every object handle of the slot (a token put back, or another one put in its place,
// is read anew and its objects get new handles). Its sessions stay known until their next call,
// which answers CKR_DEVICE_REMOVED. Checked once the store changed.
void notice_removals() {
  // Runs once per store change, since look_for_changes clears the flag.
  if (g->removals_checked) return;
  g->removals_checked = true;
  const softgost_ctl::Controls &c = controls();
  for (CK_SLOT_ID slot = 0; slot < kSlots; ++slot) {
    SlotState &s = g->slots[slot];
    // An absent slot never continues here, so it is cleared at every check while it stays out.
    if (c.present(slot) && c.removal_count(slot) == s.removals_seen) continue;
    s.removals_seen = c.removal_count(slot);
    s.login = kNobody;
    std::vector<uint64_t> objects;
    for (auto &o : s.session_objects) objects.push_back(o.first);
    for (auto uid : objects) destroy_session_object(slot, uid);
    // Token-object handles go as well, not only session ones, so objects of a token put back get
    // fresh handles.
    for (auto it = g->handle_of.begin(); it != g->handle_of.end();) {
      if (it->first.slot == slot) {
        g->handles.erase(it->second);
        it = g->handle_of.erase(it);
      } else {
        ++it;
      }
    }
    // Forces the next sync to read the file again.
    s.loaded = false;
    s.verified = false;
  }
}

// A live session of the process. A session whose token was taken out since it was opened is
// gone: every such session of that slot is closed and the call answers CKR_DEVICE_REMOVED
// (sessions opened after the token was put back stay).
CK_RV get_session(CK_SESSION_HANDLE h, Session *&out) {
  auto it = g->sessions.find(h);
  if (it == g->sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  CK_SLOT_ID slot = it->second.slot;
  // Closing every stale session of the slot at once, not only `h`, makes the other stale handles
  // answer CKR_SESSION_HANDLE_INVALID afterwards.
  if (stale(it->second)) {
    std::vector<CK_SESSION_HANDLE> gone;
    for (auto &x : g->sessions)
      if (x.second.slot == slot && stale(x.second)) gone.push_back(x.first);
    for (auto g_h : gone) close_session(g_h);
    return CKR_DEVICE_REMOVED;
  }
  // Syncing here means every call that goes through GET_SESSION works on token data that matches
  // the file.
  CK_RV rv = sync(slot);
  if (rv != CKR_OK) return rv;
  out = &it->second;
  return CKR_OK;
}

// Declares `s` in the caller's scope and returns the caller with get_session's code on failure.
#define GET_SESSION(h, s)          \
  Session *s = nullptr;            \
  {                                \
    CK_RV rv_ = get_session(h, s); \
    if (rv_ != CKR_OK) return rv_; \
  }

CK_RV check_slot(CK_SLOT_ID slot) { return slot < kSlots ? CKR_OK : CKR_SLOT_ID_INVALID; }

// Unlike check_slot, this also requires the controls to show a token in the slot.
CK_RV check_token(CK_SLOT_ID slot) {
  if (slot >= kSlots) return CKR_SLOT_ID_INVALID;
  return controls().present(slot) ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

bool pin_len_ok(CK_ULONG len) { return len >= kMinPin && len <= kMaxPin; }

// Locks at 10 or more failures, so the tenth wrong PIN in a row is the last one counted before
// C_Login answers CKR_PIN_LOCKED.
bool user_pin_locked(const sg::TokenData &t) { return t.user_pin_failures >= kUserPinTries; }

// Keeps the outcome of a user PIN check in the token file, so that every process counts the same
// tries. Nothing is written for a right PIN after right ones.
CK_RV note_user_pin(CK_SLOT_ID slot, bool right) {
  // The shortcut reads the cached count, which get_session has just synced. The write itself reads
  // the file again under the lock, so tries from other processes add up: a file count of 3 becomes
  // 4 after a wrong PIN.
  if (right && g->slots[slot].data.user_pin_failures == 0) return CKR_OK;
  return mutate(slot, [&](sg::TokenData &t) {
    t.user_pin_failures = right ? 0 : t.user_pin_failures + 1;
    return CKR_OK;
  });
}

// CKF_USER_PIN_COUNT_LOW, _FINAL_TRY and _LOCKED of the token's user PIN.
CK_FLAGS user_pin_flags(const sg::TokenData &t) {
  if (t.user_pin_failures == 0) return 0;
  if (user_pin_locked(t)) return CKF_USER_PIN_LOCKED;
  CK_FLAGS flags = CKF_USER_PIN_COUNT_LOW;
  if (kUserPinTries - t.user_pin_failures == 1) flags |= CKF_USER_PIN_FINAL_TRY;
  return flags;
}

// Private session objects are destroyed, but private token objects stay in the file and only lose
// their handles. Public objects keep theirs.
void logout(CK_SLOT_ID slot) {
  SlotState &s = g->slots[slot];
  s.login = kNobody;
  // Handles of private objects become invalid and private session objects are destroyed.
  std::vector<uint64_t> private_session;
  for (auto &o : s.session_objects)
    if (sg::bool_attr(o.second.attrs, CKA_PRIVATE, false)) private_session.push_back(o.first);
  for (auto uid : private_session) destroy_session_object(slot, uid);
  for (auto &o : s.data.objects)
    if (sg::bool_attr(o.second, CKA_PRIVATE, false)) drop_handle(ObjectRef{slot, true, o.first});
}

// ---- operations ---------------------------------------------------------------------------------

CK_RV op_init(CK_SESSION_HANDLE h, sg::OpKind kind, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
  GET_SESSION(h, s);
  if (!mech) return CKR_ARGUMENTS_BAD;
  auto &op = s->ops[static_cast<int>(kind)];
  if (op) return CKR_OPERATION_ACTIVE;
  const AttrMap *attrs = nullptr;
  if (kind != sg::OpKind::Digest) {
    attrs = object(s->slot, key);
    if (!attrs) return CKR_KEY_HANDLE_INVALID;
  }
  return sg::start_operation(kind, mech, attrs, op);
}

// Gives the primitives the nonce from the controls just before a signature is computed, so each
// signature uses the value current at that moment.
void before_final(sg::OpKind kind) {
  if (kind == sg::OpKind::Sign) sg::set_signature_nonce(controls().nonce);
}

// Result-producing calls with the PKCS#11 output rules: a NULL buffer asks for the length and a
// short buffer gives CKR_BUFFER_TOO_SMALL, both leaving the operation active; any other outcome
// ends the operation.
CK_RV op_single(CK_SESSION_HANDLE h, sg::OpKind kind, CK_BYTE_PTR in, CK_ULONG in_len,
                CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  GET_SESSION(h, s);
  auto &op = s->ops[static_cast<int>(kind)];
  if (!op) return CKR_OPERATION_NOT_INITIALIZED;
  // Bad arguments end the operation, unlike a length query or a short buffer, which keep it.
  if (!out_len || (!in && in_len)) {
    op.reset();
    return CKR_ARGUMENTS_BAD;
  }
  size_t need = op->is_cipher() ? in_len : op->result_len();
  if (!out) {
    *out_len = need;
    return CKR_OK;
  }
  if (*out_len < need) {
    *out_len = need;
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_RV rv = op->update(in, in_len, out);
  if (rv == CKR_OK && !op->is_cipher()) {
    before_final(kind);
    rv = op->final(out);
  }
  if (rv == CKR_OK) *out_len = need;
  op.reset();
  return rv;
}

// For cipher kinds the output size equals in_len and follows the same NULL-buffer and short-buffer
// rules as op_single. Digest, sign and verify updates come with null out and out_len and just feed
// the data. A failing update ends the operation.
CK_RV op_update(CK_SESSION_HANDLE h, sg::OpKind kind, CK_BYTE_PTR in, CK_ULONG in_len,
                CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  GET_SESSION(h, s);
  auto &op = s->ops[static_cast<int>(kind)];
  if (!op) return CKR_OPERATION_NOT_INITIALIZED;
  if (!in && in_len) {
    op.reset();
    return CKR_ARGUMENTS_BAD;
  }
  if (op->is_cipher()) {
    if (!out_len) {
      op.reset();
      return CKR_ARGUMENTS_BAD;
    }
    if (!out) {
      *out_len = in_len;
      return CKR_OK;
    }
    if (*out_len < in_len) {
      *out_len = in_len;
      return CKR_BUFFER_TOO_SMALL;
    }
    *out_len = in_len;
  }
  CK_RV rv = op->update(in, in_len, out);
  if (rv != CKR_OK) op.reset();
  return rv;
}

// The size comes from result_len for every kind. A length query or a short buffer keeps the
// operation, and any real attempt ends it.
CK_RV op_final(CK_SESSION_HANDLE h, sg::OpKind kind, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  GET_SESSION(h, s);
  auto &op = s->ops[static_cast<int>(kind)];
  if (!op) return CKR_OPERATION_NOT_INITIALIZED;
  if (!out_len) {
    op.reset();
    return CKR_ARGUMENTS_BAD;
  }
  size_t need = op->result_len();
  if (!out) {
    *out_len = need;
    return CKR_OK;
  }
  if (*out_len < need) {
    *out_len = need;
    return CKR_BUFFER_TOO_SMALL;
  }
  before_final(kind);
  CK_RV rv = op->final(out);
  if (rv == CKR_OK) *out_len = need;
  op.reset();
  return rv;
}

// `single` means C_Verify, which feeds `data` before checking. C_VerifyFinal passes null data and
// relies on earlier updates. The operation ends whatever the outcome, including bad arguments and
// a failed update, whose code is kept by the empty branch.
CK_RV op_verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, bool single, CK_BYTE_PTR sig,
                CK_ULONG sig_len) {
  GET_SESSION(h, s);
  auto &op = s->ops[static_cast<int>(sg::OpKind::Verify)];
  if (!op) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv;
  if ((single && !data && len) || !sig)
    rv = CKR_ARGUMENTS_BAD;
  else if (single && (rv = op->update(data, len, nullptr)) != CKR_OK)
    ;
  else
    rv = op->verify(sig, sig_len);
  op.reset();
  return rv;
}

// Filled once by g_function_list_init below; its address is what C_GetFunctionList hands out.
CK_FUNCTION_LIST g_functions;

}  // namespace

// ---- general ------------------------------------------------------------------------------------

SG_EXPORT CK_RV C_Initialize(CK_VOID_PTR init_args) {
  // Locks the mutex directly instead of through CHECK_INIT, because the state may not exist yet.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (initialized()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (init_args) {
    auto *a = static_cast<CK_C_INITIALIZE_ARGS *>(init_args);
    if (a->pReserved) return CKR_ARGUMENTS_BAD;
    // Counts how many of the four mutex callbacks are set; only none or all four are accepted.
    int given = !!a->CreateMutex + !!a->DestroyMutex + !!a->LockMutex + !!a->UnlockMutex;
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    // The module locks with its own mutex; it can do so only when the caller allows OS locking.
    if (given == 4 && !(a->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
  }
  // A child process after fork starts from nothing (its parent's sessions are not its own).
  std::call_once(g_fork_watch, [] { pthread_atfork(nullptr, nullptr, count_fork); });
  // Throws away any state a forked child inherited; the state is null on a first call.
  delete g;
  g = new State;
  // The fork count and env_dir are stored so that initialized() and follow_store can later tell
  // whether the process forked or the store changed.
  g->env_dir = softgost_ctl::store_dir_from_env();
  g->forks = g_forks;
  g->initialized = true;
  open_store(store_dir_for_env(g->env_dir));
  return CKR_OK;
}

// CHECK_INIT holds the mutex while the state goes, so no other call sees it half deleted. A
// C_WaitForSlotEvent sleeping in another thread wakes, finds no state and answers
// CKR_CRYPTOKI_NOT_INITIALIZED.
SG_EXPORT CK_RV C_Finalize(CK_VOID_PTR reserved) {
  CHECK_INIT();
  if (reserved) return CKR_ARGUMENTS_BAD;
  delete g;
  g = nullptr;
  // Clears the nonce that before_final set, so a later C_Initialize starts without one.
  sg::set_signature_nonce(Bytes());
  return CKR_OK;
}

SG_EXPORT CK_RV C_GetInfo(CK_INFO_PTR info) {
  CHECK_INIT();
  if (!info) return CKR_ARGUMENTS_BAD;
  // Zeroing first leaves fields that are not set here, such as the reserved ones, at 0.
  memset(info, 0, sizeof *info);
  info->cryptokiVersion = {2, 40};
  pad(info->manufacturerID, sizeof info->manufacturerID, "softgost");
  info->flags = 0;
  pad(info->libraryDescription, sizeof info->libraryDescription, "Software GOST token");
  info->libraryVersion = {1, 0};
  return CKR_OK;
}

// Works with neither the lock nor C_Initialize, since callers fetch the list before they can
// initialise.
SG_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  *list = &g_functions;
  return CKR_OK;
}

// ---- slots and tokens ---------------------------------------------------------------------------

SG_EXPORT CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  CHECK_INIT();
  if (!count) return CKR_ARGUMENTS_BAD;
  // Runs before the controls are read, so a store folder made again by another process is noticed
  // by the slot calls.
  check_store();
  const softgost_ctl::Controls &c = controls();
  // A nonzero result that the controls give for this call name is returned as is.
  if (CK_RV rv = c.failure("C_GetSlotList")) return rv;
  std::vector<CK_SLOT_ID> slots;
  for (CK_SLOT_ID i = 0; i < kSlots; ++i)
    if (!token_present || c.present(i)) slots.push_back(i);
  // Standard two-call protocol. For example, 3 matching slots with *count 2 set *count to 3 and
  // answer CKR_BUFFER_TOO_SMALL, and a null list just reports 3.
  if (!list) {
    *count = slots.size();
    return CKR_OK;
  }
  if (*count < slots.size()) {
    *count = slots.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < slots.size(); ++i) list[i] = slots[i];
  *count = slots.size();
  return CKR_OK;
}

SG_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  CHECK_INIT();
  if (!info) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = check_slot(slot)) return rv;
  check_store();
  const softgost_ctl::Controls &c = controls();
  if (CK_RV rv = c.failure("C_GetSlotInfo")) return rv;
  memset(info, 0, sizeof *info);
  // A description set in the controls overrides the default "softgost slot N".
  auto d = c.description.find(slot);
  pad(info->slotDescription, sizeof info->slotDescription,
      d != c.description.end() ? d->second : "softgost slot " + std::to_string(slot));
  pad(info->manufacturerID, sizeof info->manufacturerID, "softgost");
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (c.present(slot) ? CKF_TOKEN_PRESENT : 0);
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  return CKR_OK;
}

SG_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  CHECK_INIT();
  if (!info) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = check_slot(slot)) return rv;
  check_store();
  const softgost_ctl::Controls &c = controls();
  if (CK_RV rv = c.failure("C_GetTokenInfo")) return rv;
  if (!c.present(slot)) return CKR_TOKEN_NOT_PRESENT;
  // Syncs before the fields are read, so the label, serial, PIN flags and failure count match the
  // token file.
  if (CK_RV rv = sync(slot)) return rv;
  const sg::TokenData &t = g->slots[slot].data;
  memset(info, 0, sizeof *info);
  // Label and serial are copied byte for byte, because they are stored already space-padded in the
  // token data.
  memcpy(info->label, t.label, sizeof info->label);
  pad(info->manufacturerID, sizeof info->manufacturerID, "softgost");
  pad(info->model, sizeof info->model, "softgost");
  memcpy(info->serialNumber, t.serial, sizeof info->serialNumber);
  info->flags = CKF_RNG | CKF_LOGIN_REQUIRED;
  if (t.initialized) info->flags |= CKF_TOKEN_INITIALIZED;
  if (!t.user_pin.salt.empty()) info->flags |= CKF_USER_PIN_INITIALIZED;
  info->flags |= user_pin_flags(t);
  // Counts only this process's sessions, since sessions are not shared through the store.
  CK_ULONG all = 0, rw = 0;
  for (auto &x : g->sessions)
    if (x.second.slot == slot) {
      ++all;
      if (x.second.rw()) ++rw;
    }
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulSessionCount = all;
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulRwSessionCount = rw;
  info->ulMaxPinLen = kMaxPin;
  info->ulMinPinLen = kMinPin;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  // All spaces, because the token reports no clock.
  memset(info->utcTime, ' ', sizeof info->utcTime);
  return CKR_OK;
}

SG_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list,
                                   CK_ULONG_PTR count) {
  CHECK_INIT();
  if (!count) return CKR_ARGUMENTS_BAD;
  // Needs a present token, unlike C_GetSlotInfo.
  if (CK_RV rv = check_token(slot)) return rv;
  const auto &m = sg::mechanisms();
  if (!list) {
    *count = m.size();
    return CKR_OK;
  }
  if (*count < m.size()) {
    *count = m.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < m.size(); ++i) list[i] = m[i].type;
  *count = m.size();
  return CKR_OK;
}

SG_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                                   CK_MECHANISM_INFO_PTR info) {
  CHECK_INIT();
  if (!info) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = check_token(slot)) return rv;
  for (auto &m : sg::mechanisms())
    if (m.type == type) {
      *info = m.info;
      return CKR_OK;
    }
  return CKR_MECHANISM_INVALID;
}

// Events come from the store's event queue (test controls). The blocking form polls the queue
// until an event arrives or the module is finalised.
SG_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
  CHECK_INIT();
  if (!slot || reserved) return CKR_ARGUMENTS_BAD;
  // Each round checks the injected failure first, then the queue, whose file is read again only
  // after a store change reset no_events.
  for (;;) {
    if (CK_RV rv = controls().failure("C_WaitForSlotEvent")) return rv;
    unsigned long s;
    // The queue is read again only after a change of the store.
    if (!g->no_events) {
      if (softgost_ctl::pop_event(g->dir, s)) {
        *slot = s;
        return CKR_OK;
      }
      g->no_events = true;
    }
    if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
    // Unlocking lets other threads make calls during the 20 ms pause. After relocking, the state
    // may have been finalised or switched, so the checks of CHECK_INIT are repeated here, and
    // look_for_changes makes a changed store re-read the queue.
    lock_.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock_.lock();
    if (!initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    follow_store();
    look_for_changes();
  }
}

SG_EXPORT CK_RV C_InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len,
                            CK_UTF8CHAR_PTR label) {
  CHECK_INIT();
  // Runs before check_token so that presence is judged from current controls even when the folder
  // was made again.
  check_store();
  if (CK_RV rv = check_token(slot)) return rv;
  if (!label || (!pin && pin_len)) return CKR_ARGUMENTS_BAD;
  // Any session of this process on the slot blocks initialisation; sessions in other processes are
  // not known here.
  for (auto &x : g->sessions)
    if (x.second.slot == slot) return CKR_SESSION_EXISTS;
  // Everything happens inside mutate, so a wrong SO PIN, a bad length or a failing make_pin leaves
  // the token file as it was. The given PIN becomes the new SO PIN, the user PIN and its failure
  // count are cleared, and all token objects go, which makes adopt drop their handles.
  CK_RV rv = mutate(slot, [&](sg::TokenData &t) {
    if (t.initialized) {
      // Re-initialising needs the current SO PIN.
      if (!sg::pin_matches(t.so_pin, pin, pin_len)) return CKR_PIN_INCORRECT;
    } else if (!pin_len_ok(pin_len)) {
      return CKR_PIN_LEN_RANGE;
    }
    t.initialized = true;
    memcpy(t.label, label, sizeof t.label);
    t.so_pin = sg::make_pin(pin, pin_len);
    if (t.so_pin.salt.empty()) return CKR_FUNCTION_FAILED;
    t.user_pin = sg::PinRecord();
    t.user_pin_failures = 0;
    t.objects.clear();
    return CKR_OK;
  });
  // This process is logged out of the slot only after a successful write.
  if (rv == CKR_OK) g->slots[slot].login = kNobody;
  return rv;
}

SG_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  CHECK_INIT();
  GET_SESSION(h, s);
  // Only an SO login may set the user PIN; the length check follows the session checks.
  if (g->slots[s->slot].login != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
  if (!s->rw()) return CKR_SESSION_READ_ONLY;
  if (!pin && len) return CKR_ARGUMENTS_BAD;
  if (!pin_len_ok(len)) return CKR_PIN_LEN_RANGE;
  // The failure count restarts with the new PIN, which is how the SO unlocks a locked user PIN.
  return mutate(s->slot, [&](sg::TokenData &t) {
    t.user_pin = sg::make_pin(pin, len);
    t.user_pin_failures = 0;
    return t.user_pin.salt.empty() ? CKR_FUNCTION_FAILED : CKR_OK;
  });
}

SG_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_len,
                         CK_UTF8CHAR_PTR new_pin, CK_ULONG new_len) {
  CHECK_INIT();
  GET_SESSION(h, s);
  if (!s->rw()) return CKR_SESSION_READ_ONLY;
  if ((!old_pin && old_len) || (!new_pin && new_len)) return CKR_ARGUMENTS_BAD;
  // The SO changes the SO PIN; the user or a public session changes the user PIN.
  // A wrong user PIN counts as a try like one at C_Login.
  bool so = g->slots[s->slot].login == CKU_SO;
  bool wrong_user_pin = false;
  CK_RV rv = mutate(s->slot, [&](sg::TokenData &t) {
    sg::PinRecord &rec = so ? t.so_pin : t.user_pin;
    // A token without an SO PIN answers CKR_PIN_INCORRECT; a missing user PIN has a code of its
    // own.
    if (rec.salt.empty()) return so ? CKR_PIN_INCORRECT : CKR_USER_PIN_NOT_INITIALIZED;
    if (!so && user_pin_locked(t)) return CKR_PIN_LOCKED;
    if (!sg::pin_matches(rec, old_pin, old_len)) {
      if (so) return CKR_PIN_INCORRECT;
      wrong_user_pin = true;
      // The lambda then returns CKR_OK so that mutate writes the raised count; the line after
      // mutate turns that outcome into CKR_PIN_INCORRECT.
      t.user_pin_failures++;
      return CKR_OK;  // the count is kept
    }
    if (!pin_len_ok(new_len)) return CKR_PIN_LEN_RANGE;
    rec = sg::make_pin(new_pin, new_len);
    if (!so) t.user_pin_failures = 0;
    return rec.salt.empty() ? CKR_FUNCTION_FAILED : CKR_OK;
  });
  return rv == CKR_OK && wrong_user_pin ? CKR_PIN_INCORRECT : rv;
}

// ---- sessions -----------------------------------------------------------------------------------

SG_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                              CK_SESSION_HANDLE_PTR out) {
  CHECK_INIT();
  if (!out) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = check_slot(slot)) return rv;
  check_store();
  const softgost_ctl::Controls &c = controls();
  if (!c.present(slot)) return CKR_TOKEN_NOT_PRESENT;
  if (CK_RV rv = c.failure("C_OpenSession")) return rv;
  // Parallel sessions are refused as PKCS#11 requires; the check comes after the presence and
  // failure checks, so those errors win.
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  if (CK_RV rv = sync(slot)) return rv;
  // Like hardware tokens, a token that was never initialised has no sessions.
  if (!g->slots[slot].data.initialized) return CKR_TOKEN_NOT_RECOGNIZED;
  // While the SO is logged in, only read-write sessions may be added, matching C_Login's refusal
  // of an SO login while a read-only session exists.
  if (g->slots[slot].login == CKU_SO && !(flags & CKF_RW_SESSION))
    return CKR_SESSION_READ_WRITE_SO_EXISTS;
  CK_SESSION_HANDLE h = g->next_session++;
  Session &s = g->sessions[h];
  s.slot = slot;
  // Only the serial and read-write bits are kept; other flag bits are dropped.
  s.flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
  // This removal count is what stale() compares later.
  s.removals = c.removal_count(slot);
  *out = h;
  return CKR_OK;
}

SG_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE h) {
  CHECK_INIT();
  // Skips get_session, so a session whose token was removed can still be closed and answers
  // CKR_OK, not CKR_DEVICE_REMOVED.
  if (!g->sessions.count(h)) return CKR_SESSION_HANDLE_INVALID;
  close_session(h);
  return CKR_OK;
}

SG_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
  CHECK_INIT();
  // No presence check, so sessions of an empty slot can still be closed.
  if (CK_RV rv = check_slot(slot)) return rv;
  close_all(slot);
  return CKR_OK;
}

SG_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  CHECK_INIT();
  GET_SESSION(h, s);
  if (!info) return CKR_ARGUMENTS_BAD;
  // The login belongs to the slot, so every session on it reports the same login type; only the
  // read-write bit differs.
  CK_USER_TYPE who = g->slots[s->slot].login;
  info->slotID = s->slot;
  info->flags = s->flags;
  info->ulDeviceError = 0;
  if (who == CKU_SO)
    info->state = CKS_RW_SO_FUNCTIONS;
  else if (who == CKU_USER)
    info->state = s->rw() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  else
    info->state = s->rw() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  return CKR_OK;
}

SG_EXPORT CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  CHECK_INIT();
  GET_SESSION(h, s);
  // A context-specific login is refused this way because the module has no operation that asks for
  // one.
  if (type == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
  if (type != CKU_SO && type != CKU_USER) return CKR_USER_TYPE_INVALID;
  if (!pin && len) return CKR_ARGUMENTS_BAD;
  SlotState &st = g->slots[s->slot];
  // The same type twice gives ALREADY_LOGGED_IN, and the other type gives
  // ANOTHER_ALREADY_LOGGED_IN.
  if (st.login == type) return CKR_USER_ALREADY_LOGGED_IN;
  if (st.login != kNobody) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  const sg::PinRecord &rec = type == CKU_SO ? st.data.so_pin : st.data.user_pin;
  if (type == CKU_SO) {
    // An SO login needs every session of the slot in this process to be read-write.
    for (auto &x : g->sessions)
      if (x.second.slot == s->slot && !x.second.rw()) return CKR_SESSION_READ_ONLY_EXISTS;
  } else if (rec.salt.empty()) {
    return CKR_USER_PIN_NOT_INITIALIZED;
  }
  // A locked user PIN is refused before any comparison, so further wrong tries do not count.
  if (type == CKU_USER && user_pin_locked(st.data)) return CKR_PIN_LOCKED;
  const bool right = sg::pin_matches(rec, pin, len);
  if (type == CKU_USER) {
    // rec refers to the token data that note_user_pin replaces: not used after this.
    if (CK_RV rv = note_user_pin(s->slot, right)) return rv;
  }
  // An SO login that fails is never counted; only user PIN outcomes reach the token file.
  if (!right) return CKR_PIN_INCORRECT;
  // The login holds for every session of this process on the slot.
  st.login = type;
  return CKR_OK;
}

SG_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE h) {
  CHECK_INIT();
  GET_SESSION(h, s);
  if (g->slots[s->slot].login == kNobody) return CKR_USER_NOT_LOGGED_IN;
  logout(s->slot);
  return CKR_OK;
}

// ---- objects ------------------------------------------------------------------------------------

SG_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                               CK_OBJECT_HANDLE_PTR out) {
  CHECK_INIT();
  GET_SESSION(h, s);
  if (!out) return CKR_ARGUMENTS_BAD;
  AttrMap attrs;
  if (CK_RV rv = sg::read_template(tmpl, count, attrs)) return rv;
  // complete_object, told the object is created directly, fills and checks the attributes before
  // add_object decides between token file and memory.
  if (CK_RV rv = sg::complete_object(attrs, sg::Origin::Create)) return rv;
  return add_object(h, *s, std::move(attrs), out);
}

SG_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj) {
  CHECK_INIT();
  GET_SESSION(h, s);
  ObjectRef ref;
  AttrMap *attrs = object(s->slot, obj, &ref);
  if (!attrs) return CKR_OBJECT_HANDLE_INVALID;
  if (ref.token && !s->rw()) return CKR_SESSION_READ_ONLY;
  // An object without CKA_DESTROYABLE counts as destroyable.
  if (!sg::bool_attr(*attrs, CKA_DESTROYABLE, true)) return CKR_ACTION_PROHIBITED;
  if (!ref.token) {
    destroy_session_object(s->slot, ref.uid);
    return CKR_OK;
  }
  // The erase works on the freshly read file. When another process removed the object in the
  // meantime, the answer is CKR_OBJECT_HANDLE_INVALID and nothing is written; otherwise adopt
  // drops the handle, since the uid is gone.
  return mutate(s->slot, [&](sg::TokenData &t) {
    return t.objects.erase(ref.uid) ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
  });
}

SG_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj,
                                    CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  CHECK_INIT();
  GET_SESSION(h, s);
  AttrMap *attrs = object(s->slot, obj);
  if (!attrs) return CKR_OBJECT_HANDLE_INVALID;
  return sg::read_attributes(*attrs, tmpl, count);
}

SG_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj,
                                    CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  CHECK_INIT();
  GET_SESSION(h, s);
  ObjectRef ref;
  AttrMap *attrs = object(s->slot, obj, &ref);
  if (!attrs) return CKR_OBJECT_HANDLE_INVALID;
  if (ref.token && !s->rw()) return CKR_SESSION_READ_ONLY;
  AttrMap changes;
  if (CK_RV rv = sg::read_template(tmpl, count, changes)) return rv;
  // A session object is changed in place; a token object is changed on mutate's copy, so a refused
  // change writes nothing.
  if (!ref.token) return sg::modify_object(*attrs, changes);
  return mutate(s->slot, [&](sg::TokenData &t) {
    auto it = t.objects.find(ref.uid);
    if (it == t.objects.end()) return CKR_OBJECT_HANDLE_INVALID;
    return sg::modify_object(it->second, changes);
  });
}

SG_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  CHECK_INIT();
  GET_SESSION(h, s);
  // Only one search per session at a time; C_FindObjectsFinal ends it.
  if (s->finding) return CKR_OPERATION_ACTIVE;
  AttrMap want;
  if (CK_RV rv = sg::read_template(tmpl, count, want)) return rv;
  SlotState &st = g->slots[s->slot];
  std::vector<CK_OBJECT_HANDLE> found;
  bool user = user_logged_in(s->slot);
  // The results are a snapshot of handles taken now, token objects first and session objects
  // after; private objects are left out unless the user is logged in.
  for (auto &o : st.data.objects) {
    if (sg::bool_attr(o.second, CKA_PRIVATE, false) && !user) continue;
    if (sg::object_matches(o.second, want)) found.push_back(handle_for({s->slot, true, o.first}));
  }
  for (auto &o : st.session_objects) {
    if (sg::bool_attr(o.second.attrs, CKA_PRIVATE, false) && !user) continue;
    if (sg::object_matches(o.second.attrs, want))
      found.push_back(handle_for({s->slot, false, o.first}));
  }
  s->finding = true;
  s->found = std::move(found);
  s->found_pos = 0;
  return CKR_OK;
}

SG_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                              CK_ULONG_PTR count) {
  CHECK_INIT();
  GET_SESSION(h, s);
  if (!s->finding) return CKR_OPERATION_NOT_INITIALIZED;
  // A null `out` is allowed only with max 0, which returns a count of 0 and leaves the position
  // unchanged.
  if (!count || (!out && max)) return CKR_ARGUMENTS_BAD;
  CK_ULONG n = 0;
  while (n < max && s->found_pos < s->found.size()) {
    CK_OBJECT_HANDLE cand = s->found[s->found_pos++];
    // Also skips objects that became private-hidden after a logout, because object() checks
    // visibility again.
    if (object(s->slot, cand)) out[n++] = cand;  // skip objects destroyed since the search began
  }
  *count = n;
  return CKR_OK;
}

SG_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) {
  CHECK_INIT();
  GET_SESSION(h, s);
  if (!s->finding) return CKR_OPERATION_NOT_INITIALIZED;
  // Resetting the flag lets the session start a new search.
  s->finding = false;
  s->found.clear();
  return CKR_OK;
}

// ---- cryptographic functions --------------------------------------------------------------------

SG_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech) {
  CHECK_INIT();
  // op_init ignores the key for Digest, so the invalid handle is never looked up.
  return op_init(h, sg::OpKind::Digest, mech, CK_INVALID_HANDLE);
}
SG_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                         CK_ULONG_PTR out_len) {
  CHECK_INIT();
  return op_single(h, sg::OpKind::Digest, data, len, out, out_len);
}
SG_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
  CHECK_INIT();
  // Digest update has no output, so both output pointers are null and op_update only feeds the
  // data.
  return op_update(h, sg::OpKind::Digest, data, len, nullptr, nullptr);
}
SG_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  CHECK_INIT();
  return op_final(h, sg::OpKind::Digest, out, out_len);
}

SG_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
  CHECK_INIT();
  return op_init(h, sg::OpKind::Sign, mech, key);
}
SG_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
                       CK_ULONG_PTR sig_len) {
  CHECK_INIT();
  // Before the signature is computed, op_single calls before_final, which sets the nonce from the
  // controls.
  return op_single(h, sg::OpKind::Sign, data, len, sig, sig_len);
}
SG_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
  CHECK_INIT();
  return op_update(h, sg::OpKind::Sign, data, len, nullptr, nullptr);
}
SG_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
  CHECK_INIT();
  return op_final(h, sg::OpKind::Sign, sig, sig_len);
}

SG_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
  CHECK_INIT();
  return op_init(h, sg::OpKind::Verify, mech, key);
}
SG_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
                         CK_ULONG sig_len) {
  CHECK_INIT();
  // op_verify feeds `data` first and then checks `sig`; the verify operation ends whatever the
  // result.
  return op_verify(h, data, len, true, sig, sig_len);
}
SG_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
  CHECK_INIT();
  return op_update(h, sg::OpKind::Verify, data, len, nullptr, nullptr);
}
SG_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sig_len) {
  CHECK_INIT();
  // Null data with length 0 skips the update step and checks `sig` against the data fed by earlier
  // C_VerifyUpdate calls.
  return op_verify(h, nullptr, 0, false, sig, sig_len);
}

SG_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
  CHECK_INIT();
  return op_init(h, sg::OpKind::Encrypt, mech, key);
}
SG_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                          CK_ULONG_PTR out_len) {
  CHECK_INIT();
  return op_single(h, sg::OpKind::Encrypt, data, len, out, out_len);
}
SG_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len,
                                CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  CHECK_INIT();
  // Cipher updates write output, so the caller's buffer and length go through op_update's size
  // rules.
  return op_update(h, sg::OpKind::Encrypt, data, len, out, out_len);
}
SG_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  CHECK_INIT();
  return op_final(h, sg::OpKind::Encrypt, out, out_len);
}

SG_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
  CHECK_INIT();
  return op_init(h, sg::OpKind::Decrypt, mech, key);
}
SG_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                          CK_ULONG_PTR out_len) {
  CHECK_INIT();
  return op_single(h, sg::OpKind::Decrypt, data, len, out, out_len);
}
SG_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len,
                                CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  CHECK_INIT();
  return op_update(h, sg::OpKind::Decrypt, data, len, out, out_len);
}
SG_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  CHECK_INIT();
  return op_final(h, sg::OpKind::Decrypt, out, out_len);
}

// ---- keys ---------------------------------------------------------------------------------------

SG_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR tmpl,
                              CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
  CHECK_INIT();
  GET_SESSION(h, s);
  if (!mech || !out) return CKR_ARGUMENTS_BAD;
  AttrMap attrs, computed;
  if (CK_RV rv = sg::read_template(tmpl, count, attrs)) return rv;
  // The generator reads the template and returns the values it computed separately;
  // complete_object merges both before the new key is stored.
  if (CK_RV rv = sg::generate_secret_key(mech, attrs, computed)) return rv;
  if (CK_RV rv = sg::complete_object(attrs, sg::Origin::GenerateKey, computed)) return rv;
  return add_object(h, *s, std::move(attrs), out);
}

SG_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech,
                                  CK_ATTRIBUTE_PTR pub_tmpl, CK_ULONG pub_count,
                                  CK_ATTRIBUTE_PTR priv_tmpl, CK_ULONG priv_count,
                                  CK_OBJECT_HANDLE_PTR pub_out, CK_OBJECT_HANDLE_PTR priv_out) {
  CHECK_INIT();
  GET_SESSION(h, s);
  if (!mech || !pub_out || !priv_out) return CKR_ARGUMENTS_BAD;
  AttrMap pub, priv, pub_c, priv_c;
  if (CK_RV rv = sg::read_template(pub_tmpl, pub_count, pub)) return rv;
  if (CK_RV rv = sg::read_template(priv_tmpl, priv_count, priv)) return rv;
  // Both templates are completed and checked with may_add before either key is stored, so a
  // refused template leaves nothing in the token or in memory.
  if (CK_RV rv = sg::generate_key_pair(mech, pub, priv, pub_c, priv_c)) return rv;
  if (CK_RV rv = sg::complete_object(pub, sg::Origin::GeneratePublic, pub_c)) return rv;
  if (CK_RV rv = sg::complete_object(priv, sg::Origin::GeneratePrivate, priv_c)) return rv;
  if (CK_RV rv = may_add(*s, pub)) return rv;
  if (CK_RV rv = may_add(*s, priv)) return rv;
  CK_OBJECT_HANDLE hp;
  if (CK_RV rv = add_object(h, *s, std::move(pub), &hp)) return rv;
  // The public key is stored first. If storing the private one fails (a device error, for
  // example), the public key is removed again below.
  CK_RV rv = add_object(h, *s, std::move(priv), priv_out);
  if (rv != CKR_OK) {
    // Leave no half pair behind.
    ObjectRef ref;
    if (object(s->slot, hp, &ref)) {
      if (ref.token)
        mutate(s->slot, [&](sg::TokenData &t) {
          t.objects.erase(ref.uid);
          return CKR_OK;
        });
      else
        destroy_session_object(s->slot, ref.uid);
    }
    return rv;
  }
  *pub_out = hp;
  return CKR_OK;
}

SG_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE base,
                            CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
  CHECK_INIT();
  GET_SESSION(h, s);
  if (!mech || !out) return CKR_ARGUMENTS_BAD;
  // The base key must be visible in the session's slot; a private key is hidden until the user
  // logs in.
  AttrMap *base_attrs = object(s->slot, base);
  if (!base_attrs) return CKR_KEY_HANDLE_INVALID;
  AttrMap attrs, computed;
  if (CK_RV rv = sg::read_template(tmpl, count, attrs)) return rv;
  if (CK_RV rv = sg::derive_key(mech, *base_attrs, attrs, computed)) return rv;
  if (CK_RV rv = sg::complete_object(attrs, sg::Origin::Derive, computed)) return rv;
  return add_object(h, *s, std::move(attrs), out);
}

SG_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE wrapping,
                          CK_OBJECT_HANDLE key, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  CHECK_INIT();
  GET_SESSION(h, s);
  if (!mech || !out_len) return CKR_ARGUMENTS_BAD;
  AttrMap *kek = object(s->slot, wrapping);
  if (!kek) return CKR_WRAPPING_KEY_HANDLE_INVALID;
  AttrMap *k = object(s->slot, key);
  if (!k) return CKR_KEY_HANDLE_INVALID;
  Bytes wrapped;
  // The key is wrapped even for a length query, since the length is known only from the wrapped
  // result.
  if (CK_RV rv = sg::wrap_key(mech, *kek, *k, wrapped)) return rv;
  if (!out) {
    *out_len = wrapped.size();
    return CKR_OK;
  }
  if (*out_len < wrapped.size()) {
    *out_len = wrapped.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  memcpy(out, wrapped.data(), wrapped.size());
  *out_len = wrapped.size();
  return CKR_OK;
}

SG_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE unwrapping,
                            CK_BYTE_PTR wrapped, CK_ULONG len, CK_ATTRIBUTE_PTR tmpl,
                            CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
  CHECK_INIT();
  GET_SESSION(h, s);
  // Null wrapped data is accepted only with length 0; the unwrapping key is resolved before the
  // template is read.
  if (!mech || !out || (!wrapped && len)) return CKR_ARGUMENTS_BAD;
  AttrMap *kek = object(s->slot, unwrapping);
  if (!kek) return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
  AttrMap attrs, computed;
  if (CK_RV rv = sg::read_template(tmpl, count, attrs)) return rv;
  if (CK_RV rv = sg::unwrap_key(mech, *kek, wrapped, len, attrs, computed)) return rv;
  if (CK_RV rv = sg::complete_object(attrs, sg::Origin::Unwrap, computed)) return rv;
  return add_object(h, *s, std::move(attrs), out);
}

// ---- random numbers -----------------------------------------------------------------------------

SG_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR seed, CK_ULONG len) {
  CHECK_INIT();
  GET_SESSION(h, s);
  if (!seed && len) return CKR_ARGUMENTS_BAD;
  // RAND_seed takes an int, so longer seeds are cut to their first 0x7fffffff bytes.
  if (len) RAND_seed(seed, static_cast<int>(len > 0x7fffffff ? 0x7fffffff : len));
  return CKR_OK;
}

SG_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
  CHECK_INIT();
  // Needs a valid session even though the session is otherwise unused, as PKCS#11 requires.
  GET_SESSION(h, s);
  if (!out && len) return CKR_ARGUMENTS_BAD;
  if (len && !gostprim::random_bytes(out, len)) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

// ---- not provided -------------------------------------------------------------------------------

SG_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }
// These two legacy calls answer CKR_FUNCTION_NOT_PARALLEL without the lock or any initialisation
// check.
SG_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }

// Defines an exported stub whose parameters are unnamed and that always answers
// CKR_FUNCTION_NOT_SUPPORTED, so the function list has an entry for every function.
#define NOT_SUPPORTED(name, ...) \
  SG_EXPORT CK_RV name(__VA_ARGS__) { return CKR_FUNCTION_NOT_SUPPORTED; }

NOT_SUPPORTED(C_GetOperationState, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_SetOperationState, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
              CK_OBJECT_HANDLE)
NOT_SUPPORTED(C_CopyObject, CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
              CK_OBJECT_HANDLE_PTR)
NOT_SUPPORTED(C_GetObjectSize, CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR)
NOT_SUPPORTED(C_DigestKey, CK_SESSION_HANDLE, CK_OBJECT_HANDLE)
NOT_SUPPORTED(C_SignRecoverInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NOT_SUPPORTED(C_SignRecover, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_VerifyRecoverInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NOT_SUPPORTED(C_VerifyRecover, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED(C_DigestEncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
              CK_ULONG_PTR)
NOT_SUPPORTED(C_DecryptDigestUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
              CK_ULONG_PTR)
NOT_SUPPORTED(C_SignEncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
              CK_ULONG_PTR)
NOT_SUPPORTED(C_DecryptVerifyUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
              CK_ULONG_PTR)

// ---- function list ------------------------------------------------------------------------------

namespace {
// A static object whose constructor fills g_functions while the library loads, before any caller
// can reach C_GetFunctionList. Fields are set by name, so their order here does not matter.
struct FunctionListInit {
  FunctionListInit() {
    CK_FUNCTION_LIST &f = g_functions;
    // Reports PKCS#11 2.40 in the list, the same version C_GetInfo gives.
    f.version = {2, 40};
#define SET(name) f.name = name
    SET(C_Initialize);
    SET(C_Finalize);
    SET(C_GetInfo);
    SET(C_GetFunctionList);
    SET(C_GetSlotList);
    SET(C_GetSlotInfo);
    SET(C_GetTokenInfo);
    SET(C_GetMechanismList);
    SET(C_GetMechanismInfo);
    SET(C_InitToken);
    SET(C_InitPIN);
    SET(C_SetPIN);
    SET(C_OpenSession);
    SET(C_CloseSession);
    SET(C_CloseAllSessions);
    SET(C_GetSessionInfo);
    SET(C_GetOperationState);
    SET(C_SetOperationState);
    SET(C_Login);
    SET(C_Logout);
    SET(C_CreateObject);
    SET(C_CopyObject);
    SET(C_DestroyObject);
    SET(C_GetObjectSize);
    SET(C_GetAttributeValue);
    SET(C_SetAttributeValue);
    SET(C_FindObjectsInit);
    SET(C_FindObjects);
    SET(C_FindObjectsFinal);
    SET(C_EncryptInit);
    SET(C_Encrypt);
    SET(C_EncryptUpdate);
    SET(C_EncryptFinal);
    SET(C_DecryptInit);
    SET(C_Decrypt);
    SET(C_DecryptUpdate);
    SET(C_DecryptFinal);
    SET(C_DigestInit);
    SET(C_Digest);
    SET(C_DigestUpdate);
    SET(C_DigestKey);
    SET(C_DigestFinal);
    SET(C_SignInit);
    SET(C_Sign);
    SET(C_SignUpdate);
    SET(C_SignFinal);
    SET(C_SignRecoverInit);
    SET(C_SignRecover);
    SET(C_VerifyInit);
    SET(C_Verify);
    SET(C_VerifyUpdate);
    SET(C_VerifyFinal);
    SET(C_VerifyRecoverInit);
    SET(C_VerifyRecover);
    SET(C_DigestEncryptUpdate);
    SET(C_DecryptDigestUpdate);
    SET(C_SignEncryptUpdate);
    SET(C_DecryptVerifyUpdate);
    SET(C_GenerateKey);
    SET(C_GenerateKeyPair);
    SET(C_WrapKey);
    SET(C_UnwrapKey);
    SET(C_DeriveKey);
    SET(C_SeedRandom);
    SET(C_GenerateRandom);
    SET(C_GetFunctionStatus);
    SET(C_CancelFunction);
    SET(C_WaitForSlotEvent);
#undef SET
  }
} g_function_list_init;
}  // namespace
