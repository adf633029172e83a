/*
 * Dispatches page calls by name through three maps: methods, properties as getter/setter pairs,
 * and attributes as stored values with a read-only flag. The constructor registers toString,
 * getAttribute and setAttribute and two read-only properties. A property shadows an attribute of
 * the same name when reading, writing and listing names. Once invalid, Invoke, GetProperty and
 * SetProperty throw object_invalidated, while the Has methods and getMemberNames report nothing.
 */
#include "kit/JSAPIAuto.h"

namespace FB {

JSAPIAuto::JSAPIAuto(const std::string &description) : m_description(description) {
  registerMethod("toString", [this](const VariantList &args) {
    detail::check_argument_count(args, 0);
    return variant(ToString());
  });
  registerMethod("getAttribute", [this](const VariantList &args) {
    detail::check_argument_count(args, 1);
    return getAttribute(detail::convert_argument<std::string>(args, 0));
  });
  registerMethod("setAttribute", [this](const VariantList &args) {
    detail::check_argument_count(args, 2);
    setAttribute(detail::convert_argument<std::string>(args, 0), args[1]);
    return variant();
  });
  // An empty setter makes both properties read-only. "valid" can only read true through
  // GetProperty, because checkValid throws first on an invalid object.
  registerProperty("value", PropertyFunctors{[this]() { return variant(ToString()); }, {}});
  registerProperty("valid", PropertyFunctors{[this]() { return variant(isValid()); }, {}});
}

void JSAPIAuto::registerMethod(const std::string &name, CallMethodFunctor method) {
  // Registering a name again replaces the earlier functor instead of adding a second one.
  m_methods[name] = std::move(method);
}

void JSAPIAuto::registerProperty(const std::string &name, PropertyFunctors property) {
  m_properties[name] = std::move(property);
}

void JSAPIAuto::registerAttribute(const std::string &name, const variant &value, bool readOnly) {
  // Overwrites the value and the flag even of a read-only attribute, which setAttribute would
  // refuse.
  m_attributes[name] = Attribute{value, readOnly};
}

void JSAPIAuto::checkValid() const {
  if (!isValid())
    throw object_invalidated();
}

bool JSAPIAuto::HasMethod(const std::string &name) const {
  return isValid() && m_methods.count(name) != 0;
}

bool JSAPIAuto::HasProperty(const std::string &name) const {
  return isValid() && (m_properties.count(name) != 0 || m_attributes.count(name) != 0);
}

variant JSAPIAuto::Invoke(const std::string &name, const VariantList &args) {
  checkValid();
  auto it = m_methods.find(name);
  if (it == m_methods.end())
    throw invalid_member(name, "No such method");
  return it->second(args);
}

variant JSAPIAuto::GetProperty(const std::string &name) {
  checkValid();
  auto it = m_properties.find(name);
  if (it != m_properties.end())
    return it->second.get();
  auto at = m_attributes.find(name);
  if (at != m_attributes.end())
    return at->second.value;
  throw invalid_member(name, "No such property");
}

void JSAPIAuto::SetProperty(const std::string &name, const variant &value) {
  checkValid();
  auto it = m_properties.find(name);
  if (it != m_properties.end()) {
    if (!it->second.set)
      throw invalid_member(name, "Property is read-only");
    it->second.set(value);
    return;
  }
  if (m_attributes.count(name) != 0) {
    // Going through setAttribute makes a read-only attribute throw here as well.
    setAttribute(name, value);
    return;
  }
  throw invalid_member(name, "No such property");
}

std::vector<std::string> JSAPIAuto::getMemberNames() const {
  std::vector<std::string> names;
  if (!isValid())
    return names;
  for (const auto &m : m_methods)
    names.push_back(m.first);
  for (const auto &p : m_properties)
    names.push_back(p.first);
  // Names already listed as properties are skipped, so a shadowed attribute is not listed twice.
  for (const auto &a : m_attributes)
    if (m_properties.count(a.first) == 0)
      names.push_back(a.first);
  return names;
}

variant JSAPIAuto::getAttribute(const std::string &name) {
  auto at = m_attributes.find(name);
  // A missing attribute gives an empty variant, not the exception GetProperty throws.
  return at == m_attributes.end() ? variant() : at->second.value;
}

void JSAPIAuto::setAttribute(const std::string &name, const variant &value) {
  auto at = m_attributes.find(name);
  if (at != m_attributes.end() && at->second.readOnly)
    throw invalid_member(name, "Attribute is read-only");
  // An unknown name becomes a new writable attribute. SetProperty only passes known names, so the
  // page adds attributes only through the setAttribute method.
  if (at == m_attributes.end())
    m_attributes[name] = Attribute{value, false};
  else
    at->second.value = value;
}

} // namespace FB
