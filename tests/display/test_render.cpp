// The renderer: geometry of sampled pictures, the four tone-table kinds, the bytes of
// small known images in every palette and zoom, the cache, thumbnails, the display scale,
// the scaled view, and the vector kernels against their plain twins.
#include "display/Render.h"
#include "display/RenderKernels.h"

#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Slots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;

namespace {

// NaN has to be drawn like no-data, from entry 0, while the infinities are clipped to the two ends
// of the range: ValuesFindTheirEntries expects byte 255 for +inf and 0 for -inf.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// An empty image; outside the template below, where GCC 12 fails on the assignment of a
// new FIT (an internal compiler error in its noexcept check).
void ClearImage(FIT &img) {
  // Assigning a fresh object also puts back members MakeSlot does not set, such as ColorModel. A
  // slot reused after a YUV case would otherwise still be drawn as YUV.
  img = FIT{};
}

// A slot with a window and planes filled by value(plane, x, y); block 0..2 black 0,
// white 255, plain gamma 1 (bytes equal the values 0..255).
template <class F> void MakeSlot(int slot, int w, int h, bool colour, F value) {
  const size_t s = static_cast<size_t>(slot);
  // Both flags are needed: RenderImage returns false for a slot without a window, as
  // NothingIsRenderedWithoutAWindowOrWithShortPlanes checks.
  SlotUsed[s] = true;
  SlotHasWindow[s] = true;
  FIT &img = SlotImage[s];
  ClearImage(img);
  img.Width = w;
  img.Height = h;
  img.IsColor = colour;
  img.PlaneCount = colour ? 3 : 1;
  // Planes are numbered from 1, so value() is called with p = 1 for grey, and with 1, 2, 3 for
  // red, green, blue (or Y, U, V). Lambdas that index from 0 therefore use p - 1.
  for (int p = 1; p <= img.PlaneCount; ++p) {
    Plane &pl = img.Planes[static_cast<size_t>(p)];
    // A plane is stored row after row without gaps: pixel (x, y) is element x + y * w. RenderImage
    // refuses a plane shorter than w * h.
    pl.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0.0f);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        pl[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(w)] = value(p, x, y);
  }
  TDisplaySettings &ds = DisplaySettings[s];
  // The whole block is reset before the levels are set, so a test that reuses a slot in a loop
  // does not inherit gamma, palette or channel changes from the previous case.
  ds = TDisplaySettings{};
  for (auto &b : ds.Channels) {
    b.Gamma = 1.0f;
    b.Black = 0.0f;
    b.White = 255.0f;
    b.Rounded = false;
  }
  ds.RangeLow = 0.0f;
  ds.RangeHigh = 255.0f;
  // Palette modes count from 1: 1 is the plain grey table, and 9 is the mode used here for RGB
  // pictures. Tests wanting another mode overwrite this after MakeSlot.
  ds.PaletteMode = colour ? 9 : 1;
  ds.Zoom = 100;
  // Without this mark a picture kept from an earlier case in the same slot could be taken as still
  // valid.
  ds.Dirty = true;
}

// The renderer keeps its state in globals: the slot tables, the display settings, the own palette,
// the tool slot and the shown-handler. The fixture resets them before and after each test, so that
// no result depends on the order in which the tests run.
class RenderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    // False selects the vector paths, so a test that does not call RenderBothWays runs on those.
    ForcePlainPaths(false);
    ToolSlot = -1;
    ToolBackupBitmap.Release();
    ClearOwnPalette();
    SetPictureShownHandler(nullptr);
  }
  void TearDown() override {
    for (int s = 0; s < SlotTableSize; ++s)
      ReleaseSlotPicture(s);
    ForcePlainPaths(false);
    ToolSlot = -1;
    ClearOwnPalette();
    // The handler must not outlive its test: the cache test installs a lambda that captures a
    // local counter by reference, and a later call would write to a dead stack frame.
    SetPictureShownHandler(nullptr);
    ResetAllSlots();
  }
};

// The byte offset in the row is x times the pixel size plus the channel. In Rgb24, pixel 2's blue
// is 2 * 3 + 2 = 8; in Indexed8 the default byte 0 is the palette index itself.
std::uint8_t PixelByte(const Raster &r, int x, int y, int byte = 0) {
  return r.Row(y)[static_cast<size_t>(x) * static_cast<size_t>(BytesPerPixel(r.Format)) + static_cast<size_t>(byte)];
}

// Bytes of the rows (padding included).
std::vector<std::uint8_t> Bytes(const Raster &r) {
  // An empty raster gives an empty vector, so two empty pictures compare equal here.
  // RenderBothWays therefore also checks that both renders succeeded.
  return r.Empty() ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(r.Data(), r.Data() + r.ByteCount());
}

// Red comes first in memory. The same constants serve as offsets into Row() where a test fills an
// Rgb24 raster by hand.
constexpr int Red = 0, Green = 1, Blue = 2; // bytes of an Rgb24 pixel

// Renders with the plain and with the vector paths; both pictures must agree byte for
// byte, and the plain one is returned.
Raster RenderBothWays(int slot) {
  // The plain picture is drawn first and set aside, then the slot is drawn again by the vector
  // paths. On return the slot holds the vector picture and the vector paths stay selected.
  ForcePlainPaths(true);
  DisplaySettings[static_cast<size_t>(slot)].Dirty = true;
  EXPECT_TRUE(RenderImage(slot, false));
  // Held by value, because the second render replaces the picture in the same slot; a reference
  // would compare the vector picture with itself.
  Raster plain = SlotPicture(slot);
  ForcePlainPaths(false);
  // Marked dirty again so that the second render has to draw, and cannot pass by handing back the
  // picture of the first.
  DisplaySettings[static_cast<size_t>(slot)].Dirty = true;
  EXPECT_TRUE(RenderImage(slot, false));
  const Raster &vec = SlotPicture(slot);
  EXPECT_EQ(plain.Width, vec.Width);
  EXPECT_EQ(plain.Height, vec.Height);
  EXPECT_EQ(Bytes(plain), Bytes(vec));
  return plain;
}

// ---------------------------------------------------------------- geometry

