// The colour commands: the grey conversions against a numpy script of their formulas,
// grey-looking colour, YUV below the black level, the split names, the expansion to RGB,
// the colour-fringe removal (a real colour edge kept, an outlier replaced, the vector twin
// and worker counts, a slow reference) and the layer alignment on a synthetic lateral
// chromatic aberration, with the refusals and messages.
#include "colour/CameraProfiles.h"
#include "colour/ColourCommands.h"
#include "colour/FringeKernels.h"
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "measure/ColorConversion.h"
#include "support/plane_hash.h"
#include "support/run_program.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

namespace quenlith {
namespace {

using testing_support::MakeImage;

// Every HISTORY text of a slot, cards joined by "|".
inline std::string History(int slot) {
  // Cards that start with HISTORY count; substr(8) drops the eight-character keyword field and
  // keeps the text.
  std::string all;
  for (const auto &card : SlotHeader[static_cast<size_t>(slot)])
    if (card.rfind("HISTORY", 0) == 0)
      all += card.substr(8) + "|";
  return all;
}

// numpy: luma and luminance of float32 RGB planes over the valid channels, with the
// range widened to low..high.
const char *NumpyGrey = R"(
import sys, numpy as np
src, dst, n, low, high = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
p = np.fromfile(src, dtype=np.float32).astype(np.float64).reshape(3, n)
valid = p > -1e9
rng = max(high - low, 0.01)
w = np.array([0.299, 0.587, 0.114])[:, None]
luma = np.where(valid.any(0), (np.where(valid, p, 0) * w).sum(0) / np.maximum((valid * w).sum(0), 1e-300), -1e11)
w = np.array([0.2126, 0.7152, 0.0722])[:, None]
lin = np.where(valid, np.abs((p - low) / rng) ** 2.2, 0)
s = (lin * w).sum(0) / np.maximum((valid * w).sum(0), 1e-300)
lum = np.where(valid.any(0), low + rng * s ** (1 / 2.2), -1e11)
np.vstack([luma, lum]).tofile(dst)
)";

// Stands in for the windows of the program: commands ask the hook for the active slot and get the
// member active, and slots they show are collected in shown. Showing a window does not change
// active, so a test can run several commands on the same source.
class ColourCommands : public testing_support::FileTest {
protected:
  ColourCommands() : FileTest("colcmd") {}
  void SetUp() override {
    FileTest::SetUp();
    Hooks().activeWindowSlot = [this] { return active; };
    Hooks().showImageWindow = [this](int slot) {
      shown.push_back(slot);
      SlotHasWindow[static_cast<std::size_t>(slot)] = true;
    };
  }
  void TearDown() override {
    // Forced paths and the worker count are global; they are put back here so that a test stopped
    // by an ASSERT cannot pass them on.
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    FileTest::TearDown();
  }
  // Builds a three-plane image with header, extremes, display settings and file name, and makes it
  // the active one. Model 0 is used for RGB and 1 for YUV. Pixels changed directly afterwards need
  // another UpdateMinMax, since the extremes were taken here.
  void MakeColourImage(int slot, int w, int h, const std::function<float(int, int, int)> &f, int model = 0) {
    MakeImage(slot, w, h, 3, f);
    SlotImage[static_cast<std::size_t>(slot)].ColorModel = model;
    CreateBasicHeader(slot);
    MakeHeader3D(slot);
    UpdateMinMax(slot);
    ResetDisplaySettings(slot, 0);
    SlotHasWindow[static_cast<std::size_t>(slot)] = true;
    SlotFileName[static_cast<std::size_t>(slot)] = (dir / "bild.fit").string();
    active = slot;
  }
  // -1 stands for no active image.
  int active = -1;
  std::vector<int> shown;
};

TEST_F(ColourCommands, GreyConversionsMatchNumpy) {
  const int w = 23, h = 5, n = w * h;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 4000.0f);
  MakeColourImage(1, w, h, [&](int, int, int) { return u(rng); });
  // Pixel 4 lacks blue alone, so its grey comes from red and green with their weights rescaled.
  // Pixel 7 lacks all three channels and must stay without data.
  SlotImage[1].Planes[3][4] = NoData;
  SlotImage[1].Planes[1][7] = SlotImage[1].Planes[2][7] = SlotImage[1].Planes[3][7] = NoData;
  UpdateMinMax(1);
  // The luminance formula scales by this range, so the script has to get the same limits: the
  // image's extremes, widened by the display's black and white points where those lie further out.
  const double low = std::min<double>(SlotImage[1].MinValue, DisplayBlackPoint(1));
  const double high = std::max<double>(SlotImage[1].MaxValue, DisplayWhitePoint(1));
  const std::string src = (dir / "in.raw").string(), dst = (dir / "out.raw").string();
  {
    // The inner block closes the file before Python opens it. The planes follow one another, which
    // is the layout that reshape(3, n) expects.
    std::ofstream out(src, std::ios::binary);
    for (int p = 1; p <= 3; ++p)
      out.write(reinterpret_cast<const char *>(SlotImage[1].Planes[static_cast<std::size_t>(p)].data()), n * 4);
  }
  ASSERT_EQ(testing_support::RunProgram({"/usr/bin/python3", "-c", NumpyGrey, src, dst, std::to_string(n),
                                         std::to_string(low), std::to_string(high)}),
            0);
  // The script writes doubles: n luma values first, then n luminance values, hence the offset n
  // for luminance below.
  std::vector<double> expected(2 * n);
  std::ifstream in(dst, std::ios::binary);
  in.read(reinterpret_cast<char *>(expected.data()), static_cast<std::streamsize>(expected.size() * 8));
  ASSERT_TRUE(in);
  for (bool luminance : {false, true}) {
    SCOPED_TRACE(luminance ? "luminance" : "luma");
    const int dstSlot = RunColorToGrayCommand(luminance, "Grau");
    ASSERT_GT(dstSlot, 1);
    const Plane &g = SlotImage[static_cast<std::size_t>(dstSlot)].Planes[1];
    for (int i = 0; i < n; ++i) {
      const double e = expected[static_cast<std::size_t>((luminance ? n : 0) + i)];
      EXPECT_NEAR(g[static_cast<std::size_t>(i)], e, 1e-5 * std::max(1.0, std::fabs(e))) << "pixel " << i;
    }
    // Compared exactly, because the relative tolerance above grows to 1e6 at -1e11 and would
    // accept a value that is not the marker.
    EXPECT_EQ(g[7], NoData);
    EXPECT_TRUE(SlotImage[static_cast<std::size_t>(dstSlot)].Derived);
    // The source header was made three-dimensional; a grey result has to drop the third axis.
    EXPECT_EQ(GetHeaderValue(dstSlot, "NAXIS"), "2");
  }
  EXPECT_EQ(shown.size(), 2u);
}

