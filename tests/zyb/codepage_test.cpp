// Code-page conversions, big-endian UTF-16 and the content bytes of ASN.1 subject values.
#include "platform/codepage.h"
#include "test_util.h"

namespace {

// log_text and create_with, used below, come from zybtest::ZybFixture.
class ZybCodePage : public zybtest::ZybFixture {};

std::u16string to_unicode(const char *text, uint32_t cp, int expected_result = 0) {
  zyb_wchar_t *out = nullptr;
  EXPECT_EQ(expected_result, zyb_convert_to_unicode(text, cp, &out));
  std::u16string s = out ? std::u16string(out) : u"<none>";
  zyb_free(reinterpret_cast<void **>(&out));
  return s;
}

std::string from_unicode(const char16_t *text, uint32_t cp, int expected_result = 0) {
  char *out = nullptr;
  EXPECT_EQ(expected_result, zyb_convert_from_unicode(text, cp, &out));
  std::string s = out ? std::string(out) : "<none>";
  zyb_free(reinterpret_cast<void **>(&out));
  return s;
}

TEST_F(ZybCodePage, Utf16BigEndianBothWays) {
  char *out = nullptr;
  ASSERT_EQ(0, zyb_convert_from_unicode(u"\u0410B", CP_UTF16BE, &out));
  // U+0410 gives 04 10 and 'B' gives 00 42, followed by a terminating zero unit of two bytes; the
  // 6-byte compare includes the terminator.
  EXPECT_EQ(0, memcmp("\x04\x10\x00\x42\x00\x00", out, 6));
  zyb_wchar_t *back = nullptr;
  ASSERT_EQ(0, zyb_convert_to_unicode(out, CP_UTF16BE, &back));
  EXPECT_EQ(u"\u0410B", std::u16string(back));
  zyb_free(reinterpret_cast<void **>(&out));
  zyb_free(reinterpret_cast<void **>(&back));
  // A unit with one zero byte does not end the text.
  EXPECT_EQ(u"\u0100\u0041", to_unicode("\x01\x00\x00\x41\x00\x00", CP_UTF16BE));
}

TEST_F(ZybCodePage, EmptyAndMissingTexts) {
  // Empty text converts to empty text in code page 1251 and in UTF-8, but UTF-16BE refuses it in
  // both directions with ZYB_ERR_ENCODING.
  EXPECT_EQ("", from_unicode(u"", CP_1251));
  EXPECT_EQ("", from_unicode(u"", CP_UTF8));
  EXPECT_EQ("<none>", from_unicode(u"", CP_UTF16BE, ZYB_ERR_ENCODING));
  EXPECT_EQ(u"", to_unicode("", CP_1251));
  EXPECT_EQ(u"", to_unicode("", CP_UTF8));
  EXPECT_EQ(u"<none>", to_unicode("\0\0", CP_UTF16BE, ZYB_ERR_ENCODING));
  // A null text is an encoding error for every code page, 866 included, while a null output
  // pointer is ZYB_ERR_PARAM.
  for (uint32_t cp : {uint32_t(CP_1251), uint32_t(CP_UTF8), uint32_t(CP_UTF16BE), uint32_t(866)}) {
    SCOPED_TRACE(cp);
    EXPECT_EQ("<none>", from_unicode(nullptr, cp, ZYB_ERR_ENCODING));
    EXPECT_EQ(u"<none>", to_unicode(nullptr, cp, ZYB_ERR_ENCODING));
  }
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_convert_to_unicode("a", CP_1251, nullptr));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_convert_from_unicode(u"a", CP_1251, nullptr));
}

TEST_F(ZybCodePage, Cp1251TableAgreesWithIconv) {
  // Every assigned byte decodes like glibc's CP1251 and encodes back to itself.
  for (int b = 1; b < 256; ++b) {
    if (b == 0x98) continue;  // unassigned in code page 1251
    SCOPED_TRACE(b);
    char narrow[2] = {static_cast<char>(b), 0};
    // The UTF-16LE result puts the low byte first, which is how the unit is put together at 763.
    std::string expected = zybtest::iconv_convert(narrow, "UTF-16LE", "CP1251");
    std::u16string wide = to_unicode(narrow, CP_1251);
    // Each byte must give exactly one 16-bit unit.
    ASSERT_EQ(1u, wide.size());
    EXPECT_EQ(
        static_cast<char16_t>(static_cast<unsigned char>(expected[0]) | (static_cast<unsigned char>(expected[1]) << 8)),
        wide[0]);
    EXPECT_EQ(std::string(narrow), from_unicode(wide.c_str(), CP_1251));
  }
  // The byte 0x98, left out of the loop, maps to U+0098 and back, so every byte from 1 to 255
  // survives a round trip.
  EXPECT_EQ(u"\u0098", to_unicode("\x98", CP_1251));
  EXPECT_EQ("\x98", from_unicode(u"\u0098", CP_1251));
}

