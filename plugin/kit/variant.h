// FB::variant: one script value as it crosses between the page and the plug-in.
//
// Kinds: undefined (FBVoid, the default), null (FBNull), bool, 32-bit integer, double, narrow text
// (std::string, UTF-8), wide text (std::u16string, UTF-16), page object (JSObjectPtr) and the
// plug-in's own script object (JSAPIPtr).
//
// convert_cast<T>() gives the value as T or throws FB::bad_variant_cast:
//   integers   from an integer, or from a double that is integral and in T's range
//   double     from an integer or a double
//   bool       from a bool only
//   texts      from narrow or wide text (converted between UTF-8 and UTF-16; malformed text fails)
//   objects    from a page object (JSObjectPtr) or a script object (JSAPIPtr); undefined and null
//              give an empty pointer
// Everything else (a number as text, a text as number, undefined as text ...) fails.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include "kit/APITypes.h"
#include "kit/utf.h"

namespace FB {

struct FBVoid {
  bool operator==(const FBVoid &) const { return true; }
};
struct FBNull {
  bool operator==(const FBNull &) const { return true; }
};

class variant;

namespace detail {
template <class T> struct tag {};
template <class T>
struct is_char_type
    : std::integral_constant<
          bool, std::is_same<T, char>::value || std::is_same<T, signed char>::value ||
                    std::is_same<T, unsigned char>::value || std::is_same<T, char16_t>::value ||
                    std::is_same<T, char32_t>::value || std::is_same<T, wchar_t>::value> {};
template <class T>
struct is_number_type
    : std::integral_constant<bool, std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                       !is_char_type<T>::value> {};
template <class T>
struct is_integer_target
    : std::integral_constant<bool, std::is_integral<T>::value && !std::is_same<T, bool>::value> {};
} // namespace detail

class variant {
public:
  enum class Kind { Void, Null, Bool, Int, Double, String, WString, Object, API };

  variant() = default;
  variant(FBVoid) {}
  variant(FBNull) : m_value(FBNull{}) {}
  variant(bool b) : m_value(b) {}
  template <class T, typename std::enable_if<detail::is_number_type<T>::value, int>::type = 0>
  variant(T n) {
    if (fits_int32(n))
      m_value = static_cast<int32_t>(n);
    else
      m_value = static_cast<double>(n);
  }
  variant(double d) : m_value(d) {}
  variant(float f) : m_value(static_cast<double>(f)) {}
  variant(const char *s) : m_value(std::string(s ? s : "")) {}
  variant(std::string s) : m_value(std::move(s)) {}
  variant(const char16_t *s) : m_value(std::u16string(s ? s : u"")) {}
  variant(std::u16string s) : m_value(std::move(s)) {}
  variant(const JSObjectPtr &o) : m_value(o) {}
  variant(const JSAPIPtr &a) : m_value(a) {}
  // Pointers to the project's own classes derived from JSObject or JSAPI.
  template <class T, typename std::enable_if<std::is_base_of<JSObject, T>::value &&
                                                 !std::is_same<T, JSObject>::value,
                                             int>::type = 0>
  variant(const std::shared_ptr<T> &o) : m_value(JSObjectPtr(o)) {}
  template <class T,
            typename std::enable_if<std::conjunction<std::negation<std::is_same<T, JSObject>>,
                                                     std::negation<std::is_same<T, JSAPI>>,
                                                     std::is_base_of<JSAPI, T>>::value,
                                    int>::type = 0>
  variant(const std::shared_ptr<T> &a) : m_value(JSAPIPtr(a)) {}

  Kind kind() const { return static_cast<Kind>(m_value.index()); }
  // The kind's name as messages show it ("undefined", "integer", "wide text" ...).
  const char *kind_name() const;
  bool empty() const { return kind() == Kind::Void; }
  bool is_null() const { return kind() == Kind::Null; }

  // True when the variant holds exactly this type (no conversion).
  template <class T> bool is_of_type() const { return std::holds_alternative<T>(m_value); }
  // The held value of exactly this type; bad_variant_cast when it holds another.
  template <class T> const T &cast() const {
    if (const T *p = std::get_if<T>(&m_value))
      return *p;
    throw bad_variant_cast(kind_name(), "the held type");
  }

