/*
 * Keeps one list of text cards per image slot and edits it in place, from single values to axis
 * cards and history texts. A call turns its slot number into a list through HeaderOf, finds the
 * live part with EndIndex and then reads, rewrites or inserts cards before END. Inserting may
 * resize the vector, so a reference to a card must not be used after it, while the pointer to the
 * list stays good. The axis and colour functions read SlotImage, so the image's size and colour
 * fields must be set before they run. GetObservationTime also changes the shared ShortDateFormat,
 * on which FormatShortDate depends.
 */
#include "core/FitsHeader.h"

#include "core/AsciiText.h"
#include "core/NumberText.h"
#include "core/Slots.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

namespace quenlith {

std::array<TFitsCardList, 51> SlotHeader{};
// AddHistory reads the flag for the current text and then overwrites it for the next one;
// CreateBasicHeader sets it. CopyHeader leaves it alone.
std::array<bool, 51> SlotHistoryBreak{};

int HeaderWindowSlot = 0;
bool HeaderEditEnabled = false;
bool HeaderWindowBusySeen = false;
bool HeaderWindowVisible = false;

std::string ShortDateFormat = "dd.mm.yyyy";

namespace {

// Null for a number that is no slot, so callers test the result before use.
TFitsCardList *HeaderOf(int slot) {
  return IsSlotNumber(slot) ? &SlotHeader[static_cast<size_t>(slot)] : nullptr;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Columns first..first+count-1 (1-based) of a card, as far as the card reaches.
std::string_view Columns(std::string_view card, size_t first, size_t count) {
  // Cards may be as short as "END"; without this test substr would throw for a first column well
  // beyond the text.
  if (card.size() < first)
    return {};
  return card.substr(first - 1, count);
}

bool StartsWith(std::string_view card, std::string_view key) {
  return card.size() >= key.size() && card.compare(0, key.size(), key) == 0;
}

std::string PadRight(std::string s, size_t width) {
  if (s.size() < width)
    s.append(width - s.size(), ' ');
  return s;
}

std::string PadLeft(std::string_view s, size_t width) {
  std::string out;
  if (s.size() < width)
    out.assign(width - s.size(), ' ');
  out += s;
  return out;
}

// Plain ASCII, exactly 80 columns.
std::string FinishCard(std::string_view text) {
  // Conversion comes before the resize, so that one byte is one column when the text is cut or
  // padded to 80.
  std::string card = MakeAsciiText(text);
  card.resize(FitsCardLength, ' ');
  return card;
}

// Index of the END card of a list (its length when there is none).
size_t EndIndex(const TFitsCardList &list) {
  // Card 0 is not tested, so END is found from index 1 on. An empty list gives 0, which equals its
  // length.
  for (size_t i = 1; i < list.size(); ++i)
    if (IsEndCard(list[i]))
      return i;
  return list.size();
}

// Room for new cards: a list whose END stands within two entries of its last one is
// lengthened to END + 8 entries. Returns the END index.
size_t GrowForInsert(TFitsCardList &list) {
  const size_t end = EndIndex(list);
  // Afterwards the indexes end, end + 1 and end + 2 exist. With END at 5 in a list of 7, 8 > 7
  // holds and the list grows to 13; in a list of 8 nothing changes.
  if (end + 3 > list.size()) // END index + 2 beyond the last index
    list.resize(end + 8);
  return end;
}

// Opens count entries at pos (at most the END index): the cards from pos through END move
// count places down. Returns the new END index.
size_t OpenEntries(TFitsCardList &list, size_t pos, size_t count) {
  const size_t end = GrowForInsert(list);
  pos = std::min(pos, end);
  if (end + count >= list.size()) // only for count > 2
    list.resize(end + count + 1);
  // The two ranges overlap, so the move runs from the back; from the front it would overwrite
  // cards not yet moved. The opened entries hold leftover text until the caller assigns them.
  std::move_backward(list.begin() + static_cast<std::ptrdiff_t>(pos),
                     list.begin() + static_cast<std::ptrdiff_t>(end + 1),
                     list.begin() + static_cast<std::ptrdiff_t>(end + 1 + count));
  return end + count;
}

void InsertCardAt(TFitsCardList &list, size_t pos, std::string card) {
  const size_t end = EndIndex(list);
  // OpenEntries limits only its own copy of pos, and the assignment below needs the same limit.
  pos = std::min(pos, end);
  OpenEntries(list, pos, 1);
  list[pos] = std::move(card);
}

// The value field of a keyword card: columns 11-80 up to a "/" comment, trimmed.
std::string_view ValueField(std::string_view card) {
  // The first slash ends the value even inside quotes, so this suits numeric cards; strings are
  // read by DequoteHeaderValue.
  std::string_view v = Columns(card, 11, 70);
  const size_t slash = v.find('/');
  if (slash != std::string_view::npos)
    v = v.substr(0, slash);
  return Trim(v);
}

bool ParseInt64(std::string_view s, std::int64_t &value) {
  s = Trim(s);
  // from_chars accepts a minus sign but no plus sign.
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  if (s.empty())
    return false;
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "16.0" is refused rather than read as 16. On failure value
  // keeps what it had.
  if (ec != std::errc() || ptr != s.data() + s.size())
    return false;
  value = v;
  return true;
}

// The string value of text: plain ASCII, quotes doubled, cut so that it fits room
// columns together with its two quotes, never between the two quotes of a pair.
std::string QuotedValue(std::string_view text, size_t room) {
  const std::string ascii = MakeAsciiText(text);
  const size_t inner = room >= 2 ? room - 2 : 0;
  std::string out = "'";
  size_t used = 0;
  for (char c : ascii) {
    // A quote costs two columns because it is written twice. With room 10, eight columns remain
    // inside; after seven letters a quote would need columns 8 and 9, so the text stops there and
    // no half pair is left.
    const size_t cost = c == '\'' ? 2 : 1;
    if (used + cost > inner)
      break;
    out += c;
    if (c == '\'')
      out += '\'';
    used += cost;
  }
  out += '\'';
  return out;
}

// Rewrites the integer value of a fixed-format axis card so that it ends in column 30.
// A comment after the value is kept only when it is a proper "/" comment.
void SetAxisValue(std::string &card, int value) {
  // Columns 31 onward are the part that may hold a comment. Other text there, such as the tail of
  // a misplaced number, is dropped, since it would otherwise follow the new value.
  std::string rest = card.size() > 30 ? card.substr(30) : std::string();
  if (const std::string_view r = Trim(rest); !r.empty() && r.front() != '/')
    rest.clear();
  std::string prefix = PadRight(card.substr(0, std::min<size_t>(card.size(), 10)), 10);
  // Ten columns of prefix and twenty of number put the last digit in column 30. The card is not
  // padded to 80 here.
  card = prefix + PadLeft(std::to_string(value), 20) + rest;
}

bool IsLeapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
  // m must be 1 to 12, as it indexes the table unchecked.
  static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year. 1970-01-01 thus
  // becomes year 1969, with era 4, year 369 of the era and day 306, and the result is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first; this keeps yoe within 0
  // to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as 11. (153 * month + 2) / 5 gives the days before that
  // month: 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: day 0 gives era 4, year 369, day 306 and so 1970-01-01.
void CivilFromDays(std::int64_t z, int &y, int &m, int &d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365, so the last day of a leap cycle
  // does not spill into the next year. Day 146096 gives 145999 / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, hence the added 1.
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

constexpr std::int64_t DaysTo1899_12_30 = -25569; // DaysFromCivil(1899, 12, 30)

int CurrentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  return parts.tm_year + 1900;
}

// Unsigned decimal digits at s[i...]; false when there are none (or too many to matter).
bool ScanNumber(std::string_view s, size_t &i, int &value, int &digits) {
  value = 0;
  digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // At most six digits are read, which keeps value far from int overflow; a seventh makes the
    // scan fail. The digit count includes leading zeros, so "05" counts as two.
    if (digits >= 6)
      return false;
    value = value * 10 + (s[i] - '0');
    ++digits;
    ++i;
  }
  return digits > 0;
}

// Day, month and year separated by "."; a year of one or two digits lies within the
// 50 years before and after the current one.
bool ParseDayMonthYear(std::string_view s, double &date) {
  s = Trim(s);
  size_t i = 0;
  int day = 0, month = 0, year = 0, digits = 0, yearDigits = 0;
  if (!ScanNumber(s, i, day, digits) || i >= s.size() || s[i] != '.')
    return false;
  ++i;
  if (!ScanNumber(s, i, month, digits) || i >= s.size() || s[i] != '.')
    return false;
  ++i;
  if (!ScanNumber(s, i, year, yearDigits) || i != s.size())
    return false;
  if (yearDigits <= 2) {
    // If the current year is 2030, pivot is 1980 and the century 1900: 99 becomes 1999, while 05
    // becomes 1905, lies below the pivot and ends as 2005. The window is 1980 to 2079.
    const int pivot = CurrentYear() - 50;
    year += pivot / 100 * 100;
    if (year < pivot)
      year += 100;
  }
  // The month is tested before DaysInMonth uses it as an index; the order of these conditions
  // matters.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  date = EncodeDateTime(year, month, day, 0, 0, 0);
  return true;
}

// Hours and minutes, optionally seconds and a fraction of them, separated by ":".
bool ParseTimeOfDay(std::string_view s, double &time) {
  s = Trim(s);
  size_t i = 0;
  int hour = 0, minute = 0, second = 0, digits = 0;
  double fraction = 0;
  if (!ScanNumber(s, i, hour, digits) || i >= s.size() || s[i] != ':')
    return false;
  ++i;
  if (!ScanNumber(s, i, minute, digits))
    return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!ScanNumber(s, i, second, digits))
      return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      double scale = 0.1;
      // The fraction is read digit by digit because ScanNumber would refuse more than six digits
      // and its value drops leading zeros.
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        fraction += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
    }
  }
  // Text left over after the time fails the parse, as do hour 24 and second 60.
  if (i != s.size() || hour > 23 || minute > 59 || second > 59)
    return false;
  time = (hour * 3600.0 + minute * 60.0 + second + fraction) / 86400.0;
  return true;
}

