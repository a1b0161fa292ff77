// What the histogram window paints: the bar layout with merged columns, the bars of grey
// and colour images in the colours of their overlaps, and the transfer curve of each mode.
#include "display/HistogramPlot.h"

#include "core/DisplayOptions.h"
#include "core/Histogram.h"
#include "core/Slots.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

TColor PixelAt(const Raster &r, int x, int y) {
  const std::uint8_t *p = r.Row(y) + 3 * x;
  return MakeColor(p[0], p[1], p[2]);
}

TEST(HistogramBars, LayoutOfAPlot290Wide) {
  const std::vector<THistogramBar> bars = HistogramBarLayout(290);
  ASSERT_EQ(bars.size(), 291u);
  EXPECT_EQ(bars[0].Column, 3);
  EXPECT_EQ(bars[0].FirstBin, 0);
  EXPECT_EQ(bars[0].BinCount, 1);
  EXPECT_EQ(bars[1].Column, 4);
  EXPECT_EQ(bars[1].FirstBin, 1);
  EXPECT_EQ(bars[1].BinCount, 2);
  EXPECT_EQ(bars[2].Column, 5);
  EXPECT_EQ(bars[2].FirstBin, 3);
  for (size_t i = 0; i < bars.size(); ++i)
    EXPECT_EQ(bars[i].Column, static_cast<int>(i) + 3) << i;
}

TEST(HistogramBars, EveryBinOnceInRisingColumns) {
  for (int w : {256, 290, 333, 499, 500, 521}) {
    SCOPED_TRACE(w);
    const std::vector<THistogramBar> bars = HistogramBarLayout(w);
    int nextBin = 0;
    int previous = 2;
    for (const THistogramBar &b : bars) {
      EXPECT_EQ(b.FirstBin, nextBin);
      EXPECT_GT(b.Column, previous);
      EXPECT_LE(b.Column, w + 3);
      nextBin += b.BinCount;
      previous = b.Column;
    }
    EXPECT_EQ(nextBin, HistogramBins);
  }
}

class HistogramPlotTest : public ::testing::Test {
protected:
  THistogramView v;
  void SetUp() override {
    ResetAllSlots();
    OptionFlags[OptionBlackAlwaysZero] = 0;
    v.W = 290;
    v.H = 100;
  }
  void TearDown() override { ResetAllSlots(); }
  // Slot 1 with hand-set bins (planes x 501) and levels 0..500 on the axis 0..500.
  void WithBins(int planes, int model, const std::function<int(int plane, int bin)> &count) {
    MakeImage(1, 2, 2, planes, [](int, int, int) { return 0.0f; });
    SlotImage[1].ColorModel = model;
    SlotImage[1].MinValue = 0.0f;
    SlotImage[1].MaxValue = 500.0f;
    TDisplaySettings &ds = DisplaySettings[1];
    ds = TDisplaySettings{};
    ds.RangeLow = 0.0f;
    ds.RangeHigh = 500.0f;
    for (TChannelLevels &c : ds.Channels) {
      c.Black = 0.0f;
      c.White = 500.0f;
      c.Rounded = false;
    }
    LayOutCurvePoints(1, 1);
    CopyDisplayChannelSettings(1);
    ds.MaxBinCount = 0;
    for (int p = 1; p <= planes; ++p)
      for (int i = 0; i < HistogramBins; ++i) {
        const int c = count(p, i);
        ds.Histogram[static_cast<size_t>(p)][static_cast<size_t>(i + 1)] = c;
        ds.MaxBinCount = std::max(ds.MaxBinCount, c);
      }
    v.BlackX = 0.0f;
    v.WhiteX = 290.0f;
  }
};

TEST_F(HistogramPlotTest, GreyBarsStandInTheirColumns) {
  // Bin 0: the largest count (full height); bins 1 and 2: a quarter and nothing (one bar of
  // half height, sqrt(1/4)); bin 3: nothing, bin 4: 1/100 (a tenth).
  WithBins(1, 0, [](int, int bin) { return bin == 0 ? 400 : bin == 1 ? 100 : bin == 4 ? 4 : 0; });
  Raster r;
  ASSERT_TRUE(DrawHistogramBars(1, 290, 100, 0xFFFFFF, r));
  ASSERT_EQ(r.Width, 295);
  ASSERT_EQ(r.Height, 104);
  const auto barHeight = [&](int x) {
    int h = 0;
    for (int y = 102; y >= 1 && PixelAt(r, x, y) == GreyBarColour; --y)
      ++h;
    return h;
  };
  EXPECT_EQ(barHeight(3), 100);
  EXPECT_EQ(barHeight(4), 50);
  EXPECT_EQ(barHeight(5), 10);
  EXPECT_EQ(barHeight(6), 0);
  EXPECT_EQ(barHeight(2), 0);
  EXPECT_EQ(PixelAt(r, 0, 50), 0x000000u); // frame
  EXPECT_EQ(PixelAt(r, 100, 103), 0x000000u);
  EXPECT_EQ(PixelAt(r, 100, 50), 0xFFFFFFu);
  EXPECT_EQ(PixelAt(r, 3, 2), 0xFFFFFFu); // above the tallest bar
  // The background colour is the caller's (the transparent look).
  ASSERT_TRUE(DrawHistogramBars(1, 290, 100, 0x123456, r));
  EXPECT_EQ(PixelAt(r, 100, 50), 0x123456u);
}

