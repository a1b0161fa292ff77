// Text and frame insertion: layout, composition, header texts and the settings file.
#include "processing/TextFrame.h"

#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

// Letters as solid boxes: each character PixelHeight wide and high. Box edges scale exactly
// with the font, so the supersampled path must give the direct path's pixels.
class BoxPainter : public TTextPainter {
public:
  // Decides what DrawProbe reports: true stands for a font that comes out anti-aliased, false for
  // one with hard edges.
  bool Smooth = true;
  int ProbeCalls = 0;
  int TextWidth(const TTextFont &font, std::string_view text) override {
    // Three letters at 12 pixels give 36. A font four times as high gives exactly four times the
    // width, without rounding.
    return static_cast<int>(text.size()) * font.PixelHeight;
  }
  void DrawProbe(const TTextFont &, bool, Raster &probe) override {
    ++ProbeCalls;
    probe.Allocate(16, 32, RasterFormat::Rgbx32);
    // One value between black and full, 128, is what tells an anti-aliased font from a hard-edged
    // one, which yields 255.
    probe.Row(5)[0] = Smooth ? 128 : 255;
  }
  // Positions are the upper left corner of an item. Boxes are clipped at the raster's edges, since
  // a row pointer plus an unclipped x would write outside the row.
  void DrawTexts(Raster &target, const TTextFont &font, const std::vector<TItem> &items, bool) override {
    for (const TItem &item : items)
      for (int y = item.Y; y < item.Y + font.PixelHeight; ++y)
        for (int x = item.X; x < item.X + TextWidth(font, item.Text); ++x)
          if (x >= 0 && y >= 0 && x < target.Width && y < target.Height) {
            std::uint8_t *px = target.Row(y) + 4 * x;
            px[0] = static_cast<std::uint8_t>(ColorRed(font.Color));
            px[1] = static_cast<std::uint8_t>(ColorGreen(font.Color));
            px[2] = static_cast<std::uint8_t>(ColorBlue(font.Color));
          }
  }
};

class TextFrameTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
  }
  void TearDown() override {
    ResetShellHooks();
    ResetAllSlots();
    SetParallelWorkerCount(0);
  }
  // A w x h image of value 50 + x (grey or colour) with display levels b0..w0.
  void Source(int w, int h, int planes, float b0 = 0, float w0 = 255) {
    // Planes 2 and 3 lie 1000 and 2000 above the first, so a result that mixes up planes or
    // columns cannot match by chance.
    MakeImage(1, w, h, planes, [](int x, int, int p) { return 50.0f + x + 1000.0f * (p - 1); });
    CreateBasicHeader(1);
    // The levels decide how a colour byte becomes a pixel value: 0 gives b0 and 255 gives w0. With
    // the default 0 and 255 the bytes stay themselves.
    for (TChannelLevels &c : DisplaySettings[1].Channels) {
      c.Black = b0;
      c.White = w0;
    }
  }
  static float At(int slot, int plane, int x, int y) { return GetPixelValue(slot, plane, x, y); }
  std::vector<std::string> messages;
  BoxPainter painter;
};

TTextFrameInput Input(bool frame, int frameWidth, int border, std::string title, std::vector<std::string> lines) {
  TTextFrameInput in;
  in.Settings.Frame = frame;
  in.Settings.FrameWidth = frameWidth;
  in.Settings.BorderWidth = border;
  in.Settings.FrameColor = MakeColor(200, 100, 50);
  in.Settings.Background = MakeColor(10, 20, 30);
  in.Settings.Font.Size = 9; // 12 pixels
  in.Settings.Font.Color = MakeColor(255, 255, 255);
  in.Title = std::move(title);
  in.Lines = std::move(lines);
  return in;
}

} // namespace

