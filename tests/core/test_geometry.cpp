/*
 * Checks rotation, mirroring, flipping and cropping on small images whose pixel values tell where
 * they came from, so a misplaced pixel shows up as a wrong number. Images live in global slots: a
 * test fills one, copies it where a rotation needs a prepared target, runs the operation and reads
 * pixels and header cards back. Rotation is also held against a plain pixel-by-pixel loop, other
 * worker counts and a second row kernel. The interpolation method, shell hooks and worker count
 * are shared state, so tests that change them have to put them back.
 */
#include "core/FitsHeader.h"
#include "core/Geometry.h"
#include "core/GeometryKernels.h"
#include "core/Interpolation.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <gtest/gtest.h>

#include "support/slot_images.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;

namespace {

// A test image with a basic header, pixel (x, y) of plane p from f(x, y, p).
void MakeImage(int slot, int w, int h, int planes, const std::function<float(int, int, int)> &f) {
  // The image has to come first, because the header takes its axis sizes and colour cards from the
  // slot.
  testing_support::MakeImage(slot, w, h, planes, f);
  CreateBasicHeader(slot);
}

// Planes are numbered from 1 and stored row by row, so pixel (x, y) is at y * Width + x. Nothing
// is checked; the caller must stay inside the image.
float Pixel(int slot, int plane, int x, int y) {
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  return img.Planes[static_cast<size_t>(plane)]
                   [static_cast<size_t>(y) * static_cast<size_t>(img.Width) + static_cast<size_t>(x)];
}

// Prepares the target of a rotation: RotateImage refuses a slot that is unused or differs in size
// from the source. The used flag is set by hand because assigning the image does not touch it.
void Duplicate(int src, int dst) {
  SlotImage[static_cast<size_t>(dst)] = SlotImage[static_cast<size_t>(src)];
  SlotUsed[static_cast<size_t>(dst)] = true;
  CopyHeader(src, dst);
}

// A missing card gives NAN, which equals nothing, so a comparison fails instead of passing on a
// made-up 0. Card 0 counts as missing too, and a card without a readable number gives 0.
double CardNumber(int slot, const char *key) {
  const int i = FindHeaderKey(slot, key);
  return i > 0 ? HeaderCardFloat(SlotHeader[static_cast<size_t>(slot)][static_cast<size_t>(i)], 0.0) : NAN;
}

class Geometry : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    for (auto &h : SlotHeader)
      h.clear();
    SetInterpolationMethod(MethodLinear);
  }
  void TearDown() override {
    // Hooks set by a test can hold references to its local counters, so they must be gone before
    // anything runs after that test has returned.
    ResetShellHooks();
    SetInterpolationMethod(MethodLinear);
    ResetAllSlots();
  }
};

// ---------------------------------------------------------------------------------------
// Rotation

TEST_F(Geometry, QuarterTurnsOfFullImageMovePixelsExactly) {
  // The value encodes the position: 1 + x + 1000 * y differs for every pixel of the 100 x 60 image
  // and is exact in a float, so equal values prove equal places.
  MakeImage(1, 100, 60, 1, [](int x, int y, int) { return 1.0f + x + 1000.0f * y; });
  Duplicate(1, 2);
  ASSERT_TRUE(RotateImage(1, 2, MethodLinear, RotateFullImage, 90.0));
  ASSERT_EQ(SlotImage[2].Width, 60);
  ASSERT_EQ(SlotImage[2].Height, 100);
  // By the mapping x = cx + (j - O), y = cy - (i - P): output (i, j) shows source (j, 59 - i).
  for (int j = 0; j < 100; ++j)
    for (int i = 0; i < 60; ++i)
      ASSERT_EQ(Pixel(2, 1, i, j), Pixel(1, 1, j, 59 - i)) << i << "," << j;

  // Four quarter turns give the original back, for every method that keeps whole pixels.
  for (int method : {MethodLinear, MethodBicubic, MethodDSinc, MethodLanczos3, MethodNoHalo}) {
    SCOPED_TRACE(InterpolationMethodNames[static_cast<size_t>(method)]);
    Duplicate(1, 3);
    for (int turn = 0; turn < 4; ++turn) {
      // Source and target must be different slots and the target a copy of the source. Slot 4
      // therefore takes the latest result, and the next turn goes from there back into slot 3.
      Duplicate(3, 4);
      ASSERT_TRUE(RotateImage(4, 3, method, RotateFullImage, 90.0));
    }
    ASSERT_EQ(SlotImage[3].Width, 100);
    ASSERT_EQ(SlotImage[3].Height, 60);
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 100; ++x)
        ASSERT_NEAR(Pixel(3, 1, x, y), Pixel(1, 1, x, y), 1e-2f * (1 + std::fabs(Pixel(1, 1, x, y)))) << x << "," << y;
  }
}

