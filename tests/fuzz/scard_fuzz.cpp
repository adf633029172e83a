// Card answers: zyb_scard_connect, zyb_scard_transmit, zyb_scard_disconnect and zyb_reset_card
// over a PC/SC layer of this target (the WinSCard functions that the core library calls are
// defined here, so the executable's own win over pcsc-lite's) that answers what the input says:
// result codes, active protocols, response lengths and bytes. The fake keeps pcsc-lite's contract
// (a response never longer than the buffer on success; on SCARD_E_INSUFFICIENT_BUFFER the length
// needed and nothing written; unknown handles refused) and counts what is open.
//
// Checked: a response reaches the caller exactly (bytes, or upper-case hexadecimal text of two
// characters a byte, refused when it would not fit), the command reaches the card exactly as
// given in binary form, a failed call hands out nothing, nothing reaches the card without a
// connection, and every context and card connection opened is closed once by the end.
//
// Input: a script of steps, each one byte (value modulo 4) and its operands:
//   0 connect: name length (modulo 33) and name bytes, then the answers (establish, connect:
//     one byte each picking a result code, see pick_rv), the protocol byte (modulo 4: T0, T1,
//     RAW, 0)
//   1 transmit: APDU length (a byte; 0, or a hex text that gives no byte, is refused by the
//     library), formats (bit 0 hex APDU, bit 1 hex response), the APDU bytes, then the answer:
//     result code byte, two bytes of length (big-endian), the response bytes (cut to what follows)
//   2 disconnect
//   3 reset: name as for connect, then the establish and connect answers
#include <PCSC/winscard.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core_fuzz.h"
#include "test_common.h"
#include "zyb_scard.h"

namespace {

// The reader of the input.
struct Script {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  std::vector<unsigned char> bytes(size_t n) {
    n = std::min(n, size - std::min(at, size));
    std::vector<unsigned char> out(data + at, data + at + n);
    at += n;
    return out;
  }
};

// What the fake card answers next, and what it saw.
struct Card {
  LONG establish_rv = SCARD_S_SUCCESS;
  LONG connect_rv = SCARD_S_SUCCESS;
  DWORD protocol = SCARD_PROTOCOL_T1;
  LONG transmit_rv = SCARD_S_SUCCESS;
  DWORD transmit_len = 0;  // the response length the card reports
  std::vector<unsigned char> response;
  std::vector<unsigned char> received;  // the last command
  int transmits = 0;
  std::set<SCARDCONTEXT> contexts;
  std::set<SCARDHANDLE> cards;
  uintptr_t next_handle = 0x100;
};
Card card;

LONG pick_rv(uint8_t b, Script &s) {
  static const LONG kCodes[] = {SCARD_E_NO_SMARTCARD,       SCARD_W_REMOVED_CARD,     SCARD_E_NO_SERVICE,
                                SCARD_F_COMM_ERROR,         SCARD_E_TIMEOUT,          SCARD_W_RESET_CARD,
                                SCARD_E_READER_UNAVAILABLE, SCARD_E_SHARING_VIOLATION};
  if (b < 0xC0) return SCARD_S_SUCCESS;
  if (b < 0xF8) return kCodes[b % 8];
  if (b < 0xFC) return SCARD_E_INSUFFICIENT_BUFFER;
  // Any 32-bit value (pcsc-lite's LONG holds the Windows 32-bit codes).
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | s.byte();
  return v == 0 ? SCARD_F_INTERNAL_ERROR : static_cast<LONG>(v);
}

std::string reader_name(Script &s) {
  const std::vector<unsigned char> raw = s.bytes(s.byte() % 33);
  std::string name;
  for (unsigned char c : raw)
    if (c != 0) name.push_back(static_cast<char>(c));
  return name;
}

void connect_answers(Script &s) {
  card.establish_rv = pick_rv(s.byte(), s);
  card.connect_rv = pick_rv(s.byte(), s);
  static const DWORD kProtocols[] = {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, SCARD_PROTOCOL_RAW, 0};
  card.protocol = kProtocols[s.byte() % 4];
}

}  // namespace