TEST_F(ZybCodePage, UnrepresentableCharactersBecomeQuestionMarks) {
  // A Chinese character, a surrogate pair (one character) and a lone surrogate.
  EXPECT_EQ("?", from_unicode(u"\u4E2D", CP_1251));
  char *out = nullptr;
  EXPECT_EQ(0, zyb_unicode_to_cp1251(u"\u4E2D", &out));
  EXPECT_STREQ("?", out);
  zyb_free(reinterpret_cast<void **>(&out));
  // U+1F600 is a surrogate pair in the input but is one character, so it gives a single '?'.
  EXPECT_EQ("a?b", from_unicode(u"a\U0001F600b", CP_1251));
  const char16_t lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ("x?y", from_unicode(lone, CP_1251));
  // In UTF-8 a lone surrogate becomes EF BF BD, the encoding of U+FFFD, rather than '?'.
  EXPECT_EQ("x\xEF\xBF\xBDy", from_unicode(lone, CP_UTF8));
}

TEST_F(ZybCodePage, Utf8BothWays) {
  // These are sequences of 2, 3 and 4 bytes; U+1F600 comes back as a surrogate pair in the 16-bit
  // text.
  EXPECT_EQ("\xD0\x90\xE2\x84\x96\xF0\x9F\x98\x80", from_unicode(u"\u0410\u2116\U0001F600", CP_UTF8));
  EXPECT_EQ(u"\u0410\u2116\U0001F600", to_unicode("\xD0\x90\xE2\x84\x96\xF0\x9F\x98\x80", CP_UTF8));
  // Malformed input is replaced, not refused: a stray continuation byte, a truncated sequence,
  // an overlong form and an encoded surrogate.
  EXPECT_EQ(u"a\uFFFDb\uFFFDc", to_unicode("a\x80"
                                           "b\xE2\x84"
                                           "c",
                                           CP_UTF8));
  // The overlong C0 AF gives one replacement per byte and the encoded surrogate ED A0 80 gives
  // three, while the truncated E2 84 above gives only one for both bytes.
  EXPECT_EQ(u"\uFFFD\uFFFD", to_unicode("\xC0\xAF", CP_UTF8));
  EXPECT_EQ(u"\uFFFD\uFFFD\uFFFD", to_unicode("\xED\xA0\x80", CP_UTF8));

  zyb_wchar_t *wide = nullptr;
  // D1 91 is U+0451, which is B8 in code page 1251; the chain goes through each named UTF-8 and
  // 1251 helper in turn.
  ASSERT_EQ(0, zyb_utf8_to_unicode("\xD1\x91", &wide));
  char *narrow = nullptr;
  ASSERT_EQ(0, zyb_unicode_to_utf8(wide, &narrow));
  EXPECT_STREQ("\xD1\x91", narrow);
  zyb_free(reinterpret_cast<void **>(&narrow));
  ASSERT_EQ(0, zyb_unicode_to_cp1251(wide, &narrow));
  EXPECT_STREQ("\xB8", narrow);
  // Each output pointer is freed before it is used for the next call, here wide and at 801 narrow.
  zyb_free(reinterpret_cast<void **>(&wide));
  ASSERT_EQ(0, zyb_cp1251_to_unicode(narrow, &wide));
  EXPECT_EQ(u"\u0451", std::u16string(wide));
  zyb_free(reinterpret_cast<void **>(&narrow));
  zyb_free(reinterpret_cast<void **>(&wide));
}

TEST_F(ZybCodePage, OtherCodePagesGoThroughIconvAndUnknownOnesFail) {
  // The library is created so that the log checked at 817 exists.
  ASSERT_EQ(0, create_with(zybtest::kTwoRecords));
  // Code page 866 goes through iconv: 80 is U+0410 and EF is U+044F; going back, the
  // unrepresentable U+4E2D becomes '?'.
  EXPECT_EQ(u"\u0410\u044F", to_unicode("\x80\xEF", 866));
  EXPECT_EQ("\x80\xEF?", from_unicode(u"\u0410\u044F\u4E2D", 866));
  // An unknown code page such as 12345 is refused in both directions with ZYB_ERR_ENCODING.
  EXPECT_EQ(u"<none>", to_unicode("abc", 12345, ZYB_ERR_ENCODING));
  EXPECT_EQ("<none>", from_unicode(u"abc", 12345, ZYB_ERR_ENCODING));
  EXPECT_NE(std::string::npos, log_text().find("ERROR Failed to obtain utf8 string length"));
}

