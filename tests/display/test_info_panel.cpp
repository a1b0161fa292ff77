// The engine side of the info panel: the neighbourhood under the mouse and its statistics,
// magnifier and profiles; the star texts, the comparison of two stars, the star-box picture
// and the request rule that lets a newer mouse move end an older update.
#include "core/Language.h"
#include "core/NoData.h"
#include "core/PlaneNames.h"
#include "core/Slots.h"
#include "display/InfoPanel.h"
#include "display/StarBox.h"
#include "support/slot_images.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

// Slots, plane names and StarViewDoubled are global, so they are put back before each test to make
// the order of tests irrelevant. InfoPanelTexts is global too but is not reset here; a test that
// replaces it has to restore it.
class InfoPanelTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetPlaneNames();
    StarViewDoubled = false;
  }
  void TearDown() override { ResetAllSlots(); }
};

// Returns the first three bytes of a pixel as red, green and blue. The format must have at least
// three bytes per pixel, and x and y must lie inside the raster because nothing is checked.
std::array<int, 3> RgbAt(const Raster &r, int x, int y) {
  const std::uint8_t *p = r.Row(y) + static_cast<size_t>(x) * static_cast<size_t>(BytesPerPixel(r.Format));
  return {p[0], p[1], p[2]};
}

TEST_F(InfoPanelTest, CutsFillWhatLiesOutsideTheImageWithNoData) {
  // With fewer than 100 columns, x + 100 y is different for every pixel, so a cut that is shifted
  // or has its axes swapped cannot pass.
  MakeImage(1, 40, 30, 1, [](int x, int y, int) { return static_cast<float>(x + 100 * y); });
  UpdateMinMax(1);
  struct Case {
    const char *name;
    int x, y;
    int firstInside, lastInsideX, lastInsideY; // box columns/rows holding image pixels
  };
  // The box starts 15 pixels before the given point. At 3 it starts at -12, so box column 12 is
  // image column 0. At (36, 26) it starts at (21, 11), and the last image column 39 and row 29
  // both land on 18.
  const Case cases[] = {{"near corner", 3, 3, 12, 31, 31}, {"far corner", 36, 26, 0, 18, 18}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TLockedpart box;
    ASSERT_TRUE(CutStarBox(1, c.x, c.y, box, 0));
    for (int r = 0; r < StarBoxSize; ++r)
      for (int col = 0; col < StarBoxSize; ++col) {
        // One firstInside serves both axes because the two points lie equally far from the left
        // and top edges, or far enough away for 0.
        const bool inside = col >= c.firstInside && r >= c.firstInside && col <= c.lastInsideX && r <= c.lastInsideY;
        if (inside)
          EXPECT_EQ(box.At(1, col, r), static_cast<float>(box.BoxX + col + 100 * (box.BoxY + r)));
        else
          EXPECT_EQ(box.At(1, col, r), NoData) << col << "," << r;
      }
  }
}

TEST_F(InfoPanelTest, BorderBackgroundAndOffsetOfAStarBox) {
  MakeImage(1, 64, 64, 1, [](int x, int, int) { return x == 0 ? NoData : static_cast<float>(x % 4); });
  UpdateMinMax(1);
  TLockedpart box;
  ASSERT_TRUE(CutStarBox(1, 30, 30, box, 1));
  // Border (image columns 15..46): rows 0 and 31 hold 16 each of 0 and 1, columns 0 and 31
  // add 30 threes and 30 twos; position 0.125 x 123 lies between the last 0 and the first 1.
  EXPECT_FLOAT_EQ(StarBoxBackground(box, 1, 0.125f), 0.375f);
  // Place 0.5 x 123 = 61.5 falls among the twos: sixteen 0s and sixteen 1s fill places 0 to 31,
  // and the 46 twos fill 32 to 77, so interpolating between neighbours still gives 2.
  EXPECT_FLOAT_EQ(StarBoxBackground(box, 1, 0.5f), 2.0f);
  // The box holds values 0 to 3. Its stored Min and Max have to move with the offset, to 10 and
  // 13, or later scaling would use the old range.
  OffsetStarBox(box, 10.0f, 0.0f, 0.0f);
  EXPECT_FLOAT_EQ(box.Min, 10.0f);
  EXPECT_FLOAT_EQ(box.Max, 13.0f);
  TLockedpart empty;
  empty.PlaneCount = 1;
  // Pixels counts planes from 0 while PlaneMin and At count from 1, so both lines concern the same
  // plane. With no valid border pixel left to rank, the background falls back to that plane's
  // minimum.
  empty.Pixels[0].fill(NoData);
  empty.PlaneMin[1] = -7.0f;
  EXPECT_EQ(StarBoxBackground(empty, 1, 0.25f), -7.0f);
}

