/*
 * Checks the pixel operations in three ways: against numpy run as a separate program, by comparing
 * the plain and the SSE row kernels bit for bit, and against stored hashes of whole results.
 * Smaller tests with hand-worked values cover regions, layer choice, YUV planes and the PSF test
 * image. The operations change a slot's image in place and read global state: the region, the
 * display settings, the forced-path switch and the worker count. A test therefore builds its
 * image, sets region and settings, and only then calls the operation; the fixture puts the global
 * state back afterwards.
 */
#include "processing/PixelMath.h"

#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "support/plane_hash.h"
#include "support/run_program.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

namespace quenlith {
namespace {

using testing_support::MakeImage;
using testing_support::SlotPixelHash;

// numpy's answer for one operation on a row of float32 values: valid pixels (above -1e9)
// take the formula, the others keep their value. Rounding is numpy's round (half to even).
const char *NumpyReference = R"(
import sys, numpy as np
op, a, src, dst = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
v = np.fromfile(src, dtype=np.float32)
valid = v > np.float32(-1e9)
d = v.astype(np.float64)
with np.errstate(all='ignore'):
    if op == 'add': r = v + np.float32(a)
    elif op == 'mul':
        f = -1e8 if np.isnan(a) else min(max(a, -1e8), 1e8)
        r = (d * f).astype(np.float32)
    elif op == 'below': r = np.where(v < np.float32(a), np.float32(a), v)
    elif op == 'above': r = np.where(v > np.float32(a), np.float32(a), v)
    elif op == 'reflect': r = (a - d).astype(np.float32)
    elif op == 'sqrt': r = np.where(v > 0, np.sqrt(np.maximum(v, 0)), np.float32(0))
    elif op == 'square': r = v * v
    elif op == 'round': r = np.round(v)
    elif op == 'zero': r = np.where(v >= 0, np.maximum(v - np.float32(a), 0), np.minimum(v + np.float32(a), 0))
    elif op == 'log':
        lo, hi = float(v[valid].min()), float(v[valid].max())
        R = hi - lo
        s = R / np.log10(R + 1) if R > 0 else np.log(10)
        r = (np.log10(d - lo + 1) * s).astype(np.float32)
np.where(valid, r, v).astype(np.float32).tofile(dst)
)";

// One row of the numpy comparison. NumpyOp picks the branch in the Python script and also the
// branch in Run, so a new operation has to be added to both. Parameter reaches Python as text with
// six decimals, so a value with more digits than that would differ between the two sides.
struct Case {
  const char *Name;
  const char *NumpyOp;
  double Parameter;
  bool Flat; // a plane of one value instead of the mixed row
};

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// The script clamps a factor to -1e8 .. 1e8 and turns NaN into -1e8, which is what the three odd
// multiply rows expect: NaN gives -1e8, infinity 1e8, and -1e12 gives -1e8. For "zero" with 1.0,
// -2.5 becomes -1.5 and 0.4 stops at 0 instead of crossing to -0.6.
constexpr Case Cases[] = {
    {"add", "add", 10.0, false},
    {"add_negative_fraction", "add", -0.3, false},
    {"multiply", "mul", 1.7, false},
    {"multiply_negative", "mul", -2.25, false},
    {"multiply_nan_factor_counts_as_minus_1e8", "mul", NaN, false},
    {"divide_by_zero_multiplies_by_1e8", "mul", Inf, false},
    {"multiply_huge_factor_clamped", "mul", -1e12, false},
    {"clamp_below", "below", 1.0, false},
    {"clamp_above", "above", 32767.0, false},
    {"clamp_above_negative", "above", -2.0, false},
    {"invert", "reflect", 1000.0, false},
    {"square_root", "sqrt", 0.0, false},
    {"square", "square", 0.0, false},
    {"round_half_to_even", "round", 0.0, false},
    {"move_towards_zero", "zero", 1.0, false},
    {"logarithm", "log", 0.0, false},
    {"logarithm_of_flat_plane_is_0_not_nan", "log", 0.0, true},
};

// Values that hit the edges: halves, signed zeros, the no-data limit, NaN, infinities,
// denormals, magnitudes beyond 2^23, then a spread of ordinary values.
std::vector<float> TestRow(int count) {
  // 24 edge values. -1e9f sits exactly on the limit and is not valid, because the test is a strict
  // "greater than", while -9.9e8f just passes it. For rounding, 2.5 goes to 2 and 3.5 to 4.
  std::vector<float> v = {0.0f,   -0.0f, 2.5f,  -2.5f,  3.5f,     0.4f,   -0.4f,         5.0f,
                          -5.0f,  -4.0f, 1e30f, -1e9f,  -9.9e8f,  NoData, std::nanf(""), 8388609.0f,
                          1e-40f, 0.5f,  -1.5f, 1000.f, 32768.5f, 9.0f,   -3.0f,         12345.678f};
  // The remaining values lie between -500 and about 6904. For i = 24: 190056 % 20011 = 9957, times
  // 0.37 less 500 gives about 3184.
  for (int i = static_cast<int>(v.size()); i < count; ++i)
    v.push_back(static_cast<float>((i * 7919) % 20011) * 0.37f - 500.0f);
  // Cuts the list when fewer values are asked for than it holds; otherwise the size is already
  // right.
  v.resize(static_cast<size_t>(count));
  return v;
}

// Stricter than ==, since 0.0 and -0.0 count as different. NaNs match whatever their payload,
// because two ways of computing a NaN may leave different bits in it.
bool SameBits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

// The slots, path switch and worker count are global, so each test starts from empty slots.
// TearDown also runs after a failed ASSERT, which keeps a forced path or worker count from leaking
// into the next test.
class PixelMath : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override {
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    ResetAllSlots();
  }
  // Runs one case on the whole image of a slot and hands back the operation's own success flag.
  // The multiply factor stays a double, as in the script, while the other parameters are narrowed
  // to float first. An unknown operation name gives false, so the caller's assertion fails instead
  // of comparing an untouched image.
  static bool Run(const Case &c, int slot) {
    const std::string op = c.NumpyOp;
    const float p = static_cast<float>(c.Parameter);
    RegionWholeImage(slot);
    if (op == "add")
      return AddValueInRect(slot, p, p, p);
    if (op == "mul")
      return MultiplyValueInRect(slot, c.Parameter, c.Parameter, c.Parameter);
    if (op == "below")
      return ClampBelow(slot, p);
    if (op == "above")
      return ClampAbove(slot, p);
    // Inverting takes no parameter: it reflects about Black + White. 100 + 900 gives the 1000 that
    // the "invert" case passes to the script, so these numbers must change together.
    if (op == "reflect") {
      DisplaySettings[static_cast<size_t>(slot)].Channels[0].Black = 100.0f;
      DisplaySettings[static_cast<size_t>(slot)].Channels[0].White = 900.0f;
      return InvertImage(slot);
    }
    if (op == "sqrt")
      return SquareRootImage(slot);
    if (op == "square")
      return SquareImage(slot);
    if (op == "round")
      return RoundImage(slot);
    if (op == "zero")
      return MoveTowardsZero(slot, p);
    return op == "log" && LogarithmImage(slot);
  }
};

