#pragma once
// Observation dates of files: the parser of the date texts found in EXIF data and headers,
// and the date of a file found without loading its pixels (the batch engine orders series
// by it). Date-times are days since 1899-12-30 (EncodeDateTime), -1 when unknown.
#include <string>
#include <string_view>

namespace quenlith {

// Reads "2006:08:14 21:05:30" (EXIF), "2006-08-14T21:05:30" (FITS), "14.08.2006" or
// "14/08/06" (two-digit years with ShortDateFormat "dd.mm.yy"). A missing time part is
// midnight. False with dateTime -1 when the date cannot be read; false with dateTime
// holding the date when only the time cannot be read. Texts of 7 characters or fewer are
// refused. Sets ShortDateFormat as the parse needed it.
bool ParseDateText(std::string_view text, double &dateTime);

// quality 2: date and time from the file's own data (FITS DATE-OBS/TIME-OBS, EXIF
// DateTimeDigitized or DateTimeOriginal); 1: a date only, the EXIF DateTime or the file's
// modification time (local time); 0: nothing found (dateTime -1). FITS headers are read
// into the scratch slot 0.
void GetImageFileDate(const std::string &fileName, double &dateTime, int &quality);

// The file's modification time in local time; false when the system reports none.
bool FileModificationTime(const std::string &fileName, double &dateTime);

} // namespace quenlith
