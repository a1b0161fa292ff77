// The engine of the image window's pop-up commands: reference values, black point with an
// unchanged picture, white balance and grey point in a copy, transparency in both
// directions, the two no-data fills, a rectangle set to a value with its undo frame, the
// history texts, and every command on a copy leaving everything alone without a free slot.
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/NoData.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "core/Undo.h"
#include "display/Raster.h"
#include "display/Render.h"
#include "processing/PopupCommands.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

class PopupCommandsTest : public ::testing::Test {
protected:
  std::vector<int> shown;
  int active = 1;

  void SetUp() override {
    ResetAllSlots();
    DropAllUndoFrames();
    Hooks().activeWindowSlot = [this] { return active; };
    Hooks().showImageWindow = [this](int slot) {
      SlotHasWindow[static_cast<size_t>(slot)] = true;
      shown.push_back(slot);
    };
  }
  void TearDown() override {
    ResetShellHooks();
    DropAllUndoFrames();
    ResetAllSlots();
    OperationFinished = true;
    AbortRequested = false;
  }

  // An image in slot with a window, a header that takes history cards, counted levels.
  void Open(int slot, int w, int h, int planes, const std::function<float(int, int, int)> &f) {
    MakeImage(slot, w, h, planes, f);
    SlotHasWindow[static_cast<size_t>(slot)] = true;
    SlotFileName[static_cast<size_t>(slot)] = "bild" + std::to_string(slot) + ".fits";
    CreateBasicHeader(slot);
    ResetDisplaySettings(slot, 0);
    ComputeHistogram(slot, true, true);
  }

  static float Pixel(int slot, int plane, int x, int y) {
    const FIT &img = SlotImage[static_cast<size_t>(slot)];
    return img.Planes[static_cast<size_t>(plane)][static_cast<size_t>(y) * img.Width + x];
  }

  static std::string LastHistory(int slot) {
    std::string last;
    for (const std::string &card : SlotHeader[static_cast<size_t>(slot)])
      if (card.rfind("HISTORY ", 0) == 0)
        last = card.substr(8);
    while (!last.empty() && last.back() == ' ')
      last.pop_back();
    return last;
  }

  static std::vector<std::uint8_t> Rendered(int slot) {
    DisplaySettings[static_cast<size_t>(slot)].Zoom = 100;
    EXPECT_TRUE(RenderImage(slot, true));
    const Raster &r = SlotPicture(slot);
    std::vector<std::uint8_t> bytes;
    for (int y = 0; y < r.Height; ++y)
      bytes.insert(bytes.end(), r.Row(y), r.Row(y) + static_cast<size_t>(r.Width) * BytesPerPixel(r.Format));
    return bytes;
  }

  // Every slot but `keep` in use, so that no copy can be made.
  static void FillAllSlots() {
    for (int s = 1; s <= SlotLimit; ++s)
      if (!SlotUsed[static_cast<size_t>(s)])
        MakeImage(s, 1, 1, 1, [](int, int, int) { return 0.0f; });
  }
};

} // namespace

TEST_F(PopupCommandsTest, PixelAndNeighbourhoodValues) {
  // Plane p holds p * 1000 + x + 100 y, with no-data on column 3.
  Open(1, 20, 12, 3, [](int x, int y, int p) { return x == 3 ? NoData : static_cast<float>(p * 1000 + x + 100 * y); });
  TPlaneValues v{};
  ASSERT_TRUE(PixelValues(1, 5, 2, v));
  EXPECT_EQ(v, (TPlaneValues{1205.0f, 2205.0f, 3205.0f}));
  EXPECT_FALSE(PixelValues(1, 20, 0, v));
  EXPECT_FALSE(PixelValues(1, 0, -1, v));
  // Around (0, 0) the square is clipped to x 0..7, y 0..7 and column 3 is left out: the
  // mean of x over 0,1,2,4,5,6,7 is 25/7, of y 3.5.
  ASSERT_TRUE(NeighbourhoodValues(1, 0, 0, v));
  EXPECT_NEAR(v[0], 1000 + 25.0 / 7 + 350, 1e-3);
  EXPECT_NEAR(v[2], 3000 + 25.0 / 7 + 350, 1e-3);
  // A grey image gives its value for all three; a square without valid pixels gives 0.
  Open(2, 4, 4, 1, [](int x, int, int) { return x < 2 ? 7.0f : NoData; });
  ASSERT_TRUE(PixelValues(2, 1, 1, v));
  EXPECT_EQ(v, (TPlaneValues{7.0f, 7.0f, 7.0f}));
  Open(3, 3, 3, 1, [](int, int, int) { return NoData; });
  ASSERT_TRUE(NeighbourhoodValues(3, 1, 1, v));
  EXPECT_EQ(v, (TPlaneValues{0.0f, 0.0f, 0.0f}));
}

