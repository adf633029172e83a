// FB::JSAPI: an object that the plug-in gives to the page. The browser reaches it by member
// name; FB::JSAPIAuto is the usual base, with registered methods and properties.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/APITypes.h"
#include "kit/variant.h"

namespace FB {

class JSAPI : public std::enable_shared_from_this<JSAPI> {
public:
  virtual ~JSAPI() = default;

  virtual bool HasMethod(const std::string &name) const = 0;
  virtual bool HasProperty(const std::string &name) const = 0;
  // Member calls and property access. Errors are thrown as FB::script_error (the page sees a
  // script exception with its text); other exceptions reach the page with their what() text.
  virtual variant Invoke(const std::string &name, const VariantList &args) = 0;
  virtual variant GetProperty(const std::string &name) = 0;
  virtual void SetProperty(const std::string &name, const variant &value) = 0;
  // Names of the methods and properties, for enumeration by the page.
  virtual std::vector<std::string> getMemberNames() const = 0;

  // After invalidate() the object answers every call with FB::object_invalidated; the kit calls
  // it when the plug-in instance that made the object goes away.
  virtual void invalidate() { m_valid = false; }
  bool isValid() const { return m_valid; }

private:
  bool m_valid = true;
};

} // namespace FB