TEST_F(TextFrameTest, BorderOnlyGivesTenPixelsOfBackgroundAllAround) {
  Source(60, 40, 3);
  // The frame is off, so its width of 2 must not count: the size is 60 + 2 x 10 by 40 + 2 x 10.
  const int r = GenerateTextFrameImage(1, Input(false, 2, 10, "", {}), painter);
  ASSERT_GT(r, 1);
  ASSERT_EQ(SlotImage[r].Width, 80);
  ASSERT_EQ(SlotImage[r].Height, 60);
  const float bg[3] = {10, 20, 30};
  for (int p = 1; p <= 3; ++p) {
    SCOPED_TRACE(p);
    // The points include pixels right beside the image, whose columns are 10 to 69 and rows 10 to
    // 49; 9 and 70 across, 9 and 50 down must still be background.
    for (auto [x, y] : {std::pair{0, 0}, {9, 30}, {79, 59}, {40, 50}, {70, 5}, {40, 9}})
      EXPECT_FLOAT_EQ(At(r, p, x, y), bg[p - 1]) << x << "," << y;
    for (auto [x, y] : {std::pair{10, 10}, {69, 49}, {30, 20}})
      EXPECT_FLOAT_EQ(At(r, p, x, y), At(1, p, x - 10, y - 10));
  }
}

TEST_F(TextFrameTest, FrameBandAndOneLine) {
  Source(60, 40, 1);
  TTextFrameInput in = Input(true, 2, 10, "", {"abc"});
  TTextFrameInput copy = in;
  const TTextFrameLayout l = PlanTextFrame(60, 40, copy, painter);
  EXPECT_EQ(l.TextHeight, 12);
  EXPECT_EQ(l.LineHeight, 16); // 1.3 x 12 = 15.6
  // One line takes two line heights, 2 x 16; the layout test with two lines expects 3 x 16.
  EXPECT_EQ(l.TextBlock, 32);
  EXPECT_EQ(l.Height, 40 + 10 + 2 + 32); // bottom border: frame + text block
  EXPECT_EQ(l.TextTop, 40 + 10 + 2);
  const int r = GenerateTextFrameImage(1, in, painter);
  ASSERT_GT(r, 1);
  ASSERT_EQ(SlotImage[r].Height, l.Height);
  // The divisions are integer ones: 351 / 3 = 117 for the frame and 61 / 3 = 20 for the
  // background.
  const float frame = (200 + 100 + 50 + 1) / 3, bg = (10 + 20 + 30 + 1) / 3; // grey: nearest grey
  EXPECT_FLOAT_EQ(At(r, 1, 9, 20), frame);  // P = 0 left
  EXPECT_FLOAT_EQ(At(r, 1, 8, 20), frame);  // P = 1
  EXPECT_FLOAT_EQ(At(r, 1, 7, 20), bg);     // outside the band
  EXPECT_FLOAT_EQ(At(r, 1, 30, 50), frame); // bottom band, first row
  EXPECT_FLOAT_EQ(At(r, 1, 30, 51), frame);
  EXPECT_FLOAT_EQ(At(r, 1, 8, 8), frame); // corner of the band
  EXPECT_FLOAT_EQ(At(r, 1, 7, 8), bg);
  // The line: text left edge h/2 - F + B = 14, centred in the block around Y0 + c.
  ASSERT_EQ(l.LineItems.size(), 1u);
  EXPECT_EQ(l.LineItems[0].X, 14);
  const int y = l.LineItems[0].Y;
  EXPECT_EQ(y, l.TextTop + 15 - 8);
  EXPECT_FLOAT_EQ(At(r, 1, 14, y + 1), 255);
  EXPECT_FLOAT_EQ(At(r, 1, 13, y + 1), bg);
}

TEST_F(TextFrameTest, ByteValuesMapBetweenTheDisplayLevels) {
  // Levels 100 to 355 span 255, so a byte v becomes 100 + v: 255 gives 355, 0 gives 100 and 51
  // gives 151.
  Source(60, 40, 3, 100, 355);
  TTextFrameInput in = Input(false, 0, 4, "", {});
  in.Settings.Background = MakeColor(255, 0, 51);
  const int r = GenerateTextFrameImage(1, in, painter);
  EXPECT_FLOAT_EQ(At(r, 1, 0, 0), 355);
  EXPECT_FLOAT_EQ(At(r, 2, 0, 0), 100);
  EXPECT_FLOAT_EQ(At(r, 3, 0, 0), 151);
}

