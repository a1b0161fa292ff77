#include "core/Interpolation.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "processing/EdgeFilters.h"
#include "processing/Enlarge2x.h"
#include "processing/Enlarge2xHiF.h"
#include "processing/GeometryCommands.h"
#include "processing/PatchDistanceKernels.h"
#include "processing/PixelMath.h"
#include "processing/Resize.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/run_program.h"
#include "support/slot_images.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

// A planet-like test picture: a banded disc with a sharp limb and a few spots, plus noise.
float Planet(int x, int y, int p, int w, int h, float scale, unsigned seed) {
  const double cx = 0.47 * w, cy = 0.52 * h, r = 0.38 * std::min(w, h);
  const double dx = x - cx, dy = y - cy;
  const double d = std::sqrt(dx * dx + dy * dy);
  double v = 10.0;
  if (d < r)
    v = 120.0 + 60.0 * std::sin(dy * 0.6 + 0.2 * dx) + 30.0 * std::cos(dx * 0.35) * (p == 2 ? 0.5 : 1.0);
  if (std::abs(x - y / 2 - 5) < 2)
    v += 40.0;
  std::minstd_rand rng(seed + static_cast<unsigned>(y * 7919 + x * 31 + p));
  v += (rng() % 1000) / 1000.0 - 0.5;
  return static_cast<float>(v * scale);
}

class HiFTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    BuildKernelTable();
  }
  void TearDown() override {
    ResetShellHooks();
    ResetAllSlots();
    SetParallelWorkerCount(0);
    AbortRequested = false;
  }
  // The source in slot 1 (minimum and maximum counted), its copy in slot 2.
  static void Source(int w, int h, int planes, const std::function<float(int, int, int)> &f, bool yuv = false) {
    MakeImage(1, w, h, planes, f);
    SlotImage[1].ColorModel = yuv ? 1 : 0;
    UpdateMinMax(1);
    ASSERT_TRUE(CopySlot(1, 2));
  }
  // What a run gives where no detail is transferred and nothing is back-projected: the first
  // pass, its clamp, the last smoothing and the last clamp, on the copy in slot.
  static void SmoothedFirstPass(int mode, int slot) {
    const float minValue = SlotImage[1].MinValue;
    if (mode == HiFModeTri) {
      ASSERT_TRUE(Enlarge2xTri(1, slot));
      {
        InterpolationMethodGuard bicubic(MethodBicubic);
        ASSERT_TRUE(ShiftImage(slot, -0.5, -0.5));
      }
      ApplyCFilter(slot, 0.032, 0.035, -0.075, -0.003);
    } else {
      ASSERT_TRUE(ResizeImage(slot, MethodDSinc, 0, 2.0, 2.0, 0, false, false, false));
      ApplyCFilter(slot, -0.19, -0.035, 0.1, -0.014);
    }
    RegionWholeImage(slot);
    ClampBelow(slot, minValue);
    if (mode == HiFModeTri)
      ApplyCFilter(slot, 0.0, -0.005, -0.0065, -0.0035);
    ClampBelow(slot, minValue);
  }
  static bool NoNaN(int slot) {
    const FIT &img = SlotImage[static_cast<size_t>(slot)];
    for (int p = 1; p <= img.PlaneCount; ++p)
      for (float v : img.Planes[static_cast<size_t>(p)])
        if (!std::isfinite(v))
          return false;
    return true;
  }
};

struct SizeCase {
  int W, H;
};