// first counts from 0 here, unlike in Columns. A start beyond the text gives an empty string
// instead of an exception.
std::string Mid(std::string_view s, size_t first, size_t count) {
  return first < s.size() ? std::string(s.substr(first, count)) : std::string();
}

std::string TwoDigits(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

std::string FourDigits(int v) {
  std::string s = std::to_string(v);
  return s.size() < 4 ? std::string(4 - s.size(), '0') + s : s;
}

} // namespace

// ---- Dates ----

std::string FormatShortDate(int year, int month, int day) {
  // Any pattern other than "dd.mm.yy" gives a four-digit year: 2007 is "07" or "2007".
  const std::string yearText = ShortDateFormat == "dd.mm.yy" ? TwoDigits(year % 100) : FourDigits(year);
  return TwoDigits(day) + "." + TwoDigits(month) + "." + yearText;
}

// Fields are not checked here; the caller must pass a real date. 1970-01-01 12:00 gives 25569.5.
double EncodeDateTime(int year, int month, int day, int hour, int minute, double second) {
  const std::int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - DaysTo1899_12_30;
  return static_cast<double>(days) + (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
}

bool DecodeDateTime(double dateTime, int &year, int &month, int &day, int &hour, int &minute, int &second) {
  // Years 1..9999 lie within these day numbers.
  if (!std::isfinite(dateTime) || dateTime < -693593.0 || dateTime >= 2958466.0)
    return false;
  // floor, not truncation, keeps the time of day counting forward before 1899-12-30: -0.25 is day
  // -1 at 18:00.
  double whole = std::floor(dateTime);
  // Seconds are counted in whole milliseconds first so that 22:10:05 stored as a
  // fraction slightly below it still reads 22:10:05.
  auto ms = static_cast<std::int64_t>(std::nearbyint((dateTime - whole) * 86400000.0));
  // Rounding can reach a full day: 23:59:59.9996 becomes 86400000 ms, which must read as 00:00:00
  // of the next day and not as hour 24.
  if (ms >= 86400000) {
    ms -= 86400000;
    whole += 1;
  }
  CivilFromDays(static_cast<std::int64_t>(whole) + DaysTo1899_12_30, year, month, day);
  const auto secs = static_cast<int>(ms / 1000);
  hour = secs / 3600;
  minute = secs / 60 % 60;
  second = secs % 60;
  return true;
}

// ---- Cards ----

bool IsEndCard(std::string_view card) {
  if (!StartsWith(card, "END"))
    return false;
  // A keyword such as "ENDTIME" is no END card; cutting the header there would lose
  // every card after it.
  const std::string_view rest = card.substr(3, std::min<size_t>(card.size() - 3, 5));
  // An empty rest passes too, so a bare "END" counts. Text from column 9 on is not looked at.
  return rest.find_first_not_of(' ') == std::string_view::npos;
}

int FindEndCard(int slot) {
  const TFitsCardList *list = HeaderOf(slot);
  // An invalid slot gives 0, the same as an empty list.
  return list ? static_cast<int>(EndIndex(*list)) : 0;
}

int FindHeaderKey(int slot, std::string_view key) {
  const TFitsCardList *list = HeaderOf(slot);
  // An empty key would match the first card looked at, so it is refused.
  if (!list || key.empty())
    return -1;
  const size_t end = EndIndex(*list);
  for (size_t i = 1; i < end; ++i)
    if (StartsWith((*list)[i], key))
      return static_cast<int>(i);
  return -1;
}

std::string GetHeaderValue(int slot, std::string_view key, bool raw) {
  const TFitsCardList *list = HeaderOf(slot);
  if (!list || key.empty())
    return {};
  const size_t end = EndIndex(*list);
  for (size_t i = 0; i < end; ++i) {
    const std::string &card = (*list)[i];
    if (!StartsWith(card, key))
      continue;
    if (raw)
      return std::string(Trim(Columns(card, 11, 20)));
    return std::string(Trim(DequoteHeaderValue(card)));
  }
  return {};
}

std::string DequoteHeaderValue(std::string_view card) {
  // Whether the value is a string is decided by its first nonblank character; a quote later in an
  // unquoted value stays plain text.
  const std::string_view value = Trim(Columns(card, 11, 60));
  if (value.empty() || value.front() != '\'')
    return std::string(value);
  // A string may run to column 80; two quotes in a row stand for one.
  const std::string_view whole = Columns(card, 11, 70);
  size_t i = whole.find('\'') + 1;
  std::string out;
  while (i < whole.size()) {
    if (whole[i] == '\'') {
      // '5'' dome' reads as 5' dome. A string without a closing quote runs to the end of the card
      // or column 80.
      if (i + 1 < whole.size() && whole[i + 1] == '\'') {
        out += '\'';
        i += 2;
        continue;
      }
      break;
    }
    out += whole[i++];
  }
  return out;
}

void SetHeaderValue(int slot, std::string_view key, std::string_view text, double value, bool numeric, bool integer,
                    bool raw) {
  TFitsCardList *list = HeaderOf(slot);
  if (!list)
    return;
  // Tested before anything is touched, so an existing card keeps its old value.
  if (numeric && !std::isfinite(value))
    return;
  const std::string asciiKey = MakeAsciiText(key);
  const size_t end = EndIndex(*list);
  // found == end means that no card matched and a new one is inserted. An empty key skips the
  // search and so always inserts.
  size_t found = end;
  if (!asciiKey.empty())
    for (size_t i = 0; i < end; ++i)
      if (StartsWith((*list)[i], asciiKey)) {
        found = i;
        break;
      }

  std::string prefix;
  if (found < end)
    prefix = raw && asciiKey.size() > 8 ? asciiKey : PadRight((*list)[found].substr(0, 10), 10);
  else
    prefix = asciiKey.size() <= 8 ? PadRight(asciiKey, 8) + "= " : asciiKey;

  std::string body;
  if (numeric && integer) {
    // Clamped so that the conversion is defined; FITS integers of this size are rare.
    const double r = std::nearbyint(std::clamp(value, -9.0e18, 9.0e18));
    body = PadLeft(std::to_string(static_cast<std::int64_t>(r)), 20);
  } else if (numeric) {
    // The usual form has 19 characters, so the blank in place of a minus sign brings it to 20 and
    // ends it in column 30.
    body = (value >= 0 ? " " : "") + FormatHeaderExponent(value);
  } else if (raw) {
    body = std::string(text);
  } else {
    // The usual 10-column prefix leaves 70, that is 68 characters between the quotes. The test
    // stops the unsigned subtraction from wrapping for an overlong key.
    body = QuotedValue(text, prefix.size() < FitsCardLength ? FitsCardLength - prefix.size() : 0);
  }

  // The card is composed anew, so a comment behind the old value is not kept.
  std::string card = FinishCard(prefix + body);
  if (found < end)
    (*list)[found] = std::move(card);
  else
    InsertCardAt(*list, end, std::move(card));
}

void InsertHeaderCard(int slot, std::string_view card) {
  TFitsCardList *list = HeaderOf(slot);
  if (!list)
    return;
  // The list may be reallocated here before card is read, so card must not be a view into this
  // same list.
  const size_t end = GrowForInsert(*list);
  (*list)[end] = FinishCard(card);
  (*list)[end + 1] = "END";
}

void DeleteHeaderCard(int slot, int index) {
  TFitsCardList *list = HeaderOf(slot);
  if (!list || index < 0 || static_cast<size_t>(index) >= list->size())
    return;
  // Erasing and then appending keeps the list's length while END moves up by one. The index should
  // lie before END, or the header loses its end mark.
  list->erase(list->begin() + index);
  list->emplace_back();
}

void CopyHeader(int srcSlot, int dstSlot) {
  if (!IsSlotNumber(srcSlot) || !IsSlotNumber(dstSlot) || srcSlot == dstSlot)
    return;
  const TFitsCardList &src = SlotHeader[static_cast<size_t>(srcSlot)];
  TFitsCardList &dst = SlotHeader[static_cast<size_t>(dstSlot)];
  // A longer destination keeps its entries beyond the source's length; they lie behind the copied
  // END and are spare.
  if (dst.size() < src.size())
    dst.resize(src.size());
  for (size_t i = 0; i < src.size(); ++i)
    dst[i] = src[i];
}

// ---- Card texts ----

std::string FormatHeaderExponent(double value) {
  if (value == 0)
    value = 0; // no "-0"
  char buf[40];
  // 13 digits after the point make 14 significant ones. to_chars ignores the locale, so the
  // decimal separator is a point.
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 13);
  if (ec != std::errc())
    return "0.0000000000000E+00";
  std::string s(buf, ptr);
  std::replace(s.begin(), s.end(), 'e', 'E');
  return s;
}