// For each case, numpy computes the expected row once, then the operation runs on the plain path
// and on the default one, and both must equal numpy bit for bit. The files hold raw float32 values
// in row order, the layout that np.fromfile and tofile use.
TEST_F(PixelMath, MatchesNumpyOnEveryCaseAndPath) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pixmath" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const int w = 37, h = 5;
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.Name);
    // A new row for each case, because the logarithm case rewrites its copy. There, valid values
    // of magnitude 1e6 or more, such as 1e30 and 8388609, become 5, so that one of them does not
    // stretch the range; the flat case turns all valid values into 77.
    std::vector<float> input = TestRow(w * h);
    // The logarithm spans the valid range: give it a finite one, or one value.
    if (std::string(c.NumpyOp) == "log")
      for (float &v : input)
        v = !IsValid(v) ? v : (c.Flat ? 77.0f : (std::fabs(v) < 1e6f ? v : 5.0f));
    const std::string src = (dir / "in.raw").string(), dst = (dir / "out.raw").string();
    {
      // The inner block closes the stream, which flushes the data to disk before Python opens the
      // file.
      std::ofstream out(src, std::ios::binary);
      out.write(reinterpret_cast<const char *>(input.data()), static_cast<std::streamsize>(input.size() * 4));
    }
    // With -c, Python sets argv[0] to "-c", so the operation name lands in argv[1], where the
    // script looks for it. An operation without a branch leaves r undefined, and the script then
    // exits with an error that is caught here.
    ASSERT_EQ(testing_support::RunProgram(
                  {"/usr/bin/python3", "-c", NumpyReference, c.NumpyOp, std::to_string(c.Parameter), src, dst}),
              0);
    std::vector<float> expected(input.size());
    std::ifstream in(dst, std::ios::binary);
    in.read(reinterpret_cast<char *>(expected.data()), static_cast<std::streamsize>(expected.size() * 4));
    // A short read sets the stream's fail state, so a missing or truncated result stops the test
    // here instead of leaving zeros in expected.
    ASSERT_TRUE(in);
    for (bool plain : {true, false}) {
      SCOPED_TRACE(plain ? "plain" : "sse");
      ForcePlainPaths(plain);
      // Rebuilt for each path, because the previous run has overwritten the pixels. The index y *
      // w + x matches the order in which the result is compared below.
      MakeImage(1, w, h, 1, [&](int x, int y, int) { return input[static_cast<size_t>(y * w + x)]; });
      ASSERT_TRUE(Run(c, 1));
      const Plane &got = SlotImage[1].Planes[1];
      for (size_t i = 0; i < input.size(); ++i)
        ASSERT_TRUE(SameBits(got[i], expected[i]))
            << "pixel " << i << " in " << input[i] << " got " << got[i] << " numpy " << expected[i];
    }
  }
  std::filesystem::remove_all(dir);
}

