// The save dialog's engine part: file types, extensions, number formats, the JPEG size
// search, and the save command's refusals (declined overwrite, failed write).
#include "core/RecentFiles.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/SaveOptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

using namespace quenlith;

// Checks the save code at two levels. The first tests call its helpers directly, mostly with
// tables of cases named through SCOPED_TRACE, and use a made-up size curve in place of a real JPEG
// encoder. The SaveFixture tests then run SaveImageAs on a small image in slot 3, inside a fresh
// temporary folder, and compare the outcome, the returned target name, the messages, the files on
// disk and the slot's globals. Settings, slots and shell hooks are global, so tests that change
// them must put them back.
TEST(SaveOptions, ReplaceExtensionTakesThePartAfterTheLastDotOfTheName) {
  struct Case {
    const char *name;
    const char *in;
    const char *ext;
    const char *out;
  };
  // Only a dot inside the last path component counts, and not one that opens it: "/data/.m31" has
  // no extension, so ".fit" is appended instead of replacing ".m31".
  const Case cases[] = {
      {"plain", "/data/m31.fts", ".jpg", "/data/m31.jpg"},
      {"no extension", "/data/m31", ".png", "/data/m31.png"},
      {"dot in folder only", "/da.ta/m31", ".bmp", "/da.ta/m31.bmp"},
      {"two dots", "/data/m31.stack.fit", ".tif", "/data/m31.stack.tif"},
      {"hidden file", "/data/.m31", ".fit", "/data/.m31.fit"},
      {"umlaut and blank", "/bilder/Mond über Köln.png", ".fts", "/bilder/Mond über Köln.fts"},
      {"same extension", "a.jpg", ".jpg", "a.jpg"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplaceExtension(c.in, c.ext), c.out);
  }
}

TEST(SaveOptions, TypeFollowsTheFirstFourCharactersOfTheUpperCaseExtension) {
  struct Case {
    const char *name;
    SaveFileType type;
  };
  // Four characters are the dot and three letters. ".BMPX" is cut to ".BMP" and matches, while
  // ".JPEG" is cut to ".JPE", matches nothing and falls back to FITS, as does a name without an
  // extension.
  const Case cases[] = {
      {"a.bmp", SaveFileType::Bmp},
      {"a.JPG", SaveFileType::Jpeg},
      {"a.jpeg", SaveFileType::Fits},
      {"a.png", SaveFileType::Png},
      {"a.fts", SaveFileType::Fits},
      {"a", SaveFileType::Fits},
      {"a.bmpx", SaveFileType::Bmp},
      {"a.ppm", SaveFileType::Fits},
      {"a.tiff", TiffSavingAvailable() ? SaveFileType::Tiff : SaveFileType::Fits},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SaveTypeForFileName(c.name), c.type);
  }
}

// A typed name asks for a type only through an extension the dialog knows; the type box
// decides for any other name.
TEST(SaveOptions, TypedExtensionChoosesTheType) {
  const bool tiff = TiffSavingAvailable();
  struct Case {
    const char *name;
    bool known;
    SaveFileType type;
  };
  const Case cases[] = {
      {"lrgb.fit", true, SaveFileType::Fits},
      {"lrgb.FITS", true, SaveFileType::Fits},
      {"/a.b/lrgb.fts", true, SaveFileType::Fits},
      {"lrgb.bmp", true, SaveFileType::Bmp},
      {"lrgb.jpeg", true, SaveFileType::Jpeg},
      {"lrgb.JPG", true, SaveFileType::Jpeg},
      {"lrgb.tiff", tiff, SaveFileType::Tiff},
      {"lrgb.tif", tiff, SaveFileType::Tiff},
      {"lrgb.png", true, SaveFileType::Png},
      {"lrgb", false, SaveFileType::Png},
      {"lrgb.", false, SaveFileType::Png},
      {"lrgb.fi", false, SaveFileType::Png},
      {"lrgb.fitsx", false, SaveFileType::Png},
      {"lrgb.ppm", false, SaveFileType::Png},
      {".fit", false, SaveFileType::Png},
      {"/daten.fit/lrgb", false, SaveFileType::Png},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from PNG shows that an unknown extension leaves the caller's choice alone:
    // "lrgb.ppm" must return false with PNG still in place.
    SaveFileType type = SaveFileType::Png; // what the type box shows
    EXPECT_EQ(SaveTypeForTypedName(c.name, type), c.known);
    EXPECT_EQ(type, c.type);
  }
}

