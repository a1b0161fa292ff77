// Stamping masks into slots: colour and blending, coverage of supersampled masks,
// transparency, shadow, relief, YUV images, clipping at the edges, the rectangle an undo
// frame must cover, arrows, and the line and dot primitives.
#include "core/DisplaySettings.h"
#include "core/NoData.h"
#include "core/Slots.h"
#include "core/Undo.h"
#include "formats/Stamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace quenlith;

namespace {

constexpr int W = 40, H = 30;

void MakeSlot(int slot, bool colour, float value, float black = 0, float white = 255, int model = 0) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img = FIT{};
  img.Width = W;
  img.Height = H;
  img.IsColor = colour;
  img.PlaneCount = colour ? 3 : 1;
  img.ColorModel = model;
  for (int p = 1; p <= img.PlaneCount; ++p)
    img.Planes[static_cast<std::size_t>(p)].assign(W * H, value);
  SlotUsed[static_cast<std::size_t>(slot)] = true;
  DisplaySettings[static_cast<std::size_t>(slot)] = TDisplaySettings{};
  for (auto &c : DisplaySettings[static_cast<std::size_t>(slot)].Channels) {
    c.Black = black;
    c.White = white;
  }
}

Raster MakeMask(int w, int h, std::uint8_t value) {
  Raster m;
  EXPECT_TRUE(m.Allocate(w, h, RasterFormat::Indexed8));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      m.Row(y)[x] = value;
  return m;
}

float &Px(int slot, int plane, int x, int y) {
  return SlotImage[static_cast<std::size_t>(slot)]
      .Planes[static_cast<std::size_t>(plane)][static_cast<std::size_t>(y * W + x)];
}

TStampOptions At(int left, int top, int factor = 1) {
  TStampOptions o;
  o.Left = left;
  o.Top = top;
  o.Factor = factor;
  return o;
}

TStampStyle Colour(int r, int g, int b, int fontSize = 10) {
  TStampStyle s;
  s.TextColour = MakeColor(r, g, b);
  s.FontSize = fontSize;
  return s;
}

// The pixels (x, y) of a slot whose value differs from a copy taken before.
std::vector<std::pair<int, int>> Changed(int slot, const FIT &before) {
  std::vector<std::pair<int, int>> out;
  const FIT &now = SlotImage[static_cast<std::size_t>(slot)];
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int p = 1; p <= now.PlaneCount; ++p) {
        const float a = before.Planes[static_cast<std::size_t>(p)][static_cast<std::size_t>(y * W + x)];
        const float b = now.Planes[static_cast<std::size_t>(p)][static_cast<std::size_t>(y * W + x)];
        if (!(a == b || (std::isnan(a) && std::isnan(b)))) {
          out.emplace_back(x, y);
          break;
        }
      }
  return out;
}

bool AllFinite(int slot) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  for (int p = 1; p <= img.PlaneCount; ++p)
    for (float v : img.Planes[static_cast<std::size_t>(p)])
      if (!std::isfinite(v))
        return false;
  return true;
}

class StampTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    DropAllUndoFrames();
  }
  void TearDown() override {
    DropAllUndoFrames();
    ResetAllSlots();
  }
};

} // namespace

