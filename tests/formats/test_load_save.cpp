// The load dispatcher: which reader a name goes to, what it leaves in the slot, and
// that failures leave the slot free.
#include "core/ColourModels.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/Raster.h"
#include "formats/Bmp.h"
#include "formats/Fits.h"
#include "formats/Jpeg.h"
#include "formats/LoadSave.h"
#include "formats/Tiff.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quenlith;
namespace fs = std::filesystem;

namespace {

// Each test runs against freshly reset global slots and hooks, in a directory of its own.
// WriteFits and MakeBmp make the input with the program's own writers, LoadImageFile reads it into
// a numbered slot, and the tests then compare SlotImage, SlotHeader and SlotUsed. Dialog texts
// land in messages, so a test can prove that a load was silent or spoke exactly once.
class LoadSaveTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    // The lambda holds this fixture's address, so the hook must be gone before the fixture dies;
    // TearDown resets it. Answering Ok at once keeps a load from waiting for a user.
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    // The space and the umlaut put a difficult path into each load, and the process id keeps test
    // processes running side by side out of each other's files.
    dir = fs::temp_directory_path() / ("quenlith load ü " + std::to_string(::getpid()));
    fs::create_directories(dir);
    // OptionFlags is global and one test changes it, so the values are put back in TearDown.
    savedOptions = OptionFlags;
  }
  void TearDown() override {
    OptionFlags = savedOptions;
    ResetAllSlots();
    ResetShellHooks();
    fs::remove_all(dir);
  }

  std::string PathFor(const std::string &name) const { return (dir / name).string(); }

  // A 4 x 3 image written as FITS -32 through the slot store.
  std::string WriteFits(const std::string &name, int planes = 1) {
    // A scratch slot well above those the tests load into, so making a file doesn't disturb a slot
    // under test.
    const int s = 40;
    FIT &img = SlotImage[s];
    img.Width = 4;
    img.Height = 3;
    img.PlaneCount = planes;
    img.IsColor = planes == 3;
    // Planes count from 1. Pixel i of plane p holds 10 * p + i, so index 5 of plane 1 is 15 and a
    // mixed-up plane or pixel shows in the value.
    for (int p = 1; p <= planes; ++p) {
      img.Planes[p].resize(12);
      for (int i = 0; i < 12; ++i)
        img.Planes[p][i] = static_cast<float>(10 * p + i);
    }
    SlotUsed[s] = true;
    CreateBasicHeader(s);
    if (planes == 3)
      MakeHeader3D(s);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't stand in
    // a function that returns a string.
    EXPECT_TRUE(SaveFits(s, -32, PathFor(name), false, false));
    const std::string path = SlotFileName[s]; // the writer may change the extension
    FreeSlot(s);
    // Whatever the writer reported is dropped, so that a later check of messages sees the load
    // alone.
    messages.clear();
    return path;
  }

  // Here x counts bytes, not pixels: 5 pixels of 3 bytes make 15 per row. The values grow by 20
  // per byte and wrap at 256, so byte 14 of row 1 is 281 - 256 = 25.
  std::string MakeBmp(const std::string &name) {
    Raster r;
    EXPECT_TRUE(r.Allocate(5, 2, RasterFormat::Rgb24));
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 15; ++x)
        r.Row(y)[x] = static_cast<std::uint8_t>(20 * x + y);
    const std::string path = PathFor(name);
    EXPECT_TRUE(quenlith::WriteBmp(r, path));
    return path;
  }

  fs::path dir;
  std::vector<std::string> messages;
  std::array<std::uint8_t, OptionFlagCount> savedOptions{};
};

// The key is the last extension in capitals, cut to the dot and three characters, so .fits and
// .fit share one key. A dot in a folder name doesn't count, while a leading dot in the file name
// does, and a closing dot gives a bare dot.
TEST_F(LoadSaveTest, ExtensionKeys) {
  struct Case {
    const char *name;
    const char *key;
  };
  const Case cases[] = {
      {"/a/picture.fits", ".FIT"},
      {"/a/scan.tiff", ".TIF"},
      {"/a/photo.jpeg", ".JPE"},
      {"/a/x.fts", ".FTS"},
      {"/a/noext", ""},
      {"/a.b/noext", ""},
      {"/a/x.Png", ".PNG"},
      {"/a/y.tar.gz", ".GZ"},
      {"/a/.hidden", ".HID"},
      {"/a/z.", "."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadExtensionKey(c.name), c.key);
  }
}

