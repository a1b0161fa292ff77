/*
 * Converts between text and numbers with std::from_chars and std::to_chars, which ignore the
 * locale. The Try functions do the parsing, report failure by returning false and write their
 * output only on success; the throwing and fallback forms are thin wrappers around them. The
 * formatting functions write into a stack buffer and return its contents as a string. The one with
 * both digits and decimals first measures the value in scientific notation, then hands it to the
 * fixed or the general form.
 */
#include "core/NumberText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace quenlith {

namespace {
std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}
} // namespace

ConversionError::ConversionError(const std::string &text)
    : std::invalid_argument("'" + text + "' ist kein gültiger Gleitkommawert") {}

bool TryStrToFloatAnySep(std::string_view text, double &value) {
  std::string s(Trim(text));
  // A text with both separators fails: "1.234,5" becomes "1.234.5", from_chars stops at the second
  // point and ptr falls short of last.
  std::replace(s.begin(), s.end(), ',', '.');
  if (s.empty())
    return false;
  const char *first = s.data();
  const char *last = s.data() + s.size();
  // from_chars takes a leading minus but no plus, so the plus is stepped over here.
  if (*first == '+')
    ++first;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(first, last, v);
  if (ptr != last || first == last)
    return false;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as 0; overflow is not a number the program can use. from_chars
    // does not say which one it met, so tell them apart by the text.
    const std::string_view digits(first, static_cast<size_t>(last - first));
    const size_t e = digits.find_first_of("eE");
    // "1e-400" has a minus after the e and reads as 0, while "1e400" has none and returns false
    // with value untouched.
    const bool negativeExponent = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
    const std::string_view mantissa = digits.substr(0, e);
    const bool zeroIntegerPart = mantissa.find_first_not_of("-0") == std::string_view::npos ||
                                 mantissa.find_first_not_of("-0") == mantissa.find('.');
    if (!negativeExponent && !zeroIntegerPart)
      return false;
    v = 0.0;
  } else if (ec != std::errc()) {
    return false;
  }
  value = v;
  return true;
}

bool TryStrToFiniteAnySep(std::string_view text, double &value, double maxMagnitude) {
  double v = 0;
  // The negated comparison also refuses everything when maxMagnitude is NaN.
  if (!TryStrToFloatAnySep(text, v) || !std::isfinite(v) || !(std::fabs(v) <= maxMagnitude))
    return false;
  value = v;
  return true;
}

double StrToFloatAnySep(std::string_view text) {
  double v = 0;
  if (!TryStrToFloatAnySep(text, v))
    throw ConversionError(std::string(text));
  return v;
}

bool TryStrToInt(std::string_view text, int &value) {
  const std::string_view s = Trim(text);
  const char *first = s.data();
  const char *last = s.data() + s.size();
  if (first != last && *first == '+')
    ++first;
  int v = 0;
  // An overflow such as "3000000000" sets ec, and "12.5" leaves ptr at the point; both return
  // false.
  const auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || first == last)
    return false;
  value = v;
  return true;
}

int StrToInt(std::string_view text) {
  int v = 0;
  if (!TryStrToInt(text, v))
    throw ConversionError(std::string(text));
  return v;
}

int StrToIntDef(std::string_view text, int fallback) {
  int v = 0;
  return TryStrToInt(text, v) ? v : fallback;
}

double RoundHalfEven(double v) {
  // The program runs in round-to-nearest mode; nearbyint follows it without raising.
  return std::nearbyint(v);
}

// Converting a double outside the range of int is undefined, so the limits are compared before the
// cast. Strictly between two whole limits, rounding can reach a limit but not pass it. Within wide
// limits 2.5 gives 2 and 3.5 gives 4.
int SafeRoundToInt(double v, int lo, int hi) {
  if (std::isnan(v))
    return lo;
  if (v <= lo)
    return lo;
  if (v >= hi)
    return hi;
  return static_cast<int>(std::nearbyint(v));
}

int SafeTruncToInt(double v, int lo, int hi) {
  if (std::isnan(v))
    return lo;
  if (v <= lo)
    return lo;
  if (v >= hi)
    return hi;
  return static_cast<int>(v);
}

std::string FormatFixed(double v, int decimals) {
  // The largest double has 309 digits before the point; with a sign, the point and 30 decimals
  // that is 341 characters, so the clamp below keeps the text within the buffer.
  char buf[400];
  decimals = std::clamp(decimals, 0, 30);
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (ec != std::errc())
    return "0";
  return std::string(buf, ptr);
}

std::string FormatFixedDigits(double v, int digits, int decimals) {
  if (std::isnan(v))
    return "NAN";
  if (std::isinf(v))
    return v < 0 ? "-INF" : "INF";
  digits = std::clamp(digits, 1, 17);
  decimals = std::clamp(decimals, 0, 30);
  if (v == 0.0)
    return FormatFixed(0.0, decimals);
  // The decimal exponent after rounding to `digits` significant digits ("d.ddde+XX").
  char buf[64];
  // The exponent must be read after rounding: 999999.5 with 6 digits becomes "1.00000e+06", so it
  // counts as seven digits before the point and goes to the exponent form.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits - 1);
  if (ec != std::errc())
    return "0";
  const char *first = std::find(buf, end, 'e') + 1;
  if (first < end && *first == '+')
    ++first;
  int exponent = 0;
  std::from_chars(first, end, exponent);
  if (exponent + 1 > digits)
    return FormatGeneral(v, digits);
  // Rounding at the significant position and at the decimal position is one rounding at
  // the coarser of the two; the rest are zeros.
  const int kept = std::min(decimals, digits - 1 - exponent);
  // The check above keeps kept from going negative. For 23456.789 with 6 digits and 2 decimals the
  // exponent is 4, kept is min(2, 1) = 1, and "23456.8" gains one zero.
  std::string s = FormatFixed(v, kept);
  if (decimals > kept) {
    // With no decimals FormatFixed writes no point, so it has to be added before the zeros.
    if (kept == 0)
      s += '.';
    s.append(static_cast<std::size_t>(decimals - kept), '0');
  }
  // A small negative value can round to nothing: -0.001 with 2 decimals gives "-0.00", which
  // becomes "0.00".
  if (s.front() == '-' && s.find_first_not_of("-0.") == std::string::npos)
    s.erase(0, 1);
  return s;
}

std::string FormatGeneral(double v) {
  char buf[64];
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc())
    return "0";
  return std::string(buf, ptr);
}

std::string FormatGeneral(double v, int precision) {
  char buf[64];
  precision = std::clamp(precision, 1, 17);
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, precision);
  if (ec != std::errc())
    return "0";
  return std::string(buf, ptr);
}

} // namespace quenlith