TEST_F(StampTest, BlendsTheTextColourBetweenBlackAndWhite) {
  struct Case {
    const char *name;
    bool colour;
    std::uint8_t coverage;
    float value, black, white;
    TColor textColour;
    float expected[3];
  };
  const Case cases[] = {
      {"grey image takes the luminance", false, 255, 100, 0, 255, MakeColor(255, 0, 0), {0.3f * 255}},
      {"colour image takes each byte", true, 255, 100, 0, 255, MakeColor(255, 0, 51), {255, 0, 51}},
      {"levels 1000..2000", true, 255, 5, 1000, 2000, MakeColor(255, 0, 51), {2000, 1000, 1200}},
      {"white below black is raised", false, 255, 5, 50, 10, MakeColor(255, 255, 255), {50.001f}},
      {"coverage 0.2", false, 51, 100, 0, 255, MakeColor(255, 255, 255), {255 * 0.2f + 100 * 0.8f}},
      {"no data blends with black",
       true,
       128,
       NoData,
       10,
       265,
       MakeColor(255, 255, 255),
       // White maps to the white point 265; the missing value counts as the black point 10.
       {265 * (128 / 255.f) + 10 * (127 / 255.f), 265 * (128 / 255.f) + 10 * (127 / 255.f),
        265 * (128 / 255.f) + 10 * (127 / 255.f)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeSlot(1, c.colour, c.value, c.black, c.white);
    const FIT before = SlotImage[1];
    TStampStyle style;
    style.TextColour = c.textColour;
    ASSERT_TRUE(StampMask(1, MakeMask(3, 2, c.coverage), At(5, 4), style));
    EXPECT_TRUE(SlotImage[1].EditFlag);
    for (int p = 1; p <= (c.colour ? 3 : 1); ++p)
      for (int y = 4; y < 6; ++y)
        for (int x = 5; x < 8; ++x)
          EXPECT_NEAR(Px(1, p, x, y), c.expected[p - 1], 2e-3 * std::max(1.0f, std::abs(c.expected[p - 1])))
              << "plane " << p << " at " << x << "," << y;
    EXPECT_EQ(Changed(1, before).size(), 6u);
  }
}

TEST_F(StampTest, SupersampledMasksAverageTheirBlocks) {
  struct Case {
    const char *name;
    int factor;
    bool relief;
  };
  for (const Case &c : {Case{"factor 2", 2, false}, Case{"factor 4", 4, false}}) {
    SCOPED_TRACE(c.name);
    MakeSlot(2, false, 0);
    // Left image pixel: a quarter of its block covered; right image pixel: all of it.
    Raster mask = MakeMask(2 * c.factor + 1, c.factor, 0); // one spare column beyond the last block
    for (int y = 0; y < c.factor; ++y)
      for (int x = 0; x < c.factor; ++x) {
        mask.Row(y)[x] = (y < c.factor / 2 && x < c.factor / 2) ? 255 : 0;
        mask.Row(y)[c.factor + x] = 255;
      }
    mask.Row(0)[2 * c.factor] = 255; // the spare column is not part of any image pixel
    ASSERT_TRUE(StampMask(2, mask, At(10, 10, c.factor), Colour(200, 200, 200)));
    EXPECT_NEAR(Px(2, 1, 10, 10), 200 * 0.25f, 1e-3);
    EXPECT_NEAR(Px(2, 1, 11, 10), 200, 1e-3);
    EXPECT_EQ(Px(2, 1, 12, 10), 0);
  }
}

TEST_F(StampTest, TransparencyHalvesTheShadowAndOnlyWithItsFlagTheText) {
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag ? "Transparenz on" : "Transparenz off");
    MakeSlot(3, false, 100);
    TStampOptions o = At(10, 10);
    o.Opacity = 0.5f;
    o.Transparency = flag;
    o.Shadow = true;
    // Font size 0: the shadow is the mask itself, one pixel left and one down.
    ASSERT_TRUE(StampMask(3, MakeMask(1, 1, 255), o, Colour(255, 255, 255, 0)));
    EXPECT_NEAR(Px(3, 1, 10, 10), flag ? 255 * 0.5f + 100 * 0.5f : 255, 1e-3);
    EXPECT_NEAR(Px(3, 1, 9, 11), 50, 1e-3);
    EXPECT_EQ(Px(3, 1, 10, 11), 100);
    EXPECT_EQ(Px(3, 1, 9, 10), 100);
  }
}

TEST_F(StampTest, ShadowNeverDarkensBelowBlackNorTouchesMissingData) {
  MakeSlot(4, true, 100, 20, 255);
  Px(4, 2, 12, 14) = NoData;
  Px(4, 1, 13, 14) = 10; // below black: left alone
  TStampOptions o = At(12, 8);
  o.Shadow = true;
  o.Relief = true; // relief coverage may exceed 1, which darkens past black without the limit
  ASSERT_TRUE(StampMask(4, MakeMask(6, 5, 255), o, Colour(255, 255, 255, 20)));
  const FIT &img = SlotImage[4];
  for (int p = 1; p <= 3; ++p)
    for (float v : img.Planes[static_cast<std::size_t>(p)])
      EXPECT_TRUE(v >= 20 || v == NoData || v == 10) << v;
  EXPECT_EQ(Px(4, 2, 12, 14), NoData);
  EXPECT_EQ(Px(4, 1, 13, 14), 10);
  EXPECT_LT(Px(4, 1, 10, 14), 100); // the shadow falls left and below
}