TEST(RenderGeometry, ZoomsStepsSizesAndOffsets) {
  // The requested zoom becomes one of three drawing zooms: 100 (step 1), 50 (step 2) or 25 (step
  // 4). In these cases level is step - 1, so a higher level means a coarser picture.
  struct Case {
    const char *name;
    int w, h, zoom;
    bool full;
    int renderZoom, level, step, pw, ph, ox, oy;
  };
  // Sizes are the image size divided by the step, rounded down, but at least 1. The offset is half
  // the step, cut to the picture size less one. For 8 x 8 at 25 % that gives size 8 / 4 = 2 and
  // offset min(2, 2 - 1) = 1; for 1000 x 3 at 50 % the height is 1, so the row offset is 0 while
  // the column offset stays 1.
  const Case cases[] = {
      {"full at 100", 100, 80, 100, false, 100, 0, 1, 100, 80, 0, 0},
      {"70 renders at full size", 100, 80, 70, false, 100, 0, 1, 100, 80, 0, 0},
      {"400 renders at full size", 100, 80, 400, false, 100, 0, 1, 100, 80, 0, 0},
      {"50", 100, 80, 50, false, 50, 1, 2, 50, 40, 1, 1},
      {"35 renders at half size", 100, 80, 35, false, 50, 1, 2, 50, 40, 1, 1},
      {"25", 100, 80, 25, false, 25, 3, 4, 25, 20, 2, 2},
      {"17 renders at quarter size", 100, 80, 17, false, 25, 3, 4, 25, 20, 2, 2},
      {"full size request", 100, 80, 17, true, 100, 0, 1, 100, 80, 0, 0},
      {"1 x 1 at 17", 1, 1, 17, false, 25, 3, 4, 1, 1, 0, 0},
      {"wide and low at 50", 1000, 3, 50, false, 50, 1, 2, 500, 1, 1, 0},
      {"narrow and tall at 50", 3, 1000, 50, false, 50, 1, 2, 1, 500, 0, 1},
      {"5 x 5 at 25", 5, 5, 25, false, 25, 3, 4, 1, 1, 0, 0},
      {"8 x 8 at 25", 8, 8, 25, false, 25, 3, 4, 2, 2, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TRenderGeometry g = RenderGeometry(c.w, c.h, c.zoom, c.full);
    EXPECT_EQ(g.RenderZoom, c.renderZoom);
    EXPECT_EQ(g.Level, c.level);
    EXPECT_EQ(g.Step, c.step);
    EXPECT_EQ(g.Width, c.pw);
    EXPECT_EQ(g.Height, c.ph);
    EXPECT_EQ(g.OffsetX, c.ox);
    EXPECT_EQ(g.OffsetY, c.oy);
  }
}

// Fault mended: with the step taken from the height alone, a 1000 x 3 image at 50 %
// sampled column 1498. Every sample of every small or lopsided image lies inside it.
TEST(RenderGeometry, SamplesNeverLeaveTheImage) {
  for (int zoom : {17, 25, 35, 50, 100})
    for (int w = 1; w <= 40; ++w)
      for (int h : {1, 2, 3, 4, 5, 7, 9, 11, 13, 15, 1000}) {
        const TRenderGeometry g = RenderGeometry(w, h, zoom, false);
        // The last sample is the offset plus (size - 1) steps. For h = 1000 at 50 % that is 1 +
        // 499 * 2 = 999, the very last row, so an offset larger by one would already leave the
        // image.
        const std::int64_t lastX = g.OffsetX + std::int64_t{g.Width - 1} * g.Step;
        const std::int64_t lastY = g.OffsetY + std::int64_t{g.Height - 1} * g.Step;
        ASSERT_LT(lastX, w) << w << " x " << h << " at " << zoom;
        ASSERT_LT(lastY, h) << w << " x " << h << " at " << zoom;
        ASSERT_GE(g.Width, 1);
        ASSERT_GE(g.Height, 1);
      }
}

// ---------------------------------------------------------------- tone tables

TChannelLevels Block(float gamma, float black, float white, bool rounded) {
  // Builds a channel block whose tone curve lies on the diagonal: the five inner points sit at
  // sixths of the span. With black 100 and white 1100 the first is (266.67, 0.1667). Tests that
  // want another curve overwrite the points afterwards.
  TChannelLevels b;
  b.Gamma = gamma;
  b.Black = black;
  b.White = white;
  b.Rounded = rounded;
  for (int i = 0; i < 5; ++i)
    b.CurvePoints[static_cast<size_t>(i)] = {black + (i + 1) * (white - black) / 6.0f, (i + 1) / 6.0f};
  b.CurveStart = {black, 0.0f};
  b.CurveEnd = {white, 1.0f};
  return b;
}

// The histogram and the curve evaluator are optional; tests of gamma tables leave both at their
// empty defaults, and only the blend and smooth-curve tests hand in their own.
TToneTable Table(const TChannelLevels &b, ToneKind kind, const TBlendInput &blend = {},
                 const CurveFunction &curve = {}) {
  TToneTable t;
  BuildToneTable(b, kind, blend, curve, t);
  return t;
}

// nearbyint follows the current rounding mode, which by default sends ties to the even neighbour:
// 24.5 gives 24 and 25.5 gives 26. std::round would give 25 for the first.
int RoundHalfEven(double v) {
  return static_cast<int>(std::nearbyint(v));
}

// Every kind of table from every builder (gamma, curve points, equalisation blend) has its
// 65536 entries and the guard entry 0 after them, which no-data pixels read.
TEST(ToneTable, EveryKindHasItsSizeAndAZeroGuard) {
  TBlendInput blend;
  blend.RangeHigh = 255.0f;
  // Uneven counts (0 to 6, repeating) give the equalisation blend a real histogram to work on.
  for (std::size_t i = 0; i < blend.Bins.size(); ++i)
    blend.Bins[i] = static_cast<double>(i % 7);
  // The gamma value picks the builder: 1 and 2 the power law, -10 the curve points, and values
  // from -1 to 0 the blend with the equalised curve.
  for (const float gamma : {1.0f, 2.0f, -10.0f, -0.5f})
    for (ToneKind kind : {ToneKind::Byte, ToneKind::Wrap10, ToneKind::Word, ToneKind::Float}) {
      SCOPED_TRACE(testing::Message() << "gamma " << gamma << ", kind " << static_cast<int>(kind));
      const TToneTable t = Table(Block(gamma, 0.0f, 255.0f, false), kind, blend);
      EXPECT_EQ(t.Kind, kind);
      // Each kind fills its own vector. Wrap10 shares Bytes with Byte, because its 10-bit values
      // are stored as their low eight bits.
      switch (kind) {
      case ToneKind::Byte:
      case ToneKind::Wrap10:
        ASSERT_EQ(t.Bytes.size(), size_t{ToneTableSize} + 1);
        EXPECT_EQ(t.Bytes.back(), 0);
        break;
      case ToneKind::Word:
        ASSERT_EQ(t.Words.size(), size_t{ToneTableSize} + 1);
        EXPECT_EQ(t.Words.back(), 0);
        break;
      case ToneKind::Float:
        ASSERT_EQ(t.Floats.size(), size_t{ToneTableSize} + 1);
        EXPECT_EQ(t.Floats.back(), 0.0f);
        break;
      }
    }
}

TEST(ToneTable, PlainGammaOneIsTheLinearRamp) {
  const TToneTable bytes = Table(Block(1.0f, 0.0f, 1.0f, false), ToneKind::Byte);
  const TToneTable words = Table(Block(1.0f, 0.0f, 1.0f, false), ToneKind::Word);
  const TToneTable floats = Table(Block(1.0f, 10.0f, 20.0f, false), ToneKind::Float);
  // Only the even entries are compared with the formula, since the odd ones are filled from their
  // neighbours. Entry 128 is 0.498 -> 0 and entry 130 is 0.506 -> 1, so entry 129 becomes (0 + 1 +
  // 1) / 2 = 1.
  for (int i = 0; i < ToneTableSize; i += 2)
    ASSERT_EQ(bytes.Bytes[static_cast<size_t>(i)], RoundHalfEven(i * 255.0 / 65535.0)) << i;
  // Odd entries: the mean of the neighbours, rounded up.
  for (int i = 1; i < 65535; i += 2)
    ASSERT_EQ(bytes.Bytes[static_cast<size_t>(i)],
              (bytes.Bytes[static_cast<size_t>(i - 1)] + bytes.Bytes[static_cast<size_t>(i + 1)] + 1) / 2);
  // The last entry is odd but has no right neighbour inside the table, so it cannot be a mean and
  // must be exact by itself.
  EXPECT_EQ(bytes.Bytes[65535], 255);
  // A word entry covers the same 0..65535 range as the index, so at gamma 1 the table is the
  // identity.
  for (int i = 0; i < ToneTableSize; ++i)
    ASSERT_EQ(words.Words[static_cast<size_t>(i)], i) << i;
  // The float table holds data units 0..span.
  EXPECT_FLOAT_EQ(floats.Floats[0], 0.0f);
  EXPECT_FLOAT_EQ(floats.Floats[65535], 10.0f);
  // Float entries are relative to black: black 10 and white 20 give 0..10, not 10..20. Entry 32767
  // is thus about 4.99992.
  EXPECT_NEAR(floats.Floats[32767], 10.0 * 32767 / 65535, 1e-5);
}

TEST(ToneTable, GammaEntriesWorkedByHand) {
  // Gamma g acts as the exponent 1 / g on entry / 65535, so gamma 2 is a square root: a quarter of
  // the way along the table already gives half the brightness.
  struct Case {
    const char *name;
    float gamma;
    bool rounded;
    int entry;
    int expected;
  };
  const Case cases[] = {
      // sqrt(16384 / 65535) * 255 = 127.501
      {"gamma 2 plain, entry 16384", 2.0f, false, 16384, 128},
      // sqrt(2 / 65535) * 255 = 1.409 -> 1; entry 1 = (0 + 1 + 1) div 2
      {"gamma 2 plain, entry 2", 2.0f, false, 2, 1},
      {"gamma 2 plain, entry 1", 2.0f, false, 1, 1},
      {"gamma 2 plain, entry 0", 2.0f, false, 0, 0},
      {"gamma 2 plain, last entry", 2.0f, false, 65535, 255},
      // soft law with e = 1/2 < 1: e := 1/4, k := 1 + 0.1 / 16, a = 1 - 1/k;
      // ((a + x/k)^e - a^e) / (1 - a^e) at x = 32768/65535 is 0.78061 -> 199.06
      {"gamma 2 soft, entry 32768", 2.0f, true, 32768, 199},
      {"gamma 2 soft, entry 0", 2.0f, true, 0, 0},
      // soft law with e = 1: k = 1.1 and the curve is the straight line
      {"gamma 1 soft, entry 32768", 1.0f, true, 32768, 128},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TToneTable t = Table(Block(c.gamma, 0.0f, 1.0f, c.rounded), ToneKind::Byte);
    EXPECT_EQ(t.Bytes[static_cast<size_t>(c.entry)], c.expected);
  }
}

// With e = 1 the soft law collapses to a line: ((a + x/k) - a) / (1 - a), where 1 - a = 1/k, is
// just x. The two tables must therefore agree entry for entry, guard included.
TEST(ToneTable, SoftGammaOneEqualsPlainGammaOne) {
  const TToneTable soft = Table(Block(1.0f, 0.0f, 1.0f, true), ToneKind::Byte);
  const TToneTable plain = Table(Block(1.0f, 0.0f, 1.0f, false), ToneKind::Byte);
  EXPECT_EQ(soft.Bytes, plain.Bytes);
}

TEST(ToneTable, FourGradientsWrapThreeTimesAndNeverAverageAcrossAWrap) {
  const TToneTable t = Table(Block(1.0f, 0.0f, 1.0f, false), ToneKind::Wrap10);
  int wraps = 0;
  // The loop ends at the last real entry. Going one further would compare 255 with the zero guard
  // and count a fourth wrap.
  for (size_t i = 0; i + 1 < ToneTableSize; ++i)
    if (t.Bytes[i + 1] < t.Bytes[i])
      ++wraps;
  EXPECT_EQ(wraps, 3);
  EXPECT_EQ(t.Bytes[0], 0);
  EXPECT_EQ(t.Bytes[65535], 255);
  // Value 256 of the 10-bit scale starts the second gradient: round(i * 1023 / 65535).
  for (int i = 0; i < ToneTableSize; i += 2)
    ASSERT_EQ(t.Bytes[static_cast<size_t>(i)], RoundHalfEven(i * 1023.0 / 65535.0) & 0xFF) << i;
  // Neighbours within a gradient differ by at most 1, so a large gap means a wrap. Entry 16366 is
  // 255.47 -> 255 and entry 16368 is 255.50 -> 256, stored as 0. Entry 16367 then copies its left
  // neighbour 255; a mean would put a false mid-grey of 128 between the gradients.
  for (size_t i = 1; i < 65535; i += 2) {
    const int lo = t.Bytes[i - 1], hi = t.Bytes[i + 1];
    ASSERT_EQ(t.Bytes[i], std::abs(hi - lo) < 51 ? (lo + hi + 1) / 2 : lo) << i;
  }
}

TEST(ToneTable, StraightCurveThroughTheDiagonalIsAlmostLinear) {
  // Gamma -10 with Rounded off draws straight lines between the points. The tolerance of 1 is
  // needed because curve values are truncated, as the next test works out, while the ramp compared
  // with is not.
  const TToneTable t = Table(Block(-10.0f, 100.0f, 1100.0f, false), ToneKind::Byte);
  for (int i = 0; i < ToneTableSize; ++i)
    ASSERT_NEAR(t.Bytes[static_cast<size_t>(i)], i * 255.0 / 65535.0, 1.0) << i;
  EXPECT_EQ(t.Bytes[0], 0);
}

TEST(ToneTable, StraightCurveFollowsItsSegments) {
  // Black 0, white 6: the points (1, 0.5), (2, 0.5), ... (5, 0.5) hold the middle flat.
  TChannelLevels b = Block(-10.0f, 0.0f, 6.0f, false);
  // Replaces the diagonal points of Block; the start (0, 0) and the end (6, 1) stay, so only the
  // first and the last segment slope.
  for (int i = 0; i < 5; ++i)
    b.CurvePoints[static_cast<size_t>(i)] = {static_cast<float>(i + 1), 0.5f};
  const TToneTable t = Table(b, ToneKind::Byte);
  // Entry 32767 is v = 3.0 (middle segment): y = 0.5, trunc(127.5) = 127.
  EXPECT_EQ(t.Bytes[32767], 127);
  // Entry 5461 is v = 0.49998: on the first segment y = v / 2 = 0.249992, trunc(63.75) = 63.
  EXPECT_EQ(t.Bytes[5461], 63);
  // The last entry is v = 6: y = 1.
  EXPECT_EQ(t.Bytes[65535], 255);
}

TEST(ToneTable, SmoothCurveTakesTheEvaluator) {
  // Rounded on with gamma -10 selects the evaluator instead of the straight segments. A step
  // function that no point list here could give proves which of the two was used. Its result is
  // rounded, so 63.75 becomes 64, where the straight curve truncates the same value to 63.
  TChannelLevels b = Block(-10.0f, 0.0f, 1.0f, true);
  const TToneTable t = Table(b, ToneKind::Byte, {}, [](float x) { return x < 0.5f ? 0.25 : 0.75; });
  EXPECT_EQ(t.Bytes[0], 64);      // 63.75
  EXPECT_EQ(t.Bytes[65535], 191); // 191.25
}

TEST(ToneTable, BlendZeroIsLinearAndMinusOneEqualises) {
  TBlendInput blend;
  blend.RangeLow = 0.0f;
  blend.RangeHigh = 500.0f;
  // One filled bin turns the equalised curve into a single step, so every entry on either side of
  // it can be worked out by hand.
  blend.Bins[250] = 100.0;
  // Gamma 0 is a blend with no share of the equalised curve, so the histogram must have no
  // influence.
  const TToneTable linear = Table(Block(0.0f, 0.0f, 500.0f, false), ToneKind::Byte, blend);
  for (int i = 0; i < ToneTableSize; ++i)
    ASSERT_EQ(linear.Bytes[static_cast<size_t>(i)], RoundHalfEven(i * 255.0 / 65535.0)) << i;

  // All pixels in bin 250: bin t covers the entries trunc(pos(t - 1)) + 1 .. trunc(pos(t)),
  // pos(t) = t * 65535 / 501 (32571.3 and 32702.1), so bin 250 spans 32572..32702; below
  // it black, above it white.
  const TToneTable eq = Table(Block(-1.0f, 0.0f, 500.0f, false), ToneKind::Byte, blend);
  EXPECT_EQ(eq.Bytes[0], 0);
  EXPECT_EQ(eq.Bytes[32571], 0);
  EXPECT_EQ(eq.Bytes[32572], 0);                          // m = 0 of the bin: nothing counted yet
  EXPECT_EQ(eq.Bytes[32573], RoundHalfEven(255.0 / 131)); // m = 1 of q = 131
  // Entry 32650 is m = 78 of 131, about 152: within the bin the curve climbs evenly instead of
  // jumping.
  EXPECT_GT(eq.Bytes[32650], 0);
  EXPECT_LT(eq.Bytes[32650], 255);
  EXPECT_EQ(eq.Bytes[32703], 255);
  EXPECT_EQ(eq.Bytes[65535], 255);
  for (size_t i = 1; i < ToneTableSize; ++i)
    ASSERT_GE(eq.Bytes[i], eq.Bytes[i - 1]) << i;

  // Half and half: the mean of the two.
  const TToneTable half = Table(Block(-0.5f, 0.0f, 500.0f, false), ToneKind::Byte, blend);
  // The filled bin splits the table: below it the equalised half adds nothing, above it a full
  // 0.5. Entry 50000 is (0.3815 + 0.5) * 255 = 224.8, so 225.
  EXPECT_EQ(half.Bytes[16384], RoundHalfEven(0.5 * 16384 / 65535.0 * 255)); // 31.87
  EXPECT_EQ(half.Bytes[50000], RoundHalfEven((0.5 * 50000 / 65535.0 + 0.5) * 255));
}

TEST(ToneTable, BlendOnAnEmptyHistogramOrAFlatAxisStaysFinite) {
  TBlendInput empty; // no counts at all, and an axis of zero length
  empty.RangeLow = 5.0f;
  empty.RangeHigh = 5.0f;
  for (ToneKind kind : {ToneKind::Byte, ToneKind::Word, ToneKind::Float}) {
    // White lies only 0.001 above black and the histogram has neither counts nor length, so each
    // division in the blend has a divisor at or near zero.
    const TToneTable t = Table(Block(-1.0f, 5.0f, 5.001f, false), kind, empty);
    // Only the float table can carry a NaN or an infinity on to the kernels; the integer kinds
    // have no such values to look for.
    if (kind == ToneKind::Float) {
      for (float f : t.Floats)
        ASSERT_TRUE(std::isfinite(f));
    }
  }
}

// ---------------------------------------------------------------- index rule

TEST(ToneMapping, ValuesFindTheirEntries) {
  // Black 0, white 255: offset -255/131070, scale 257; the value v lands on entry
  // round(257 v + 0.5) and the plain gamma-1 table gives back v.
  const TToneTable t = Table(Block(1.0f, 0.0f, 255.0f, false), ToneKind::Byte);
  const TToneMapping m = ToneMappingFor(0.0f, 255.0f);
  struct Case {
    const char *name;
    float v;
    int expected;
  };
  // The list holds each way a value can miss the range: clipped at white, clipped at black,
  // no-data, NaN and both infinities. -9.9e8 is a very low value that still counts as data and so
  // clips at black.
  const Case cases[] = {
      {"zero", 0.0f, 0},         {"100", 100.0f, 100},   {"white", 255.0f, 255},     {"above white", 256.0f, 255},
      {"below black", -5.0f, 0}, {"no data", NoData, 0}, {"NaN", kNaN, 0},           {"+inf", kInf, 255},
      {"-inf", -kInf, 0},        {"huge", 3e38f, 255},   {"just valid", -9.9e8f, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // 77 is not among the expected bytes, so a plain kernel that wrote nothing would be noticed.
    std::uint8_t plain = 77, vec = 77;
    MapGreyRowPlain(&c.v, 1, 1, t.Bytes.data(), m, &plain);
    // The vector kernel gets four equal values and width 4, which fills one SSE register, so the
    // value goes through the vector code rather than a remainder of single pixels.
    float four[4] = {c.v, c.v, c.v, c.v};
    std::uint8_t out4[4] = {};
    MapGreyRowSse(four, 1, 4, t.Bytes.data(), m, out4);
    vec = out4[0];
    EXPECT_EQ(plain, c.expected);
    EXPECT_EQ(vec, c.expected);
  }
}

// ---------------------------------------------------------------- twins

std::vector<float> TwinValues(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  // The range reaches past both ends of the 0..1000 levels used by the twin test, so clipping at
  // black and at white occurs among ordinary values too.
  std::uniform_real_distribution<float> u(-200.0f, 1300.0f);
  const float specials[] = {0.0f, 1000.0f, NoData, kNaN, kInf, -kInf, 999.999f, -0.0f, 3e38f, -9.9e8f};
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = (i % 5 == 3) ? specials[(i / 5) % std::size(specials)] : u(rng);
  return v;
}

TEST(RenderKernels, VectorTwinsEqualPlainByteForByte) {
  const float black = 0.0f, white = 1000.0f;
  const TToneMapping m = ToneMappingFor(black, white);
  const TToneTable bytes = Table(Block(2.2f, black, white, true), ToneKind::Byte);
  const TToneTable words = Table(Block(0.7f, black, white, false), ToneKind::Word);
  const TToneTable floats = [&] {
    TToneTable t = Table(Block(2.2f, black, white, true), ToneKind::Float);
    t.Floats[0] = 0.0f;
    return t;
  }();
  std::vector<std::uint32_t> palette(65536);
  for (size_t i = 0; i < palette.size(); ++i)
    palette[i] = static_cast<std::uint32_t>(i * 2654435761u) & 0xFFFFFFu;

  // The farthest sample read is start 3 + 66 * step 4 = 267, and the 280 values leave some room
  // after it.
  const size_t n = 4 * 68 + 8;
  const std::vector<float> a = TwinValues(n, 1), b = TwinValues(n, 2), c = TwinValues(n, 3);
  for (int step : {1, 2, 4})
    for (int start : {0, 1, 3})
      for (int width = 0; width <= 67; ++width) {
        SCOPED_TRACE("step " + std::to_string(step) + " start " + std::to_string(start) + " width " +
                     std::to_string(width));
        // Starts of 1 and 3 floats put the source off the 16-byte grid, so a kernel that used
        // aligned loads would fail here.
        const float *pa = a.data() + start, *pb = b.data() + start, *pc = c.data() + start;
        // The widest row takes 67 * 3 = 201 of the 205 bytes. Both buffers go through the same
        // sequence of kernels without being refilled, so bytes left from an earlier kernel are
        // equal in both and do not disturb the comparison.
        std::vector<std::uint8_t> p(3 * 68 + 1, 0xAB), v(3 * 68 + 1, 0xAB);
        auto same = [&] { ASSERT_EQ(p, v); };
        MapGreyRowPlain(pa, step, width, bytes.Bytes.data(), m, p.data());
        MapGreyRowSse(pa, step, width, bytes.Bytes.data(), m, v.data());
        same();
        MapOwnPaletteRowPlain(pa, step, width, words.Words.data(), palette.data(), m, p.data());
        MapOwnPaletteRowSse(pa, step, width, words.Words.data(), palette.data(), m, v.data());
        same();
        MapRgbRowPlain(pa, pb, pc, step, width, bytes.Bytes.data(), m, p.data());
        MapRgbRowSse(pa, pb, pc, step, width, bytes.Bytes.data(), m, v.data());
        same();
        MapLumaRgbRowPlain(pa, pb, pc, step, width, floats.Floats.data(), m, p.data());
        MapLumaRgbRowSse(pa, pb, pc, step, width, floats.Floats.data(), m, v.data());
        same();
        MapLumaYuvRowPlain(pa, pb, pc, step, width, floats.Floats.data(), m, p.data());
        MapLumaYuvRowSse(pa, pb, pc, step, width, floats.Floats.data(), m, v.data());
        same();
        // Nothing written beyond the row.
        ASSERT_EQ(p.back(), 0xAB);
      }
}

// ---------------------------------------------------------------- rendered pictures

TEST_F(RenderTest, GreyPictureHoldsTheValuesAndNoDataIsIndexZero) {
  const float values[8] = {0, 51, 102, 153, 204, 255, NoData, kNaN};
  MakeSlot(1, 4, 2, false, [&](int, int x, int y) { return values[x + 4 * y]; });
  const Raster pic = RenderBothWays(1);
  ASSERT_EQ(pic.Format, RasterFormat::Indexed8);
  ASSERT_EQ(pic.Width, 4);
  ASSERT_EQ(pic.Height, 2);
  const int expected[8] = {0, 51, 102, 153, 204, 255, 0, 0};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(PixelByte(pic, i % 4, i / 4), expected[i]) << i;
  // Modes count from 1 and tables from 0, so mode 1 uses PaletteTables[0], mode 2 table 1 and mode
  // 7 table 6.
  EXPECT_EQ(pic.Palette, PaletteTables[0]); // "S/W": index 0 is black
  EXPECT_EQ(pic.Palette[0], PaletteEntry(0, 0, 0));
  EXPECT_EQ(pic.Palette[255], PaletteEntry(255, 255, 255));
}

TEST_F(RenderTest, ZoomedOutPicturesSampleEverySecondOrFourthPixel) {
  // 12 x 8 pixels; at a quarter the picture is 3 x 2 and the row offset 2 is cut to the
  // picture height less one.
  struct Case {
    const char *name;
    int zoom;
    int pw, ph, ox, oy, step;
  };
  const Case cases[] = {
      {"35 % at half size", 35, 6, 4, 1, 1, 2},
      {"50 %", 50, 6, 4, 1, 1, 2},
      {"25 %", 25, 3, 2, 2, 1, 4},
      {"17 % at quarter size", 17, 3, 2, 2, 1, 4},
      {"70 % at full size", 70, 12, 8, 0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Since x stays below 20, x + 20 * y names each pixel uniquely, and its maximum 11 + 140 = 151
    // fits in a byte. The picture thus tells exactly which image pixel was sampled.
    MakeSlot(1, 12, 8, false, [](int, int x, int y) { return static_cast<float>(x + 20 * y); });
    DisplaySettings[1].Zoom = c.zoom;
    const Raster pic = RenderBothWays(1);
    ASSERT_EQ(pic.Width, c.pw);
    ASSERT_EQ(pic.Height, c.ph);
    for (int r = 0; r < c.ph; ++r)
      for (int col = 0; col < c.pw; ++col)
        EXPECT_EQ(PixelByte(pic, col, r), (c.ox + col * c.step) + 20 * (c.oy + r * c.step));
  }
}

TEST_F(RenderTest, DegenerateImagesRenderAtEveryZoom) {
  struct Size {
    int w, h;
  };
  // Single rows and columns test the minimum size of 1 and the cut offset; widths 64 to 67 give
  // each remainder modulo 4 at full size.
  const Size sizes[] = {{1, 1},  {1, 37}, {37, 1}, {1000, 3}, {3, 1000}, {5, 3},  {9, 4},
                        {13, 5}, {17, 7}, {64, 9}, {65, 11},  {66, 13},  {67, 15}};
  for (const Size &s : sizes)
    for (int zoom : {17, 25, 35, 50, 100})
      for (bool colour : {false, true}) {
        SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h) + " at " + std::to_string(zoom));
        MakeSlot(2, s.w, s.h, colour,
                 [&](int p, int x, int y) { return static_cast<float>((x * 7 + y * 3 + p) % 256); });
        DisplaySettings[2].Zoom = zoom;
        const Raster pic = RenderBothWays(2);
        const TRenderGeometry g = RenderGeometry(s.w, s.h, zoom, false);
        ASSERT_EQ(pic.Width, g.Width);
        ASSERT_EQ(pic.Height, g.Height);
        // The last picture pixel shows the sample the geometry names.
        const int x = g.OffsetX + (g.Width - 1) * g.Step, y = g.OffsetY + (g.Height - 1) * g.Step;
        // Byte 0 is the index of a grey picture and the red byte of a colour one. Both come from
        // plane 1, so one check serves both kinds.
        EXPECT_EQ(PixelByte(pic, g.Width - 1, g.Height - 1, Red), (x * 7 + y * 3 + 1) % 256); // plane 1
      }
}

TEST_F(RenderTest, OneByOneImageAtSeventeenPercentShowsItsPixel) {
  MakeSlot(1, 1, 1, false, [](int, int, int) { return 77.0f; });
  // With step 4 the usual offset of 2 would lie outside a single pixel; it has to be cut to 0, and
  // the size 1 / 4 = 0 raised to 1.
  DisplaySettings[1].Zoom = 17;
  const Raster pic = RenderBothWays(1);
  ASSERT_EQ(pic.Width, 1);
  ASSERT_EQ(pic.Height, 1);
  EXPECT_EQ(PixelByte(pic, 0, 0), 77);
}

TEST_F(RenderTest, RgbBytesComeFromTheirPlanes) {
  // Pixel x: red x*10, green x*10+1, blue x*10+2; pixel 3 has no green.
  MakeSlot(1, 5, 1, true, [](int p, int x, int) {
    // A missing value blacks out its own channel only: pixel 3 must come out as (30, 0, 32).
    if (x == 3 && p == 2)
      return NoData;
    return static_cast<float>(x * 10 + p - 1);
  });
  const Raster pic = RenderBothWays(1);
  ASSERT_EQ(pic.Format, RasterFormat::Rgb24);
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(PixelByte(pic, x, 0, Red), x * 10) << x;
    EXPECT_EQ(PixelByte(pic, x, 0, Green), x == 3 ? 0 : x * 10 + 1) << x;
    EXPECT_EQ(PixelByte(pic, x, 0, Blue), x * 10 + 2) << x;
  }
}