std::string ComposeStringCard(std::string_view key, std::string_view text) {
  const std::string prefix = PadRight(MakeAsciiText(key), 8) + "= ";
  const size_t room = prefix.size() < FitsCardLength ? FitsCardLength - prefix.size() : 0;
  return FinishCard(prefix + QuotedValue(text, room));
}

int HeaderCardInt(std::string_view card) {
  std::int64_t v = 0;
  // 0 can thus be a real value or a failure; TryHeaderCardInt64 tells the two apart.
  if (!TryHeaderCardInt64(card, v) || v < INT32_MIN || v > INT32_MAX)
    return 0;
  return static_cast<int>(v);
}

bool TryHeaderCardInt64(std::string_view card, std::int64_t &value) {
  return ParseInt64(ValueField(card), value);
}

double HeaderCardFloat(std::string_view card, double fallback) {
  std::string s(ValueField(card));
  // "1.5D+03" becomes "1.5E+03", which the number parser can read.
  std::replace(s.begin(), s.end(), 'D', 'E');
  std::replace(s.begin(), s.end(), 'd', 'e');
  double v = 0;
  if (!TryStrToFloatAnySep(s, v) || !std::isfinite(v))
    return fallback;
  return v;
}

// ---- Cards that readers add ----

void InsertDateObsCard(int slot, int year, int month, int day) {
  InsertHeaderCard(slot, "DATE-OBS= '" + FourDigits(year) + "-" + TwoDigits(month) + "-" + TwoDigits(day) + "'");
}