TEST_F(ColourCommands, LumaTwinsAndWorkerCountsGiveTheSameBits) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-100.0f, 70000.0f);
  // Lengths below, at and just past multiples of four, the floats in an SSE register, so both the
  // vector loop and its leftover are met. Offset 1 moves the start by one float, away from 16-byte
  // alignment.
  for (int n : {0, 1, 3, 4, 5, 8, 11, 37})
    for (int offset : {0, 1}) {
      SCOPED_TRACE(n * 10 + offset);
      std::vector<float> in[3];
      for (auto &v : in) {
        v.resize(static_cast<std::size_t>(n + offset));
        for (float &x : v)
          x = u(rng);
      }
      // Five special pixels, which is why n must exceed 4: red missing, green NaN, all channels
      // missing, a blue of zero that is still valid data, and a green close to the largest float.
      if (n > 4) {
        in[0][static_cast<std::size_t>(offset)] = NoData;
        in[1][static_cast<std::size_t>(offset + 1)] = std::nanf("");
        in[0][static_cast<std::size_t>(offset + 2)] = in[1][static_cast<std::size_t>(offset + 2)] =
            in[2][static_cast<std::size_t>(offset + 2)] = NoData;
        in[2][static_cast<std::size_t>(offset + 3)] = 0.0f;
        in[1][static_cast<std::size_t>(offset + 4)] = 3.4e38f;
      }
      // Both outputs start at 1, and the comparison includes the element before the offset, so a
      // stray write there by one twin is noticed.
      std::vector<float> plain(static_cast<std::size_t>(n + offset), 1.0f), sse = plain;
      LumaRowPlain(in[0].data() + offset, in[1].data() + offset, in[2].data() + offset, plain.data() + offset,
                   static_cast<std::size_t>(n));
      LumaRowSse(in[0].data() + offset, in[1].data() + offset, in[2].data() + offset, sse.data() + offset,
                 static_cast<std::size_t>(n));
      // Bits are compared and not values: NaN would differ from itself, and 0 and -0 would count
      // as equal.
      for (std::size_t i = 0; i < plain.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(plain[i]), std::bit_cast<std::uint32_t>(sse[i])) << i;
      if (n > 4) {
        EXPECT_EQ(plain[static_cast<std::size_t>(offset + 2)], NoData);
      }
    }
  MakeColourImage(1, 97, 43, [](int x, int y, int p) { return static_cast<float>((x * 13 + y * 7 * p) % 4000); });
  Plane reference;
  for (int workers : {1, 2, 8})
    for (bool plain : {true, false}) {
      SetParallelWorkerCount(workers);
      ForcePlainPaths(plain);
      Plane grey;
      ASSERT_TRUE(GrayPlaneOf(1, false, grey));
      // The first run, one worker on the plain path, becomes the reference for itself and the
      // other five.
      if (reference.empty())
        reference = grey;
      EXPECT_EQ(0, std::memcmp(reference.data(), grey.data(), grey.size() * 4));
    }
}