TEST(SaveOptions, FormatListAndExtensions) {
  ResetSettings();
  const std::vector<TSaveFormat> list = SaveFormatList();
  // The TIFF entry exists only where TIFF saving is available, so neither the list length nor the
  // position of PNG may be hard-coded.
  ASSERT_EQ(list.size(), TiffSavingAvailable() ? 5u : 4u);
  EXPECT_EQ(list.front().Type, SaveFileType::Fits);
  EXPECT_EQ(list.back().Name, "PNG    (Bittiefe=8)");
  // ".fits" files are FITS files too: the filter must not hide them.
  std::string expected = "FITS|*.fts; *.fit; *.fits|BITMAP|*.bmp|JPEG|*.jpg|";
  if (TiffSavingAvailable())
    expected += "TIFF|*.tif|";
  expected += "PNG    (Bittiefe=8)|*.png";
  EXPECT_EQ(SaveDialogFilter(), expected);
  // The FITS extension comes from this global setting. It is set here so that the next check does
  // not depend on the default.
  FitsExtension = ".fts";
  EXPECT_EQ(SaveExtension(SaveFileType::Fits), ".fts");
  EXPECT_EQ(SaveExtension(SaveFileType::Jpeg), ".jpg");
  EXPECT_EQ(SaveExtension(SaveFileType::Png), ".png");
  EXPECT_EQ(SaveExtension(SaveFileType::Bmp), ".bmp");
  EXPECT_EQ(SaveExtension(SaveFileType::Tiff), ".tif");
  // Keeps the assigned FITS extension from leaking into later tests of the same process.
  ResetSettings();
}

TEST(SaveOptions, NumberFormatsOfFitsAndTiff) {
  EXPECT_EQ(FitsChoiceOfFormat(-32), 0);
  EXPECT_EQ(FitsChoiceOfFormat(32), 1);
  EXPECT_EQ(FitsChoiceOfFormat(16), 2);
  EXPECT_EQ(BitpixOfFitsChoice(0), -32);
  EXPECT_EQ(BitpixOfFitsChoice(1), 32);
  EXPECT_EQ(BitpixOfFitsChoice(2), 16);
  // A choice outside the list falls back to -32, the same as item 0.
  EXPECT_EQ(BitpixOfFitsChoice(7), -32);
  // Low two bits the list item (3 counts as 16 bit), 4 added for compression.
  for (int format = 0; format < 8; ++format) {
    SCOPED_TRACE(format);
    EXPECT_EQ(TiffChoiceOfFormat(format), std::min(format & 3, 2));
    EXPECT_EQ(TiffCompressedOfFormat(format), format > 3);
    // Not every format survives the round trip: 7 gives choice 2 (3 is capped) with compression
    // and comes back as 6, just as 3 comes back as 2.
    EXPECT_EQ(TiffFormatOf(TiffChoiceOfFormat(format), TiffCompressedOfFormat(format)),
              std::min(format & 3, 2) + (format & 4));
  }
}

TEST(SaveOptions, FitsAndTiffChoicesAreKeptApart) {
  // The two choices start with different values, so a read or write that reaches the wrong field
  // shows up. Which one is used depends on Type at the time of the call.
  TSaveDialogState s;
  s.FitsChoice = 0;
  s.TiffChoice = 1;
  s.Type = SaveFileType::Fits;
  SetNumberFormatChoice(s, 2); // "16 Bit Ganzzahl" with FITS
  s.Type = SaveFileType::Tiff;
  EXPECT_EQ(NumberFormatChoice(s), 1);
  s.Type = SaveFileType::Fits;
  EXPECT_EQ(NumberFormatChoice(s), 2);
  s.Type = SaveFileType::Jpeg; // a list change with JPEG chosen touches neither
  SetNumberFormatChoice(s, 0);
  EXPECT_EQ(s.FitsChoice, 2);
  EXPECT_EQ(s.TiffChoice, 1);
}