TEST_F(RenderTest, SeparateChannelsUseTheirOwnBlocks) {
  MakeSlot(1, 4, 1, true, [](int, int x, int) { return static_cast<float>(x * 60); });
  TDisplaySettings &ds = DisplaySettings[1];
  // This switches from the one shared block to a block per channel: Channels[0] for red, [1] for
  // green and [2] for blue. Red keeps the 0..255 levels of MakeSlot and so shows its values
  // unchanged.
  ds.SeparateChannel = 1;
  ds.RangeHigh = 1000.0f;
  ds.Channels[1].White = 510.0f; // green at half brightness
  ds.Channels[2].Black = 60.0f;  // blue shifted down by 60
  ds.Channels[2].White = 315.0f;
  const Raster pic = RenderBothWays(1);
  for (int x = 0; x < 4; ++x) {
    const float v = static_cast<float>(x * 60);
    // The halves are 0, 30, 60 and 90, so the tolerance of 0.5001 admits only the exact byte.
    EXPECT_EQ(PixelByte(pic, x, 0, Red), x * 60) << x;
    // round(v * 65535 / 510 + 0.5) -> table entry; value v/2 for even v / 2 steps
    EXPECT_NEAR(PixelByte(pic, x, 0, Green), v / 2.0, 0.5001) << x;
    // Blue's span is 315 - 60 = 255, so the byte is v - 60. The first pixel falls below black and
    // is clipped to 0.
    EXPECT_EQ(PixelByte(pic, x, 0, Blue), std::max(0, x * 60 - 60)) << x;
  }
}