TEST_F(StampTest, ChangesStayInsideTheUndoRectangle) {
  struct Case {
    const char *name;
    bool shadow, relief;
    int fontSize;
    int x0, x1, y0, y1; // relative to the mask's top-left pixel; W = 8, H = 6
  };
  const Case cases[] = {
      {"plain", false, false, 10, 0, 7, 0, 5},
      {"relief", false, true, 10, 0, 7, 0, 5},
      {"shadow of a big font", true, false, 90, -12, 8 + 7, -7, 6 + 12},
      {"shadow and relief", true, true, 12, -12, 8 + 7, -7, 6 + 12},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeSlot(5, false, 100);
    const FIT before = SlotImage[5];
    TStampOptions o = At(15, 10);
    o.Shadow = c.shadow;
    o.Relief = c.relief;
    Raster mask = MakeMask(8, 6, 0);
    for (int y = 1; y < 5; ++y)
      for (int x = 1; x < 7; ++x)
        mask.Row(y)[x] = 255;
    ASSERT_TRUE(StampMask(5, mask, o, Colour(255, 255, 255, c.fontSize)));
    const auto changed = Changed(5, before);
    EXPECT_FALSE(changed.empty());
    for (const auto &[x, y] : changed) {
      EXPECT_GE(x - 15, c.x0);
      EXPECT_LE(x - 15, c.x1);
      EXPECT_GE(y - 10, c.y0);
      EXPECT_LE(y - 10, c.y1);
    }
    // One frame, and restoring it gives back every pixel.
    ASSERT_EQ(UndoOrder.size(), 1u);
    ASSERT_TRUE(RestoreUndoFrame());
    EXPECT_TRUE(Changed(5, before).empty());
  }
}

