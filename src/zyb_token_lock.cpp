/*
 * Serialises key-id changes on one token across the library's processes. take() finds the
 * container's started token-slot entry and builds a lock-file path from the token's serial number.
 * It then opens and locks that file, which lock_ keeps held.
 */
#include "zyb_token_lock.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "zyb_slots.h"

// Letters, digits, '-', '_' and '.' are kept as they are, and every other byte becomes %XX in
// uppercase hex. For example, serial "AB 1" gives "zyb-token-AB%201.lock", because the space 0x20
// turns into %20.
std::string zyb_token_lock_name(const char *serial) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name = "zyb-token-";
  for (const char *p = serial; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  return name + ".lock";
}

int zyb_token_id_lock::take(const zyb_container_ctx &ctx) {
  const zyb_crypto_slot *entry = zyb_find_crypto_slot(&ctx);
  // Only a gostcard entry carries the token serial number that names the lock.
  if (entry == nullptr || entry->type != ZYB_SLOT_GOSTCARD) {
    zyb_error("the token of container '%s' is not started", ctx.container_id);
    return ZYB_ERR_FAILED;
  }
  const std::string dir = platform::private_runtime_dir();
  if (dir.empty()) {
    zyb_error("no private folder for the key id lock of token '%s': %s", entry->serial_number, strerror(errno));
    return ZYB_ERR_FAILED;
  }
  const std::string path = dir + "/" + zyb_token_lock_name(entry->serial_number);
  // On failure the file is closed, so a failed take() leaves no file open.
  if (!lock_.open(path.c_str()) || !lock_.lock()) {
    zyb_error("the key id lock '%s' cannot be taken: %s", path.c_str(), strerror(errno));
    lock_.close();
    return ZYB_ERR_FAILED;
  }
  zyb_debug("key id lock of token '%s' taken", entry->serial_number);
  return 0;
}