TEST_F(RenderTest, LuminanceModeKeepsTheColourAtGammaOne) {
  MakeSlot(1, 3, 1, true, [](int p, int x, int) {
    const float px[3][3] = {{100, 100, 100}, {200, 100, 50}, {0, 0, 0}};
    return px[x][p - 1];
  });
  // In this mode the table is applied to the luminance L, and the channels then follow it by the
  // common factor f = L' / L. The third pixel has L = 0, where that ratio does not exist, and must
  // still come out black.
  DisplaySettings[1].LumaOnly = true;
  const Raster pic = RenderBothWays(1);
  // Worked: (200, 100, 50): L = 124.20, L' = table entry 31920 = 124.204, f = 1.000016;
  // each byte ((x - L) f + L') stays x.
  const int expected[3][3] = {{100, 100, 100}, {200, 100, 50}, {0, 0, 0}}; // red, green, blue
  for (int x = 0; x < 3; ++x)
    for (int b = 0; b < 3; ++b)
      EXPECT_EQ(PixelByte(pic, x, 0, b), expected[x][b]) << x << " " << b;
}

TEST_F(RenderTest, LuminanceModeKeepsRatiosAtAnyGamma) {
  MakeSlot(1, 1, 1, true, [](int p, int, int) { return p == 1 ? 120.0f : (p == 2 ? 60.0f : 30.0f); });
  DisplaySettings[1].LumaOnly = true;
  DisplaySettings[1].Channels[0].Gamma = 2.0f;
  const Raster luma = RenderBothWays(1);
  const double r = PixelByte(luma, 0, 0, Red), g = PixelByte(luma, 0, 0, Green), b = PixelByte(luma, 0, 0, Blue);
  EXPECT_GT(g, 60.0); // brightened
  // Scaling by one factor keeps 120 : 60 : 30 at 2 : 2 : 2 steps apart; only the rounding to bytes
  // disturbs it. The darker pair feels the rounding more and gets the wider tolerance.
  EXPECT_NEAR(r / g, 2.0, 0.1);
  EXPECT_NEAR(g / b, 2.0, 0.15);
  // Without the luminance mode every byte follows the table on its own.
  DisplaySettings[1].LumaOnly = false;
  const Raster rgb = RenderBothWays(1);
  // Gamma 2 on each channel alone gives sqrt(120 / 255) * 255 = 175 and sqrt(60 / 255) * 255 =
  // 124, a ratio of about 1.41 instead of 2. The limit of 1.6 separates the two modes.
  EXPECT_LT(PixelByte(rgb, 0, 0, Red) / static_cast<double>(PixelByte(rgb, 0, 0, Green)), 1.6);
}

