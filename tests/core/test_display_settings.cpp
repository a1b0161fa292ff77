// The display record's routines and the .qnh display-settings files.
#include "core/BatchGlobals.h"
#include "core/DisplayOptions.h"
#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quenlith;
namespace fs = std::filesystem;

namespace {

// A slot holding one plane per value list (1 = grey, 3 = colour), width = values' length.
void MakeSlot(int slot, const std::vector<std::vector<float>> &planes, int colorModel = 0) {
  // Starting from an empty FIT keeps data of an earlier case out of the slot. The list must hold
  // at least one plane, since the width is read from planes[0], and the other planes should have
  // the same length.
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  img = FIT{};
  img.Width = static_cast<int>(planes[0].size());
  img.Height = 1;
  img.PlaneCount = static_cast<int>(planes.size());
  img.IsColor = planes.size() == 3;
  img.ColorModel = colorModel;
  // Planes are stored from index 1, so planes[0] goes to Planes[1]. The histogram tests below
  // count from 1 in the same way.
  for (size_t p = 0; p < planes.size(); ++p)
    img.Planes[p + 1] = planes[p];
  SlotUsed[static_cast<size_t>(slot)] = true;
  // Has to come after the planes are filled, because the display routines under test work from the
  // slot's data range.
  UpdateMinMax(slot);
}

bool Same(float a, float b) {
  // Compares the bits and not the values: 0 and -0 count as different, and a NaN equals another
  // with the same bits. That is the strictness the file round trips are held to.
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

bool SameLevels(const TChannelLevels &a, const TChannelLevels &b) {
  bool same = Same(a.Gamma, b.Gamma) && Same(a.Black, b.Black) && Same(a.White, b.White) && a.Rounded == b.Rounded &&
              Same(a.CurveStart.X, b.CurveStart.X) && Same(a.CurveStart.Y, b.CurveStart.Y) &&
              Same(a.CurveEnd.X, b.CurveEnd.X) && Same(a.CurveEnd.Y, b.CurveEnd.Y);
  for (size_t i = 0; i < 5; ++i)
    same = same && Same(a.CurvePoints[i].X, b.CurvePoints[i].X) && Same(a.CurvePoints[i].Y, b.CurvePoints[i].Y);
  return same;
}

bool SameRecord(const TDisplaySettings &a, const TDisplaySettings &b) {
  // The channel blocks go through the bitwise helper, the rest is listed by hand. A field added to
  // the record has to be added here too, or the tests that expect an unchanged record would not
  // notice a change to it.
  for (size_t c = 0; c < 3; ++c)
    if (!SameLevels(a.Channels[c], b.Channels[c]))
      return false;
  return a.SeparateChannel == b.SeparateChannel && a.MaxBinCount == b.MaxBinCount && Same(a.RangeLow, b.RangeLow) &&
         Same(a.RangeHigh, b.RangeHigh) && a.SqrtAxis == b.SqrtAxis && a.LumaOnly == b.LumaOnly &&
         a.RangeFollowsLevels == b.RangeFollowsLevels && a.PaletteMode == b.PaletteMode &&
         a.RenderLevel == b.RenderLevel && a.Dirty == b.Dirty && a.LayerSet == b.LayerSet && a.Zoom == b.Zoom &&
         a.Histogram == b.Histogram;
}

TChannelLevels CurveLevels(float black, float white, float gamma) {
  TChannelLevels c;
  c.Gamma = gamma;
  c.Black = black;
  c.White = white;
  c.Rounded = false;
  c.CurveStart = {black, 0};
  c.CurveEnd = {white, 1};
  // The points sit at 10, 30, 50, 70 and 90 percent of the way from black to white. For 10 and
  // 4000 the X values are 409, 1207, 2005, 2803 and 3601. They differ from the even sixths of
  // LayOutCurvePoints, so points that were laid out anew instead of read from a file would show.
  for (int i = 0; i < 5; ++i)
    c.CurvePoints[static_cast<size_t>(i)] = {black + (white - black) * (0.1f + 0.2f * i), 0.05f + 0.21f * i};
  return c;
}

class DisplaySettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    // The option flags are global, so they are kept here and put back in TearDown. Black at zero
    // is then switched off, because it would change the levels a reset gives; the one test that
    // needs it sets it per case.
    savedOptions_ = OptionFlags;
    OptionFlags[OptionBlackAlwaysZero] = 0;
    // Collects the texts instead of showing a dialog, so tests can count the messages. The lambda
    // holds a pointer to this fixture, which is why TearDown has to reset the hooks before the
    // fixture is gone.
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages_.push_back(text);
      return DialogAnswer::Ok;
    };
    // The test's name separates the folders of the tests, and the space and the umlaut take every
    // file test through such a path. Remains of an aborted run are removed before the folder is
    // made.
    dir_ = fs::temp_directory_path() /
           ("quenlith qnh Prüfung " + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + " " +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    OptionFlags = savedOptions_;
    ResetShellHooks();
    ResetAllSlots();
    // The test of bad files switches batch mode on and leaves it on, so it is cleared here for the
    // tests that follow.
    BatchRunning = false;
    fs::remove_all(dir_);
  }
  std::string PathOf(const std::string &name) const { return (dir_ / name).string(); }
  void WriteText(const std::string &name, const std::string &text) const {
    // Binary mode keeps the line ends exactly as given; the cases tell CR LF from a bare LF.
    std::ofstream out(dir_ / name, std::ios::binary);
    out << text;
  }
  std::string ReadText(const std::string &name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TDisplaySettings &Ds(int slot) { return DisplaySettings[static_cast<size_t>(slot)]; }

  std::array<std::uint8_t, 48> savedOptions_{};
  std::vector<std::string> messages_;
  fs::path dir_;
};

// ---- Record routines ----

TEST_F(DisplaySettingsTest, ResetDisplaySettingsLevelsAndRange) {
  struct Case {
    const char *name;
    float min, max;
    int maxValue;
    bool blackAtZero;
    float black, white, rangeLow, rangeHigh;
  };
  // With a full scale of 65535 the levels are 0 and 65535, and the range widens to take in data
  // beyond them. With 0 the data range is used. Black at zero acts on black and range separately:
  // data from -20 keeps -20 as range low, while data from 0.01 to 0.05 keeps 0.01 as black and
  // still gets 0 as range low.
  const Case cases[] = {
      {"full scale inside data", 100, 40000, 65535, false, 0, 65535, 0, 65535},
      {"data beyond full scale", -5, 70000, 65535, false, 0, 65535, -5, 70000},
      {"data range", 3, 9, 0, false, 3, 9, 3, 9},
      {"black at zero keeps a negative range", -20, 300, 0, true, 0, 300, -20, 300},
      {"black at zero lowers a positive range", 5, 300, 0, true, 0, 300, 0, 300},
      {"black at zero needs white above 0.1", 0.01f, 0.05f, 0, true, 0.01f, 0.05f, 0, 0.05f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OptionFlags[OptionBlackAlwaysZero] = c.blackAtZero ? 1 : 0;
    MakeSlot(1, {{c.min, (c.min + c.max) / 2, c.max}});
    TDisplaySettings &ds = Ds(1);
    // Every field checked below first gets a value a reset would not give, so one that was skipped
    // shows. Zoom, RenderLevel and the histogram entry are set for the opposite reason: they must
    // come through unchanged.
    ds.Zoom = 200;
    ds.RenderLevel = 3;
    ds.Histogram[1][7] = 42;
    ds.SqrtAxis = ds.LumaOnly = ds.RangeFollowsLevels = true;
    ds.SeparateChannel = 2;
    ds.LayerSet = 3;
    ds.Channels[0].Gamma = -10;
    ds.Channels[1].Black = 77;
    ResetDisplaySettings(1, c.maxValue);
    const TChannelLevels &b = ds.Channels[0];
    EXPECT_FLOAT_EQ(b.Black, c.black);
    EXPECT_FLOAT_EQ(b.White, c.white);
    EXPECT_FLOAT_EQ(ds.RangeLow, c.rangeLow);
    EXPECT_FLOAT_EQ(ds.RangeHigh, c.rangeHigh);
    EXPECT_EQ(b.Gamma, 1.0f);
    EXPECT_TRUE(b.Rounded);
    EXPECT_FALSE(ds.SqrtAxis || ds.LumaOnly || ds.RangeFollowsLevels);
    EXPECT_EQ(ds.SeparateChannel, 0);
    EXPECT_EQ(ds.LayerSet, 0);
    EXPECT_TRUE(ds.Dirty);
    EXPECT_EQ(ds.PaletteMode, PaletteGrey);
    // Channel 1 had a gamma of -10 and channel 2 a black of 77, so equality here means that the
    // reset reached all the blocks and not just the first.
    EXPECT_TRUE(DisplayChannelsEqual(1));
    EXPECT_EQ(b.CurveStart.X, b.Black);
    EXPECT_EQ(b.CurveEnd.X, b.White);
    // Zoom, rendering state and histograms stay.
    EXPECT_EQ(ds.Zoom, 200);
    EXPECT_EQ(ds.RenderLevel, 3);
    EXPECT_EQ(ds.Histogram[1][7], 42);
  }
}

TEST_F(DisplaySettingsTest, LayOutCurvePointsEvenlyBetweenBlackAndWhite) {
  MakeSlot(2, {{0, 1}, {0, 1}, {0, 1}});
  TChannelLevels &c = Ds(2).Channels[1];
  c.Black = 10;
  c.White = 70;
  // The channel argument counts from 1, so channel 2 is Channels[1].
  LayOutCurvePoints(2, 2);
  // Five points divide the span into six equal parts. From 10 to 70 a part is 10 wide, which puts
  // the points at X 20, 30, 40, 50 and 60, with Y from 1/6 to 5/6. The ends themselves belong to
  // CurveStart and CurveEnd.
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(c.CurvePoints[static_cast<size_t>(i - 1)].X, 10 + i * 10.0f);
    EXPECT_FLOAT_EQ(c.CurvePoints[static_cast<size_t>(i - 1)].Y, i / 6.0f);
  }
  EXPECT_EQ(c.CurveStart.X, 10);
  EXPECT_EQ(c.CurveEnd.X, 70);
  // Slot 0 and channels outside 1..3 are left alone.
  const TDisplaySettings before = Ds(0);
  LayOutCurvePoints(0, 1);
  EXPECT_TRUE(SameRecord(before, Ds(0)));
}

TEST_F(DisplaySettingsTest, EffectiveBlackAndWhitePointsAndSelectedChannel) {
  MakeSlot(1, {{0, 1}, {0, 1}, {0, 1}});
  TDisplaySettings &ds = Ds(1);
  ds.Channels[0].Black = 5;
  ds.Channels[0].White = 50;
  ds.Channels[1].Black = 2;
  ds.Channels[1].White = 80;
  ds.Channels[2].Black = 9;
  ds.Channels[2].White = 60;
  struct Case {
    int separate;
    float black, white;
    int selected;
  };
  // Without separate settings the first block alone counts: 5 and 50. With them the lowest black
  // of 5, 2 and 9 and the highest white of 50, 80 and 60 are taken, so 2 and 80. A value of 7
  // still counts as separate but selects channel 1; -1 counts as not separate.
  const Case cases[] = {{0, 5, 50, 1}, {1, 2, 80, 1}, {2, 2, 80, 2}, {3, 2, 80, 3}, {7, 2, 80, 1}, {-1, 5, 50, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.separate);
    ds.SeparateChannel = c.separate;
    EXPECT_EQ(DisplayBlackPoint(1), c.black);
    EXPECT_EQ(DisplayWhitePoint(1), c.white);
    EXPECT_EQ(SelectedDisplayChannel(1), c.selected);
  }
  Ds(0).SeparateChannel = 3;
  EXPECT_EQ(SelectedDisplayChannel(0), 1);
}

TEST_F(DisplaySettingsTest, ChannelCopiesAndBitwiseEquality) {
  MakeSlot(1, {{0, 1}, {0, 1}, {0, 1}});
  TDisplaySettings &ds = Ds(1);
  ds.Channels[0] = CurveLevels(1, 9, -10);
  ds.SeparateChannel = 2;
  CopyDisplayChannelSettings(1);
  EXPECT_EQ(ds.SeparateChannel, 0);
  EXPECT_TRUE(DisplayChannelsEqual(1));
  // Moves the last coordinate of the last block to the next float, the smallest change there is,
  // so a comparison with a tolerance or one that stops early would fail.
  ds.Channels[2].CurvePoints[4].Y = std::nextafter(ds.Channels[2].CurvePoints[4].Y, 2.0f);
  EXPECT_FALSE(DisplayChannelsEqual(1));
  // Makes the blocks equal again, so that the sign of zero in Black is the only difference left
  // for the next check.
  ds.Channels[2] = ds.Channels[0];
  ds.Channels[1].Black = -0.0f;
  ds.Channels[0].Black = 0.0f;
  ds.Channels[2].Black = 0.0f;
  EXPECT_FALSE(DisplayChannelsEqual(1)) << "-0 and 0 differ bitwise";
}

TEST_F(DisplaySettingsTest, DropSeparateChannelSettingsKeepsGreen) {
  struct Case {
    const char *name;
    bool colour;
    int separate;
    bool changes;
  };
  const Case cases[] = {{"grey", false, 2, false},
                        {"colour without separate settings", true, 0, false},
                        {"colour with separate settings", true, 3, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.colour)
      MakeSlot(1, {{0, 1}, {0, 1}, {0, 1}});
    else
      MakeSlot(1, {{0, 1}});
    TDisplaySettings &ds = Ds(1);
    // Three different blocks, so the result tells which one was kept: the second, green, has to
    // replace both others.
    ds.Channels[0] = CurveLevels(0, 1, 2);
    ds.Channels[1] = CurveLevels(0.2f, 0.8f, -10);
    ds.Channels[2] = CurveLevels(0.1f, 0.7f, 0.5f);
    ds.SeparateChannel = c.separate;
    ds.LumaOnly = true;
    ds.Dirty = false;
    // A copy and not a reference, because ds is the live record that the call changes.
    const TDisplaySettings before = ds;
    DropSeparateChannelSettings(1);
    if (!c.changes) {
      EXPECT_TRUE(SameRecord(before, ds));
      continue;
    }
    EXPECT_TRUE(SameLevels(ds.Channels[0], before.Channels[1]));
    EXPECT_TRUE(SameLevels(ds.Channels[2], before.Channels[1]));
    EXPECT_EQ(ds.SeparateChannel, 0);
    EXPECT_FALSE(ds.LumaOnly);
    EXPECT_TRUE(ds.Dirty);
  }
}

TEST_F(DisplaySettingsTest, ResetDisplayModeByKindOfImage) {
  MakeSlot(1, {{0, 1}});
  MakeSlot(2, {{0, 1}, {0, 1}, {0, 1}}, 0);
  MakeSlot(3, {{0, 1}, {0, 1}, {0, 1}}, 1);
  // One plane gives grey. With three planes the colour model decides: 0 for slot 2 gives RGB, 1
  // for slot 3 gives YUV.
  const std::pair<int, int> cases[] = {{1, PaletteGrey}, {2, PaletteRgb}, {3, PaletteYuv}};
  for (auto [slot, mode] : cases) {
    SCOPED_TRACE(slot);
    Ds(slot).PaletteMode = 4;
    ResetDisplayMode(slot);
    EXPECT_EQ(Ds(slot).PaletteMode, mode);
  }
}

TEST_F(DisplaySettingsTest, CopyDisplaySettingsCopiesEverythingAndMarksDirty) {
  MakeSlot(1, {{0, 1}});
  TDisplaySettings &src = Ds(1);
  src.Channels[0] = CurveLevels(1, 2, -10);
  src.Zoom = 35;
  src.PaletteMode = 3;
  src.RenderLevel = 1;
  src.Histogram[1][100] = 9;
  src.MaxBinCount = 9;
  src.Dirty = false;
  CopyDisplaySettings(1, 4);
  // The expected record is the source with only Dirty changed. The source's own flag must stay
  // false, as copying from a slot does not alter its display.
  TDisplaySettings expected = src;
  expected.Dirty = true;
  EXPECT_TRUE(SameRecord(Ds(4), expected));
  EXPECT_FALSE(src.Dirty);
}

// ---- .qnh files ----

TEST_F(DisplaySettingsTest, QnhFileNameReplacesTheExtension) {
  // Only the part after the last dot of the file name is replaced: x.tar.gz becomes x.tar.qnh. A
  // dot in a folder name does not count, so /a.dir/b gets the extension added.
  const std::pair<const char *, const char *> cases[] = {{"/a/b.fits", "/a/b.qnh"},
                                                         {"/a.dir/b", "/a.dir/b.qnh"},
                                                         {"x.tar.gz", "x.tar.qnh"},
                                                         {"Bild mit Ümlaut.FIT", "Bild mit Ümlaut.qnh"}};
  for (auto [in, out] : cases)
    EXPECT_EQ(DisplaySettingsFileName(in), out) << in;
}

TEST_F(DisplaySettingsTest, QnhWrittenLineByLine) {
  MakeSlot(1, {{0, 65535}});
  TDisplaySettings &ds = Ds(1);
  ds.Channels[0].Gamma = 1.5f;
  ds.Channels[0].Black = 0.1f;
  ds.Channels[0].White = 65535;
  ds.Channels[0].Rounded = false;
  ds.RangeLow = -2.5f;
  ds.RangeHigh = 1e20f;
  ds.LumaOnly = true;
  CopyDisplayChannelSettings(1);
  ASSERT_TRUE(SaveDisplaySettings(1, PathOf("Stern Ä.fits")));
  // 0.1f and 1e20f as their 32-bit values show with 15 significant digits.
  const std::string text = ReadText("Stern Ä.qnh");
  // The order is gamma, black, white, range low, range high, a fixed text, the rounding and the
  // luma choice. The sixth line says that the rounding now stands in the seventh; older files
  // carried it in the sixth, and the loader tells the two forms apart by that text.
  const std::string expected = std::string("1.5\r\n0.100000001490116\r\n65535\r\n-2.5\r\n1.00000002004088e+20\r\n") +
                               "gammanull ist jetzt in abgerundet/eckig\r\neckig\r\nNurLgamma\r\n";
  EXPECT_EQ(text, expected);
  // Nothing else is left in the folder: the temporary file was renamed.
  int files = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir_))
    ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(DisplaySettingsTest, QnhRoundTrips) {
  struct Case {
    const char *name;
    bool colour;
    TChannelLevels b0, b1, b2;
    int separate;
    bool luma;
    bool expectSeparatePart;
  };
  // 3.4e38 lies just below the largest float, and 0.1 and 2.2 have no exact binary form, so these
  // values test whether the written digits give back the same bits.
  const TChannelLevels gammaBlock = [] {
    TChannelLevels c;
    c.Gamma = 2.2f;
    c.Black = 0.1f;
    c.White = 3.4e38f;
    c.Rounded = false;
    return c;
  }();
  // A negative gamma that is not low enough for curve mode. Such a block is written without curve
  // points.
  const TChannelLevels blend = [] {
    TChannelLevels c;
    c.Gamma = -0.5f;
    c.Black = -123.456f;
    c.White = 1e-7f;
    return c;
  }();
  const Case cases[] = {
      {"grey gamma", false, gammaBlock, gammaBlock, gammaBlock, 0, false, false},
      {"grey blend writes no points", false, blend, blend, blend, 0, true, false},
      {"grey curve", false, CurveLevels(10, 4000, -10), CurveLevels(10, 4000, -10), CurveLevels(10, 4000, -10), 0,
       false, false},
      {"colour separate", true, gammaBlock, CurveLevels(1, 2, -10), blend, 2, false, true},
      {"colour separate curves", true, CurveLevels(0, 1, -10), CurveLevels(1, 2, -10), CurveLevels(3, 9, -10), 3, true,
       true},
      {"colour equal blocks lose the separate part", true, CurveLevels(0, 1, -10), CurveLevels(0, 1, -10),
       CurveLevels(0, 1, -10), 2, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.colour)
      MakeSlot(1, {{0, 5}, {0, 5}, {0, 5}});
    else
      MakeSlot(1, {{0, 5}});
    TDisplaySettings &ds = Ds(1);
    ds.Channels = {c.b0, c.b1, c.b2};
    ds.SeparateChannel = c.separate;
    ds.LumaOnly = c.luma;
    ds.RangeLow = -1e-3f;
    ds.RangeHigh = 12345.678f;
    const TDisplaySettings saved = ds;
    ASSERT_TRUE(SaveDisplaySettings(1, PathOf("r.fit")));
    const std::string text = ReadText("r.qnh");
    EXPECT_EQ(text.find("Separate Einstellungen G+B:") != std::string::npos, c.expectSeparatePart);

    // Wipes the record, so that whatever is compared below can only have come from the file.
    ds = TDisplaySettings{};
    // Saved as r.fit and loaded as r.fts: both names lead to r.qnh, so images that differ only in
    // extension share one settings file.
    ASSERT_TRUE(LoadDisplaySettings(1, PathOf("r.fts"), false));
    EXPECT_TRUE(messages_.empty());
    EXPECT_EQ(ds.LumaOnly, c.luma);
    EXPECT_TRUE(Same(ds.RangeLow, saved.RangeLow));
    EXPECT_TRUE(Same(ds.RangeHigh, saved.RangeHigh));
    // The file holds the separate blocks but not which channel was selected. A saved 2 or 3
    // therefore comes back as 1, and three equal blocks come back as 0, because no separate part
    // is written for them.
    EXPECT_EQ(ds.SeparateChannel, c.expectSeparatePart ? 1 : 0);
    for (size_t b = 0; b < 3; ++b) {
      SCOPED_TRACE(b);
      // Without a separate part the first block is given to all three channels.
      const TChannelLevels &want = c.expectSeparatePart ? saved.Channels[b] : saved.Channels[0];
      const TChannelLevels &got = ds.Channels[b];
      EXPECT_TRUE(Same(got.Gamma, want.Gamma));
      EXPECT_TRUE(Same(got.Black, want.Black));
      EXPECT_TRUE(Same(got.White, want.White));
      EXPECT_EQ(got.Rounded, want.Rounded);
      // Curve points are in the file only for curve mode, so only there can the whole block be
      // compared.
      if (want.Gamma < CurveModeLimit) {
        EXPECT_TRUE(SameLevels(got, want));
      }
    }
  }
}