TEST_F(HiFTest, SmallImagesStaySafe) {
  const SizeCase sizes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {5, 5}, {9, 9}, {10, 10}, {11, 11}, {15, 14}, {16, 16}};
  for (int mode : {HiFModeTri, HiFModeSinc})
    for (int planes : {1, 3})
      for (const SizeCase &c : sizes) {
        SCOPED_TRACE("mode " + std::to_string(mode) + " planes " + std::to_string(planes) + " size " +
                     std::to_string(c.W) + "x" + std::to_string(c.H));
        ResetAllSlots();
        Source(c.W, c.H, planes, [&](int x, int y, int p) { return Planet(x, y, p, c.W, c.H, 1.0f, 1); });
        ASSERT_TRUE(Enlarge2xHiF(1, 2, true, mode, 3));
        EXPECT_EQ(SlotImage[2].Width, 2 * c.W);
        EXPECT_EQ(SlotImage[2].Height, 2 * c.H);
        EXPECT_EQ(SlotImage[2].Planes[1].size(), 4u * c.W * c.H);
        EXPECT_TRUE(NoNaN(2));
        EXPECT_EQ(CountImages(), 2);
      }
}

// Typed strengths below 1 act as 1, above 10 as 10, and the clamped value is remembered.
TEST_F(HiFTest, StrengthIsClampedAndRemembered) {
  struct Case {
    int Typed, Acts;
  };
  const Case cases[] = {{0, 1}, {-5, 1}, {12, 10}};
  for (int mode : {HiFModeTri, HiFModeSinc})
    for (const Case &c : cases) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " typed " + std::to_string(c.Typed));
      ResetAllSlots();
      Source(40, 36, 1, [](int x, int y, int p) { return Planet(x, y, p, 40, 36, 1.0f, 2); });
      ASSERT_TRUE(Enlarge2xHiF(1, 2, true, mode, c.Typed));
      EXPECT_EQ(SharpenStrength, c.Acts);
      const Plane typed = SlotImage[2].Planes[1];
      ASSERT_TRUE(CopySlot(1, 3));
      ASSERT_TRUE(Enlarge2xHiF(1, 3, true, mode, c.Acts));
      EXPECT_EQ(typed, SlotImage[3].Planes[1]);
    }
  // A higher strength restores more detail: the result moves further from the first pass.
  ResetAllSlots();
  Source(40, 36, 1, [](int x, int y, int p) { return Planet(x, y, p, 40, 36, 1.0f, 2); });
  ASSERT_TRUE(CopySlot(1, 3));
  ASSERT_TRUE(Enlarge2xHiF(1, 2, true, HiFModeTri, 1));
  ASSERT_TRUE(Enlarge2xHiF(1, 3, true, HiFModeTri, 10));
  EXPECT_NE(SlotImage[2].Planes[1], SlotImage[3].Planes[1]);
}

// In a flat, noisy region (patch contrast within the flat-test multiple of the noise) the
// detail transfer and the back-projection leave the smoothed first pass as it was. A bright
// corner block gives the image a range, so that the noise estimate is not capped below the
// noise.
TEST_F(HiFTest, FlatNoisyRegionKeepsTheSmoothedFirstPass) {
  const int w = 64, h = 64;
  const auto flat = [](int x, int y, int) {
    if (x < 8 && y < 8)
      return 5000.0f;
    // Pixel-to-pixel noise (a checkerboard with a random part): the noise estimate from
    // neighbour differences is well above the spread of any patch.
    std::minstd_rand rng(static_cast<unsigned>(y * 131 + x * 7 + 3));
    return 100.0f + ((x + y) % 2 ? 0.15f : -0.15f) + static_cast<float>(rng() % 1000) / 20000.0f;
  };
  for (int mode : {HiFModeTri, HiFModeSinc}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    ResetAllSlots();
    Source(w, h, 1, flat);
    ASSERT_TRUE(CopySlot(1, 3));
    ASSERT_TRUE(Enlarge2xHiF(1, 2, true, mode, 3));
    SmoothedFirstPass(mode, 3);
    int compared = 0;
    for (int y = 60; y < 2 * h - 8; ++y)
      for (int x = 60; x < 2 * w - 8; ++x) {
        const size_t i = static_cast<size_t>(y) * 2 * w + static_cast<size_t>(x);
        ASSERT_EQ(SlotImage[2].Planes[1][i], SlotImage[3].Planes[1][i]) << "at " << x << ", " << y;
        ++compared;
      }
    EXPECT_GT(compared, 3000);
  }
}

