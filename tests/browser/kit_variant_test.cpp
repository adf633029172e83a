// The kit's value conversions at their limits (cases a browser cannot produce, such as malformed
// UTF-8, are reachable only here), and member binding without a browser.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kit/JSAPIAuto.h"
#include "kit/variant.h"

namespace {

using FB::variant;

// One row of the int32 table: when ok is false the conversion is expected to throw, and expected
// is unused (left 0).
struct IntCase {
  const char *name;
  variant value;
  bool ok;
  int32_t expected;
};

// The accepted range is exactly that of int32: 2147483647.0 and -2147483648.0 pass, while one past
// either side throws. A double passes only when it has no fraction, so 0.5, NaN and infinity fail.
// No other kind is coerced: the text "12", true, undefined and null all throw rather than becoming
// a number.
TEST(KitVariant, ToInt32AcceptsOnlyWholeNumbersInRange) {
  const double inf = std::numeric_limits<double>::infinity();
  // The lowest value is written as -2147483647 - 1 so that it stays an int expression, since
  // 2147483648 on its own does not fit in int.
  const IntCase cases[] = {
      {"int", variant(5), true, 5},
      {"integral double", variant(-3.0), true, -3},
      {"highest", variant(2147483647.0), true, 2147483647},
      {"lowest", variant(-2147483648.0), true, -2147483647 - 1},
      {"above", variant(2147483648.0), false, 0},
      {"below", variant(-2147483649.0), false, 0},
      {"fraction", variant(0.5), false, 0},
      {"nan", variant(std::nan("")), false, 0},
      {"infinity", variant(inf), false, 0},
      {"numeric text", variant("12"), false, 0},
      {"bool", variant(true), false, 0},
      {"undefined", variant(), false, 0},
      {"null", variant(FB::FBNull()), false, 0},
  };
  for (const auto &c : cases) {
    // Attaches the row's name to any failure in this iteration, so a failing row can be told apart
    // inside the single loop.
    SCOPED_TRACE(c.name);
    if (c.ok)
      EXPECT_EQ(c.value.convert_cast<int32_t>(), c.expected);
    else
      EXPECT_THROW(c.value.convert_cast<int32_t>(), FB::bad_variant_cast);
  }
}

// Each target width is checked against its own limits. 255 fits uint8_t but 256 does not, and -1
// is refused by an unsigned type. 4294967295.0 is the top of uint32_t, 2^64 as a double is one
// past uint64_t, and 2^53 (9007199254740992) converts exactly to int64_t.
TEST(KitVariant, OtherIntegerWidthsCheckTheirOwnRange) {
  EXPECT_EQ(variant(255).convert_cast<uint8_t>(), 255);
  EXPECT_THROW(variant(256).convert_cast<uint8_t>(), FB::bad_variant_cast);
  EXPECT_THROW(variant(-1).convert_cast<uint32_t>(), FB::bad_variant_cast);
  EXPECT_EQ(variant(4294967295.0).convert_cast<uint32_t>(), 4294967295u);
  EXPECT_THROW(variant(18446744073709551616.0).convert_cast<uint64_t>(), FB::bad_variant_cast);
  EXPECT_EQ(variant(9007199254740992.0).convert_cast<int64_t>(), 9007199254740992LL);
}

// Expects -5 as int64_t to be held as Int but 2^40 as uint64_t to be held as Double, which still
// reads back exactly as 1099511627776.0. A size_t of 7 still converts to int.
TEST(KitVariant, LargeIntegersBecomeNumbers) {
  EXPECT_EQ(variant(uint64_t(1) << 40).kind(), variant::Kind::Double);
  EXPECT_EQ(variant(int64_t(-5)).kind(), variant::Kind::Int);
  EXPECT_EQ(variant(size_t(7)).convert_cast<int>(), 7);
  EXPECT_DOUBLE_EQ(variant(uint64_t(1) << 40).convert_cast<double>(), 1099511627776.0);
}

// Checks both directions, including a character that takes a surrogate pair in UTF-16. The last
// check gives lengths explicitly so that the embedded NUL is carried over instead of ending the
// text.
TEST(KitVariant, TextsConvertBetweenUtf8AndUtf16) {
  const std::string utf8 = "\xD0\x96\xF0\x9F\x98\x80"; // Ж U+1F600
  const std::u16string utf16 = u"\u0416\U0001F600";
  EXPECT_EQ(variant(utf8).convert_cast<std::u16string>(), utf16);
  EXPECT_EQ(variant(utf16).convert_cast<std::string>(), utf8);
  EXPECT_EQ(variant(std::string("a\0b", 3)).convert_cast<std::u16string>(),
            std::u16string(u"a\0b", 3));
}

// Only well-formed text converts to u16string: malformed UTF-8 and every non-text kind throw.
// Going the other way, a lone high surrogate (D800) or a low surrogate with no high half before it
// (DC00) cannot become UTF-8, and also throws.
TEST(KitVariant, MalformedTextAndOtherKindsAreNotText) {
  const variant cases[] = {
      variant(std::string("\xC3")),         // truncated sequence
      variant(std::string("\xC0\xAF")),     // overlong "/"
      variant(std::string("\xED\xA0\x80")), // an encoded surrogate
      variant(std::string("\xFF")),
      variant(7),
      variant(1.5),
      variant(false),
      variant(),
      variant(FB::FBNull()),
  };
  for (const auto &v : cases) {
    // kind_name() labels each row, since these rows carry no names of their own.
    SCOPED_TRACE(v.kind_name());
    EXPECT_THROW(v.convert_cast<std::u16string>(), FB::bad_variant_cast);
  }
  EXPECT_THROW(variant(std::u16string(1, u'\xD800')).convert_cast<std::string>(),
               FB::bad_variant_cast);
  EXPECT_THROW(variant(std::u16string(u"x\xDC00")).convert_cast<std::string>(),
               FB::bad_variant_cast);
}

// Undefined and null both give nullptr, while a string or the number 0 throws instead of turning
// into a null object.
TEST(KitVariant, ObjectsAcceptNullAndUndefinedOnly) {
  EXPECT_EQ(variant().convert_cast<FB::JSObjectPtr>(), nullptr);
  EXPECT_EQ(variant(FB::FBNull()).convert_cast<FB::JSObjectPtr>(), nullptr);
  EXPECT_THROW(variant("obj").convert_cast<FB::JSObjectPtr>(), FB::bad_variant_cast);
  EXPECT_THROW(variant(0).convert_cast<FB::JSObjectPtr>(), FB::bad_variant_cast);
}

// A script object used without a browser: registration, argument checks and results.
class Calc : public FB::JSAPIAuto {
public:
  // Registers each member under its script name, and the tests reach the members only through
  // these wrappers. calls is given only a getter, so a script cannot assign it.
  Calc() {
    registerMethod("scale", FB::make_method(this, &Calc::scale));
    registerMethod("label", FB::make_method(this, &Calc::label));
    registerMethod("touch", FB::make_method(this, &Calc::touch));
    registerProperty("factor", FB::make_property(this, &Calc::factor, &Calc::setFactor));
    registerProperty("calls", FB::make_property(this, &Calc::getCalls));
  }
  // Takes an int, so a script number is converted before the call; with factor 1.5, scale(4) gives
  // 6.0.
  double scale(int n) const { return n * m_factor; }
  std::u16string label(const std::u16string &prefix, int n) {
    // Counts label and touch calls, and the refused-call test relies on it staying 0.
    ++m_calls;
    return prefix + std::u16string(static_cast<size_t>(n), u'*');
  }
  void touch() { ++m_calls; }
  double factor() const { return m_factor; }
  void setFactor(double f) { m_factor = f; }
  int getCalls() const { return m_calls; }

private:
  double m_factor = 1.5;
  int m_calls = 0;
};

// Traced: scale(4) = 4 * 1.5 = 6.0. label gets "Ж" converted to UTF-16 and 2.0 accepted as the int
// 2, giving "Ж**". touch returns void, which comes back as an empty variant. Setting factor from
// the int 2 stores 2.0. label and touch each counted once, so calls reads 2.
TEST(KitJSAPIAuto, ConvertsArgumentsAndResults) {
  Calc calc;
  EXPECT_EQ(calc.Invoke("scale", {variant(4)}), variant(6.0));
  EXPECT_EQ(calc.Invoke("label", {variant("Ж"), variant(2.0)}), variant(std::u16string(u"Ж**")));
  EXPECT_TRUE(calc.Invoke("touch", {}).empty());
  calc.SetProperty("factor", variant(2));
  EXPECT_EQ(calc.GetProperty("factor"), variant(2.0));
  EXPECT_EQ(calc.GetProperty("calls"), variant(2));
}

// Wrong argument counts and wrong kinds (a number for text, text for a number) are refused as
// invalid_arguments. An unknown name and a write to calls are refused as invalid_member. The final
// reads show that none of these calls ran: calls stays 0 and factor stays 1.5.
TEST(KitJSAPIAuto, RefusedCallsDoNotRunTheMember) {
  Calc calc;
  EXPECT_THROW(calc.Invoke("label", {variant("x")}), FB::invalid_arguments);
  EXPECT_THROW(calc.Invoke("label", {variant("x"), variant(1), variant(1)}), FB::invalid_arguments);
  EXPECT_THROW(calc.Invoke("label", {variant(1), variant(1)}), FB::invalid_arguments);
  EXPECT_THROW(calc.Invoke("label", {variant("x"), variant("1")}), FB::invalid_arguments);
  EXPECT_THROW(calc.Invoke("nothing", {}), FB::invalid_member);
  EXPECT_THROW(calc.SetProperty("calls", variant(9)), FB::invalid_member);
  EXPECT_THROW(calc.SetProperty("factor", variant("2")), FB::invalid_arguments);
  EXPECT_EQ(calc.GetProperty("calls"), variant(0));
  EXPECT_EQ(calc.GetProperty("factor"), variant(1.5));
}

// After invalidate() the object reports no methods and throws object_invalidated on use, even for
// members registered in the constructor.
TEST(KitJSAPIAuto, InvalidatedObjectRefusesEverything) {
  Calc calc;
  calc.invalidate();
  EXPECT_FALSE(calc.HasMethod("scale"));
  EXPECT_THROW(calc.Invoke("scale", {variant(1)}), FB::object_invalidated);
  EXPECT_THROW(calc.GetProperty("factor"), FB::object_invalidated);
}

} // namespace