void InsertTimeObsCard(int slot, int hour, int minute, int second) {
  InsertHeaderCard(slot, "TIME-OBS= '" + TwoDigits(hour) + ":" + TwoDigits(minute) + ":" + TwoDigits(second) + "'");
}

void InsertDateTimeCards(int slot, double dateTime) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Decoding comes first, so a bad value adds neither card.
  if (!DecodeDateTime(dateTime, y, mo, d, h, mi, s))
    return;
  InsertDateObsCard(slot, y, mo, d);
  InsertTimeObsCard(slot, h, mi, s);
}

void InsertInstrumentCard(int slot, std::string_view text) {
  InsertHeaderCard(slot, ComposeStringCard("INSTRUME", text));
}

void InsertAuthorCard(int slot, std::string_view text) {
  InsertHeaderCard(slot, ComposeStringCard("AUTHOR", text));
}

// ---- Whole headers ----

void CreateBasicHeader(int slot) {
  TFitsCardList *list = HeaderOf(slot);
  if (!list)
    return;
  // The list only grows; older cards behind the new END stay as spare entries.
  if (list->size() < 30)
    list->resize(30);
  (*list)[0] = "SIMPLE  =                    T";
  (*list)[1] = "BITPIX  =                   16";
  (*list)[2] = "NAXIS   =                    2";
  (*list)[3] = "NAXIS1";
  (*list)[4] = "NAXIS2";
  (*list)[5] = "END";
  // NAXIS1 and NAXIS2 are bare keywords up to here and get their "=" and number from this call. It
  // must come before MakeHeader3D, which needs the END and NAXIS2 cards in place.
  UpdateNaxisCards(slot);
  if (SlotImage[static_cast<size_t>(slot)].IsColor)
    MakeHeader3D(slot);
  SlotHistoryBreak[static_cast<size_t>(slot)] = true;
}

