/*
 * Converts text between byte encodings and UTF-16 held in std::u16string, in both directions. Code
 * page 1251, UTF-8 and UTF-16BE are converted in place by table lookup or bit arithmetic; any
 * other number is handed to iconv as "CP<n>", paired with UTF-16 in native byte order. Both
 * directions append to the caller's output instead of clearing it. Bad input is replaced (U+FFFD,
 * or '?' when encoding) and conversion goes on; false comes only when iconv cannot open the
 * requested conversion.
 */
#include "platform/codepage.h"

#include <errno.h>
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// Windows code page 1251 (Cyrillic). 0x98 is unassigned there; like Windows we pass it through
// as U+0098 so that every byte survives a round trip.
const char16_t kCp1251[256] = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,  // 00
    0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,  // 08
    0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,  // 10
    0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F,  // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x007F,  // 78
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // C8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // D0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // D8
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // E8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // F0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // F8
};

// Stands in for ill-formed UTF-8, a trailing odd byte of UTF-16BE input, and lone surrogates met
// while encoding UTF-8.
constexpr char16_t kReplacement = 0xFFFD;

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Number of units that make up the character at text[i]: 2 for a valid surrogate pair, else 1.
size_t char_units(const char16_t *text, size_t len, size_t i) {
  // i must be below len. A high surrogate in the last position, or one not followed by a low
  // surrogate, counts as a single unit, so callers treat it as lone.
  return (is_high_surrogate(text[i]) && i + 1 < len && is_low_surrogate(text[i + 1])) ? 2 : 1;
}

// Expects a scalar value up to 0x10FFFF. Example: 0x1F600 minus 0x10000 is 0xF600; 0xF600 >> 10 is
// 0x3D, giving 0xD83D; 0xF600 & 0x3FF is 0x200, giving 0xDE00.
void append_code_point(std::u16string &out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// UTF-8 -> UTF-16. Each maximal ill-formed subsequence becomes one U+FFFD (the Unicode
// recommendation, which Windows follows).
void utf8_decode(const unsigned char *s, size_t len, std::u16string &out) {
  size_t i = 0;
  while (i < len) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF can never start a sequence, so each becomes its own
    // U+FFFD. C0 and C1 could only start overlong forms.
    size_t need;
    uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;  // no overlong forms
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (size_t k = 0; k < need; ++k, ++j) {
      // The tighter lo/hi bounds apply to the second byte only; all later bytes must fall in 0x80
      // to 0xBF.
      unsigned char lo_k = k == 0 ? lo : 0x80, hi_k = k == 0 ? hi : 0xBF;
      // On failure j points at the offending byte, which is not consumed. Example: E2 82 41 yields
      // one U+FFFD for E2 82, then 'A' from 0x41 on the next pass. A sequence cut off at the end
      // leaves j at len.
      if (j >= len || s[j] < lo_k || s[j] > hi_k) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (s[j] & 0x3F);
    }
    if (ok) {
      append_code_point(out, cp);
    } else {
      out.push_back(kReplacement);
    }
    i = j;
  }
}

void utf8_encode(const char16_t *text, size_t len, std::string &out) {
  for (size_t i = 0; i < len;) {
    uint32_t cp = text[i];
    size_t n = char_units(text, len, i);
    if (n == 2) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
    } else if (is_high_surrogate(text[i]) || is_low_surrogate(text[i])) {
      cp = kReplacement;
    }
    i += n;
    // Lone surrogates were turned into U+FFFD above, so cp is never a surrogate here and is at
    // most 0x10FFFF, which keeps the lead byte at or below 0xF4.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
}

void cp1251_encode(const char16_t *text, size_t len, std::string &out) {
  for (size_t i = 0; i < len;) {
    char16_t c = text[i];
    size_t n = char_units(text, len, i);
    i += n;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char byte = '?';
    // A surrogate pair cannot appear in the table and becomes one '?'. A lone surrogate or an
    // unmapped unit goes through the linear search of the upper 128 entries and also ends as '?'.
    if (n == 1) {
      for (int b = 0x80; b < 0x100; ++b) {
        if (kCp1251[b] == c) {
          byte = static_cast<char>(b);
          break;
        }
      }
    }
    out.push_back(byte);
  }
}

// UTF-16 in native byte order, as iconv names it.
const char *native_utf16_name() {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Chosen at compile time so the bytes iconv writes can be copied straight into char16_t values
  // without swapping.
  return "UTF-16LE";
#else
  return "UTF-16BE";
#endif
}

