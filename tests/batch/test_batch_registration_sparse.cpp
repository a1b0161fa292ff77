// A sparse field: five stars, too few for the field's stars to measure how well a light is
// registered. The user hears it once when the marks are set, no light is lost for it, every
// light stacked unmeasured is named at the run's end, and cosmic rays on the reference (the
// brightest peaks of the field's empty cells) are not taken for stars no light shows.
#include "batch/BatchRegistration.h"
#include "batch/RegistrationVouch.h"
#include "support/batch_engine_fixture.h"
#include "support/fresh_seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

using namespace quenlith;
namespace fs = std::filesystem;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::RegistrationRunFixture;
using quenlith::testing_support::Step;

namespace {

constexpr int W = 640, H = 420;

struct Star {
  double x, y, amplitude, sigma;
};
// The marked stars first.
const Star Stars[] = {
    {180.4, 130.7, 6000, 1.8}, {470.3, 300.2, 5000, 1.9}, {90.6, 330.1, 3000, 1.7}, {560.2, 80.5, 2500, 1.8},
    {330.8, 220.4, 2000, 1.7}};
constexpr int LightCount = 7;

// The stack list's record of a light, or null where the run did not stack it.
const TShiftRecord *StackedRecord(const std::string &name) {
  for (int k = 0; k < StackFileCount; ++k)
    if (StackFileList[static_cast<size_t>(k)] == name)
      return &ShiftRecords[static_cast<size_t>(k)];
  return nullptr;
}

class SparseFieldTest : public RegistrationRunFixture {
protected:
  std::vector<TPointF> shifts;

