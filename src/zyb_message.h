// Internal interface of identifiers and display-device messages. The message builders work on
// plain buffers (no card, token or allocation), so that they can be driven directly, for
// instance by a fuzzer.
#pragma once

#include <cstddef>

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
