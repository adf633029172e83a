// Shared pointer types and exceptions of the plug-in kit.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace FB {

class variant;
class JSAPI;
class JSObject;
class BrowserHost;
class PluginCore;
class FactoryBase;
class PluginWindow;

using JSAPIPtr = std::shared_ptr<JSAPI>;
using JSAPIWeakPtr = std::weak_ptr<JSAPI>;
using JSObjectPtr = std::shared_ptr<JSObject>;
using BrowserHostPtr = std::shared_ptr<BrowserHost>;
using PluginCorePtr = std::shared_ptr<PluginCore>;
using FactoryBasePtr = std::shared_ptr<FactoryBase>;

using VariantList = std::vector<variant>;

// Downcast of a kit pointer to the project's class (empty when it is of another class).
template <class T, class U> std::shared_ptr<T> ptr_cast(const std::shared_ptr<U> &p) {
  return std::dynamic_pointer_cast<T>(p);
}

// An error that reaches the page as a script exception with this text.
struct script_error : std::runtime_error {
  explicit script_error(const std::string &message) : std::runtime_error(message) {}
};

// A call with the wrong number of arguments or an argument that cannot be converted.
struct invalid_arguments : script_error {
  explicit invalid_arguments(const std::string &message = "Invalid arguments")
      : script_error(message) {}
};

// A name that the script object does not have, or a property that cannot be written.
struct invalid_member : script_error {
  explicit invalid_member(const std::string &name) : script_error("Invalid member: " + name) {}
  invalid_member(const std::string &name, const std::string &why)
      : script_error(why + ": " + name) {}
};

// A script object, page object or browser host used after its instance was destroyed.
struct object_invalidated : script_error {
  object_invalidated() : script_error("This object is no longer valid") {}
  explicit object_invalidated(const std::string &message) : script_error(message) {}
};

// A variant that does not hold, and cannot be converted to, the asked type.
struct bad_variant_cast : std::bad_cast {
  bad_variant_cast(const char *from, const char *to)
      : m_what(std::string("Invalid conversion from ") + from + " to " + to) {}
  bad_variant_cast(const char *from, const char *to, const std::string &why)
      : m_what(std::string("Invalid conversion from ") + from + " to " + to + ": " + why) {}
  const char *what() const noexcept override { return m_what.c_str(); }

private:
  std::string m_what;
};

} // namespace FB