TEST_F(InfoPanelTest, NeighbourhoodStatisticsByImageKind) {
  struct Case {
    const char *name;
    int planes, colorModel;
    const char *meanLabel;
    double mean;
    float min, max;
  };
  // Plane p holds 100 p + x + y around (20, 20): over the 15 x 15 window x + y averages 40.
  const Case cases[] = {
      {"grey", 1, 0, "DC: ", 140, 126, 154},
      {"RGB: green mean, extremes of all planes", 3, 0, "DCg: ", 240, 126, 354},
      {"YUV: plane 1", 3, 1, "DCy: ", 140, 126, 154},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, 50, 50, c.planes, [](int x, int y, int p) { return static_cast<float>(100 * p + x + y); });
    SlotImage[1].ColorModel = c.colorModel;
    TNeighbourhood nb;
    ASSERT_TRUE(ReadNeighbourhood(1, 20, 20, nb));
    // Count is the number of window positions, 15 x 15, and does not grow with the planes.
    EXPECT_EQ(nb.Count, 225);
    EXPECT_DOUBLE_EQ(nb.Mean, c.mean);
    // The window spans 13 to 27 on both axes, so x + y runs from 26 to 54. For RGB the minimum
    // comes from plane 1 (100 + 26) and the maximum from plane 3 (300 + 54), although the mean is
    // taken from plane 2 alone.
    EXPECT_EQ(nb.Min, c.min);
    EXPECT_EQ(nb.Max, c.max);
    // x + y over the window: variance 2 x (15^2 - 1) / 12.
    EXPECT_NEAR(nb.Rms, std::sqrt(2 * 224 / 12.0), 1e-9);
    const auto texts = StatisticsTexts(nb);
    EXPECT_EQ(texts[0], std::string(c.meanLabel) + (c.mean == 140 ? "140" : "240"));
    EXPECT_EQ(texts[2], "max: " + std::string(c.max == 154 ? "154" : "354"));
    EXPECT_EQ(texts[3], "min: 126");
  }
}

TEST_F(InfoPanelTest, EdgesFlatAndInvalidNeighbourhoodsStayFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Columns 0 to 9 are flat, and they are all the clipped window around (2, 2) can reach; the 3.0
  // beyond them would show up as a non-zero Rms.
  MakeImage(1, 30, 30, 1, [&](int x, int, int) {
    if (x < 10)
      return 16777216.0f + 1.0f; // flat and large: mean of squares - mean^2 may come out below 0
    return 3.0f;
  });
  TNeighbourhood nb;
  ASSERT_TRUE(ReadNeighbourhood(1, 2, 2, nb)); // clipped to rows 0..9 and columns 0..9
  EXPECT_EQ(nb.Count, 100);
  // Exactly 0 is required: rounding that pushed the variance slightly below 0 would make the
  // square root NaN.
  EXPECT_EQ(nb.Rms, 0.0);
  Raster magnifier;
  DrawMagnifier(nb, magnifier);
  ASSERT_EQ(magnifier.Width, MagnifierSize);
  // A flat neighbourhood counts its maximum as minimum + 1: every level 0.
  EXPECT_EQ(RgbAt(magnifier, 7, 7), (std::array<int, 3>{0, 0, 0}));
  // Outside the image: the panel's face colour.
  EXPECT_EQ(RgbAt(magnifier, 0, 0), (std::array<int, 3>{0xF0, 0xF0, 0xF0}));

  // NaN and no-data are mixed so that both have to be skipped. With a Count of 0 the mean and the
  // deviation have no divisor, and the drawing below has to cope with a window that has no range.
  MakeImage(2, 30, 30, 1, [&](int x, int y, int) { return (x + y) % 3 == 0 ? nan : NoData; });
  ASSERT_TRUE(ReadNeighbourhood(2, 15, 15, nb)); // only NaN and no-data
  EXPECT_EQ(nb.Count, 0);
  EXPECT_EQ(nb.Rms, 0.0);
  DrawMagnifier(nb, magnifier);
  std::array<TProfileLine, 3> lines;
  EXPECT_EQ(ProfileLines(nb, false, lines), 1);
  // Index 7 is the middle of the 15 positions, the point under the mouse. The line is still
  // counted, but its points are marked as not drawable.
  EXPECT_FALSE(lines[0].Valid[7]);
  // Nothing was put into slot 5, so the read reports failure.
  EXPECT_FALSE(ReadNeighbourhood(5, 1, 1, nb));
}