  // Light n (0: the reference) shifted by up to 3 px; cosmic-ray tracks of 2-3 pixels in
  // every light at new places (the reference's among them: the empty cells' brightest peaks).
  // Where given, light n's rows are spread about the centre row by 1 + stretches[n] (the
  // vertical scale change differential refraction makes low in the sky).
  std::vector<double> stretches;
  void WriteNight(unsigned seed, double firstAmplitude = Stars[0].amplitude) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    shifts.assign(LightCount, TPointF{});
    for (int n = 1; n < LightCount; ++n)
      shifts[static_cast<std::size_t>(n)] = {static_cast<float>(6 * unit(random) - 3),
                                             static_cast<float>(6 * unit(random) - 3)};
    for (int n = 0; n < LightCount; ++n) {
      std::normal_distribution<double> noise(0.0, 8.0);
      const TPointF s = shifts[static_cast<std::size_t>(n)];
      MakeImage(40, W, H, 1, [&](int x, int y, int) {
        double v = 500 + 0.1 * x;
        for (const Star &star : Stars) {
          const double amplitude = &star == &Stars[0] ? firstAmplitude : star.amplitude;
          const double stretch = n < static_cast<int>(stretches.size()) ? stretches[static_cast<std::size_t>(n)] : 0.0;
          const double ex = x - star.x - s.X, ey = y - (H - 1) / 2.0 - (star.y - (H - 1) / 2.0) * (1 + stretch) - s.Y;
          v += amplitude * std::exp(-(ex * ex + ey * ey) / (2 * star.sigma * star.sigma));
        }
        return static_cast<float>(v + noise(random));
      });
      for (int ray = 0; ray < 12; ++ray) {
        const int x = 20 + static_cast<int>(unit(random) * (W - 40)), y = 20 + static_cast<int>(unit(random) * (H - 40));
        const int length = 2 + static_cast<int>(unit(random) * 2);
        const float height = static_cast<float>(2000 + 3000 * unit(random));
        for (int k = 0; k < length; ++k)
          SlotImage[40].Planes[1][static_cast<std::size_t>(y + k / 2) * W + static_cast<std::size_t>(x + k)] += height;
      }
      SlotUsed[40] = true;
      UpdateMinMax(40);
      ASSERT_TRUE(SaveFits(40, -32, Name(n + 1), false, false));
      FreeSlot(40);
    }
  }
  // A field of three stars (or stars), the first marked, the lights turned about the frame's
  // centre by turns[n] radians (0: the reference) and shifted by up to shift px; the noise
  // drawn from seed. Where given, an object passing the field (an asteroid) shows in light
  // passingLight alone, and touch(n) changes light n's pixels (in slot 40) before it is saved.
  static constexpr Star Three[] = {{300.4, 200.7, 6000, 1.8}, {520.3, 330.2, 5000, 1.9}, {110.6, 90.1, 4000, 1.7}};
  void WriteTurnedNight(unsigned seed, const std::vector<double> &turns, std::span<const Star> stars = Three,
                        double shift = 3, const Star *passing = nullptr, std::size_t passingLight = 0,
                        const std::function<void(std::size_t)> &touch = nullptr) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    shifts.assign(turns.size(), TPointF{});
    for (std::size_t n = 1; n < turns.size(); ++n)
      shifts[n] = {static_cast<float>(shift * (2 * unit(random) - 1)), static_cast<float>(shift * (2 * unit(random) - 1))};
    const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
    for (std::size_t n = 0; n < turns.size(); ++n) {
      std::normal_distribution<double> noise(0.0, 8.0);
      const double c = std::cos(turns[n]), sn = std::sin(turns[n]);
      MakeImage(40, W, H, 1, [&](int x, int y, int) {
        double v = 500 + 0.1 * x;
        const auto add = [&](const Star &star) {
          const double sx = cx + c * (star.x - cx) - sn * (star.y - cy) + shifts[n].X;
          const double sy = cy + sn * (star.x - cx) + c * (star.y - cy) + shifts[n].Y;
          const double ex = x - sx, ey = y - sy;
          v += star.amplitude * std::exp(-(ex * ex + ey * ey) / (2 * star.sigma * star.sigma));
        };
        for (const Star &star : stars)
          add(star);
        if (passing && n == passingLight)
          add(*passing);
        return static_cast<float>(v + noise(random));
      });
      if (touch)
        touch(n);
      SlotUsed[40] = true;
      UpdateMinMax(40);
      ASSERT_TRUE(SaveFits(40, -32, Name(static_cast<int>(n) + 1), false, false));
      FreeSlot(40);
    }
  }
  // The run of one mark on star s, "Keine Kontrolle mehr" at the first check; each check's
  // prompt into prompts where given.
  void RunOneMark(const Star &s, std::vector<std::string> *prompts = nullptr) {
    onStarCheck = [&s, prompts] {
      if (prompts)
        prompts->push_back(StarCheck.Prompt);
      TSlotMarks &m = SlotMarks[static_cast<size_t>(BatchEngine().BatchTargetSlot)];
      m.Shape1 = {static_cast<int>(s.x) - 8, static_cast<int>(s.y) - 8, static_cast<int>(s.x) + 8,
                  static_cast<int>(s.y) + 8};
      m.Shape1Visible = true;
      MarkersChanged = true;
      ClickStarCheckNoMore(true);
      PressStarCheckOk();
    };
    SetList(Name(1), (dir.path / "summe.fit").string(), {{10, {}, false}});
    BatchSteps[2].Selection = 1;
    Start();
    Drive();
  }
  // The "Übernommen" line that names light n, or "".
  std::string AcceptedLine(int n) const {
    std::string line;
    for (const std::string &l : BatchStatus.ReportLines)
      if (l.starts_with("Übernommen") && l.ends_with(": " + Name(n)))
        line = l;
    return line;
  }
  // A light miss px off: its line gives that miss within 25 % (or 0.03 px).
  static void ExpectLineGivesMiss(const std::string &line, double miss) {
    const std::size_t at = line.find("um bis zu ");
    if (at == std::string::npos) {
      ADD_FAILURE() << "stacked " << miss << " px off without its miss: " << line;
      return;
    }
    std::string figure = line.substr(at + 10, line.find(' ', at + 10) - at - 10);
    std::replace(figure.begin(), figure.end(), ',', '.');
    EXPECT_NEAR(std::stod(figure), miss, std::max(0.03, 0.25 * miss)) << line;
  }
  // A light in place that a faint mark alone placed (r its record, s its true shift): within
  // 0.25 px, or, where the noise of the mark's two centres (the reference's and its own) carries
  // it further, named at the end as unmeasured and within 4 times their expected error (rms over
  // both axes: 0.085 px for a mark of peak 150, as 200 draws measure it; a miss beyond that
  // comes fewer than 1 in a million lights by noise).
  void ExpectPlacedByFaintMark(const TShiftRecord &r, TPointF s, const Star &mark, int n) const {
    const double miss = std::hypot(r.ImageX1 - r.RefX1 - s.X, r.ImageY1 - r.RefY1 - s.Y);
    if (miss < 0.25)
      return;
    const double flux = 2 * std::numbers::pi * mark.amplitude * mark.sigma * mark.sigma;
    const double error = std::sqrt(2.0) * StarPositionError(mark.sigma, mark.sigma, flux, 8.0);
    EXPECT_LT(miss, 4 * error) << "further off than the mark's noise carries it";
    const std::string name = Name(n);
    EXPECT_TRUE(std::any_of(BatchStatus.ReportLines.begin(), BatchStatus.ReportLines.end(),
                            [&](const std::string &l) {
                              return l.starts_with("Ungemessen gestapelt") &&
                                     (l.find(": " + name + ",") != std::string::npos || l.ends_with(": " + name) ||
                                      l.find(", " + name + ",") != std::string::npos || l.ends_with(", " + name));
                            }))
        << "a light " << miss << " px off stacked without a word";
  }
  // Frees the run's stack and removes its lists and sums, for the next run in the same folder.
  void ClearRun() {
    if (IsUsedSlot(BatchEngine().BatchTargetSlot))
      FreeSlot(BatchEngine().BatchTargetSlot);
    for (const auto &e : fs::directory_iterator(dir.path))
      if (e.path().extension() == ".qvl" || e.path().filename().string().starts_with("summe"))
        fs::remove(e.path());
  }
  std::string Name(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "light %02d.fit", n);
    return (dir.path / name).string();
  }
};

