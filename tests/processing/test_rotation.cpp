// Whole rotation results pinned bit for bit: the rotation loop may be rearranged for
// speed, its bytes may not change, on any worker count and with the plain paths forced.
#include "core/Cpu.h"
#include "core/FitsHeader.h"
#include "core/Geometry.h"
#include "core/Interpolation.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <gtest/gtest.h>

#include "support/plane_hash.h"
#include "support/slot_images.h"

#include <cmath>
#include <cstdint>
#include <limits>

using namespace quenlith;
using testing_support::MakeImage;
using testing_support::SlotPixelHash;

namespace {

// Rotates generated images from slot 1 into slot 2 and compares a hash of the result with a pinned
// value. Value supplies the pixels from the coordinates alone, so each run of a case starts from
// the same input. A case runs six times, with plain paths off and on and with 1, 2 and 8 workers,
// and one hash has to fit them all. These switches, the interpolation method, the slots and the
// hooks are process-wide, so the fixture puts them back after the test; the last run would
// otherwise leave plain paths forced and 8 workers set.
class RotationTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    SetInterpolationMethod(MethodLinear);
  }
  void TearDown() override {
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    SetInterpolationMethod(MethodLinear);
    ResetShellHooks();
    ResetAllSlots();
  }
};

enum class Fill { Smooth, NoDataRuns, NaNs, AllNoData };

// A pure function of its arguments. The fills with gaps return early for the pixels they hit and
// leave the others to the common formula at the end.
float Value(Fill fill, int w, int h, int x, int y, int p) {
  const unsigned k = static_cast<unsigned>(x * 31 + y * 17 + p * 7);
  switch (fill) {
  // On a 61 x 39 image this gives row 19 from x = 16 to 22 and column 20 from y = 0 to 18, plus
  // the pixels where k is a multiple of 37.
  case Fill::NoDataRuns:
    // A run across a row, a column half down, single pixels, and the corner pixel.
    if ((y == h / 2 && x > w / 4 && x < w / 4 + 8) || (x == w / 3 && y < h / 2) || k % 37 == 0 || (x == 0 && y == 0))
      return NoData;
    break;
  case Fill::NaNs:
    // For example, x = 1, y = 0, p = 1 gives k = 38 = 2 * 19, so that pixel becomes NaN.
    if (k % 19 == 0)
      return std::numeric_limits<float>::quiet_NaN();
    break;
  case Fill::AllNoData:
    return NoData;
  case Fill::Smooth:
    break;
  }
  // The values lie between 700 and 1434: a wave of at most 300 about 1000, then steps of 0 to 4
  // and of 0 to 130. One column further k grows by 31, which changes k % 11, so direct neighbours
  // in a row get different steps and a sample taken from the wrong column is likely to show in the
  // hash.
  return 1000.0f +
         300.0f * std::sin(0.21f * static_cast<float>(x) + 0.1f * static_cast<float>(p)) *
             std::cos(0.17f * static_cast<float>(y)) +
         static_cast<float>((x * 13 + y * 7) % 5) + static_cast<float>(k % 11) * 13.0f;
}