// ---- the PC/SC layer ----

extern "C" {

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  if (context == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (card.establish_rv != SCARD_S_SUCCESS) return card.establish_rv;
  *context = static_cast<SCARDCONTEXT>(card.next_handle++);
  card.contexts.insert(*context);
  return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT context) {
  if (card.contexts.erase(context) != 1) return SCARD_E_INVALID_HANDLE;
  return SCARD_S_SUCCESS;
}

LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE handle,
                  LPDWORD active) {
  if (card.contexts.count(context) == 0) return SCARD_E_INVALID_HANDLE;
  if (reader == nullptr || handle == nullptr || active == nullptr) return SCARD_E_INVALID_PARAMETER;
  FUZZ_CHECK(share == SCARD_SHARE_SHARED && protocols == (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
  if (card.connect_rv != SCARD_S_SUCCESS) return card.connect_rv;
  *handle = static_cast<SCARDHANDLE>(card.next_handle++);
  *active = card.protocol;
  card.cards.insert(*handle);
  return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE handle, DWORD) {
  if (card.cards.erase(handle) != 1) return SCARD_E_INVALID_HANDLE;
  return SCARD_S_SUCCESS;
}

LONG SCardTransmit(SCARDHANDLE handle, const SCARD_IO_REQUEST *send_pci, LPCBYTE send, DWORD send_len,
                   SCARD_IO_REQUEST *, LPBYTE recv, LPDWORD recv_len) {
  ++card.transmits;
  if (card.cards.count(handle) == 0) return SCARD_E_INVALID_HANDLE;
  if (send_pci == nullptr || send == nullptr || recv == nullptr || recv_len == nullptr)
    return SCARD_E_INVALID_PARAMETER;
  // The command is read whole (a short buffer is caught by the sanitizer).
  card.received.assign(send, send + send_len);
  if (card.transmit_rv == SCARD_E_INSUFFICIENT_BUFFER) {
    *recv_len = *recv_len + 1 + card.transmit_len;
    return card.transmit_rv;
  }
  if (card.transmit_rv != SCARD_S_SUCCESS) {
    *recv_len = card.transmit_len;
    return card.transmit_rv;
  }
  if (card.response.size() > *recv_len) {
    *recv_len = static_cast<DWORD>(card.response.size());
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  if (!card.response.empty()) memcpy(recv, card.response.data(), card.response.size());
  *recv_len = static_cast<DWORD>(card.response.size());
  return SCARD_S_SUCCESS;
}

}  // extern "C"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzcommon::quiet_core_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Script s{data, size};
  bool connected = false;
  for (int steps = 0; !s.done() && steps < 64; ++steps) {
    switch (s.byte() % 4) {
      case 0: {
        const std::string name = reader_name(s);
        connect_answers(s);
        uint32_t protocol = 0xDEADBEEF;
        const int result = zyb_scard_connect(name.c_str(), &protocol);
        connected = card.establish_rv == SCARD_S_SUCCESS && card.connect_rv == SCARD_S_SUCCESS;
        FUZZ_CHECK((result == ZYB_OK) == connected);
        FUZZ_CHECK(connected ? protocol == card.protocol : protocol == 0xDEADBEEF);
        // One connection at most: the earlier one was closed.
        FUZZ_CHECK(card.cards.size() == (connected ? 1u : 0u));
        FUZZ_CHECK(card.contexts.size() == card.cards.size());
        break;
      }
      case 1: {
        const int apdu_len = s.byte();
        const uint8_t formats = s.byte();
        const char apdu_format = (formats & 1) ? ZYB_SCARD_FORMAT_HEX : ZYB_SCARD_FORMAT_BINARY;
        const char resp_format = (formats & 2) ? ZYB_SCARD_FORMAT_HEX : ZYB_SCARD_FORMAT_BINARY;
        std::vector<unsigned char> apdu = s.bytes(static_cast<size_t>(apdu_len));
        const uint8_t rv_byte = s.byte();
        card.transmit_rv = pick_rv(rv_byte, s);
        card.transmit_len = (DWORD(s.byte()) << 8) | s.byte();
        card.response = s.bytes(card.transmit_len);
        card.response.resize(card.transmit_len, 0x90);
        card.received.clear();
        const int before = card.transmits;

        std::vector<unsigned char> resp(ZYB_SCARD_RESP_SIZE, 0xEE);
        uint32_t resp_len = 0xDEADBEEF;
        const unsigned char none = 0;
        const int result = zyb_scard_transmit(apdu.empty() ? &none : apdu.data(), static_cast<int>(apdu.size()),
                                              apdu_format, resp_format, resp.data(), &resp_len);
        // The command as the card should get it: the bytes, or those the hexadecimal text gives.
        std::vector<unsigned char> command = apdu;
        if (apdu_format == ZYB_SCARD_FORMAT_HEX && !command.empty())
          command.resize(static_cast<size_t>(parse_hex_apdu(command.data(), static_cast<int>(command.size()))));
        // No bytes (none given, or a text that gives none) is no command, with or without a card.
        if (command.empty()) {
          FUZZ_CHECK(result == ZYB_ERR_PARAM && card.transmits == before);
          FUZZ_CHECK(resp_len == 0xDEADBEEF);
          break;
        }
        if (!connected) {
          FUZZ_CHECK(result == ZYB_ERR_SCARD && card.transmits == before);
          FUZZ_CHECK(resp_len == 0xDEADBEEF);
          break;
        }
        FUZZ_CHECK(card.transmits == before + 1);
        FUZZ_CHECK(card.received == command);
        const size_t answered = card.response.size();
        const bool fits = resp_format == ZYB_SCARD_FORMAT_BINARY ? answered <= ZYB_SCARD_RESP_SIZE
                                                                 : answered * 2 <= ZYB_SCARD_RESP_SIZE;
        // An answer without its two status bytes is no answer.
        if (card.transmit_rv != SCARD_S_SUCCESS || !fits || answered < 2) {
          FUZZ_CHECK(result == ZYB_ERR_SCARD && resp_len == 0xDEADBEEF);
          break;
        }
        FUZZ_CHECK(result == ZYB_OK);
        if (resp_format == ZYB_SCARD_FORMAT_BINARY) {
          FUZZ_CHECK(resp_len == answered && memcmp(resp.data(), card.response.data(), answered) == 0);
        } else {
          FUZZ_CHECK(resp_len == 2 * answered);
          const std::string text = testcommon::to_hex(card.response, testcommon::HexCase::kUpper);
          FUZZ_CHECK(memcmp(resp.data(), text.data(), text.size()) == 0);
        }
        FUZZ_CHECK(resp_len == ZYB_SCARD_RESP_SIZE || resp[resp_len] == 0xEE);
        break;
      }
      case 2:
        FUZZ_CHECK(zyb_scard_disconnect() == ZYB_OK);
        connected = false;
        FUZZ_CHECK(card.cards.empty() && card.contexts.empty());
        break;
      case 3: {
        const std::string name = reader_name(s);
        const size_t cards = card.cards.size();
        card.establish_rv = pick_rv(s.byte(), s);
        card.connect_rv = pick_rv(s.byte(), s);
        const int result = zyb_reset_card(name.c_str());
        FUZZ_CHECK((result == ZYB_OK) == (card.establish_rv == SCARD_S_SUCCESS && card.connect_rv == SCARD_S_SUCCESS));
        // The reset's own connection is closed; the kept one stays.
        FUZZ_CHECK(card.cards.size() == cards && card.contexts.size() == cards);
        break;
      }
    }
  }
  FUZZ_CHECK(zyb_scard_disconnect() == ZYB_OK);
  FUZZ_CHECK(card.cards.empty() && card.contexts.empty());
  return 0;
}
