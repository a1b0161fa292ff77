// Colour images from grey ones: three grey star images shifted by known amounts come out
// aligned; the display-scaled composition takes each channel through its own display curve
// (other sizes give no-data beyond, one image twice gives equal planes); and both L+RGB
// formulas against a numpy script of them.
#include "core/DisplaySettings.h"
#include "core/Interpolation.h"
#include "core/NoData.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "display/ApplyStretch.h"
#include "measure/ColorConversion.h"
#include "stacking/RgbComposition.h"
#include "support/run_program.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

// Slots, the shift method and the interpolation method are process-wide state, so each test starts
// from empty slots and hands the shift method back afterwards.
class RgbCompositionTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override {
    ShiftMethodChoice = savedMethod_;
    ResetAllSlots();
  }
  // The initializer runs when the fixture object is built, before SetUp and the test body, so it
  // holds the value from before a test changes it.
  int savedMethod_ = ShiftMethodChoice;
  InterpolationMethodGuard method_;
};

// Two Gaussian stars (sigma 1.6) at (30, 25) and (70, 55) moved by (dx, dy), over 50.
void StarImage(int slot, double dx, double dy) {
  MakeImage(slot, 100, 80, 1, [=](int x, int y, int) {
    double v = 50;
    for (const auto &[cx, cy] : {std::pair{30.0, 25.0}, std::pair{70.0, 55.0}}) {
      // Positive dx and dy move both stars right and down. With no shift, the first star peaks at
      // about 1050 on pixel (30, 25).
      const double ex = x - cx - dx, ey = y - cy - dy;
      v += 1000 * std::exp(-(ex * ex + ey * ey) / (2 * 1.6 * 1.6));
    }
    return static_cast<float>(v);
  });
  SlotHasWindow[static_cast<size_t>(slot)] = true;
  TSlotMarks &m = SlotMarks[static_cast<size_t>(slot)];
  m = TSlotMarks{};
  // The mark encloses only the first star and moves with it by the shift cut to whole pixels. For
  // (2.4, -1.3) the corners 20, 15, 40, 35 become 22, 13, 42, 33, so the fraction of the shift can
  // only come from the image data.
  m.Shape1Visible = true;
  m.Shape1 = {static_cast<int>(20 + dx), static_cast<int>(15 + dy), static_cast<int>(40 + dx),
              static_cast<int>(35 + dy)};
}

// The brightness centroid above the background around (cx, cy).
std::pair<double, double> Centroid(int slot, int plane, double cx, double cy) {
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  double sx = 0, sy = 0, s = 0;
  // The window is 13 x 13 pixels and is not clipped, so the centre must lie at least 6 pixels
  // inside the image.
  for (int y = static_cast<int>(cy) - 6; y <= static_cast<int>(cy) + 6; ++y)
    for (int x = static_cast<int>(cx) - 6; x <= static_cast<int>(cx) + 6; ++x) {
      const double v = img.Planes[static_cast<size_t>(plane)][static_cast<size_t>(y * img.Width + x)] - 50.0;
      // Weak and negative remainders are left out so that resampling ripples do not pull the
      // centroid. A star of height 1000 and sigma 1.6 falls to 5 about 5.2 pixels out, which still
      // fits the window. If no pixel passes, s stays 0 and the result is NaN, which fails
      // EXPECT_NEAR.
      if (v > 5) {
        sx += v * x;
        sy += v * y;
        s += v;
      }
    }
  return {sx / s, sy / s};
}

} // namespace