void MakeHeader3D(int slot) {
  TFitsCardList *list = HeaderOf(slot);
  if (!list || list->size() <= 5)
    return;
  const size_t end = EndIndex(*list);
  // Only the first eleven cards are searched, where the axis cards are expected.
  for (size_t i = 0; i <= 10 && i < end; ++i) {
    std::string &card = (*list)[i];
    // The blank in the key keeps NAXIS1 and NAXIS2 from matching. A header that already says 3 is
    // left as it is.
    if (StartsWith(card, "NAXIS ")) {
      if (HeaderCardInt(card) == 3)
        return;
      SetAxisValue(card, 3);
    }
    if (StartsWith(card, "NAXIS2")) {
      // In a basic header NAXIS2 is card 4, so the new cards become 5 and 6 and END moves to 7.
      // The card reference may be invalid from here on.
      OpenEntries(*list, i + 1, 2);
      (*list)[i + 1] = "NAXIS3  =                    3";
      (*list)[i + 2] =
          SlotImage[static_cast<size_t>(slot)].ColorModel == 1 ? "CTYPE3  = 'YUV     '" : "CTYPE3  = 'RGB     '";
      return;
    }
  }
}

void MakeHeader2D(int slot) {
  TFitsCardList *list = HeaderOf(slot);
  if (!list || list->size() <= 1)
    return;
  const size_t end = EndIndex(*list);
  for (size_t i = 1; i <= 10 && i < end; ++i) {
    std::string &card = (*list)[i];
    if (card.size() <= 5)
      continue;
    if (StartsWith(card, "NAXIS ")) {
      if (HeaderCardInt(card) == 2)
        return;
      SetAxisValue(card, 2);
    }
    if (StartsWith(card, "NAXIS3")) {
      DeleteHeaderCard(slot, static_cast<int>(i));
      // The deletion moved END up by one, and index i now holds the card that followed NAXIS3, so
      // the search for CTYPE3 starts there.
      const size_t newEnd = EndIndex(*list);
      for (size_t k = i; k < newEnd; ++k)
        if (StartsWith((*list)[k], "CTYPE3")) {
          DeleteHeaderCard(slot, static_cast<int>(k));
          break;
        }
      return;
    }
  }
}

