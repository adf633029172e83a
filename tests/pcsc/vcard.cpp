// A virtual smart card for the tests: it connects to a reader of Debian's vpcd driver (a pcscd
// reader that listens on a TCP port) and answers what the reader sends, in vpcd's socket protocol:
// every message is a two-byte big-endian length and that many bytes; a message of one byte is a
// control (0 power off, 1 power on, 2 reset, 4 "send your ATR", which is answered), any longer
// one a command APDU, answered with the response APDU.
//
//   zyb_vcard <port> <event file> [<ATR in hex>]
//
// The card stays until it is stopped (SIGTERM or SIGKILL): its socket closes, and the reader sees
// the card taken out. Each control and each command is appended to the event file as a line:
// "off", "on", "reset", or "apdu " and the command in upper-case hex. The default ATR offers T=1
// only (3B 80 01 81); "3B00" gives a T=0 card.
//
// Commands it answers (anything else: 6D 00, instruction not supported):
//   00 A4 ..        SELECT                       -> 90 00
//   80 CA NH NL     a response of N = NH*256+NL bytes in all: N-2 bytes i mod 256, then 90 00
//                   (N of 2 to 65535)
//   80 EE ..        ECHO                         -> the whole command, then 90 00
//   80 CB 00 N      a cut answer: N bytes i mod 256 and no status bytes, as a reader may pass on
//                   when the card goes away while it waits (N of 1 to 255: vpcd waits for ever on
//                   an answer of none)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_common.h"

namespace {

using Bytes = std::vector<uint8_t>;

const int kConnectAttempts = 300;  // every 100 ms: 30 s for the reader to come up

bool read_all(int fd, uint8_t *buf, size_t len) {
  while (len > 0) {
    ssize_t n = read(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const uint8_t *buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool send_message(int fd, const Bytes &data) {
  if (data.size() > 0xFFFF) return false;
  const uint8_t head[2] = {static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size() & 0xFF)};
  return write_all(fd, head, 2) && write_all(fd, data.data(), data.size());
}

bool unhex(const std::string &text, Bytes &out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char *end = nullptr;
    const std::string pair = text.substr(i, 2);
    unsigned long v = strtoul(pair.c_str(), &end, 16);
    if (end == nullptr || *end != '\0') return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

void note(const std::string &event_file, const std::string &line) {
  FILE *f = fopen(event_file.c_str(), "a");
  if (f == nullptr) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

Bytes answer(const Bytes &command) {
  const Bytes ok = {0x90, 0x00};
  if (command.size() >= 2 && command[0] == 0x00 && command[1] == 0xA4) return ok;
  if (command.size() >= 4 && command[0] == 0x80 && command[1] == 0xCA) {
    const size_t n = (static_cast<size_t>(command[2]) << 8) | command[3];
    if (n < 2) return {0x67, 0x00};
    Bytes out(n - 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i & 0xFF);
    out.insert(out.end(), ok.begin(), ok.end());
    return out;
  }
  if (command.size() >= 4 && command[0] == 0x80 && command[1] == 0xCB) {
    Bytes out(command[3]);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i & 0xFF);
    return out;
  }
  if (command.size() >= 2 && command[0] == 0x80 && command[1] == 0xEE) {
    Bytes out = command;
    out.insert(out.end(), ok.begin(), ok.end());
    return out;
  }
  return {0x6D, 0x00};
}

int connect_reader(int port) {
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return fd;
    }
    close(fd);
    usleep(100 * 1000);
  }
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: zyb_vcard <port> <event file> [<ATR hex>]\n");
    return 2;
  }
  const int port = atoi(argv[1]);
  const std::string event_file = argv[2];
  Bytes atr = {0x3B, 0x80, 0x01, 0x81};
  if (argc == 4 && (!unhex(argv[3], atr) || atr.empty())) {
    fprintf(stderr, "zyb_vcard: bad ATR\n");
    return 2;
  }
  const int fd = connect_reader(port);
  if (fd < 0) {
    fprintf(stderr, "zyb_vcard: no reader on port %d\n", port);
    return 1;
  }
  for (;;) {
    uint8_t head[2];
    if (!read_all(fd, head, 2)) break;  // the reader went away
    Bytes message((static_cast<size_t>(head[0]) << 8) | head[1]);
    if (!read_all(fd, message.data(), message.size())) break;
    if (message.size() == 1) {
      switch (message[0]) {
        case 0:
          note(event_file, "off");
          break;
        case 1:
          note(event_file, "on");
          break;
        case 2:
          note(event_file, "reset");
          break;
        case 4:
          if (!send_message(fd, atr)) return 1;
          break;
        default:
          note(event_file, "control " + testcommon::to_hex(message, testcommon::HexCase::kUpper));
          break;
      }
      continue;
    }
    note(event_file, "apdu " + testcommon::to_hex(message, testcommon::HexCase::kUpper));
    if (!send_message(fd, answer(message))) break;
  }
  close(fd);
  return 0;
}