TEST_F(RgbCompositionTest, ThreeShiftedGreyChannelsComeOutAligned) {
  ShiftMethodChoice = 0;
  SetInterpolationMethod(MethodBicubic);
  StarImage(1, 2.4, -1.3); // red
  StarImage(2, 0, 0);      // green: the reference
  StarImage(3, -3.6, 2.2); // blue
  ASSERT_TRUE(ComposeAlignedChannels(1, 2, 3, 4, false, "/x/RGB_neu.fit"));
  const FIT &rgb = SlotImage[4];
  EXPECT_TRUE(rgb.IsColor);
  EXPECT_EQ(rgb.PlaneCount, 3);
  EXPECT_EQ(rgb.ColorModel, 0);
  // Exact equality: the reference channel has to come through without any resampling, which is why
  // the centroid loop below needs only planes 1 and 3.
  EXPECT_EQ(rgb.Planes[2], SlotImage[2].Planes[1]);
  for (const auto &[cx, cy] : {std::pair{30.0, 25.0}, std::pair{70.0, 55.0}})
    for (int p : {1, 3}) {
      const auto [x, y] = Centroid(4, p, cx, cy);
      // The expected place is the star's position in the unshifted green image. A shift rounded to
      // whole pixels would leave 0.4 of red's 2.4 and fail the 0.1 tolerance.
      EXPECT_NEAR(x, cx, 0.1) << "plane " << p;
      EXPECT_NEAR(y, cy, 0.1) << "plane " << p;
    }
  // The same three inputs are composed again with the flag set, and the result must carry colour
  // model 1 instead of 0.
  ASSERT_TRUE(ComposeAlignedChannels(1, 2, 3, 5, true, "/x/YUV_neu.fit"));
  EXPECT_EQ(SlotImage[5].ColorModel, 1);
}

TEST_F(RgbCompositionTest, DisplayScaledChannelsFollowTheirCurvesAndSizes) {
  MakeImage(1, 12, 8, 1, [](int x, int y, int) { return static_cast<float>(x * 10 + y); });
  MakeImage(2, 10, 6, 1, [](int x, int y, int) { return static_cast<float>(100 - x - y); });
  for (int s : {1, 2}) {
    SlotUsed[static_cast<size_t>(s)] = true;
    // Black 0 and White 120 enclose the data of both images: slot 1 runs from 0 to 117, slot 2
    // from 86 to 100.
    DisplaySettings[static_cast<size_t>(s)].Channels[0].Black = 0;
    DisplaySettings[static_cast<size_t>(s)].Channels[0].White = 120;
  }
  // Green and blue from the same image: equal planes; blue of another size: no-data beyond.
  ASSERT_TRUE(ComposeDisplayScaled(1, 1, 2, 3, "/x/RGB_neu.fit"));
  const FIT &rgb = SlotImage[3];
  EXPECT_TRUE(rgb.IsColor);
  EXPECT_EQ(rgb.Width, 12);
  // Planes 1 and 2 are both taken from slot 1, plane 3 from slot 2.
  EXPECT_EQ(rgb.Planes[1], rgb.Planes[2]);
  // The expected values come from applying the display curve to a copy, because that call changes
  // the slot's own data.
  ASSERT_TRUE(CopySlot(1, 4));
  ASSERT_TRUE(ApplyDisplayCurveToData(4, 65535));
  EXPECT_EQ(rgb.Planes[1], SlotImage[4].Planes[1]);
  ASSERT_TRUE(CopySlot(2, 5));
  ASSERT_TRUE(ApplyDisplayCurveToData(5, 65535));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x) {
      // The two planes have different row lengths: the result is indexed with 12 pixels per row,
      // the source with 10. Of the 96 result pixels, 60 have a source pixel and 36 must be
      // no-data.
      const float v = rgb.Planes[3][static_cast<size_t>(y * 12 + x)];
      if (x < 10 && y < 6)
        EXPECT_EQ(v, SlotImage[5].Planes[1][static_cast<size_t>(y * 10 + x)]);
      else
        EXPECT_EQ(v, NoData);
    }
  EXPECT_EQ(CountImages(), 5); // the scratch slot is gone
}