// Calls both row kernels directly on copies of the same row. The widths lie below, at and beyond
// multiples of the four floats in an SSE register, so the left-over pixels are covered as well,
// and start 1 shifts the data off its initial alignment. Width 24 from start 0 covers exactly the
// edge values of TestRow.
TEST_F(PixelMath, PlainAndSseRowKernelsAgreeOnEveryWidth) {
  const TPixelOpArgs args[] = {
      {TPixelOp::Add, 3.25f, 1.0},         {TPixelOp::Multiply, 0.0f, -1.3},    {TPixelOp::ClampBelow, -1.0f, 1.0},
      {TPixelOp::ClampAbove, 2.0f, 1.0},   {TPixelOp::Reflect, 0.0f, 65535.0},  {TPixelOp::Negate, 0.0f, 1.0},
      {TPixelOp::Root, 0.0f, 1.0},         {TPixelOp::Square, 0.0f, 1.0},       {TPixelOp::Round, 0.0f, 1.0},
      {TPixelOp::ClampBelow, NoData, 1.0}, {TPixelOp::Add, std::nanf(""), 1.0},
  };
  const std::vector<float> row = TestRow(64);
  for (const TPixelOpArgs &a : args)
    for (int width : {0, 1, 3, 4, 5, 11, 24, 25})
      for (int start : {0, 1}) {
        SCOPED_TRACE(::testing::Message()
                     << "op " << static_cast<int>(a.Op) << " width " << width << " start " << start);
        std::vector<float> plain(row), sse(row);
        PixelOpRowPlain(plain.data() + start, width, a);
        PixelOpRowSse(sse.data() + start, width, a);
        // Compares all 64 values and not just the width worked on, so a kernel that writes before
        // its start or past its end in only one of the copies is found too.
        for (size_t i = 0; i < row.size(); ++i)
          ASSERT_TRUE(SameBits(plain[i], sse[i])) << i;
      }
}