// Detail comes in where the image has structure: the result differs from the smoothed first
// pass.
TEST_F(HiFTest, StructureGetsDetail) {
  const int w = 48, h = 40;
  for (int mode : {HiFModeTri, HiFModeSinc}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    ResetAllSlots();
    Source(w, h, 1, [&](int x, int y, int p) { return Planet(x, y, p, w, h, 1.0f, 4); });
    ASSERT_TRUE(CopySlot(1, 3));
    ASSERT_TRUE(Enlarge2xHiF(1, 2, true, mode, 5));
    SmoothedFirstPass(mode, 3);
    int changed = 0;
    for (size_t i = 0; i < SlotImage[2].Planes[1].size(); ++i)
      changed += std::fabs(SlotImage[2].Planes[1][i] - SlotImage[3].Planes[1][i]) > 0.5f;
    EXPECT_GT(changed, 500);
  }
}

// After a complete run no valid value of the result lies below the source minimum, in grey,
// RGB and YUV, for 8-bit and 16-bit ranges.
TEST_F(HiFTest, NothingBelowTheSourceMinimum) {
  struct Case {
    const char *Name;
    int Planes;
    bool Yuv;
    float Scale;
  };
  const Case cases[] = {{"grey", 1, false, 1.0f},
                        {"grey 16 bit", 1, false, 250.0f},
                        {"rgb", 3, false, 1.0f},
                        {"rgb 16 bit", 3, false, 250.0f},
                        {"yuv", 3, true, 1.0f}};
  for (int mode : {HiFModeTri, HiFModeSinc})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.Name) + " mode " + std::to_string(mode));
      ResetAllSlots();
      const int w = 50, h = 44;
      Source(
          w, h, c.Planes,
          [&](int x, int y, int p) {
            // A sharp, dark-edged disc: the sharpening rings below the background there.
            float v = Planet(x, y, p, w, h, c.Scale, 9);
            if (c.Yuv && p > 1)
              v = (v - 60.0f * c.Scale) * 0.3f;
            return v;
          },
          c.Yuv);
      const float minValue = SlotImage[1].MinValue;
      ASSERT_TRUE(Enlarge2xHiF(1, 2, true, mode, 10));
      EXPECT_TRUE(NoNaN(2));
      for (int p = 1; p <= c.Planes; ++p)
        for (float v : SlotImage[2].Planes[static_cast<size_t>(p)])
          if (IsValid(v)) {
            ASSERT_GE(v, minValue) << "plane " << p;
          }
    }
}

// The colour update is the grey update carried by the luminance: an RGB image whose three
// channels are equal gives the grey result in every channel, and so does the Y plane of a
// YUV image (whose U and V here repeat Y, so that the range, the clamp and the noise of the
// triangulation, which reads plane 2, are the grey image's).
TEST_F(HiFTest, ColourUpdateFollowsTheGreyOne) {
  const int w = 46, h = 42;
  const auto grey = [&](int x, int y, int) { return Planet(x, y, 1, w, h, 1.0f, 5); };
  for (int mode : {HiFModeTri, HiFModeSinc}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    ResetAllSlots();
    Source(w, h, 1, grey);
    ASSERT_TRUE(Enlarge2xHiF(1, 2, true, mode, 6));
    const Plane expected = SlotImage[2].Planes[1];
    for (bool yuv : {false, true}) {
      SCOPED_TRACE(yuv ? "yuv" : "rgb");
      ResetAllSlots();
      Source(w, h, 3, grey, yuv);
      ASSERT_TRUE(Enlarge2xHiF(1, 2, true, mode, 6));
      for (int p = 1; p <= (yuv ? 1 : 3); ++p) {
        const Plane &got = SlotImage[2].Planes[static_cast<size_t>(p)];
        for (size_t i = 0; i < got.size(); ++i)
          ASSERT_NEAR(got[i], expected[i], 0.02f) << "plane " << p << " index " << i;
      }
    }
  }
}

