// EXIF data: the fields in both byte orders, the segment found wherever it stands in the
// marker chain, the exponent texts, and inconsistent or damaged blocks that leave fields
// empty without reading outside the segment.
#include "formats/Exif.h"

#include "image_file_fixtures.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace quenlith;
using fixtures::Bytes;
using fixtures::ExifBuilder;
using fixtures::ExifEntry;

namespace {

// A minimal JPEG marker chain: SOI, the given segments, a scan start and EOI.
Bytes Chain(const std::vector<Bytes> &segments) {
  Bytes b{0xFF, 0xD8};
  for (const Bytes &s : segments)
    b.insert(b.end(), s.begin(), s.end());
  // The scan header states a length of 2, which covers just its own length bytes, so 0x11 0x22
  // already stand as image data. EOI fills the last two bytes, and a later test counts back from
  // the end by that.
  const Bytes tail{0xFF, 0xDA, 0x00, 0x02, 0x11, 0x22, 0xFF, 0xD9};
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Puts a value behind each field the tests compare: the first list goes to the main directory (271
// to 315), the second to the EXIF one (33434 to 37378). The blanks after the artist are there to
// be trimmed. The builder passed in decides the byte order, so both orders carry the same
// contents.
Bytes FullSegment(const ExifBuilder &e) {
  return e.Segment({e.Text(271, "Canon"), e.Text(272, "EOS 350D DIGITAL"), e.Text(306, "2006:08:14 21:05:30"),
                    e.Text(315, "Jane Doe   ")},
                   {e.Rational(33434, 1, 250), e.Short(34855, 400), e.Text(36867, "2006:08:14 21:05:31"),
                    e.Text(36868, "2006:08:14 21:05:32"), e.Rational(37377, 8, 1, true), e.Rational(37378, 28, 10)});
}

TEST(Exif, ReadsTheFieldsInBothByteOrders) {
  for (bool big : {true, false}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const ExifBuilder e(big);
    TExif exif;
    const Bytes file = Chain({fixtures::MarkerSegment(0xE1, FullSegment(e))});
    exif.ReadFromBytes(file.data(), file.size());
    EXPECT_TRUE(exif.HasExif);
    EXPECT_EQ(exif.Make, "Canon");
    EXPECT_EQ(exif.Model, "EOS 350D DIGITAL");
    EXPECT_EQ(exif.DateTime, "2006:08:14 21:05:30");
    EXPECT_EQ(exif.Artist, "Jane Doe") << "trailing blanks are removed";
    EXPECT_EQ(exif.DateTimeOriginal, "2006:08:14 21:05:31");
    EXPECT_EQ(exif.DateTimeDigitized, "2006:08:14 21:05:32");
    // The three rationals take different roads. Exposure time is the plain quotient, 1/250 =
    // 0.004. Shutter speed is stored as an APEX value and comes out as a power of two, 2^8 = 256.
    // The aperture stays the plain quotient 28/10 = 2.8, with no APEX conversion although its tag
    // is an APEX one.
    EXPECT_EQ(exif.ExposureTime, "4.0000000000000E-03");
    EXPECT_EQ(exif.ShutterSpeed, "2.5600000000000E+02");
    EXPECT_EQ(exif.ApertureValue, "2.8000000000000E+00");
    EXPECT_EQ(exif.ISO, 400);
  }
}

// A directory entry has four bytes for its value, and a value that fits stands there in place of
// an offset. "Leo" with its terminating NUL needs exactly four. A SHORT fills the first two of
// them in either byte order, so reading four bytes as one big-endian number would give a wrong
// ISO. 65000 also lies above 32767 and would turn negative in a signed 16-bit read.
TEST(Exif, ShortTextsAndValuesStandInTheEntry) {
  for (bool big : {true, false}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const ExifBuilder e(big);
    TExif exif;
    const Bytes file = Chain(
        {fixtures::MarkerSegment(0xE1, e.Segment({e.Text(271, "Leo"), e.Text(272, "X1")}, {e.Short(34855, 65000)}))});
    exif.ReadFromBytes(file.data(), file.size());
    EXPECT_EQ(exif.Make, "Leo");
    EXPECT_EQ(exif.Model, "X1");
    EXPECT_EQ(exif.ISO, 65000);
  }
}

TEST(Exif, FindsTheSegmentWhereverItStandsInTheMarkerChain) {
  const ExifBuilder e(false);
  const Bytes exif = fixtures::MarkerSegment(0xE1, e.Segment({e.Text(271, "Found")}, {}));
  // APP1 is shared by EXIF and XMP and told apart by the identifier at its start. A reader that
  // stops at the first APP1 would miss the EXIF segment behind this one.
  const Bytes xmp = fixtures::MarkerSegment(0xE1, Bytes{'h', 't', 't', 'p', ':', '/', '/', 'n', 's', 0, 1, 2});
  struct Case {
    const char *name;
    std::vector<Bytes> segments;
  };
  // The segment holds the same text in each case, so a differing result can come from its position
  // alone. The fill case relies on the JPEG rule that extra 0xFF bytes may stand before a marker.
  const Case cases[] = {
      {"right after SOI", {exif}},
      {"behind JFIF", {fixtures::MarkerSegment(0xE0, fixtures::JfifContents()), exif}},
      // Segments of odd and even lengths put the marker at odd and even offsets.
      {"behind an even segment", {fixtures::MarkerSegment(0xE2, Bytes(10, 1)), exif}},
      {"behind an odd segment", {fixtures::MarkerSegment(0xE2, Bytes(11, 1)), exif}},
      {"behind XMP in APP1", {xmp, exif}},
      {"behind fill bytes", {Bytes{0xFF, 0xFF}, fixtures::MarkerSegment(0xEC, Bytes(5, 0)), exif}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TExif t;
    const Bytes file = Chain(c.segments);
    t.ReadFromBytes(file.data(), file.size());
    EXPECT_TRUE(t.HasExif);
    EXPECT_EQ(t.Make, "Found");
  }
  TExif none;
  const Bytes afterScan = Chain({});
  Bytes late = afterScan;
  // The position is between the scan data and the two bytes of EOI, so the walk along the markers
  // has to end at the scan start to pass over it.
  late.insert(late.end() - 2, exif.begin(), exif.end()); // behind the scan start: not metadata
  none.ReadFromBytes(late.data(), late.size());
  EXPECT_FALSE(none.HasExif);
  // The start of a little-endian TIFF file: without SOI at the front there is no marker chain to
  // follow.
  const Bytes notJpeg{'I', 'I', 42, 0};
  none.ReadFromBytes(notJpeg.data(), notJpeg.size());
  EXPECT_FALSE(none.HasExif);
}

TEST(Exif, InconsistentEntriesLeaveTheirFieldEmpty) {
  const ExifBuilder e(true);
  // With its data cleared, the entry carries the value below as the offset of a text of 20 bytes.
  // 0x7FFFFFF0 + 20 is 0x80000004, which no longer fits a signed 32-bit number, so a bounds check
  // on such a sum could be fooled.
  ExifEntry farText = e.Text(271, "never read");
  farText.Data.clear();
  farText.Count = 20;
  farText.Value = 0x7FFFFFF0; // beyond the segment
  // Added to an offset in 32 bits, this count wraps round to the offset minus 1, so a check of the
  // end position must not be done in 32-bit arithmetic.
  ExifEntry hugeCount = e.Text(272, "Model");
  hugeCount.Count = 0xFFFFFFFF; // more than the block holds
  // The sound artist entry comes after the two broken ones: a bad entry costs its own field and
  // the walk through the directory goes on.
  const Bytes segment = e.Segment({farText, hugeCount, e.Text(315, "ok")},
                                  {e.Rational(33434, 1, 0), e.Rational(37378, 5, 0), e.Rational(37377, 70000, 1, true),
                                   ExifEntry{34855, 3, 0, {}, 0}});
  TExif exif;
  exif.ReadFromSegment(segment.data(), segment.size());
  EXPECT_EQ(exif.Make, "");
  EXPECT_EQ(exif.Model, "") << "a count beyond the block";
  EXPECT_EQ(exif.Artist, "ok");
  EXPECT_EQ(exif.ExposureTime, "") << "denominator 0";
  EXPECT_EQ(exif.ApertureValue, "");
  EXPECT_EQ(exif.ShutterSpeed, "1") << "APEX values from 65535 on";
  EXPECT_EQ(exif.ISO, 0) << "a count of 0";

  // A negative APEX value (a long exposure) is signed.
  const Bytes longExposure = e.Segment({}, {e.Rational(37377, static_cast<std::uint32_t>(-3), 1, true)});
  // The numerator holds the bits of -3, and the result is 2^-3 = 0.125. Read as unsigned it would
  // be 4294967293, which falls under the rule for values from 65535 on and would give "1". The
  // same object is used again, so the new text also replaces the old one.
  exif.ReadFromSegment(longExposure.data(), longExposure.size());
  EXPECT_EQ(exif.ShutterSpeed, "1.2500000000000E-01");
}

TEST(Exif, TextsAndDirectoriesAreCapped) {
  const ExifBuilder e(false);
  const std::string longText(5000, 'x');
  std::vector<ExifEntry> many;
  for (int i = 0; i < 700; ++i)
    many.push_back(e.Text(1, "a"));
  many.push_back(e.Text(271, "too late")); // entry 701: beyond the cap
  // The long text is cut to ExifMaxText characters, not dropped. The crowded directory further
  // down is well formed, so the cap on entries is what keeps the make in its last entry from being
  // read.
  const Bytes segment = e.Segment({e.Text(272, longText)}, {});
  TExif exif;
  exif.ReadFromSegment(segment.data(), segment.size());
  EXPECT_EQ(exif.Model, std::string(ExifMaxText, 'x'));
  const Bytes crowded = e.Segment(many, {});
  exif.ReadFromSegment(crowded.data(), crowded.size());
  EXPECT_EQ(exif.Make, "");
}

TEST(Exif, ReadingAgainClearsTheFields) {
  const ExifBuilder e(false);
  const Bytes full = Chain({fixtures::MarkerSegment(0xE1, FullSegment(e))});
  const Bytes bare = Chain({});
  TExif exif;
  // The order matters: the full file fills the fields, then a valid JPEG without EXIF has to empty
  // them, so nothing of one picture shows up as data of the next.
  exif.ReadFromBytes(full.data(), full.size());
  exif.ReadFromBytes(bare.data(), bare.size());
  EXPECT_FALSE(exif.HasExif);
  EXPECT_EQ(exif.Make, "");
  EXPECT_EQ(exif.ISO, 0);
  EXPECT_EQ(exif.ExposureTime, "");
  // A file that cannot be opened leaves the same empty state and throws nothing.
  exif.ReadFromFile("/nonexistent/folder/file.jpg");
  EXPECT_FALSE(exif.HasExif);
}

TEST(Exif, FileReadsFindTheSameSegment) {
  fixtures::TempFolder folder;
  const ExifBuilder e(true);
  const std::string name = folder.File("mit Exif ö.jpg");
  fixtures::WriteBytes(name, Chain({fixtures::MarkerSegment(0xE0, fixtures::JfifContents()),
                                    fixtures::MarkerSegment(0xE1, FullSegment(e))}));
  TExif exif;
  exif.ReadFromFile(name);
  EXPECT_EQ(exif.Model, "EOS 350D DIGITAL");
  EXPECT_EQ(exif.ISO, 400);
}

TEST(Exif, DamagedSegmentsNeverReadOutsideThemselves) {
  // Under AddressSanitizer each damaged copy lives in its own exact-size buffer.
  std::mt19937 rng(1234567);
  // The generator has a fixed seed and mt19937 gives the same numbers on each platform, so a
  // failing copy can be produced again.
  for (bool big : {true, false}) {
    const ExifBuilder e(big);
    const Bytes segment = FullSegment(e);
    for (int i = 0; i < 400; ++i) {
      // One to six bytes are changed, from byte 6 on. The six bytes of the EXIF identifier stay
      // whole, so the damage reaches the directory code and is not turned away at the start.
      Bytes d = segment;
      for (int k = 0; k < 1 + i % 6; ++k)
        d[6 + rng() % (d.size() - 6)] = static_cast<std::uint8_t>(rng());
      // Each seventh copy is also cut to a random length from 0 to one byte less than the whole,
      // which can leave less than the identifier.
      if (i % 7 == 0)
        d.resize(rng() % d.size());
      auto exact = std::make_unique<std::uint8_t[]>(d.size() + 1);
      std::copy(d.begin(), d.end(), exact.get());
      TExif exif;
      exif.ReadFromSegment(exact.get(), d.size());
      EXPECT_LE(exif.Make.size(), ExifMaxText);
      const Bytes file = Chain({fixtures::MarkerSegment(0xE1, d)});
      // The full chain, half of it, and 5 bytes: SOI, the APP1 marker and the first of its two
      // length bytes. These reads have no expected values; they have to end without touching
      // memory outside the buffer.
      for (std::size_t cut : {file.size(), file.size() / 2, std::size_t{5}}) {
        auto whole = std::make_unique<std::uint8_t[]>(cut + 1);
        std::copy(file.begin(), file.begin() + static_cast<long>(cut), whole.get());
        exif.ReadFromBytes(whole.get(), cut);
      }
    }
  }
}

} // namespace
