// Text conversions of the kit: narrow text is UTF-8, wide text is UTF-16 (std::u16string).
#pragma once

#include <string>

namespace FB {

// UTF-8 to UTF-16; FB::bad_variant_cast when the bytes are not well-formed UTF-8.
std::u16string utf8_to_wstring(const std::string &utf8);
// UTF-16 to UTF-8; FB::bad_variant_cast on an unpaired surrogate.
std::string wstring_to_utf8(const std::u16string &utf16);

} // namespace FB
