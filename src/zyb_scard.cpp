// Smart-card access through PC/SC (pcsc-lite's WinSCard interface): one process-wide connection
// to a card, APDUs given and answered as bytes or hexadecimal text, and card resets on a
// connection of their own.
#include <PCSC/winscard.h>
#include <openssl/crypto.h>

#include <cstring>

#include "zyb_admin.h"

namespace {

// The process-wide connection (empty at load).
struct Connection {
  SCARDCONTEXT context = 0;
  bool has_context = false;
  SCARDHANDLE card = 0;
  bool has_card = false;
  const SCARD_IO_REQUEST *pci = nullptr;  // protocol control block of the active protocol
};
Connection g_connection;

// Preferred protocols of every connection.
const DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

int result_line(const char *name, int result) {
  zyb_debug("%s result [%d]", name, result);
  return result;
}

// PC/SC values in the log: the 32 bits that the Windows interface has (LONG is 64-bit here).
unsigned pcsc_value(LONG rv) { return static_cast<unsigned>(rv); }

// Closes the card connection (the card is left as it is) and releases the context.
void drop_connection() {
  if (g_connection.has_card) SCardDisconnect(g_connection.card, SCARD_LEAVE_CARD);
  if (g_connection.has_context) SCardReleaseContext(g_connection.context);
  g_connection = Connection();
}

// A context and a shared connection to the card in reader_name. ZYB_OK or ZYB_ERR_FAILED (logged;
// nothing stays open then).
int open_card(const char *reader_name, SCARDCONTEXT *context, SCARDHANDLE *card, DWORD *protocol) {
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, context);
  if (rv != SCARD_S_SUCCESS) {
    zyb_error("SCardEstablishContext failed: 0x%X", pcsc_value(rv));
    return ZYB_ERR_FAILED;
  }
  rv = SCardConnect(*context, reader_name, SCARD_SHARE_SHARED, kProtocols, card, protocol);
  if (rv != SCARD_S_SUCCESS) {
    zyb_error("SCardConnect failed: 0x%X", pcsc_value(rv));
    SCardReleaseContext(*context);
    return ZYB_ERR_FAILED;
  }
  return ZYB_OK;
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int parse_hex_apdu(unsigned char *text, int len) {
  if (text == nullptr || len <= 0 || text[0] == '\0' || (text[0] & 0x80) != 0) return 0;
  int out = 0;
  int high = -1;  // the first digit of a pair, while its second is awaited
  for (int i = 0; i < len; ++i) {
    const unsigned char c = text[i];
    if (c == '\n' || c == '\r' || c == '\0' || (c & 0x80) != 0) break;
    if (c == ' ') continue;
    if (c == '-') {
      if (i + 1 >= len) break;  // nothing follows within the text
      high = -1;
      text[out++] = text[++i];
      continue;
    }
    const int digit = hex_digit(c);
    if (digit < 0) break;
    if (high < 0) {
      high = digit;
    } else {
      text[out++] = static_cast<unsigned char>((high << 4) | digit);
      high = -1;
    }
  }
  return out;
}

void hex_encode_upper(const unsigned char *data, size_t len, char *out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
}

int zyb_scard_connect(const char *reader_name, uint32_t *active_protocol) {
  zyb_call_scope scope;
  zyb_debug("func: zyb_scard_connect");
  if (reader_name == nullptr || active_protocol == nullptr) {
    zyb_error("bad param");
    return result_line("zyb_scard_connect", ZYB_ERR_PARAM);
  }
  zyb_debug("reader_name: %s", reader_name);
  drop_connection();
  SCARDCONTEXT context = 0;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  int result = open_card(reader_name, &context, &card, &protocol);
  if (result == ZYB_OK) {
    g_connection.context = context;
    g_connection.has_context = true;
    g_connection.card = card;
    g_connection.has_card = true;
    g_connection.pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    *active_protocol = static_cast<uint32_t>(protocol);
  }
  return result_line("zyb_scard_connect", result);
}

int zyb_scard_transmit(const unsigned char *apdu, int apdu_len, char apdu_format, char resp_format, unsigned char *resp,
                       uint32_t *resp_len) {
  zyb_call_scope scope;
  zyb_debug("func: zyb_scard_transmit");
  if (apdu == nullptr || apdu_len <= 0 || resp == nullptr || resp_len == nullptr) {
    zyb_error("bad param");
    return result_line("zyb_scard_transmit", ZYB_ERR_PARAM);
  }
  zyb_debug("apdu_format: %d, resp_format: %d, apdu_len: %d", apdu_format, resp_format, apdu_len);
  unsigned char *work = static_cast<unsigned char *>(zyb_mem_alloc(static_cast<size_t>(apdu_len)));
  unsigned char *answer = static_cast<unsigned char *>(zyb_mem_alloc(ZYB_SCARD_RESP_SIZE));
  char *hex = nullptr;
  size_t hex_len = 0;
  int result = ZYB_OK;
  DWORD send_len = static_cast<DWORD>(apdu_len);
  DWORD answer_len = ZYB_SCARD_RESP_SIZE;
  LONG rv = SCARD_E_INVALID_HANDLE;
  if (work == nullptr || answer == nullptr) {
    zyb_error("malloc failed in zyb_scard_transmit");
    result = ZYB_ERR_MEMORY;
    goto done;
  }
  memcpy(work, apdu, static_cast<size_t>(apdu_len));
  if (apdu_format == ZYB_SCARD_FORMAT_HEX) send_len = static_cast<DWORD>(parse_hex_apdu(work, apdu_len));
  // A text that gives no byte is no command: a reader may never answer an empty one.
  if (send_len == 0) {
    zyb_error("APDU has no bytes");
    result = ZYB_ERR_PARAM;
    goto done;
  }

  // Without a connection there is no card to send to: the same failure as PC/SC gives.
  if (g_connection.has_card) {
    rv = SCardTransmit(g_connection.card, g_connection.pci, work, send_len, nullptr, answer, &answer_len);
  }
  if (rv != SCARD_S_SUCCESS) {
    zyb_error("SCardTransmit failed [0x%X]", pcsc_value(rv));
    result = ZYB_ERR_SCARD;
    goto done;
  }
  if (resp_format == ZYB_SCARD_FORMAT_HEX) {
    // Two characters a byte: an answer of more than half the caller's buffer does not fit.
    if (answer_len > ZYB_SCARD_RESP_SIZE / 2) {
      zyb_error("response of %u bytes does not fit in hexadecimal form", static_cast<unsigned>(answer_len));
      result = ZYB_ERR_SCARD;
      goto done;
    }
    hex_len = 2 * answer_len;
    hex = static_cast<char *>(zyb_mem_alloc(hex_len));
    if (hex == nullptr) {
      zyb_error("malloc failed in zyb_scard_transmit");
      result = ZYB_ERR_MEMORY;
      goto done;
    }
    hex_encode_upper(answer, answer_len, hex);
    memcpy(resp, hex, hex_len);
    *resp_len = static_cast<uint32_t>(hex_len);
  } else {
    memcpy(resp, answer, answer_len);
    *resp_len = static_cast<uint32_t>(answer_len);
  }

done:
  // The buffers may hold a PIN of a VERIFY command or its answer.
  if (work != nullptr) OPENSSL_cleanse(work, static_cast<size_t>(apdu_len));
  if (answer != nullptr) OPENSSL_cleanse(answer, ZYB_SCARD_RESP_SIZE);
  zyb_mem_free(work);
  zyb_mem_free(answer);
  if (hex != nullptr) OPENSSL_cleanse(hex, hex_len);
  zyb_mem_free(hex);
  return result_line("zyb_scard_transmit", result);
}

int zyb_scard_disconnect(void) {
  zyb_call_scope scope;
  zyb_debug("func: zyb_scard_disconnect");
  drop_connection();
  return result_line("zyb_scard_disconnect", ZYB_OK);
}

int zyb_reset_card(const char *reader_name) {
  zyb_call_scope scope;
  zyb_debug("func: zyb_reset_card");
  if (reader_name == nullptr) {
    zyb_error("bad param");
    return result_line("zyb_reset_card", ZYB_ERR_PARAM);
  }
  zyb_debug("reader_name: %s", reader_name);
  SCARDCONTEXT context = 0;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  int result = open_card(reader_name, &context, &card, &protocol);
  if (result == ZYB_OK) {
    SCardDisconnect(card, SCARD_RESET_CARD);
    SCardReleaseContext(context);
  }
  return result_line("zyb_reset_card", result);
}