void UpdateCtype3Card(int slot) {
  const int index = FindHeaderKey(slot, "CTYPE3  ");
  // FindHeaderKey also gives -1 for an invalid slot, so this test protects both array accesses
  // below.
  if (index < 1)
    return;
  SlotHeader[static_cast<size_t>(slot)][static_cast<size_t>(index)] =
      SlotImage[static_cast<size_t>(slot)].ColorModel == 1 ? "CTYPE3  = 'YUV     '" : "CTYPE3  = 'RGB     '";
}

void UpdateNaxisCards(int slot) {
  TFitsCardList *list = HeaderOf(slot);
  if (!list)
    return;
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  bool done1 = false, done2 = false;
  const size_t end = EndIndex(*list);
  for (size_t i = 0; i < end && !(done1 && done2); ++i) {
    std::string &card = (*list)[i];
    if (card.size() <= 5)
      continue;
    const bool axis1 = !done1 && StartsWith(card, "NAXIS1");
    const bool axis2 = !done2 && StartsWith(card, "NAXIS2");
    if (!axis1 && !axis2)
      continue;
    // The replace below needs 31 columns, so a shorter card is rebuilt as 9 columns of keyword and
    // "=" plus 22 blanks.
    if (card.size() < 31)
      card = std::string(axis1 ? "NAXIS1  =" : "NAXIS2  =") + std::string(22, ' ');
    const std::string number = std::string(10, ' ') + std::to_string(axis1 ? img.Width : img.Height) + " ";
    // Columns 21 to 31 are overwritten: for 640 that is seven blanks, the digits in columns 28 to
    // 30 and a blank. A comment from column 32 on survives.
    card.replace(20, 11, number.substr(number.size() - 11));
    (axis1 ? done1 : done2) = true;
  }
}