// The logarithm's twins over a quarter million values each for several offsets and scales:
// magnitudes from 1e-9 to 1e18, values whose d lands on and beside powers of two and their
// square roots, d just above 1 and on the midpoints between the vector kernel's table entries,
// and the values it must leave to the plain twin (no-data, NaN, infinities, offsets beyond
// 1e300).
TEST_F(PixelMath, LogarithmRowTwinsAgreeBitForBit) {
  struct Setting {
    double low, scale;
  };
  // The first scale is what a range of 0 to 1000 gives, R / log10(R + 1). The third, ln 10, is the
  // one the numpy script uses when all values are equal.
  const Setting settings[] = {{0.0, 1000.0 / std::log10(1001.0)},
                              {-500.0, 123.4},
                              {1.0, std::numbers::ln10},
                              {-3.25e4, 7.7e3},
                              {1e6, 0.5},
                              {0.25, 1e-3},
                              {-1e301, 2.0}};
  // A fixed seed, so a failure repeats on the next run. The generator carries on from setting to
  // setting, which gives each one a different row.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(1.0f, 2.0f);
  std::uniform_int_distribution<int> exponent(-30, 60), kind(0, 15);
  for (const Setting &s : settings) {
    SCOPED_TRACE(::testing::Message() << "low " << s.low << " scale " << s.scale);
    std::vector<float> row(1 << 18);
    // k is uniform over 0 to 15, so about one value in sixteen goes to each of the three special
    // branches. Of the rest, k = 3 and 4 give negative numbers and 5 to 15 positive ones.
    for (size_t i = 0; i < row.size(); ++i) {
      const int k = kind(rng);
      const float m = unit(rng);
      if (k == 0) {
        // d = v - low + 1 near 2^j or sqrt(2) 2^j, a few float steps either side.
        const int j = exponent(rng) & 31;
        // Solves d = v - low + 1 for v. With j = 3 and an odd i, d is aimed at 8, so for low =
        // -500 the target is 8 - 500 - 1 = -493.
        const double target = std::ldexp(i % 2 ? 1.0 : std::numbers::sqrt2, j) + s.low - 1.0;
        float v = static_cast<float>(target);
        // step runs from -3 to 3 and moves towards 0, one neighbouring float each time: i % 7 = 0
        // goes three floats down, 3 stays on the target and 6 goes three up.
        for (int step = static_cast<int>(i % 7) - 3; step != 0; step += step < 0 ? 1 : -1)
          v = std::nextafter(v, step < 0 ? -HUGE_VALF : HUGE_VALF);
        row[i] = v;
      } else if (k == 2) {
        // d just above 1 (the smallest logarithms), or on and beside the midpoints
        // 1 + (j + 1/2) / 256 where the vector kernel changes its table entry.
        const int j = exponent(rng) & 255;
        const double target = i % 3 == 0 ? std::ldexp(m - 1.0f, -(exponent(rng) & 31)) + s.low
                                         : std::ldexp(1.0 + (j + 0.5) / 256.0, static_cast<int>(i % 5)) + s.low - 1.0;
        float v = static_cast<float>(target);
        for (int step = static_cast<int>(i % 7) - 3; step != 0; step += step < 0 ? 1 : -1)
          v = std::nextafter(v, step < 0 ? -HUGE_VALF : HUGE_VALF);
        row[i] = v;
      } else if (k == 1) {
        const float odd[] = {NoData, std::nanf(""), HUGE_VALF, -HUGE_VALF, -1e9f, 3e38f};
        row[i] = odd[i % 6];
      } else {
        row[i] = std::ldexp(m, exponent(rng)) * (k < 5 ? -1.0f : 1.0f);
      }
    }
    // The full row, then a start off alignment with a width one past a multiple of four, then a
    // very short run. As the comparison covers the whole row, pixels outside the run must agree
    // too.
    for (const auto &[start, width] :
         {std::pair{0, static_cast<int>(row.size())}, std::pair{1, 4097}, std::pair{3, 5}}) {
      std::vector<float> plain(row), sse(row);
      LogRowPlain(plain.data() + start, width, s.low, s.scale);
      LogRowSse(sse.data() + start, width, s.low, s.scale);
      for (size_t i = 0; i < row.size(); ++i)
        ASSERT_TRUE(SameBits(plain[i], sse[i])) << "value " << row[i] << " plain " << plain[i] << " sse " << sse[i];
    }
  }
}