TEST_F(ColourCommands, GreyLookingColourStaysGreyAndYuvBelowBlackStaysFinite) {
  // With equal channels the weights, which add up to 1 in both formulas, must give the input back.
  // The power 2.2 and its inverse cost accuracy, so the tolerance is relative: 0.001 at 1, about
  // 65 at 65535.
  const float values[] = {0.0f, 1.0f, 17.5f, 999.0f, 65535.0f};
  MakeColourImage(1, 5, 1, [&](int x, int, int) { return values[x]; });
  for (bool luminance : {false, true}) {
    ASSERT_TRUE(ColorToGray(1, 2, luminance));
    for (int x = 0; x < 5; ++x)
      EXPECT_NEAR(SlotImage[2].Planes[1][static_cast<std::size_t>(x)], values[x], 1e-3 * std::max(1.0f, values[x]));
  }
  // A YUV pixel whose red comes out below the image's black level.
  // Y 10, V -100: red is 10 - 114 = -104, below the lowest plane value -100.
  MakeColourImage(
      1, 2, 1, [](int x, int, int p) { return p == 1 ? 10.0f : (x == 0 || p == 2 ? 0.0f : -100.0f); }, 1);
  // Scaled to the range, red falls below 0, and a negative number raised to the power 2.2 is NaN.
  // One such channel would spoil the whole pixel.
  ASSERT_TRUE(ColorToGray(1, 2, true));
  for (float v : SlotImage[2].Planes[1])
    EXPECT_TRUE(std::isfinite(v)) << v;
  // Red -104, green 68, blue 10: the mean lies between them.
  EXPECT_GT(SlotImage[2].Planes[1][1], -104.0f);
  EXPECT_LT(SlotImage[2].Planes[1][1], 68.0f);
}

TEST_F(ColourCommands, SplitNamesAndRefusals) {
  // Model 1 makes the split name its parts Y, U and V; the RGB names are checked through
  // SplitPartName further down.
  MakeColourImage(
      1, 3, 2, [](int x, int, int p) { return static_cast<float>(10 * p + x); }, 1);
  ASSERT_TRUE(SplitColourImage());
  // Planes 1 to 3 land in slots 2 to 4 and are shown in that order, hence the p + 1 below.
  ASSERT_EQ(shown, (std::vector<int>{2, 3, 4}));
  const char *prefixes[] = {"Y_von_", "U_von_", "V_von_"};
  for (int p = 1; p <= 3; ++p) {
    const FIT &img = SlotImage[static_cast<std::size_t>(p + 1)];
    EXPECT_FALSE(img.IsColor);
    EXPECT_EQ(img.PlaneCount, 1);
    EXPECT_EQ(img.Planes[1], SlotImage[1].Planes[static_cast<std::size_t>(p)]);
    // The prefix goes in front of the file name and the directory stays as it is.
    EXPECT_EQ(SlotFileName[static_cast<std::size_t>(p + 1)],
              (dir / (std::string(prefixes[p - 1]) + "bild.fit")).string());
    EXPECT_EQ(DisplaySettings[static_cast<std::size_t>(p + 1)].PaletteMode, PaletteGrey);
  }
  // With false as the last argument the German colour names are used, green spelled "Gruen"
  // without the umlaut.
  EXPECT_EQ(SplitPartName("a/b/c.fit", 2, false), "a/b/Gruen_von_c.fit");
  EXPECT_EQ(SplitPartName("c.fit", 1, false), "Rot_von_c.fit");
  EXPECT_EQ(SplitPartName("/x y/[1] Bild ä.fit", 3, false), "/x y/Blau_von_[1] Bild ä.fit");

  // A grey active image: nothing to split; "Bild nach RGB erweitern" on colour: nothing.
  active = 2;
  EXPECT_FALSE(SplitColourImage());
  active = 1;
  EXPECT_FALSE(ExpandActiveToRgb("RGB"));
  active = 2;
  // The command reports a refusal as -1, not as a slot number.
  EXPECT_EQ(RunColorToGrayCommand(false, "x"), -1);
}