TEST_F(DisplaySettingsTest, QnhHandWrittenFiles) {
  const std::string head = "1.5\r\n2\r\n300\r\n0\r\n1000\r\n";
  // Ten lines, X and Y in turn, for the five points.
  const std::string points = "10\r\n0.1\r\n20\r\n0.2\r\n30\r\n0.3\r\n40\r\n0.4\r\n50\r\n0.5\r\n";
  struct Case {
    const char *name;
    bool colour;
    std::string text;
    float gamma, black;
    bool rounded, luma;
    int separate;
  };
  const Case cases[] = {
      {"comma decimal separator", false, "1,5\r\n2,25\r\n300\r\n0\r\n1000\r\nx\r\neckig\r\nRGBgamma\r\n", 1.5f, 2.25f,
       false, false, 0},
      {"LF line ends, no final line end", false, "1.5\n2\n300\n0\n1000\nx\nabgerundet\nNurLgamma", 1.5f, 2, true, true,
       0},
      {"old form gammanull makes a gamma soft", false, head + "gammanull\r\neckig\r\nRGBgamma\r\n", 1.5f, 2, true,
       false, 0},
      {"old form no gammanull makes a gamma plain", false, head + "no gammanull\r\nabgerundet\r\nRGBgamma\r\n", 1.5f, 2,
       false, false, 0},
      {"old form line 6 ignored in curve mode", false,
       "-10\r\n2\r\n300\r\n0\r\n1000\r\ngammanull\r\neckig\r\nRGBgamma\r\n" + points, -10, 2, false, false, 0},
      {"grey file into a colour image", true, head + "x\r\nabgerundet\r\nRGBgamma\r\n", 1.5f, 2, true, false, 0},
      {"another last line is not the separate part", true, head + "x\r\nabgerundet\r\nRGBgamma\r\nSeparate\r\n", 1.5f,
       2, true, false, 0},
      {"separate part", true,
       head +
           "x\r\nabgerundet\r\nRGBgamma\r\nSeparate Einstellungen G+B:\r\n3\r\n4\r\n5\r\neckig\r\n-10\r\n6\r\n7\r\n"
           "abgerundet\r\n" +
           points,
       1.5f, 2, true, false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.colour)
      MakeSlot(3, {{0, 5}, {0, 5}, {0, 5}});
    else
      MakeSlot(3, {{0, 5}});
    WriteText("h.qnh", c.text);
    ASSERT_TRUE(LoadDisplaySettings(3, PathOf("h.png"), false));
    const TDisplaySettings &ds = Ds(3);
    EXPECT_EQ(ds.Channels[0].Gamma, c.gamma);
    EXPECT_EQ(ds.Channels[0].Black, c.black);
    EXPECT_EQ(ds.Channels[0].Rounded, c.rounded);
    EXPECT_EQ(ds.LumaOnly, c.luma);
    EXPECT_EQ(ds.SeparateChannel, c.separate);
    if (c.separate == 0) {
      EXPECT_TRUE(DisplayChannelsEqual(3));
    }
    if (c.gamma < CurveModeLimit) {
      // The ends of the curve are not in the file; they are set from black and white. The points
      // are taken as read, so the third has X 30.
      EXPECT_EQ(ds.Channels[0].CurveStart.X, c.black);
      EXPECT_EQ(ds.Channels[0].CurvePoints[2].X, 30);
      EXPECT_FLOAT_EQ(ds.Channels[0].CurvePoints[4].Y, 0.5f);
    }
    // The separate part holds green, then blue, each as gamma, black, white and rounding, followed
    // by points if that block is a curve. Blue's ends come from its own 6 and 7, while its first
    // point stays at 10, outside them.
    if (c.separate == 1) {
      EXPECT_EQ(ds.Channels[1].Gamma, 3);
      EXPECT_FALSE(ds.Channels[1].Rounded);
      EXPECT_EQ(ds.Channels[2].Gamma, -10);
      EXPECT_EQ(ds.Channels[2].CurveStart.X, 6);
      EXPECT_EQ(ds.Channels[2].CurveEnd.X, 7);
      EXPECT_EQ(ds.Channels[2].CurvePoints[0].X, 10);
      EXPECT_TRUE(ds.Channels[2].Rounded);
    }
  }
  EXPECT_TRUE(messages_.empty());
}