// One mark and two marks, each on two nights: once the marks are set the status window says
// once that the frame has too few stars beside the marks to measure the lights by, every later light is stacked within 0.1 px of
// the truth at its marks (none is lost), and the end line names them all as unmeasured.
TEST_F(SparseFieldTest, TheUserIsToldOnceAndEveryLightIsStackedAndNamed) {
  for (const unsigned seed : {11u, 12u})
    for (const int marks : {1, 2}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", marks " + std::to_string(marks));
      WriteNight(seed);
      ResetAllSlots();
      messages.clear();
      StackFileList.clear();
      ShiftRecords.clear();
      // The status window's line as the run goes: the sparse field said once, the check at
      // marking not shown again for it.
      int told = 0, checks = 0;
      bool showing = false;
      onPump = [&] {
        const bool now = BatchStatus.SpareLine.starts_with("Das Bild hat nur ");
        if (now && !showing) {
          // The stars beside the marks (a ray the star fit takes for a star may add one).
          bool counted = false;
          for (int k = 5 - marks; k < FieldMissMinStars; ++k)
            counted = counted || BatchStatus.SpareLine == SparseFieldText(k, FieldMissMinStars);
          EXPECT_TRUE(counted) << BatchStatus.SpareLine;
        }
        told += now && !showing ? 1 : 0;
        showing = now;
      };
      onStarCheck = [&] {
        ++checks;
        TSlotMarks &m = SlotMarks[static_cast<size_t>(BatchEngine().BatchTargetSlot)];
        for (int k = 0; k < marks; ++k) {
          const Star &s = Stars[k];
          const TImageRect rect{static_cast<int>(s.x) - 8, static_cast<int>(s.y) - 8, static_cast<int>(s.x) + 8,
                                static_cast<int>(s.y) + 8};
          (k == 0 ? m.Shape1 : m.Shape2) = rect;
          (k == 0 ? m.Shape1Visible : m.Shape2Visible) = true;
        }
        MarkersChanged = true;
        ClickStarCheckNoMore(true);
        PressStarCheckOk();
      };
      SetList(Name(1), (dir.path / "summe.fit").string(), {{10, {}, false}});
      BatchSteps[2].Selection = marks;
      Start();
      Drive();
      EXPECT_TRUE(messages.empty()) << messages.front();
      onPump = nullptr;
      EXPECT_EQ(told, 1);
      EXPECT_EQ(checks, 1);
      std::vector<std::string> stacked;
      for (int n = 2; n <= LightCount; ++n) {
        SCOPED_TRACE(Name(n));
        const TShiftRecord *r = StackedRecord(Name(n));
        ASSERT_NE(r, nullptr) << "a good light lost";
        stacked.push_back(Name(n));
        const TPointF s = shifts[static_cast<std::size_t>(n - 1)];
        EXPECT_NEAR(r->ImageX1 - r->RefX1, s.X, 0.1);
        EXPECT_NEAR(r->ImageY1 - r->RefY1, s.Y, 0.1);
        if (marks == 2) {
          EXPECT_NEAR(r->ImageX2 - r->RefX2, s.X, 0.1);
          EXPECT_NEAR(r->ImageY2 - r->RefY2, s.Y, 0.1);
        }
      }
      ASSERT_FALSE(BatchStatus.ReportLines.empty());
      EXPECT_EQ(BatchStatus.ReportLines.back(), UnmeasuredLightsText(stacked));
      EXPECT_EQ(BatchStatus.SpareLine, UnmeasuredCountText(LightCount - 1));
      ClearRun();
    }
}

