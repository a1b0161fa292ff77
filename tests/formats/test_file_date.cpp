// Observation dates: the date-text parser and the date of a file found from its FITS
// header, its EXIF data or its modification time.
#include "formats/FileDate.h"

#include "core/FitsHeader.h"
#include "core/Slots.h"
#include "image_file_fixtures.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <ctime>
#include <string>
#include <vector>

using namespace quenlith;
using fixtures::Bytes;
using fixtures::ExifBuilder;

namespace {

TEST(FileDate, ParseDateTextForms) {
  const int year2 = 2006; // two-digit years lie within 50 years of now
  struct Case {
    const char *text;
    bool ok;
    double expected;
    const char *format; // ShortDateFormat afterwards
  };
  // The separator decides the order when the year has two digits: 14/08/06 is read day first,
  // 06-08-14 year first, and both mean 14 August 2006. A wrong time behind a good date returns
  // false but still delivers the date at midnight, while month 13 gives -1.
  const Case cases[] = {
      {"2006:08:14 21:05:30", true, EncodeDateTime(2006, 8, 14, 21, 5, 30), "dd.mm.yyyy"},
      {"2006-08-14T21:05:30", true, EncodeDateTime(2006, 8, 14, 21, 5, 30), "dd.mm.yyyy"},
      {"2006:08:14", true, EncodeDateTime(2006, 8, 14, 0, 0, 0), "dd.mm.yyyy"},
      {"14.08.2006", true, EncodeDateTime(2006, 8, 14, 0, 0, 0), "dd.mm.yyyy"},
      {"14/08/06", true, EncodeDateTime(year2, 8, 14, 0, 0, 0), "dd.mm.yy"},
      {"06-08-14", true, EncodeDateTime(year2, 8, 14, 0, 0, 0), "dd.mm.yy"},
      {"2006-08-14 21:05:30", true, EncodeDateTime(2006, 8, 14, 21, 5, 30), "dd.mm.yyyy"},
      {"2006-08-14T25:99:99", false, EncodeDateTime(2006, 8, 14, 0, 0, 0), "dd.mm.yyyy"},
      {"2006:13:14 21:05:30", false, -1.0, "dd.mm.yyyy"},
      {"1.1.06", false, -1.0, "dd.mm.yyyy"}, // 7 characters
      {"", false, -1.0, "dd.mm.yyyy"},
      {"Tuesday morning", false, -1.0, "dd.mm.yy"}, // the "T" splits off an empty date
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The parser changes this global as a side effect, for instance to dd.mm.yy after a two-digit
    // year. It is set anew for each case so that no case sees the format left by the one before.
    ShortDateFormat = "dd.mm.yyyy";
    // A value that no case expects, so a parser that returns without setting the result is
    // noticed. The result is compared for failed texts too.
    double dt = 123;
    EXPECT_EQ(ParseDateText(c.text, dt), c.ok);
    EXPECT_EQ(dt, c.expected);
    EXPECT_EQ(ShortDateFormat, c.format);
  }
}

class FileDateFiles : public ::testing::Test {
protected:
  // The slots are global and outlive a test, so they are emptied on both sides of it.
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override { ResetAllSlots(); }

  // Gives a file a known modification time (local time).
  double SetModificationTime(const std::string &name, int y, int mo, int d, int h, int mi, int s) {
    // std::tm counts years from 1900 and months from 0, so June 2010 becomes 110 and 5.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative flag lets mktime work out whether summer time applies on that day. A fixed 0
    // would shift a June time by an hour in zones that have it.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    const timeval times[2] = {{t, 0}, {t, 0}};
    EXPECT_EQ(utimes(name.c_str(), times), 0);
    // The expected value is built from the same local parts and not from the time stamp, so the
    // conversion back to local time is part of what the tests check.
    return EncodeDateTime(y, mo, d, h, mi, s);
  }