TEST_F(ColourCommands, ExpandGreyToRgbInPlace) {
  MakeImage(1, 4, 2, 1, [](int x, int y, int) { return static_cast<float>(x + 10 * y); });
  CreateBasicHeader(1);
  UpdateMinMax(1);
  ResetDisplaySettings(1, 0);
  // Set to something other than 0 beforehand, so the check below proves that expanding resets it.
  DisplaySettings[1].LayerSet = 2;
  SlotHasWindow[1] = true;
  active = 1;
  ASSERT_TRUE(ExpandActiveToRgb("Bild nach RGB erweitern"));
  EXPECT_TRUE(SlotImage[1].IsColor);
  // Expanding copies the grey plane within the same slot.
  EXPECT_EQ(SlotImage[1].Planes[3], SlotImage[1].Planes[1]);
  EXPECT_EQ(DisplaySettings[1].LayerSet, 0);
  EXPECT_NE(History(1).find("Bild nach RGB erweitern"), std::string::npos);
  active = -1;
  EXPECT_FALSE(ExpandActiveToRgb("x"));
}

// The slow reference of the fringe rule: sort the collected differences, median by
// Quantile's interpolation.
float ReferenceFringe(const FIT &s, const FIT &d, int plane, int x, int y, int x0, int x1, int y0, int y1) {
  // Computes one pixel the slow way: the differences to green in the 5 x 5 window, cut off at the
  // rectangle, their median, plus the pixel's own green. NAN is returned where the pixel has to
  // keep its value, either because its green is missing or because no valid pair lies in the
  // window.
  const auto at = [&](int xx, int yy) { return static_cast<std::size_t>(yy * s.Width + xx); };
  // Written as a negated comparison so that a NaN in green counts as missing too.
  if (!(d.Planes[2][at(x, y)] > NoDataLimit))
    return NAN;
  std::vector<float> v;
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      const int xx = x + dx, yy = y + dy;
      // In a corner of the rectangle nine of the 25 positions remain.
      if (xx < x0 || xx > x1 || yy < y0 || yy > y1)
        continue;
      const float sp = s.Planes[static_cast<std::size_t>(plane)][at(xx, yy)], g = d.Planes[2][at(xx, yy)];
      if (sp > NoDataLimit && g > NoDataLimit)
        v.push_back(sp - g);
    }
  if (v.empty())
    return NAN;
  std::sort(v.begin(), v.end());
  // Four differences give position 1.5, halfway between the second and third; 25 give position 12,
  // the middle one itself.
  const double pos = 0.5 * static_cast<double>(v.size() - 1);
  const std::size_t k = static_cast<std::size_t>(pos);
  const float med =
      k + 1 < v.size() ? static_cast<float>(v[k] + (v[k + 1] - v[k]) * (pos - static_cast<double>(k))) : v[k];
  return med + d.Planes[2][at(x, y)];
}

TEST_F(ColourCommands, FringeRemovalKeepsAColourEdgeAndReplacesAnOutlier) {
  const int w = 16, h = 12;
  // Green with structure; red follows it at +10, blue has a real colour edge.
  const auto green = [](int x, int y) { return static_cast<float>((x * 7 + y * 13) % 50); };
  // Small whole numbers throughout, which float holds exactly, so the results can be compared with
  // EXPECT_EQ.
  MakeColourImage(1, w, h, [&](int x, int y, int p) {
    if (p == 2)
      return green(x, y);
    // One pixel is 400 too high. Among 25 differences it is one against 24 tens, so the median
    // stays 10 and the outlier becomes green + 10.
    if (p == 1)
      return green(x, y) + 10.0f + (x == 8 && y == 6 ? 400.0f : 0.0f);
    return green(x, y) + (x < 8 ? 0.0f : 200.0f);
  });
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "sse");
    ForcePlainPaths(plain);
    // A fresh copy per run; the second path would otherwise start from pixels that are already
    // corrected.
    ASSERT_TRUE(CopySlot(1, 2));
    RemoveColorFringes(1, 2, 0, w - 1, 0, h - 1, FringeLimit);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y * w + x);
        EXPECT_EQ(SlotImage[2].Planes[1][i], green(x, y) + 10.0f) << x << "," << y;
        EXPECT_EQ(SlotImage[2].Planes[2][i], green(x, y));
        // The edge keeps its side: two of five columns across, the majority wins.
        if (x <= 6 || x >= 9) {
          // At x = 6 the window covers columns 4 to 8: four columns with difference 0 against one
          // with 200, so blue stays unchanged.
          EXPECT_EQ(SlotImage[2].Planes[3][i], SlotImage[1].Planes[3][i]) << x << "," << y;
        }
      }
  }
}