TEST_F(HistogramPlotTest, ColourBarsShowTheOverlaps) {
  // Bin 0: red full, green half (1/4), blue a tenth (1/100).
  WithBins(3, 0, [](int p, int bin) { return bin != 0 ? 0 : p == 1 ? 400 : p == 2 ? 100 : 4; });
  Raster r;
  ASSERT_TRUE(DrawHistogramBars(1, 290, 100, 0xFFFFFF, r));
  // The first bar stands in column 2, one left of a grey image's.
  const int x = 2;
  EXPECT_EQ(PixelAt(r, x, 102), BarColour(0, 7)); // all three
  EXPECT_EQ(PixelAt(r, x, 93), BarColour(0, 7));
  EXPECT_EQ(PixelAt(r, x, 92), BarColour(0, 1 | 2)); // red and green
  EXPECT_EQ(PixelAt(r, x, 53), BarColour(0, 3));
  EXPECT_EQ(PixelAt(r, x, 52), BarColour(0, 1)); // red alone
  EXPECT_EQ(PixelAt(r, x, 3), BarColour(0, 1));
  EXPECT_EQ(PixelAt(r, 3, 102), 0xFFFFFFu);
  // A YUV image uses scheme 4, red edited alone scheme 1.
  SlotImage[1].ColorModel = 1;
  ASSERT_TRUE(DrawHistogramBars(1, 290, 100, 0xFFFFFF, r));
  EXPECT_EQ(PixelAt(r, x, 102), BarColour(4, 7));
  EXPECT_EQ(PixelAt(r, x, 50), 0x707070u);
  SlotImage[1].ColorModel = 0;
  DisplaySettings[1].SeparateChannel = 1;
  ASSERT_TRUE(DrawHistogramBars(1, 290, 100, 0xFFFFFF, r));
  EXPECT_EQ(PixelAt(r, x, 50), 0x1414CFu);
}

TEST_F(HistogramPlotTest, ColourTables) {
  EXPECT_EQ(BarColour(0, 1), 0x001ED2u);
  EXPECT_EQ(BarColour(3, 5), 0xEF003Cu);
  EXPECT_EQ(BarColour(4, 7), 0x786874u);
  EXPECT_EQ(MarkerColour(2), 0x00C000u);
  EXPECT_EQ(ValueLabelColour(3), 0xC00000u);
  EXPECT_EQ(ChannelSwatchColour(1), 0x8080FFu);
  EXPECT_EQ(BarScheme(5), 0); // no image
}

TEST_F(HistogramPlotTest, NothingToDrawWithoutAnImage) {
  Raster r;
  EXPECT_FALSE(DrawHistogramBars(3, 290, 100, 0xFFFFFF, r));
  EXPECT_TRUE(r.Empty());
  EXPECT_TRUE(TransferCurve(v, 3, 295).empty());
}

TEST_F(HistogramPlotTest, TransferCurveOfEachMode) {
  WithBins(1, 0, [](int, int bin) { return bin == 250 ? 1000 : 0; });
  const auto at = [&](double px) { return TransferValueAt(v, 1, px); };
  TChannelLevels &c = DisplaySettings[1].Channels[0];

  c.Gamma = 1.0f;
  EXPECT_NEAR(at(72.5), 0.25, 1e-9);
  c.Gamma = 2.0f;
  EXPECT_NEAR(at(72.5), 0.5, 1e-9);
  c.Rounded = true; // soft gamma: still from 0 to 1
  EXPECT_NEAR(at(0), 0.0, 1e-9);
  EXPECT_NEAR(at(290), 1.0, 1e-9);
  EXPECT_GT(at(72.5), 0.25);
  // Full equalisation of a single bin at the middle: a step there.
  c.Gamma = -1.0f;
  EXPECT_NEAR(at(140), 0.0, 1e-9);
  EXPECT_NEAR(at(146), 1.0, 1e-9);
  c.Gamma = -0.5f;
  EXPECT_NEAR(at(72.5), 0.125, 1e-9);
  // Evenly laid curve points: the straight line, also rounded.
  c.Gamma = CurveModeGamma;
  c.Rounded = false;
  EXPECT_NEAR(at(72.5), 0.25, 1e-6);
  c.Rounded = true;
  EXPECT_NEAR(at(72.5), 0.25, 1e-3);
  c.CurvePoints[2].Y = 0.9f; // the middle point raised
  c.Rounded = false;
  EXPECT_NEAR(at(145), 0.9, 1e-6);
}

TEST_F(HistogramPlotTest, CurvePixelsBetweenTheMarkers) {
  WithBins(1, 0, [](int, int) { return 1; });
  DisplaySettings[1].Channels[0].Gamma = 1.0f;
  v.BlackX = 50.0f;
  v.WhiteX = 150.0f;
  const std::vector<TPlotPixel> pts = TransferCurve(v, 1, 295);
  ASSERT_EQ(pts.size(), 101u);
  EXPECT_EQ(pts.front().X, 51);
  EXPECT_EQ(pts.front().Y, 102);
  EXPECT_EQ(pts[50].Y, 102 - 50);
  EXPECT_EQ(pts.back().X, 151);
  EXPECT_EQ(pts.back().Y, 2);
  v.WhiteX = 52.0f; // closer than three pixels: no curve
  EXPECT_TRUE(TransferCurve(v, 1, 295).empty());
}

} // namespace