TEST_F(ZybCodePage, Utf16BigEndianHelpersCheckTheirBuffers) {
  unsigned char out[8];
  // The return value is the number of bytes written, 2 per character with no terminator: 4 bytes
  // fit in 4, but 3 are too few.
  EXPECT_EQ(4, wchar_str2utf16be(u"\u0410B", out, 4));
  EXPECT_EQ(0, memcmp("\x04\x10\x00\x42", out, 4));
  EXPECT_EQ(-1, wchar_str2utf16be(u"\u0410B", out, 3));
  // Empty text and null text are both refused with -1.
  EXPECT_EQ(-1, wchar_str2utf16be(u"", out, 0));
  EXPECT_EQ(-1, wchar_str2utf16be(nullptr, out, 8));

  zyb_wchar_t wide[4];
  // Both calls return 2 for the one unit converted; in the second, the zero unit stops the
  // conversion before 00 42.
  EXPECT_EQ(2,
            utf16be2wchar_str(reinterpret_cast<const unsigned char *>("\x04\x10\x00"), 3, wide));  // odd byte ignored
  EXPECT_EQ(u"\u0410", std::u16string(wide));
  EXPECT_EQ(2, utf16be2wchar_str(reinterpret_cast<const unsigned char *>("\x00\x41\x00\x00\x00\x42"), 6, wide));
  // A length of 0 is refused.
  EXPECT_EQ(-1, utf16be2wchar_str(reinterpret_cast<const unsigned char *>("\x00\x41"), 0, wide));
}

// PRINTABLESTRING takes 1251 bytes (U+0410 gives C0) with no character-set check; BMP is
// big-endian UTF-16; OCTET_STRING is little-endian; the unknown format 7 is written back as BMP;
// empty text gives 0 in every format except BMP, which refuses it like empty UTF-16BE.
TEST_F(ZybCodePage, Asn1ContentByFormat) {
  struct {
    unsigned char format;
    const char16_t *value;
    int result;
    std::string content;
    unsigned char format_after;
  } cases[] = {
      {ZYB_UTF8STRING, u"\u0410b", 3,
       "\xD0\x90"
       "b",
       ZYB_UTF8STRING},
      {ZYB_PRINTABLESTRING, u"\u0410b", 2,
       "\xC0"
       "b",
       ZYB_PRINTABLESTRING},
      {ZYB_NUMERICSTRING, u"12a", 3, "12a", ZYB_NUMERICSTRING},  // no character-set check
      {ZYB_IA5STRING, u"\u4E2D", 1, "?", ZYB_IA5STRING},
      {ZYB_BMPSTRING, u"\u0410b", 4, std::string("\x04\x10\x00\x62", 4), ZYB_BMPSTRING},
      {ZYB_OCTET_STRING, u"\u0410b", 4, std::string("\x10\x04\x62\x00", 4), ZYB_OCTET_STRING},  // whole value, LE
      {7, u"ab", 4, std::string("\x00\x61\x00\x62", 4), ZYB_BMPSTRING},                         // unknown -> BMP
      {ZYB_UTF8STRING, u"", 0, "", ZYB_UTF8STRING},
      {ZYB_NUMERICSTRING, u"", 0, "", ZYB_NUMERICSTRING},
      {ZYB_PRINTABLESTRING, u"", 0, "", ZYB_PRINTABLESTRING},
      {ZYB_IA5STRING, u"", 0, "", ZYB_IA5STRING},
      {ZYB_OCTET_STRING, u"", 0, "", ZYB_OCTET_STRING},
      {ZYB_BMPSTRING, u"", -1, "", ZYB_BMPSTRING},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    unsigned char format = c.format;
    unsigned char out[16] = {0};
    // Returns the length of the content, or -1 on failure; format is passed by address because the
    // function may change it.
    int n = convert_wchar_to_ASN1_format(c.value, &format, out, sizeof(out));
    EXPECT_EQ(c.result, n);
    if (n > 0) {
      EXPECT_EQ(c.content, std::string(reinterpret_cast<char *>(out), n));
    }
    // The format is checked in every case, including failures, since a case such as 7 is
    // rewritten.
    EXPECT_EQ(c.format_after, format);
  }
}

TEST_F(ZybCodePage, Asn1ContentMustFitTheBuffer) {
  for (unsigned char format : {ZYB_OCTET_STRING, ZYB_BMPSTRING, ZYB_UTF8STRING, ZYB_PRINTABLESTRING}) {
    SCOPED_TRACE(static_cast<int>(format));
    unsigned char out[8] = {0};
    // Four characters: 8 bytes in the two-byte formats, 4 or 8 in the others.
    int fits = convert_wchar_to_ASN1_format(u"\u0410\u0411\u0412\u0413", &format, out, 8);
    EXPECT_GT(fits, 0);
    EXPECT_EQ(-1, convert_wchar_to_ASN1_format(u"\u0410\u0411\u0412\u0413", &format, out, fits - 1));
  }
  unsigned char format = ZYB_UTF8STRING, out[4];
  // A null value, a null format pointer and a zero-sized buffer are each refused with -1.
  EXPECT_EQ(-1, convert_wchar_to_ASN1_format(nullptr, &format, out, 4));
  EXPECT_EQ(-1, convert_wchar_to_ASN1_format(u"a", nullptr, out, 4));
  EXPECT_EQ(-1, convert_wchar_to_ASN1_format(u"a", &format, out, 0));
}

}  // namespace