// A faint mark (a star of 110 over a noise of 8) on the sparse field: the check at marking
// names it, together with the sparse field; taken with "Ok, weiter", the lights are not lost
// for its predicted error but stacked and named unmeasured, except a light that the field's
// few stars show off: its line gives the miss they measure, its true miss within 25 % (or
// 0.03 px), and it lies more than 0.1 px off.
TEST_F(SparseFieldTest, AFaintMarkTakenAtMarkingLosesNoLight) {
  WriteNight(21, 110);
  ResetAllSlots();
  std::vector<std::string> prompts;
  RunOneMark(Stars[0], &prompts);
  EXPECT_TRUE(messages.empty()) << messages.front();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_TRUE(prompts[1].starts_with("Das Bild hat nur ")) << prompts[1];
  EXPECT_NE(prompts[1].find("Der markierte Stern 1 ist zu schwach"), std::string::npos) << prompts[1];
  std::vector<std::string> stacked;
  for (int n = 2; n <= LightCount; ++n) {
    SCOPED_TRACE(Name(n));
    const TShiftRecord *r = StackedRecord(Name(n));
    ASSERT_NE(r, nullptr) << "a light lost for the mark the user took";
    const TPointF s = shifts[static_cast<std::size_t>(n - 1)];
    // As well as a star of 14x the noise places it (the prompt's expected error, twice).
    const double miss = std::hypot(r->ImageX1 - r->RefX1 - s.X, r->ImageY1 - r->RefY1 - s.Y);
    EXPECT_LT(miss, 0.25);
    const std::string line = AcceptedLine(n);
    if (line.empty()) {
      stacked.push_back(Name(n));
      continue;
    }
    // (one mark on a shift: the miss is the same over the frame)
    const std::string prefix = "Übernommen, aber die Sterne des Feldes zeigen das Bild um bis zu ";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    std::string figure = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
    std::replace(figure.begin(), figure.end(), ',', '.');
    EXPECT_GT(miss, PlacementLimit) << line;
    EXPECT_NEAR(std::stod(figure), miss, std::max(0.03, 0.25 * miss)) << line;
  }
  ASSERT_FALSE(BatchStatus.ReportLines.empty());
  EXPECT_EQ(BatchStatus.ReportLines.back(), UnmeasuredLightsText(stacked));
}