TEST(SaveOptions, PanelsPerType) {
  struct Case {
    SaveFileType type;
    bool jpeg, number, compression;
  };
  const Case cases[] = {{SaveFileType::Fits, false, true, false},
                        {SaveFileType::Bmp, false, false, false},
                        {SaveFileType::Jpeg, true, false, false},
                        {SaveFileType::Tiff, false, true, true},
                        {SaveFileType::Png, false, false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const TOptionPanels p = OptionPanelsFor(c.type);
    EXPECT_EQ(p.Jpeg, c.jpeg);
    EXPECT_EQ(p.NumberFormat, c.number);
    EXPECT_EQ(p.Compression, c.compression);
  }
}

TEST(SaveOptions, FieldTexts) {
  int q = -1;
  // Numbers outside 0 to 100 are clamped and accepted, but trailing letters, empty text and values
  // too large for an int are refused.
  EXPECT_TRUE(ParseQualityText("85", q));
  EXPECT_EQ(q, 85);
  EXPECT_TRUE(ParseQualityText("150", q));
  EXPECT_EQ(q, 100);
  EXPECT_TRUE(ParseQualityText("-3", q));
  EXPECT_EQ(q, 0);
  EXPECT_FALSE(ParseQualityText("8x", q));
  EXPECT_FALSE(ParseQualityText("", q));
  EXPECT_FALSE(ParseQualityText("99999999999999", q));
  int kb = 0;
  // Blanks around the number are allowed. Unlike the quality, a size of 0 is refused, not clamped.
  EXPECT_TRUE(ParseSizeText(" 120 ", kb));
  EXPECT_EQ(kb, 120);
  EXPECT_FALSE(ParseSizeText("0", kb));
  EXPECT_FALSE(ParseSizeText("zwölf", kb));
  // The dialog accepts quality 0, but the encoder's range starts at 1, so 0 is raised.
  EXPECT_EQ(EncoderQuality(0), 1);
  EXPECT_EQ(EncoderQuality(1), 1);
  EXPECT_EQ(EncoderQuality(100), 100);
  EXPECT_EQ(EncoderQuality(101), 100);
}

namespace {
// A strictly rising size curve: 20 KB at quality 0 to 20 + 3 * 100 + 100 at 100.
int FakeSize(int q) {
  return 20 + 3 * q + (q * q) / 100;
}
} // namespace

TEST(SaveOptions, SizeSearchFindsTheHighestQualityWithinTheWish) {
  // The range passes both ends of the curve: wishes below 23, the size at quality 1, must give 0,
  // and wishes from 420 up must give 100.
  for (int wanted = 1; wanted <= 450; ++wanted) {
    SCOPED_TRACE(wanted);
    TJpegSizeCache cache;
    // Sizes cached for one wish would hide estimator calls for the next, so each round starts with
    // an empty cache.
    ClearJpegSizeCache(cache);
    int calls = 0;
    const int q = FindJpegQualityForSize(wanted, cache, [&calls](int quality) {
      ++calls;
      return FakeSize(quality);
    });
    // The slow reference: the highest quality 0..100 whose size does not exceed the wish;
    // 0 when even quality 1 is too large.
    int expected = 0;
    for (int k = 1; k <= 100; ++k)
      if (FakeSize(k) <= wanted)
        expected = k;
    EXPECT_EQ(q, expected);
    // Halving 100 candidates takes at most 7 steps, so the limit leaves one to spare.
    EXPECT_LE(calls, 8); // bisection, not a scan
    EXPECT_EQ(cache[50], FakeSize(50));
  }
}

TEST(SaveOptions, SizeSearchUsesTheCacheAndStopsOnCancel) {
  TJpegSizeCache cache;
  ClearJpegSizeCache(cache);
  std::vector<int> asked;
  const auto estimate = [&asked](int q) {
    asked.push_back(q);
    return FakeSize(q);
  };
  // The answer here is 51, since 199 fits into 200 and 203 does not.
  const int first = FindJpegQualityForSize(200, cache, estimate);
  const std::size_t firstCalls = asked.size();
  EXPECT_EQ(FindJpegQualityForSize(200, cache, estimate), first);
  EXPECT_EQ(asked.size(), firstCalls); // every quality came from the cache
  // An estimate equal to the wish ends the search at once.
  ClearJpegSizeCache(cache);
  asked.clear();
  // The wish is exactly 195, the size at quality 50. As 50 is the first quality tried, one
  // estimate is enough.
  EXPECT_EQ(FindJpegQualityForSize(FakeSize(50), cache, estimate), 50);
  EXPECT_EQ(asked, std::vector<int>{50});
  // A wish below the size at quality 1 gives 0; quality 0 itself is never estimated.
  ClearJpegSizeCache(cache);
  EXPECT_EQ(FindJpegQualityForSize(5, cache, estimate), 0);
  // The value -1 marks a quality that has not been estimated.
  EXPECT_EQ(cache[0], -1);
  std::atomic<bool> cancel{true};
  ClearJpegSizeCache(cache);
  // A cancelled search returns -1, which stays distinct from 0, the result for a wish that cannot
  // be met.
  EXPECT_EQ(FindJpegQualityForSize(200, cache, estimate, &cancel), -1);
}

namespace {
struct SaveFixture : ::testing::Test {
  std::filesystem::path dir;
  std::vector<std::string> messages;
  // Refusal is the default, so a test that wants to replace an existing file must set Yes itself.
  DialogAnswer answer = DialogAnswer::No;
  void SetUp() override {
    ResetAllSlots();
    ResetSettings();
    // mkdtemp replaces the X characters in place, so it needs a writable string, not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenlith_save_XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // The hook captures this fixture and reads answer at each call, so a test can change the reply
    // between saves. TearDown must remove the hook before the fixture is gone.
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return answer;
    };
    FIT &img = SlotImage[3];
    img.Width = 4;
    img.Height = 2;
    img.PlaneCount = 1;
    // Planes are counted from 1, and the plane holds Width * Height = 8 values.
    img.Planes[1] = {0, 1, 2, 3, 4, 5, 6, 7};
    // Derived and the file name below are set so that the tests can see whether a refused or
    // failed save altered them.
    img.Derived = true;
    SlotUsed[3] = true;
    SlotFileName[3] = (dir / "ergebnis_2.fts").string();
  }
  void TearDown() override {
    ResetShellHooks();
    ResetAllSlots();
    ResetSettings();
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup cannot fail the test.
    std::filesystem::remove_all(dir, ec);
  }
};
} // namespace