  template <class T> T convert_cast() const { return convert(detail::tag<T>()); }

  bool operator==(const variant &other) const { return m_value == other.m_value; }
  bool operator!=(const variant &other) const { return !(*this == other); }

private:
  template <class T> static bool fits_int32(T n) {
    if (std::is_signed<T>::value)
      return static_cast<long long>(n) >= std::numeric_limits<int32_t>::min() &&
             static_cast<long long>(n) <= std::numeric_limits<int32_t>::max();
    return static_cast<unsigned long long>(n) <=
           static_cast<unsigned long long>(std::numeric_limits<int32_t>::max());
  }

  // Integral conversions with a range check; an integral double counts as an integer.
  template <class T, typename std::enable_if<detail::is_integer_target<T>::value, int>::type = 0>
  T convert(detail::tag<T>) const {
    if (const int32_t *i = std::get_if<int32_t>(&m_value)) {
      const long long v = *i;
      const bool in_range =
          std::is_signed<T>::value
              ? v >= static_cast<long long>(std::numeric_limits<T>::min()) &&
                    v <= static_cast<long long>(std::numeric_limits<T>::max())
              : v >= 0 && static_cast<unsigned long long>(v) <=
                              static_cast<unsigned long long>(std::numeric_limits<T>::max());
      if (!in_range)
        throw bad_variant_cast(kind_name(), "integer", "out of range");
      return static_cast<T>(v);
    }
    if (const double *d = std::get_if<double>(&m_value)) {
      if (!std::isfinite(*d) || std::trunc(*d) != *d)
        throw bad_variant_cast(kind_name(), "integer", "not a whole number");
      // Exact bounds: min() is a power of two, max() + 1 is one.
      const double lo = static_cast<double>(std::numeric_limits<T>::min());
      const double hi_excl = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
      if (*d < lo || *d >= hi_excl)
        throw bad_variant_cast(kind_name(), "integer", "out of range");
      return static_cast<T>(*d);
    }
    throw bad_variant_cast(kind_name(), "integer");
  }
  double convert(detail::tag<double>) const;
  float convert(detail::tag<float>) const {
    return static_cast<float>(convert(detail::tag<double>()));
  }
  bool convert(detail::tag<bool>) const;
  std::string convert(detail::tag<std::string>) const;
  std::u16string convert(detail::tag<std::u16string>) const;
  JSObjectPtr convert(detail::tag<JSObjectPtr>) const;
  JSAPIPtr convert(detail::tag<JSAPIPtr>) const;
  variant convert(detail::tag<variant>) const { return *this; }
  // (conjunction stops before is_base_of for JSObject and JSAPI themselves, which are incomplete
  // here and would make clang refuse the class.)
  template <class T,
            typename std::enable_if<std::conjunction<std::negation<std::is_same<T, JSObject>>,
                                                     std::negation<std::is_same<T, JSAPI>>,
                                                     std::is_base_of<JSObject, T>>::value,
                                    int>::type = 0>
  std::shared_ptr<T> convert(detail::tag<std::shared_ptr<T>>) const {
    JSObjectPtr p = convert(detail::tag<JSObjectPtr>());
    std::shared_ptr<T> t = std::dynamic_pointer_cast<T>(p);
    if (p && !t)
      throw bad_variant_cast(kind_name(), typeid(T).name());
    return t;
  }
  template <class T,
            typename std::enable_if<std::conjunction<std::negation<std::is_same<T, JSObject>>,
                                                     std::negation<std::is_same<T, JSAPI>>,
                                                     std::is_base_of<JSAPI, T>>::value,
                                    int>::type = 0>
  std::shared_ptr<T> convert(detail::tag<std::shared_ptr<T>>) const {
    JSAPIPtr p = convert(detail::tag<JSAPIPtr>());
    std::shared_ptr<T> t = std::dynamic_pointer_cast<T>(p);
    if (p && !t)
      throw bad_variant_cast(kind_name(), typeid(T).name());
    return t;
  }

  std::variant<FBVoid, FBNull, bool, int32_t, double, std::string, std::u16string, JSObjectPtr,
               JSAPIPtr>
      m_value;
};

} // namespace FB