TEST_F(TextFrameTest, TransitionBlendsFromFrameToBackground) {
  Source(60, 40, 3);
  for (bool transition : {false, true}) {
    SCOPED_TRACE(transition);
    // A frame of 12 in a border of 10 fills the whole border, so the border pixels tested here are
    // all band, and without the transition they have the full frame colour.
    TTextFrameInput in = Input(true, 12, 10, "", {});
    in.Settings.Transition = transition;
    in.Settings.FrameColor = MakeColor(250, 250, 250);
    in.Settings.Background = MakeColor(0, 0, 0);
    const int r = GenerateTextFrameImage(1, in, painter);
    // r = min(F, B) = 10, s = 0.4; P = 4 on the left side, corners by the distance.
    const double rr = 10.001, s = 0.4;
    // d is the distance from the innermost border pixel. The fade mixes 0.4 of a sine with 0.6 of
    // a straight line: at d = 4, u is 0.39996, V about 0.475, and 250 falls to about 131.
    const auto expected = [&](double d) {
      if (!transition)
        return 250.0;
      const double u = std::clamp(d / rr, 0.0, 1.0);
      const double V = s * std::sin(u * std::numbers::pi / 2) + (1 - s) * u;
      return (1 - V) * 250;
    };
    EXPECT_NEAR(At(r, 1, 9, 20), expected(0), 1e-3);
    EXPECT_NEAR(At(r, 1, 5, 20), expected(4), 1e-3);
    EXPECT_NEAR(At(r, 1, 5, 6), expected(5.0), 1e-3); // P = 3, Q = 4
    EXPECT_NEAR(At(r, 1, 0, 30), expected(9), 1e-3);
    FreeSlot(r);
  }
}

TEST_F(TextFrameTest, FrameWiderThanBorderReachesIntoTheImageOnlyWithTransition) {
  for (bool transition : {false, true}) {
    SCOPED_TRACE(transition);
    Source(60, 40, 1);
    TTextFrameInput in = Input(true, 6, 2, "", {"x"});
    in.Settings.Transition = transition;
    in.Settings.FrameColor = MakeColor(250, 250, 250);
    TTextFrameInput copy = in;
    const TTextFrameLayout l = PlanTextFrame(60, 40, copy, painter);
    // Below the image the band takes the smaller of frame and border, here 2 and not 6, before the
    // text begins.
    EXPECT_EQ(l.Height, 2 * 2 + 40 + l.TextBlock);
    EXPECT_EQ(l.TextTop, 2 * 2 + 40);
    const int r = GenerateTextFrameImage(1, in, painter);
    ASSERT_EQ(SlotImage[r].Height, l.Height);
    // The whole border is band; with the transition it fades over r = min(F, B) = 2.
    const double V = transition ? 1 / 2.001 : 0.0;
    // Column 0 is one step from the innermost border pixel, so about half of the background, 20,
    // is mixed in: about 135 with the transition, 250 without.
    EXPECT_NEAR(At(r, 1, 0, 20), (1 - V) * 250 + V * 20, 1e-3);
    EXPECT_NEAR(At(r, 1, 1, 20), 250, 1e-3);
    // Image pixel at depth d from the left edge (row 20 is far from top and bottom):
    // u = (4 - d) / 4.001 for d < 4.
    for (int d = 0; d < 6; ++d) {
      const double p = 50 + d;
      // 4 is the frame width minus the border, the part of the band that overlaps the image. At d
      // = 2 the image value 52 and the frame colour 250 mix about equally, to 151; from d = 4 on
      // the image is untouched.
      const double u = transition ? std::clamp((4.0 - d) / 4.001, 0.0, 1.0) : 0.0;
      EXPECT_NEAR(At(r, 1, 2 + d, 20), (1 - u) * p + u * 250, 1e-3) << d;
    }
    // The corner inside the image: e = sqrt(ex^2 + ey^2).
    const double e = std::sqrt(4.0 * 4.0 + 3.0 * 3.0), u = transition ? std::min(1.0, e / 4.001) : 0.0;
    // Column 2, row 3 has depths 0 and 1, so ex = 4, ey = 3 and e = 5. With the transition that
    // exceeds 4.001, u is held at 1 and the frame colour covers the pixel.
    EXPECT_NEAR(At(r, 1, 2, 3), (1 - u) * 50 + u * 250, 1e-3);
    ResetAllSlots();
  }
}