TEST_F(ColourCommands, FringeTwinsWorkersAndReferenceAgree) {
  const int w = 53, h = 29;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1000.0f);
  MakeColourImage(1, w, h, [&](int, int, int) { return u(rng); });
  // 40 different positions, spread over the three planes in turn, so there are gaps in green as
  // well as in the plane being corrected.
  for (int k = 0; k < 40; ++k)
    SlotImage[1].Planes[static_cast<std::size_t>(1 + k % 3)][static_cast<std::size_t>((k * 97) % (w * h))] = NoData;
  struct Rect {
    int X0, X1, Y0, Y1, Limit;
  };
  // The whole image, an inner part, a single column, a smaller limit, and a rectangle that reaches
  // past all four borders.
  const Rect rects[] = {{0, w - 1, 0, h - 1, 5},
                        {3, 40, 2, 20, 5},
                        {10, 10, 5, 9, 5},
                        {0, w - 1, 0, h - 1, 3},
                        {-5, w + 9, -3, h + 4, 5}};
  for (const Rect &r : rects) {
    SCOPED_TRACE(r.X0 * 1000 + r.Limit);
    std::vector<Plane> reference;
    for (int workers : {1, 2, 8})
      for (bool plain : {true, false}) {
        SetParallelWorkerCount(workers);
        ForcePlainPaths(plain);
        ASSERT_TRUE(CopySlot(1, 2));
        RemoveColorFringes(1, 2, r.X0, r.X1, r.Y0, r.Y1, r.Limit);
        // The first run for a rectangle is stored and checked against the slow reference; the
        // other five need only match it bit for bit.
        if (reference.empty()) {
          reference = {SlotImage[2].Planes[1], SlotImage[2].Planes[3]};
          // The reference has a fixed 5 x 5 window, so limit 3 is tested for agreement between the
          // runs alone.
          if (r.Limit != 5)
            continue;
          // The last rectangle, -5 to 62 by -3 to 33, becomes 0 to 52 by 0 to 28. The window is
          // cut off at these clamped borders too.
          const int x0 = std::max(r.X0, 0), x1 = std::min(r.X1, w - 1), y0 = std::max(r.Y0, 0),
                    y1 = std::min(r.Y1, h - 1);
          for (int plane : {1, 3})
            for (int y = 0; y < h; ++y)
              for (int x = 0; x < w; ++x) {
                const std::size_t i = static_cast<std::size_t>(y * w + x);
                const bool inside = x >= x0 && x <= x1 && y >= y0 && y <= y1;
                // Pixels outside the rectangle are treated like those without a median: they must
                // equal the source.
                const float e = inside ? ReferenceFringe(SlotImage[1], SlotImage[2], plane, x, y, x0, x1, y0, y1) : NAN;
                const float got = SlotImage[2].Planes[static_cast<std::size_t>(plane)][i];
                if (std::isnan(e)) {
                  EXPECT_EQ(got, SlotImage[1].Planes[static_cast<std::size_t>(plane)][i]);
                } else {
                  EXPECT_NEAR(got, e, 1e-3) << x << "," << y;
                }
              }
          continue;
        }
        EXPECT_EQ(0, std::memcmp(reference[0].data(), SlotImage[2].Planes[1].data(), reference[0].size() * 4));
        EXPECT_EQ(0, std::memcmp(reference[1].data(), SlotImage[2].Planes[3].data(), reference[1].size() * 4));
      }
  }
}

TEST_F(ColourCommands, FringeCommandMakesOneShownCopy) {
  MakeColourImage(1, 9, 7, [](int x, int y, int p) { return static_cast<float>(x * p + y); });
  ASSERT_TRUE(RunFringeRemovalCommand("Farbkanten entfernen"));
  EXPECT_EQ(shown, std::vector<int>{2});
  EXPECT_NE(History(2).find("Farbkanten entfernen"), std::string::npos);
  // The command has to release both working slots when it is done.
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
  MakeImage(3, 4, 4, 1, [](int, int, int) { return 1.0f; });
  active = 3;
  EXPECT_FALSE(RunFringeRemovalCommand("x"));
  // Source, result and the grey image: the refused command left no copy behind.
  EXPECT_EQ(CountImages(), 3);
}