TEST_F(RenderTest, YuvImagesRenderThroughTheLuminance) {
  // Y, U, V per pixel; a pixel without Y is black.
  MakeSlot(1, 3, 1, true, [](int p, int x, int) {
    const float px[3][3] = {{100, 0, 0}, {100, 10, 0}, {NoData, 5, 5}};
    return px[x][p - 1];
  });
  // The image must be marked as YUV and the palette mode must match; MakeSlot by itself sets up an
  // RGB picture.
  SlotImage[1].ColorModel = 1;
  DisplaySettings[1].PaletteMode = 11;
  const Raster pic = RenderBothWays(1);
  // Grey Y = 100 stays grey; U = 10 adds 2.0284 * 10 to blue and takes 3.94 from green.
  const int expected[3][3] = {{100, 100, 100}, {100, 96, 120}, {0, 0, 0}}; // red, green, blue
  for (int x = 0; x < 3; ++x)
    for (int b = 0; b < 3; ++b)
      EXPECT_EQ(PixelByte(pic, x, 0, b), expected[x][b]) << x << " " << b;
}

TEST_F(RenderTest, FourGradientPaletteWrapsTheValues) {
  MakeSlot(1, 4, 1, false, [](int, int x, int) { return static_cast<float>(x) * 85.0f; });
  DisplaySettings[1].PaletteMode = 7;
  const Raster pic = RenderBothWays(1);
  ASSERT_EQ(pic.Format, RasterFormat::Indexed8);
  EXPECT_EQ(pic.Palette, PaletteTables[6]);
  // Value 85 of 0..255 is 341 of 0..1023 -> 85; 170 -> 682 -> 170; 255 -> 1023 -> 255.
  for (int x = 0; x < 4; ++x)
    EXPECT_NEAR(PixelByte(pic, x, 0), (x * 341) & 0xFF, 1) << x;
}

TEST_F(RenderTest, OwnPaletteGivesTwentyFourBitColours) {
  std::vector<std::uint32_t> pixels(65536);
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = 0xFF000000u | (0x5Au << 16) | static_cast<std::uint32_t>(i); // red 0x5A, green i>>8, blue i&255
  ASSERT_TRUE(BuildOwnPalette(pixels.data(), 256, 256));
  // Black 0, white 65535: entry v + 0.5 rounded to even, so 1000 -> 1000 and 4097 -> 4098.
  const float values[4] = {0.0f, 1000.0f, 4097.0f, NoData};
  MakeSlot(1, 4, 1, false, [&](int, int x, int) { return values[x]; });
  DisplaySettings[1].Channels[0].White = 65535.0f;
  DisplaySettings[1].RangeHigh = 65535.0f;
  DisplaySettings[1].PaletteMode = 8;
  const Raster pic = RenderBothWays(1);
  ASSERT_EQ(pic.Format, RasterFormat::Rgb24);
  const int entries[3] = {0, 1000, 4098};
  // Entry 1000 is green 3 and blue 232; entry 4098 is green 16 and blue 2.
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ(PixelByte(pic, x, 0, Blue), entries[x] & 0xFF) << x;
    EXPECT_EQ(PixelByte(pic, x, 0, Green), entries[x] >> 8) << x;
    EXPECT_EQ(PixelByte(pic, x, 0, Red), 0x5A) << x;
  }
  // Palette entry 0 has red 0x5A, as pixel 0 shows, so a red of 0 proves that no-data is painted
  // black and not looked up as entry 0.
  EXPECT_EQ(PixelByte(pic, 3, 0, Red), 0);
  EXPECT_EQ(PixelByte(pic, 3, 0, Blue), 0);
}

TEST_F(RenderTest, OwnPaletteRefusesOtherSizesAndClearingFallsBackToPaletteOne) {
  std::vector<std::uint32_t> pixels(256 * 255);
  // An own palette needs 256 x 256 = 65536 pixels, one for each word entry. One row fewer must be
  // refused and leave no palette loaded.
  EXPECT_FALSE(BuildOwnPalette(pixels.data(), 256, 255));
  EXPECT_FALSE(OwnPaletteLoaded);
  pixels.assign(65536, 0x123456u);
  ASSERT_TRUE(BuildOwnPalette(pixels.data(), 256, 256));
  MakeSlot(3, 2, 2, false, [](int, int, int) { return 10.0f; });
  DisplaySettings[3].PaletteMode = 8;
  ASSERT_TRUE(RenderImage(3, false));
  EXPECT_EQ(SlotPicture(3).Format, RasterFormat::Rgb24);
  ClearOwnPalette();
  // Clearing the palette does not by itself change the slots that use it. This call moves them
  // from mode 8 to mode 1 and draws them again.
  RedrawOwnPaletteImages();
  EXPECT_EQ(DisplaySettings[3].PaletteMode, 1);
  EXPECT_EQ(SlotPicture(3).Format, RasterFormat::Indexed8);
}

TEST_F(RenderTest, OwnPaletteGlyphAveragesThePalette) {
  std::vector<std::uint32_t> pixels(65536);
  for (std::uint32_t r = 0; r < 256; ++r)
    for (std::uint32_t c = 0; c < 256; ++c)
      pixels[r * 256 + c] = (r << 8) | c; // green = row, blue = column
  ASSERT_TRUE(BuildOwnPalette(pixels.data(), 256, 256));
  // 16 x 17: groups of 16 columns and 16 rows, 16 rows of glyph, the brightest on top;
  // the mean of 16g .. 16g + 15 is 16g + 7.5, kept as 16g + 7.
  BuildOwnPaletteGlyph(16, 17, 0xC0C0C0u);
  const Raster &g = OwnPaletteGlyph;
  ASSERT_EQ(g.Width, 16);
  ASSERT_EQ(g.Height, 17);
  // Glyph row 0 shows the last group, 15 * 16 + 7 = 247, and row 15 the first, 7. Column 5 gives a
  // blue of 5 * 16 + 7 = 87.
  EXPECT_EQ(PixelByte(g, 0, 0, Green), 247);
  EXPECT_EQ(PixelByte(g, 0, 0, Blue), 7);
  EXPECT_EQ(PixelByte(g, 5, 15, Green), 7);
  EXPECT_EQ(PixelByte(g, 5, 15, Blue), 87);
  EXPECT_EQ(PixelByte(g, 5, 15, Red), 0);
  EXPECT_EQ(PixelByte(g, 5, 16, Red), 0xC0); // below the picture: the button face
  // The glyph belongs to the palette and has to go with it.
  ClearOwnPalette();
  EXPECT_TRUE(OwnPaletteGlyph.Empty());
}

TEST_F(RenderTest, IsophotesDrawWhiteWhereTheTopThreeBitsChange) {
  // Through the renderer: palette 2 on a picture whose rows are 10, 20, 40, 50, 60.
  MakeSlot(1, 5, 3, false, [](int, int x, int) {
    return std::array<float, 5>{10, 20, 40, 50, 60}[static_cast<size_t>(x)];
  });
  DisplaySettings[1].PaletteMode = 2;
  const Raster pic = RenderBothWays(1);
  EXPECT_EQ(pic.Palette, PaletteTables[1]);
  // Levels are bands of 32 values: 10 and 20 lie in band 0, and 40, 50 and 60 in band 1. The line
  // is drawn on the left pixel of the pair, so 20 turns white and 40 stays.
  const int row1[5] = {10, 255, 40, 50, 60}; // 20 -> 40 crosses 31
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(PixelByte(pic, x, 1), row1[x]) << x;
    // The top row has no row above it and keeps its values, although the same step from 20 to 40
    // runs through it.
    const int row0[5] = {10, 20, 40, 50, 60};
    EXPECT_EQ(PixelByte(pic, x, 0), row0[x]);
  }

  struct Case {
    const char *name;
    std::array<std::array<std::uint8_t, 5>, 3> in;
    std::array<std::uint8_t, 5> row1;
  };
  // Each case sets off one direction of the comparison. The last has fifteen different values that
  // all lie below 32, so differences within a band must draw nothing.
  const Case cases[] = {
      {"falling values mark the left pixel",
       {{{60, 50, 40, 20, 10}, {60, 50, 40, 20, 10}, {60, 50, 40, 20, 10}}},
       {60, 50, 255, 20, 10}},
      {"a brighter pixel above", {{{0, 0, 100, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}}, {0, 0, 255, 0, 0}},
      {"a brighter pixel below", {{{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 100, 0, 0, 0}}}, {0, 255, 0, 0, 0}},
      {"one level", {{{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12, 13, 14, 15}}}, {6, 7, 8, 9, 10}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Raster r;
    ASSERT_TRUE(r.Allocate(5, 3, RasterFormat::Indexed8));
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x)
        r.Row(y)[x] = c.in[static_cast<size_t>(y)][static_cast<size_t>(x)];
    DrawIsophotes(r);
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(r.Row(1)[x], c.row1[static_cast<size_t>(x)]) << x;
  }
}