TEST_F(PopupCommandsTest, BlackPointFromAPixelOf100KeepsThePictureAndSubtractsFromValidPixels) {
  Open(1, 16, 9, 1, [](int x, int y, int) { return x == 2 && y == 2 ? NoData : static_cast<float>(80 + 10 * x + y); });
  TDisplaySettings &ds = DisplaySettings[1];
  for (TChannelLevels &b : ds.Channels) {
    b.Black = 100.0f;
    b.White = 200.0f;
    b.Gamma = CurveModeGamma;
  }
  LayOutCurvePoints(1, 1);
  ds.Channels[0].CurvePoints[2].Y = 0.7f; // a real curve, bent
  CopyDisplayChannelSettings(1);
  const std::vector<std::uint8_t> before = Rendered(1);
  const TChannelLevels old = ds.Channels[0];
  SaveUndoFrame(1, 0, 3, 0, 3);

  TPlaneValues v{};
  ASSERT_TRUE(PixelValues(1, 2, 0, v));
  ASSERT_EQ(v[0], 100.0f);
  ASSERT_TRUE(TakeBlackPoint(1, v, "Pixel als Schwarzwert nehmen"));
  EXPECT_EQ(Pixel(1, 1, 2, 0), 0.0f);
  EXPECT_EQ(Pixel(1, 1, 15, 8), 80.0f + 150 + 8 - 100);
  EXPECT_EQ(Pixel(1, 1, 2, 2), NoData);
  for (int b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    const TChannelLevels &now = ds.Channels[static_cast<size_t>(b)];
    EXPECT_EQ(now.Black, old.Black - 100);
    EXPECT_EQ(now.White, old.White - 100);
    EXPECT_EQ(now.CurveStart.X, old.CurveStart.X - 100);
    EXPECT_EQ(now.CurvePoints[2].X, old.CurvePoints[2].X - 100);
    EXPECT_EQ(now.CurveEnd.X, old.CurveEnd.X - 100);
  }
  EXPECT_EQ(Rendered(1), before);
  EXPECT_FALSE(UndoAvailable());
  EXPECT_EQ(LastHistory(1), "Pixel als Schwarzwert nehmen 100.000 subtrahiert");
  EXPECT_TRUE(SlotHistoryBreak[1]);
}

TEST_F(PopupCommandsTest, BlackPointOfAColourImageShiftsTheLevelsByTheLuminance) {
  Open(1, 50, 2, 3, [](int x, int, int p) { return static_cast<float>(20 * x + 10 * p); });
  for (TChannelLevels &b : DisplaySettings[1].Channels) {
    b.Black = 300.0f;
    b.White = 600.0f;
  }
  ASSERT_TRUE(TakeBlackPoint(1, {10.0f, 20.0f, 30.0f}, "Pixel als Schwarzwert nehmen"));
  EXPECT_EQ(Pixel(1, 1, 5, 0), 100.0f);
  EXPECT_EQ(Pixel(1, 3, 0, 0), 0.0f);
  for (const TChannelLevels &b : DisplaySettings[1].Channels) {
    EXPECT_NEAR(b.Black, 300.0f - 18.1f, 1e-4);
    EXPECT_NEAR(b.White, 600.0f - 18.1f, 1e-4);
  }
  EXPECT_EQ(LastHistory(1), "Pixel als Schwarzwert nehmen R: 10.000 G: 20.000 B: 30.000  subtrahiert");
  // Five significant digits: a black point of 12345.678 is written as 12346.000, one of six
  // digits before the point in exponent form.
  ASSERT_TRUE(TakeBlackPoint(1, {12345.678f, 0.25f, 123456.0f}, "Schwarzwert"));
  EXPECT_EQ(LastHistory(1), "Schwarzwert R: 12346.000 G: 0.250 B: 1.2346e+05  subtrahiert");
}

