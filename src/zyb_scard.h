// Internal interface of smart-card access. The APDU text parser works on plain buffers (no card,
// token or allocation), so that it can be driven directly, for instance by a fuzzer.
#pragma once

#include <cstddef>

// Parses the first `len` characters of hexadecimal APDU text in place and returns the number of
// bytes made (never more than the text's characters). Blanks are skipped; "-" makes the character
// after it one byte as it stands (a "-" with nothing after it ends the text); a line end, NUL, a
// character with its high bit set or any other character ends it; an unpaired last digit is
// dropped. A text that starts with NUL or a high-bit character gives no bytes.
int parse_hex_apdu(unsigned char *text, int len);

// Upper-case hexadecimal text of `len` bytes into out (2 * len characters, no terminator).
void hex_encode_upper(const unsigned char *data, size_t len, char *out);
