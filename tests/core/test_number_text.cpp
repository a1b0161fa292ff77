// Numbers as text: parsing that accepts "," and blanks, rounding with clamps, and
// formatting that ignores the locale.
#include "core/NumberText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

using namespace quenlith;

namespace {

TEST(NumberText, StrToFloatAnySepAcceptsBothSeparators) {
  struct Case {
    const char *text;
    double value;
  };
  // White space around the number is dropped, tabs and line ends included, and a value too small
  // for a double becomes 0 rather than an error. The comparison treats -0.0 and 0.0 as equal, so
  // the sign of "-0,0" is not checked.
  const Case cases[] = {
      {"1.5", 1.5},      {"1,5", 1.5}, {"  -2,25 ", -2.25}, {"+3", 3.0},     {"1e3", 1000.0},
      {"1,5E-2", 0.015}, {"0", 0.0},   {"\t7\r\n", 7.0},    {"1e-400", 0.0}, {"-0,0", -0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(StrToFloatAnySep(c.text), c.value);
  }
}

TEST(NumberText, StrToFloatAnySepRejectsNonNumbersWithTheText) {
  // The whole text must be one number: a second separator, an inner blank or an unfinished
  // exponent spoils it. Hexadecimal is refused, and so is overflow as in "1e999", unlike the
  // underflow accepted above.
  for (const char *bad : {"", "  ", "abc", "1.2.3", "1,2,3", "1e", "--1", "1 2", "0x10", "1e999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(StrToFloatAnySep(bad), ConversionError);
    // The value 42 shows that a failed parse leaves the caller's variable untouched, so a default
    // set beforehand survives.
    double v = 42;
    EXPECT_FALSE(TryStrToFloatAnySep(bad, v));
    EXPECT_EQ(v, 42);
  }
  try {
    StrToFloatAnySep("zwölf");
    FAIL();
  } catch (const ConversionError &e) {
    // The message must quote the text that failed, so that a user can find it in the input.
    EXPECT_NE(std::string(e.what()).find("zwölf"), std::string::npos);
  }
}

// Numbers read from files: only finite ones within the use's bound; typed input keeps
// "inf" and "nan" as the general parser reads them.
TEST(NumberText, FileNumbersAreFiniteAndWithinTheirBound) {
  struct Case {
    const char *text;
    double bound;
    bool ok;
    double value;
  };
  // With the largest double as bound, only the demand for a finite number is left.
  const double max = std::numeric_limits<double>::max();
  // The bound counts for both signs and is itself allowed: 3 and -3 pass a bound of 3, while
  // 3.0000001 fails. "1e40" is a valid double but fails here because it lies beyond the
  // float-sized bound of 3.4e38.
  const Case cases[] = {
      {"1,5", max, true, 1.5},     {" -2.25 ", 3, true, -2.25}, {"3", 3, true, 3},           {"-3", 3, true, -3},
      {"3.0000001", 3, false, 0},  {"1e40", 3.4e38, false, 0},  {"1e300", max, true, 1e300}, {"nan", max, false, 0},
      {"NaN", max, false, 0},      {"inf", max, false, 0},      {"-inf", max, false, 0},     {"+INF", max, false, 0},
      {"infinity", max, false, 0}, {"-nan", max, false, 0},     {"1e999", max, false, 0},    {"abc", max, false, 0},
      {"", max, false, 0},         {"1e-400", 1, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    double v = 42;
    EXPECT_EQ(TryStrToFiniteAnySep(c.text, v, c.bound), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 42.0);
  }
  double typed = 0;
  // The general parser does accept "inf", so a caller that reads files must use the finite
  // variant.
  EXPECT_TRUE(TryStrToFloatAnySep("inf", typed));
  EXPECT_TRUE(std::isinf(typed));
}

TEST(NumberText, IntegerParsing) {
  EXPECT_EQ(StrToInt(" 42 "), 42);
  EXPECT_EQ(StrToInt("-7"), -7);
  EXPECT_EQ(StrToInt("+7"), 7);
  EXPECT_THROW(StrToInt("4.2"), ConversionError);
  // This is a whole number but does not fit a 32-bit int; it throws instead of wrapping.
  EXPECT_THROW(StrToInt("99999999999"), ConversionError);
  // StrToIntDef turns the same failures into the given default, for an empty text too.
  EXPECT_EQ(StrToIntDef("x", -1), -1);
  EXPECT_EQ(StrToIntDef("", 5), 5);
}

TEST(NumberText, RoundingGoesToEvenAndClampsFirst) {
  struct Case {
    double in;
    int lo, hi;
    int out;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Halves go to the even neighbour: 0.5 gives 0, 1.5 and 2.5 both give 2, and 254.5 gives 254.
  // NaN becomes the lower bound. Clamping has to come before the conversion, since turning a
  // double such as 1e300 into an int is undefined.
  const Case cases[] = {
      {0.5, -10, 10, 0},   {1.5, -10, 10, 2},        {2.5, -10, 10, 2},  {-0.5, -10, 10, 0},
      {-1.5, -10, 10, -2}, {2.4999, -10, 10, 2},     {nan, 3, 10, 3},    {inf, 0, 255, 255},
      {-inf, 0, 255, 0},   {1e300, 0, 65535, 65535}, {-1e11, -5, 5, -5}, {254.5, 0, 255, 254},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafeRoundToInt(c.in, c.lo, c.hi), c.out);
  }
  EXPECT_EQ(RoundHalfEven(3.5), 4.0);
  EXPECT_EQ(RoundHalfEven(4.5), 4.0);
  EXPECT_EQ(SafeTruncToInt(2.9, 0, 10), 2);
  // Truncation goes towards zero, so -2.9 gives -2 and not -3.
  EXPECT_EQ(SafeTruncToInt(-2.9, -10, 10), -2);
  EXPECT_EQ(SafeTruncToInt(nan, -1, 10), -1);
}

TEST(NumberText, FormattingIgnoresTheLocale) {
  // A locale with "," as decimal separator must not leak into files.
  const char *old = std::setlocale(LC_ALL, nullptr);
  // The name is copied because a later setlocale call may overwrite the string that the pointer
  // refers to.
  const std::string saved = old ? old : "C";
  // If the locale is not installed, setlocale returns null and changes nothing. The checks still
  // run, but then prove nothing about the comma.
  const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  EXPECT_EQ(FormatFixed(1.25, 3), "1.250");
  // The half goes to the even 0 and the sign stays. FormatFixedDigits differs here and drops the
  // sign of a result of zero.
  EXPECT_EQ(FormatFixed(-0.5, 0), "-0");
  EXPECT_EQ(FormatGeneral(0.1), "0.1");
  EXPECT_EQ(FormatGeneral(123456.789, 4), "1.235e+05");
  // The default precision must carry enough digits for a number to survive being written and read
  // back.
  EXPECT_DOUBLE_EQ(StrToFloatAnySep(FormatGeneral(1.0 / 3.0)), 1.0 / 3.0);
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_ALL, saved.c_str());
  if (!german)
    GTEST_LOG_(INFO) << "de_DE.UTF-8 not installed; formatting checked in the C locale";
}

// The fixed format of N significant digits and D decimals: one rounding at the coarser of
// the two positions, D decimals always, exponent form beyond N digits before the point.
TEST(NumberText, FixedFormatCountsSignificantDigits) {
  struct Case {
    const char *name;
    double value;
    int digits, decimals;
    const char *expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // With 6 digits and 2 decimals, 23456.789 has five digits before the point, so it is rounded to
  // one decimal, 23456.8, and filled up to "23456.80". For 0.123456 with 4 and 2 the decimals are
  // coarser and give "0.12". Rounding 999999.7 yields 1000000, seven digits, hence "1e+06".
  // Rounding only once matters for 12.3449: going through 12.345 first could end at 12.35 instead
  // of "12.34".
  constexpr Case cases[] = {
      {"star X: the 6th digit rounds, zeros follow", 23456.789, 6, 2, "23456.80"},
      {"star X below 10000 keeps both decimals", 1234.567, 6, 2, "1234.57"},
      {"exactly N digits before the point", 123456.4, 6, 2, "123456.00"},
      {"more than N digits: exponent form", 1234567.0, 6, 2, "1.23457e+06"},
      {"rounding carries into an (N+1)th digit", 999999.7, 6, 2, "1e+06"},
      {"distance: 4 digits, 2 decimals", 1234.567, 4, 2, "1235.00"},
      {"distance rounding carries", 99.996, 4, 2, "100.00"},
      {"below 1: the decimals are the coarser position", 0.123456, 4, 2, "0.12"},
      {"below 1: the digits are the coarser position", 0.00123456, 4, 6, "0.001235"},
      {"below 1, zeros appended", 0.5, 5, 3, "0.500"},
      {"rounding at the Nth digit, down", 12.3449, 4, 2, "12.34"},
      {"rounding at the Nth digit, up", 12.3451, 4, 2, "12.35"},
      {"black point history: 5 digits, 3 decimals", 12345.678, 5, 3, "12346.000"},
      {"black point history below 10", 1.23456, 5, 3, "1.235"},
      {"flux: 9 digits", 123456789.123, 9, 2, "123456789.00"},
      {"negative", -23456.789, 6, 2, "-23456.80"},
      {"negative beyond N digits", -1234567.0, 6, 2, "-1.23457e+06"},
      {"negative that rounds to zero has no sign", -0.001, 4, 2, "0.00"},
      {"zero", 0.0, 4, 2, "0.00"},
      {"negative zero", -0.0, 4, 2, "0.00"},
      {"tiny", 1e-20, 4, 2, "0.00"},
      {"no decimals", 2.5001, 4, 0, "3"},
      {"NaN", nan, 4, 2, "NAN"},
      {"infinity", inf, 4, 2, "INF"},
      {"minus infinity", -inf, 4, 2, "-INF"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatFixedDigits(c.value, c.digits, c.decimals), c.expected);
  }
}

} // namespace
