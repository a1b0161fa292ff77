/*
 * Turns date texts and files into one day number with a quality grade. GetImageFileDate picks a
 * source by extension: a FITS header or a camera-RAW decode that goes through the scratch slot, or
 * EXIF texts run through ParseDateText; when none gives a date it falls back to the file system's
 * time. ParseDateText splits off the time, reorders the date to day.month.year and hands both
 * parts to small scanners, which must use up their whole text. It also writes the global
 * ShortDateFormat, so a parse changes more than its result.
 */
#include "formats/FileDate.h"

#include "core/FitsHeader.h"
#include "core/Slots.h"
#include "formats/CameraRaw.h"
#include "formats/Exif.h"
#include "formats/Fits.h"
#include "formats/LoadSave.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace quenlith {

namespace {

// A start at or past the end gives an empty string, where substr alone could throw.
std::string Mid(std::string_view s, std::size_t first, std::size_t count) {
  return first < s.size() ? std::string(s.substr(first, count)) : std::string();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ')
    s.remove_suffix(1);
  return s;
}

// Leaves i on the first character not taken; callers reject surplus digits by testing what
// follows, and their limits of at most 4 digits keep value from overflowing.
bool ScanNumber(std::string_view s, std::size_t &i, int &value, int maxDigits) {
  int digits = 0;
  value = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < maxDigits) {
    value = value * 10 + (s[i] - '0');
    ++i;
    ++digits;
  }
  return digits > 0;
}

// month must be 1 to 12, since it indexes the table; 2000 is a leap year, 1900 is not.
int DaysInMonth(int year, int month) {
  static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

int CurrentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// d.m.y with "." between the fields; years of one or two digits lie within 50 years of now.
bool ParseDayMonthYear(std::string_view s, double &date) {
  s = Trim(s);
  std::size_t i = 0;
  int day = 0, month = 0, year = 0;
  if (!ScanNumber(s, i, day, 2) || i >= s.size() || s[i++] != '.')
    return false;
  if (!ScanNumber(s, i, month, 2) || i >= s.size() || s[i++] != '.')
    return false;
  const std::size_t yearStart = i;
  if (!ScanNumber(s, i, year, 4) || i != s.size())
    return false;
  // The digit count decides, so 0006 stays year 6. With 2030 as the current year the pivot is
  // 1980: 06 becomes 1906, lies below it and ends as 2006, while 85 stays 1985.
  if (i - yearStart <= 2) {
    const int pivot = CurrentYear() - 50;
    year += pivot / 100 * 100;
    if (year < pivot)
      year += 100;
  }
  // The month is tested before DaysInMonth uses it as an index.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  date = EncodeDateTime(year, month, day, 0, 0, 0);
  return true;
}

// h:n or h:n:s.
bool ParseTimeOfDay(std::string_view s, double &time) {
  s = Trim(s);
  std::size_t i = 0;
  int hour = 0, minute = 0, second = 0;
  if (!ScanNumber(s, i, hour, 2) || i >= s.size() || s[i++] != ':' || !ScanNumber(s, i, minute, 2))
    return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!ScanNumber(s, i, second, 2))
      return false;
  }
  if (i != s.size() || hour > 23 || minute > 59 || second > 59)
    return false;
  // 21:05:30 is 75930 seconds, about 0.8788 of a day.
  time = (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
  return true;
}

} // namespace

bool ParseDateText(std::string_view text, double &dateTime) {
  dateTime = -1.0;
  if (text.size() <= 7)
    return false;
  ShortDateFormat = "dd.mm.yyyy";

  // Positions below are 1-based as the date forms are usually described.
  std::size_t p = 0;
  if (const std::size_t t = text.find('T'); t != std::string_view::npos)
    p = t + 1;
  else if (text.size() > 15)
    p = text[10] == ' ' ? 11 : (text[8] == ' ' ? 9 : 0);
  std::string date(text);
  std::string time;
  if (p > 0) {
    // Eight characters hold hh:mm:ss, so a fraction of a second is cut off; nothing after the T
    // leaves time empty, which means midnight.
    time = Mid(text, p, 8);
    date = std::string(text.substr(0, p - 1));
  }
  if (date.find_first_of("-:") != std::string::npos) {
    // 2006:08:14 becomes 14.08.2006 and 06-08-14 becomes 14.08.06.
    if (date.size() > 9) // yyyy?mm?dd
      date = Mid(date, 8, 2) + "." + Mid(date, 5, 2) + "." + Mid(date, 0, 4);
    else // yy?mm?dd
      date = Mid(date, 6, 2) + "." + Mid(date, 3, 2) + "." + Mid(date, 0, 2);
  }
  if (date.size() < 10)
    ShortDateFormat = "dd.mm.yy";
  std::replace(date.begin(), date.end(), '/', '.');
  // A text that starts with T has no date part.
  if (date.empty())
    return false;

  double day = 0;
  if (!ParseDayMonthYear(date, day))
    return false;
  dateTime = day;
  if (time.empty())
    return true;
  double dayTime = 0;
  if (!ParseTimeOfDay(time, dayTime))
    return false;
  dateTime += dayTime;
  return true;
}

bool FileModificationTime(const std::string &fileName, double &dateTime) {
  struct stat st {};
  if (stat(fileName.c_str(), &st) != 0)
    return false;
  const std::time_t t = st.st_mtime;
  std::tm tm{};
  if (!localtime_r(&t, &tm))
    return false;
  dateTime = EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return true;
}

void GetImageFileDate(const std::string &fileName, double &dateTime, int &quality) {
  quality = 0;
  dateTime = -1.0;
  struct stat st {};
  if (stat(fileName.c_str(), &st) != 0)
    return;

  const std::string ext = LoadExtensionKey(fileName);
  if (ext == ".FTS" || ext == ".FIT") {
    // Header only: replaces the cards of slot 0 and leaves its pixels alone.
    if (ReadFits(0, fileName, true)) {
      if (GetObservationTime(0, dateTime))
        quality = 2;
      else if (dateTime > 0)
        quality = 1;
    }
  } else if (!ext.empty() && std::string_view(".JPG.TIF.BMP").find(ext) != std::string_view::npos) {
    TExif exif;
    exif.ReadFromFile(fileName);
    if (ParseDateText(exif.DateTimeDigitized, dateTime) || ParseDateText(exif.DateTimeOriginal, dateTime))
      quality = 2;
    else if (ParseDateText(exif.DateTime, dateTime))
      quality = 1;
    // A date whose time did not read still counts as a date only.
    quality = dateTime > 0 ? std::max(quality, 1) : 0;
  } else if (LoadCameraRaw(0, fileName, false, true, true)) {
    // Any other file is identified by the camera-RAW decoder into the scratch slot.
    if (GetObservationTime(0, dateTime))
      quality = 2;
    else if (dateTime > 0)
      quality = 1;
  }

  if (dateTime < 0 && FileModificationTime(fileName, dateTime))
    quality = 1;
}

} // namespace quenlith