// One mark and two marks on the five stars, two lights stretched along the vertical by 3e-3
// and -2.5e-3 (differential refraction): the similarity of a turn and a scale cannot follow
// that, but the five stars show it: each stretched light is stacked with a line that gives its
// true largest miss over the frame's central 90 % within 25 % (or 0.03 px), and the lights in
// place are stacked without one.
TEST_F(SparseFieldTest, AStretchedLightTheFewStarsShowOffIsNamedWithItsMiss) {
  stretches = {0, 0, 0, 3e-3, 0, -2.5e-3, 0};
  for (const unsigned seed : {31u, 32u})
    for (const int marks : {1, 2}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", marks " + std::to_string(marks));
      WriteNight(seed);
      ResetAllSlots();
      StackFileList.clear();
      ShiftRecords.clear();
      BatchStatus.ReportLines.clear();
      onStarCheck = [&] {
        TSlotMarks &m = SlotMarks[static_cast<size_t>(BatchEngine().BatchTargetSlot)];
        for (int k = 0; k < marks; ++k) {
          const Star &s = Stars[k];
          const TImageRect rect{static_cast<int>(s.x) - 8, static_cast<int>(s.y) - 8, static_cast<int>(s.x) + 8,
                                static_cast<int>(s.y) + 8};
          (k == 0 ? m.Shape1 : m.Shape2) = rect;
          (k == 0 ? m.Shape1Visible : m.Shape2Visible) = true;
        }
        MarkersChanged = true;
        ClickStarCheckNoMore(true);
        PressStarCheckOk();
      };
      SetList(Name(1), (dir.path / "summe.fit").string(), {{10, {}, false}});
      BatchSteps[2].Selection = marks;
      Start();
      Drive();
      EXPECT_TRUE(messages.empty()) << messages.front();
      const double cy = (H - 1) / 2.0;
      for (int n = 2; n <= LightCount; ++n) {
        SCOPED_TRACE(Name(n));
        ASSERT_NE(StackedRecord(Name(n)), nullptr) << "a light lost";
        // The marks place the light by the similarity through their true places (a shift for
        // one mark); what it leaves of the stretch, largest over the central 90 %.
        const double stretch = stretches[static_cast<std::size_t>(n - 1)];
        const TPointF s = shifts[static_cast<std::size_t>(n - 1)];
        const auto truth = [&](double x, double y) {
          return std::complex<double>(x + s.X, cy + (y - cy) * (1 + stretch) + s.Y);
        };
        const std::complex<double> z1(Stars[0].x, Stars[0].y), z2(Stars[1].x, Stars[1].y);
        const std::complex<double> a = marks == 1 ? 1.0 : (truth(z2.real(), z2.imag()) - truth(z1.real(), z1.imag())) / (z2 - z1);
        const std::complex<double> b = truth(z1.real(), z1.imag()) - a * z1;
        double miss = 0;
        for (int gy = 0; gy <= 20; ++gy)
          for (int gx = 0; gx <= 20; ++gx) {
            const double x = (W - 1) * (0.05 + 0.9 * gx / 20.0), y = (H - 1) * (0.05 + 0.9 * gy / 20.0);
            miss = std::max(miss, std::abs(a * std::complex<double>(x, y) + b - truth(x, y)));
          }
        const std::string line = AcceptedLine(n);
        if (stretch == 0) {
          EXPECT_TRUE(line.empty()) << line;
          continue;
        }
        ASSERT_GT(miss, PlacementLimit);
        ExpectLineGivesMiss(line, miss);
      }
      ClearRun();
    }
}

