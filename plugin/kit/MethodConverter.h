// Binding of member functions to script calls and properties (used by FB::JSAPIAuto).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kit/APITypes.h"
#include "kit/variant.h"

namespace FB {

using CallMethodFunctor = std::function<variant(const VariantList &)>;

// A property: the getter, and the setter (empty for a read-only property).
struct PropertyFunctors {
  std::function<variant()> get;
  std::function<void(const variant &)> set;
};

namespace detail {

// Converts one argument to its parameter type; a bad_variant_cast becomes invalid_arguments that
// names the position counting from 1, so index 0 is reported as argument 1. The index is not
// checked here, so call_with checks the count first.
template <class T> T convert_argument(const VariantList &args, std::size_t index) {
  try {
    return args[index].convert_cast<T>();
  } catch (const bad_variant_cast &e) {
    throw invalid_arguments("Invalid argument " + std::to_string(index + 1) + ": " + e.what());
  }
}

// The count must match exactly: extra arguments are refused, not ignored, and no parameter is
// optional.
inline void check_argument_count(const VariantList &args, std::size_t expected) {
  if (args.size() != expected)
    throw invalid_arguments("Wrong number of arguments: expected " + std::to_string(expected) +
                            ", got " + std::to_string(args.size()));
}

template <class... Args, std::size_t... I>
std::tuple<std::decay_t<Args>...> convert_arguments(const VariantList &args,
                                                    std::index_sequence<I...>) {
  // Braced initialisation converts left to right, so the first bad argument is the one named.
  return std::tuple<std::decay_t<Args>...>{convert_argument<std::decay_t<Args>>(args, I)...};
}

template <class R, class... Args, class Call>
variant call_with(const VariantList &args, Call &&call) {
  // Checked before any conversion so args[index] is never read past the end.
  check_argument_count(args, sizeof...(Args));
  // Values are stored decayed, so a const std::u16string & parameter receives a std::u16string
  // held in the tuple, and std::apply passes them to the member.
  auto converted = convert_arguments<Args...>(args, std::index_sequence_for<Args...>());
  // A void member gives the page undefined (an empty variant).
  if constexpr (std::is_void<R>::value) {
    std::apply(call, converted);
    return variant();
  } else {
    return variant(std::apply(call, converted));
  }
}

} // namespace detail

template <class C, class R, class... Args>
CallMethodFunctor make_method(C *instance, R (C::*method)(Args...)) {
  // Only the raw instance pointer is captured, so the functor must not be called after the object
  // is gone.
  return [instance, method](const VariantList &args) -> variant {
    return detail::call_with<R, Args...>(
        args, [instance, method](auto &&...a) -> R { return (instance->*method)(a...); });
  };
}

template <class C, class R, class... Args>
CallMethodFunctor make_method(C *instance, R (C::*method)(Args...) const) {
  return [instance, method](const VariantList &args) -> variant {
    return detail::call_with<R, Args...>(
        args, [instance, method](auto &&...a) -> R { return (instance->*method)(a...); });
  };
}

// The getter-only forms leave set empty, which makes the property read-only.
template <class C, class R> PropertyFunctors make_property(C *instance, R (C::*getter)()) {
  return PropertyFunctors{[instance, getter]() { return variant((instance->*getter)()); }, {}};
}

template <class C, class R> PropertyFunctors make_property(C *instance, R (C::*getter)() const) {
  return PropertyFunctors{[instance, getter]() { return variant((instance->*getter)()); }, {}};
}

template <class C, class Getter, class T>
PropertyFunctors make_property(C *instance, Getter getter, void (C::*setter)(T)) {
  PropertyFunctors p = make_property(instance, getter);
  p.set = [instance, setter](const variant &value) {
    // Declared before the try block, so the setter's parameter type must be default-constructible;
    // a failed conversion throws before the member runs.
    std::decay_t<T> converted;
    try {
      converted = value.convert_cast<std::decay_t<T>>();
    } catch (const bad_variant_cast &e) {
      throw invalid_arguments(std::string("Invalid property value: ") + e.what());
    }
    (instance->*setter)(converted);
  };
  return p;
}

} // namespace FB