TEST_F(LoadSaveTest, FitsLoadsWithItsCardsAndNoExtraDateCards) {
  // Spaces and brackets belong to the name and must reach the reader unchanged.
  const std::string path = WriteFits("m 31 [1].fit");
  // A stale header is planted in the slot before loading; OLDCARD must not survive among the cards
  // of the new file.
  SlotHeader[1] = {"SIMPLE  = T", "OLDCARD = 1", "END"};
  ASSERT_TRUE(LoadImageFile(1, path));
  EXPECT_TRUE(SlotUsed[1]);
  EXPECT_EQ(SlotFileName[1], path);
  const FIT &img = SlotImage[1];
  EXPECT_EQ(img.Width, 4);
  EXPECT_EQ(img.Height, 3);
  EXPECT_EQ(img.PlaneCount, 1);
  EXPECT_FALSE(img.Derived);
  EXPECT_EQ(img.Planes[1][5], 15.0f);
  EXPECT_EQ(FindHeaderKey(1, "OLDCARD"), -1);
  // The file carries no date: the modification time gives DATE and TIME cards, once.
  EXPECT_GE(FindHeaderKey(1, "DATE    ="), 1);
  EXPECT_GE(FindHeaderKey(1, "TIME    ="), 1);
  EXPECT_TRUE(messages.empty());

  // A file that already has a DATE card gets no further date cards.
  SaveFits(1, -32, path, false, false);
  // Slot 1 has just been saved back over its own file, this time with the date cards that the
  // first load added.
  ASSERT_TRUE(LoadImageFile(2, path));
  int dates = 0;
  // rfind with position 0 is a test for the prefix, and the bool adds 0 or 1. DATE-OBS would count
  // too, so a total of 1 rules out any second date card before END.
  for (int i = 1; i < FindEndCard(2); ++i)
    dates += SlotHeader[2][static_cast<size_t>(i)].rfind("DATE", 0) == 0;
  EXPECT_EQ(dates, 1);
}

TEST_F(LoadSaveTest, BmpAndPngGoThroughTheirReaders) {
  const std::string bmp = MakeBmp("bild.bmp");
  ASSERT_TRUE(LoadImageFile(3, bmp));
  EXPECT_EQ(SlotImage[3].Width, 5);
  EXPECT_TRUE(SlotImage[3].IsColor);
  EXPECT_EQ(SlotImage[3].PlaneCount, 3);
  // Byte 3 of row 0 is 20 * 3 = 60. Swapped red and blue would give 100 here, and a flipped row
  // order 61.
  EXPECT_EQ(SlotImage[3].Planes[1][1], 20.0f * 3); // R of pixel (1, 0)
}

TEST_F(LoadSaveTest, TiffAndJpegGoThroughTheirReaders) {
  // A TIFF written from a FITS image, and a JPEG written from a picture.
  const std::string fits = WriteFits("quelle.fit");
  ASSERT_TRUE(LoadImageFile(9, fits));
  const std::string tif = PathFor("scan.tiff");
  ASSERT_TRUE(SaveTiff(9, 1, tif));
  // The .tiff name shortens to the key .TIF, so this also covers the long spelling.
  ASSERT_TRUE(LoadImageFile(10, tif));
  EXPECT_EQ(SlotImage[10].Width, 4);
  EXPECT_EQ(SlotImage[10].Height, 3);

  Raster r;
  ASSERT_TRUE(r.Allocate(16, 8, RasterFormat::Rgb24));
  const std::string jpeg = PathFor("photo.jpeg");
  // The picture was never filled and JPEG is lossy, so just the size is compared after loading.
  ASSERT_TRUE(WriteJpegFile(r, 90, false, jpeg));
  ASSERT_TRUE(LoadImageFile(11, jpeg));
  EXPECT_EQ(SlotImage[11].Width, 16);
  EXPECT_EQ(SlotImage[11].Height, 8);
  EXPECT_TRUE(messages.empty());
}

TEST_F(LoadSaveTest, BmpWithADateTextGetsObservationCards) {
  Raster r;
  // 40 pixels of 3 bytes in 10 rows give 1200 bytes of pixels, which takes the file past the 1050
  // bytes asserted below.
  ASSERT_TRUE(r.Allocate(40, 10, RasterFormat::Rgb24));
  const std::string path = PathFor("kamera.bmp");
  ASSERT_TRUE(quenlith::WriteBmp(r, path));
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // The literal is split because an octal escape takes up to three digits: written in one piece,
    // the null and the following 202 would merge into other characters.
    const char text[] = "\0"
                        "2024:05:06 07:08:09"
                        "\0";
    f.seekp(100);
    // sizeof counts the nulls on both sides and the literal's own terminator, 22 bytes in all;
    // strlen would stop at the leading null and give 0.
    f.write(text, sizeof text);
  }
  ASSERT_GT(fs::file_size(path), 1050u);
  ASSERT_TRUE(LoadImageFile(12, path));
  EXPECT_EQ(GetHeaderValue(12, "DATE-OBS"), "2024-05-06");
  EXPECT_EQ(GetHeaderValue(12, "TIME-OBS"), "07:08:09");
  // The observation text takes the place of the modification time. The blanks up to the equals
  // sign make this match the plain DATE card and not DATE-OBS.
  EXPECT_EQ(FindHeaderKey(12, "DATE    ="), -1);
}

