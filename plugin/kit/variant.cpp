/*
 * Defines the non-template conversions of FB::variant: each returns the matching held alternative,
 * accepts the few other kinds listed in variant.h, and otherwise throws bad_variant_cast naming
 * the held kind through kind_name().
 */
#include "kit/variant.h"

namespace FB {

const char *variant::kind_name() const {
  // kind() is the alternative's index, so these cases rely on Kind listing the std::variant
  // alternatives in the same order.
  switch (kind()) {
  case Kind::Void:
    return "undefined";
  case Kind::Null:
    return "null";
  case Kind::Bool:
    return "boolean";
  case Kind::Int:
    return "integer";
  case Kind::Double:
    return "number";
  case Kind::String:
    return "narrow text";
  case Kind::WString:
    return "wide text";
  case Kind::Object:
    return "page object";
  case Kind::API:
    return "script object";
  }
  return "unknown";
}

double variant::convert(detail::tag<double>) const {
  // An integer widens exactly, so 7 gives 7.0.
  if (const int32_t *i = std::get_if<int32_t>(&m_value))
    return *i;
  if (const double *d = std::get_if<double>(&m_value))
    return *d;
  throw bad_variant_cast(kind_name(), "number");
}

bool variant::convert(detail::tag<bool>) const {
  // No truthiness: 0, 1 or text all fail.
  if (const bool *b = std::get_if<bool>(&m_value))
    return *b;
  throw bad_variant_cast(kind_name(), "boolean");
}

std::string variant::convert(detail::tag<std::string>) const {
  if (const std::string *s = std::get_if<std::string>(&m_value))
    return *s;
  // Wide text is re-encoded as UTF-8; an unpaired surrogate throws from wstring_to_utf8.
  if (const std::u16string *w = std::get_if<std::u16string>(&m_value))
    return wstring_to_utf8(*w);
  throw bad_variant_cast(kind_name(), "narrow text");
}

std::u16string variant::convert(detail::tag<std::u16string>) const {
  if (const std::u16string *w = std::get_if<std::u16string>(&m_value))
    return *w;
  if (const std::string *s = std::get_if<std::string>(&m_value))
    return utf8_to_wstring(*s);
  throw bad_variant_cast(kind_name(), "wide text");
}

JSObjectPtr variant::convert(detail::tag<JSObjectPtr>) const {
  if (const JSObjectPtr *o = std::get_if<JSObjectPtr>(&m_value))
    return *o;
  // Undefined and null give an empty pointer rather than an error, so callers check the result for
  // null.
  if (empty() || is_null())
    return JSObjectPtr();
  throw bad_variant_cast(kind_name(), "page object");
}

JSAPIPtr variant::convert(detail::tag<JSAPIPtr>) const {
  if (const JSAPIPtr *a = std::get_if<JSAPIPtr>(&m_value))
    return *a;
  if (empty() || is_null())
    return JSAPIPtr();
  throw bad_variant_cast(kind_name(), "script object");
}

} // namespace FB