  fixtures::TempFolder folder;
};

Bytes FitsHeaderFile(const std::vector<std::string> &cards) {
  std::string text;
  for (const std::string &c : cards) {
    std::string card = c;
    card.resize(80, ' ');
    text += card;
  }
  std::string end = "END";
  end.resize(80, ' ');
  text += end;
  // FITS headers fill whole blocks of 2880 bytes, 36 cards each, padded with blanks. Three cards
  // and END make 320 bytes, (320 + 2879) / 2880 = 1, so the file is one block long. No pixel data
  // follows.
  text.resize(2880 * ((text.size() + 2879) / 2880), ' ');
  return Bytes(text.begin(), text.end());
}

// SOI, one little-endian APP1 segment and EOI: there is no image in it, so the date has to come
// from the metadata without decoding a picture.
Bytes JpegWithExif(const std::vector<fixtures::ExifEntry> &ifd0, const std::vector<fixtures::ExifEntry> &exif) {
  const ExifBuilder e(false);
  Bytes b{0xFF, 0xD8};
  const Bytes app1 = fixtures::MarkerSegment(0xE1, e.Segment(ifd0, exif));
  b.insert(b.end(), app1.begin(), app1.end());
  const Bytes tail{0xFF, 0xD9};
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST_F(FileDateFiles, QualitiesOfEachSource) {
  const ExifBuilder e(false);
  struct Case {
    const char *name;
    const char *file;
    Bytes data;
    int quality;
    double expected; // < 0: the modification time set below
  };
  // A placeholder for a time that is known only once the file is written. It differs from the -1
  // that stands for no date.
  const double mtime = -2;
  // Quality 2 marks a time of observation, 1 a weaker date such as DATE, the EXIF DateTime or the
  // modification time. The texts in d.jpg differ on purpose: second 32 shows that the digitized
  // date wins over the original one at second 31 and over DateTime.
  const Case cases[] = {
      {"FITS observation time", "a.fits",
       FitsHeaderFile({"SIMPLE  =                    T", "DATE-OBS= '2005-03-14'", "TIME-OBS= '22:10:05'"}), 2,
       EncodeDateTime(2005, 3, 14, 22, 10, 5)},
      {"FITS DATE only", "b.fts", FitsHeaderFile({"SIMPLE  =                    T", "DATE    = '2005-03-14'"}), 1,
       EncodeDateTime(2005, 3, 14, 0, 0, 0)},
      {"FITS without date", "c.fit", FitsHeaderFile({"SIMPLE  =                    T"}), 1, mtime},
      {"EXIF digitized", "d.jpg",
       JpegWithExif({e.Text(306, "2001:01:01 00:00:00")},
                    {e.Text(36868, "2006:08:14 21:05:32"), e.Text(36867, "2006:08:14 21:05:31")}),
       2, EncodeDateTime(2006, 8, 14, 21, 5, 32)},
      {"EXIF original", "e.jpg", JpegWithExif({}, {e.Text(36867, "2006:08:14 21:05:31")}), 2,
       EncodeDateTime(2006, 8, 14, 21, 5, 31)},
      {"EXIF DateTime", "f.jpg", JpegWithExif({e.Text(306, "2001:02:03 04:05:06")}, {}), 1,
       EncodeDateTime(2001, 2, 3, 4, 5, 6)},
      {"TIFF without EXIF", "g.tif", Bytes{'I', 'I', 42, 0}, 1, mtime},
      {"PNG", "h.png", Bytes(100, 0), 1, mtime},
      {".jpeg is no EXIF extension", "i.jpeg", JpegWithExif({e.Text(306, "2001:02:03 04:05:06")}, {}), 1, mtime},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = folder.File(c.file);
    fixtures::WriteBytes(name, c.data);
    // This has to follow the write, which would set the modification time to now.
    const double modified = SetModificationTime(name, 2010, 6, 7, 8, 9, 10);
    double dt = 0;
    int quality = -1;
    GetImageFileDate(name, dt, quality);
    EXPECT_EQ(quality, c.quality);
    EXPECT_EQ(dt, c.expected == mtime ? modified : c.expected);
  }
  double dt = 0;
  int quality = -1;
  // The extension is a known one but there is no file, so neither a header nor a modification time
  // can help: quality 0 and date -1.
  GetImageFileDate(folder.File("missing.fits"), dt, quality);
  EXPECT_EQ(quality, 0);
  EXPECT_EQ(dt, -1.0);
}

} // namespace