TEST_F(PixelMath, RegionPlanesAndLayers) {
  // A colour image: adding and multiplying take each plane's own value on every plane;
  // the clamps and the root work on the worked-on layers only; everything keeps to the region.
  auto make = [] { MakeImage(2, 6, 4, 3, [](int x, int y, int p) { return x == 0 && y == 0 ? NoData : 4.0f * p; }); };
  // Planes count from 1, so make() fills them with 4, 8 and 12, apart from the no-data pixel at
  // (0, 0). The arguments of GetPixelValue are slot, plane, x and y.
  make();
  DisplaySettings[2].LayerSet = 2; // "G"
  // The right and bottom edges belong to the region: x = 3, y = 2 is changed below, while x = 4 is
  // not. Planes 1 and 3 change although only green is chosen, since adding ignores the layer
  // choice.
  SetRegionFromRect({1, 1, 3, 2});
  ASSERT_TRUE(AddValueInRect(2, 1.0f, 2.0f, 3.0f));
  EXPECT_EQ(GetPixelValue(2, 1, 1, 1), 5.0f);
  EXPECT_EQ(GetPixelValue(2, 2, 3, 2), 10.0f);
  EXPECT_EQ(GetPixelValue(2, 3, 2, 1), 15.0f);
  EXPECT_EQ(GetPixelValue(2, 3, 4, 1), 12.0f); // outside the region
  EXPECT_EQ(GetPixelValue(2, 1, 0, 0), NoData);

  make();
  DisplaySettings[2].LayerSet = 2;
  RegionWholeImage(2);
  ASSERT_TRUE(MultiplyValueInRect(2, 0.5, 2.0, 1.0));
  EXPECT_EQ(GetPixelValue(2, 1, 5, 3), 2.0f);
  EXPECT_EQ(GetPixelValue(2, 2, 5, 3), 16.0f);
  EXPECT_EQ(GetPixelValue(2, 1, 0, 0), NoData);
  ASSERT_TRUE(ClampAbove(2, 9.0f)); // green only
  EXPECT_EQ(GetPixelValue(2, 2, 5, 3), 9.0f);
  EXPECT_EQ(GetPixelValue(2, 3, 5, 3), 12.0f);
  // Only green is worked on: its 9 becomes 3, and the 2 in plane 1 stays.
  ASSERT_TRUE(SquareRootImage(2));
  EXPECT_EQ(GetPixelValue(2, 2, 5, 3), 3.0f);
  EXPECT_EQ(GetPixelValue(2, 1, 5, 3), 2.0f);

  // Moving towards 0 ignores the region and the layer choice.
  SetRegionFromRect({1, 1, 1, 1});
  // Pixel (5, 3) lies outside the one-pixel region and planes 1 and 3 outside the chosen layer,
  // yet both move by 1: 2 to 1 and 12 to 11.
  ASSERT_TRUE(MoveTowardsZero(2, 1.0f));
  EXPECT_EQ(GetPixelValue(2, 1, 5, 3), 1.0f);
  EXPECT_EQ(GetPixelValue(2, 3, 5, 3), 11.0f);

  // A region reaching past the image is cut to it; an empty slot is refused.
  make();
  SetRegionFromRect({-5, -5, 50, 50});
  EXPECT_TRUE(AddValueInRect(2, 1.0f, 1.0f, 1.0f));
  EXPECT_EQ(GetPixelValue(2, 3, 5, 3), 13.0f);
  // Slot 7 is empty because SetUp cleared the slots. Slot 0 and a negative number must be refused
  // in the same way, with false.
  EXPECT_FALSE(AddValueInRect(7, 1.0f, 1.0f, 1.0f));
  EXPECT_FALSE(ClampBelow(0, 1.0f));
  EXPECT_FALSE(InvertImage(-1));
}