// Esc in any phase: the run reports false, no further slot was taken, and the destination's
// record is whole (the caller frees it).
TEST_F(HiFTest, EscInEveryPhaseEndsTheRun) {
  const int w = 40, h = 36;
  for (int mode : {HiFModeTri, HiFModeSinc}) {
    for (int planes : {1, 3}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " planes " + std::to_string(planes));
      ResetAllSlots();
      Source(w, h, planes, [&](int x, int y, int p) { return Planet(x, y, p, w, h, 1.0f, 6); });
      int pumps = 0;
      Hooks().processPendingEvents = [&] { ++pumps; };
      ASSERT_TRUE(Enlarge2xHiF(1, 2, true, mode, 3));
      const int total = pumps;
      ASSERT_GT(total, 10);
      for (int stopAt : {1, 2, total / 3, total / 2, 2 * total / 3, total - 1}) {
        SCOPED_TRACE("stop at pump " + std::to_string(stopAt));
        ResetAllSlots();
        Source(w, h, planes, [&](int x, int y, int p) { return Planet(x, y, p, w, h, 1.0f, 6); });
        pumps = 0;
        Hooks().processPendingEvents = [&] {
          if (++pumps == stopAt)
            AbortRequested = true;
        };
        EXPECT_FALSE(Enlarge2xHiF(1, 2, true, mode, 3));
        EXPECT_EQ(CountImages(), 2);
        const FIT &dst = SlotImage[2];
        EXPECT_EQ(dst.PlaneCount, planes);
        for (int p = 1; p <= planes; ++p)
          EXPECT_EQ(dst.Planes[static_cast<size_t>(p)].size(),
                    static_cast<size_t>(dst.Width) * static_cast<size_t>(dst.Height));
        AbortRequested = false;
      }
    }
  }
}

TEST_F(HiFTest, SameBitsOnAnyNumberOfThreads) {
  const int w = 52, h = 46;
  for (int mode : {HiFModeTri, HiFModeSinc}) {
    std::vector<Plane> first;
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " threads " + std::to_string(threads));
      SetParallelWorkerCount(threads);
      ResetAllSlots();
      Source(w, h, 3, [&](int x, int y, int p) { return Planet(x, y, p, w, h, 1.0f, 7); });
      ASSERT_TRUE(Enlarge2xHiF(1, 2, true, mode, 4));
      if (first.empty()) {
        for (int p = 1; p <= 3; ++p)
          first.push_back(SlotImage[2].Planes[static_cast<size_t>(p)]);
      } else {
        for (int p = 1; p <= 3; ++p)
          EXPECT_EQ(first[static_cast<size_t>(p - 1)], SlotImage[2].Planes[static_cast<size_t>(p)]);
      }
    }
  }
}

// No-data pixels take no part and never turn into numbers that are not finite.
TEST_F(HiFTest, NoDataHoleStaysSafe) {
  const int w = 48, h = 40;
  for (int mode : {HiFModeTri, HiFModeSinc}) {
    ResetAllSlots();
    Source(w, h, 1, [&](int x, int y, int p) {
      return (x > 20 && x < 26 && y > 15 && y < 22) || x == 0 ? NoData : Planet(x, y, p, w, h, 1.0f, 8);
    });
    const float minValue = SlotImage[1].MinValue;
    ASSERT_TRUE(Enlarge2xHiF(1, 2, true, mode, 5));
    EXPECT_TRUE(NoNaN(2));
    for (float v : SlotImage[2].Planes[1])
      if (IsValid(v)) {
        ASSERT_GE(v, minValue);
      }
  }
}