TEST_F(Geometry, SizeModesOfTheCornerDialog) {
  struct Case {
    const char *name;
    int w, h, mode;
    double angle;
    int newW, newH;
  };
  // At 45 degrees the full image needs (41 + 31) / 1.4142 = 50.9 pixels each way, so 51. Cutting
  // at 90 degrees keeps the proportions 100:60 inside a 60 x 100 area, a factor of 0.6, which
  // gives 60 x 36. Mode 7 is none of the named modes.
  const Case cases[] = {
      {"full 90", 100, 60, RotateFullImage, 90.0, 60, 100},
      {"full 0", 100, 60, RotateFullImage, 0.0, 100, 60},
      {"full 45 odd sides", 41, 31, RotateFullImage, 45.0, 51, 51},
      {"cut 0 keeps the size", 100, 60, RotateCutInside, 0.0, 100, 60},
      {"rescale keeps the size", 100, 60, RotateCutAndRescale, 90.0, 100, 60},
      {"cut 90", 100, 60, RotateCutInside, 90.0, 60, 36},
      {"other mode keeps the size", 50, 40, 7, 30.0, 50, 40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, c.w, c.h, 1, [](int x, int y, int) { return 5.0f + x + y; });
    Duplicate(1, 2);
    ASSERT_TRUE(RotateImage(1, 2, MethodLinear, c.mode, c.angle));
    EXPECT_EQ(SlotImage[2].Width, c.newW);
    EXPECT_EQ(SlotImage[2].Height, c.newH);
    EXPECT_EQ(SlotImage[2].Planes[1].size(), static_cast<size_t>(c.newW) * static_cast<size_t>(c.newH));
  }
}

TEST_F(Geometry, RescaleModeEnlargesUntilNoCornerIsEmpty) {
  // 100 x 60 by 90 degrees: scale 0.6, the last column maps just above the source.
  MakeImage(1, 100, 60, 1, [](int x, int y, int) { return 1.0f + x + 1000.0f * y; });
  Duplicate(1, 2);
  ASSERT_TRUE(RotateImage(1, 2, MethodLinear, RotateCutAndRescale, 90.0));
  for (int y = 0; y < 60; ++y) {
    // Column 99 maps to source row 29.5 - 0.6 * 49.5 = -0.2, just outside the image, so it stays
    // without data.
    EXPECT_EQ(Pixel(2, 1, 99, y), NoData) << y;
    // Column i maps to source row cy - 0.6 (i - 49.5); column 0 to row 59.2, where
    // bilinear sampling has only the last row.
    const double sx = 49.5 + 0.6 * (y - 29.5), sy = 59.0;
    // For y = 0 the source column is 49.5 - 0.6 * 29.5 = 31.8, so the value is 1 + 31.8 + 59000.
    // The tolerance leaves room for the coarse float steps at that size.
    EXPECT_NEAR(Pixel(2, 1, 0, y), 1.0 + sx + 1000.0 * sy, 0.05) << y;
  }
  // No empty corner apart from that column: the rest maps inside.
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 99; ++x)
      ASSERT_TRUE(IsValid(Pixel(2, 1, x, y))) << x << "," << y;
}

