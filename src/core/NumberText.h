#pragma once
// Numbers as text, independent of the locale: "." is the decimal separator in every file
// and text the program writes; user input accepts "," as well.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quenlith {

// Raised when a text is not a number; what() names the text.
class ConversionError : public std::invalid_argument {
public:
  explicit ConversionError(const std::string &text);
};

// Trims blanks, turns every "," into "." and converts. Throws ConversionError.
double StrToFloatAnySep(std::string_view text);
// The same without throwing: false when the text is not a (finite or infinite) number.
// "inf" and "nan" are numbers here, as typed input may use them; numbers read from files
// go through TryStrToFiniteAnySep.
bool TryStrToFloatAnySep(std::string_view text, double &value);
// A number read from a file: false unless the text is a finite number of magnitude at most
// maxMagnitude (value unchanged then).
bool TryStrToFiniteAnySep(std::string_view text, double &value,
                          double maxMagnitude = std::numeric_limits<double>::max());

// Decimal integer (optional sign, blanks trimmed), within the range of int.
// The value of a hexadecimal digit (either case); -1 for any other character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

int StrToInt(std::string_view text);
bool TryStrToInt(std::string_view text, int &value);
// The value, or fallback when the text is no integer.
int StrToIntDef(std::string_view text, int fallback);

// Round to nearest, ties to even.
double RoundHalfEven(double v);
// The same for |v| < 2^51, inline for pixel loops: adding 1.5 * 2^52 leaves no fraction
// bits, so the addition itself rounds (in the processor's mode, to nearest).
inline double RoundHalfEvenSmall(double v) {
  constexpr double magic = 6755399441055744.0;
  return (v + magic) - magic;
}
// The same in single precision for |v| < 2^22 (1.5 * 2^23 added), as the vector conversion
// rounds. Without fast-math the compiler keeps both roundings; they are not an identity.
inline float RoundHalfEvenSmall(float v) {
  constexpr float magic = 12582912.0f;
  return (v + magic) - magic;
}
// Rounds half to even after clamping to lo..hi in floating point; NaN gives lo.
int SafeRoundToInt(double v, int lo, int hi);
// Truncates toward zero after the same clamp.
int SafeTruncToInt(double v, int lo, int hi);

// Fixed notation with the given number of decimals ("." always).
std::string FormatFixed(double v, int decimals);
// The program's fixed format of `digits` significant digits and `decimals` decimals: the
// value is rounded once, at the coarser of the two positions (the digits-th significant
// digit or the last decimal; exact ties to even), then written with exactly `decimals`
// decimals, zeros appended. A value with more than `digits` digits before the point after
// that rounding is written in exponent form with `digits` significant digits instead
// (FormatGeneral). A result of zero has no sign; NaN and infinities give "NAN", "INF",
// "-INF". 23456.789 with 6 digits and 2 decimals gives "23456.80".
std::string FormatFixedDigits(double v, int digits, int decimals);
// Shortest text that reads back to the same double ("." always), like %g without loss.
std::string FormatGeneral(double v);
// printf-style %.<precision>g, locale-independent.
std::string FormatGeneral(double v, int precision);

} // namespace quenlith