namespace {

// Both L+RGB formulas from the grey weights 0.299/0.587/0.114; the noise terms and the
// colour planes' 0.1 % quantiles come in as arguments.
const char *LrgbReference = R"(
import sys, numpy as np
path, w, h, scaled = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == '1'
sY, sL, qR, qG, qB, qL = map(float, sys.argv[5:11])
a = np.fromfile(path, dtype=np.float32).reshape(4, h * w)
L, R = a[0].astype(np.float64), a[1:4].copy()
# The grey plane is stored as float32, as the image planes are.
Y = ((0.299 * R[0].astype(np.float64) + 0.587 * R[1] + 0.114 * R[2]) / (0.299 + 0.587 + 0.114)).astype(np.float32)
if scaled:
    sigY = 2 * sY
    t = max(1.5 * sigY, 0.001)
    bC = min(qR, qG, qB) - t
    Y = (Y - np.float32(bC)).astype(np.float64)
    R = (R - np.float32(bC)).astype(np.float64)
    bL = qL + sL
    floor = bL - 3 * sL
    m = (Y > t) & (L > bL)
    k = max((L[m] - bL).sum() / Y[m].sum() if Y[m].sum() != 0 else 1.0, 1e-10)
    out = np.repeat(L[None, :], 3, axis=0)
    y = Y[m]
    wgt = 1.1 * y / (y + sigY)
    r = (L[m] - bL) / (y * k)
    wgt = wgt / ((0.3333333333333 * r) ** 2 + 0.8888888888888)
    f = (L[m] - bL) / y
    for c in range(3):
        v = y + (R[c][m] - y) * wgt
        o = np.where(v > 0, f * v + bL, bL)
        out[c][m] = np.maximum(o, floor)
else:
    Y = Y.astype(np.float64)
    R = R.astype(np.float64)
    t = max(0.5 * sY, 0.003)
    m = (Y > t) & (L > 0)
    k = max(3 * L[m].sum() / Y[m].sum() if Y[m].sum() != 0 else 1.0, 1e-10)
    out = np.repeat(L[None, :], 3, axis=0)
    y = Y[m]
    f = L[m] / y
    wgt = 1 / ((f / k) ** 2 + 0.888888888)
    for c in range(3):
        v = y + (R[c][m] - y) * wgt
        out[c][m] = np.where(v > 0, f * v, 0)
out.astype(np.float32).tofile(path + '.out')
)";

} // namespace