TEST_F(SaveFixture, DecliningTheOverwriteWritesNothingAndKeepsTheSlot) {
  const std::filesystem::path existing = dir / "alt.bmp";
  std::ofstream(existing) << "old";
  // Only Yes permits replacing the file; even Ok counts as declining.
  for (DialogAnswer a : {DialogAnswer::No, DialogAnswer::Cancel, DialogAnswer::Ok}) {
    messages.clear();
    answer = a;
    TSaveRequest r;
    r.Slot = 3;
    r.Type = SaveFileType::Bmp;
    // The request says ".fts" but the type is BMP. The question must therefore be asked about
    // "alt.bmp", the name after the extension is replaced, not about the name as typed.
    r.FileName = (dir / "alt.fts").string();
    std::string target;
    EXPECT_EQ(SaveImageAs(r, target), SaveOutcome::Declined);
    EXPECT_EQ(target, existing.string());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], existing.string() + "\r\n ist bereits vorhanden. Vorhandene Datei ersetzen?");
    std::ifstream in(existing);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "old");
    EXPECT_EQ(SlotFileName[3], (dir / "ergebnis_2.fts").string());
    EXPECT_TRUE(SlotImage[3].Derived);
  }
}

TEST_F(SaveFixture, AFailedWriteKeepsNameFlagAndRecentFilesInEveryFormat) {
  // A folder below a regular file cannot be created, not even by root.
  const std::filesystem::path blocker = dir / "datei.txt";
  std::ofstream(blocker) << "x";
  RecentFiles[1] = "/vorher/a.fit";
  for (SaveFileType type :
       {SaveFileType::Fits, SaveFileType::Bmp, SaveFileType::Jpeg, SaveFileType::Tiff, SaveFileType::Png}) {
    SCOPED_TRACE(static_cast<int>(type));
    messages.clear();
    TSaveRequest r;
    r.Slot = 3;
    r.Type = type;
    r.FileName = (blocker / "bild.fts").string();
    std::string target;
    EXPECT_EQ(SaveImageAs(r, target), SaveOutcome::Failed);
    EXPECT_EQ(target, ReplaceExtension(r.FileName, SaveExtension(type)));
    ASSERT_FALSE(messages.empty());
    // Only the last message is compared, so others may come before it.
    EXPECT_EQ(messages.back(), "Fehler: " + target);
    EXPECT_EQ(SlotFileName[3], (dir / "ergebnis_2.fts").string());
    EXPECT_TRUE(SlotImage[3].Derived);
    EXPECT_EQ(RecentFiles[1], "/vorher/a.fit");
    // The failed target must neither take the first entry nor push the old one down to the second.
    EXPECT_TRUE(RecentFiles[2].empty());
  }
}