// Runs iconv over the whole input. An input sequence that iconv refuses is replaced by
// `replacement` (appended to the output as raw bytes) and skipped by `skip(pos)` bytes.
template <typename Skip>
bool iconv_lenient(const char *to, const char *from, const char *in, size_t in_len, const char *replacement,
                   size_t replacement_len, Skip skip, std::string &out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1) return false;
  // The buffer is emptied into out after every call, so its size only sets how many passes a long
  // input takes.
  std::vector<char> buffer(4 * in_len + 16);
  char *src = const_cast<char *>(in);
  size_t src_left = in_len;
  while (src_left > 0) {
    char *dst = buffer.data();
    size_t dst_left = buffer.size();
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buffer.data(), static_cast<size_t>(dst - buffer.data()));
    // A result other than -1 means iconv consumed all the input.
    if (rc != (size_t)-1) break;
    // E2BIG: whatever fitted has already been appended, so the loop simply runs again with the
    // buffer empty.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (incomplete sequence at the end): replace and move on.
    out.append(replacement, replacement_len);
    // in_len - src_left is the byte offset of the refused sequence. The skip is clamped so src
    // never moves past the end.
    size_t n = skip(in_len - src_left);
    if (n > src_left) n = src_left;
    src += n;
    src_left -= n;
    // Resets the conversion state after the skip, so a stateful encoding resumes from its initial
    // shift state.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any shift state of stateful encodings.
  char *dst = buffer.data();
  size_t dst_left = buffer.size();
  // A null input asks iconv for the sequence that returns to the initial state; it is appended
  // like any other output.
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer.data(), static_cast<size_t>(dst - buffer.data()));
  iconv_close(cd);
  return true;
}

std::string iconv_code_page_name(uint32_t code_page) {
  char name[32];
  // Example: 1252 becomes "CP1252". If the iconv in use does not know the name, iconv_open fails
  // and the caller returns false.
  snprintf(name, sizeof(name), "CP%u", static_cast<unsigned>(code_page));
  return name;
}

}  // namespace

// Needs a zero terminator; the count is in UTF-16 units, not characters.
size_t utf16_length(const char16_t *text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

bool narrow_to_utf16(const char *text, size_t len, uint32_t code_page, std::u16string &out) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  switch (code_page) {
    case kCodePage1251:
      // Every byte has a table entry, so this direction never fails and never replaces anything.
      for (size_t i = 0; i < len; ++i) out.push_back(kCp1251[s[i]]);
      return true;
    case kCodePageUtf8:
      utf8_decode(s, len, out);
      return true;
    case kCodePageUtf16BE:
      // Big-endian: the bytes 12 34 give 0x1234. An odd final byte is dropped, and one U+FFFD is
      // appended in its place.
      for (size_t i = 0; i + 1 < len; i += 2) out.push_back(static_cast<char16_t>((s[i] << 8) | s[i + 1]));
      if (len % 2 != 0) out.push_back(kReplacement);
      return true;
    default: {
      std::string bytes;
      const char16_t question = u'?';
      bool ok = iconv_lenient(
          native_utf16_name(), iconv_code_page_name(code_page).c_str(), text, len,
          reinterpret_cast<const char *>(&question), sizeof(question), [](size_t) { return size_t(1); }, bytes);
      if (!ok) return false;
      // The output is rebuilt from byte pairs; memcpy avoids alignment assumptions on the string's
      // data.
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char16_t c;
        memcpy(&c, bytes.data() + i, sizeof(c));
        out.push_back(c);
      }
      return true;
    }
  }
}

bool utf16_to_narrow(const char16_t *text, size_t len, uint32_t code_page, std::string &out) {
  switch (code_page) {
    case kCodePage1251:
      cp1251_encode(text, len, out);
      return true;
    case kCodePageUtf8:
      utf8_encode(text, len, out);
      return true;
    case kCodePageUtf16BE:
      // Writes every unit as it stands, lone surrogates included, so UTF-16 that passes through
      // this direction comes back unchanged.
      for (size_t i = 0; i < len; ++i) {
        out.push_back(static_cast<char>(text[i] >> 8));
        out.push_back(static_cast<char>(text[i] & 0xFF));
      }
      return true;
    default:
      return iconv_lenient(
          iconv_code_page_name(code_page).c_str(), native_utf16_name(), reinterpret_cast<const char *>(text),
          len * sizeof(char16_t), "?", 1,
          [text, len](size_t byte_pos) {
            // byte_pos / 2 turns the byte offset back into a unit index, so a refused surrogate
            // pair is skipped whole and yields a single '?'.
            return char_units(text, len, byte_pos / sizeof(char16_t)) * sizeof(char16_t);
          },
          out);
  }
}

}  // namespace platform
