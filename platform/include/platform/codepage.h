// Code-page conversions between narrow text and UTF-16 (the Linux form of MultiByteToWideChar and
// WideCharToMultiByte with flags 0). Code page 1251 goes through a table of our own, UTF-8 and
// big-endian UTF-16 through codecs of our own; any other Windows code page number is tried
// through iconv ("CP<number>").
//
// The conversions are lenient, as the Windows ones are: a character the target code page cannot
// represent becomes "?", malformed UTF-8 becomes U+FFFD, nothing is refused. Only an unknown code
// page fails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t kCodePage1251 = 1251;
constexpr uint32_t kCodePageUtf8 = 65001;
// Not a Windows code page: the narrow side is UTF-16 with the high byte first.
constexpr uint32_t kCodePageUtf16BE = 65090;

// Decodes `len` bytes of narrow text in `code_page` into UTF-16 (native byte order), appending to
// `out`. A NUL byte is decoded like any other character. False only when the code page is unknown.
bool narrow_to_utf16(const char *text, size_t len, uint32_t code_page, std::u16string &out);

// Encodes `len` UTF-16 units into narrow text in `code_page`, appending to `out`. A surrogate pair
// is one character (one "?" in code page 1251); a lone surrogate becomes "?" (U+FFFD in UTF-8).
// False only when the code page is unknown.
bool utf16_to_narrow(const char16_t *text, size_t len, uint32_t code_page, std::string &out);

// Number of UTF-16 units before the first zero unit.
size_t utf16_length(const char16_t *text);

}  // namespace platform