TEST_F(PixelMath, InvertNegatesColourDifferencesOfYuv) {
  MakeImage(3, 4, 2, 3, [](int, int, int p) { return p == 1 ? 30.0f : (p == 2 ? -7.0f : 5.0f); });
  SlotImage[3].ColorModel = 1;
  DisplaySettings[3].Channels[0].Black = 10.0f;
  DisplaySettings[3].Channels[0].White = 90.0f;
  RegionWholeImage(3);
  ASSERT_TRUE(InvertImage(3));
  EXPECT_EQ(GetPixelValue(3, 1, 1, 1), 70.0f); // 10 + 90 - 30
  EXPECT_EQ(GetPixelValue(3, 2, 1, 1), 7.0f);
  EXPECT_EQ(GetPixelValue(3, 3, 1, 1), -5.0f);
}

// The scale is R / log10(R + 1), so the lowest value maps to 0 and the highest to R. Here it is
// 1000 / log10(1001), about 333.3, and pixel 9 has log10(9 + 1) = 1, which gives the scale itself.
TEST_F(PixelMath, LogarithmKeepsTheRange) {
  MakeImage(4, 1001, 1, 1, [](int x, int, int) { return static_cast<float>(x); });
  RegionWholeImage(4);
  ASSERT_TRUE(LogarithmImage(4));
  EXPECT_EQ(GetPixelValue(4, 1, 0, 0), 0.0f);
  EXPECT_NEAR(GetPixelValue(4, 1, 1000, 0), 1000.0f, 1e-3f);
  EXPECT_NEAR(GetPixelValue(4, 1, 9, 0), 333.3f, 0.1f);
}

// Whole logarithm results pinned by hashes over sizes, value spreads, no-data, NaN, colour
// and selections: every worker count and the plain paths give these bytes.
TEST_F(PixelMath, LogarithmPinnedOnEveryPathAndWorkerCount) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  enum class Fill { Counts, Wide, NoDataAndNaN, AllNoData };
  struct Pin {
    const char *name;
    Fill fill;
    int w, h, planes;
    TImageRect region; // Right < 0: the whole image
    std::uint64_t hash;
  };
  const Pin pins[] = {
      {"counts", Fill::Counts, 67, 41, 1, {0, 0, -1, -1}, 0x94757ab19ddc49f2},
      {"wide spread", Fill::Wide, 53, 37, 1, {0, 0, -1, -1}, 0xb5344abbe026f066},
      {"no-data and NaN", Fill::NoDataAndNaN, 61, 39, 1, {0, 0, -1, -1}, 0x6371c9d880910f3c},
      {"all no-data", Fill::AllNoData, 19, 13, 1, {0, 0, -1, -1}, 0x27fe852200de3ce5},
      {"1 x 1", Fill::Counts, 1, 1, 1, {0, 0, -1, -1}, 0x315446a186a23132},
      {"colour", Fill::NoDataAndNaN, 47, 33, 3, {0, 0, -1, -1}, 0xb4c981f413880589},
      {"selection on the border", Fill::Wide, 53, 37, 1, {0, 5, 22, 36}, 0x868a581db6f39b9b},
      {"selection inside, odd width", Fill::Counts, 67, 41, 3, {7, 3, 19, 30}, 0xa88fe835c6967ac4},
  };
  for (const Pin &c : pins) {
    SCOPED_TRACE(c.name);
    const auto value = [&](int x, int y, int p) {
      // The pixel value depends only on position and plane, so each run sees the same image.
      // No-data is tested before NaN, so a k divisible by both 23 and 29 gives no-data.
      const unsigned k = static_cast<unsigned>(x * 31 + y * 17 + p * 7);
      switch (c.fill) {
      case Fill::Counts:
        return static_cast<float>(k % 4099);
      case Fill::Wide:
        // The factor runs from 0.731 to about 70.9 and the power of two from -12 to 28, so values
        // reach from just above -3.5 to the order of 1e10.
        return std::ldexp(static_cast<float>(k % 97 + 1) * 0.731f, static_cast<int>(k % 41) - 12) - 3.5f;
      case Fill::NoDataAndNaN:
        if (k % 23 == 0)
          return NoData;
        if (k % 29 == 0)
          return nan;
        return static_cast<float>(k % 65536) * 1.37f - 200.0f;
      case Fill::AllNoData:
        return NoData;
      }
      return 0.0f;
    };
    // Six runs for each pin, all against one hash. The image is built again each time because the
    // logarithm replaces its pixels.
    for (const bool plain : {false, true})
      for (const int workers : {1, 2, 8}) {
        SCOPED_TRACE(testing::Message() << "plain " << plain << ", workers " << workers);
        ForcePlainPaths(plain);
        SetParallelWorkerCount(workers);
        MakeImage(1, c.w, c.h, c.planes, value);
        if (c.region.Right < 0)
          RegionWholeImage(1);
        else
          SetRegionFromRect(c.region);
        ASSERT_TRUE(LogarithmImage(1));
        EXPECT_EQ(SlotPixelHash(1), c.hash) << std::hex << "0x" << SlotPixelHash(1);
      }
  }
}

