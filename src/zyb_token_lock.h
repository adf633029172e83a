// The lock under which the library's processes change the key ids of one token: one at a time
// per token, so that the check of a key id and the change that relies on it are never split by
// another process of the library. Internal to the core library.
#pragma once

#include "platform/filesys.h"
#include "zyb_internal.h"

// Held from a successful take() until it is destroyed. The lock is an flock on the file
// "zyb-token-<serial>.lock" in the user's private runtime folder (platform::private_runtime_dir),
// named after the token's serial number (bytes other than letters, digits, '-', '_' and '.' as
// %XX); the kernel drops it when the process dies.
class zyb_token_id_lock {
 public:
  // Waits until the lock of the container's token is held. 0; ZYB_ERR_FAILED (logged) when the
  // container names no started token slot or the lock file cannot be opened or locked: the
  // caller then changes nothing.
  int take(const zyb_container_ctx &ctx);

 private:
  platform::FileLock lock_;
};

// The lock file's name for a token serial number (for the tests).
std::string zyb_token_lock_name(const char *serial);
