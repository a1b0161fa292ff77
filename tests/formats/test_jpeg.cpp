// JPEG files: decoding beside libjpeg itself at full and half size, the loader's JPEG road
// with its EXIF cards and its half-size question, the date search, encoding and the size
// estimate, and truncated or corrupted files refused without a crash.
#include "formats/Jpeg.h"

#include "core/FitsHeader.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "image_file_fixtures.h"

#include "crafted_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <jpeglib.h>

#include <random>
#include <string>
#include <vector>

using namespace quenlith;
using fixtures::Bytes;
using fixtures::ExifBuilder;
using fixtures::TempFolder;

namespace {

// The loader tests can share this one slot because SetUp and TearDown reset all slots around each
// test.
constexpr int S = 4;

// Replaces the dialogs with recorders, so a test can load a file unattended and then check which
// messages and questions came up.
class JpegTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    // The reset has to come before the assignments below, otherwise it would discard the
    // recorders.
    ResetShellHooks();
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    // The answer is read when the question is asked, so a test may change it between two loads.
    // Any set of buttons other than yes, no and cancel fails the test.
    Hooks().messageQuestion = [this](const std::string &text, DialogKind, DialogButtons buttons) {
      questions.push_back(text);
      EXPECT_EQ(buttons, DialogButtons::YesNoCancel);
      return answer;
    };
  }
  // The recorders capture this fixture by pointer, so they are removed before it is destroyed.
  void TearDown() override {
    ResetShellHooks();
    ResetAllSlots();
  }
  std::vector<std::string> messages;
  std::vector<std::string> questions;
  // Cancel is the default, so a load that asks unexpectedly is not carried on by a silent yes.
  DialogAnswer answer = DialogAnswer::Cancel;
  TempFolder folder;
};

// A smooth colour picture (or its grey twin) of odd size, so that MCUs are partial.
Raster TestPicture(int w, int h, bool grey) {
  Raster r;
  EXPECT_TRUE(r.Allocate(w, h, grey ? RasterFormat::Indexed8 : RasterFormat::Rgb24));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Both ramps run from 0 to 255 across the picture: at width 61, column 30 gives 30 * 255 /
      // 60 = 127. The max keeps a picture one pixel wide or high from dividing by zero.
      const int a = (x * 255) / std::max(w - 1, 1), b = (y * 255) / std::max(h - 1, 1);
      if (grey) {
        r.Row(y)[x] = static_cast<std::uint8_t>((a + b) / 2);
      } else {
        r.Row(y)[3 * x] = static_cast<std::uint8_t>(a);
        r.Row(y)[3 * x + 1] = static_cast<std::uint8_t>(b);
        // Blue falls while red rises, so exchanged channels would show up in a comparison.
        r.Row(y)[3 * x + 2] = static_cast<std::uint8_t>(255 - a);
      }
    }
  return r;
}

// The defaults give a colour JPEG at quality 90. A failed encoding marks the test as failed but
// still returns, so the caller goes on with whatever was written.
Bytes Encoded(const Raster &picture, int quality = 90, bool grey = false) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(EncodeJpeg(picture, quality, grey, out));
  return out;
}

// The reference: libjpeg's own decode of the same bytes at the same scale.
std::vector<std::uint8_t> ReferenceDecode(const Bytes &data, int denom, int &w, int &h, int &components) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  // The standard error handler ends the process on a fatal error, so this function is meant for
  // well-formed data only. The handler must be in place before the decompressor is created.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  // The source reads from the caller's buffer without copying it, so data has to outlive the
  // decoding.
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Scale and colour space must be set after the header is read, which fills in defaults, and
  // before decompression starts, which computes the output size from them. With denominator 2 a
  // width of 61 becomes 31.
  cinfo.scale_num = 1;
  cinfo.scale_denom = static_cast<unsigned>(denom);
  // Forces one or three bytes per pixel, the two layouts that DecodeJpeg is compared with.
  cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  w = static_cast<int>(cinfo.output_width);
  h = static_cast<int>(cinfo.output_height);
  components = cinfo.output_components;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                                static_cast<std::size_t>(components));
  // Each read advances output_scanline, which both ends the loop and places the next row in the
  // tightly packed buffer.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.data() + static_cast<std::size_t>(cinfo.output_scanline) * static_cast<std::size_t>(w) *
                                    static_cast<std::size_t>(components);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// Wraps the entries in an APP1 segment, marker 0xE1. The big flag must equal the one the caller's
