// Hot pixels and cosmic rays near a marked star on realistic lights (noise, a sloping sky,
// a dither): the search for the marked star stays inside its window and never takes the
// bright pixel for the star. With two registering steps ("An Zieldatei anpassen" before "Zur
// Zieldatei addieren") the second follows the first step's registration: it never searches
// the resampled light, where the interpolation has smeared the pixel over its neighbours.
#include "measure/ReferencePoints.h"
#include "support/batch_engine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
namespace fs = std::filesystem;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::RegistrationRunFixture;
using quenlith::testing_support::Step;

namespace {

constexpr int W = 110, H = 84;

struct Star {
  double x, y, amplitude, sigma;
};
const std::vector<Star> Field = {{28, 22, 3000, 1.8}, {84, 58, 2200, 2.0}, {50, 66, 1400, 1.7},
                                 {92, 18, 1100, 2.2}, {18, 60, 900, 1.9},  {70, 32, 1000, 2.0}};
const TPointF Marked[2] = {{28, 22}, {84, 58}};

double SkyAt(double x, double y, double shiftX, double shiftY) {
  double v = 120.0 + 0.15 * x + 0.1 * y;
  for (const Star &s : Field) {
    const double dx = x - s.x - shiftX, dy = y - s.y - shiftY;
    v += s.amplitude * std::exp(-(dx * dx + dy * dy) / (2 * s.sigma * s.sigma));
  }
  return v;
}

// A bright pixel beside marked star 1 or 2: a hot pixel stands still on the sensor (it is in
// the reference too), a cosmic ray hits the registered light only.
struct Bright {
  int mark;
  int dx, dy; // from the marked star's place on the sensor
  bool hot;
  float value;
};

class HotPixelRunTest : public RegistrationRunFixture {
protected:
  // Writes light n (1 the reference, 2 the registered one) into folder; returns its pixels.
  std::vector<float> WriteLight(const fs::path &folder, int n, TPointF dither, const Bright &b) {
    std::mt19937 random(500u + static_cast<unsigned>(n));
    std::normal_distribution<double> noise(0.0, 4.0);
    MakeImage(40, W, H, 1,
              [&](int x, int y, int) { return static_cast<float>(SkyAt(x, y, dither.X, dither.Y) + noise(random)); });
    if (b.hot || n == 2) {
      const TPointF m = Marked[b.mark - 1];
      const double sx = m.X + (b.hot ? 0.0 : dither.X), sy = m.Y + (b.hot ? 0.0 : dither.Y);
      const int x = static_cast<int>(std::lround(sx)) + b.dx, y = static_cast<int>(std::lround(sy)) + b.dy;
      SlotImage[40].Planes[1][static_cast<size_t>(y) * W + static_cast<size_t>(x)] += b.value;
    }
    SlotUsed[40] = true;
    UpdateMinMax(40);
    std::vector<float> pixels = SlotImage[40].Planes[1];
    const fs::path file = folder / ("light 0" + std::to_string(n) + ".fit");
    EXPECT_TRUE(SaveFits(40, -32, file.string(), false, false)) << file;
    FreeSlot(40);
    return pixels;
  }

  int Target() const { return BatchEngine().BatchTargetSlot; }