TEST_F(HiFTest, DirectionMapVote) {
  // 6 x 6 map: everything direction 2 with confidence 1, one element direction 5 with
  // confidence 31 in the middle; the scan covers indices 14 .. 20.
  std::vector<std::uint8_t> map(36, 2 + 8 * 1);
  map[15] = 5 + 8 * 31;
  SmoothDirectionMap(map.data(), 6, 6);
  // Every scanned element that sees the strong vote takes direction 5, keeping its confidence.
  for (int i : {14, 16, 20})
    EXPECT_EQ(map[static_cast<size_t>(i)], 5 + 8 * 1) << i;
  EXPECT_EQ(map[15], 5 + 8 * 31);
  // Outside the scan nothing changes.
  EXPECT_EQ(map[8], 2 + 8 * 1);
  EXPECT_EQ(map[22], 2 + 8 * 1);
  // All confidences 0: no vote, directions stay.
  std::vector<std::uint8_t> quiet(36, 3);
  SmoothDirectionMap(quiet.data(), 6, 6);
  EXPECT_EQ(quiet, std::vector<std::uint8_t>(36, 3));
}

TEST_F(HiFTest, PatchWeightsCentre) {
  BuildPatchWeights(HiFModeSinc);
  EXPECT_FLOAT_EQ(PatchWeights[2][2], 1.0f);
  EXPECT_FLOAT_EQ(PatchWeights[2][3], static_cast<float>(std::exp(-1.0 / (2.9 * 2.9))));
  BuildPatchWeights(HiFModeTri);
  // The tri variant centres the weights a quarter pixel down and right.
  EXPECT_FLOAT_EQ(PatchWeights[2][2], static_cast<float>(std::exp(-0.125 / (2.9 * 2.9))));
  EXPECT_FLOAT_EQ(PatchWeights[3][3], static_cast<float>(std::exp(-1.125 / (2.9 * 2.9))));
}

// The half-band low pass keeps flat lines flat and reads only valid samples.
TEST_F(HiFTest, HalfBandLowPassKeepsFlatAndSkipsNoData) {
  const int w = 40, h = 3;
  std::vector<float> in(static_cast<size_t>(w) * h, 7.0f), out(in.size());
  in[static_cast<size_t>(w) + 20] = NoData;
  HalfBandLowPass(in.data(), w, h, out.data());
  for (size_t i = 0; i < out.size(); ++i)
    if (i != static_cast<size_t>(w) + 20) {
      EXPECT_NEAR(out[i], 7.0f, 1e-4f) << i;
    }
}