TEST_F(TextFrameTest, ImageTooNarrowGivesTheUnchangedCopy) {
  Source(20, 10, 1);
  // The title's 12 letters alone need more than the 20 pixels of the image. Text that does not fit
  // is no error: the result is a new slot with the plain copy, without border or frame.
  const int r = GenerateTextFrameImage(1, Input(true, 2, 1, "A long title", {"x"}), painter);
  ASSERT_GT(r, 1);
  EXPECT_EQ(SlotImage[r].Width, 20);
  EXPECT_EQ(SlotImage[r].Height, 10);
  EXPECT_EQ(SlotImage[r].Planes[1], SlotImage[1].Planes[1]);
}

TEST_F(TextFrameTest, NoFreeSlotMakesNothing) {
  Source(20, 10, 1);
  // Slot 1 holds the source and the others are marked as used. The failure is reported as -1,
  // which callers must tell from a slot number.
  for (int s = 2; s <= SlotLimit; ++s)
    SlotUsed[static_cast<std::size_t>(s)] = true;
  EXPECT_EQ(GenerateTextFrameImage(1, Input(false, 2, 10, "", {}), painter), -1);
  EXPECT_EQ(GenerateTextFrameImage(0, Input(false, 2, 10, "", {}), painter), -1);
}

TEST_F(TextFrameTest, SupersampledPathGivesTheDirectLayoutAndPixels) {
  for (TTextAlign align : {TTextAlign::Left, TTextAlign::Centre, TTextAlign::Right}) {
    SCOPED_TRACE(static_cast<int>(align));
    // The image is 300 wide so that title and lines fit; otherwise both calls would return the
    // plain copy and agree without testing anything.
    Source(300, 40, 3);
    TTextFrameInput in = Input(true, 3, 12, "Title", {"first line", "second", ""});
    in.Settings.Align = align;
    in.Settings.Transition = true;
    const int direct = GenerateTextFrameImage(1, in, painter, false);
    // The last argument forces the supersampled way. Equal planes show that enlarging, placing and
    // shrinking the text lead to the direct result for each alignment, the empty third line
    // included.
    const int super = GenerateTextFrameImage(1, in, painter, true);
    ASSERT_EQ(SlotImage[direct].Width, SlotImage[super].Width);
    ASSERT_EQ(SlotImage[direct].Height, SlotImage[super].Height);
    for (int p = 1; p <= 3; ++p)
      EXPECT_EQ(SlotImage[direct].Planes[p], SlotImage[super].Planes[p]);
    ResetAllSlots();
  }
}

TEST_F(TextFrameTest, RoundedLettersOfAnAliasedFontAreSupersampled) {
  Source(300, 40, 1);
  TTextFrameInput in = Input(false, 0, 8, "", {"abc"});
  in.Settings.Rounded = true;
  painter.Smooth = false;
  const int sharp = GenerateTextFrameImage(1, in, painter);
  EXPECT_EQ(painter.ProbeCalls, 2); // asked again with anti-aliased quality
  painter.Smooth = true;
  painter.ProbeCalls = 0;
  const int smooth = GenerateTextFrameImage(1, in, painter);
  EXPECT_EQ(painter.ProbeCalls, 1);
  EXPECT_EQ(SlotImage[sharp].Planes[1], SlotImage[smooth].Planes[1]);
}