  // The run over the reference and one light with the given marks and registering steps.
  void RunPair(const fs::path &folder, int marks, bool twoSteps) {
    onStarCheck = [this, marks] {
      TSlotMarks &m = SlotMarks[static_cast<size_t>(Target())];
      for (int k = 0; k < marks; ++k) {
        const int x = static_cast<int>(Marked[k].X), y = static_cast<int>(Marked[k].Y);
        (k == 0 ? m.Shape1 : m.Shape2) = {x - 7, y - 7, x + 7, y + 7};
        (k == 0 ? m.Shape1Visible : m.Shape2Visible) = true;
      }
      MarkersChanged = true;
      ClickStarCheckNoMore(true);
      PressStarCheckOk();
    };
    std::vector<Step> steps;
    if (twoSteps)
      steps.push_back({14, {}, false});
    steps.push_back({10, {}, false});
    SetList((folder / "light 01.fit").string(), (folder / "summe.fit").string(), steps);
    for (int n = 2; n <= BatchStepCount; ++n)
      BatchSteps[static_cast<size_t>(n)].Selection = marks;
    Start();
    Drive();
  }
};

// The registered light's offset from the truth: the stack less the reference is the light
// as it was resampled onto the reference; the brightness centroids of the field stars away
// from the bright pixel are compared with the stars' places.
TPointF StackedOffset(const Plane &sum, const std::vector<float> &reference, TPointF avoid) {
  double ex = 0, ey = 0;
  int used = 0;
  for (const Star &s : Field) {
    if (std::hypot(s.x - avoid.X, s.y - avoid.Y) < 10 || s.amplitude < 1000)
      continue;
    double w = 0, wx = 0, wy = 0;
    for (int y = static_cast<int>(s.y) - 6; y <= static_cast<int>(s.y) + 6; ++y)
      for (int x = static_cast<int>(s.x) - 6; x <= static_cast<int>(s.x) + 6; ++x) {
        if (std::hypot(x - s.x, y - s.y) > 6)
          continue;
        const size_t i = static_cast<size_t>(y) * W + static_cast<size_t>(x);
        const double v = static_cast<double>(sum[i]) - reference[i] - (120.0 + 0.15 * x + 0.1 * y);
        w += v;
        wx += v * (x - s.x);
        wy += v * (y - s.y);
      }
    if (w <= 0)
      continue;
    ex += wx / w;
    ey += wy / w;
    ++used;
  }
  if (used == 0)
    return {99, 99};
  return {static_cast<float>(ex / used), static_cast<float>(ey / used)};
}

// The run's list entry of light 02, or null when the list does not hold it.
const TShiftRecord *ListedRecord(const std::string &name) {
  for (int i = 0; i < StackFileCount && static_cast<size_t>(i) < StackFileList.size(); ++i)
    if (StackFileList[static_cast<size_t>(i)].ends_with(name))
      return &ShiftRecords[static_cast<size_t>(i)];
  return nullptr;
}

// Hot pixels and cosmic rays 3 to 20 px from a marked star (inside the search window and
// outside it, among them the two places a search once jumped to), one and two marks, one
// registering step (the search sees the raw light) and two (the second step follows a light
// the first has resampled), with "Add" and with "Sigma" (which stacks the run's list at the
// end): the light is stacked within 0.1 px, never left out, and the list holds it with the
// points it was stacked with.
TEST_F(HotPixelRunTest, BrightPixelsBesideAMarkNeitherMoveNorLeaveOutTheLight) {
  const Bright cases[] = {
      {1, 3, 0, true, 4000},   {1, -3, -2, true, 6000},   {1, 4, 3, true, 4000},     {1, -6, 5, true, 4000},
      {1, 7, -7, true, 5000},  {1, 12, 0, true, 4000},    {1, -16, -13, true, 4000}, {1, 0, 20, true, 4000},
      {2, 11, 16, true, 4000}, {2, -5, 4, true, 4000},    {1, 3, 0, false, 6000},    {1, -4, 3, false, 8000},
      {1, 6, -6, false, 6000}, {1, -12, -8, false, 6000}, {2, 8, 8, false, 6000},    {2, -3, -3, false, 9000},
  };
  const TPointF dither{-1.7f, 1.1f};
  int run = 0;
  for (const Bright &b : cases)
    for (const int marks : {1, 2}) {
      if (b.mark > marks)
        continue;
      for (const bool twoSteps : {false, true})
        for (const int function : {0, 5}) {
          SCOPED_TRACE(std::string(b.hot ? "hot pixel" : "cosmic ray") + " at (" + std::to_string(b.dx) + ", " +
                       std::to_string(b.dy) + ") from mark " + std::to_string(b.mark) + ", " + std::to_string(marks) +
                       " marks, " + (twoSteps ? "two registering steps" : "one registering step") + ", " +
                       (function == 0 ? "Add" : "Sigma"));
          ResetAllSlots();
          messages.clear();
          StackFileList.clear();
          ShiftRecords.clear();
          StackFunction = function;
          const fs::path folder = dir.path / ("run" + std::to_string(run++));
          fs::create_directories(folder);
          const std::vector<float> reference = WriteLight(folder, 1, {0, 0}, b);
          WriteLight(folder, 2, dither, b);
          RunPair(folder, marks, twoSteps);
          EXPECT_TRUE(messages.empty()) << messages.front();
          EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
          EXPECT_EQ(BatchEngine().LeftOutFiles, 0) << (BatchStatus.ReportLines.empty() ? "" : BatchStatus.ReportLines[0]);
          EXPECT_EQ(BatchEngine().BatchFileCounter, 2);
          // What the list holds is what "Sigma" stacks: the light, at its true place.
          const TShiftRecord *r = ListedRecord("light 02.fit");
          ASSERT_NE(r, nullptr) << "the light is not in the run's list";
          EXPECT_EQ(StackFileCount, 2);
          EXPECT_NEAR(r->ImageX1 - r->RefX1, dither.X, 0.1);
          EXPECT_NEAR(r->ImageY1 - r->RefY1, dither.Y, 0.1);
          if (marks == 2) {
            EXPECT_NEAR(r->ImageX2 - r->RefX2, dither.X, 0.1);
            EXPECT_NEAR(r->ImageY2 - r->RefY2, dither.Y, 0.1);
          }
          ASSERT_TRUE(IsUsedSlot(Target()));
          const Plane &sum = SlotImage[static_cast<size_t>(Target())].Planes[1];
          if (function == 0) {
            const TPointF m = Marked[b.mark - 1];
            const TPointF off =
                StackedOffset(sum, reference, {m.X + static_cast<float>(b.dx), m.Y + static_cast<float>(b.dy)});
            EXPECT_LT(std::hypot(off.X, off.Y), 0.1) << off.X << ", " << off.Y;
          }
          FreeSlot(Target());
        }
    }
}

// A hot pixel on the top of a marked star, 0.7 to 1.2 times the star's peak, on the star's
// brightest pixel's neighbour on the reference and, the light dithered, on the star's slope
// there: the centroid road's points are the stars' fits, and the pixel once drew them 0.2 px.
// One and two marks: the light is stacked where it belongs, within 0.03 px.
TEST_F(HotPixelRunTest, AHotPixelOnAMarkedStarsTopDoesNotMoveTheLight) {
  const Bright cases[] = {{1, 0, -1, true, 2500}, {1, 1, 0, true, 3500}, {2, 0, 1, true, 2000}, {2, -1, 0, true, 1600}};
  const TPointF dither{-1.7f, 1.1f};
  int run = 0;
  for (const Bright &b : cases)
    for (const int marks : {1, 2}) {
      if (b.mark > marks)
        continue;
      SCOPED_TRACE("hot pixel at (" + std::to_string(b.dx) + ", " + std::to_string(b.dy) + ") from mark " +
                   std::to_string(b.mark) + ", " + std::to_string(marks) + " marks");
      ResetAllSlots();
      messages.clear();
      StackFileList.clear();
      ShiftRecords.clear();
      StackFunction = 0;
      const fs::path folder = dir.path / ("top" + std::to_string(run++));
      fs::create_directories(folder);
      WriteLight(folder, 1, {0, 0}, b);
      WriteLight(folder, 2, dither, b);
      RunPair(folder, marks, false);
      EXPECT_TRUE(messages.empty()) << messages.front();
      EXPECT_EQ(BatchEngine().LeftOutFiles, 0) << (BatchStatus.ReportLines.empty() ? "" : BatchStatus.ReportLines[0]);
      const TShiftRecord *r = ListedRecord("light 02.fit");
      ASSERT_NE(r, nullptr) << "the light is not in the run's list";
      EXPECT_NEAR(r->ImageX1 - r->RefX1, dither.X, 0.03);
      EXPECT_NEAR(r->ImageY1 - r->RefY1, dither.Y, 0.03);
      if (marks == 2) {
        EXPECT_NEAR(r->ImageX2 - r->RefX2, dither.X, 0.03);
        EXPECT_NEAR(r->ImageY2 - r->RefY2, dither.Y, 0.03);
      }
      if (IsUsedSlot(Target()))
        FreeSlot(Target());
    }
}

} // namespace
