// Strings between Duktape and the plug-in. Duktape keeps a JavaScript string as CESU-8 (each
// UTF-16 unit of a surrogate pair encoded on its own); NPAPI strings are plain UTF-8.
#pragma once

#include <cstddef>
#include <string>

namespace zybhost {

// UTF-8 (malformed bytes become U+FFFD) to Duktape's form, so that a character outside the BMP
// is a surrogate pair in JavaScript as in a browser.
std::string utf8_to_duk(const std::string &utf8);
// Duktape's form to UTF-8; an unpaired surrogate becomes U+FFFD, as browsers do.
std::string duk_to_utf8(const char *bytes, size_t length);

} // namespace zybhost