TEST_F(TextFrameTest, LayoutOfTitleAndAlignment) {
  TTextFrameInput in = Input(true, 2, 10, "Ti", {"ab", "abcd"});
  in.Settings.Align = TTextAlign::Right;
  const TTextFrameLayout l = PlanTextFrame(400, 100, in, painter);
  // With h = 12 and T = 19 the lines below expect a text offset of 54, a memo width of 342 and a
  // text block of 48.
  const int h = 12, T = FontPixelHeight(9 * 8 / 5); // title size 14 pt -> 19 px
  EXPECT_EQ(l.TitleHeight, T);
  EXPECT_EQ(l.TextLeftOffset, h / 2 + 2 * T + h - 2);
  EXPECT_EQ(l.MemoWidth, 400 - (l.TextLeftOffset + h / 2) + 2);
  EXPECT_EQ(l.TextBlock, std::max(3 * 16, 2 * T));
  EXPECT_EQ(l.TitleItem.X, h / 2 + 10 - 2);
  EXPECT_EQ(l.TitleItem.Y, l.TextTop + l.TextCentre - static_cast<int>(std::nearbyint(0.66666667 * T)));
  const int right = l.MemoWidth + l.TextLeftEdge;
  ASSERT_EQ(l.LineItems.size(), 2u);
  // Right-aligned lines end at the same column: two letters start 24 pixels before it, four
  // letters 48.
  EXPECT_EQ(l.LineItems[0].X, right - 2 * h);
  EXPECT_EQ(l.LineItems[1].X, right - 4 * h);
  EXPECT_EQ(l.LineItems[1].Y - l.LineItems[0].Y, 16);
}

TEST_F(TextFrameTest, SameImageOnAnyNumberOfThreads) {
  Source(500, 300, 3);
  // The frame of 20 against a border of 8 makes the fade reach 12 pixels into the image, so rows
  // of image, band and text all take part in the comparison.
  TTextFrameInput in = Input(true, 20, 8, "T", {"one", "two"});
  in.Settings.Transition = true;
  std::vector<Plane> first;
  for (int workers : {1, 2, 8}) {
    SetParallelWorkerCount(workers);
    const int r = GenerateTextFrameImage(1, in, painter, true);
    if (first.empty())
      first.assign(SlotImage[r].Planes.begin() + 1, SlotImage[r].Planes.end());
    else
      for (int p = 1; p <= 3; ++p)
        EXPECT_EQ(SlotImage[r].Planes[p], first[p - 1]) << workers;
    FreeSlot(r);
  }
}

TEST_F(TextFrameTest, OnePassEqualsCopyBorderAndCompose) {
  struct Case {
    const char *name;
    int planes, frame, border;
    bool transition, super;
    float b0, w0;
  };
  const Case cases[] = {{"grey, frame in the border", 1, 3, 10, false, false, 0, 255},
                        {"colour, transition", 3, 8, 12, true, false, 100, 355},
                        {"frame wider than the border", 3, 9, 3, true, true, 0, 1000},
                        {"no frame, supersampled", 1, 0, 5, false, true, -50, 50}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Source(70, 33, c.planes, c.b0, c.w0);
    // A NoData pixel in the first row checks that both ways treat missing values alike where the
    // frame may blend over them.
    SlotImage[1].Planes[1][5] = NoData;
    TTextFrameInput in = Input(c.frame > 0, c.frame, c.border, "Ti", {"one", "two"});
    in.Settings.Transition = c.transition;
    const TTextFrameLayout l = PlanTextFrame(70, 33, in, painter);
    ASSERT_TRUE(l.Fits);
    const int f = c.super ? 4 : 1;
    Raster text;
    // The raster holds the text block alone, from TextTop to the lower edge, four times as large
    // in both directions when supersampled. Item rows are therefore taken relative to TextTop
    // before scaling.
    ASSERT_TRUE(text.Allocate(l.Width * f, (l.Height - l.TextTop) * f, RasterFormat::Rgbx32));
    TTextFont font = in.Settings.Font;
    // The font grows by the same factor as the raster, or the shrunken letters would come out at a
    // quarter of their size.
    font.PixelHeight = l.TextHeight * f;
    std::vector<TTextPainter::TItem> items;
    for (const auto &item : l.LineItems)
      items.push_back({item.Text, item.X * f, (item.Y - l.TextTop) * f});
    painter.DrawTexts(text, font, items, false);
    ASSERT_TRUE(CopySlot(1, 2));
    ASSERT_TRUE(ComposeTextFrame(2, l, in.Settings, text, c.super));
    ASSERT_TRUE(CopySlot(1, 3));
    ASSERT_TRUE(ComposeTextFrameFrom(1, 3, l, in.Settings, text, c.super));
    ASSERT_EQ(SlotImage[3].Width, SlotImage[2].Width);
    ASSERT_EQ(SlotImage[3].Height, SlotImage[2].Height);
    for (int p = 1; p <= c.planes; ++p)
      EXPECT_EQ(SlotImage[3].Planes[p], SlotImage[2].Planes[p]) << p;
    EXPECT_EQ(SlotHeader[3], SlotHeader[2]);
    ResetAllSlots();
  }
}