TEST_F(Geometry, ColourRotationMatchesThePlanesRotatedAlone) {
  // A fixed seed gives the same image on each run, so a failure can be repeated.
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> value(0.0f, 1000.0f);
  MakeImage(1, 33, 27, 3, [&](int, int, int) { return value(rng); });
  for (int method = 0; method < MethodCount; ++method) {
    SCOPED_TRACE(InterpolationMethodNames[static_cast<size_t>(method)]);
    Duplicate(1, 2);
    ASSERT_TRUE(RotateImage(1, 2, method, RotateFullImage, 17.0));
    for (int p = 1; p <= 3; ++p) {
      // Takes one plane of the colour image out as a grey image, so the same rotation goes through
      // the sampler for single planes and can be compared with the colour one.
      MakeImage(5, 33, 27, 1, [&](int x, int y, int) { return Pixel(1, p, x, y); });
      Duplicate(5, 6);
      ASSERT_TRUE(RotateImage(5, 6, method, RotateFullImage, 17.0));
      ASSERT_EQ(SlotImage[6].Planes[1].size(), SlotImage[2].Planes[static_cast<size_t>(p)].size());
      for (size_t i = 0; i < SlotImage[6].Planes[1].size(); ++i) {
        const float grey = SlotImage[6].Planes[1][i], colour = SlotImage[2].Planes[static_cast<size_t>(p)][i];
        // The other methods must agree exactly. For linear, a weight off by 0.005 moves a value by
        // up to 5 per axis over the range of 1000, hence the limit of 10 for both axes.
        if (method != MethodLinear) {
          ASSERT_EQ(colour, grey) << i;
        } else if (IsValid(grey) && IsValid(colour)) {
          // Linear colour sampling reads the 0.01-step weight table: up to 0.005 of the
          // local range apart.
          ASSERT_NEAR(colour, grey, 10.0f) << i;
        }
      }
    }
  }
}

// The rotation loop as it was: every output pixel through SamplePixel or SampleColorPixel
// with all their checks. Scale 1 (sizes kept or the full image).
void RotateByPixel(int src, int dst, int method, double angleDegrees) {
  // Selects the method for this scope and puts the previous one back on return, so the reference
  // loop leaves the shared setting unchanged.
  InterpolationMethodGuard guard(method);
  const FIT &s = SlotImage[static_cast<size_t>(src)];
  // The target must already have the size of the finished rotation. Only its pixels are made anew
  // here, which is why the caller copies the result of RotateImage into it first.
  const FIT &d = SlotImage[static_cast<size_t>(dst)];
  const double cx = (s.Width - 1) / 2.0, cy = (s.Height - 1) / 2.0;
  // The loop runs over output pixels and asks where each came from, so it turns by the opposite
  // angle.
  const double a = -angleDegrees * std::acos(-1.0) / 180.0;
  const double ca = std::cos(a), sa = std::sin(a);
  const double P = (d.Width - 1) / 2.0, O = (d.Height - 1) / 2.0;
  for (int p = 1; p <= d.PlaneCount; ++p)
    SlotImage[static_cast<size_t>(dst)].Planes[static_cast<size_t>(p)].assign(
        static_cast<size_t>(d.Width) * static_cast<size_t>(d.Height), NoData);
  for (int j = 0; j < d.Height; ++j)
    for (int i = 0; i < d.Width; ++i) {
      const double x = cx + (ca * (i - P) - sa * (j - O));
      const double y = cy + (sa * (i - P) + ca * (j - O));
      // Positions between the last pixel centre and the full width still count as inside: in a row
      // of 41, 40.7 is sampled and 41.0 is not. Skipped pixels keep the NoData filled in above.
      if (!(x >= 0 && x < s.Width && y >= 0 && y < s.Height))
        continue;
      const int index = j * d.Width + i;
      // The colour sampler writes its planes into the target slot itself, at the given index; the
      // grey one returns a value to be stored.
      if (d.PlaneCount == 3)
        SampleColorPixel(src, dst, index, static_cast<float>(x), static_cast<float>(y));
      else
        SlotImage[static_cast<size_t>(dst)].Planes[1][static_cast<size_t>(index)] =
            SamplePixel(src, 1, static_cast<float>(x), static_cast<float>(y));
    }
}

