// FB::JSObject: an object of the page (a JavaScript object or function that the page handed to
// the plug-in). The kit keeps the browser's object alive while a JSObjectPtr to it exists.
#pragma once

#include <string>

#include "kit/APITypes.h"
#include "kit/variant.h"

namespace FB {

class JSObject {
public:
  virtual ~JSObject() = default;

  // The named property; an absent property gives undefined (an empty variant), so reading it as
  // text or number then throws bad_variant_cast. FB::script_error when the browser refuses.
  virtual variant GetProperty(const std::string &name) = 0;
  // Sets (creating when absent) the named property. FB::script_error when the browser refuses,
  // FB::bad_variant_cast when the value cannot be given to the browser (malformed wide text).
  virtual void SetProperty(const std::string &name, const variant &value) = 0;
  virtual bool HasProperty(const std::string &name) = 0;
  // Calls the named method of the object, or the object itself when `name` is empty (a function
  // object). A script exception in the page gives FB::script_error.
  virtual variant Invoke(const std::string &name, const VariantList &args) = 0;
};

} // namespace FB