// A star field whose red and blue are scaled about (cx, cy) and shifted against green.
struct TAberration {
  // Scale works about the centre, then Dx and Dy shift in pixels. With 1.006 and 0.7, a point 100
  // pixels right of the centre moves to 101.3.
  double Scale, Dx, Dy;
};
float StarField(double x, double y, double cx, double cy, const TAberration &a) {
  // Back to the green grid position this point comes from.
  const double gx = (x - a.Dx - cx) / a.Scale + cx, gy = (y - a.Dy - cy) / a.Scale + cy;
  double v = 5.0;
  // The field is a grid of 10 x 10 cells with one star each. The nine cells around the point are
  // enough: stars further away are over 13 pixels off, more than eight times the width 1.6, and
  // add practically nothing.
  const int ix = static_cast<int>(std::floor(gx / 10.0)), iy = static_cast<int>(std::floor(gy / 10.0));
  for (int j = iy - 1; j <= iy + 1; ++j)
    for (int i = ix - 1; i <= ix + 1; ++i) {
      // Small offsets that differ from cell to cell, so the stars do not form an even grid.
      const double sx = i * 10.0 + 5.0 + ((i * 7 + j * 3) % 5) * 0.3,
                   sy = j * 10.0 + 5.0 + ((i * 5 + j * 11) % 7) * 0.2;
      // The distance is scaled back to image pixels, so stars have the same width in all three
      // planes and differ in position alone.
      const double r2 = ((gx - sx) * (gx - sx) + (gy - sy) * (gy - sy)) * a.Scale * a.Scale;
      v += 1000.0 * std::exp(-r2 / (2 * 1.6 * 1.6));
    }
  return static_cast<float>(v);
}

// The intensity centroid of a plane in the 7 x 7 window around (x, y), background 5.
std::pair<double, double> Centroid(const FIT &img, int plane, int x, int y) {
  // There is no border check: the caller must keep (x, y) at least three pixels inside the image.
  // The background is subtracted because it would pull the centroid towards the middle of the
  // window.
  double s = 0, sx = 0, sy = 0;
  for (int dy = -3; dy <= 3; ++dy)
    for (int dx = -3; dx <= 3; ++dx) {
      const double v =
          img.Planes[static_cast<std::size_t>(plane)][static_cast<std::size_t>((y + dy) * img.Width + x + dx)] - 5.0;
      s += v;
      sx += v * (x + dx);
      sy += v * (y + dy);
    }
  return {sx / s, sy / s};
}

TEST_F(ColourCommands, LayerAlignmentCorrectsLateralAberration) {
  const int w = 200, h = 160;
  const double cx = 100, cy = 80;
  const TAberration none{1.0, 0, 0}, red{1.006, 0.7, -0.4}, blue{0.995, -0.5, 0.3};
  MakeColourImage(1, w, h,
                  [&](int x, int y, int p) { return StarField(x, y, cx, cy, p == 1 ? red : (p == 3 ? blue : none)); });
  // The worst residual of red and blue star centroids against green over the inner stars.
  const auto residual = [&](int slot, int nearX, int nearY, int radius) {
    // Cells 2 to 17 across and 2 to 13 down, which keeps away from the borders. Radius 0 takes all
    // of these stars. The stars' own offsets cancel out, since the planes are measured in the same
    // window.
    double worst = 0;
    for (int j = 2; j < h / 10 - 2; ++j)
      for (int i = 2; i < w / 10 - 2; ++i) {
        const int x = i * 10 + 5, y = j * 10 + 5;
        if (radius > 0 && std::hypot(x - nearX, y - nearY) > radius)
          continue;
        const auto g = Centroid(SlotImage[static_cast<std::size_t>(slot)], 2, x, y);
        for (int p : {1, 3}) {
          const auto c = Centroid(SlotImage[static_cast<std::size_t>(slot)], p, x, y);
          worst = std::max(worst, std::hypot(c.first - g.first, c.second - g.second));
        }
      }
    return worst;
  };
  EXPECT_GT(residual(1, 0, 0, 0), 0.5); // the aberration is there

  TSlotMarks &marks = SlotMarks[1];
  // Without a mark: the message, and no copy left behind.
  EXPECT_EQ(RunLayerAlignCommand("Farblayer zurechtrücken"), TLayerAlignOutcome::Ran);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Markieren Sie zuerst einen oder zwei Bereiche.");
  EXPECT_EQ(CountImages(), 1);

  // One mark: a shift only; stars by the mark line up, far ones keep the scale error.
  marks.Shape1Visible = true;
  marks.Shape1 = TImageRect{30, 30, 69, 69};
  ASSERT_EQ(RunLayerAlignCommand("Farblayer zurechtrücken"), TLayerAlignOutcome::Ran);
  const int shift = shown.back();
  // Within 15 pixels of the mark the red scale error adds up to at most 15 * 0.006 = 0.09.
  EXPECT_LT(residual(shift, 50, 50, 15), 0.1);
  // Red is off by about 0.4 horizontally at (50, 50) but by 1.0 at (150, 115), so a shift fitted
  // at the mark leaves about 0.6 there.
  EXPECT_GT(residual(shift, 150, 115, 20), 0.3);

  // Two marks: shift, rotation and scale; every inner star within 0.1 pixel.
  marks.Shape2Visible = true;
  marks.Shape2 = TImageRect{130, 90, 169, 129};
  // Still works on slot 1, which is the active image and owns the marks; the shifted copy is not
  // used as input.
  ASSERT_EQ(RunLayerAlignCommand("Farblayer zurechtrücken"), TLayerAlignOutcome::Ran);
  const int both = shown.back();
  EXPECT_NE(both, shift);
  EXPECT_LT(residual(both, 0, 0, 0), 0.1);
  // The search text stops before the umlaut, so it does not matter how the header card stores it.
  EXPECT_NE(History(both).find("Farblayer zurechtr"), std::string::npos);
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
}