TEST_F(Geometry, RotationGivesThePixelsOfPerPixelSamplingOnEveryMethod) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> value(-50.0f, 3000.0f);
  for (const int planes : {1, 3})
    for (const int mode : {0, RotateFullImage}) {
      // No data, negative zeros and runs of no data beside ordinary values.
      MakeImage(1, 41, 29, planes, [&](int x, int y, int) {
        // Leaves single gaps spread over the image and a solid triangle near the lower right, so
        // kernels meet lone missing neighbours as well as places with hardly any data.
        if ((x * 3 + y) % 23 == 0 || (x > 30 && y > 20 && x + y < 55))
          return NoData;
        return (x + y) % 17 == 0 ? -0.0f : value(rng);
      });
      for (int method = 0; method < MethodCount; ++method) {
        SCOPED_TRACE(std::string(InterpolationMethodNames[static_cast<size_t>(method)]) + " planes " +
                     std::to_string(planes) + " mode " + std::to_string(mode));
        Duplicate(1, 2);
        ASSERT_TRUE(RotateImage(1, 2, method, mode, 23.5));
        Duplicate(2, 3);
        RotateByPixel(1, 3, method, 23.5);
        for (int p = 1; p <= planes; ++p) {
          const Plane &got = SlotImage[2].Planes[static_cast<size_t>(p)];
          const Plane &want = SlotImage[3].Planes[static_cast<size_t>(p)];
          ASSERT_EQ(got.size(), want.size());
          // Comparing bytes is stricter than ==, which takes -0.0 and 0.0 as equal.
          ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "plane " << p;
        }
      }
    }
}

TEST_F(Geometry, RotationIsTheSameBytesOnOneTwoAndEightWorkers) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> value(0.0f, 1000.0f);
  MakeImage(1, 257, 131, 3, [&](int, int, int) { return value(rng); });
  for (const int method : {MethodLinear, MethodBicubic, MethodNoHalo}) {
    SCOPED_TRACE(method);
    std::vector<FIT> results;
    for (const int workers : {1, 2, 8}) {
      // The number of workers is a global setting. It changes how the rows are shared out and must
      // not change a single bit of the result.
      SetParallelWorkerCount(workers);
      Duplicate(1, 2);
      ASSERT_TRUE(RotateImage(1, 2, method, RotateFullImage, -31.0));
      results.push_back(SlotImage[2]);
    }
    // Ends the forced count before the checks, as a failing ASSERT leaves the test at once and
    // would pass eight workers on to later tests.
    SetParallelWorkerCount(0);
    for (size_t k = 1; k < results.size(); ++k)
      for (int p = 1; p <= 3; ++p)
        ASSERT_EQ(std::memcmp(results[0].Planes[p].data(), results[k].Planes[p].data(),
                              results[0].Planes[p].size() * sizeof(float)),
                  0);
  }
}

TEST_F(Geometry, RotationRefusesBadSlotsAndRestoresTheMethod) {
  int pushes = 0, pops = 0;
  Hooks().pushBusyCursor = [&] { ++pushes; };
  Hooks().popBusyCursor = [&] { ++pops; };
  MakeImage(1, 20, 10, 1, [](int x, int, int) { return 1.0f * x; });
  MakeImage(3, 21, 10, 1, [](int, int, int) { return 0.0f; });
  const Plane before = SlotImage[1].Planes[1];
  // Differs from the linear method SetUp selects and from those passed below, so the later check
  // shows that the caller's own method came back and not a default.
  SetInterpolationMethod(MethodLanczos3);
  EXPECT_FALSE(RotateImage(1, 1, MethodLinear, RotateFullImage, 30.0)); // same slot
  EXPECT_FALSE(RotateImage(1, 2, MethodLinear, RotateFullImage, 30.0)); // destination not used
  EXPECT_FALSE(RotateImage(1, 3, MethodLinear, RotateFullImage, 30.0)); // not a copy
  Duplicate(1, 2);
  EXPECT_FALSE(RotateImage(1, 2, MethodLinear, RotateFullImage, NAN));
  EXPECT_EQ(SlotImage[1].Planes[1], before);
  EXPECT_EQ(SlotImage[2].Planes[1], before);
  // Refused calls must not touch the busy cursor: the arguments are checked before it is pushed.
  EXPECT_EQ(pushes, 0);

  EXPECT_TRUE(RotateImage(1, 2, MethodNeuro, RotateFullImage, 30.0));
  EXPECT_EQ(InterpolationMethod, MethodLanczos3);
  // The taps of a Lanczos-3 kernel begin two pixels to the left. So the kernel settings that
  // belong to the method were restored as well, not just its number.
  EXPECT_EQ(KernelFirstTap, -2);
  EXPECT_EQ(pushes, 1);
  EXPECT_EQ(pops, 1);
}