TEST_F(RenderTest, SmoothCurveThroughEvenPointsIsAlmostLinear) {
  MakeSlot(1, 256, 1, false, [](int, int x, int) { return static_cast<float>(x); });
  TChannelLevels &b = DisplaySettings[1].Channels[0];
  b.Gamma = -10.0f;
  // Unlike the ToneTable test, which passes its own function, this one makes the renderer build
  // the smooth evaluator from the block's points: 42.5, 85, 127.5 and so on, all on the diagonal.
  b.Rounded = true;
  for (int i = 0; i < 5; ++i)
    b.CurvePoints[static_cast<size_t>(i)] = {(i + 1) * 255.0f / 6.0f, (i + 1) / 6.0f};
  b.CurveStart = {0.0f, 0.0f};
  b.CurveEnd = {255.0f, 1.0f};
  const Raster pic = RenderBothWays(1);
  for (int x = 0; x < 256; ++x)
    EXPECT_NEAR(PixelByte(pic, x, 0), x, 1.0) << x;
}

TEST_F(RenderTest, GammaBelowTwoTenthsIsDrawnAsTwoTenthsAndWrittenBack) {
  MakeSlot(1, 2, 1, false, [](int, int x, int) { return x * 100.0f; });
  DisplaySettings[1].Channels[0].Gamma = 0.1f;
  ASSERT_TRUE(RenderImage(1, false));
  // The clamp is stored in the settings and not just used for drawing, so what they say agrees
  // with the picture.
  EXPECT_EQ(DisplaySettings[1].Channels[0].Gamma, 0.2f);
}

TEST_F(RenderTest, CacheReusesCoarserAndRebuildsFinerOrDirty) {
  MakeSlot(1, 16, 16, false, [](int, int x, int y) { return static_cast<float>(x + y); });
  int shown = 0;
  SetPictureShownHandler([&](int slot) {
    EXPECT_EQ(slot, 1);
    ++shown;
  });
  DisplaySettings[1].Zoom = 25;
  ASSERT_TRUE(RedrawSlotImage(1));
  EXPECT_EQ(SlotPicture(1).Width, 4);
  // Level 3 is the quarter-size picture. The level records how fine the kept picture is, and a
  // later view compares its need with it.
  EXPECT_EQ(DisplaySettings[1].RenderLevel, 3);
  EXPECT_FALSE(DisplaySettings[1].Dirty);

  // Zoom to 100: a finer picture is needed.
  DisplaySettings[1].Zoom = 100;
  ASSERT_TRUE(UpdateImageView(1));
  EXPECT_EQ(SlotPicture(1).Width, 16);
  EXPECT_EQ(DisplaySettings[1].RenderLevel, 0);

  // Back to 25: the full-size picture serves; changed pixels stay unseen until a redraw.
  SlotImage[1].Planes[1][0] = 200.0f;
  // A view at 25 % needs level 3, and the kept level 0 is finer, so it is used as it is: the width
  // stays 16 and the byte stays at the old 0, not 200.
  DisplaySettings[1].Zoom = 25;
  ASSERT_TRUE(UpdateImageView(1));
  EXPECT_EQ(SlotPicture(1).Width, 16);
  EXPECT_EQ(PixelByte(SlotPicture(1), 0, 0), 0);
  // A redraw ignores the kept picture and draws for the current zoom, so the finer picture gives
  // way to a coarse one of 16 / 4 = 4 pixels.
  ASSERT_TRUE(RedrawSlotImage(1));
  EXPECT_EQ(SlotPicture(1).Width, 4);
  // A full-size request always builds at full size.
  ASSERT_TRUE(RenderImageFullSize(1));
  EXPECT_EQ(SlotPicture(1).Width, 16);
  EXPECT_EQ(PixelByte(SlotPicture(1), 0, 0), 200);
  // One call for each of the five successful requests above, including the view update that only
  // reused the kept picture.
  EXPECT_EQ(shown, 5);
}

TEST_F(RenderTest, NothingIsRenderedWithoutAWindowOrWithShortPlanes) {
  MakeSlot(1, 4, 4, false, [](int, int, int) { return 1.0f; });
  SlotHasWindow[1] = false;
  EXPECT_FALSE(RenderImage(1, false));
  EXPECT_TRUE(SlotPicture(1).Empty());
  SlotHasWindow[1] = true;
  // One value short of 4 x 4 = 16: drawing the last pixel would read past the plane, so the render
  // must be refused.
  SlotImage[1].Planes[1].resize(15);
  EXPECT_FALSE(RenderImage(1, false));
  // These numbers name no filled slot, and -1 is not an index at all, so the number has to be
  // checked before the tables are touched.
  EXPECT_FALSE(RenderImage(0, false));
  EXPECT_FALSE(RenderImage(-1, false));
  EXPECT_FALSE(RenderImage(50, false));
}

TEST_F(RenderTest, ToolSlotKeepsACleanBackupAndRestoresThePreviewPart) {
  MakeSlot(4, 6, 4, false, [](int, int x, int y) { return static_cast<float>(x * 10 + y); });
  ToolSlot = 4;
  ASSERT_TRUE(RedrawSlotImage(4));
  // The backup is taken with each redraw of the tool slot, before anything is drawn over the
  // picture.
  EXPECT_EQ(Bytes(ToolBackupBitmap), Bytes(SlotPicture(4)));
  EXPECT_EQ(PreviewRect.Right, 1);
  // A preview drawn over columns 1..2 of rows 0..1 is removed by the next view update.
  Raster &pic = EditableSlotPicture(4);
  for (int y = 0; y < 2; ++y)
    for (int x = 1; x < 3; ++x)
      pic.Row(y)[x] = 255;
  // Right and bottom are exclusive: {1, 0, 3, 2} covers columns 1 and 2 of rows 0 and 1. The
  // rectangle has to enclose what was painted, because the next update restores that part.
  PreviewRect = {1, 0, 3, 2};
  ASSERT_TRUE(UpdateImageView(4));
  EXPECT_EQ(Bytes(SlotPicture(4)), Bytes(ToolBackupBitmap));
  // The original value at (2, 1) is 2 * 10 + 1 = 21, which shows that the clean bytes came back
  // and that the backup was not painted over as well.
  EXPECT_EQ(PixelByte(SlotPicture(4), 2, 1), 21);
}

// ---------------------------------------------------------------- display scale

TEST_F(RenderTest, DisplayScaleIsPicturePixelsPerImagePixel) {
  MakeSlot(1, 20, 10, false, [](int, int, int) { return 0.0f; });
  DisplaySettings[1].Zoom = 50;
  ASSERT_TRUE(RedrawSlotImage(1));
  EXPECT_FLOAT_EQ(DisplayScale(1), 0.5f);
  DisplaySettings[1].Zoom = 17;
  ASSERT_TRUE(RedrawSlotImage(1));
  // The scale follows the picture as drawn, not the zoom asked for: at 17 % the picture is 20 / 4
  // = 5 wide, and 5 / 20 = 0.25.
  EXPECT_FLOAT_EQ(DisplayScale(1), 0.25f);
  EXPECT_FLOAT_EQ(DisplayScale(0), 1.0f);
  EXPECT_FLOAT_EQ(DisplayScale(7), 1.0f); // unused
  // The tool slot measures its backup.
  ToolSlot = 1;
  ASSERT_TRUE(RenderImageFullSize(1));
  EXPECT_FLOAT_EQ(DisplayScale(1), 1.0f);
}

// ---------------------------------------------------------------- thumbnails

TEST(Thumbnail, SizesFitTheBoxAndNeverVanish) {
  struct Case {
    const char *name;
    int w, h;
    int tw, th;
  };
  // The image is scaled to the tighter side of a 280 x 186 box and the other side is rounded down:
  // 100 x 1000 gives 100 * 186 / 1000 = 18.6, so 18. For 100000 x 10 the height would be 0.028,
  // which is raised to 1.
  const Case cases[] = {
      {"box shape", 280, 186, 280, 186},
      {"square", 1000, 1000, 186, 186},
      {"wide", 1000, 100, 280, 28},
      {"tall", 100, 1000, 18, 186},
      {"1 x 1 enlarged", 1, 1, 186, 186},
      {"very wide keeps one row", 100000, 10, 280, 1},
      {"very tall keeps one column", 10, 100000, 1, 186},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TThumbSize t = ThumbnailSize(c.w, c.h);
    EXPECT_EQ(t.Width, c.tw);
    EXPECT_EQ(t.Height, c.th);
  }
}

TEST_F(RenderTest, EnlargedThumbnailsStayInsideTheImage) {
  // 2 x 2 grey image: t = 0.999 / 93; row r reads round(r t), so rows 0..46 show image
  // row 0 and rows 47.. row 1 (rows from 140 on would read row 2 without the clamp).
  MakeSlot(1, 2, 2, false, [](int, int x, int y) { return static_cast<float>(10 + x + 100 * y); });
  Raster t;
  // The last argument chooses the output: true for a thumbnail fitted to the box, false for the
  // image at full size.
  ASSERT_TRUE(RenderSlotToBitmap(1, t, true));
  ASSERT_EQ(t.Width, 186);
  ASSERT_EQ(t.Height, 186);
  EXPECT_EQ(PixelByte(t, 0, 46), 10);
  EXPECT_EQ(PixelByte(t, 0, 47), 110);
  EXPECT_EQ(PixelByte(t, 46, 0), 10);
  EXPECT_EQ(PixelByte(t, 47, 0), 11);
  // Row 185 reads round(185 * 0.010742) = round(1.987) = 2, one past the image. The clamp brings
  // it back to row 1, and likewise for the column, hence 10 + 1 + 100.
  EXPECT_EQ(PixelByte(t, 185, 185), 111);

  MakeSlot(2, 1, 1, true, [](int p, int, int) { return p * 50.0f; });
  ASSERT_TRUE(RenderSlotToBitmap(2, t, true));
  ASSERT_EQ(t.Format, RasterFormat::Rgb24);
  EXPECT_EQ(PixelByte(t, 185, 185, Blue), 150);
  EXPECT_EQ(PixelByte(t, 185, 185, Red), 50);
}