// The inputs and their statistics are taken first, then the script computes its planes from the
// raw file, and only then does CombineLrgb overwrite slot 2 with its result. Measuring or writing
// the file after that call would feed the script the output instead of the input.
TEST_F(RgbCompositionTest, BothLrgbFormulasMatchNumpy) {
  const int w = 48, h = 32;
  const auto lum = [](int x, int y) {
    // The first four columns are lowered by 300, so some luminance values there are negative (-100
    // at x = 0, y = 0) and reach the branch where a pixel is not coloured.
    return 200.0f + 30.0f * static_cast<float>((x * 5 + y * 3) % 17) + (x < 4 ? -300.0f : 0.0f);
  };
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("lrgb" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (bool scaled : {true, false}) {
    SCOPED_TRACE(scaled ? "scaled" : "not scaled");
    // The previous pass left its result in slot 2, so both images are built anew.
    ResetAllSlots();
    MakeImage(1, w, h, 1, [&](int x, int y, int) { return lum(x, y); });
    MakeImage(2, w, h, 3, [&](int x, int y, int p) {
      const float base = 40.0f + 2.0f * static_cast<float>((x * 7 + y * 11 + p * 3) % 29);
      // The three top rows are almost black in every plane. Their grey value of 0.001 is under the
      // unscaled formula's lowest threshold of 0.003, so these pixels take the luminance value
      // unchanged.
      return y < 3 ? 0.001f : base * (p == 1 ? 1.3f : (p == 2 ? 1.0f : 0.7f));
    });
    ASSERT_TRUE(ColorToGray(2, 3, false));
    const double sY = PlaneNoise(3, 1), sL = PlaneNoise(1, 1);
    // The grey image serves only the noise measurement. Left in place, it would spoil the image
    // count at the end of the pass.
    FreeSlot(3);
    double q[4];
    for (int p = 1; p <= 3; ++p) {
      TQuantileLevels levels;
      RegionQuantiles(2, p, 0, w - 1, 0, h - 1, 0.1f, 0.1f, levels);
      // q holds red, green, blue and then luminance, the order in which the script unpacks its
      // arguments.
      q[p - 1] = levels.LowLevel;
    }
    TQuantileLevels levels;
    RegionQuantiles(1, 1, 0, w - 1, 0, h - 1, 0.1f, 0.1f, levels);
    q[3] = levels.LowLevel;
    const std::string path = (dir / "in.raw").string();
    {
      // The inner block closes the stream, so the file is complete before the script opens it. The
      // luminance plane goes first, then the three colour planes, as the script's reshape to four
      // rows expects.
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char *>(SlotImage[1].Planes[1].data()), w * h * 4);
      for (int p = 1; p <= 3; ++p)
        out.write(reinterpret_cast<const char *>(SlotImage[2].Planes[static_cast<size_t>(p)].data()), w * h * 4);
    }
    std::vector<std::string> args = {
        "/usr/bin/python3", "-c", LrgbReference, path, std::to_string(w), std::to_string(h), scaled ? "1" : "0"};
    for (double v : {sY, sL, q[0], q[1], q[2], q[3]}) {
      char text[64];
      // Seventeen significant digits bring a double back exactly, so the script works with the
      // same statistics as this test.
      std::snprintf(text, sizeof text, "%.17g", v);
      args.emplace_back(text);
    }
    ASSERT_EQ(testing_support::RunProgram(args), 0);
    std::vector<float> expected(static_cast<size_t>(3 * w * h));
    std::ifstream in(path + ".out", std::ios::binary);
    in.read(reinterpret_cast<char *>(expected.data()), static_cast<std::streamsize>(expected.size() * 4));
    // A result file that is too short sets the stream's fail bit and stops the test here, before
    // unread zeros could be compared.
    ASSERT_TRUE(in);
    ASSERT_TRUE(CombineLrgb(1, 2, scaled));
    int greyCopies = 0;
    for (int p = 1; p <= 3; ++p)
      for (int i = 0; i < w * h; ++i) {
        const float got = SlotImage[2].Planes[static_cast<size_t>(p)][static_cast<size_t>(i)];
        const float want = expected[static_cast<size_t>((p - 1) * w * h + i)];
        // The tolerance is relative above magnitude 1 and absolute below it: 0.005 for a value of
        // 500, 0.00001 for a value of 0.2.
        ASSERT_NEAR(got, want, 1e-5 * std::max(1.0f, std::fabs(want))) << "plane " << p << " pixel " << i;
        // Counted on plane 1 only, so each pixel adds at most one; three dark rows of 48 pixels
        // give the 144 required below.
        greyCopies += p == 1 && got == SlotImage[1].Planes[1][static_cast<size_t>(i)];
      }
    EXPECT_GE(greyCopies, 3 * w); // the dark rows became grey copies of L
    EXPECT_EQ(CountImages(), 2);  // the luminance slot is gone
  }
  std::filesystem::remove_all(dir);
}

TEST_F(RgbCompositionTest, OddInputsEndWithoutFault) {
  MakeImage(1, 1, 1, 1, [](int, int, int) { return 3.0f; });
  MakeImage(2, 7, 5, 3, [](int, int, int) { return NoData; });
  MakeImage(3, 12, 9, 1, [](int x, int, int) { return static_cast<float>(x); });
  // L of another size than the colour copy, and a colour image without data.
  EXPECT_TRUE(CombineLrgb(1, 2, true));
  EXPECT_TRUE(CombineLrgb(3, 2, false));
  // The two refusals differ: here the luminance slot and the result slot are the same, in the next
  // call the result slot holds a single-plane image.
  EXPECT_FALSE(CombineLrgb(2, 2, true)); // L is the result itself
  EXPECT_FALSE(CombineLrgb(1, 3, true)); // the result is no colour image
  // Channels of three sizes: the middle image's geometry, no-data where nothing maps.
  ASSERT_TRUE(ComposeAlignedChannels(1, 3, 2, 4, false, "x.fit"));
  // Slot 3 is passed as the middle channel, so the result is 12 x 9 although the first channel has
  // a single pixel.
  EXPECT_EQ(SlotImage[4].Width, 12);
  EXPECT_EQ(SlotImage[4].Planes[1].size(), 12u * 9u);
  EXPECT_EQ(SlotImage[4].Planes[3].size(), 12u * 9u);
  // Three inputs and one result: neither the successful nor the refused calls may leave a working
  // slot occupied.
  EXPECT_EQ(CountImages(), 4);
}