// ---- History ----

void AddHistory(int slot, std::string_view text, int closeFlag) {
  TFitsCardList *list = HeaderOf(slot);
  if (!list || list->size() <= 5)
    return;
  bool &breakFlag = SlotHistoryBreak[static_cast<size_t>(slot)];
  // The old flag decides about this text; closeFlag only affects the next one.
  const bool startNewCard = breakFlag;
  breakFlag = closeFlag == 1 || closeFlag == -1;

  // 72 characters are what "HISTORY " leaves of 80 columns.
  const std::string entry = MakeAsciiShortString(text, 72);
  const size_t end = EndIndex(*list);
  size_t last = end; // the last HISTORY card; end when there is none
  // The search runs backwards from the card before END to card 5; cards 0 to 4 are never taken for
  // history.
  if (!startNewCard)
    for (size_t i = std::min(end, list->size()); i-- > 5;)
      if (StartsWith((*list)[i], "HISTORY")) {
        last = i;
        break;
      }

  if (last < end) {
    std::string &card = (*list)[last];
    size_t textEnd = card.find_last_not_of(' ');
    textEnd = textEnd == std::string::npos ? 0 : textEnd + 1;
    textEnd = std::max<size_t>(textEnd, 8);
    // The limit is 80 less the two columns of ", ": with text up to column 40, an entry of 38
    // still fits and one of 39 goes into a new card.
    if (textEnd + entry.size() <= 78) {
      card = FinishCard(PadRight(card.substr(0, textEnd), textEnd) + ", " + entry);
    } else {
      InsertCardAt(*list, last + 1, FinishCard("HISTORY " + entry));
    }
  } else {
    InsertCardAt(*list, end, FinishCard("HISTORY " + entry));
  }
  if (HeaderWindowVisible)
    HeaderWindowSlot = 0;
}