// Over methods, angles, size modes, odd sides (one wider than a block of columns), no-data,
// NaN, colour and a single pixel.
TEST_F(RotationTest, PinnedOnEveryPathAndWorkerCount) {
  struct Case {
    const char *name;
    Fill fill;
    int w, h, planes, method, sizeMode;
    double angle;
    std::uint64_t hash;
  };
  // At 90 degrees linear, bicubic and Lanczos3 share one hash for the 67 x 41 image: a right angle
  // must give the same pixels whichever of the three is chosen. A hash covers the whole result, so
  // any change of a method's arithmetic, even in the last bit, needs new values here.
  const Case cases[] = {
      {"linear 13", Fill::Smooth, 67, 41, 1, MethodLinear, RotateFullImage, 13.0, 0x2f0886b65fd8e818},
      {"bicubic 13", Fill::Smooth, 67, 41, 1, MethodBicubic, RotateFullImage, 13.0, 0x9706ff64939152fe},
      {"Lanczos3 13", Fill::Smooth, 67, 41, 1, MethodLanczos3, RotateFullImage, 13.0, 0x55b42a736d227a05},
      {"neural 13", Fill::Smooth, 53, 37, 1, MethodNeuro, RotateFullImage, 13.0, 0xe3e4a45fe5c638db},
      {"dSinc 13", Fill::Smooth, 53, 37, 1, MethodDSinc, RotateFullImage, 13.0, 0x1eb227d886447a18},
      {"NoHalo 13", Fill::Smooth, 53, 37, 1, MethodNoHalo, RotateFullImage, 13.0, 0x72ceedfc3a4e80c7},
      {"linear 90", Fill::Smooth, 67, 41, 1, MethodLinear, RotateFullImage, 90.0, 0x4e6bc19398b3b5ff},
      {"bicubic 90", Fill::Smooth, 67, 41, 1, MethodBicubic, RotateFullImage, 90.0, 0x4e6bc19398b3b5ff},
      {"Lanczos3 90", Fill::Smooth, 67, 41, 1, MethodLanczos3, RotateFullImage, 90.0, 0x4e6bc19398b3b5ff},
      {"linear -37.5", Fill::Smooth, 59, 43, 1, MethodLinear, RotateFullImage, -37.5, 0x15c1a553cd2370c8},
      {"bicubic -37.5", Fill::Smooth, 59, 43, 1, MethodBicubic, RotateFullImage, -37.5, 0xf44eb88dda7025f3},
      {"Lanczos3 -37.5", Fill::Smooth, 59, 43, 1, MethodLanczos3, RotateFullImage, -37.5, 0x93d931bae9f1e016},
      {"bicubic cut 13", Fill::Smooth, 67, 41, 1, MethodBicubic, RotateCutInside, 13.0, 0xa0668c47069baea9},
      {"Lanczos3 rescale -37.5", Fill::Smooth, 59, 43, 1, MethodLanczos3, RotateCutAndRescale, -37.5,
       0xa84b3bc81315507f},
      {"linear wide 13", Fill::NoDataRuns, 301, 23, 1, MethodLinear, RotateFullImage, 13.0, 0x7d8320d729676a33},
      {"bicubic wide 13", Fill::NoDataRuns, 301, 23, 1, MethodBicubic, RotateFullImage, 13.0, 0x73a0fc2faf3d6ceb},
      {"Lanczos3 wide 13", Fill::NoDataRuns, 301, 23, 1, MethodLanczos3, RotateFullImage, 13.0, 0xfa66caed8418a4bc},
      {"no-data linear", Fill::NoDataRuns, 61, 39, 1, MethodLinear, RotateFullImage, 13.0, 0x5d888e471f0a973c},
      {"no-data bicubic", Fill::NoDataRuns, 61, 39, 1, MethodBicubic, RotateFullImage, -37.5, 0x8bfaa80654c24689},
      {"no-data Lanczos3", Fill::NoDataRuns, 61, 39, 1, MethodLanczos3, RotateFullImage, 13.0, 0x93833010097c16d8},
      {"NaN linear", Fill::NaNs, 45, 29, 1, MethodLinear, RotateFullImage, 13.0, 0x3f8200dd3d65b9d},
      {"NaN bicubic", Fill::NaNs, 45, 29, 1, MethodBicubic, RotateFullImage, 13.0, 0x40272a7a8ac85c77},
      {"NaN Lanczos3", Fill::NaNs, 45, 29, 1, MethodLanczos3, RotateFullImage, -37.5, 0xd9b3c2edb14939cd},
      {"all no-data", Fill::AllNoData, 19, 13, 1, MethodBicubic, RotateFullImage, 13.0, 0x78effbc0eb228695},
      {"1 x 1", Fill::Smooth, 1, 1, 1, MethodLanczos3, RotateFullImage, 13.0, 0x1a32bc84d08fa3f},
      {"one row", Fill::Smooth, 40, 1, 1, MethodLinear, RotateFullImage, 13.0, 0x40ccd2478d69ab7},
      {"colour linear", Fill::NoDataRuns, 47, 33, 3, MethodLinear, RotateFullImage, 13.0, 0x3aff4f27ceafb059},
      {"colour bicubic", Fill::NoDataRuns, 47, 33, 3, MethodBicubic, RotateFullImage, -37.5, 0x307803836be71652},
      {"colour Lanczos3", Fill::NoDataRuns, 47, 33, 3, MethodLanczos3, RotateFullImage, 13.0, 0xade7f6259388fc65},
      {"colour Lanczos3 90", Fill::NaNs, 47, 33, 3, MethodLanczos3, RotateFullImage, 90.0, 0xd49e6feb788f0d3},
      {"colour neural", Fill::Smooth, 31, 25, 3, MethodNeuro, RotateFullImage, 13.0, 0x144705176ce625e9},
      {"colour wide bicubic", Fill::Smooth, 283, 17, 3, MethodBicubic, RotateFullImage, 13.0, 0x1b3ae06ebf0166e8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are made anew before each rotation, since they stay in force until the next
    // call.
    for (const bool plain : {false, true})
      for (const int workers : {1, 2, 8}) {
        SCOPED_TRACE(testing::Message() << "plain " << plain << ", workers " << workers);
        ForcePlainPaths(plain);
        SetParallelWorkerCount(workers);
        const auto value = [&](int x, int y, int p) { return Value(c.fill, c.w, c.h, x, y, p); };
        // Source and target are rebuilt for every run, so slot 2 does not start with the result of
        // the run before.
        MakeImage(1, c.w, c.h, c.planes, value);
        MakeImage(2, c.w, c.h, c.planes, value);
        ASSERT_TRUE(RotateImage(1, 2, c.method, c.sizeMode, c.angle));
        // The method is passed as an argument, and the global choice must still be the linear one
        // set in SetUp, also when c.method is another.
        EXPECT_EQ(InterpolationMethod, MethodLinear);
        // On a mismatch the message shows the new hash in the notation of the table.
        EXPECT_EQ(SlotPixelHash(2), c.hash) << std::hex << "0x" << SlotPixelHash(2);
      }
  }
}

} // namespace