TEST_F(InfoPanelTest, MagnifierAndProfilesScaleTheNeighbourhood) {
  MakeImage(1, 40, 40, 3, [](int x, int, int p) { return static_cast<float>(p == 1 ? x * 10 : 0); });
  TNeighbourhood nb;
  ASSERT_TRUE(ReadNeighbourhood(1, 20, 20, nb)); // plane 1: 130..270, others 0
  Raster magnifier;
  DrawMagnifier(nb, magnifier);
  // All planes share one scale, here 0 to 270. The last column holds 270 in plane 1 and becomes
  // full red, while the planes at 0 stay dark.
  EXPECT_EQ(RgbAt(magnifier, 14, 3), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(RgbAt(magnifier, 0, 3)[1], 0);
  std::array<TProfileLine, 3> lines;
  ASSERT_EQ(ProfileLines(nb, false, lines), 3);
  EXPECT_EQ(lines[0].Colour, MakeColor(255, 0, 0));
  EXPECT_EQ(lines[1].Colour, MakeColor(0, 0xC0, 0));
  for (int i = 0; i < MagnifierSize; ++i) {
    const int level = static_cast<int>(std::nearbyint((130.0 + 10 * i) * 255 / 270));
    EXPECT_EQ(lines[0].Y[static_cast<size_t>(i)], 58 - static_cast<int>(std::nearbyint(56.0 / 255 * level)));
    EXPECT_EQ(lines[1].Y[static_cast<size_t>(i)], 58);
  }
  SlotImage[1].ColorModel = 1;
  // The drawing functions see only the neighbourhood, not the slot, so a changed colour model
  // takes effect only after reading again. With model 1 a three-plane image yields a single line.
  ASSERT_TRUE(ReadNeighbourhood(1, 20, 20, nb));
  ASSERT_EQ(ProfileLines(nb, true, lines), 1);
  EXPECT_EQ(lines[0].Colour, TColor{6316128});
  MakeImage(2, 40, 40, 1, [](int x, int, int) { return static_cast<float>(x); });
  ASSERT_TRUE(ReadNeighbourhood(2, 20, 20, nb));
  ASSERT_EQ(ProfileLines(nb, true, lines), 1);
  EXPECT_EQ(lines[0].Colour, TColor{0});
}

TEST_F(InfoPanelTest, StarTextsAndComparison) {
  TLockedpart box;
  box.FileName = "M 13 [1].fts";
  box.PlaneCount = 1;
  box.BoxX = 100;
  box.BoxY = 200;
  box.CentroidX = 15.256f;
  box.CentroidY = 14.5f;
  box.FwhmA = 3.456f;
  box.FwhmB = 2.5f;
  box.Flux = 100.0f;
  FormatStarInfo(box);
  EXPECT_EQ(StarInfoTexts[0], "M 13 [1].fts");
  // The position in the image is the box corner plus the centroid inside the box: 100 + 15.256,
  // rounded to two decimals.
  EXPECT_EQ(StarInfoTexts[1], "115.26");
  EXPECT_EQ(StarInfoTexts[2], "214.50");
  EXPECT_EQ(StarInfoTexts[3], "3.46");
  EXPECT_EQ(StarInfoTexts[4], "2.50");
  EXPECT_EQ(StarInfoTexts[5], "100.00");
  // The magnitude is -2.5 * log10(flux), which is -5 for 100. A flux of 0 has no logarithm, so
  // below the text becomes a dash while the flux itself still prints.
  EXPECT_EQ(StarInfoTexts[6], "-5.00");
  box.Flux = 0;
  FormatStarInfo(box);
  EXPECT_EQ(StarInfoTexts[6], "-");
  EXPECT_EQ(StarInfoTexts[5], "0.00");
  box.PlaneCount = 3;
  box.MeasurePlane = 2;
  FormatStarInfo(box);
  // The name of the measured plane is appended only for boxes with several planes, and the colour
  // model selects the name: plane 2 is Grün in RGB and U in model 1.
  EXPECT_EQ(StarInfoTexts[0], "M 13 [1].fts  Grün");
  box.ColorModel = 1;
  FormatStarInfo(box);
  EXPECT_EQ(StarInfoTexts[0], "M 13 [1].fts  U");
  // Six significant digits for X: a star far out on a large image loses its last decimal.
  box.BoxX = 23441;
  box.CentroidX = 15.789f;
  box.FwhmA = 12345.6f;
  FormatStarInfo(box);
  EXPECT_EQ(StarInfoTexts[1], "23456.80");
  // Four significant digits cannot hold the five digits before the point, so the text switches to
  // exponent form. The X above has six digits and stays in fixed form.
  EXPECT_EQ(StarInfoTexts[3], "1.235e+04");
  EXPECT_EQ(FixedText(1234567.0, 4, 2).find('e') != std::string::npos, true);
  EXPECT_EQ(FixedText(std::numeric_limits<double>::quiet_NaN(), 4, 2), "-");

  TLockedpart locked, comparison;
  locked.Flux = 1000.0f;
  locked.BoxX = 10;
  locked.CentroidX = 5;
  locked.BoxY = 10;
  locked.CentroidY = 5;
  comparison.Flux = 100.0f;
  comparison.BoxX = 12;
  comparison.CentroidX = 6;
  comparison.BoxY = 6;
  comparison.CentroidY = 5;
  std::string mag = "old", distance = "old";
  // The fluxes differ by a factor of 10, giving 2.5 * log10(10) = 2.50. The stars stand at (15,
  // 15) and (18, 11), so the distance is the root of 9 + 16.
  ASSERT_TRUE(CompareStars(locked, comparison, mag, distance));
  EXPECT_EQ(mag, "2.50");
  EXPECT_EQ(distance, "5.00");
  comparison.Flux = 0;
  mag = distance = "old";
  EXPECT_FALSE(CompareStars(locked, comparison, mag, distance));
  // The distance does not depend on the flux, yet a failed comparison leaves the caller's old text
  // in place.
  EXPECT_EQ(distance, "old");
}

TEST_F(InfoPanelTest, StarBoxPictureShowsTheCentralPartForDisplaySize16) {
  TLockedpart box;
  box.PlaneCount = 1;
  for (int y = 0; y < StarBoxSize; ++y)
    for (int x = 0; x < StarBoxSize; ++x)
      box.At(1, x, y) = static_cast<float>(x + 32 * y);
  box.Pixels[1].fill(NoData);
  box.Pixels[2].fill(NoData);
  StarBoxMinMax(box);
  box.MeasurePlane = 1;
  const auto level = [&](int x, int y) {
    return static_cast<int>(std::nearbyint((x + 32.0 * y - box.Min) * 255 / (box.Max - box.Min)));
  };
  Raster picture;
  TStarAxis axis;
  box.Changed = false;
  // Changed gates the drawing: without it nothing is drawn and the result is false. A successful
  // drawing clears it, which is why it is set again before each further call.
  EXPECT_FALSE(DrawStarBox(box, 1000, picture, nullptr, axis));
  box.DisplaySize = 16;
  box.Changed = true;
  ASSERT_TRUE(DrawStarBox(box, 1000, picture, nullptr, axis));
  EXPECT_FALSE(box.Changed);
  // The picture is one pixel smaller than DisplaySize. For 16 it shows box pixels 8 to 22, so
  // picture pixel (0, 0) is box pixel (8, 8). The radius argument 1000 exceeds the largest squared
  // distance from the centre, 15^2 + 15^2 = 450, so no circle shows.
  ASSERT_EQ(picture.Width, 15);
  EXPECT_EQ(RgbAt(picture, 0, 0)[0], level(8, 8));
  EXPECT_EQ(RgbAt(picture, 14, 14)[0], level(22, 22));
  EXPECT_FALSE(axis.Shown);
  box.DisplaySize = 32;
  box.Changed = true;
  // The stamp preview's circle of R^2 = 20 around pixel (15, 15).
  ASSERT_TRUE(DrawStarBox(box, 20, picture, nullptr, axis));
  ASSERT_EQ(picture.Width, 31);
  EXPECT_EQ(RgbAt(picture, 15, 15)[0], level(15, 15));
  // Pixel (15, 20) has the squared distance 25, beyond 20, and takes the face colour instead of
  // its level.
  EXPECT_EQ(RgbAt(picture, 15, 20), (std::array<int, 3>{0xF0, 0xF0, 0xF0}));
  // With the fit's marks (the PSF window): blue the level, red and green half of it plus
  // 64 per mark, and the axis through the centre.
  std::array<std::uint8_t, StarBoxSize * StarBoxSize> marks{};
  // Marks are stored row by row at the full box width, whatever DisplaySize is. The level at (15,
  // 15) is 123, so two marks give 61 + 128 = 189 for red and green, and blue stays 123.
  marks[15 * StarBoxSize + 15] = 2;
  box.CentroidX = 15;
  box.CentroidY = 15;
  box.Angle = 0;
  box.Changed = true;
  ASSERT_TRUE(DrawStarBox(box, 1000, picture, marks.data(), axis));
  EXPECT_EQ(RgbAt(picture, 15, 15),
            (std::array<int, 3>{level(15, 15) / 2 + 128, level(15, 15) / 2 + 128, level(15, 15)}));
  ASSERT_TRUE(axis.Shown);
  EXPECT_EQ(axis.Y0, 15);
  EXPECT_EQ(axis.X0, 0); // round(15 -+ 15.5), ties to even
  EXPECT_EQ(axis.X1, 30);
}

TEST_F(InfoPanelTest, NewerRequestEndsAnOlderUpdate) {
  MakeImage(1, 10, 10, 1, [](int, int, int) { return 1.0f; });
  // Each call hands out a new number and makes the earlier ones stale. A running update compares
  // its own number to learn that it should stop.
  const int first = BeginInfoPanelUpdate();
  EXPECT_TRUE(InfoPanelUpdateCurrent(first, 1));
  const int second = BeginInfoPanelUpdate();
  EXPECT_FALSE(InfoPanelUpdateCurrent(first, 1));
  EXPECT_TRUE(InfoPanelUpdateCurrent(second, 1));
  // A negative number does not name a slot, so only the request is compared. For slot 1 the image
  // must also still be there: releasing it ends the update even without a newer request.
  EXPECT_TRUE(InfoPanelUpdateCurrent(second, -2));
  ReleaseSlot(1);
  EXPECT_FALSE(InfoPanelUpdateCurrent(second, 1));
}

TEST_F(InfoPanelTest, PanelTextsGetTheirBlankOnce) {
  CompleteInfoPanelTexts();
  // The second call must change nothing; appending blindly would add another blank each time the
  // panel is set up.
  CompleteInfoPanelTexts();
  EXPECT_EQ(InfoPanelTexts[TextLockedPsf], "Locked PSF ");
  EXPECT_EQ(InfoPanelTexts[TextRMag], "rMag: ");
}

TEST_F(InfoPanelTest, PanelTextsComeFromSectionThreeWhenItHasThem) {
  // The copy serves both as the expected value and to restore the global texts at the end, since
  // the fixture does not do it.
  const std::array<std::string, InfoTextCount> german = InfoPanelTexts;
  testing_support::TempDir dir("quenlith-info-texts-");
  const auto load = [&](const std::string &section3) {
    const std::filesystem::path file = dir.path / "QNlang_Test.txt";
    testing_support::WriteBytes(file, "[0_Version\r\n[1]4.47\r\n[1_Menu\r\n[1]File\r\n[2_Tools\r\n[1]x\r\n"
                                      "[3_Info\r\n" +
                                          section3);
    // A failed ASSERT inside the lambda leaves only the lambda; the test itself carries on with
    // the texts it has.
    ASSERT_TRUE(LoadLanguageFile(file.string()));
  };
  // Without [1.9] the German texts stay.
  load("[1.8]other\r\n[1.10]fwhm A:\r\n");
  TranslateInfoPanelTexts();
  EXPECT_EQ(InfoPanelTexts, german);
  // With it, the nine keys replace them as found (a missing one gives an empty text).
  std::string keys;
  for (int k = 0; k < InfoTextCount; ++k)
    if (k != TextFlux)
      keys += "[1." + std::to_string(9 + k) + "]T" + std::to_string(k) + "\r\n";
  load(keys);
  TranslateInfoPanelTexts();
  EXPECT_EQ(InfoPanelTexts[TextLockedPsf], "T0");
  EXPECT_EQ(InfoPanelTexts[TextFwhmB], "T2");
  EXPECT_EQ(InfoPanelTexts[TextFlux], "");
  EXPECT_EQ(InfoPanelTexts[TextRMag], "T8");
  // The loaded language is global and would otherwise carry over into later tests.
  UnloadLanguageFile();
  InfoPanelTexts = german;
}

} // namespace