// The other whole-image operations pinned by hashes over no-data, NaN, colour, one layer, YUV
// (inverting negates its colour planes) and selections: every worker count and the plain
// paths give these bytes. pins[case][op] for the ops in the order of Ops.
TEST_F(PixelMath, RowOperationsPinnedOnEveryPathAndWorkerCount) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Pin {
    const char *name;
    int w, h, planes;
    bool yuv;
    int layerSet;
    TImageRect region; // Right < 0: the whole image
  };
  const char *const ops[] = {"add", "multiply", "clamp below", "clamp above", "invert", "root", "square", "round"};
  const Pin pins[] = {
      {"grey, no-data and NaN", 61, 39, 1, false, 0, {0, 0, -1, -1}},
      {"colour, green layer", 47, 33, 3, false, 2, {0, 0, -1, -1}},
      {"yuv", 45, 31, 3, true, 0, {0, 0, -1, -1}},
      {"colour selection on the border", 53, 37, 3, false, 0, {0, 5, 22, 36}},
      {"selection inside, odd width", 67, 41, 1, false, 0, {7, 3, 19, 30}},
      {"1 x 1", 1, 1, 1, false, 0, {0, 0, -1, -1}},
  };
  // Row i belongs to pins[i], and column op to ops[op] and to case op of run below. The
  // static_assert checks only the number of rows, so reordering any of these means reordering the
  // others. The root entry for 1 x 1 equals the logarithm's 1 x 1 hash above: the root of the
  // negative pixel (7 * 0.73 - 700) and the logarithm of a single value are both 0.
  const std::uint64_t hashes[][8] = {
      {0x371b0d052542e2b, 0x7c8e0230f4d26d9f, 0xf0e39eb193819a90, 0x55397eab346361c5, 0xeca88f3b9d6674ca,
       0x74bdeb3051577f02, 0x6f5ba55c8cdeac9b, 0x337e6e1904490d03},
      {0xb68793f1d64686cb, 0xb68cef4e3b1c26a3, 0x54163baef579253b, 0xb3615464b6485d56, 0x2de9c78def63bcd7,
       0x8b706965dc2668d1, 0xb57e54e7d0084d6a, 0x9141a2af0e3480d0},
      {0x375b1e4c6b0a55c0, 0x611588022e7013bf, 0x184ca90fcf4d8c43, 0x61bbab4be743dea5, 0xdff87baacd2be9cf,
       0x77e075bb7a662524, 0xc8daf92ec05787e, 0xbe7abcb6294f2ca6},
      {0xc31b28bee2eb9786, 0x9f6327e1ce614204, 0xb6d131aa0a6f9e46, 0xb539a283e016631d, 0x634f6b9486185e1b,
       0x36359bb065843c6b, 0x99a3de0c6ec2d3dd, 0x9429ed58a005481c},
      {0x1650c9ae8e55509b, 0x796ebef2dd923069, 0x508d56a54abed696, 0x566e09053f25d396, 0x61337fd98a105dfe,
       0xf2f09b1ea4d192c5, 0x1bb332c90a276a3b, 0xd069db208d22a913},
      {0x8d02ac2bbd56d485, 0xaee404c5aa4e722b, 0x307a06a185e820b2, 0x76f94c2b1f9d5b65, 0xd6a019878cfdecd2,
       0x315446a186a23132, 0xc2ff17c20be9d88c, 0x6780c9e4c382513},
  };
  static_assert(std::size(hashes) == std::size(pins));
  const auto run = [](int op) {
    switch (op) {
    case 0:
      return AddValueInRect(1, 1.5f, -2.25f, 1e-3f);
    case 1:
      return MultiplyValueInRect(1, 0.7, 1.3, -1.1);
    case 2:
      return ClampBelow(1, -3.0f);
    case 3:
      return ClampAbove(1, 2000.0f);
    case 4:
      DisplaySettings[1].Channels[0].Black = 10.0f;
      DisplaySettings[1].Channels[0].White = 3000.0f;
      return InvertImage(1);
    case 5:
      return SquareRootImage(1);
    case 6:
      return SquareImage(1);
    default:
      return RoundImage(1);
    }
  };
  for (std::size_t i = 0; i < std::size(pins); ++i) {
    const Pin &c = pins[i];
    SCOPED_TRACE(c.name);
    const auto value = [&](int x, int y, int p) {
      const unsigned k = static_cast<unsigned>(x * 31 + y * 17 + p * 7);
      if (k % 23 == 0)
        return NoData;
      if (k % 29 == 0)
        return nan;
      return static_cast<float>(k % 4099) * 0.73f - 700.0f;
    };
    for (int op = 0; op < 8; ++op) {
      SCOPED_TRACE(ops[op]);
      // The callback does the whole run from a new image, so it can be repeated under different
      // settings and still return the same hash.
      testing_support::ForEveryPath(
          [&] {
            MakeImage(1, c.w, c.h, c.planes, value);
            if (c.yuv)
              SlotImage[1].ColorModel = 1;
            // Written for each pin, 0 included, so the green choice of the second pin cannot carry
            // over to the next one.
            DisplaySettings[1].LayerSet = c.layerSet;
            if (c.region.Right < 0)
              RegionWholeImage(1);
            else
              SetRegionFromRect(c.region);
            // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
            // return the hash.
            EXPECT_TRUE(run(op));
            return SlotPixelHash(1);
          },
          hashes[i][op]);
    }
  }
}