TEST_F(TextFrameTest, YuvImagesAreCaptionedInRgb) {
  Source(60, 40, 3);
  SlotImage[1].ColorModel = 1;
  const int r = GenerateTextFrameImage(1, Input(false, 2, 10, "", {}), painter);
  ASSERT_GT(r, 1);
  EXPECT_EQ(SlotImage[r].ColorModel, 0);
  EXPECT_EQ(SlotImage[1].ColorModel, 1); // the source stays as it was
  EXPECT_EQ(SlotImage[r].Width, 80);
}

// ---- Header texts ----

TEST(TextFrameHeader, ExposureTexts) {
  // At 599.5 the text is still in seconds, at 600 it is in minutes. Numbers carry up to six
  // significant digits without trailing zeros: 1000 / 60 gives 16.6667.
  const std::pair<double, const char *> cases[] = {
      {900, "15min"}, {45, "45s"}, {600, "10min"}, {599.5, "599.5s"}, {1000, "16.6667min"}, {0.001, "0.001s"}};
  for (const auto &[seconds, text] : cases)
    EXPECT_EQ(ExposureText(seconds), text) << seconds;
}

TEST(TextFrameHeader, TableOfHeadersAndTheMemoTheyGive) {
  struct Case {
    const char *name;
    std::vector<std::string> cards;
    std::vector<int> checked;
    std::string memoBefore, title, memo;
  };
  const auto str = [](const char *k, const char *v) { return ComposeStringCard(k, v); };
  // Builds a number card in the fixed FITS layout: keyword in 8 columns, an equals sign and a
  // blank, the value right-aligned to end at column 30, then blanks up to 80. v may have at most
  // 20 characters, since 20 - v.size() is unsigned and would wrap.
  const auto raw = [](std::string k, std::string v) {
    k.resize(8, ' ');
    std::string c = k + "= " + std::string(20 - v.size(), ' ') + v;
    c.resize(80, ' ');
    return c;
  };
  // The object goes to the title; the rest is appended to the existing memo with commas, in an
  // order that does not follow the cards. EXPOSURE wins over EXPTIME and CAMERA over INSTRUME;
  // coordinates open a new line. The temperature gets one decimal, -15.25 becoming -15.2.
  const std::vector<Case> cases = {
      {"object and exposure time",
       {str("OBJECT", "M 42"), raw("EXPTIME", "900.0"), str("DATE-OBS", "2024-01-05")},
       {HbObject, HbExposure, HbDate},
       "",
       "M 42",
       "15min, 2024-01-05"},
      {"exposure keyword before its alternative",
       {raw("EXPOSURE", "45"), raw("EXPTIME", "900")},
       {HbExposure},
       "old",
       "",
       "old, 45s"},
      {"camera with temperature",
       {str("INSTRUME", "ST-10"), raw("CCD-TEMP", "-15.25"), str("TELESCOP", "C14"), str("FILTERS", "Ha")},
       {HbInstrument, HbCcdTemp, HbTelescope, HbFilters},
       "",
       "",
       "C14, Ha, ST-10 @ -15.2°C"},
      {"temperature alone", {raw("CCD-TEMP", "5")}, {HbCcdTemp}, "", "", "CCD @ 5.0°C"},
      {"camera before instrument", {str("INSTRUME", "I"), str("CAMERA", "C")}, {HbInstrument}, "", "", "C"},
      {"RA and DEC on a new line",
       {str("OBJCTRA", "05 35 17"), str("OBJCTDEC", "-05 23 28"), str("OBSERVER", "Me")},
       {HbRa, HbDec, HbObserver},
       "",
       "",
       "Me\nRA: 05 35 17  DEC: -05 23 28"},
      {"DEC alone", {str("DEC", "+10")}, {HbDec}, "x", "", "x\nDEC: +10"},
      {"date from DATE, time and origin",
       {str("DATE", "2020-02-02"), str("TIME-OBS", "22:00:00"), str("ORIGIN", "Obs")},
       {HbDate, HbTime, HbOrigin},
       "",
       "",
       "2020-02-02, 22:00:00, Obs"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    MakeImage(1, 4, 4, 1, [](int, int, int) { return 0.0f; });
    CreateBasicHeader(1);
    for (const std::string &card : c.cards)
      InsertHeaderCard(1, card);
    std::array<bool, HeaderBoxCount> checked{};
    for (int b : c.checked) {
      EXPECT_TRUE(HeaderBoxAvailable(1, b)) << b;
      checked[static_cast<std::size_t>(b)] = true;
    }
    std::string title, memo = c.memoBefore;
    ComposeHeaderText(1, checked, title, memo);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(memo, c.memo);
  }
  ResetAllSlots();
}

TEST(TextFrameHeader, BoxesWithoutTheirKeywordsAreUnavailable) {
  ResetAllSlots();
  MakeImage(1, 4, 4, 1, [](int, int, int) { return 0.0f; });
  CreateBasicHeader(1);
  // Both names start like shorter keywords, RA and DATE. Keywords must be compared whole, or these
  // cards would enable a box.
  InsertHeaderCard(1, ComposeStringCard("RAWTYPE", "x"));
  InsertHeaderCard(1, ComposeStringCard("DATE-END", "x"));
  for (int b = 0; b < HeaderBoxCount; ++b)
    EXPECT_FALSE(HeaderBoxAvailable(1, b)) << HeaderBoxes[static_cast<std::size_t>(b)].Caption;
  ResetAllSlots();
}

// ---- qn_text.ini ----

TEST(TextFrameSettingsFile, RoundTrip) {
  TTextFrameSettings s;
  s.Frame = false;
  s.FrameColor = MakeColor(1, 2, 3);
  s.FrameWidth = 17;
  s.Font.Name = "DejaVu Sans";
  s.Font.Size = 14;
  s.Font.Color = MakeColor(255, 128, 0);
  s.Font.Italic = true;
  s.Font.StrikeOut = true;
  s.Background = MakeColor(9, 8, 7);
  s.TitleSize = 13;
  s.Rounded = true;
  s.BorderWidth = 250;
  s.Transition = true;
  s.Align = TTextAlign::Right;
  const std::string text = FormatTextFrameSettings(s);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
  EXPECT_NE(text.find("\r\n460809\r\n"), std::string::npos); // 0x00070809: blue in the high byte
  TTextFrameSettings back;
  std::string error;
  ASSERT_TRUE(ParseTextFrameSettings(text, back, error)) << error;
  EXPECT_EQ(FormatTextFrameSettings(back), text);
  EXPECT_EQ(back.Align, TTextAlign::Right);
  EXPECT_TRUE(back.Font.Italic);
  EXPECT_FALSE(back.Font.Bold);

  const auto dir = std::filesystem::temp_directory_path() / ("qn_text_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(SaveTextFrameSettings(dir.string(), s));
  TTextFrameSettings loaded;
  ASSERT_TRUE(LoadTextFrameSettings(dir.string(), loaded, error));
  EXPECT_EQ(FormatTextFrameSettings(loaded), text);
  std::filesystem::remove_all(dir);
}

TEST(TextFrameSettingsFile, ThirteenLinesGiveTheDefaultsOfTheOptionalLines) {
  const std::string text = "Rahmen\r\n16777215\r\n3\r\nArial\r\n10\r\n255\r\nja\r\nnein\r\nnein\r\nnein\r\n0\r\n"
                           "9\r\nabgerundet\r\n";
  TTextFrameSettings s;
  // These values differ from the defaults, so the checks show that the parser resets the settings
  // of missing lines and does not merely leave them alone.
  s.BorderWidth = 99;
  s.Transition = true;
  s.Align = TTextAlign::Centre;
  std::string error;
  ASSERT_TRUE(ParseTextFrameSettings(text, s, error)) << error;
  EXPECT_EQ(s.BorderWidth, 10);
  EXPECT_FALSE(s.Transition);
  EXPECT_EQ(s.Align, TTextAlign::Left);
  EXPECT_TRUE(s.Frame);
  EXPECT_EQ(s.FrameWidth, 3);
  EXPECT_TRUE(s.Font.Bold);
  // 255 is red alone, because red sits in the low byte of the stored number.
  EXPECT_EQ(s.Font.Color, MakeColor(255, 0, 0));
  EXPECT_EQ(s.TitleSize, 9);
  EXPECT_TRUE(s.Rounded);
}

TEST(TextFrameSettingsFile, BadOrAbsurdSizesAreRefusedAndEarlierLinesStay) {
  struct Case {
    const char *name;
    std::string text;
    std::string error;
    int frameWidth, fontSize;
  };
  const std::string head = "Keinen Rahmen\r\n0\r\n";
  // Parsing applies the lines one after another and stops at the first bad one. With the giant
  // font the frame width of 7 has been taken over, while the font size stays at its default, 10. A
  // number out of range gets the same message as text that is no number.
  const std::vector<Case> cases = {
      {"frame width not a number", head + "zwei\r\n", "'zwei' ist kein gültiger Integerwert", 2, 10},
      {"giant frame width", head + "5000000\r\n", "'5000000' ist kein gültiger Integerwert", 2, 10},
      {"giant font", head + "7\r\nArial\r\n100000\r\n", "'100000' ist kein gültiger Integerwert", 7, 10},
      {"negative border", head + "7\r\nArial\r\n12\r\n0\r\nja\r\nja\r\nja\r\nja\r\n0\r\n8\r\nx\r\n-1\r\n",
       "'-1' ist kein gültiger Integerwert", 7, 12},
      {"title size out of range", head + "7\r\nArial\r\n12\r\n0\r\nja\r\nja\r\nja\r\nja\r\n0\r\n90\r\n",
       "'90' ist kein gültiger Integerwert", 7, 12},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TTextFrameSettings s;
    std::string error;
    EXPECT_FALSE(ParseTextFrameSettings(c.text, s, error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(s.Frame);
    EXPECT_EQ(s.FrameWidth, c.frameWidth);
    EXPECT_EQ(s.Font.Size, c.fontSize);
  }
}

TEST(TextFrameSettingsFile, AlignmentByFirstLetter) {
  // These are fifteen lines, so the line added in the loop is the sixteenth, the alignment; the
  // fifteenth turns the transition on.
  const std::string head = "Rahmen\r\n0\r\n2\r\nArial\r\n10\r\n0\r\nnein\r\nnein\r\nnein\r\nnein\r\n0\r\n8\r\nx\r\n10\r\n"
                           "Uebergang\r\n";
  // The match is case-sensitive: a capital M gives centre and a capital R right, while the
  // lower-case m falls back to left without an error.
  const std::pair<const char *, TTextAlign> cases[] = {{"MitteAusrichtung", TTextAlign::Centre},
                                                       {"RechtsAusrichtung", TTextAlign::Right},
                                                       {"LinksAusrichtung", TTextAlign::Left},
                                                       {"m", TTextAlign::Left}};
  for (const auto &[line, align] : cases) {
    TTextFrameSettings s;
    std::string error;
    ASSERT_TRUE(ParseTextFrameSettings(head + line + "\r\n", s, error));
    EXPECT_EQ(s.Align, align) << line;
    EXPECT_TRUE(s.Transition);
  }
}