// own ExifBuilder was made with, or entries and segment would differ in byte order.
Bytes ExifApp1(bool big, std::vector<fixtures::ExifEntry> ifd0, std::vector<fixtures::ExifEntry> exif) {
  const ExifBuilder e(big);
  return fixtures::MarkerSegment(0xE1, e.Segment(std::move(ifd0), exif));
}

TEST_F(JpegTest, DecodesLikeLibjpegAtFullAndHalfSize) {
  for (bool grey : {false, true})
    for (bool half : {false, true}) {
      SCOPED_TRACE(std::string(grey ? "grey" : "colour") + (half ? " half" : " full"));
      // Both decoders get the same encoded bytes, so the loss from encoding cancels out and the
      // pixels can be compared exactly.
      const Bytes data = Encoded(TestPicture(61, 37, grey), 90, grey);
      int w = 0, h = 0, c = 0;
      const std::vector<std::uint8_t> expected = ReferenceDecode(data, half ? 2 : 1, w, h, c);
      Raster picture;
      std::string error;
      ASSERT_TRUE(DecodeJpeg(data.data(), data.size(), half, picture, error)) << error;
      ASSERT_EQ(picture.Width, w);
      ASSERT_EQ(picture.Height, h);
      EXPECT_EQ(w, half ? 31 : 61) << "half sizes round up";
      ASSERT_EQ(picture.Format, grey ? RasterFormat::Indexed8 : RasterFormat::Rgb24);
      // The reference rows follow each other without padding, w * c bytes each, for example 61 * 3
      // = 183 for full-size colour. The picture's rows are reached through Row instead.
      for (int y = 0; y < h; ++y)
        ASSERT_EQ(std::memcmp(picture.Row(y), expected.data() + static_cast<std::size_t>(y * w * c),
                              static_cast<std::size_t>(w * c)),
                  0)
            << "row " << y;
      if (grey) {
        EXPECT_EQ(picture.Palette, GreyPalette);
      }
    }
}