TEST_F(PixelMath, PsfTestImage) {
  struct Size {
    double Radius;
    int Side;
  };
  // All the sides are odd, which leaves a single centre pixel. Radii 1.0 and 0.1 both give 15.
  for (Size s : {Size{2.5, 25}, Size{1.0, 15}, Size{0.1, 15}, Size{50.0, 403}, Size{3.0, 29}})
    EXPECT_EQ(PsfImageSide(s.Radius), s.Side) << s.Radius;

  // Radii too small, too large or not finite give -1, and the count of 0 afterwards shows that no
  // slot was taken for them.
  for (double bad : {0.05, 0.099, 60.0, NaN, -Inf})
    EXPECT_EQ(MakePsfTestImage(bad), -1) << bad;
  EXPECT_EQ(CountImages(), 0);

  const int slot = MakePsfTestImage(2.5);
  ASSERT_GT(slot, 0);
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  EXPECT_EQ(img.Width, 25);
  EXPECT_EQ(img.Height, 25);
  EXPECT_FALSE(img.IsColor);
  EXPECT_TRUE(img.Derived);
  // rfind with position 0 can match only at the start of the string, so this is a prefix test.
  EXPECT_EQ(SlotFileName[static_cast<size_t>(slot)].rfind("PSFGauss", 0), 0u);
  EXPECT_EQ(DisplaySettings[static_cast<size_t>(slot)].Channels[0].White, 10000.0f);
  float peak = 0;
  for (float v : img.Planes[1])
    peak = std::max(peak, v);
  EXPECT_GT(peak, 8000.0f);
  EXPECT_LE(peak, 10000.0f);
  EXPECT_LT(img.Planes[1][0], 1.0f); // the corner lies some 7 radii out

  // Every slot taken: nothing is made and nothing changes.
  for (int s = 1; s <= SlotLimit; ++s)
    if (!SlotUsed[static_cast<size_t>(s)])
      MakeImage(s, 2, 2, 1, [](int, int, int) { return 1.0f; });
  EXPECT_EQ(MakePsfTestImage(2.5), -1);
}

} // namespace
} // namespace quenlith