// Multipoint on three of the five stars: the warp passes through the points and follows the
// stretch between them only as far as they show it, so a light stretched along the vertical
// lies off away from them. The two field stars with the marked ones measure it against the
// points' similarity, and the light's line gives its true largest miss over the frame's
// central 90 % (the similarity through the stars' true places and the warp's shares of what
// it leaves at them) within 25 % (or 0.03 px); an unstretched light gets no line.
TEST_F(SparseFieldTest, AStretchedLightOnMultipointIsNamedWithItsMiss) {
  stretches = {0, 0, 0, 3e-3, 0, -2.5e-3, 0};
  constexpr int Points = 3;
  for (const unsigned seed : {31u, 32u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    WriteNight(seed);
    ResetAllSlots();
    StackFileList.clear();
    ShiftRecords.clear();
    BatchStatus.ReportLines.clear();
    bool marked = false;
    onStarCheck = [&] {
      const int target = BatchEngine().BatchTargetSlot;
      TSlotMarks &m = SlotMarks[static_cast<size_t>(target)];
      if (!marked) {
        for (int k = 0; k < Points; ++k) {
          const int x = static_cast<int>(Stars[k].x), y = static_cast<int>(Stars[k].y);
          m.Extra.push_back({x - 8, y - 8, x + 8, y + 8});
          MultiShapePoints[static_cast<size_t>(target)].push_back({static_cast<float>(x), static_cast<float>(y)});
          MultiShapeFlags[static_cast<size_t>(target)].push_back(1);
          MultiShapeLocated[static_cast<size_t>(target)].push_back(0);
        }
        marked = true;
        MarkersChanged = true;
      }
      ClickStarCheckNoMore(true);
      PressStarCheckOk();
    };
    SetList(Name(1), (dir.path / "summe.fit").string(), {{10, {}, false}});
    BatchSteps[2].Selection = 3;
    Start();
    Drive();
    EXPECT_TRUE(messages.empty()) << messages.front();
    const double cy = (H - 1) / 2.0;
    std::vector<TPointF> points;
    for (int k = 0; k < Points; ++k)
      points.push_back({static_cast<float>(Stars[k].x), static_cast<float>(Stars[k].y)});
    for (int n = 2; n <= LightCount; ++n) {
      SCOPED_TRACE(Name(n));
      ASSERT_NE(StackedRecord(Name(n)), nullptr) << "a light lost";
      const double stretch = stretches[static_cast<std::size_t>(n - 1)];
      const TPointF s = shifts[static_cast<std::size_t>(n - 1)];
      const auto truth = [&](double x, double y) {
        return std::complex<double>(x + s.X, cy + (y - cy) * (1 + stretch) + s.Y);
      };
      // The points' similarity (least squares through their true places) and the warp's
      // shares of what it leaves at them.
      std::complex<double> zc, tc;
      for (const TPointF &p : points) {
        zc += std::complex<double>(p.X, p.Y) / static_cast<double>(Points);
        tc += truth(p.X, p.Y) / static_cast<double>(Points);
      }
      std::complex<double> num;
      double den = 0;
      for (const TPointF &p : points) {
        const std::complex<double> dz = std::complex<double>(p.X, p.Y) - zc, dt = truth(p.X, p.Y) - tc;
        num += std::conj(dz) * dt;
        den += std::norm(dz);
      }
      const std::complex<double> a = num / den, b = tc - a * zc;
      std::vector<std::complex<double>> left;
      for (const TPointF &p : points)
        left.push_back(truth(p.X, p.Y) - (a * std::complex<double>(p.X, p.Y) + b));
      double miss = 0;
      for (int gy = 0; gy <= 20; ++gy)
        for (int gx = 0; gx <= 20; ++gx) {
          const double x = (W - 1) * (0.05 + 0.9 * gx / 20.0), y = (H - 1) * (0.05 + 0.9 * gy / 20.0);
          const std::vector<double> shares = WarpShares(points, {static_cast<float>(x), static_cast<float>(y)});
          std::complex<double> at = a * std::complex<double>(x, y) + b;
          for (int k = 0; k < Points; ++k)
            at += shares[static_cast<std::size_t>(k)] * left[static_cast<std::size_t>(k)];
          miss = std::max(miss, std::abs(at - truth(x, y)));
        }
      const std::string line = AcceptedLine(n);
      if (stretch == 0) {
        EXPECT_TRUE(line.empty()) << line;
        continue;
      }
      ASSERT_GT(miss, PlacementLimit);
      ExpectLineGivesMiss(line, miss);
    }
    ClearRun();
  }
}

// One mark on a field of two stars beside it (too few to judge the field by, both where the
// registration puts them): a light turned by 0.12-0.2 degrees about the frame's centre, which
// one mark places by a shift, lies off away from the mark; the two stars with the marked one
// measure it, and its line gives its true largest miss over the frame's central 90 % within
// 25 % (or 0.03 px). A light turned too little to lie off stays unnamed or unmeasured.
TEST_F(SparseFieldTest, ATurnedLightTheFewStarsShowOffIsNamedWithItsMiss) {
  const unsigned seed = testing_support::FreshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 draw(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> turns = {0, 0};
  for (int n = 0; n < 4; ++n)
    turns.push_back((0.12 + 0.08 * unit(draw)) * (draw() % 2 ? 1 : -1) * 3.14159265358979 / 180);
  WriteTurnedNight(draw(), turns);
  ResetAllSlots();
  RunOneMark(Three[0]);
  EXPECT_TRUE(messages.empty()) << messages.front();
  for (int n = 2; n <= static_cast<int>(turns.size()); ++n) {
    SCOPED_TRACE(Name(n));
    ASSERT_NE(StackedRecord(Name(n)), nullptr) << "a light lost";
    // One mark places the light by the shift at its star: the turn about it is left, largest
    // at the central area's corner farthest from the mark.
    const double turn = turns[static_cast<std::size_t>(n - 1)];
    double reach = 0;
    for (const double fx : {0.05, 0.95})
      for (const double fy : {0.05, 0.95})
        reach = std::max(reach, std::hypot(fx * (W - 1) - Three[0].x, fy * (H - 1) - Three[0].y));
    const double miss = 2 * std::sin(std::fabs(turn) / 2) * reach;
    const std::string line = AcceptedLine(n);
    if (miss <= PlacementLimit) {
      EXPECT_TRUE(line.empty()) << line;
      continue;
    }
    ExpectLineGivesMiss(line, miss);
  }
}

// One faint mark on a field of three stars, a bright one where a meridian flip carries it
// into the mark's search window: the point of a flipped light finds that star, thirty or
// forty times brighter than the marked one, and so places the light within the limit by its
// expected error (a mark 25x the noise), or as precisely as the marks the user took allow a
// clear light (18.75x). Its few stars are nowhere near where that point puts them, nor where
// the light before put them: it is left out, the field moved or turned, while every light
// in place is stacked.
TEST_F(SparseFieldTest, AFlippedLightWhosePointFoundAnotherStarIsLeftOut) {
  const unsigned seed = testing_support::FreshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 draw(seed);
  const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
  const double flip = 3.14159265358979 - 0.008;
  const std::vector<double> turns = {0, 0, flip, 0, flip, 0};
  for (const double peak : {200.0, 150.0}) {
    SCOPED_TRACE("mark " + std::to_string(peak));
    const Star mark{180.4, 130.7, peak, 1.8};
    // Opposite the mark through the frame's centre, 3.6 px short of its place; the lights
    // shifted by up to 1 px, so that the flip carries it well inside the mark's search window.
    const Star stars[] = {mark, {2 * cx - mark.x - 3, 2 * cy - mark.y - 2, 6000, 1.9}, {520.3, 60.2, 4000, 1.7}};
    WriteTurnedNight(draw(), turns, stars, 1);
    ResetAllSlots();
    messages.clear();
    StackFileList.clear();
    ShiftRecords.clear();
    RunOneMark(mark);
    EXPECT_TRUE(messages.empty()) << messages.front();
    for (int n = 2; n <= static_cast<int>(turns.size()); ++n) {
      SCOPED_TRACE(Name(n));
      const TShiftRecord *r = StackedRecord(Name(n));
      if (turns[static_cast<std::size_t>(n - 1)] == 0) {
        ASSERT_NE(r, nullptr) << "a light in place lost";
        ExpectPlacedByFaintMark(*r, shifts[static_cast<std::size_t>(n - 1)], mark, n);
        continue;
      }
      EXPECT_EQ(r, nullptr) << "a flipped light stacked";
      EXPECT_NE(std::find(BatchStatus.ReportLines.begin(), BatchStatus.ReportLines.end(),
                          LeftOutText(TLeaveOutReason::NotFound, Name(n))),
                BatchStatus.ReportLines.end());
    }
    ClearRun();
  }
}

// A faint mark and two stars 60-80 px from it, the lights in place (shifted by up to
// 0.5 px): in one of them an asteroid far brighter than the mark passes 8 px beside it, inside
// the mark's search window, and the point finds it. The few stars are not where that point
// puts them (farther than a turn about the mark moves them) but where the light before put
// them: the point is not on the marked star, and the light is left out for that; the others
// are stacked.
TEST_F(SparseFieldTest, ALightWhosePointFoundAPassingObjectIsLeftOut) {
  const unsigned seed = testing_support::FreshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 draw(seed);
  const std::vector<double> turns(6, 0.0);
  const std::size_t passed = 3; // light 4
  for (const double peak : {200.0, 150.0}) {
    SCOPED_TRACE("mark " + std::to_string(peak));
    const Star mark{180.4, 130.7, peak, 1.8};
    const Star stars[] = {mark, {240.4, 150.7, 6000, 1.9}, {125.6, 185.1, 4000, 1.7}};
    const Star asteroid{mark.x + 6, mark.y - 5.5, 5000, 1.8};
    WriteTurnedNight(draw(), turns, stars, 0.5, &asteroid, passed);
    ResetAllSlots();
    messages.clear();
    StackFileList.clear();
    ShiftRecords.clear();
    RunOneMark(mark);
    EXPECT_TRUE(messages.empty()) << messages.front();
    for (int n = 2; n <= static_cast<int>(turns.size()); ++n) {
      SCOPED_TRACE(Name(n));
      const TShiftRecord *r = StackedRecord(Name(n));
      if (static_cast<std::size_t>(n - 1) != passed) {
        ASSERT_NE(r, nullptr) << "a light in place lost";
        ExpectPlacedByFaintMark(*r, shifts[static_cast<std::size_t>(n - 1)], mark, n);
        continue;
      }
      EXPECT_EQ(r, nullptr) << "a light stacked on the passing object";
      EXPECT_NE(std::find(BatchStatus.ReportLines.begin(), BatchStatus.ReportLines.end(),
                          LeftOutText(TLeaveOutReason::StarsDiffer, Name(n))),
                BatchStatus.ReportLines.end());
    }
    ClearRun();
  }
}

// A faint mark and a single star beside it, the lights in place: in one of them a cosmic
// ray (one pixel) brighter than that star's peak lands 3.6 px from it, and the window's
// brightest pixel is the ray's. The star still stands where the registration puts it, and
// the light is stacked as the others are. Each light lies where the faint mark's centres (the
// reference's and its own) put it: within 0.25 px, or, where their noise carries it further,
// named at the end as unmeasured and within what the mark's expected error allows.
TEST_F(SparseFieldTest, AHitBesideTheOnlyFieldStarLosesNoLight) {
  const unsigned seed = testing_support::FreshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 draw(seed);
  const std::vector<double> turns(5, 0.0);
  const std::size_t hit = 2; // light 3
  for (const double peak : {200.0, 150.0}) {
    SCOPED_TRACE("mark " + std::to_string(peak));
    const Star mark{180.4, 130.7, peak, 1.8};
    const Star stars[] = {mark, {455.6, 286.3, 6000, 1.9}};
    const auto ray = [&](std::size_t n) {
      if (n != hit)
        return;
      const int x = static_cast<int>(std::lround(stars[1].x + shifts[n].X)) + 3;
      const int y = static_cast<int>(std::lround(stars[1].y + shifts[n].Y)) - 2;
      SlotImage[40].Planes[1][static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] += 9000;
    };
    WriteTurnedNight(draw(), turns, stars, 3, nullptr, 0, ray);
    ResetAllSlots();
    messages.clear();
    StackFileList.clear();
    ShiftRecords.clear();
    RunOneMark(mark);
    EXPECT_TRUE(messages.empty()) << messages.front();
    for (int n = 2; n <= static_cast<int>(turns.size()); ++n) {
      SCOPED_TRACE(Name(n));
      const TShiftRecord *r = StackedRecord(Name(n));
      ASSERT_NE(r, nullptr) << "a light in place lost";
      ExpectPlacedByFaintMark(*r, shifts[static_cast<std::size_t>(n - 1)], mark, n);
    }
    ClearRun();
  }
}

// The prompt and the end line as the user reads them.
TEST(SparseFieldTexts, PromptAndEndLine) {
  EXPECT_EQ(SparseFieldText(3, 8),
            "Das Bild hat nur 3 Sterne außerhalb der Markierungen, an denen sich die Ausrichtung messen lässt (nötig "
            "sind 8): die Bilder werden ungemessen gestapelt und am Ende genannt.");
  EXPECT_EQ(SparseFieldText(1, 8),
            "Das Bild hat nur 1 Stern außerhalb der Markierungen, an denen sich die Ausrichtung messen lässt (nötig "
            "sind 8): die Bilder werden ungemessen gestapelt und am Ende genannt.");
  EXPECT_EQ(UnmeasuredLightsText({"a.fit", "b.fit"}),
            "Ungemessen gestapelt (zu wenige Sterne, um die Ausrichtung zu messen): a.fit, b.fit");
  EXPECT_EQ(UnmeasuredCountText(1), "1 Bild ungemessen gestapelt (zu wenige Sterne, um die Ausrichtung zu messen).");
  EXPECT_EQ(UnmeasuredCountText(6), "6 Bilder ungemessen gestapelt (zu wenige Sterne, um die Ausrichtung zu messen).");
}

} // namespace