TEST_F(SaveFixture, EveryFormatWritesUnderALongNameAndThroughALink) {
  // The link below leads to an existing file, so the overwrite question has to be answered with
  // Yes.
  answer = DialogAnswer::Yes;
  // BMP, JPEG and PNG are written from the window's picture.
  SlotHasWindow[3] = true;
  const std::filesystem::path real = dir / "daten";
  const std::filesystem::path links = dir / "verweise";
  std::filesystem::create_directories(real);
  std::filesystem::create_directories(links);
  for (SaveFileType type :
       {SaveFileType::Fits, SaveFileType::Bmp, SaveFileType::Jpeg, SaveFileType::Tiff, SaveFileType::Png}) {
    SCOPED_TRACE(static_cast<int>(type));
    const std::string ext = SaveExtension(type);
    // The longest name the file system takes: nothing but the temporary file may be longer.
    const std::filesystem::path longName = dir / (std::string(255 - ext.size(), 'l') + ext);
    TSaveRequest r;
    r.Slot = 3;
    r.Type = type;
    r.FileName = longName.string();
    std::string target;
    EXPECT_EQ(SaveImageAs(r, target), SaveOutcome::Saved);
    EXPECT_EQ(target, longName.string());
    EXPECT_GT(std::filesystem::file_size(longName), 0u);
    std::filesystem::remove(longName);

    // A link is written through: it stays a link, the file it names holds the image.
    const std::filesystem::path file = real / ("bild" + ext);
    const std::filesystem::path link = links / ("verweis" + ext);
    std::ofstream(file) << "old";
    std::filesystem::create_symlink(file, link);
    r.FileName = link.string();
    EXPECT_EQ(SaveImageAs(r, target), SaveOutcome::Saved);
    // Renaming a finished file over the link would replace the link itself and leave the old
    // content in the file behind it.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // The old content was 3 bytes long, so a larger file shows that the image arrived.
    EXPECT_GT(std::filesystem::file_size(file), 3u);
    std::filesystem::remove(link);
    std::filesystem::remove(file);
    // With the link and its file removed, anything still here would be a leftover temporary file.
    EXPECT_TRUE(std::filesystem::is_empty(real));
    EXPECT_TRUE(std::filesystem::is_empty(links));
  }
  // The two folders stay in place and each long-named file was removed, so a regular file found
  // here was left behind by a save.
  std::size_t left = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    left += e.is_directory() ? 0 : 1;
  EXPECT_EQ(left, 0u);
}
