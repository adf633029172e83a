// Internal interface of token administration, smart-card access, identifiers and display-device
// messages. The APDU text parser and the message builders work on plain buffers (no card, token
// or allocation), so that they can be driven directly, for instance by a fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyb_internal.h"

// ---------------------------------------------------------------------------------------------
// Token administration

#define ZYB_TOKEN_LABEL_MAX 1022  // bytes of a label in code page 1251
#define ZYB_P11_LABEL_LEN 32      // the label field of C_InitToken, padded with blanks

// The initialisation steps on the context's slot: the reader's card reset, C_InitToken with the SO
// PIN and the label, the SO login and C_InitPIN with the user PIN. Texts in code page 1251.
// 0; ZYB_ERR_PARAM; ZYB_ERR_MEMORY; ZYB_ERR_PIN_INCORRECT; the library's load result; a raw CK_RV.
int do_work_p11_init(const zyb_container_ctx *ctx, const char *label, const char *so_pin, const char *user_pin);

// ---------------------------------------------------------------------------------------------
// Smart cards

// Parses the first `len` characters of hexadecimal APDU text in place and returns the number of
// bytes made (never more than the text's characters). Blanks are skipped; "-" makes the character
// after it one byte as it stands (a "-" with nothing after it ends the text); a line end, NUL, a
// character with its high bit set or any other character ends it; an unpaired last digit is
// dropped. A text that starts with NUL or a high-bit character gives no bytes.
int parse_hex_apdu(unsigned char *text, int len);

// Upper-case hexadecimal text of `len` bytes into out (2 * len characters, no terminator).
void hex_encode_upper(const unsigned char *data, size_t len, char *out);

// ---------------------------------------------------------------------------------------------
// Identifiers and display-device messages

#define ZYB_GUID_CHARS 32        // random characters of an identifier
#define ZYB_GUID_TEXT_LEN 36     // with the four "-"
#define ZYB_MSG_VALUE_MAX 65535  // longest value of a block
#define ZYB_MSG_LINES_MAX 14     // text lines of a free-text message

// Writes ZYB_GUID_TEXT_LEN characters of a fresh identifier into out (no terminator): characters
// of "0-9A-Z" from the cryptographic generator, uniformly, in groups of 8-4-4-4-12 joined by "-".
// false when the generator fails.
bool make_guid_text(char *out);

// Size of a free-text message with the first `count` entries of lines (code page 1251; NULL
// entries and empty ones make no block, entries after the 14th are not used) and data_len bytes.
size_t free_message_size(const char *const *lines, size_t count, size_t data_len);
// Writes that message into out (out_size bytes at least the size). The number of bytes written,
// 0 when out_size is too small (nothing is written then).
size_t build_free_message(const char *const *lines, size_t count, const unsigned char *data, size_t data_len,
                          unsigned char *out, size_t out_size);
// The same for the automatic-signing message; data NULL or data_len 0: no data block.
size_t autosign_message_size(const unsigned char *data, size_t data_len);
size_t build_autosign_message(const unsigned char *data, size_t data_len, unsigned char *out, size_t out_size);