// Photos halved with INTER_AREA and enlarged back: PSNR and SSIM (scikit-image) of both
// modes beside OpenCV's bicubic and Lanczos enlargements.
TEST_F(HiFTest, QualityAgainstOpenCvOnPhotos) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("hif_quality_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string script = std::string(QUENLITH_TEST_SCRIPTS) + "/hif_quality.py";
  ASSERT_EQ(testing_support::RunProgram({"/usr/bin/python3", script, "prepare", dir.string()}), 0);
  std::ifstream list(dir / "list.txt");
  std::string name;
  int w = 0, h = 0, photos = 0;
  std::ostringstream report;
  while (list >> name >> w >> h) {
    ++photos;
    cv::Mat full(h, w, CV_32F);
    std::ifstream(dir / (name + ".f32"), std::ios::binary)
        .read(reinterpret_cast<char *>(full.data), static_cast<std::streamsize>(4LL * w * h));
    cv::Mat half, cubic, lanczos;
    cv::resize(full, half, cv::Size(w / 2, h / 2), 0, 0, cv::INTER_AREA);
    cv::resize(half, cubic, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
    cv::resize(half, lanczos, cv::Size(w, h), 0, 0, cv::INTER_LANCZOS4);
    const auto write = [&](const std::string &method, const float *data) {
      std::ofstream(dir / (name + "." + method + ".f32"), std::ios::binary)
          .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(4LL * w * h));
    };
    write("cubic", cubic.ptr<float>());
    write("lanczos4", lanczos.ptr<float>());
    for (int mode : {HiFModeTri, HiFModeSinc}) {
      ResetAllSlots();
      Source(w / 2, h / 2, 1, [&](int x, int y, int) { return half.at<float>(y, x); });
      ASSERT_TRUE(Enlarge2xHiF(1, 2, true, mode, 3));
      write(mode == HiFModeTri ? "hif_tri" : "hif_sinc", SlotImage[2].Planes[1].data());
    }
    const fs::path scores = dir / (name + ".scores");
    ASSERT_EQ(testing_support::RunProgram(
                  {"/usr/bin/python3", script, "score", dir.string(), name, "cubic", "lanczos4", "hif_tri", "hif_sinc"},
                  scores.string()),
              0);
    std::ifstream in(scores);
    std::map<std::string, double> psnr;
    std::string n, m;
    double p = 0, s = 0;
    while (in >> n >> m >> p >> s) {
      report << n << " " << m << " PSNR " << p << " SSIM " << s << "\n";
      psnr[m] = p;
    }
    ASSERT_EQ(psnr.size(), 4u);
    // Far below the bicubic floor would mean a broken enlargement, not a matter of taste.
    EXPECT_GT(psnr["hif_tri"], psnr["cubic"] - 3.0) << name;
    EXPECT_GT(psnr["hif_sinc"], psnr["cubic"] - 3.0) << name;
  }
  EXPECT_EQ(photos, 4);
  std::printf("%s", report.str().c_str());
  fs::remove_all(dir);
}

} // namespace

// The two twins of the patch distances give the same bits, with no data, NaN and infinity
// among the candidate values, for every count of candidates (pairs, quads and the rest).
TEST_F(HiFTest, PatchDistanceTwinsAgree) {
  constexpr int S = PatchDistancePositions;
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  const float specials[] = {NoData, std::nanf(""), std::numeric_limits<float>::infinity(), -1e9f, -0.0f};
  for (int count : {0, 1, 2, 3, 4, 5, 7, 8, 37})
    for (int positions : {0, 1, 13, 30}) {
      SCOPED_TRACE(::testing::Message() << count << " candidates, " << positions << " positions");
      std::vector<double> a(S), weight(S), mean(37), gain(37), plain(37, -1.0), sse(37, -2.0);
      std::vector<float> q(37 * S);
      for (int k = 0; k < S; ++k) {
        a[k] = u(rng);
        weight[k] = 0.2 + 0.03 * k;
      }
      for (int c = 0; c < 37; ++c) {
        mean[c] = 500.0 + 10.0 * u(rng);
        gain[c] = 0.01 * (4.0 + u(rng));
        for (int k = 0; k < S; ++k)
          q[static_cast<std::size_t>(c * S + k)] =
              rng() % 9 == 0 ? specials[rng() % std::size(specials)] : static_cast<float>(500.0 + 100.0 * u(rng));
      }
      PatchDistancesPlain(a.data(), weight.data(), positions, q.data(), mean.data(), gain.data(), count, plain.data());
      PatchDistancesSse(a.data(), weight.data(), positions, q.data(), mean.data(), gain.data(), count, sse.data());
      for (int c = 0; c < count; ++c)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(plain[c]), std::bit_cast<std::uint64_t>(sse[c])) << "candidate " << c;
      // A no-data or NaN value takes no part: its distance is the sum over the rest.
      for (int c = 0; c < count; ++c) {
        double expect = 0.0;
        for (int k = 0; k < positions; ++k) {
          const float v = q[static_cast<std::size_t>(c * S + k)];
          if (!(v > -1e9f))
            continue;
          const double diff = a[k] - (v - mean[c]) * gain[c];
          expect += weight[k] * diff * diff;
        }
        EXPECT_EQ(std::bit_cast<std::uint64_t>(expect), std::bit_cast<std::uint64_t>(plain[c])) << "candidate " << c;
      }
    }
}
