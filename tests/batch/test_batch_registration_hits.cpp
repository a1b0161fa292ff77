// One-mark runs whose marked star is sharp and shares its mark with a wider, fainter star:
// the search must keep the sharp star in every frame, wherever its light falls on the
// pixels, and never take it for a single-pixel hit and move over to the wider star.
#include "support/batch_engine_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
namespace fs = std::filesystem;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::RegistrationRunFixture;

namespace {

constexpr int W = 120, H = 90;

// A star as the sensor records it: a Gaussian integrated over each pixel (pixel i covers
// i - 0.5 .. i + 0.5); Peak is its value on its brightest pixel when centred on one.
struct Star {
  double x, y, fwhm, peak;
};

double PixelShare(double fwhm, double from, double to) {
  const double k = 1.0 / (fwhm / 2.354820045 * std::sqrt(2.0));
  return 0.5 * (std::erf(to * k) - std::erf(from * k));
}

double StarValue(const Star &s, double dx, double dy, int x, int y) {
  const double cx = s.x + dx, cy = s.y + dy;
  const double centre = PixelShare(s.fwhm, -0.5, 0.5);
  return s.peak * PixelShare(s.fwhm, x - 0.5 - cx, x + 0.5 - cx) * PixelShare(s.fwhm, y - 0.5 - cy, y + 0.5 - cy) /
         (centre * centre);
}

// The sum of a star's 3 x 3 pixels around its nearest pixel, centred there.
double Sum3x3(double fwhm, double peak) {
  const double centre = PixelShare(fwhm, -0.5, 0.5), side = PixelShare(fwhm, -1.5, 1.5);
  return peak * side * side / (centre * centre);
}

class RegistrationHitsTest : public RegistrationRunFixture {
protected:
  // A frame of the stars moved by (dx, dy) over a sloping sky, with noise of its own seed.
  void WriteFrame(const std::string &name, const std::vector<Star> &stars, double dx, double dy, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, 3.0);
    MakeImage(40, W, H, 1, [&](int x, int y, int) {
      double v = 100.0 + 0.2 * x + 0.1 * y;
      for (const Star &s : stars)
        v += StarValue(s, dx, dy, x, y);
      return static_cast<float>(v + noise(gen));
    });
    SlotUsed[40] = true;
    UpdateMinMax(40);
    EXPECT_TRUE(SaveFits(40, -32, (dir.path / name).string(), false, false)) << name;
    FreeSlot(40);
  }

  int Target() const { return BatchEngine().BatchTargetSlot; }

  void ReadWrittenList() {
    std::vector<fs::path> lists;
    for (const auto &e : fs::directory_iterator(dir.path))
      if (e.path().extension() == ".qvl")
        lists.push_back(e.path());
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_TRUE(ReadShiftList(lists[0].string()).Loaded) << lists[0];
    ShiftListLoaded = false;
  }
};

// The marked star 1.17-1.33 px FWHM, a wider one 8 px away in the same mark whose 3 x 3 sum
// is 60-90 % of the marked star's; frames moved by whole pixels (the sharp star on a pixel
// centre, where its neighbours hold the least of it) and by fractions. Every frame is
// registered on the sharp star within 0.1 px.
TEST_F(RegistrationHitsTest, OneMarkKeepsASharpStarBesideAWiderOne) {
  struct Case {
    double fwhm;     // the marked star
    double wideFwhm; // the star beside it
    double share;    // the wider star's 3 x 3 sum against the marked star's
  };
  const Case cases[] = {{1.17, 3.0, 0.6}, {1.25, 2.5, 0.75}, {1.33, 3.0, 0.9}};
  const double moves[6][2] = {{0, 0}, {1, -2}, {0.25, 0.5}, {-2, 1}, {0.5, -0.25}, {-0.75, -1.5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "FWHM " << c.fwhm << " beside " << c.wideFwhm << " at " << c.share);
    ResetAllSlots();
    messages.clear();
    for (const auto &e : fs::directory_iterator(dir.path))
      fs::remove(e.path());
    const Star sharp{40, 30, c.fwhm, 3000};
    const double widePeak = c.share * Sum3x3(c.fwhm, sharp.peak) / Sum3x3(c.wideFwhm, 1.0);
    const std::vector<Star> stars = {
        sharp, {34.4, 35.6, c.wideFwhm, widePeak}, {88.3, 61.7, 2.5, 2000}, {20.6, 66.2, 3.0, 900}};
    for (int i = 0; i < 6; ++i)
      WriteFrame("f00" + std::to_string(i + 1) + ".fit", stars, moves[i][0], moves[i][1], 11u + i);
    onStarCheck = [this] {
      TSlotMarks &m = SlotMarks[static_cast<size_t>(Target())];
      m.Shape1 = {33, 23, 47, 37};
      m.Shape1Visible = true;
      MarkersChanged = true;
      ClickStarCheckNoMore(true);
      PressStarCheckOk();
    };
    SetList((dir.path / "f001.fit").string(), (dir.path / "sum.fit").string(), {{10, {}, false}});
    BatchSteps[2].Selection = 1;
    Start();
    Drive();
    EXPECT_TRUE(messages.empty()) << messages.front();
    ASSERT_TRUE(IsUsedSlot(Target()));
    FreeSlot(Target());
    ReadWrittenList();
    ASSERT_EQ(StackFileCount, 6);
    for (int k = 0; k < StackFileCount; ++k) {
      const TShiftRecord &r = ShiftRecords[static_cast<size_t>(k)];
      const std::string name = fs::path(StackFileList[static_cast<size_t>(k)]).filename().string();
      const int i = name[3] - '1';
      SCOPED_TRACE(name);
      EXPECT_NEAR(r.RefX1, sharp.x, 0.1);
      EXPECT_NEAR(r.RefY1, sharp.y, 0.1);
      EXPECT_NEAR(r.ImageX1 - r.RefX1, moves[i][0], 0.1);
      EXPECT_NEAR(r.ImageY1 - r.RefY1, moves[i][1], 0.1);
    }
  }
}

} // namespace