TEST_F(DisplaySettingsTest, BadQnhFilesLeaveTheRecordAsItWas) {
  const std::string tail = "x\r\nabgerundet\r\nRGBgamma\r\n";
  struct Case {
    const char *name;
    std::string text;
  };
  // 1e39 is a valid double but too large for a float, whose limit is about 3.4e38. In the last two
  // cases the first block is complete and the error comes only later, so nothing may reach the
  // record until the whole file has been read.
  const Case cases[] = {
      {"empty file", ""},
      {"truncated in the numbers", "1.5\r\n2\r\n300\r\n"},
      {"truncated before the text lines", "1.5\r\n2\r\n300\r\n0\r\n1000\r\n"},
      {"empty number line", "1.5\r\n\r\n300\r\n0\r\n1000\r\n" + tail},
      {"letters", "abc\r\n2\r\n300\r\n0\r\n1000\r\n" + tail},
      {"number with trailing garbage", "1.5x\r\n2\r\n300\r\n0\r\n1000\r\n" + tail},
      {"NaN", "1.5\r\nnan\r\n300\r\n0\r\n1000\r\n" + tail},
      {"infinity", "1.5\r\n2\r\ninf\r\n0\r\n1000\r\n" + tail},
      {"beyond float range", "1.5\r\n2\r\n300\r\n0\r\n1e39\r\n" + tail},
      {"nine point lines", "-10\r\n2\r\n300\r\n0\r\n1000\r\n" + tail + "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n"},
      {"separate part truncated",
       "1.5\r\n2\r\n300\r\n0\r\n1000\r\n" + tail + "Separate Einstellungen G+B:\r\n3\r\n4\r\n5\r\neckig\r\n1\r\n"},
      {"separate part with a bad point", "1.5\r\n2\r\n300\r\n0\r\n1000\r\n" + tail +
                                             "Separate Einstellungen G+B:\r\n3\r\n4\r\n5\r\neckig\r\n-10\r\n6\r\n7\r\n"
                                             "eckig\r\n1\r\n2\r\n3\r\nvier\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeSlot(1, {{0, 5}, {0, 5}, {0, 5}});
    TDisplaySettings &ds = Ds(1);
    // Different blocks, a separate channel and a cleared Dirty flag, so that a partly applied file
    // or a mere dirty mark would show in the comparison.
    ds.Channels = {CurveLevels(1, 2, -10), CurveLevels(0, 3, 2), CurveLevels(1, 4, -0.5f)};
    ds.SeparateChannel = 2;
    ds.RangeLow = -1;
    ds.RangeHigh = 7;
    ds.LumaOnly = true;
    ds.PaletteMode = 10;
    ds.Dirty = false;
    const TDisplaySettings before = ds;
    messages_.clear();
    WriteText("bad.qnh", c.text);
    // Called with apply on: a failed load must not clamp the levels or count the histogram either.
    EXPECT_FALSE(LoadDisplaySettings(1, PathOf("bad.fit"), true));
    EXPECT_TRUE(SameRecord(before, ds));
    EXPECT_EQ(messages_.size(), 1u);
  }
  // A batch run gets the false result without a dialog.
  messages_.clear();
  BatchRunning = true;
  // bad.qnh still holds the text of the last case, so the load fails for the same reason as before
  // and only the dialog is missing.
  EXPECT_FALSE(LoadDisplaySettings(1, PathOf("bad.fit"), false));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(DisplaySettingsTest, MissingFileOrNoSlotChangesNothing) {
  MakeSlot(1, {{0, 5}});
  Ds(1).Channels[0].Gamma = 3;
  const TDisplaySettings before = Ds(1);
  // A missing file gives false without a message, unlike a file that cannot be read properly.
  EXPECT_FALSE(LoadDisplaySettings(1, PathOf("nichts da.fit"), true));
  // This file is valid, so the slot numbers 0 and -1 are the only reason for the two refusals
  // below.
  WriteText("ok.qnh", "1.5\r\n2\r\n300\r\n0\r\n1000\r\nx\r\neckig\r\nRGBgamma\r\n");
  EXPECT_FALSE(LoadDisplaySettings(0, PathOf("ok.fit"), true));
  EXPECT_FALSE(LoadDisplaySettings(-1, PathOf("ok.fit"), true));
  EXPECT_TRUE(SameRecord(before, Ds(1)));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(DisplaySettingsTest, LoadWithApplyClampsAndCountsTheHistogram) {
  MakeSlot(1, {{10, 20, 30, 40}});
  // White below black, range inside the data: apply makes them consistent again.
  WriteText("a.qnh", "1\r\n35\r\n25\r\n15\r\n20\r\nx\r\nabgerundet\r\nRGBgamma\r\n");
  ASSERT_TRUE(LoadDisplaySettings(1, PathOf("a.fit"), true));
  const TDisplaySettings &ds = Ds(1);
  // The file asks for a range of 15 to 20, but the data run from 10 to 40, so the range has to
  // widen at both ends. White 25 below black 35 has to end at least 0.001 above black.
  EXPECT_LE(ds.RangeLow, 10);
  EXPECT_GE(ds.RangeHigh, 40);
  EXPECT_GE(ds.Channels[0].White, ds.Channels[0].Black + 0.001f);
  // The four values are far enough apart to fall into four bins, so no bin holds more than one.
  // The sum over the bins, which count from 1, then shows that no pixel was lost at the edges.
  EXPECT_EQ(ds.MaxBinCount, 1);
  std::int64_t counted = 0;
  for (int b = 1; b <= HistogramBins; ++b)
    counted += ds.Histogram[1][static_cast<size_t>(b)];
  EXPECT_EQ(counted, 4);
}

TEST_F(DisplaySettingsTest, SaveFailureIsReportedAndLeavesTheTarget) {
  MakeSlot(1, {{0, 5}});
  // The target is a folder: the rename fails and the folder stays.
  fs::create_directories(dir_ / "ziel.qnh");
  EXPECT_FALSE(SaveDisplaySettings(1, PathOf("ziel.fit")));
  EXPECT_TRUE(fs::is_directory(dir_ / "ziel.qnh"));
  EXPECT_EQ(messages_.size(), 1u);
  EXPECT_FALSE(SaveDisplaySettings(1, PathOf("kein Ordner/x.fit")));
  int files = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir_))
    ++files;
  // The one entry is the folder ziel.qnh itself.
  EXPECT_EQ(files, 1) << "no temporary file is left behind";
}

} // namespace