// ---------------------------------------------------------------------------------------
// Mirror and flip with their world coordinates

struct Wcs {
  double m[2][2]; // world offset = m (p - crpix)
  double crpix[2];
};

// The linear part of the slot's world coordinates: CD when present, else CDELT x PC.
Wcs ReadWcs(int slot) {
  Wcs w{};
  // The padded key with its equals sign keeps the search, which compares beginnings, from stopping
  // at a longer key.
  w.crpix[0] = CardNumber(slot, "CRPIX1  =");
  w.crpix[1] = CardNumber(slot, "CRPIX2  =");
  if (FindHeaderKey(slot, "CD1_1   =") > 0) {
    const char *keys[2][2] = {{"CD1_1   =", "CD1_2   ="}, {"CD2_1   =", "CD2_2   ="}};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        w.m[i][j] = CardNumber(slot, keys[i][j]);
    return w;
  }
  const char *pc[2][2] = {{"PC1_1   =", "PC1_2   ="}, {"PC2_1   =", "PC2_2   ="}};
  const double cdelt[2] = {CardNumber(slot, "CDELT1  ="), CardNumber(slot, "CDELT2  =")};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      // A missing PC card stands for its element of the identity matrix, so a header with CDELT
      // alone gives a diagonal matrix.
      const double v = FindHeaderKey(slot, pc[i][j]) > 0 ? CardNumber(slot, pc[i][j]) : (i == j ? 1.0 : 0.0);
      w.m[i][j] = cdelt[i] * v;
    }
  return w;
}

// World offset of the 0-based pixel (x, y).
std::pair<double, double> World(const Wcs &w, double x, double y) {
  // Header pixel positions count from 1, array positions from 0, hence the + 1 before the
  // reference pixel is taken off.
  const double p0 = x + 1 - w.crpix[0], p1 = y + 1 - w.crpix[1];
  return {w.m[0][0] * p0 + w.m[0][1] * p1, w.m[1][0] * p0 + w.m[1][1] * p1};
}

TEST_F(Geometry, MirrorAndFlipKeepEveryPixelOnItsSkyPosition) {
  struct Case {
    const char *name;
    std::vector<std::pair<const char *, double>> cards;
  };
  const Case cases[] = {
      {"CD matrix", {{"CD1_1", -2.1e-4}, {"CD1_2", 3.3e-5}, {"CD2_1", 2.9e-5}, {"CD2_2", 2.0e-4}}},
      {"CDELT only", {{"CDELT1", -2.5e-4}, {"CDELT2", 2.5e-4}}},
      {"CDELT and PC",
       {{"CDELT1", -2.5e-4}, {"CDELT2", 2.4e-4}, {"PC1_1", 0.96}, {"PC1_2", -0.28}, {"PC2_1", 0.28}, {"PC2_2", 0.96}}},
  };
  for (const Case &c : cases)
    for (bool mirror : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (mirror ? " mirror" : " flip"));
      MakeImage(1, 40, 25, 1, [](int x, int y, int) { return 1.0f * x + 100.0f * y; });
      SetHeaderValue(1, "CRPIX1", "", 12.25, true, false, false);
      // The reference row 30.5 lies outside the image of 25 rows. That is legal in a header and
      // must be carried over like any other.
      SetHeaderValue(1, "CRPIX2", "", 30.5, true, false, false);
      for (const auto &[key, value] : c.cards)
        SetHeaderValue(1, key, "", value, true, false, false);
      const Wcs before = ReadWcs(1);
      // Any value but 0, so that the reload signal for the header window can be seen.
      HeaderWindowSlot = 7;
      mirror ? MirrorImage(1) : FlipImage(1);
      EXPECT_EQ(HeaderWindowSlot, 0);
      const Wcs after = ReadWcs(1);
      for (auto [x, y] : {std::pair{0, 0}, {39, 0}, {17, 24}, {3, 11}}) {
        const int nx = mirror ? 39 - x : x, ny = mirror ? y : 24 - y;
        EXPECT_EQ(Pixel(1, 1, nx, ny), 1.0f * x + 100.0f * y);
        const auto [u0, v0] = World(before, x, y);
        const auto [u1, v1] = World(after, nx, ny);
        // A pixel must keep its world position at its new place. Mirroring turns CRPIX1 from 12.25
        // into 40 - 12.25 + 1 = 28.75. Pixel 0 was 1 - 12.25 = -11.25 from the reference and is
        // now pixel 39, at 40 - 28.75 = 11.25; the changed sign in the matrix cancels the changed
        // sign of the distance.
        EXPECT_NEAR(u1, u0, 1e-12) << x << "," << y;
        EXPECT_NEAR(v1, v0, 1e-12) << x << "," << y;
      }
    }
}

