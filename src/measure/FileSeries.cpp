/*
 * Works on the digits that end a file name before its extension. Counting up is done on the
 * characters themselves, so leading zeros survive and no integer limit applies, while reading the
 * serial number goes through a range-checked integer.
 */
#include "measure/FileSeries.h"

#include <algorithm>
#include <climits>
#include <cstddef>

namespace quenlith {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Start of the last path component ("/" or "\\" before it).
std::size_t NameStart(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? 0 : sep + 1;
}

// Length of the name without the extension of its last component.
std::size_t BaseLength(std::string_view name) {
  const std::size_t start = NameStart(name);
  const std::size_t dot = name.rfind('.');
  // A dot before start belongs to a folder, as in "run.1/img7", and cuts nothing off.
  return dot == std::string_view::npos || dot < start ? name.size() : dot;
}

std::string_view Trimmed(std::string_view s) {
  // Without the cast, bytes above 127 would be negative where char is signed and would be trimmed
  // as blanks.
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
    s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
    s.remove_suffix(1);
  return s;
}

} // namespace

bool NextSeriesFileName(std::string &fileName) {
  const std::size_t baseLength = BaseLength(fileName);
  if (baseLength == 0 || !IsDigit(fileName[baseLength - 1]))
    return false;
  // For "bild0099.fit" i goes from 8 to 6; the nines become "00" and the digit at index 5 goes
  // from 0 to 1.
  std::size_t i = baseLength;
  while (i > 0 && fileName[i - 1] == '9')
    --i;
  if (i == 0)
    return false; // nines only: nothing to put a "1" in front of
  std::string name = fileName;
  std::fill(name.begin() + static_cast<std::ptrdiff_t>(i), name.begin() + static_cast<std::ptrdiff_t>(baseLength), '0');
  if (IsDigit(name[i - 1]))
    ++name[i - 1];
  else
    name.insert(i, 1, '1');
  fileName = std::move(name);
  return true;
}

int FileSerialNumber(std::string_view fileName) {
  std::string_view name = fileName.substr(0, BaseLength(fileName)).substr(NameStart(fileName));
  name = Trimmed(name);
  std::size_t first = name.size();
  while (first > 0 && IsDigit(name[first - 1]))
    --first;
  if (first == name.size())
    return -1;
  long long value = 0;
  for (std::size_t i = first; i < name.size(); ++i) {
    value = value * 10 + (name[i] - '0');
    // Checked after each digit, so value cannot overflow however long the number is.
    if (value > INT_MAX)
      return -1;
  }
  return static_cast<int>(value);
}

} // namespace quenlith
