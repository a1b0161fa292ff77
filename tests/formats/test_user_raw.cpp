// User RAW formats: reading dumps of 8 and 16 bits in both byte orders, the sizes a
// format must fit, the definitions files (reading, damaged files at start-up, writing),
// the editor's store rule, the lists built from the table, and demosaicing through the
// colour-sensor services.
#include "formats/UserRaw.h"

#include "core/ProgramFiles.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "formats/CameraRaw.h"
#include "formats/ColourSensorServices.h"
#include "formats/Fits.h"
#include "formats/LoadSave.h"
#include "formats/OpenPreview.h"
#include "formats/OpenableFiles.h"
#include "support/program_folder.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

constexpr int S = 3;

// The intel argument goes straight into SwapBytes. In these tests true is paired with dumps that
// hold the high byte first, and false with the low byte first, so choose Dump's bigEndian argument
// to match.
Trawformat Format(const std::string &ext, int header, int width, int height, int bits, bool intel) {
  Trawformat f;
  f.Use = true;
  f.Extension = ext;
  f.HeaderLength = header;
  f.Width = width;
  f.Height = height;
  f.BitsPerPixel = bits;
  f.SwapBytes = intel;
  return f;
}

// The sample of pixel i of a test dump: distinct in both bytes.
std::uint16_t Value(std::size_t i) {
  // The cast wraps modulo 65536. Pixel 1 is 0x0403, while pixel 85 comes to 65623 and is stored as
  // 87, so large dumps repeat no simple ramp but stay predictable.
  return static_cast<std::uint16_t>(0x0102u + 0x0301u * i);
}