// The grey conversions, the split and the camera profile pinned bit for bit (hashes from the
// code before they reused their planes): odd sizes past one band, 1 x 1, no-data runs and
// single channels, NaN, RGB and YUV, 1/2/8 workers, plain paths forced.
TEST_F(ColourCommands, ConversionsSplitAndProfilePinned) {
  // The expected pixel hash for each operation on one image. A change in a single result bit
  // changes the hash, so these numbers hold only as long as the pixels and the order of slots in
  // hashOf stay the same.
  struct Case {
    const char *name;
    int w, h, model;
    testing_support::TPinned luma, luminance, inPlace, split, profile;
  };
  const Case cases[] = {
      {"1 x 1", 1, 1, 0, 0x43199caf557e5f6cull, 0x3f290cb4b4a5fd57ull, 0xdf211dc7ff0d5eebull, 0x2722e2a4036fdfb2ull,
       0x300dafb401feae28ull},
      {"odd rgb", 131, 67, 0, 0xf9e380788ab87255ull, 0x79626dadcac9055dull, 0xb18b984c5e9da89bull,
       0xd3fa03eca2026deeull, 0x6eccd6b32d765c6bull},
      {"odd yuv", 77, 45, 1, 0xb2f65a8a638aab9aull, 0x970f414f87a9188ull, 0x4bbf45503e0c6dd1ull, 0x8a17e428ac8033fcull,
       0x80e088d7f2b7febeull},
      {"wide rows", 1031, 9, 0, 0x62b3a4eef3d72f27ull, 0x5f27a52ae62bdf01ull, 0x9fd8c87c06fe7ac0ull,
       0xdbaa9d78396e8ebaull, 0xdeb80b878b3e9000ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Called at the start of each run, since the commands add slots or overwrite slot 1. The seed
    // depends on the size alone, so all runs of a case see the same pixels.
    const auto make = [&] {
      ResetAllSlots();
      shown.clear();
      std::mt19937 rng(static_cast<unsigned>(c.w * 31 + c.h));
      std::uniform_real_distribution<float> u(-50.0f, 60000.0f);
      MakeColourImage(
          1, c.w, c.h,
          [&](int x, int y, int p) {
            if (y == c.h / 2 && x >= 2 && x < 9)
              return NoData; // a run without data in every plane
            if (x == 1 && y == 0 && p == 2)
              return NoData; // one channel
            if (x == 3 && y == c.h - 1 && p == 3 && c.w > 3)
              return std::nanf("");
            // For YUV the second and third plane run from about -3006 to 4500, so both signs
            // occur.
            return c.model == 1 && p > 1 ? u(rng) / 8.0f - 3000.0f : u(rng);
          },
          c.model);
      SlotImage[1].CameraXyz = {0.6f, -0.1f, -0.05f, -0.4f, 1.3f, 0.1f, -0.05f, 0.2f, 0.6f};
    };
    const auto hashOf = [](std::initializer_list<int> slots) {
      // The multiplication makes the order count: the same planes landing in swapped slots give
      // another hash.
      std::uint64_t h = 0;
      for (int s : slots)
        h = h * 1099511628211ull ^ testing_support::SlotPixelHash(s);
      return h;
    };
    testing_support::ForEveryPath(
        [&] {
          make();
          const int dst = RunColorToGrayCommand(false, "Luma");
          EXPECT_GT(dst, 1);
          // Slot 1 is hashed along with the result to pin that the source is left alone.
          return hashOf({dst, 1});
        },
        c.luma);
    testing_support::ForEveryPath(
        [&] {
          make();
          const int dst = RunColorToGrayCommand(true, "Luminanz");
          EXPECT_GT(dst, 1);
          return hashOf({dst, 1});
        },
        c.luminance);
    testing_support::ForEveryPath(
        [&] {
          make();
          // Source and destination are the same slot, so pixels are read from planes that the
          // conversion itself replaces.
          EXPECT_TRUE(ColorToGray(1, 1, false));
          EXPECT_EQ(SlotImage[1].PlaneCount, 1);
          return hashOf({1});
        },
        c.inPlace);
    testing_support::ForEveryPath(
        [&] {
          make();
          EXPECT_TRUE(SplitColourImage());
          return hashOf({2, 3, 4, 1});
        },
        c.split);
    testing_support::ForEveryPath(
        [&] {
          make();
          EXPECT_TRUE(RunCameraProfileCommand());
          // make() cleared the list, so this counts the windows of the present run alone.
          EXPECT_EQ(shown.size(), 1u);
          return hashOf({2, 1});
        },
        c.profile);
  }
}

// The grey conversions keep the image's statistics as they write it: the extremes of the
// slot and of its plane, and the histogram the command shows, are those a fresh count of the
// result gives (values above the float limit lowered, no-data runs, NaN, a huge value), in
// place and into a new image, luma and luminance, RGB and YUV; 1/2/8 workers, plain paths.
TEST_F(ColourCommands, GreyConversionsLeaveTheStatisticsOfAFreshCount) {
  const float nan = std::nanf("");
  for (const int model : {0, 1})
    for (const bool luminance : {false, true})
      for (const bool inPlace : {false, true})
        for (const int workers : {1, 2, 8})
          for (const bool plain : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "model " << model << " luminance " << luminance << " in place "
                                              << inPlace << " workers " << workers << " plain " << plain);
            ResetAllSlots();
            shown.clear();
            SetParallelWorkerCount(workers);
            ForcePlainPaths(plain);
            MakeColourImage(
                1, 173, 71,
                [&](int x, int y, int p) {
                  // A gap in part of one row, a pixel that is NaN in all channels, and a red close
                  // to the largest float: values that must be left out of, or limited in, the
                  // extremes.
                  if (y == 35 && x < 40)
                    return NoData;
                  if (x == 5 && y == 3)
                    return nan;
                  if (x == 9 && y == 60 && p == 1)
                    return 3.4e38f;
                  return static_cast<float>((x * 37 + y * 11 * p) % 5000) - (model == 1 && p > 1 ? 2500.0f : 0.0f);
                },
                model);
            // Stays 1 for the conversion in place. A refused command gives -1, which the check
            // below stops before it is used as an index.
            int dst = 1;
            if (inPlace)
              ASSERT_TRUE(ColorToGray(1, 1, luminance));
            else
              dst = RunColorToGrayCommand(luminance, "Grau");
            ASSERT_GT(dst, 0);
            // Copies, because ComputeHistogram writes the statistics of the same slot anew;
            // references would compare the fresh count with itself.
            const FIT after = SlotImage[static_cast<size_t>(dst)];
            const TDisplaySettings display = DisplaySettings[static_cast<size_t>(dst)];
            ComputeHistogram(dst, false, true);
            const FIT &fresh = SlotImage[static_cast<size_t>(dst)];
            EXPECT_EQ(std::bit_cast<std::uint32_t>(after.MinValue), std::bit_cast<std::uint32_t>(fresh.MinValue));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(after.MaxValue), std::bit_cast<std::uint32_t>(fresh.MaxValue));
            // All three entries are compared although the result has one plane, so values left
            // over from the colour image would show.
            for (int p = 1; p <= 3; ++p) {
              EXPECT_EQ(std::bit_cast<std::uint32_t>(after.PlaneMin[static_cast<size_t>(p)]),
                        std::bit_cast<std::uint32_t>(fresh.PlaneMin[static_cast<size_t>(p)]));
              EXPECT_EQ(std::bit_cast<std::uint32_t>(after.PlaneMax[static_cast<size_t>(p)]),
                        std::bit_cast<std::uint32_t>(fresh.PlaneMax[static_cast<size_t>(p)]));
            }
            // The second comparison is for planes with NaN, where == fails even when the bits
            // agree. It also shows that counting leaves the pixels alone.
            EXPECT_TRUE(after.Planes[1] == fresh.Planes[1] ||
                        std::memcmp(after.Planes[1].data(), fresh.Planes[1].data(),
                                    after.Planes[1].size() * sizeof(float)) == 0);
            // In place ColorToGray was called directly, without the command that prepares the
            // display, so there is no histogram to compare.
            if (!inPlace) {
              EXPECT_EQ(display.Histogram, DisplaySettings[static_cast<size_t>(dst)].Histogram);
              EXPECT_EQ(display.MaxBinCount, DisplaySettings[static_cast<size_t>(dst)].MaxBinCount);
            }
          }
  ForcePlainPaths(false);
  SetParallelWorkerCount(0);
}

} // namespace
} // namespace quenlith