TEST_F(StampTest, MasksPartlyOutsideAreClippedAndWhollyOutsideChangeNothing) {
  struct Case {
    const char *name;
    int left, top;
    bool shadow;
    std::size_t changed; // pixels of the 5 x 4 mask inside the 40 x 30 image
    bool stamped;
  };
  const Case cases[] = {
      {"top-left corner", -2, -1, false, 3 * 3, true},   {"bottom-right corner", 38, 28, false, 2 * 2, true},
      {"left of the image", -5, 3, false, 0, false},     {"below the image", 3, 30, false, 0, false},
      {"far away", 1 << 30, -(1 << 30), true, 0, false}, {"only the shadow reaches in", W + 3, -3, true, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeSlot(6, true, 100);
    const FIT before = SlotImage[6];
    TStampOptions o = At(c.left, c.top);
    o.Shadow = c.shadow;
    DropAllUndoFrames();
    EXPECT_EQ(StampMask(6, MakeMask(5, 4, 255), o, Colour(0, 0, 0)), c.stamped);
    if (!c.shadow) {
      EXPECT_EQ(Changed(6, before).size(), c.changed);
    }
    EXPECT_EQ(UndoOrder.size(), c.stamped ? 1u : 0u);
    if (!c.stamped) {
      EXPECT_FALSE(SlotImage[6].EditFlag);
    }
    if (c.stamped) {
      // The frame was clamped to the image and puts everything back.
      ASSERT_TRUE(RestoreUndoFrame());
      EXPECT_TRUE(Changed(6, before).empty());
    }
  }
}

TEST_F(StampTest, ReliefStaysFiniteForEveryFontSize) {
  // A font size of 0 used to divide by zero and stamp NaN; huge sizes need a kernel past its table.
  for (int fontSize : {0, 1, 14, 15, 200, 5000}) {
    for (bool bold : {false, true}) {
      for (int factor : {1, 4}) {
        SCOPED_TRACE("size " + std::to_string(fontSize) + (bold ? " bold" : "") + " factor " + std::to_string(factor));
        MakeSlot(7, false, 100);
        const FIT before = SlotImage[7];
        Raster mask = MakeMask(12 * factor, 8 * factor, 0);
        for (int y = 2 * factor; y < 6 * factor; ++y)
          for (int x = 2 * factor; x < 10 * factor; ++x)
            mask.Row(y)[x] = 255;
        TStampOptions o = At(10, 10, factor);
        o.Relief = true;
        o.Shadow = true;
        TStampStyle style = Colour(255, 255, 255, fontSize);
        style.Bold = bold;
        ASSERT_TRUE(StampMask(7, mask, o, style));
        EXPECT_TRUE(AllFinite(7));
        EXPECT_FALSE(Changed(7, before).empty());
      }
    }
  }
}

TEST_F(StampTest, YuvImagesAreStampedInRgb) {
  // A YUV image of mid grey (Y = 100, U = V = 0) stamped fully in red.
  MakeSlot(8, true, 0, 0, 255, 1);
  for (int i = 0; i < W * H; ++i)
    SlotImage[8].Planes[1][static_cast<std::size_t>(i)] = 100;
  Px(8, 1, 6, 5) = NoData; // a pixel without data blends with black
  ASSERT_TRUE(StampMask(8, MakeMask(2, 1, 255), At(5, 5), Colour(255, 0, 0)));
  const double y = 0.299 * 255;
  for (int x : {5, 6}) {
    EXPECT_NEAR(Px(8, 1, x, 5), y, 1e-3);
    EXPECT_NEAR(Px(8, 2, x, 5), 0.493 * (0 - y), 1e-3);
    EXPECT_NEAR(Px(8, 3, x, 5), 0.877 * (255 - y), 1e-3);
  }
  EXPECT_EQ(Px(8, 1, 7, 5), 100);
}

TEST_F(StampTest, ArrowsOfFiveOrLessAreNotDrawn) {
  MakeSlot(9, false, 100);
  const FIT before = SlotImage[9];
  EXPECT_FALSE(StampArrow(9, 10, 10, 13, 14, Colour(255, 255, 255))); // length exactly 5
  EXPECT_FALSE(StampArrow(9, 10, 10, 10, 10, Colour(255, 255, 255)));
  EXPECT_TRUE(Changed(9, before).empty());
  EXPECT_FALSE(SlotImage[9].EditFlag);
  EXPECT_TRUE(UndoOrder.empty()); // and no undo frame
}

TEST_F(StampTest, ArrowsCoverShaftAndHeadInsideTheirArea) {
  struct Case {
    const char *name;
    int tailX, tailY, tipX, tipY;
  };
  for (const Case &c :
       {Case{"to the right", 4, 15, 32, 15}, Case{"up and left", 30, 25, 8, 5}, Case{"off the edge", 20, 15, 60, 15}}) {
    SCOPED_TRACE(c.name);
    MakeSlot(9, false, 0);
    const FIT before = SlotImage[9];
    ASSERT_TRUE(StampArrow(9, c.tailX, c.tailY, c.tipX, c.tipY, Colour(255, 255, 255)));
    // The middle of the shaft and a point just before the tip are covered.
    const double len = std::hypot(c.tipX - c.tailX, c.tipY - c.tailY);
    for (double t : {0.5, 1 - 2.0 / len}) {
      const int x = static_cast<int>(std::lround(c.tailX + t * (c.tipX - c.tailX)));
      const int y = static_cast<int>(std::lround(c.tailY + t * (c.tipY - c.tailY)));
      if (x < W && y < H) {
        EXPECT_GT(Px(9, 1, x, y), 100) << "t=" << t;
      }
    }
    // Nothing beyond the margins of the arrow's area: round(0.2 L) + 4 at the tip, round(0.04 L) + 2 at the tail.
    const int tipM = static_cast<int>(std::nearbyint(0.2 * len)) + 4,
              tailM = static_cast<int>(std::nearbyint(0.04 * len)) + 2;
    const int left =
        std::min(c.tailX - (c.tipX >= c.tailX ? tailM : -tailM), c.tipX + (c.tipX >= c.tailX ? tipM : -tipM));
    const int right =
        std::max(c.tailX - (c.tipX >= c.tailX ? tailM : -tailM), c.tipX + (c.tipX >= c.tailX ? tipM : -tipM));
    const int top =
        std::min(c.tailY - (c.tipY >= c.tailY ? tailM : -tailM), c.tipY + (c.tipY >= c.tailY ? tipM : -tipM));
    const int bottom =
        std::max(c.tailY - (c.tipY >= c.tailY ? tailM : -tailM), c.tipY + (c.tipY >= c.tailY ? tipM : -tipM));
    for (const auto &[x, y] : Changed(9, before)) {
      EXPECT_GE(x, left);
      EXPECT_LE(x, right);
      EXPECT_GE(y, top);
      EXPECT_LE(y, bottom);
    }
    ASSERT_EQ(UndoOrder.size(), 1u);
    const Tundoframe &frame = UndoFrames[static_cast<std::size_t>(UndoOrder.back())];
    EXPECT_EQ(frame.X0, std::max(left, 0));
    EXPECT_EQ(frame.X1, std::min(right, W - 1));
    EXPECT_EQ(frame.Y0, std::max(top, 0));
    EXPECT_EQ(frame.Y1, std::min(bottom, H - 1));
    DropAllUndoFrames();
    // A pixel well off the arrow's line stays untouched.
    const int offX = std::min((c.tailX + c.tipX) / 2, W - 1), offY = std::min((c.tailY + c.tipY) / 2 + 8, H - 1);
    EXPECT_EQ(Px(9, 1, offX, offY), 0);
  }
}

TEST_F(StampTest, ThickLinesAreAntialiasedAndKeepTheLargerCoverage) {
  Raster mask = MakeMask(16, 11, 0);
  mask.Row(6)[8] = 200;
  DrawThickLine(mask, 2, 5, 12, 5, 2);
  EXPECT_EQ(mask.Row(5)[7], 255);
  // One row off the centre: d = 1 + 0.5 - 1 = 0.5, so 255 - round(127.5) = 255 - 128.
  EXPECT_EQ(mask.Row(6)[7], 127);
  EXPECT_EQ(mask.Row(4)[7], 127);
  EXPECT_EQ(mask.Row(7)[7], 0);
  EXPECT_EQ(mask.Row(6)[8], 200);  // the larger of old and new
  EXPECT_EQ(mask.Row(5)[0], 0);    // two before the start: d = 1.5
  EXPECT_EQ(mask.Row(5)[12], 255); // the end point is drawn
  // Lines partly or wholly outside the mask, and absurd input, are clipped or ignored.
  DrawThickLine(mask, -50, -50, 100, 100, 3);
  DrawThickLine(mask, 0, 0, NAN, 3, 3);
  DrawThickLine(mask, 0, 0, 1e300, 3, 3);
  EXPECT_EQ(mask.Row(10)[10], 255);
}

TEST_F(StampTest, SoftDotsLightenOrDarkenByCoverage) {
  Raster black;
  ASSERT_TRUE(black.Allocate(12, 12, RasterFormat::Rgb24));
  Raster white = black;
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 36; ++x)
      white.Row(y)[x] = 255;
  const TColor colour = MakeColor(200, 100, 0);
  DrawSoftDot(black, true, colour, 3, 5.3, 5.3);
  DrawSoftDot(white, false, colour, 3, 5.3, 5.3);
  // Centre: full coverage. (7, 6): r = 2, t = 4 - (1.7^2 + 0.7^2) = 0.62.
  EXPECT_EQ(black.Row(5)[5 * 3 + 0], 200);
  EXPECT_EQ(black.Row(5)[5 * 3 + 1], 100);
  EXPECT_EQ(black.Row(6)[7 * 3 + 0], 124);
  EXPECT_EQ(black.Row(6)[7 * 3 + 1], 62);
  EXPECT_EQ(white.Row(6)[7 * 3 + 0], 255 - 124);
  EXPECT_EQ(white.Row(6)[7 * 3 + 2], 255);
  EXPECT_EQ(black.Row(5)[9 * 3 + 0], 0);        // outside the dot
  DrawSoftDot(black, true, colour, 40, -3, 20); // clipped to the picture
}
