// FB::JSAPIAuto: a script object whose methods and properties are member functions of the
// derived class, registered by name in its constructor:
//
//   MyAPI::MyAPI() : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>") {
//     registerProperty("version", FB::make_property(this, &MyAPI::get_version,
//     &MyAPI::set_version)); registerMethod("sign", FB::make_method(this, &MyAPI::sign));
//   }
//   int MyAPI::sign(const std::u16string &id, FB::JSObjectPtr in, int type);
//
// A call must give exactly as many arguments as the member function takes, each convertible to
// its parameter type by FB::variant::convert_cast (std::u16string wide text, std::string narrow
// UTF-8 text, int, double, bool, FB::JSObjectPtr, FB::variant ...). Otherwise the page gets a
// script error and the member does not run. The result goes back as an FB::variant.
//
// Every JSAPIAuto also answers the standard members "toString"(), "getAttribute"(name),
// "setAttribute"(name, value) and the read-only properties "value" (the description) and "valid".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kit/JSAPI.h"
#include "kit/MethodConverter.h"

namespace FB {

class JSAPIAuto : public JSAPI {
public:
  explicit JSAPIAuto(const std::string &description = "<JSAPI-Auto Javascript Object>");
  ~JSAPIAuto() override = default;

  // A later registration of the same name replaces the earlier one.
  void registerMethod(const std::string &name, CallMethodFunctor method);
  void registerProperty(const std::string &name, PropertyFunctors property);
  // A plain value that the page reads as a property (and writes unless it is read-only).
  void registerAttribute(const std::string &name, const variant &value, bool readOnly = false);

  bool HasMethod(const std::string &name) const override;
  bool HasProperty(const std::string &name) const override;
  variant Invoke(const std::string &name, const VariantList &args) override;
  variant GetProperty(const std::string &name) override;
  void SetProperty(const std::string &name, const variant &value) override;
  std::vector<std::string> getMemberNames() const override;

  // The text of "toString" and "value": the description given to the constructor.
  virtual std::string ToString() const { return m_description; }

protected:
  std::string m_description;

private:
  variant getAttribute(const std::string &name);
  void setAttribute(const std::string &name, const variant &value);
  void checkValid() const;

  struct Attribute {
    variant value;
    bool readOnly;
  };
  std::map<std::string, CallMethodFunctor> m_methods;
  std::map<std::string, PropertyFunctors> m_properties;
  std::map<std::string, Attribute> m_attributes;
};

} // namespace FB