TEST_F(JpegTest, LoadingFillsTheSlotAndTheExifCards) {
  const ExifBuilder e(true);
  const Bytes app1 = ExifApp1(
      true,
      {e.Text(271, "Canon"), e.Text(272, "EOS 350D"), e.Text(306, "2001:01:01 01:01:01"), e.Text(315, "Jane Doe")},
      {e.Rational(33434, 1, 250), e.Short(34855, 400), e.Text(36867, "2006:08:14 21:05:31"),
       e.Text(36868, "2006:08:14 21:05:32"), e.Rational(37377, 8, 1, true), e.Rational(37378, 28, 10)});
  // EXIF data goes in right after the start marker. The size expected in SourceFileSize below is
  // that of the file including this segment.
  const Bytes file = fixtures::InsertAfterSoi(Encoded(TestPicture(33, 17, false)), {app1});
  const std::string name = folder.File("Foto mit Exif ä.jpg");
  fixtures::WriteBytes(name, file);
  double date = 0;
  ASSERT_TRUE(LoadJpegFile(S, name, date));
  const FIT &img = SlotImage[S];
  EXPECT_TRUE(SlotUsed[S]);
  EXPECT_EQ(img.Width, 33);
  EXPECT_EQ(img.Height, 17);
  EXPECT_TRUE(img.IsColor);
  EXPECT_EQ(img.PlaneCount, 3);
  EXPECT_EQ(img.SourceFileSize, static_cast<std::int32_t>(file.size()));
  // The three dates in the file all differ, two of them only in the last second, so the :32 proves
  // which tag was taken.
  EXPECT_EQ(date, EncodeDateTime(2006, 8, 14, 21, 5, 32)) << "DateTimeDigitized comes first";
  EXPECT_EQ(GetHeaderValue(S, "DATE-OBS"), "2006-08-14");
  EXPECT_EQ(GetHeaderValue(S, "TIME-OBS"), "21:05:32");
  EXPECT_EQ(GetHeaderValue(S, "INSTRUME"), "Canon EOS 350D");
  EXPECT_EQ(GetHeaderValue(S, "AUTHOR"), "Jane Doe");
  const TFitsCardList &cards = SlotHeader[S];
  // Matches the beginning of a card only, so whatever follows the value does not matter.
  auto has = [&](const std::string &text) {
    for (const std::string &c : cards)
      if (c.rfind(text, 0) == 0)
        return true;
    return false;
  };
  // The exposure time 1/250 s is 0.004.
  EXPECT_TRUE(has("EXPTIME =  4.0000000000000E-03"));
  // The shutter speed is stored as a power of two: 8/1 gives 2^8 = 256.
  EXPECT_TRUE(has("SHUTTER =  2.5600000000000E+02"));
  EXPECT_TRUE(has("COMMENT    ISO 400"));
  EXPECT_TRUE(has("COMMENT    Aperture 2.8000000000000E+00"));
  // The cards stand in the road's order before END.
  const int dateCard = FindHeaderKey(S, "DATE-OBS"), isoCard = FindHeaderKey(S, "COMMENT    ISO");
  EXPECT_LT(dateCard, FindHeaderKey(S, "INSTRUME"));
  EXPECT_LT(FindHeaderKey(S, "EXPTIME"), FindHeaderKey(S, "SHUTTER"));
  EXPECT_LT(isoCard, FindHeaderKey(S, "AUTHOR"));
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(questions.empty());
}

TEST_F(JpegTest, CardsWithoutExifDatesOrExposure) {
  const ExifBuilder e(false);
  // Little-endian, no digitized or original date, a shutter speed but no exposure time,
  // ISO 0.
  const Bytes app1 =
      ExifApp1(false, {e.Text(306, "2003:02:01 04:05:06")}, {e.Rational(37377, 8, 1, true), e.Short(34855, 0)});
  const Bytes file = fixtures::InsertAfterSoi(Encoded(TestPicture(9, 9, true), 90, true), {app1});
  const std::string name = folder.File("grey.jpg");
  fixtures::WriteBytes(name, file);
  double date = 0;
  ASSERT_TRUE(LoadJpegFile(S, name, date));
  EXPECT_FALSE(SlotImage[S].IsColor);
  EXPECT_EQ(SlotImage[S].PlaneCount, 1);
  EXPECT_EQ(FindHeaderKey(S, "DATE-OBS"), -1);
  EXPECT_EQ(date, EncodeDateTime(2003, 2, 1, 4, 5, 6)) << "the DateTime is kept for the loader's date step";
  // With no exposure time in the file, the shutter speed 8 supplies EXPTIME as 2^8 = 256, and no
  // SHUTTER card is written. In the test before, where both tags exist, each has its own card.
  EXPECT_GE(FindHeaderKey(S, "EXPTIME =  2.5600000000000E+02"), 1);
  EXPECT_EQ(FindHeaderKey(S, "SHUTTER"), -1);
  // An ISO of 0 gives no card at all.
  EXPECT_EQ(FindHeaderKey(S, "COMMENT    ISO"), -1);
}

