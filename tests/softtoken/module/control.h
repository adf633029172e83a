// Test controls of the software token, shared by the module (which reads them) and the test
// helper library (which writes them). They live as small text files in the token store directory
// (SOFTGOST_DIR), so that every process using the same store sees the same controls:
//
//   <dir>/control   one directive a line ('#' starts a comment):
//                     removed <slot>              the token of <slot> is out of its slot
//                     fail <C_function> <rv>      the call answers <rv> (decimal or 0x hex);
//                                                 C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
//                                                 C_WaitForSlotEvent, C_OpenSession
//                     nonce <64 hex digits>       fixed GOST R 34.10-2001 signature nonce k
//                                                 (32 bytes little-endian)
//                     description <slot> <text>   the slot description (default "softgost slot N")
//                     removals <slot> <n>         how often the token was taken out; sessions
//                                                 opened before a removal are gone
//   <dir>/events    pending slot events, one slot id a line, oldest first; C_WaitForSlotEvent
//                   takes the first line away.
//   <dir>/.changes  the store's change count: 8 bytes that every process maps and that each
//                   writer raises once a replaced file is in place (write_file_atomic).
//
// Writers replace files atomically (temporary file + rename) under the store lock and then raise
// the change count. A process reads the control, event and token files again only when the count
// moved since it last read them, so that calls which change nothing cost no file access.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace softgost_ctl {

constexpr unsigned long kSlotCount = 4;

struct Controls {
  std::set<unsigned long> removed;
  std::map<std::string, unsigned long> fail;  // function name -> CK_RV
  std::vector<uint8_t> nonce;                 // empty: random nonces
  std::map<unsigned long, std::string> description;
  std::map<unsigned long, unsigned long> removals;

  bool present(unsigned long slot) const { return removed.count(slot) == 0; }
  unsigned long removal_count(unsigned long slot) const {
    auto it = removals.find(slot);
    return it == removals.end() ? 0 : it->second;
  }
  // CKR_OK (0) when the call is not made to fail.
  unsigned long failure(const std::string &function) const;
};

// File names inside a store directory.
std::string control_path(const std::string &dir);
std::string events_path(const std::string &dir);
std::string lock_path(const std::string &dir);

// Store directory from SOFTGOST_DIR; empty when the variable is unset or empty.
std::string store_dir_from_env();

Controls parse(const std::string &text);
std::string format(const Controls &c);

// Whole-file helpers. read_file gives "" for a missing file; write_file_atomic writes a temporary
// file beside the target, renames it over the target (false on any failure) and raises the change
// count of the target's folder.
bool read_file(const std::string &path, std::string &out);
bool write_file_atomic(const std::string &path, const std::string &data);

std::string changes_path(const std::string &dir);

// The change count of one store, mapped into the process. Without a mapping (the file cannot be
// made or mapped) every look reports a change, so that the caller reads its files each time.
class ChangeCount {
 public:
  ChangeCount() = default;
  ~ChangeCount();
  ChangeCount(const ChangeCount &) = delete;
  ChangeCount &operator=(const ChangeCount &) = delete;

  // Maps <dir>/.changes (made owner-only when missing; a link or anything but a regular file is
  // refused). false when it cannot be mapped.
  bool attach(const std::string &dir);
  void detach();
  // The count now; a value never seen before on every call while nothing is mapped.
  uint64_t now();
  // Whether the mapped file is still the one <dir>/.changes names (a store folder emptied and
  // made again by another hand has a new one). One status call.
  bool current(const std::string &dir) const;
  // Raises the count.
  void raise();

 private:
  uint64_t *count_ = nullptr;
  uint64_t unmapped_ = 0;
  unsigned long long dev_ = 0, ino_ = 0;
};

// Raises the change count of a store folder (maps it for the moment). Writers call it after a
// file of the folder was replaced.
void note_change(const std::string &dir);

// Exclusive lock on the store directory's lock file (flock), released by the destructor. Used by
// the module for every change of a token file and by the helpers for every change of a control.
class DirLock {
 public:
  explicit DirLock(const std::string &dir);
  ~DirLock();
  DirLock(const DirLock &) = delete;
  DirLock &operator=(const DirLock &) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Reads the controls of a store (an empty set for a missing file).
Controls load(const std::string &dir);
// Replaces the control file (under the store lock).
bool store(const std::string &dir, const Controls &c);

// Slot events: append some, take the oldest one (false when none is pending).
bool push_events(const std::string &dir, const std::vector<unsigned long> &slots);
bool pop_event(const std::string &dir, unsigned long &slot);
bool clear_events(const std::string &dir);

}  // namespace softgost_ctl