TEST_F(PopupCommandsTest, WhiteBalanceFactorsAndTheirCopy) {
  struct Case {
    const char *name;
    TPlaneValues rgb;
    std::array<double, 3> factors;
  } const cases[] = {
      {"worked example", {200, 100, 50}, {0.6225, 1.245, 2.49}},
      {"grey stays", {40, 40, 40}, {1, 1, 1}},
      {"a dark channel keeps 1", {100, 0, 1e-10f}, {0.3, 1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<double, 3> f = WhiteBalanceFactors(c.rgb);
    for (size_t k = 0; k < 3; ++k)
      EXPECT_NEAR(f[k], c.factors[k], 1e-6);
  }

  Open(1, 5, 4, 3, [](int x, int, int p) {
    return x == 4 ? NoData : static_cast<float>(p == 1 ? 200 : p == 2 ? 100 : 50);
  });
  ResultSlot = 7; // left over from an earlier command
  ASSERT_TRUE(TakeWhitePoint({200, 100, 50}, "Pixel als Weisswert nehmen"));
  ASSERT_EQ(shown, std::vector<int>{2});
  for (int p = 1; p <= 3; ++p)
    EXPECT_NEAR(Pixel(2, p, 0, 0), 124.5f, 1e-3) << p;
  EXPECT_EQ(Pixel(2, 1, 4, 0), NoData);
  EXPECT_EQ(Pixel(1, 1, 0, 0), 200.0f); // the original stays
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
  // The tie 0.6225 may round either way in binary; the rest is fixed.
  const std::string history = LastHistory(2);
  EXPECT_EQ(history.rfind("Pixel als Weisswert nehmen R: 0.62", 0), 0u) << history;
  EXPECT_NE(history.find(" G: 1.245 B: 2.490  multipliziert"), std::string::npos) << history;
}

TEST_F(PopupCommandsTest, GreyPointTurnsTheReferencePixelGreyInTheCopy) {
  Open(1, 8, 8, 3, [](int x, int y, int p) { return static_cast<float>(p * 20 + 5 * x + 3 * y); });
  for (TChannelLevels &b : DisplaySettings[1].Channels) {
    b.Black = 25.0f;
    b.White = 125.0f;
  }
  TPlaneValues v{};
  ASSERT_TRUE(PixelValues(1, 4, 3, v));
  ASSERT_TRUE(TakeGreyPoint(v, "Pixel als Grauwert (RGB Gammakorrektur)"));
  const std::array<double, 3> e = GreyPointExponents(v, 25.0f, 125.0f);
  // t^e = c for every plane, so the reference pixel ends with one value in all three.
  const float grey = Pixel(2, 1, 4, 3);
  EXPECT_NEAR(Pixel(2, 2, 4, 3), grey, 1e-3);
  EXPECT_NEAR(Pixel(2, 3, 4, 3), grey, 1e-3);
  const double t[3] = {(v[0] - 25.0) / 100, (v[1] - 25.0) / 100, (v[2] - 25.0) / 100};
  EXPECT_NEAR(grey, 25 + 100 * (0.3 * t[0] + 0.59 * t[1] + 0.11 * t[2]), 1e-3);
  EXPECT_NEAR(Pixel(2, 1, 7, 7), 25 + 100 * std::pow((Pixel(1, 1, 7, 7) - 25.0) / 100, e[0]), 1e-3);
  // Pixels at or below the black point stay.
  EXPECT_EQ(Pixel(2, 1, 0, 0), 20.0f);
  EXPECT_EQ(LastHistory(2), "Pixel als Grauwert (RGB Gammakorrektur)");
  // The limits: t within 0.01..0.99, c within 0.05..0.95, a span of at least 0.001.
  const std::array<double, 3> clamped = GreyPointExponents({-50, 500, 10}, 10.0f, 10.0f);
  EXPECT_NEAR(clamped[0], std::log(0.5 * 0 + 0.3 * 0.01 + 0.59 * 0.99 + 0.11 * 0.01) / std::log(0.01), 1e-9);
  EXPECT_TRUE(std::isfinite(clamped[1]));
}

TEST_F(PopupCommandsTest, WithoutAFreeSlotTheCopyCommandsChangeNothing) {
  Open(1, 6, 5, 3, [](int x, int, int p) { return x == 0 ? NoData : static_cast<float>(p * 10 + x); });
  FillAllSlots();
  const FIT before = SlotImage[1];
  const std::vector<std::string> header = SlotHeader[1];
  struct Command {
    const char *name;
    std::function<bool()> run;
  } const commands[] = {
      {"white",
       [] {
         return TakeWhitePoint({10, 20, 30}, "w");
       }},
      {"grey",
       [] {
         return TakeGreyPoint({10, 20, 30}, "g");
       }},
      {"bayer", [] { return FillNoDataBayer("b"); }},
      {"copy", [] { return DuplicateForCommand() >= 0; }},
  };
  for (const Command &c : commands) {
    SCOPED_TRACE(c.name);
    ResultSlot = 12; // stale, from an earlier command
    SourceSlot = 3;
    EXPECT_FALSE(c.run());
    EXPECT_EQ(ResultSlot, -1);
    EXPECT_EQ(SourceSlot, -1);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(SlotImage[1].Planes, before.Planes);
    EXPECT_EQ(SlotHeader[1], header);
    EXPECT_EQ(std::vector<float>(SlotImage[12].Planes[1]), std::vector<float>{0.0f});
  }
}

TEST_F(PopupCommandsTest, TransparencyBothWays) {
  // Colour: only the pixels equal in all three planes to the clicked one lose their data.
  Open(1, 4, 3, 3, [](int x, int y, int p) { return (x + y) % 2 == 0 ? 5.0f : (p == 3 ? 5.0f : 9.0f); });
  Open(2, 4, 3, 1, [](int x, int, int) { return static_cast<float>(x % 2); });
  SaveUndoFrame(1, 0, 1, 0, 1);
  ASSERT_TRUE(MakeValueTransparent(1, 0, 0));
  EXPECT_FALSE(UndoAvailable());
  for (int p = 1; p <= 3; ++p) {
    EXPECT_EQ(Pixel(1, p, 2, 2), NoData) << p;
    EXPECT_EQ(Pixel(1, p, 1, 0), p == 3 ? 5.0f : 9.0f) << p;
  }
  EXPECT_FALSE(MakeValueTransparent(1, 0, 0)); // a no-data pixel
  ASSERT_TRUE(MakeValueTransparent(2, 1, 0));
  EXPECT_EQ(Pixel(2, 1, 3, 2), NoData);
  EXPECT_EQ(Pixel(2, 1, 2, 2), 0.0f);

  ASSERT_TRUE(TransparencyToValue(1, {1.5f, 2.5f, 3.5f}, "Transparenz auf Wert"));
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(Pixel(1, p, 2, 2), p + 0.5f) << p;
  EXPECT_EQ(Pixel(1, 1, 1, 0), 9.0f);
  EXPECT_EQ(LastHistory(1), "Transparenz auf Wert");
}

TEST_F(PopupCommandsTest, BayerFillTakesTheMedianOfTheSameColourAndFillsInALaterPass) {
  const int w = 11, h = 11;
  std::vector<float> plane(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      plane[static_cast<size_t>(y) * w + x] = static_cast<float>(x * x + 7 * y) + (x % 2 ? 1000.0f : 0.0f);
  auto at = [&](int x, int y) -> float & { return plane[static_cast<size_t>(y) * w + x]; };
  // (5, 5) and every same-colour neighbour lose their data; (5, 5) can only be filled once
  // its ring has values.
  for (int dy = -2; dy <= 2; dy += 2)
    for (int dx = -2; dx <= 2; dx += 2)
      at(5 + dx, 5 + dy) = NoData;
  // (0, 0) at the corner: only (2, 0), (0, 2), (2, 2) count, the odd columns never.
  at(0, 0) = NoData;
  std::vector<float> original = plane;
  std::vector<float> limited = plane;
  EXPECT_EQ(BayerFillPlane(limited.data(), w, h, 1), 1);
  EXPECT_EQ(limited[5 * w + 5], NoData);

  EXPECT_EQ(BayerFillPlane(plane.data(), w, h), 2);
  float corner[] = {original[2], original[2 * w], original[2 * w + 2]};
  EXPECT_EQ(at(0, 0), Quantile(3, corner, 0.5f));
  // The ring pixel (3, 3) from the values that stood before the first pass.
  float ring[] = {original[1 * w + 1], original[1 * w + 3], original[1 * w + 5], original[3 * w + 1],
                  original[5 * w + 1]};
  EXPECT_EQ(at(3, 3), Quantile(5, ring, 0.5f));
  float centre[8];
  int n = 0;
  for (int dy = -2; dy <= 2; dy += 2)
    for (int dx = -2; dx <= 2; dx += 2)
      if (dx || dy)
        centre[n++] = at(5 + dx, 5 + dy);
  EXPECT_EQ(at(5, 5), Quantile(8, centre, 0.5f));

  // A plane without any valid pixel stays as it is and stops at once.
  std::vector<float> empty(12, NoData);
  EXPECT_EQ(BayerFillPlane(empty.data(), 4, 3), 1);
  EXPECT_EQ(empty, std::vector<float>(12, NoData));
}

TEST_F(PopupCommandsTest, BayerFillOfTheActiveImageGoesToACopy) {
  Open(1, 6, 6, 1, [](int x, int y, int) { return x == 2 && y == 2 ? NoData : static_cast<float>(x + y); });
  ASSERT_TRUE(FillNoDataBayer("Transparenz ersetzen Bayer Pattern"));
  EXPECT_EQ(shown, std::vector<int>{2});
  EXPECT_EQ(Pixel(1, 1, 2, 2), NoData);
  EXPECT_EQ(Pixel(2, 1, 2, 2), 4.0f); // median of 0, 2, 4, 2, 6, 4, 6, 8
  EXPECT_EQ(LastHistory(2), "Transparenz ersetzen Bayer Pattern");
  EXPECT_EQ(ResultSlot, -1);
}

TEST_F(PopupCommandsTest, NeighbourFillRunsAsAnOperationAndWritesItsHistory) {
  Open(1, 9, 7, 1, [](int x, int y, int) { return x == 4 && y == 3 ? NoData : 10.0f; });
  std::vector<bool> finishedDuringFill;
  Hooks().showChannelProgress = [&](int, int plane, int, const std::string &) {
    if (plane >= 0)
      finishedDuringFill.push_back(OperationFinished.load());
  };
  AbortRequested = true; // from an earlier Esc: cleared before the fill
  ASSERT_TRUE(FillNoDataFromNeighbours(1, "Transparenz durch Nachbarpixel ersetzen"));
  EXPECT_EQ(Pixel(1, 1, 4, 3), 10.0f);
  ASSERT_FALSE(finishedDuringFill.empty());
  for (bool finished : finishedDuringFill)
    EXPECT_FALSE(finished);
  EXPECT_TRUE(OperationFinished);
  EXPECT_EQ(LastHistory(1), "Transparenz durch Nachbarpixel ersetzen");
  EXPECT_FALSE(FillNoDataFromNeighbours(30, "x"));
}

TEST_F(PopupCommandsTest, RegionSetToAValueSavesAnUndoFrameFirst) {
  Open(1, 10, 8, 3, [](int x, int y, int p) { return static_cast<float>(p + x + 10 * y); });
  ASSERT_TRUE(SetRegionToValue(1, 7, 5, 12, 20, -1e11f));
  EXPECT_EQ(Pixel(1, 2, 9, 7), NoData);
  EXPECT_EQ(Pixel(1, 2, 6, 7), 2.0f + 6 + 70);
  EXPECT_EQ(Pixel(1, 3, 7, 4), 3.0f + 7 + 40);
  ASSERT_TRUE(UndoAvailable());
  const Tundoframe &frame = UndoFrames[static_cast<size_t>(UndoOrder.back())];
  EXPECT_EQ((std::array<int, 4>{frame.X0, frame.X1, frame.Y0, frame.Y1}), (std::array<int, 4>{7, 9, 5, 7}));
  ASSERT_TRUE(RestoreUndoFrame());
  EXPECT_EQ(Pixel(1, 2, 9, 7), 2.0f + 9 + 70);
  // The histogram takes the new range.
  ASSERT_TRUE(SetRegionToValue(1, 0, 0, 0, 0, 5000.0f));
  EXPECT_EQ(SlotImage[1].MaxValue, 5000.0f);
  EXPECT_GE(DisplaySettings[1].RangeHigh, 5000.0f);
  EXPECT_FALSE(SetRegionToValue(1, 10, 0, 12, 3, 1.0f));
}