TEST_F(JpegTest, VeryLargePicturesAskForHalfSize) {
  Bytes file = Encoded(TestPicture(64, 64, false));
  // Only the claimed size changes; the image data still belong to 64 x 64 pixels. That keeps the
  // test file small while the loader has to reckon with 12000 x 11000.
  crafted::ClaimJpegSize(file, 12000, 11000); // 1.5 GB of planes
  // Bytes after the end marker make the file as long as such a picture needs at least
  // (about 390 KB); a shorter one is refused before anybody is asked.
  file.resize(file.size() + (1 << 20), 0);
  const std::string name = folder.File("huge.jpg");
  fixtures::WriteBytes(name, file);
  double date = 0;
  // Cancelling must end the load after exactly one question, without a message and with the slot
  // still free.
  answer = DialogAnswer::Cancel;
  EXPECT_FALSE(LoadJpegFile(S, name, date));
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0], "Die Datei ist sehr groß, soll sie in halber Größe geladen werden?");
  EXPECT_TRUE(messages.empty()) << "cancelling is no error";
  EXPECT_FALSE(SlotUsed[S]);

  // Yes decodes at half size; these data end long before 6000 x 5500 pixels.
  answer = DialogAnswer::Yes;
  EXPECT_FALSE(LoadJpegFile(S, name, date));
  ASSERT_EQ(messages.size(), 1u);
  // The camera-RAW decoder gets what the JPEG decoder refuses, and refuses it too.
  EXPECT_EQ(messages[0], "Fehler 2 beim öffnen der Datei\r\nhuge.jpg");
  EXPECT_FALSE(SlotUsed[S]);

  // Below the limit nobody is asked.
  questions.clear();
  Bytes medium = Encoded(TestPicture(64, 64, false));
  crafted::ClaimJpegSize(medium, 2000, 2000);
  fixtures::WriteBytes(name, medium);
  // The return value is ignored on purpose: the data are far too short for 2000 x 2000 pixels, and
  // only the absence of a question counts here.
  LoadJpegFile(S, name, date);
  EXPECT_TRUE(questions.empty());
}