TEST_F(RenderTest, ThumbnailOfAVeryWideImageHasOneRow) {
  MakeSlot(1, 30000, 2, false, [](int, int x, int) { return static_cast<float>(x % 256); });
  Raster t;
  ASSERT_TRUE(RenderSlotToBitmap(1, t, true));
  EXPECT_EQ(t.Width, 280);
  // The exact height would be 2 * 280 / 30000, far below one row.
  EXPECT_EQ(t.Height, 1);
}

TEST_F(RenderTest, FaintDataShowTheirContentWithTheAutomaticLevels) {
  // A ramp of flux-calibrated values (about 1e-18) was drawn black: the display's gaps were
  // absolute. With gaps scaled by the data's range, the automatic levels show the ramp.
  struct Case {
    const char *name;
    float base, range;
  };
  const Case cases[] = {
      {"flux of 1e-18", 1e-18f, 1e-18f}, {"micro", 2e-6f, 1e-6f}, {"unit", 0.0f, 1.0f}, {"constant", 7.0f, 0.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeSlot(1, 256, 4, false, [&](int, int x, int) { return c.base + c.range * static_cast<float>(x) / 255.0f; });
    // The 0..255 levels of MakeSlot have to go first, since they would draw values near 1e-18 as
    // pure black. Then the histogram is counted, and the automatic levels are set after it.
    ResetDisplaySettings(1, 0);
    ComputeHistogram(1, true, true);
    AutoLevels(1, false);
    const Raster window = RenderBothWays(1);
    Raster plain;
    ASSERT_TRUE(RenderSlotToBitmap(1, plain, false));
    // The window picture and the full-size bitmap come from different rendering code, and both
    // must show the ramp.
    for (const Raster *r : {&window, static_cast<const Raster *>(&plain)}) {
      const std::uint8_t *row = r->Row(0);
      // A constant image has no ramp to show; what matters is that its zero range still gives one
      // even tone.
      if (c.range == 0) {
        for (int x = 1; x < 256; ++x)
          ASSERT_EQ(row[x], row[0]);
        continue;
      }
      EXPECT_LE(row[0], 4);
      EXPECT_GE(row[255], 251);
      int distinct = 1;
      for (int x = 1; x < 256; ++x) {
        ASSERT_GE(row[x], row[x - 1]) << x;
        // Counts the tone changes along a row that never falls, which equals the number of
        // different tones; the first tone is the initial 1. A few of the 256 may merge by rounding
        // or at the ends.
        distinct += row[x] != row[x - 1];
      }
      EXPECT_GT(distinct, 200);
    }
  }
}

TEST_F(RenderTest, FullSizeBitmapIsTheLinearStretchOfBlockZero) {
  const float values[6] = {0, 100, 1000, 2000, NoData, kNaN};
  MakeSlot(1, 6, 1, false, [&](int, int x, int) { return values[x]; });
  DisplaySettings[1].Channels[0].White = 1000.0f;
  DisplaySettings[1].Channels[0].Gamma = 3.0f; // ignored by the plain rendering
  Raster t;
  ASSERT_TRUE(RenderSlotToBitmap(1, t, false));
  ASSERT_EQ(t.Width, 6);
  // 100 * 255 / 1000 = 25.5 -> 26 (ties to even)
  const int expected[6] = {0, 26, 255, 255, 0, 0};
  for (int x = 0; x < 6; ++x)
    EXPECT_EQ(PixelByte(t, x, 0), expected[x]) << x;
  EXPECT_EQ(t.Palette, GreyPalette);
  // Slot 9 was never filled, so there is nothing to draw and the call must report failure.
  EXPECT_FALSE(RenderSlotToBitmap(9, t, true));
}

// ---------------------------------------------------------------- scaled view

TEST(ScaleRasterRegion, NearestNeighbourOfAnyPartOfAHugeView) {
  Raster r;
  ASSERT_TRUE(r.Allocate(4, 2, RasterFormat::Rgb24));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      // Red is constant, green holds the row and blue the column, so each output pixel tells where
      // it came from.
      r.Row(y)[3 * x + Red] = 0x80;
      r.Row(y)[3 * x + Green] = static_cast<std::uint8_t>(y);
      r.Row(y)[3 * x + Blue] = static_cast<std::uint8_t>(x);
    }
  // The view is 40000 x 20 pixels: view column x shows raster column x * 4 / 40000.
  std::vector<std::uint32_t> out(6 * 3, 0xDEADBEEFu);
  // The part is placed across two borders: view column 29999 shows raster column 2 and 30000 shows
  // 3; view row 9 shows raster row 0 and row 10 shows 1. An index off by one would therefore be
  // seen.
  ScaleRasterRegion(r, 40000, 20, 29998, 8, 6, 3, out.data(), 6);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 6; ++i) {
      const int vx = 29998 + i, vy = 8 + j;
      const std::uint32_t expected =
          0xFF800000u | (static_cast<std::uint32_t>(vy * 2 / 20) << 8) | static_cast<std::uint32_t>(vx * 4 / 40000);
      EXPECT_EQ(out[static_cast<size_t>(j * 6 + i)], expected) << i << " " << j;
    }
  // A part reaching past the view's edge leaves the outside alone.
  std::vector<std::uint32_t> edge(4, 0xDEADBEEFu);
  // Columns 39998 and 39999 are the last of the view, so only the first two outputs may be
  // written. The fill value 0xDEADBEEF shows which were left alone.
  ScaleRasterRegion(r, 40000, 20, 39998, 0, 4, 1, edge.data(), 4);
  EXPECT_EQ(edge[1], 0xFF800003u);
  EXPECT_EQ(edge[2], 0xDEADBEEFu);
}

TEST(ScaleRasterRegion, IndexedRastersGoThroughTheirPalette) {
  Raster r;
  ASSERT_TRUE(r.Allocate(2, 1, RasterFormat::Indexed8));
  r.Palette[0] = 0x102030u;
  r.Palette[9] = 0xABCDEFu;
  // Pixel 0 is not written and keeps the index 0 that the fresh raster has. At four view columns
  // for two pixels, each pixel appears twice; the palette has no alpha, so the scaling adds 0xFF.
  r.Row(0)[1] = 9;
  std::uint32_t out[4] = {};
  ScaleRasterRegion(r, 4, 1, 0, 0, 4, 1, out, 4);
  EXPECT_EQ(out[0], 0xFF102030u);
  EXPECT_EQ(out[1], 0xFF102030u);
  EXPECT_EQ(out[2], 0xFFABCDEFu);
  EXPECT_EQ(out[3], 0xFFABCDEFu);
}

} // namespace

// ---------------------------------------------------------------- pinned bytes

namespace {

// The bytes include the row padding, so a change to the row alignment or to the padding's content
// changes the hash even when the visible pixels are the same.
std::uint64_t BytesHash(const Raster &r) {
  std::uint64_t h = 1469598103934665603ull; // FNV-1a
  for (std::uint8_t b : Bytes(r)) {
    h ^= b;
    h *= 1099511628211ull;
  }
  // The size is mixed in so that pictures with the same bytes but another shape, such as 2 x 8 and
  // 4 x 4, do not share a hash.
  h ^= static_cast<std::uint64_t>(r.Width) << 32 | static_cast<std::uint64_t>(r.Height);
  return h;
}

// The picture of slot 1 drawn with these settings on every path and worker count (luminance
// or YUV as asked) must hash to the pinned value.
void ExpectPinnedPicture(TDisplaySettings ds, bool luma, bool yuv, std::uint64_t hash) {
  // The settings arrive as a copy, so these overrides do not reach the caller. The colour model is
  // set on the slot's image instead and lasts until the next MakeSlot.
  if (luma)
    ds.LumaOnly = true;
  if (yuv) {
    SlotImage[1].ColorModel = 1;
    ds.PaletteMode = PaletteYuv;
  }
  for (const bool plain : {false, true})
    for (const int workers : {1, 2, 8}) {
      SCOPED_TRACE(::testing::Message() << "plain " << plain << ", workers " << workers);
      ForcePlainPaths(plain);
      SetParallelWorkerCount(workers);
      // Copying the settings afresh also brings back Dirty = true from MakeSlot, so each of the
      // six combinations really draws its picture.
      DisplaySettings[1] = ds;
      ASSERT_TRUE(RenderImage(1, false));
      // A mismatch prints the hash found in the form used by the tables below, ready to be
      // compared with them.
      EXPECT_EQ(BytesHash(SlotPicture(1)), hash) << std::hex << "0x" << BytesHash(SlotPicture(1));
    }
  // Put back here because the fixture resets the plain paths but not the worker count.
  SetParallelWorkerCount(0);
  ForcePlainPaths(false);
}

} // namespace

