// One of several processes that change key ids on a token at the same moment, through libzyb.so
// as a browser process does: it starts the library, logs in to the slot (a lookup of a key id that
// does not exist), writes one byte to descriptor 3 (ready), waits until its standard input ends
// (the parent closes the pipe of all racers at once) and then generates a key pair or renames a
// key. Its exit status is the result code.
//
//   zyb_key_racer <config> <log dir> gen <container id> <pin>
//   zyb_key_racer <config> <log dir> rename <container id> <pin> <new key id>
#include <unistd.h>

#include <string>

#include "zyb.h"

namespace {

std::u16string wide(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

int main(int argc, char **argv) {
  const std::string op = argc > 3 ? argv[3] : "";
  if (!((op == "gen" && argc == 6) || (op == "rename" && argc == 7))) return 250;
  if (zyb_create(argv[1], argv[2], 0) != ZYB_OK) return 251;
  const std::string container = argv[4];
  const std::u16string id = wide(container), pin = wide(argv[5]);
  // The engine started and logged in before the start, so that the racers meet at the token.
  const std::u16string absent = wide(container.substr(0, container.rfind('/') + 1) + "racer-absent");
  if (zyb_key_delete(absent.c_str(), pin.c_str()) != ZYB_ERR_CONTAINER_NOT_FOUND) return 252;
  char byte = 'r';
  if (write(3, &byte, 1) != 1) return 253;
  close(3);
  while (read(0, &byte, 1) > 0) {
  }
  const int rc = op == "gen" ? zyb_key_gen(id.c_str(), pin.c_str())
                             : zyb_p11_key_rename(id.c_str(), wide(argv[6]).c_str(), pin.c_str());
  return rc & 0xFF;
}