TEST_F(LoadSaveTest, RefusalsAreSilentAndLeaveTheSlotFree) {
  const std::string path = WriteFits("a.fit");
  // The file itself is good, so slots 0 and -1 are refused for their number alone.
  EXPECT_FALSE(LoadImageFile(0, path));
  EXPECT_FALSE(LoadImageFile(-1, path));
  EXPECT_FALSE(LoadImageFile(2, PathFor("missing.fit")));
  EXPECT_FALSE(LoadImageFile(2, dir.string())); // a folder is no file
  EXPECT_TRUE(messages.empty());
  // Just the flags are set, without images, which is enough to bring the count of open images to
  // the limit.
  for (int s = 1; s <= SlotLimit; ++s)
    SlotUsed[s] = true;
  SlotUsed[7] = false;
  EXPECT_EQ(CountImages(), 48);
  EXPECT_TRUE(LoadImageFile(7, path));
  // The load filled slot 7, so the count is 48 again only after another slot is given up.
  FreeSlot(8);
  EXPECT_EQ(CountImages(), 48);
  SlotUsed[8] = true; // 49 open: every load is refused
  EXPECT_FALSE(LoadImageFile(8, path));
  EXPECT_TRUE(messages.empty());
}

TEST_F(LoadSaveTest, DamagedAndUnknownFilesGiveOneMessageNamingTheFileAndAFreeSlot) {
  struct Case {
    const char *name;
    std::string bytes;
    const char *message; // the reader's text before the name ("" when not fixed here)
  };
  // The renamed PNG is given an explicit length of 16 because its text contains null bytes;
  // without it the string would end after the 8 signature bytes.
  const Case cases[] = {
      {"broken.fit", "SIMPLE  = nonsense", "Der Header konnte nicht erkannt werden!\n"},
      {"broken.bmp", "BM\x10\x00\x00\x00", "Die BMP Datei ist beschädigt oder wird nicht unterstützt: "},
      {"broken.png", "\x89PNG\r\n\x1a\n", "Die PNG Datei ist beschädigt oder wird nicht unterstützt: "},
      // A PNG file renamed: the TIFF reader's text, not libtiff's.
      {"png renamed.tif", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), "Unable to open file '"},
      {"broken.tiff", "II*\0\x08\0\0\0\x01\0", "Unable to open file '"},
      {"broken.jpg", "\xff\xd8\xff\xdb", ""},
      {"animation.gif", "GIF89a", ""},
      {"no extension", "data", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    const std::string path = PathFor(c.name);
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before the load starts.
    std::ofstream(path, std::ios::binary) << c.bytes;
    EXPECT_FALSE(LoadImageFile(4, path));
    EXPECT_FALSE(SlotUsed[4]);
    EXPECT_TRUE(SlotImage[4].Planes[1].empty());
    // Fatal, because the checks below read messages[0].
    ASSERT_EQ(messages.size(), 1u);
    // With several files on the command line the message tells which one failed (the
    // camera-RAW decoder, which gets what no reader knows, by the name without its folder).
    EXPECT_NE(messages[0].find(*c.message ? path : std::string(c.name)), std::string::npos) << messages[0];
    // For a fixed text, everything before the path must match exactly, so a library's own wording
    // in front of it would fail.
    if (*c.message) {
      EXPECT_EQ(messages[0].substr(0, messages[0].find(path)), c.message);
    }
  }
}

TEST_F(LoadSaveTest, YuvOptionAndFirstZoom) {
  const std::string path = WriteFits("colour.fts", 3);
  // The hook's answer must reach DisplaySettings of the loaded slot.
  Hooks().firstDisplayZoom = [](int) { return 35; };
  OptionFlags[OptionYuvOnLoad] = 1;
  ASSERT_TRUE(LoadImageFile(5, path));
  EXPECT_TRUE(SlotImage[5].IsColor);
  EXPECT_EQ(SlotImage[5].ColorModel, 1);
  EXPECT_EQ(DisplaySettings[5].Zoom, 35);
  // The same file is loaded again with just the flag changed, so the different ColorModel can come
  // from nothing else.
  OptionFlags[OptionYuvOnLoad] = 0;
  ASSERT_TRUE(LoadImageFile(6, path));
  EXPECT_EQ(SlotImage[6].ColorModel, 0);
}

} // namespace
