// Helpers of the scripting object's methods: banners, page objects and their properties, and
// the core library's buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "kit/JSObject.h"
#include "kit/variant.h"
#include "zyb.h"

namespace zybplugin {

// "********** START ZybPluginAPI::<name>() **********" and its END form.
void log_start(const char *method);
void log_end(const char *method);

// The page object that a script argument holds; empty when it is null, undefined, a number, a
// text or anything else that is not an object of the page.
FB::JSObjectPtr page_object(const FB::variant &value);

// Reads a property as narrow (UTF-8) or wide text; false when the page object cannot give it
// (absent, of another kind, refused by the browser).
bool read_text(const FB::JSObjectPtr &obj, const char *name, std::string &out);
bool read_text(const FB::JSObjectPtr &obj, const char *name, std::u16string &out);

// Reads a property as a signed 32-bit integer (a whole number in range); false otherwise.
bool read_int(const FB::JSObjectPtr &obj, const char *name, int32_t &out);

// Sets a property; false when the browser refuses it.
bool write_property(const FB::JSObjectPtr &obj, const char *name, const FB::variant &value);

// A wide text of the core library as a script string; a missing text is the empty text.
std::u16string wide(const zyb_wchar_t *text);

// Bytes handed to the page as a script string: every byte becomes one character of the same
// value (U+0000 to U+00FF), so binary results keep each byte.
std::u16string bytes_as_text(const unsigned char *data, size_t len);

// A text for a log line: the bytes as they are when they are printable ASCII, otherwise their
// hexadecimal form.
std::string loggable_bytes(const unsigned char *data, size_t len);

// Whether a text holds a NUL inside. The core library takes its texts zero-terminated and would
// see such a text cut at the NUL (another PIN, label or name) and still report success: every
// method refuses it with ZYB_ERR_PARAM before calling the core.
bool has_nul(const std::string &text);
bool has_nul(const std::u16string &text);

// The checks of a method's texts for the core library: ZYB_ERR_PARAM when one of `texts` or
// `pins` holds a NUL inside, else ZYB_ERR_ENCODING when a PIN does not convert exactly to code page
// 1251, the form in which the core hands PINs to the token (the conversion would put "?" for
// what 1251 cannot hold: another PIN); otherwise ZYB_OK.
int core_texts(std::initializer_list<const std::u16string *> texts,
               std::initializer_list<const std::u16string *> pins = {});

// A file name from the page in code page 1251, the form the core library takes. The conversion
// replaces what 1251 cannot hold by "?", which would name another file: a name that does not
// convert back to itself (a character outside 1251, a NUL inside, a lone surrogate) is refused
// with ZYB_ERR_ENCODING. ZYB_OK or the code for the last error.
int file_name_1251(const std::u16string &name, std::string &out);

// The origin "scheme://host[:port]" of a page's URL: scheme and host in lower case, the port
// left out when it is the scheme's default; "file://" for every file URL; "" for a URL without an
// origin of its own (another scheme, no host), which no setting can trust.
std::string url_origin(const std::string &url);

// The origins that the setting "trusted_origins" of the configuration file lists, each in the form
// of url_origin; an entry that is no origin is logged and left out. None when the file or the
// setting is missing.
std::vector<std::string> read_trusted_origins(const char *config_file);

// Reads the regular file `name` (opened once; anything else, such as a device or a pipe, is
// refused without reading) into `out`: at most `limit` bytes, as many as were read. 0, or -1
// when the file cannot be opened or read, is not a regular file, or holds nothing.
int read_whole_file(const std::string &name, size_t limit, std::vector<unsigned char> &out);

// A buffer handed out by the core library, released with zyb_free.
template <class T>
struct CoreBuffer {
  T *data = nullptr;
  ~CoreBuffer() { zyb_free(reinterpret_cast<void **>(&data)); }
  CoreBuffer() = default;
  CoreBuffer(const CoreBuffer &) = delete;
  CoreBuffer &operator=(const CoreBuffer &) = delete;
};

}  // namespace zybplugin