// ---- Values ----

bool GetObservationTime(int slot, double &dateTime) {
  bool result = true;
  dateTime = -1.0;
  // An earlier call may have left the short pattern set.
  ShortDateFormat = "dd.mm.yyyy";

  std::string date = GetHeaderValue(slot, "DATE-OBS");
  std::string time = GetHeaderValue(slot, "TIME-OBS");
  if (date.empty() && time.empty()) {
    // The trailing blank keeps this from matching DATE-OBS.
    date = GetHeaderValue(slot, "DATE ");
    time = GetHeaderValue(slot, "TIME ");
    result = false;
  } else if (time.empty()) {
    time = Mid(GetHeaderValue(slot, "UT    "), 0, 8);
  }
  // "2021-03-04T05:06:07.5" splits into the date and "05:06:07". A separate time card wins over
  // the T part. The date must be cut before its length is tested below.
  if (const size_t t = date.find('T'); t != std::string::npos) {
    if (time.empty())
      time = Mid(date, t + 1, 8);
    date.resize(t);
  }
  // Both orders are turned into day.month.year for ParseDayMonthYear: "2021-03-04" gives
  // "04.03.2021" and "21-03-04" gives "04.03.21".
  if (date.find('-') != std::string::npos) {
    if (date.size() > 9) // yyyy-mm-dd
      date = Mid(date, 8, 2) + "." + Mid(date, 5, 2) + "." + Mid(date, 0, 4);
    else // yy-mm-dd
      date = Mid(date, 6, 2) + "." + Mid(date, 3, 2) + "." + Mid(date, 0, 2);
  }
  // ParseDayMonthYear counts the year's digits itself and does not read this pattern; it serves
  // later calls of FormatShortDate.
  if (date.size() < 10)
    ShortDateFormat = "dd.mm.yy";
  std::replace(date.begin(), date.end(), '/', '.');

  if (!date.empty()) {
    double day = 0;
    if (ParseDayMonthYear(date, day)) {
      dateTime = day;
      double dayTime = 0;
      // A time that does not parse leaves the date at 00:00 instead of discarding it.
      if (!time.empty() && ParseTimeOfDay(time, dayTime))
        dateTime += dayTime;
    }
  }
  return result;
}

double GetCcdTemperature(int slot) {
  // Raw mode reads columns 11 to 30 only, so a comment further right does not spoil the number.
  const std::string text = GetHeaderValue(slot, "CCD-TEMP", true);
  double v = 0;
  if (text.empty() || !TryStrToFloatAnySep(text, v) || !std::isfinite(v))
    return -999.0;
  return v;
}

} // namespace quenlith