// Builds header bytes followed by samples without padding. The 0xEE filler makes a read from the
// wrong offset show up in the pixel values. With 8 bits just the low byte of Value is kept, so
// pixel 1 is 0x03.
Bytes Dump(std::size_t header, std::size_t pixels, int bits, bool bigEndian) {
  Bytes b(header, 0xEE);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint16_t v = Value(i);
    if (bits == 8) {
      b.push_back(static_cast<std::uint8_t>(v));
    } else if (bigEndian) {
      b.push_back(static_cast<std::uint8_t>(v >> 8));
      b.push_back(static_cast<std::uint8_t>(v));
    } else {
      b.push_back(static_cast<std::uint8_t>(v));
      b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  return b;
}

// The format table, the option flags, the extension list and the colour services are globals, so
// the fixture resets them around each test. Tests fill the table themselves, and those that depend
// on the extension list must have it rebuilt afterwards.
class UserRawTest : public FileTest {
protected:
  UserRawTest() : FileTest("quenlith_user_raw_") {}
  void SetUp() override {
    FileTest::SetUp();
    OptionFlags = DefaultOptionFlags;
    RawFormats = {};
    // The list is derived from the table and does not follow it by itself. Without this call,
    // extensions of an earlier test would remain.
    RebuildRawExtensionList();
  }
  void TearDown() override {
    RawFormats = {};
    RebuildRawExtensionList();
    // A test may install lambdas that capture its locals by reference. They must be gone before
    // another test can call them, as those locals no longer exist.
    ColourSensorServices() = TColourSensorServices{};
    OptionFlags = DefaultOptionFlags;
    FileTest::TearDown();
  }
  // Writes the bytes into the test's folder and returns the full path. A second call with the same
  // name is meant to replace the content, as the table test does for each case.
  std::string File(const std::string &name, const Bytes &bytes) {
    const std::string path = (dir / name).string();
    WriteFile(path, bytes);
    return path;
  }
};

TEST_F(UserRawTest, DumpsReadByTheirFormat) {
  struct Case {
    const char *name;
    Trawformat format;
    std::size_t extraBytes; // beyond header + pixels (negative sizes as one byte less below)
    bool shortByOne;
    bool bigEndian; // how the dump is written
    bool reads;
  };
  const std::vector<Case> cases = {
      {"16-bit Intel, header 512, exact size", Format(".raw", 512, 6, 4, 16, true), 0, false, true, true},
      {"16-bit Intel, one byte less", Format(".raw", 512, 6, 4, 16, true), 0, true, true, false},
      {"16-bit Intel, longer file", Format(".raw", 512, 6, 4, 16, true), 100, false, true, true},
      {"16-bit Win", Format(".raw", 0, 5, 3, 16, false), 0, false, false, true},
      {"8-bit", Format(".raw", 7, 5, 3, 8, false), 0, false, false, true},
      {"8-bit, one byte less", Format(".raw", 7, 5, 3, 8, false), 0, true, false, false},
      {"any other bit count reads 16 bits", Format(".raw", 0, 4, 2, 12, false), 0, false, false, true},
      {"extension in other case", Format(".RaW", 0, 4, 2, 16, false), 0, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    RawFormats[1] = c.format;
    // Mirrors the rule under test: 8 means one byte per sample, and a different count, such as 12,
    // means two.
    const int bits = c.format.BitsPerPixel == 8 ? 8 : 16;
    const std::size_t pixels = static_cast<std::size_t>(c.format.Width) * c.format.Height;
    // For the first case this gives 512 + 6 x 4 x 2 = 560 bytes. The next case drops to 559 and
    // must be refused, and the third grows to 660 and must still read, with the tail ignored.
    Bytes bytes = Dump(static_cast<std::size_t>(c.format.HeaderLength), pixels, bits, c.bigEndian);
    bytes.resize(bytes.size() + c.extraBytes, 0x55);
    if (c.shortByOne)
      bytes.pop_back();
    const std::string file = File("frame 1.raw", bytes);
    ASSERT_EQ(ReadUserRaw(S, file, false), c.reads);
    if (!c.reads) {
      // A refused dump must not leave the slot marked as used, since the caller may hand the same
      // slot to another decoder.
      EXPECT_FALSE(SlotUsed[S]);
      continue;
    }
    const FIT &img = SlotImage[S];
    EXPECT_EQ(img.Width, c.format.Width);
    EXPECT_EQ(img.Height, c.format.Height);
    EXPECT_EQ(img.PlaneCount, 1);
    EXPECT_FALSE(img.IsColor);
    EXPECT_EQ(PreviewSourceWidth, c.format.Width);
    for (std::size_t i = 0; i < pixels; ++i) {
      // The 8-bit dump lost the high byte when it was written, so the expected value is masked the
      // same way.
      const float want = bits == 8 ? static_cast<float>(Value(i) & 0xFF) : static_cast<float>(Value(i));
      ASSERT_EQ(img.Planes[1][i], want) << "pixel " << i;
    }
  }
  // The refusals above are silent too, because a dump that does not fit is not yet an error for
  // the loader.
  EXPECT_TRUE(messages.empty());
}

TEST_F(UserRawTest, FormatsThatCannotFitFailQuietly) {
  struct Case {
    const char *name;
    Trawformat format;
    std::string file;
  };
  // The file always has 64 bytes, far more than the 4 that a 2 x 2 image of 8 bits needs. The
  // cases with a bad extension, width, height or header therefore fail for that reason and not for
  // lack of data. The 2000000000 x 2000000000 case has 4 x 10^18 pixels, which a product cut to 32
  // bits would misjudge.
  const std::vector<Case> cases = {
      {"extension without its dot", Format("raw", 0, 2, 2, 8, false), "a.raw"},
      {"no extension", Format(".raw", 0, 2, 2, 8, false), "a"},
      {"width 0", Format(".raw", 0, 0, 2, 8, false), "a.raw"},
      {"negative height", Format(".raw", 0, 2, -2, 8, false), "a.raw"},
      {"negative header", Format(".raw", -4, 2, 2, 8, false), "a.raw"},
      {"width x height beyond 32 bits", Format(".raw", 0, 2000000000, 2000000000, 16, false), "a.raw"},
      {"header beyond the file", Format(".raw", 2000000000, 1, 1, 8, false), "a.raw"},
      {"another extension", Format(".dat", 0, 2, 2, 8, false), "a.raw"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    RawFormats[1] = c.format;
    const std::string file = File(c.file, Bytes(64, 1));
    EXPECT_FALSE(ReadUserRaw(S, file, false));
    EXPECT_FALSE(SlotUsed[S]);
    // The slot was reset before the read, so an empty plane shows that no partial image was left
    // behind.
    EXPECT_TRUE(SlotImage[S].Planes[1].empty());
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(UserRawTest, TwoFormatsOfOneExtensionTakeTheFirst) {
  RawFormats[2] = Format(".raw", 0, 4, 1, 8, false);
  RawFormats[4] = Format(".raw", 0, 2, 1, 16, false);
  RawFormats[2].Use = false; // used or not, the first in table order
  // Four bytes fit both formats exactly, 4 x 1 at 8 bits and 2 x 1 at 16 bits, so the file size
  // cannot decide. The width tells which entry was taken.
  ASSERT_TRUE(ReadUserRaw(S, File("x.raw", Dump(0, 4, 8, false)), false));
  EXPECT_EQ(SlotImage[S].Width, 4);
}

TEST_F(UserRawTest, LoaderTriesUserRawFirstThenTheCameraDecoder) {
  RawFormats[1] = Format(".raw", 0, 4, 2, 8, false);
  RebuildRawExtensionList();
  ASSERT_TRUE(LoadImageFile(S, File("x.raw", Dump(0, 8, 8, false))));
  EXPECT_EQ(SlotImage[S].Width, 4);
  // Loading through the general loader must also leave a header that describes the image size.
  EXPECT_GE(FindHeaderKey(S, "NAXIS1"), 0);
  // Too short for the format: the camera-RAW decoder gets it and refuses it.
  ResetAllSlots();
  EXPECT_FALSE(LoadImageFile(S, File("y.raw", Dump(0, 7, 8, false))));
  // The format needs 4 x 2 = 8 bytes and the file has 7. Exactly one message is expected, so the
  // failed user RAW attempt must not add its own.
  ASSERT_EQ(messages.size(), 1u);
  // Searching backwards from position 0 can match there alone, which makes this a test for the
  // prefix.
  EXPECT_EQ(messages[0].rfind("Fehler ", 0), 0u);
}

TEST_F(UserRawTest, DemosaicedImageKeepsTheFileName) {
  RawFormats[1] = Format(".raw", 0, 8, 6, 16, false);
  RawFormats[1].ColorInterpolation = true;
  RawFormats[1].MosaicFile = "/masks/rggb.qcm";
  // Demosaicing is switched on in two places here, in the format and in the program options.
  OptionFlags[OptionRawInterpolation] = 1;
  std::string mosaicAsked;
  int algorithm = 3;
  std::vector<int> algorithmsUsed;
  TColourSensorServices &services = ColourSensorServices();
  services.loadMosaicFile = [&](const std::string &name) {
    mosaicAsked = name;
    return true;
  };
  // The getter and setter share one local variable, which stands for the user's choice. The
  // generator records its value at the moment of demosaicing, so a temporary change shows up even
  // though the final value is back at 3.
  services.demosaicAlgorithm = [&] { return algorithm; };
  services.setDemosaicAlgorithm = [&](int a) { algorithm = a; };
  services.generateColorImage = [&](int rawSlot) {
    algorithmsUsed.push_back(algorithm);
    // The colour image is put in a free slot under a foreign name. The reader has to bring it into
    // the target slot, keep that slot's own name and release the extra one.
    const int out = FindFreeSlot();
    MakeImage(out, SlotImage[static_cast<std::size_t>(rawSlot)].Width,
              SlotImage[static_cast<std::size_t>(rawSlot)].Height, 3,
              [](int x, int, int p) { return static_cast<float>(x * p); });
    SlotFileName[static_cast<std::size_t>(out)] = "elsewhere_7.raw";
    return out;
  };
  // 8 x 6 pixels make 48 samples, low byte first to match SwapBytes being false.
  const std::string file = File("x.raw", Dump(0, 48, 16, false));
  for (bool thumbnail : {false, true}) {
    SCOPED_TRACE(thumbnail ? "thumbnail" : "image");
    ResetAllSlots();
    // The name is set before the read because the check below compares against it, and the
    // generator's foreign name must not replace it.
    SlotFileName[S] = file;
    ASSERT_TRUE(ReadUserRaw(S, file, thumbnail));
    EXPECT_EQ(mosaicAsked, "/masks/rggb.qcm");
    EXPECT_EQ(SlotImage[S].PlaneCount, 3);
    EXPECT_TRUE(SlotImage[S].IsColor);
    EXPECT_FALSE(SlotImage[S].Derived);
    EXPECT_EQ(SlotFileName[S], file);
    EXPECT_EQ(CountImages(), 1) << "the demosaiced copy's slot is freed";
    EXPECT_GE(FindHeaderKey(S, "NAXIS3"), 0);
  }
  // The preview demosaics with the fast half-size method and puts the choice back.
  EXPECT_EQ(algorithmsUsed, (std::vector<int>{3, DemosaicFastPreviewItem}));
  EXPECT_EQ(algorithm, 3);
}

TEST_F(UserRawTest, WithoutTheColourSubsystemTheMosaicIsLoaded) {
  RawFormats[1] = Format(".raw", 0, 4, 2, 8, false);
  RawFormats[1].ColorInterpolation = true;
  OptionFlags[OptionRawInterpolation] = 1;
  // No services are installed in this test, so the request for interpolation cannot be met. The
  // read must still succeed and give the single mosaic plane instead of failing.
  ASSERT_TRUE(ReadUserRaw(S, File("x.raw", Dump(0, 8, 8, false)), false));
  EXPECT_EQ(SlotImage[S].PlaneCount, 1);
}

TEST_F(UserRawTest, EditorStoreStopsAtTheFirstFieldThatIsNoNumber) {
  Trawformat f = Format(".old", 1, 2, 3, 8, false);
  TRawFormatFields fields = RawFormatToFields(f);
  fields.Extension = ".new";
  fields.HeaderLength = "64";
  // The store is not all or nothing. The extension, bits, byte order and use flag are taken over,
  // then the numbers in the order header length, width, height. "abc" ends it there, so the header
  // length is already 64, while width and height keep 2 and 3.
  fields.Width = "abc";
  fields.Height = "99";
  // These are list positions, not values: bits index 1 stands for 16 bits, and byte order index 0
  // sets SwapBytes.
  fields.BitsIndex = 1;
  fields.ByteOrderIndex = 0;
  fields.Use = false;
  EXPECT_FALSE(StoreRawFormat(f, fields));
  EXPECT_EQ(f.Extension, ".new");
  EXPECT_EQ(f.BitsPerPixel, 16);
  EXPECT_TRUE(f.SwapBytes);
  EXPECT_FALSE(f.Use);
  EXPECT_EQ(f.HeaderLength, 64);
  EXPECT_EQ(f.Width, 2);
  EXPECT_EQ(f.Height, 3);
  // Changed is set by a complete store alone, so a half-finished one does not mark the format as
  // changed despite the fields already replaced.
  EXPECT_FALSE(f.Changed);
  // Blanks around a number are accepted, and converting back to fields gives the bare "640".
  fields.Width = " 640 ";
  EXPECT_TRUE(StoreRawFormat(f, fields));
  EXPECT_EQ(f.Width, 640);
  EXPECT_EQ(f.Height, 99);
  EXPECT_TRUE(f.Changed);
  EXPECT_EQ(RawFormatToFields(f).Width, "640");
}

TEST_F(UserRawTest, ListsAndFilterFollowTheFormatsInUse) {
  RawFormats[1] = Format(".raw", 0, 1, 1, 8, false);
  RawFormats[2] = Format(".Dat", 0, 1, 1, 8, false);
  RawFormats[3] = Format(".off", 0, 1, 1, 8, false);
  RawFormats[3].Use = false;
  RawFormats[4] = Format("nodot", 0, 1, 1, 8, false);
  RawFormats[5] = Format(".a|b", 0, 1, 1, 8, false);
  RebuildRawExtensionList();
  // Extensions are put in upper case in table order. The unused format, the one without a dot and
  // the one containing "|" are left out.
  EXPECT_EQ(RawExtensionList, ".RAW.DAT");
  // The match ignores case: the table has ".Dat", the list ".DAT" and the file ".dat".
  EXPECT_TRUE(IsOpenableFileName("/x/frame.dat"));
  EXPECT_FALSE(IsOpenableFileName("/x/frame.off"));
  const std::string filter = BuildOpenDialogFilter(RawExtensionList);
  // The user formats come after the built-in patterns, so comparing the tail is enough and the
  // test need not repeat the whole filter.
  const std::string end = ";*.x3f;*.RAW;*.DAT";
  EXPECT_EQ(filter.substr(filter.size() - end.size()), end);
}

TEST_F(UserRawTest, DefinitionFilesRoundTrip) {
  ProgramFolder program;
  RawFormats[2] = Format(".raw", 512, 3000, 2000, 16, true);
  RawFormats[2].ColorInterpolation = true;
  RawFormats[2].MosaicFile = "/home/anna/Masken/RGGB ä.qcm";
  RawFormats[2].Changed = true;
  const std::string written = WriteRawDefinition(2);
  EXPECT_EQ(written, program.File("rawdef2.ini"));
  // The file is positional, one value per line with CR LF ends: extension, header length, width,
  // height, bits, byte order, use, interpolation and mosaic path. Changing the order or the German
  // words would make existing definition files unreadable.
  EXPECT_EQ(ReadAll(written),
            ".raw\r\n512\r\n3000\r\n2000\r\n16\r\nIntel\r\nVerwenden\r\nFarbinterpolation\r\n/home/anna/Masken/RGGB "
            "ä.qcm\r\n");
  // Nothing but the definition is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program.path), {}), 1);
  const Trawformat before = RawFormats[2];
  // The entry is emptied after a copy is kept, so the values checked below can come from the file
  // alone.
  RawFormats[2] = {};
  ASSERT_EQ(ReadRawDefinition(2, written), TRawDefinitionRead::Read);
  EXPECT_EQ(RawFormats[2].Extension, before.Extension);
  EXPECT_EQ(RawFormats[2].HeaderLength, 512);
  EXPECT_EQ(RawFormats[2].Width, 3000);
  EXPECT_EQ(RawFormats[2].Height, 2000);
  EXPECT_EQ(RawFormats[2].BitsPerPixel, 16);
  EXPECT_TRUE(RawFormats[2].SwapBytes);
  EXPECT_TRUE(RawFormats[2].Use);
  EXPECT_TRUE(RawFormats[2].ColorInterpolation);
  EXPECT_EQ(RawFormats[2].MosaicFile, before.MosaicFile);
  // Changed was true when the file was written and is not part of it. A freshly read definition
  // counts as unchanged.
  EXPECT_FALSE(RawFormats[2].Changed);

  // Without colour interpolation no mosaic line is written; "Win", "Nicht verwenden".
  RawFormats[3] = Format(".dat", 0, 10, 10, 8, false);
  RawFormats[3].Use = false;
  EXPECT_EQ(ReadAll(WriteRawDefinition(3)),
            ".dat\r\n0\r\n10\r\n10\r\n8\r\nWin\r\nNicht verwenden\r\nKeine Farbinterpolation\r\n");
}

TEST_F(UserRawTest, ProgramFolderThatCannotBeWrittenLeavesTheConfigFolder) {
  ProgramFolder program;
  // A program folder that is not there cannot be written (as root, a read-only one can).
  ProgramDir = (program.path / "gone").string();
  RawFormats[1] = Format(".raw", 0, 1, 1, 8, false);
  const std::string written = WriteRawDefinition(1);
  EXPECT_EQ(written, (program.path / "config" / "quenlith" / "rawdef1.ini").string());
  // Read back from there at the next start.
  RawFormats = {};
  // No separate rebuild is called here: loading the definitions also renews the extension list.
  LoadRawDefinitions();
  EXPECT_EQ(RawExtensionList, ".RAW");
}

TEST_F(UserRawTest, DamagedDefinitionDoesNotStopTheStart) {
  ProgramFolder program;
  // This intact file ends after the use line, without an interpolation line, and must still be
  // accepted with colour interpolation left out.
  WriteFile(program.File("rawdef1.ini"),
            Bytes{'.',  'r', 'a', 'w', '\r', '\n', '0', '\r', '\n', '4', '\r', '\n', '2', '\r', '\n', '8',  '\r',
                  '\n', 'W', 'i', 'n', '\r', '\n', 'V', 'e',  'r',  'w', 'e',  'n',  'd', 'e',  'n',  '\r', '\n'});
  // The second line, the header length, is a word instead of a number, so the lines after it
  // cannot rescue the definition.
  const std::string damaged = ".dat\r\nzwölf\r\n4\r\n2\r\n8\r\nWin\r\nVerwenden\r\n";
  WriteFile(program.File("rawdef3.ini"), Bytes(damaged.begin(), damaged.end()));
  // This one breaks off after the header length, so the width and all that follows is absent.
  const std::string cut = ".cut\r\n0\r\n";
  WriteFile(program.File("rawdef4.ini"), Bytes(cut.begin(), cut.end()));
  // An old entry sits in the place of a damaged file. It must be cleared, not kept, or the program
  // would go on with a format that its file no longer defines.
  RawFormats[3] = Format(".stale", 0, 1, 1, 8, false);
  LoadRawDefinitions();
  EXPECT_EQ(RawFormats[1].Extension, ".raw");
  EXPECT_EQ(RawFormats[1].Width, 4);
  EXPECT_TRUE(RawFormats[1].Use);
  EXPECT_TRUE(RawFormats[3].Extension.empty());
  EXPECT_FALSE(RawFormats[3].Use);
  EXPECT_TRUE(RawFormats[4].Extension.empty());
  EXPECT_EQ(RawExtensionList, ".RAW");
  // Both damaged files are reported together in a single message that names their paths, and the
  // intact file is not mentioned.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find(program.File("rawdef3.ini")), std::string::npos);
  EXPECT_NE(messages[0].find(program.File("rawdef4.ini")), std::string::npos);
  EXPECT_EQ(messages[0].find("rawdef1"), std::string::npos);
}

TEST_F(UserRawTest, PreviewOfAUserRawFile) {
  RawFormats[1] = Format(".raw", 16, 600, 200, 16, true);
  RebuildRawExtensionList();
  // The dump has 16 + 600 x 200 x 2 = 240016 bytes, high byte first to match SwapBytes being true.
  const std::string file = File("preview.raw", Dump(16, 600 * 200, 16, true));
  TOpenPreview preview;
  ASSERT_TRUE(MakeFilePreview(file, preview));
  EXPECT_EQ(preview.Width, 600);
  EXPECT_EQ(preview.Height, 200);
  EXPECT_FALSE(preview.Picture.Empty());
  // The preview hands its result over in the TOpenPreview object, so no slot may still hold an
  // image afterwards.
  EXPECT_EQ(CountImages(), 0);
}

} // namespace
