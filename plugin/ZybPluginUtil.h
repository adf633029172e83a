// Helpers of the scripting object's methods: banners, page objects and their properties, and
// the core library's buffers.
#pragma once

#include <cstddef>
#include <string>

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
