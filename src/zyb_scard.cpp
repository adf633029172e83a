// Smart-card access through PC/SC (pcsc-lite's WinSCard interface): one process-wide connection
// to a card, APDUs given and answered as bytes or hexadecimal text, and card resets on a
// connection of their own.
#include <PCSC/winscard.h>
#include <openssl/crypto.h>

#include <cstring>

#include "zyb_internal.h"
#include "zyb_scard.h"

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

// A library buffer of a fixed size, wiped before it is freed: the bytes of a command and of its
// answer may hold a PIN of a VERIFY command or its answer.
class wiped_buffer {
 public:
  explicit wiped_buffer(size_t size) : bytes_(static_cast<unsigned char *>(zyb_mem_alloc(size))), size_(size) {}
  wiped_buffer(const wiped_buffer &) = delete;
  wiped_buffer &operator=(const wiped_buffer &) = delete;
  ~wiped_buffer() {
    if (bytes_ != nullptr) OPENSSL_cleanse(bytes_, size_);
    zyb_mem_free(bytes_);
  }
  unsigned char *get() const { return bytes_; }

 private:
  unsigned char *bytes_;
  size_t size_;
};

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
  return zyb_entry<zyb_on_token_loss::report>("zyb_scard_connect", [&] {
    if (reader_name == nullptr || active_protocol == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    zyb_debug("reader_name: %s", reader_name);
    drop_connection();
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (int result = open_card(reader_name, &context, &card, &protocol)) return result;
    g_connection.context = context;
    g_connection.has_context = true;
    g_connection.card = card;
    g_connection.has_card = true;
    g_connection.pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    *active_protocol = static_cast<uint32_t>(protocol);
    return ZYB_OK;
  });
}

int zyb_scard_transmit(const unsigned char *apdu, int apdu_len, char apdu_format, char resp_format, unsigned char *resp,
                       uint32_t *resp_len) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_scard_transmit", [&] {
    if (apdu == nullptr || apdu_len <= 0 || resp == nullptr || resp_len == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    zyb_debug("apdu_format: %d, resp_format: %d, apdu_len: %d", apdu_format, resp_format, apdu_len);
    const wiped_buffer work(static_cast<size_t>(apdu_len));
    const wiped_buffer answer(ZYB_SCARD_RESP_SIZE);
    if (work.get() == nullptr || answer.get() == nullptr) {
      zyb_error("malloc failed in zyb_scard_transmit");
      return ZYB_ERR_MEMORY;
    }
    memcpy(work.get(), apdu, static_cast<size_t>(apdu_len));
    DWORD send_len = static_cast<DWORD>(apdu_len);
    if (apdu_format == ZYB_SCARD_FORMAT_HEX) send_len = static_cast<DWORD>(parse_hex_apdu(work.get(), apdu_len));
    // A text that gives no byte is no command: a reader may never answer an empty one.
    if (send_len == 0) {
      zyb_error("APDU has no bytes");
      return ZYB_ERR_PARAM;
    }

    // Without a connection there is no card to send to: the same failure as PC/SC gives.
    DWORD answer_len = ZYB_SCARD_RESP_SIZE;
    LONG rv = SCARD_E_INVALID_HANDLE;
    if (g_connection.has_card) {
      rv = SCardTransmit(g_connection.card, g_connection.pci, work.get(), send_len, nullptr, answer.get(), &answer_len);
    }
    if (rv != SCARD_S_SUCCESS) {
      zyb_error("SCardTransmit failed [0x%X]", pcsc_value(rv));
      return ZYB_ERR_SCARD;
    }
    // Every answer of a card ends in its two status bytes; fewer (a card taken away while the
    // reader waited, which PC/SC may still report as done) is no answer.
    if (answer_len < 2) {
      zyb_error("SCardTransmit answered %u bytes, without the status bytes", static_cast<unsigned>(answer_len));
      return ZYB_ERR_SCARD;
    }
    if (resp_format != ZYB_SCARD_FORMAT_HEX) {
      memcpy(resp, answer.get(), answer_len);
      *resp_len = static_cast<uint32_t>(answer_len);
      return ZYB_OK;
    }
    // Two characters a byte: an answer of more than half the caller's buffer does not fit.
    if (answer_len > ZYB_SCARD_RESP_SIZE / 2) {
      zyb_error("response of %u bytes does not fit in hexadecimal form", static_cast<unsigned>(answer_len));
      return ZYB_ERR_SCARD;
    }
    const size_t hex_len = 2 * answer_len;
    const wiped_buffer hex(hex_len);
    if (hex.get() == nullptr) {
      zyb_error("malloc failed in zyb_scard_transmit");
      return ZYB_ERR_MEMORY;
    }
    hex_encode_upper(answer.get(), answer_len, reinterpret_cast<char *>(hex.get()));
    memcpy(resp, hex.get(), hex_len);
    *resp_len = static_cast<uint32_t>(hex_len);
    return ZYB_OK;
  });
}

int zyb_scard_disconnect(void) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_scard_disconnect", [&] {
    drop_connection();
    return ZYB_OK;
  });
}

int zyb_reset_card(const char *reader_name) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_reset_card", [&] {
    if (reader_name == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    zyb_debug("reader_name: %s", reader_name);
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (int result = open_card(reader_name, &context, &card, &protocol)) return result;
    SCardDisconnect(card, SCARD_RESET_CARD);
    SCardReleaseContext(context);
    return ZYB_OK;
  });
}
