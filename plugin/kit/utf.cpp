/*
 * Wraps the utf8 library's UTF-8 and UTF-16 conversions and turns its exceptions into
 * FB::bad_variant_cast, so variant conversions report malformed text like any other failed
 * conversion.
 */
#include "kit/utf.h"

#include <iterator>

#include <utf8.h>

#include "kit/APITypes.h"

namespace FB {

std::u16string utf8_to_wstring(const std::string &utf8) {
  std::u16string out;
  try {
    utf8::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(out));
  } catch (const utf8::exception &e) {
    throw bad_variant_cast("narrow text", "wide text", "the text is not valid UTF-8");
  }
  return out;
}

std::string wstring_to_utf8(const std::u16string &utf16) {
  std::string out;
  try {
    utf8::utf16to8(utf16.begin(), utf16.end(), std::back_inserter(out));
  } catch (const utf8::exception &e) {
    throw bad_variant_cast("wide text", "narrow text", "the text holds an unpaired surrogate");
  }
  return out;
}

} // namespace FB