TEST_F(Geometry, MirrorTwiceRestoresPixelsAndCards) {
  MakeImage(1, 9, 4, 3, [](int x, int y, int p) { return x * 10.0f + y + p * 0.25f; });
  SetHeaderValue(1, "CRPIX1", "", 3.0, true, false, false);
  SetHeaderValue(1, "CDELT1", "", 1.5e-3, true, false, false);
  SetHeaderValue(1, "CD1_1", "", -7.0, true, false, false);
  // The case for negating zero: a minus sign in the card would break the comparison of the whole
  // header after the second mirroring.
  SetHeaderValue(1, "CD2_1", "", 0.0, true, false, false);
  const TFitsCardList cards = SlotHeader[1];
  const FIT original = SlotImage[1];
  MirrorImage(1);
  EXPECT_DOUBLE_EQ(CardNumber(1, "CRPIX1  ="), 9 - 3.0 + 1);
  EXPECT_DOUBLE_EQ(CardNumber(1, "CDELT1  ="), -1.5e-3);
  EXPECT_DOUBLE_EQ(CardNumber(1, "CD1_1   ="), 7.0);
  // A zero stays a plain zero with its blank in column 11.
  EXPECT_EQ(SlotHeader[1][static_cast<size_t>(FindHeaderKey(1, "CD2_1   ="))].substr(10, 2), " 0");
  MirrorImage(1);
  // Compares the text of the cards, not just their numbers, so two mirrorings must also restore
  // spacing and number form.
  EXPECT_EQ(SlotHeader[1], cards);
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(SlotImage[1].Planes[static_cast<size_t>(p)], original.Planes[static_cast<size_t>(p)]);
  // Missing cards are not created.
  EXPECT_EQ(FindHeaderKey(1, "CRPIX2  ="), -1);
  FlipImage(1);
  EXPECT_EQ(FindHeaderKey(1, "CRPIX2  ="), -1);
  EXPECT_EQ(FindHeaderKey(1, "CDELT2  ="), -1);
  // After two mirrorings and one flip of four rows, row 0 shows the former row 3: 4 * 10 + 3 + 2 *
  // 0.25 for plane 2.
  EXPECT_EQ(Pixel(1, 2, 4, 0), 40.0f + 3 + 0.5f);
  // The value of SIMPLE is the letter T and not a number, so negating must leave the card as it
  // is.
  NegateHeaderValue(1, "SIMPLE  =");
  EXPECT_EQ(SlotHeader[1][0].substr(0, 30), "SIMPLE  =                    T");
}

// ---------------------------------------------------------------------------------------
// Cropping