// Hashes of whole pictures as the renderer drew them row by row on one thread; every path
// and worker count must draw the same bytes.
TEST_F(RenderTest, PinnedPicturesOnEveryPathAndWorkerCount) {
  // The order matters: kinds from Rgb onwards are built as colour images by the comparison below,
  // so a new grey kind has to stand before Rgb.
  enum class Kind { Grey, Isophotes, FourGradients, Rgb, Separate, Luma, Yuv };
  struct Case {
    const char *name;
    Kind kind;
    int w, h, zoom;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"grey", Kind::Grey, 173, 61, 100, 0x727bd5e3be1c99e2},
      {"grey 50 %", Kind::Grey, 173, 61, 50, 0xb6b07ccf7f9acb83},
      {"grey 1 x 1", Kind::Grey, 1, 1, 100, 0xd17992672b2a093d},
      {"isophotes", Kind::Isophotes, 97, 45, 100, 0xdee22d3e6be708ac},
      {"four gradients", Kind::FourGradients, 97, 45, 100, 0xd9f044d9206d9d57},
      {"rgb", Kind::Rgb, 173, 61, 100, 0x749271ca900dbe1e},
      {"rgb 25 %", Kind::Rgb, 173, 61, 25, 0x2d7d13634d465751},
      {"separate", Kind::Separate, 131, 37, 100, 0x7dbfcf74cbdd5645},
      {"luminance", Kind::Luma, 131, 37, 100, 0x7d03696a0ff69d96},
      {"yuv", Kind::Yuv, 131, 37, 100, 0x29250c5642866ded},
      {"yuv 1 x 1", Kind::Yuv, 1, 1, 100, 0x8062da661e9d5d34},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool colour = c.kind >= Kind::Rgb;
    // Seeded anew for each case, so adding or moving cases leaves the other hashes valid. The
    // standard fixes the generator's numbers but not how uniform_real_distribution turns them into
    // floats, so the hashes are tied to the library that produced them.
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-20.0f, 300.0f);
    std::vector<float> values(static_cast<size_t>(c.w) * static_cast<size_t>(c.h) * 3);
    // No-data and NaN come at intervals of 17 and 23. Neither shares a factor with the three
    // values per pixel, so the gaps fall in each of the planes.
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = i % 17 == 3 ? NoData : i % 23 == 5 ? kNaN : u(rng);
    MakeSlot(1, c.w, c.h, colour, [&](int p, int x, int y) {
      // The values are interleaved, three to a pixel. A grey image reads just the first of each
      // three, so its data stay the same when a case is turned from grey to colour.
      return values[(static_cast<size_t>(y) * static_cast<size_t>(c.w) + static_cast<size_t>(x)) * 3 +
                    static_cast<size_t>(p - 1)];
    });
    TDisplaySettings &ds = DisplaySettings[1];
    ds.Zoom = c.zoom;
    // Set for every case, so the separate-channel pictures combine a curved red block with green
    // and blue blocks that stay at gamma 1.
    ds.Channels[0].Gamma = 1.7f;
    if (c.kind == Kind::Isophotes)
      ds.PaletteMode = 2;
    if (c.kind == Kind::FourGradients)
      ds.PaletteMode = 7;
    if (c.kind == Kind::Separate) {
      ds.SeparateChannel = 1;
      ds.Channels[1].White = 180.0f;
      ds.Channels[2].Black = 30.0f;
    }
    ExpectPinnedPicture(ds, c.kind == Kind::Luma, c.kind == Kind::Yuv, c.hash);
  }
}

// Hashes of whole pictures over the display curves (straight and soft gamma on both sides
// of 1, the straight and the smooth tone curve, equalisation, a span at its smallest) and
// the picture kinds, at several zooms and odd sizes, on 1, 2 and 8 workers and with the
// plain paths forced: any faster drawing must keep these bytes.
TEST_F(RenderTest, PinnedPicturesOverEveryDisplayCurve) {
  // As above, the kinds from Rgb onwards are colour, so the grey ones must stay in front.
  enum class Kind { Grey, FourGradients, Own, Rgb, Luma, Yuv };
  enum class Curve { Linear, Gamma, SoftGamma, SoftGammaBelowOne, Straight, Smooth, Equalise, NarrowSpan };
  struct Case {
    const char *name;
    Kind kind;
    Curve curve;
    int w, h, zoom;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"grey linear", Kind::Grey, Curve::Linear, 203, 29, 100, 0x5094d29efe98d7ba},
      {"grey gamma 0.4", Kind::Grey, Curve::Gamma, 203, 29, 100, 0xdec7c2412e2a6c80},
      {"grey soft gamma", Kind::Grey, Curve::SoftGamma, 203, 29, 100, 0xbbff57c742535cde},
      {"grey soft gamma 50 %", Kind::Grey, Curve::SoftGamma, 203, 29, 50, 0xa3895ebc77f62225},
      {"grey soft gamma 25 %", Kind::Grey, Curve::SoftGamma, 203, 29, 25, 0x36f16f2e76ce679},
      {"grey soft gamma below 1", Kind::Grey, Curve::SoftGammaBelowOne, 203, 29, 100, 0x1f8e705b561160b4},
      {"grey straight curve", Kind::Grey, Curve::Straight, 203, 29, 100, 0x653891abfd3c3056},
      {"grey smooth curve", Kind::Grey, Curve::Smooth, 203, 29, 100, 0x66b95cfde04a3df2},
      {"grey equalised", Kind::Grey, Curve::Equalise, 203, 29, 100, 0x73ede7a534e2f232},
      {"grey narrow span", Kind::Grey, Curve::NarrowSpan, 203, 29, 100, 0x4cd3ef1ce0ec652e},
      {"grey 1 x 1 soft gamma", Kind::Grey, Curve::SoftGamma, 1, 1, 100, 0x315446a186a23132},
      {"grey 7 x 3", Kind::Grey, Curve::Smooth, 7, 3, 100, 0xfe47d99b8eab0e94},
      {"four gradients soft gamma", Kind::FourGradients, Curve::SoftGamma, 203, 29, 100, 0x18a9c710ac583b13},
      {"own palette soft gamma", Kind::Own, Curve::SoftGamma, 203, 29, 100, 0x794d0ad10a2e2eb2},
      {"own palette 50 %", Kind::Own, Curve::Straight, 203, 29, 50, 0x69ddc72c7a8cc406},
      {"rgb soft gamma", Kind::Rgb, Curve::SoftGamma, 203, 29, 100, 0x4b0a23cc64dfdf21},
      {"rgb 50 %", Kind::Rgb, Curve::Smooth, 203, 29, 50, 0x83da17021ca78165},
      {"rgb equalised", Kind::Rgb, Curve::Equalise, 203, 29, 100, 0x7e5724dbd413e8e2},
      {"rgb 5 x 2", Kind::Rgb, Curve::Linear, 5, 2, 100, 0xafafb2723c031b92},
      {"rgb 1 x 1", Kind::Rgb, Curve::Gamma, 1, 1, 100, 0x9e6145a1337cb086},
      {"luminance soft gamma", Kind::Luma, Curve::SoftGamma, 203, 29, 100, 0x58e380c8b9c5565d},
      {"luminance straight curve", Kind::Luma, Curve::Straight, 203, 29, 100, 0xc769f5062b277849},
      {"luminance 25 %", Kind::Luma, Curve::Gamma, 203, 29, 25, 0xaf3e583758db5f6f},
      {"luminance narrow span", Kind::Luma, Curve::NarrowSpan, 203, 29, 100, 0xfb1fb53346c3518c},
      {"yuv soft gamma", Kind::Yuv, Curve::SoftGammaBelowOne, 203, 29, 100, 0xaa0985fbe0871918},
  };
  std::vector<std::uint32_t> palette(65536);
  for (size_t i = 0; i < palette.size(); ++i)
    palette[i] = static_cast<std::uint32_t>(i * 2654435761u) & 0xFFFFFFu;
  // Built once for all cases: MakeSlot leaves the own palette alone, and only the Own cases select
  // it.
  ASSERT_TRUE(BuildOwnPalette(palette.data(), 256, 256));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool colour = c.kind >= Kind::Rgb;
    std::mt19937 rng(9);
    // The range runs past black 12 and white 231 on both sides, so each curve is also drawn at its
    // clipped ends.
    std::uniform_real_distribution<float> u(-30.0f, 290.0f);
    std::vector<float> values(static_cast<size_t>(c.w) * static_cast<size_t>(c.h) * 3);
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = i % 19 == 3 ? NoData : i % 29 == 5 ? kNaN : i % 37 == 8 ? kInf : i % 41 == 9 ? -kInf : u(rng);
    MakeSlot(1, c.w, c.h, colour, [&](int p, int x, int y) {
      return values[(static_cast<size_t>(y) * static_cast<size_t>(c.w) + static_cast<size_t>(x)) * 3 +
                    static_cast<size_t>(p - 1)];
    });
    TDisplaySettings &ds = DisplaySettings[1];
    ds.Zoom = c.zoom;
    for (size_t p = 1; p <= 3; ++p)
      for (size_t t = 1; t <= HistogramBins; ++t)
        ds.Histogram[p][t] = static_cast<std::int32_t>((t * 37 + p * 11) % 101);
    // Only block 0 is shaped; the other blocks keep the levels from MakeSlot.
    TChannelLevels &b = ds.Channels[0];
    b.Black = 12.0f;
    b.White = 231.0f;
    switch (c.curve) {
    case Curve::Linear:
      break;
    case Curve::Gamma:
      b.Gamma = 0.4f;
      break;
    case Curve::SoftGamma:
      b.Gamma = 1.6f;
      b.Rounded = true;
      break;
    case Curve::SoftGammaBelowOne:
      b.Gamma = 0.45f;
      b.Rounded = true;
      break;
    case Curve::Straight:
    case Curve::Smooth:
      // Both curves use the same points and differ only in Rounded, which chooses between straight
      // segments and the smooth evaluator.
      b.Gamma = CurveModeGamma;
      b.Rounded = c.curve == Curve::Smooth;
      // The curve's ends have to sit at black and white, because Black and White were moved after
      // MakeSlot had reset the block.
      b.CurveStart = {b.Black, 0.0f};
      b.CurveEnd = {b.White, 1.0f};
      // The points rise unevenly, with flat and steep stretches between 12 and 231, so a mistaken
      // segment changes the picture.
      b.CurvePoints = {{{40.0f, 0.3f}, {70.0f, 0.35f}, {120.0f, 0.6f}, {160.0f, 0.62f}, {200.0f, 0.9f}}};
      break;
    case Curve::Equalise:
      // Minus the gamma is the share of the equalised curve: 0.6 of it is mixed with 0.4 of the
      // straight ramp.
      b.Gamma = -0.6f;
      break;
    case Curve::NarrowSpan:
      // White equal to black leaves no span to divide by, so the picture depends on how the
      // renderer widens the levels.
      b.Black = 100.0f;
      b.White = 100.0f;
      break;
    }
    if (c.kind == Kind::FourGradients)
      ds.PaletteMode = 7;
    if (c.kind == Kind::Own)
      ds.PaletteMode = PaletteOwn;
    ExpectPinnedPicture(ds, c.kind == Kind::Luma, c.kind == Kind::Yuv, c.hash);
  }
}
