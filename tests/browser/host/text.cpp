/*
 * Converts strings between UTF-8 and Duktape's CESU-8 form. decode_one reads one byte sequence and
 * also accepts encoded surrogates, and encode writes a code point as one to four bytes.
 * utf8_to_duk turns surrogates found in UTF-8 into U+FFFD and splits each character above U+FFFF
 * into two three-byte halves. duk_to_utf8 decodes everything first, then joins each adjacent
 * high/low pair back into one character.
 */
#include "text.h"

#include <vector>

namespace zybhost {

namespace {

const char32_t kReplacement = 0xFFFD;

// Decodes one sequence at `i` (surrogate code points accepted); U+FFFD and one byte on error.
char32_t decode_one(const unsigned char *s, size_t n, size_t &i) {
  unsigned char b = s[i];
  int extra;
  char32_t cp;
  if (b < 0x80) {
    ++i;
    return b;
  } else if ((b & 0xE0) == 0xC0) {
    extra = 1;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3;
    cp = b & 0x07;
  } else {
    // A stray continuation byte (0x80–0xBF) lands here, so every byte after a bad lead byte yields
    // its own U+FFFD.
    ++i;
    return kReplacement;
  }
  // The last continuation byte sits at i + extra, so it must be below n; on failure only the lead
  // byte is consumed.
  if (i + static_cast<size_t>(extra) >= n) { // truncated sequence
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    unsigned char c = s[i + k];
    if ((c & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms: C0 80 decodes to 0 with extra 1, below 0x80, so it becomes U+FFFD.
  static const char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
  if (cp < min_for[extra] || cp > 0x10FFFF) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return cp;
}

void encode(char32_t cp, std::string &out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_high(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

} // namespace

std::string utf8_to_duk(const std::string &utf8) {
  const auto *s = reinterpret_cast<const unsigned char *>(utf8.data());
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = decode_one(s, utf8.size(), i);
    if (is_high(cp) || is_low(cp))
      cp = kReplacement; // not UTF-8
    // Example U+1F600: 0xF600 gives high 0xD800 + 0x3D = 0xD83D and low 0xDC00 + 0x200 = 0xDE00,
    // each three bytes.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      encode(0xD800 + (cp >> 10), out);
      encode(0xDC00 + (cp & 0x3FF), out);
    } else {
      encode(cp, out);
    }
  }
  return out;
}

std::string duk_to_utf8(const char *bytes, size_t length) {
  const auto *s = reinterpret_cast<const unsigned char *>(bytes);
  // Buffering all code points lets the loop below look one ahead for a low surrogate.
  std::vector<char32_t> cps;
  for (size_t i = 0; i < length;)
    cps.push_back(decode_one(s, length, i));
  std::string out;
  out.reserve(length);
  for (size_t k = 0; k < cps.size(); ++k) {
    char32_t cp = cps[k];
    if (is_high(cp) && k + 1 < cps.size() && is_low(cps[k + 1])) {
      encode(0x10000 + ((cp - 0xD800) << 10) + (cps[k + 1] - 0xDC00), out);
      ++k;
    } else if (is_high(cp) || is_low(cp)) {
      encode(kReplacement, out);
    } else {
      encode(cp, out);
    }
  }
  return out;
}

} // namespace zybhost
