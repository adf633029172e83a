// One core-library call in a process of its own, for the log tests: zyb_create with the given
// configuration and log folder, then one bare signature of a few bytes with the container and PIN
// given (ASCII). Exit status 0 when the signature was made, 1 otherwise (and whatever the module
// under the engine makes of the process).
#include <cstdio>
#include <string>

#include "zyb.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: log_crash_run CONFIG LOG_DIR CONTAINER PIN\n");
    return 2;
  }
  if (zyb_create(argv[1], argv[2], 0) != ZYB_OK) return 1;
  const std::string c = argv[3], p = argv[4];
  const std::u16string container(c.begin(), c.end()), pin(p.begin(), p.end());
  const unsigned char data[] = "data to sign";
  unsigned char *signature = nullptr;
  size_t length = 0;
  const int rc = zyb_sign(reinterpret_cast<const zyb_wchar_t *>(container.c_str()),
                          reinterpret_cast<const zyb_wchar_t *>(pin.c_str()), data, sizeof(data) - 1, ZYB_DATA_RAW, 0,
                          nullptr, 0, 0, ZYB_SIGN_SIMPLE, &signature, &length);
  zyb_free(reinterpret_cast<void **>(&signature));
  return rc == ZYB_OK ? 0 : 1;
}