TEST_F(Geometry, CropInPlaceAndIntoAnotherSlot) {
  MakeImage(1, 12, 9, 3, [](int x, int y, int p) { return x + 100.0f * y + 10000.0f * p; });
  SlotImage[1].ColorModel = 1;
  // Set to something other than 0 so that the check below can see the crop clear it.
  SlotImage[1].CfaPattern = 0x1234;
  SetHeaderValue(1, "OBJECT", "M 42", 0, false, false, false);
  struct Case {
    const char *name;
    int dst, x0, y0, x1, y1;
    int ex0, ey0, w, h;
  };
  // Both corners belong to the rectangle, and it is cut to the image first. Columns 8 to 40 of a
  // 12-wide image become 8 to 11, which is 4 wide; -5 to 1 becomes 0 to 1, which is 2 wide.
  const Case cases[] = {
      {"inside", 2, 3, 2, 7, 5, 3, 2, 5, 4},
      {"beyond the right and bottom edge", 2, 8, 6, 40, 30, 8, 6, 4, 3},
      {"negative start", 2, -5, -1, 1, 1, 0, 0, 2, 2},
      {"single pixel", 2, 11, 8, 11, 8, 11, 8, 1, 1},
      {"full rows, start row 0", 2, 0, 0, 11, 4, 0, 0, 12, 5},
  };
  for (const Case &c : cases)
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (inPlace ? " in place" : " into slot 2"));
      // Slot 4 is built anew for each case, since cropping in place leaves it with the smaller
      // image. In place, rows move within the same memory, and a wrong order would overwrite
      // pixels not yet read.
      MakeImage(4, 12, 9, 3, [](int x, int y, int p) { return x + 100.0f * y + 10000.0f * p; });
      SlotImage[4].ColorModel = 1;
      SlotImage[4].CfaPattern = 0x1234;
      CopyHeader(1, 4);
      const int src = inPlace ? 4 : 1, dst = inPlace ? 4 : c.dst;
      ASSERT_TRUE(CropToSlot(src, dst, c.x0, c.y0, c.x1, c.y1));
      const FIT &out = SlotImage[static_cast<size_t>(dst)];
      ASSERT_EQ(out.Width, c.w);
      ASSERT_EQ(out.Height, c.h);
      EXPECT_EQ(out.PlaneCount, 3);
      EXPECT_TRUE(out.IsColor);
      EXPECT_EQ(out.ColorModel, 1);
      EXPECT_EQ(out.CfaPattern, 0u);
      EXPECT_EQ(GetHeaderValue(dst, "OBJECT"), "M 42");
      for (int p = 1; p <= 3; ++p) {
        ASSERT_EQ(out.Planes[static_cast<size_t>(p)].size(), static_cast<size_t>(c.w * c.h));
        for (int y = 0; y < c.h; ++y)
          for (int x = 0; x < c.w; ++x)
            ASSERT_EQ(Pixel(dst, p, x, y), (c.ex0 + x) + 100.0f * (c.ey0 + y) + 10000.0f * p);
      }
    }
}

TEST_F(Geometry, CropRefusesEmptyRectanglesAndMissingDestinations) {
  MakeImage(1, 30, 25, 1, [](int x, int y, int) { return x + 100.0f * y; });
  const FIT before = SlotImage[1];
  EXPECT_FALSE(CropToSlot(1, 1, 10, 10, 5, 20)); // inverted
  // The last row is one above the first, the smallest rectangle that is empty. Equal rows would
  // still give one row.
  EXPECT_FALSE(CropToSlot(1, 1, 10, 20, 15, 19));
  EXPECT_FALSE(CropToSlot(1, 1, 30, 0, 40, 5)); // starts past the right edge
  EXPECT_FALSE(CropToSlot(1, 0, 0, 0, 5, 5));
  EXPECT_FALSE(CropToSlot(1, -1, 0, 0, 5, 5));
  EXPECT_FALSE(CropToSlot(7, 2, 0, 0, 5, 5)); // empty source
  EXPECT_EQ(SlotImage[1].Width, before.Width);
  EXPECT_EQ(SlotImage[1].Planes[1], before.Planes[1]);
  // A refused crop must not mark its target as used, or an empty slot would look like an image.
  EXPECT_FALSE(SlotUsed[2]);
}

TEST_F(Geometry, GreyCropReleasesTheExtraPlanesOfTheDestination) {
  MakeImage(1, 10, 8, 1, [](int x, int, int) { return 1.0f * x; });
  // The target starts larger and in colour, so anything the crop forgets to reset stays visible.
  MakeImage(2, 20, 20, 3, [](int, int, int) { return 7.0f; });
  ASSERT_TRUE(CropToSlot(1, 2, 2, 2, 5, 5));
  EXPECT_EQ(SlotImage[2].PlaneCount, 1);
  EXPECT_FALSE(SlotImage[2].IsColor);
  EXPECT_TRUE(SlotImage[2].Planes[2].empty());
  EXPECT_TRUE(SlotImage[2].Planes[3].empty());
}