TEST_F(JpegTest, TruncatedAndCorruptedFilesAreRefusedWithoutACrash) {
  const Bytes good = Encoded(TestPicture(40, 30, false));
  // When mustFail is false either outcome is accepted, but a refusal still has to meet all the
  // conditions checked in the loop.
  struct Case {
    std::string name;
    Bytes data;
    bool mustFail;
  };
  std::vector<Case> cases;
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{2}, std::size_t{20}, good.size() / 3, good.size() / 2, good.size() - 10})
    cases.push_back(
        {"cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + static_cast<long>(cut)), true});
  // Complete rows without the end marker still load.
  cases.push_back({"no end marker", Bytes(good.begin(), good.end() - 2), false});
  cases.push_back({"not a JPEG", Bytes(500, 'x'), true});
  cases.push_back({"SOI only", Bytes{0xFF, 0xD8}, true});
  Bytes zeroSize = good;
  crafted::ClaimJpegSize(zeroSize, 0, 0);
  cases.push_back({"zero size", zeroSize, true});
  // The fixed seed produces the same 60 damaged files each time, so the number in the case name
  // identifies the bytes.
  std::mt19937 rng(99);
  for (int i = 0; i < 60; ++i) {
    Bytes d = good;
    // Offsets start at 2, which keeps the start marker intact so that the damage lies behind it.
    // The same place may be hit twice, so up to six bytes change.
    for (int k = 0; k < 6; ++k)
      d[2 + rng() % (d.size() - 2)] = static_cast<std::uint8_t>(rng());
    cases.push_back({"corrupted " + std::to_string(i), d, false});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = folder.File("damaged.jpg");
    fixtures::WriteBytes(name, c.data);
    // All cases run within one fixture, so the messages of the case before have to go before
    // counting.
    messages.clear();
    double date = 0;
    const bool ok = LoadJpegFile(S, name, date);
    if (c.mustFail) {
      EXPECT_FALSE(ok);
    }
    // A refusal means exactly one message and an empty slot. An earlier case may have loaded
    // successfully into the same slot, so a failed load must also leave nothing of that picture
    // behind.
    if (!ok) {
      EXPECT_EQ(messages.size(), 1u);
      EXPECT_FALSE(SlotUsed[S]);
      EXPECT_EQ(SlotImage[S].SourceFileSize, 0);
    }
    Raster picture;
    std::string error;
    // The decoder is also called directly, on a heap copy of the file's bytes. The additional byte
    // gives even the file cut at 0 a block that is not empty.
    auto exact = std::make_unique<std::uint8_t[]>(c.data.size() + 1);
    std::copy(c.data.begin(), c.data.end(), exact.get());
    // A refusal must explain itself in the error text. Success is accepted as it is, since some
    // damaged files may still decode.
    if (!DecodeJpeg(exact.get(), c.data.size(), false, picture, error)) {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST_F(JpegTest, ScanFileDateFindsADateBetweenZeroBytes) {
  struct Case {
    const char *name;
    std::size_t size;
    std::size_t at; // where the text starts; 0 for none
    const char *text;
    double expected;
  };
  // The pairs 1050 and 1051 bytes, and starts 1023 and 1025, enclose the two limits. In the case
  // starting at 1023 the text itself runs to byte 1041, so the limit concerns where it starts, not
  // where it ends.
  const Case cases[] = {
      {"1050 bytes are not searched", 1050, 100, "2006:08:14 21:05:30", -1.0},
      {"found", 1051, 100, "2006:08:14 21:05:30", EncodeDateTime(2006, 8, 14, 21, 5, 30)},
      {"last place within 1024 bytes", 2000, 1023, "2006:08:14 21:05:30", EncodeDateTime(2006, 8, 14, 21, 5, 30)},
      {"beyond 1024 bytes", 2000, 1025, "2006:08:14 21:05:30", -1.0},
      {"no zero behind it", 2000, 100, "2006:08:14 21:05:30x", -1.0},
      {"not a date", 2000, 100, "2006:13:14 21:05:30", -1.0},
      {"no text", 2000, 0, "", -1.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Filling with a letter means that the only zero bytes are the two placed below.
    Bytes data(c.size, 'a');
    // A start of 0 stands for no text and must be skipped, as at - 1 would wrap around.
    if (c.at) {
      data[c.at - 1] = 0;
      for (std::size_t i = 0; c.text[i]; ++i)
        data[c.at + i] = static_cast<std::uint8_t>(c.text[i]);
      // The zero goes behind the whole text. In the case ending in x it therefore follows the x,
      // and the date itself has no zero directly after it.
      data[c.at + std::strlen(c.text)] = 0;
    }
    const std::string name = folder.File("scan.bin");
    fixtures::WriteBytes(name, data);
    double date = 0;
    std::int64_t size = 0;
    ScanFileDate(name, date, size);
    EXPECT_EQ(size, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(date, c.expected);
  }
  double date = 0;
  // Starting from 7 shows that a missing file really sets the size to 0.
  std::int64_t size = 7;
  EXPECT_FALSE(ScanFileDate(folder.File("missing"), date, size));
  EXPECT_EQ(size, 0);
  EXPECT_EQ(date, -1.0);
}

TEST_F(JpegTest, EncodingFormatsQualitiesAndTheSizeEstimate) {
  const Raster rgb = TestPicture(50, 20, false);
  Raster rgbx;
  ASSERT_TRUE(rgbx.Allocate(50, 20, RasterFormat::Rgbx32));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 50; ++x) {
      // Takes the three colour bytes of each pixel from 3-byte steps to 4-byte steps; the fourth
      // byte is then filled with 255.
      std::memcpy(rgbx.Row(y) + 4 * x, rgb.Row(y) + 3 * x, 3);
      rgbx.Row(y)[4 * x + 3] = 255;
    }
  EXPECT_EQ(Encoded(rgbx), Encoded(rgb)) << "the padding byte is not a channel";
  EXPECT_EQ(Encoded(rgb, 0), Encoded(rgb, 1)) << "qualities are clamped";
  EXPECT_EQ(Encoded(rgb, 150), Encoded(rgb, 100));
  EXPECT_GT(Encoded(rgb, 100).size(), Encoded(rgb, 10).size());

  // An indexed picture passes through its palette; grey output has one component.
  Raster indexed = TestPicture(50, 20, true);
  TJpegInfo info;
  const Bytes grey = Encoded(indexed, 90, true);
  ASSERT_TRUE(ReadJpegInfo(grey.data(), grey.size(), info));
  EXPECT_EQ(info.Components, 1);
  // Index i now means red i, green 0 and blue 255 - i, so the picture is no longer grey although
  // its pixel bytes are unchanged.
  for (int i = 0; i < 256; ++i)
    indexed.Palette[static_cast<std::size_t>(i)] = PaletteEntry(i, 0, 255 - i);
  const Bytes colour = Encoded(indexed);
  ASSERT_TRUE(ReadJpegInfo(colour.data(), colour.size(), info));
  EXPECT_EQ(info.Components, 3);
  Raster decoded;
  std::string error;
  ASSERT_TRUE(DecodeJpeg(colour.data(), colour.size(), false, decoded, error));
  // Checks the blue byte at column 25, row 10. The index there is (130 + 134) / 2 = 132, so blue
  // should be near 255 - 132 = 123; the tolerance of 8 allows for lossy compression.
  EXPECT_NEAR(decoded.Row(10)[3 * 25 + 2], 255 - TestPicture(50, 20, true).Row(10)[25], 8);

  // The estimate: whole kilobytes of the encoding, grey for grey palettes.
  const Raster big = TestPicture(400, 300, false);
  // The integer division drops the part of a kilobyte that is left over, so an encoding of 2047
  // bytes would count as 1.
  EXPECT_EQ(EstimateJpegSize(big, 9, 80), static_cast<int>(Encoded(big, 80).size() / 1024));
  const Raster bigGrey = TestPicture(400, 300, true);
  // The same picture is measured with second arguments 1 and 3: the first must match a
  // one-component encoding, the second a colour one.
  EXPECT_EQ(EstimateJpegSize(bigGrey, 1, 80), static_cast<int>(Encoded(bigGrey, 80, true).size() / 1024));
  EXPECT_EQ(EstimateJpegSize(bigGrey, 3, 80), static_cast<int>(Encoded(bigGrey, 80, false).size() / 1024));
  Raster sixteen;
  ASSERT_TRUE(sixteen.Allocate(4, 4, RasterFormat::Grey16));
  // A 16-bit grey picture has no estimate, which is reported as -1 rather than 0.
  EXPECT_EQ(EstimateJpegSize(sixteen, 1, 80), -1);
  EXPECT_EQ(EstimateJpegSize(5, 80), -1) << "a slot without a window has no picture";
}

TEST_F(JpegTest, WritingGoesThroughATemporaryFile) {
  const Raster rgb = TestPicture(30, 10, false);
  const std::string name = folder.File("Ausgabe ü.jpg");
  // A file of that name already exists, so the write has to replace its content and not merely
  // create it.
  fixtures::WriteBytes(name, Bytes{'o', 'l', 'd'});
  ASSERT_TRUE(WriteJpegFile(rgb, 85, false, name));
  // Encoding the same picture at the same quality gives the same bytes, so the file can be
  // compared whole.
  EXPECT_EQ(fixtures::ReadBytes(name), Encoded(rgb, 85));
  // Exactly one file may remain in the folder, which shows that the temporary one is gone after a
  // successful write.
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(folder.Path()))
    files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
  // The folder does not exist, so the write must fail, with the single message expected below.
  EXPECT_FALSE(WriteJpegFile(rgb, 85, false, folder.File("missing/x.jpg")));
  ASSERT_EQ(messages.size(), 1u);
}

} // namespace

// Stands outside JpegTest and so runs without its recorders; the shared helper does the checking
// for the .jpg files.
TEST(JpegCraftedFiles, AreRefusedByLoaderAndPreviewWithinTheMemoryCeiling) {
  crafted::ExpectCraftedFilesRefused({".jpg"});
}