TEST_F(Geometry, NaxisCardsFollowTheNewSize) {
  MakeImage(1, 12345, 1, 1, [](int, int, int) { return 0.0f; });
  UpdateNaxisCards(1);
  const std::string &card = SlotHeader[1][static_cast<size_t>(FindHeaderKey(1, "NAXIS1"))];
  EXPECT_EQ(card.substr(20, 5), "     ");
  EXPECT_EQ(card.substr(25, 5), "12345");
  EXPECT_EQ(card[30], ' ');
  SlotHeader[2] = {"SIMPLE  =                    T", "BITPIX  =                   16", "END"};
  // Sets a width without building an image, so there is a size to write but no NAXIS card to take
  // it. The update must leave the list alone and add nothing.
  SlotImage[2].Width = 5;
  const TFitsCardList without = SlotHeader[2];
  UpdateNaxisCards(2);
  EXPECT_EQ(SlotHeader[2], without);
}

} // namespace

// The rotation's row of source positions: the SSE twin against the plain one, bit for bit,
// for angles whose rows enter and leave the source, rows wholly outside, a quarter turn
// (positions on the edges exactly), counts around the two-pixel step and odd starts.
TEST(GeometryTwins, RotationRowsEqualThePlainKernel) {
  struct Case {
    const char *name;
    double angle, d;
    int w, h;
  } const cases[] = {
      {"13 degrees", 13.0, 1.0, 61, 37},
      {"-37.5 degrees rescaled", -37.5, 0.83, 40, 59},
      {"quarter turn", 90.0, 1.0, 20, 11},
      {"tiny source", 171.0, 1.3, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Negated as in RotateImage, since the map leads from output pixels back to the source.
    const double a = -c.angle * std::acos(-1.0) / 180.0;
    // For the quarter turn 0 and -1 are given directly: the cosine of a rounded 90 degrees is a
    // tiny number but not 0, and positions meant to lie exactly on an edge would slip to one side.
    // The output is taken as 5 columns wider and 3 rows higher than the source, which shifts its
    // centre.
    TRotationMap map{(c.w - 1) / 2.0,
                     (c.h - 1) / 2.0,
                     c.d,
                     c.angle == 90.0 ? 0.0 : std::cos(a),
                     c.angle == 90.0 ? -1.0 : std::sin(a),
                     (c.w + 5 - 1) / 2.0,
                     (c.h + 3 - 1) / 2.0,
                     c.w,
                     c.h};
    // Starts before the first output row and runs past the last one, so whole rows without a
    // source pixel occur too.
    for (int j = -3; j < c.h + 6; ++j)
      for (const int first : {0, 3})
        for (const int count : {0, 1, 2, 3, c.w + 5}) {
          // The widest row has 61 + 5 = 66 positions, so 80 is enough. A wider case needs larger
          // arrays here.
          float xs[2][80], ys[2][80];
          std::uint8_t in[2][80];
          int lo[2], hi[2], inside[2];
          inside[0] = RotationRowPlain(map, first, count, j, xs[0], ys[0], in[0], lo[0], hi[0]);
          inside[1] = RotationRowSse(map, first, count, j, xs[1], ys[1], in[1], lo[1], hi[1]);
          ASSERT_EQ(inside[0], inside[1]) << j << " " << first << " " << count;
          // The bounds have to agree as well as the positions, also for an empty row, where
          // nothing is written and both kernels must still set them.
          ASSERT_EQ(lo[0], lo[1]);
          ASSERT_EQ(hi[0], hi[1]);
          ASSERT_EQ(std::memcmp(xs[0], xs[1], sizeof(float) * static_cast<std::size_t>(count)), 0);
          ASSERT_EQ(std::memcmp(ys[0], ys[1], sizeof(float) * static_cast<std::size_t>(count)), 0);
          ASSERT_EQ(std::memcmp(in[0], in[1], static_cast<std::size_t>(count)), 0);
          int expected = 0;
          for (int k = 0; k < count; ++k)
            expected += in[0][k];
          // The returned count must be the number of positions marked as inside, which ties the
          // result to the marks and not just one kernel to the other.
          EXPECT_EQ(inside[0], expected);
        }
  }
}
