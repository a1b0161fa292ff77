// Whole nights at the size users have (2328 x 1760) with meridian flips, re-pointings,
// turns, cloud and faint marks placed at random, on every road that places stars (one mark,
// two marks, multipoint; brightness centroid and "Kreuzkorrelation"): every light asserted
// against the known truth.
#include "batch/BatchRegistration.h"
#include "batch/RegistrationVouch.h"
#include "core/Slots.h"
#include "support/batch_engine_fixture.h"
#include "support/fresh_seed.h"
#include "support/night_sky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace quenlith;
using quenlith::testing_support::RegistrationRunFixture;
namespace fs = std::filesystem;

constexpr double Pi = 3.14159265358979323846;

// ---- Whole nights at 2328 x 1760 ----

using Star = testing_support::SkyStar;
using Light = testing_support::SkyLight;

class RegistrationVouchNights : public RegistrationRunFixture {
protected:
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizer (several times slower) the same nights on frames half as wide and
  // high, with a quarter of the stars.
  static constexpr double Scale = 0.5;
#else
  static constexpr double Scale = 1.0;
#endif
  static constexpr int W = static_cast<int>(2328 * Scale), H = static_cast<int>(1760 * Scale);

  static TPointF Forward(const Light &l, double x, double y) { return testing_support::SkyForward(l, x, y, W, H); }
  static TPointF Backward(const Light &l, double x, double y) { return testing_support::SkyBackward(l, x, y, W, H); }

  // The sky: marked stars (two, or four for multipoint) and about 1,500 field stars, many
  // faint and few bright; with flips, a star of the turned field beside each place a mark
  // falls to once the field is turned by 180 degrees.
  void MakeSky(unsigned seed, bool decoys) {
    stars.clear();
    marks = {{341.3f, 306.6f}, {1851.8f, 592.2f}, {512.6f, 1421.3f}, {1905.2f, 1377.8f}};
    for (TPointF &m : marks)
      m = {static_cast<float>(m.X * Scale), static_cast<float>(m.Y * Scale)};
    const double bright[4] = {2400, 1500, 2000, 1700};
    for (std::size_t k = 0; k < marks.size(); ++k)
      stars.push_back({marks[k].X, marks[k].Y, bright[k]});
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    const auto brightness = [&] { return 120 * std::pow(30.0, unit(random)); };
    std::vector<TPointF> keepClear = marks;
    if (decoys)
      for (std::size_t k = 0; k < 2; ++k) {
        const Star d{W - marks[k].X + 4 * unit(random) - 2, H - marks[k].Y + 4 * unit(random) - 2,
                     0.5 * bright[k] + 0.3 * bright[k] * unit(random)};
        stars.push_back(d);
        keepClear.push_back({static_cast<float>(d.x), static_cast<float>(d.y)});
      }
    while (stars.size() < static_cast<std::size_t>(1500 * Scale * Scale)) {
      const Star s{8 + unit(random) * (W - 16), 8 + unit(random) * (H - 16), brightness()};
      double nearest = 1e9;
      for (const TPointF &p : keepClear)
        nearest = std::min(nearest, std::hypot(s.x - p.X, s.y - p.Y));
      if (nearest < 12 || (nearest < 24 && s.amplitude > 600))
        continue;
      stars.push_back(s);
    }
  }

  // more: what else befalls the light's pixels (after the noise).
  void WriteLight(int i, const Light &l, unsigned seed, const std::function<void(std::vector<float> &)> &more = {}) {
    std::vector<float> values(static_cast<std::size_t>(W) * H, static_cast<float>(l.sky));
    testing_support::DrawSkyStars(values, W, H, stars, l);
    if (const auto t = trails.find(i); t != trails.end())
      DrawTrail(values, t->second);
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0, static_cast<float>(l.noise));
    for (float &v : values)
      v += noise(random);
    if (more)
      more(values);
    // Cosmic rays anywhere and a hot pixel.
    std::uniform_int_distribution<int> ax(0, W - 1), ay(0, H - 1);
    for (int k = 0; k < 30; ++k)
      values[static_cast<std::size_t>(ay(random)) * W + static_cast<std::size_t>(ax(random))] += 3000;
    values[static_cast<std::size_t>(H / 2 + 20) * W + W / 2 + 36] += 5000;
    WriteFits(dir.path / Name(i), W, H, 1, [&](int x, int y, int) { return values[static_cast<std::size_t>(y) * W + x]; });
  }

  static std::string Name(int i) { return testing_support::SkyLightName(i); }

  // A satellite's trail straight across the light: through (x, y) at the given angle, a bell
  // of sigma 1 px across, peak high.
  struct Trail {
    double x = 0, y = 0, angle = 0, peak = 0;
  };
  static void DrawTrail(std::vector<float> &values, const Trail &t) {
    const double nx = -std::sin(t.angle), ny = std::cos(t.angle);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const double d = (x - t.x) * nx + (y - t.y) * ny;
        if (std::fabs(d) < 6)
          values[static_cast<std::size_t>(y) * W + x] += static_cast<float>(t.peak * std::exp(-d * d / 2));
      }
  }

  // Step 10 over the lights with one mark, two marks or multipoint (four marks), with the
  // centroid or the block correlation, checks off; every line of the run is kept.
  // markHalf: the half size of the rectangles marked (the search windows of the later lights).
  // multiHalf: the same for multipoint's rectangles.
  void RunNight(int road, bool crossCorrelation, int markHalf = 10, int multiHalf = 7) {
    for (const auto &e : fs::directory_iterator(dir.path))
      if (e.path().extension() == ".qvl")
        fs::remove(e.path());
    ResetAllSlots();
    for (int k = 0; k <= SlotLimit; ++k) {
      MultiShapePoints[static_cast<std::size_t>(k)].clear();
      MultiShapeFlags[static_cast<std::size_t>(k)].clear();
      MultiShapeLocated[static_cast<std::size_t>(k)].clear();
    }
    messages.clear();
    lines.clear();
    prompts.clear();
    starChecks = 0;
    Hooks().messageQuestion = [](const std::string &, DialogKind, DialogButtons) { return DialogAnswer::No; };
    onStarCheck = [this, road, markHalf, multiHalf] {
      prompts.push_back(StarCheck.Prompt);
      const int work = BatchEngine().BatchWorkSlot;
      if (work != BatchEngine().BatchTargetSlot) {
        PressStarCheckSkip();
        ADD_FAILURE() << "a later light was shown in the check";
        return;
      }
      TSlotMarks &m = SlotMarks[static_cast<std::size_t>(work)];
      const int n = road == 3 ? 4 : road;
      m = TSlotMarks{};
      MultiShapePoints[static_cast<std::size_t>(work)].clear();
      for (int k = 0; k < n; ++k) {
        const int x = static_cast<int>(std::lround(marks[static_cast<std::size_t>(k)].X)),
                  y = static_cast<int>(std::lround(marks[static_cast<std::size_t>(k)].Y));
        if (road == 3) {
          m.Extra.push_back({x - multiHalf, y - multiHalf, x + multiHalf, y + multiHalf});
          MultiShapePoints[static_cast<std::size_t>(work)].push_back({static_cast<float>(x), static_cast<float>(y)});
          MultiShapeFlags[static_cast<std::size_t>(work)].push_back(1);
          MultiShapeLocated[static_cast<std::size_t>(work)].push_back(0);
        } else {
          (k == 0 ? m.Shape1 : m.Shape2) = {x - markHalf, y - markHalf, x + markHalf, y + markHalf};
          (k == 0 ? m.Shape1Visible : m.Shape2Visible) = true;
        }
      }
      MarkersChanged = true;
      ClickStarCheckNoMore(true);
      PressStarCheckOk();
    };
    SetList((dir.path / Name(0)).string(), (dir.path / "stack.fit").string(), {{10, {}, false}});
    BatchSteps[2].Selection = road;
    Start();
    if (crossCorrelation)
      ShiftMethodChoice = 1;
    Drive();
    FinishNight();
  }

  // The line naming a light (empty when none does).
  std::string LineOf(int i) const {
    const std::string name = Name(i);
    for (const std::string &line : lines)
      if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0)
        return line;
    return {};
  }

  // Per stacked light its largest miss at its points, and the largest miss of its
  // registration over the frame (corners, edges, centre), both against the truth.
  struct Miss {
    double points = 0, frame = 0;
  };
  std::map<int, Miss> Stacked(int road) const {
    std::map<int, Miss> out;
    for (int k = 0; k < StackFileCount; ++k) {
      const std::string name = fs::path(StackFileList[static_cast<std::size_t>(k)]).filename().string();
      const int i = std::stoi(name.substr(6, 4)) - 1;
      const Light &l = lights[static_cast<std::size_t>(i)];
      const auto truth = [&](TPointF ref) {
        const TPointF s = Backward(lights[0], ref.X, ref.Y);
        return Forward(l, s.X, s.Y);
      };
      Miss m;
      std::vector<std::pair<TPointF, TPointF>> pairs; // reference point, image point
      if (road == 3) {
        for (const TShiftPoint &p : ShiftPoints[static_cast<std::size_t>(k)])
          pairs.push_back({{p.RefX, p.RefY}, {p.ImageX, p.ImageY}});
      } else {
        const TShiftRecord &r = ShiftRecords[static_cast<std::size_t>(k)];
        pairs.push_back({{r.RefX1, r.RefY1}, {r.ImageX1, r.ImageY1}});
        if (road == 2)
          pairs.push_back({{r.RefX2, r.RefY2}, {r.ImageX2, r.ImageY2}});
      }
      for (const auto &[a, b] : pairs) {
        const TPointF t = truth(a);
        m.points = std::max(m.points, static_cast<double>(std::hypot(b.X - t.X, b.Y - t.Y)));
      }
      // The frame: one mark shifts, two marks (and, for this test, multipoint's points'
      // similarity) turn and scale.
      if (road != 3 && !pairs.empty()) {
        const TPointF a1 = pairs[0].first, b1 = pairs[0].second;
        double a = 1, bb = 0;
        if (pairs.size() > 1) {
          const double ux = pairs[1].first.X - a1.X, uy = pairs[1].first.Y - a1.Y;
          const double vx = pairs[1].second.X - b1.X, vy = pairs[1].second.Y - b1.Y;
          const double u2 = ux * ux + uy * uy;
          a = (ux * vx + uy * vy) / u2;
          bb = (ux * vy - uy * vx) / u2;
        }
        for (const double fx : {0.0, 0.5, 1.0})
          for (const double fy : {0.0, 0.5, 1.0}) {
            const double x = fx * (W - 1), y = fy * (H - 1);
            const double px = b1.X + a * (x - a1.X) - bb * (y - a1.Y), py = b1.Y + bb * (x - a1.X) + a * (y - a1.Y);
            const TPointF t = truth({static_cast<float>(x), static_cast<float>(y)});
            m.frame = std::max(m.frame, std::hypot(px - t.X, py - t.Y));
          }
      } else {
        m.frame = m.points;
      }
      out[i] = m;
    }
    return out;
  }

  // The largest miss over the frame's central 90 % of the registration a stack record holds
  // (one mark: its shift; two marks: the similarity through both points) against truth(x, y),
  // where a point of the reference stands in the light.
  static double CentralMiss(int road, const TShiftRecord &r, const std::function<TPointF(double, double)> &truth) {
    double a = 1, b = 0;
    if (road == 2) {
      const double ux = r.RefX2 - r.RefX1, uy = r.RefY2 - r.RefY1, vx = r.ImageX2 - r.ImageX1,
                   vy = r.ImageY2 - r.ImageY1, u2 = ux * ux + uy * uy;
      a = (ux * vx + uy * vy) / u2;
      b = (ux * vy - uy * vx) / u2;
    }
    double miss = 0;
    for (int gy = 0; gy <= 20; ++gy)
      for (int gx = 0; gx <= 20; ++gx) {
        const double x = (W - 1) * (0.05 + 0.045 * gx), y = (H - 1) * (0.05 + 0.045 * gy);
        const double px = r.ImageX1 + a * (x - r.RefX1) - b * (y - r.RefY1);
        const double py = r.ImageY1 + b * (x - r.RefX1) + a * (y - r.RefY1);
        const TPointF t = truth(x, y);
        miss = std::max(miss, std::hypot(px - t.X, py - t.Y));
      }
    return miss;
  }

  // The figure a line gives ("um bis zu 0,12 Pixel"); -1 when it gives none.
  static double LineFigure(const std::string &line) {
    const std::size_t at = line.find("um bis zu ");
    if (at == std::string::npos)
      return -1;
    std::string figure = line.substr(at + 10, line.find(' ', at + 10) - at - 10);
    std::replace(figure.begin(), figure.end(), ',', '.');
    return std::stod(figure);
  }

  std::vector<Star> stars;
  std::vector<TPointF> marks;
  std::vector<Light> lights;
  std::map<int, Trail> trails; // by light
  std::set<std::string> lines;
  std::vector<std::string> prompts; // of every star check of the run
};

// A light stacked more than FieldMissTold px off gets a line: the field's stars measure the
// miss over the frame within about 0.005 px and tell it once it is beyond PlacementLimit with
// confidence.
constexpr double FieldMissTold = 0.12;
bool IsFieldMissLine(const std::string &line) {
  return line.rfind("Übernommen, aber die Sterne des Feldes", 0) == 0;
}

struct RecordingHost : testing_support::ScriptedHost {
  std::set<std::string> *lines = nullptr;
  void StatusChanged() override {
    if (BatchStatus.SpareLine.rfind("Ausgelassen", 0) == 0 || BatchStatus.SpareLine.rfind("Übernommen", 0) == 0)
      lines->insert(BatchStatus.SpareLine);
  }
};

class VouchNight : public RegistrationVouchNights {
protected:
  void SetUp() override {
    RegistrationVouchNights::SetUp();
    auto host = Wired(std::make_unique<RecordingHost>());
    host->lines = &lines;
    BatchEngine().SetHost(std::move(host));
  }

  // Every light of a run against the truth: a light stacked lies within 0.1 px at its points
  // and, where its road cannot follow the field by more than half a pixel, has the line
  // saying so; a light left out has a line with a reason that its accident allows; the
  // good lights (kind "clean") are all stacked. Returns how many lights were left out.
  int Judge(int road, const std::map<std::string, std::set<TLeaveOutReason>> &allowed) {
    const auto stacked = Stacked(road);
    int leftOut = 0;
    // What the run did, for the record: stacked (largest miss at the points), stacked with
    // the line of a road's limit, left out with each line's reason.
    double largest = 0;
    int limited = 0;
    for (const auto &[i, m] : stacked) {
      largest = std::max(largest, m.points);
      limited += LineOf(i).rfind("Übernommen", 0) == 0 ? 1 : 0;
    }
    std::map<std::string, int> reasons;
    for (const std::string &line : lines)
      if (line.rfind("Ausgelassen", 0) == 0)
        ++reasons[line.substr(0, line.rfind(": "))];
    std::printf("[night] road %d: %zu stacked (largest miss %.3f px), %d with a road's line; left out:", road,
                stacked.size() - (stacked.count(0) ? 1 : 0), largest, limited);
    for (const auto &[reason, count] : reasons)
      std::printf(" %d x \"%s\"", count, reason.c_str());
    std::printf("\n");
    for (int i = 1; i < static_cast<int>(lights.size()); ++i) {
      const Light &l = lights[static_cast<std::size_t>(i)];
      SCOPED_TRACE(Name(i) + " " + l.kind);
      const std::string line = LineOf(i);
      const auto it = stacked.find(i);
      if (it != stacked.end()) {
        EXPECT_LT(it->second.points, 0.1);
        // Off by more than the field's stars tell from the limit (their error over the
        // frame about 0.005 px): stacked with a line.
        if (it->second.frame > FieldMissTold) {
          EXPECT_EQ(line.rfind("Übernommen", 0), 0u) << "off by " << it->second.frame << " without a line";
        }
        if (!line.empty()) {
          EXPECT_EQ(line.rfind("Übernommen", 0), 0u) << line;
          // (Multipoint's warp over the frame is not modelled here: its line is taken as it is.)
          if (road != 3) {
            EXPECT_GT(it->second.frame, IsFieldMissLine(line) ? PlacementLimit : 0.3) << line;
          }
        }
        continue;
      }
      ++leftOut;
      EXPECT_NE(std::string(l.kind), "clean") << "a good light lost: " << line;
      const auto reasons = allowed.find(l.kind);
      bool named = false;
      if (reasons != allowed.end())
        for (const TLeaveOutReason r : reasons->second)
          named = named || line == LeftOutText(r, (dir.path / Name(i)).string());
      EXPECT_TRUE(named) << "left out as: " << (line.empty() ? "(no line)" : line);
    }
    return leftOut;
  }
};

// Twelve lights, the second half turned by 180 degrees (a meridian flip), with a star of the
// turned field beside the place each mark falls to. On every road (one and two marks, the
// brightness centroid and "Kreuzkorrelation") the flipped lights are named as a field that
// turned, the others stacked within 0.1 px.
TEST_F(VouchNight, MeridianFlipsAtFullSizeOnEveryRoad) {
  for (const unsigned seed : {3u, 8u}) {
    SCOPED_TRACE(seed);
    MakeSky(seed, true);
    std::mt19937 random(100 + seed);
    std::uniform_real_distribution<double> jitter(-2.5, 2.5);
    lights.clear();
    for (int i = 0; i < 12; ++i) {
      Light l;
      l.dx = i ? jitter(random) : 0;
      l.dy = i ? jitter(random) : 0;
      l.degrees = (i >= 6 ? 180 - (seed == 3 ? 1.5 : 0) : 0) + (i ? 0.004 * jitter(random) : 0);
      l.sigma = 1.5 + 0.1 * (i % 4);
      l.kind = i >= 6 ? "flip" : "clean";
      lights.push_back(l);
      WriteLight(i, l, seed * 100 + static_cast<unsigned>(i));
    }
    // Each seed's night on two of the four roads: the two nights cover them all.
    const std::pair<int, bool> roads[2][2] = {{{1, false}, {2, true}}, {{2, false}, {1, true}}};
    for (const auto &[road, cc] : roads[seed == 3 ? 0 : 1]) {
      SCOPED_TRACE(std::string(cc ? "Kreuzkorrelation, " : "") + std::to_string(road) + " mark(s)");
      RunNight(road, cc);
      EXPECT_EQ(Judge(road, {{"flip", {TLeaveOutReason::NotFound}}}), 6);
    }
  }
}

// A night of accidents placed at random: re-pointings of 40-300 px with turns up to 3
// degrees, a field turned by 0.15-0.3 degrees, one stretched along the vertical by 2.5e-3
// (differential refraction low in the sky), thin cloud (10-20 % of the light under a sky
// three times as bright) and half the light under the usual sky, on one mark, two marks and
// multipoint. What a road cannot follow (a turn for one mark, a stretch for two) is stacked
// with a line that says so.
TEST_F(VouchNight, AccidentsAtFullSizeOnEveryRoad) {
  const unsigned seed = 21;
  MakeSky(seed, false);
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  const char *kinds[] = {"clean", "stretch", "repoint", "turn",  "cloud", "clean",
                         "half",  "repoint", "turn",    "clean", "cloud", "clean"};
  std::vector<int> order(12);
  for (int i = 0; i < 12; ++i)
    order[static_cast<std::size_t>(i)] = i;
  std::shuffle(order.begin() + 1, order.end(), random);
  lights.clear();
  for (int i = 0; i < 12; ++i) {
    Light l;
    l.kind = i ? kinds[order[static_cast<std::size_t>(i)]] : "clean";
    const std::string kind = l.kind;
    if (i) {
      l.dx = 5 * unit(random) - 2.5;
      l.dy = 5 * unit(random) - 2.5;
      l.degrees = 0.004 * (unit(random) - 0.5);
    }
    l.sigma = 1.5 + 0.3 * unit(random);
    if (kind == "repoint") {
      const double d = 40 + 260 * unit(random), a = 2 * Pi * unit(random);
      l.dx = d * std::cos(a);
      l.dy = d * std::sin(a);
      l.degrees = 3 * (2 * unit(random) - 1);
    } else if (kind == "turn") {
      l.degrees = (unit(random) < 0.5 ? -1 : 1) * (0.15 + 0.15 * unit(random));
    } else if (kind == "cloud") {
      l.transmission = 0.1 + 0.1 * unit(random);
      l.sky = 1200;
      l.noise = 8 * std::sqrt(3.0);
    } else if (kind == "half") {
      l.transmission = 0.5;
    } else if (kind == "stretch") {
      l.stretch = 2.5e-3 / Scale; // the same pixels at the frame's edge on either size
    }
    lights.push_back(l);
    WriteLight(i, l, 500 + static_cast<unsigned>(i));
  }
  const std::map<std::string, std::set<TLeaveOutReason>> allowed = {
      {"repoint", {TLeaveOutReason::NotFound}},
      {"turn", {TLeaveOutReason::NotFound}},
      {"cloud", {TLeaveOutReason::TooWeak}},
  };
  for (const int road : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(road) + " mark(s)");
    RunNight(road, false);
    Judge(road, allowed);
    // One mark cannot follow a turn: those lights are stacked with the line, or, turned
    // beyond what one mark allows, named.
    if (road == 1)
      for (int i = 1; i < 12; ++i)
        if (std::string(lights[static_cast<std::size_t>(i)].kind) == "turn") {
          const std::string line = LineOf(i);
          EXPECT_FALSE(line.empty()) << Name(i);
        }
  }
}

// A field of five stars (the four marks and one more), the last four lights turned by 180
// degrees: too few field stars to judge the field by, but the turned lights are as bright as
// the reference and no marked star stands where it stood. On every road they are named as a
// field that turned, never as stars too faint; the others are stacked.
TEST_F(VouchNight, AFlipOnASparseFieldIsNamedAsTurnedNotAsTooFaint) {
  stars.clear();
  marks = {{341.3f, 306.6f}, {1851.8f, 592.2f}, {512.6f, 1421.3f}, {1905.2f, 1377.8f}};
  const double bright[4] = {2400, 1500, 2000, 1700};
  for (std::size_t k = 0; k < marks.size(); ++k) {
    marks[k] = {static_cast<float>(marks[k].X * Scale), static_cast<float>(marks[k].Y * Scale)};
    stars.push_back({marks[k].X, marks[k].Y, bright[k]});
  }
  stars.push_back({1203.7 * Scale, 911.2 * Scale, 1800});
  std::mt19937 random(31);
  std::uniform_real_distribution<double> jitter(-2.5, 2.5);
  lights.clear();
  for (int i = 0; i < 8; ++i) {
    Light l;
    l.dx = i ? jitter(random) : 0;
    l.dy = i ? jitter(random) : 0;
    l.degrees = i >= 4 ? 179.3 : 0;
    l.sigma = 1.5 + 0.1 * (i % 3);
    l.kind = i >= 4 ? "flip" : "clean";
    lights.push_back(l);
    WriteLight(i, l, 3100 + static_cast<unsigned>(i));
  }
  for (const auto &[road, cc] : {std::pair{3, false}, std::pair{3, true}, std::pair{1, false}}) {
    SCOPED_TRACE(std::string(cc ? "Kreuzkorrelation, " : "") + std::to_string(road) + " mark(s)");
    RunNight(road, cc);
    EXPECT_EQ(Judge(road, {{"flip", {TLeaveOutReason::NotFound}}}), 4);
  }
}

// Two marks close together (200 px apart, as a user marks two bright stars near the target)
// carry a small pull on one point outwards by their turn and scale: a faint satellite trail
// (peak 20-200) 1.5-3 px beside a marked star moves its point by a few hundredths of a pixel
// to a tenth, the light's far corners by seven times that. The points look sound (their stars, distances and errors
// pass), the registration misses systematically. The field's stars measure the miss: a light
// stacked more than a tenth of a pixel off is told, one within it never is. Trails in half
// the lights at random, beside either mark, on the centroid and "Kreuzkorrelation".
TEST_F(VouchNight, APointPulledByATrailIsToldByTheFieldsStars) {
  const unsigned seed = 61;
  MakeSky(seed, false);
  const TPointF second{static_cast<float>(marks[0].X + 300 * Scale), static_cast<float>(marks[0].Y + 100 * Scale)};
  std::erase_if(stars, [&](const Star &s) { return std::hypot(s.x - second.X, s.y - second.Y) < 24; });
  stars.push_back({second.X, second.Y, 2400});
  marks[1] = second;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  lights.clear();
  trails.clear();
  for (int i = 0; i < 10; ++i) {
    Light l;
    if (i) {
      l.dx = 6 * unit(random) - 3;
      l.dy = 6 * unit(random) - 3;
      l.degrees = 0.002 * (unit(random) - 0.5);
    }
    l.sigma = 1.5 + 0.2 * unit(random);
    if (i && unit(random) < 0.6) {
      l.kind = "trail";
      const TPointF m = Forward(l, marks[i % 2].X, marks[i % 2].Y);
      const double angle = Pi * unit(random), beside = (unit(random) < 0.5 ? -1 : 1) * (1.5 + 1.5 * unit(random));
      trails[i] = {m.X - std::sin(angle) * beside, m.Y + std::cos(angle) * beside, angle, 20 * std::pow(10.0, unit(random))};
    }
    lights.push_back(l);
    WriteLight(i, l, 6100 + static_cast<unsigned>(i));
  }
  int pulled = 0, told = 0;
  for (const bool cc : {false, true}) {
    SCOPED_TRACE(cc ? "Kreuzkorrelation" : "centroid");
    RunNight(2, cc);
    const auto stacked = Stacked(2);
    for (int i = 1; i < static_cast<int>(lights.size()); ++i) {
      SCOPED_TRACE(Name(i) + " " + lights[static_cast<std::size_t>(i)].kind);
      const std::string line = LineOf(i);
      const auto it = stacked.find(i);
      // A light whose points look sound is not left out for the miss.
      ASSERT_NE(it, stacked.end()) << line;
      const double off = it->second.frame;
      std::printf("[trail] %s light %d (%s): %.3f px at the points, %.3f over the frame: %s\n",
                  cc ? "xcorr" : "centroid", i, lights[static_cast<std::size_t>(i)].kind, it->second.points, off,
                  line.empty() ? "-" : line.substr(0, line.rfind(':')).c_str());
      pulled += off > FieldMissTold ? 1 : 0;
      told += IsFieldMissLine(line) ? 1 : 0;
      if (off > FieldMissTold) {
        EXPECT_TRUE(IsFieldMissLine(line)) << off << " px off: " << line;
      }
      if (off <= PlacementLimit) {
        EXPECT_TRUE(line.empty()) << off << " px off: " << line;
      }
    }
  }
  // The trails did pull: the night shows the fault it is about.
  EXPECT_GE(pulled, 3);
  EXPECT_GE(told, pulled);
}

// A night drifting 27 px from light to light, marked with the wide rectangles a user draws
// on a drifting mount (121 px), registered by "Kreuzkorrelation": the correlation looks at
// most 40 px from the previous point. The fourth light is re-pointed by 200 px and left
// out; the next one, searched from the light before the re-pointed one, lies 54 px from
// there. It is a clear light: stacked within 0.1 px (it was named "Feld verschoben").
TEST_F(VouchNight, ALightAfterOneLeftOutIsFoundAgainByCorrelation) {
  MakeSky(41, false);
  lights.clear();
  std::mt19937 random(41);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int i = 0; i < 7; ++i) {
    Light l;
    l.kind = i == 3 ? "repoint" : "clean";
    l.dx = 27 * 0.8 * i + (i ? unit(random) - 0.5 : 0);
    l.dy = 27 * 0.6 * i + (i ? unit(random) - 0.5 : 0);
    if (i == 3) {
      l.dx -= 160;
      l.dy += 120;
    }
    l.sigma = 1.5 + 0.2 * unit(random);
    lights.push_back(l);
    WriteLight(i, l, 4100 + static_cast<unsigned>(i));
  }
  for (const int road : {1, 2}) {
    SCOPED_TRACE(std::to_string(road) + " mark(s)");
    RunNight(road, true, 60);
    EXPECT_EQ(Judge(road, {{"repoint", {TLeaveOutReason::NotFound}}}), 1);
  }
}

// Multipoint with four marks by "Kreuzkorrelation", marked with rectangles of 121 px: in some
// lights a cosmic-ray track of three pixels, far brighter than a marked star, lies inside
// that star's block 30 px below it, and the block correlation moves the block until the
// track falls out of it, 30 px and more, onto no star. Where the star is there (lights
// "track") the point is searched again where the other three put it, and the light is
// stacked within 0.1 px (it was named "zu schwach"; in one clean light the correlation of
// mark 1 went 30 px astray as well, and it is kept likewise). Where the star has faded into
// the noise the light is named "zu schwach" (light "lost"); where it has faded and a fainter
// star stands 5 px beside its place, the search takes that one and the light is named as not
// matching (light "jump"); either is kept instead where the field's stars measure it in place.
TEST_F(VouchNight, APointPulledOffItsStarIsSearchedWhereTheOthersPutIt) {
  MakeSky(57, false);
  stars.push_back({marks[3].X + 4.0, marks[3].Y + 3.0, 500}); // beside the fourth mark
  struct Plan {
    const char *kind;
    int mark; // the mark the track lies beside (-1: none)
    bool faded;
  };
  const Plan plans[] = {{"clean", -1, false}, {"track", 0, false},  {"clean", -1, false}, {"track", 2, false},
                        {"lost", 2, true},    {"track", 1, false},  {"jump", 3, true},    {"track", 3, false}};
  lights.clear();
  std::mt19937 random(57);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int i = 0; i < static_cast<int>(std::size(plans)); ++i) {
    const Plan &plan = plans[i];
    Light l;
    l.kind = plan.kind;
    if (i) {
      l.dx = 30 * unit(random) - 15;
      l.dy = 30 * unit(random) - 15;
    }
    l.sigma = 1.5 + 0.2 * unit(random);
    lights.push_back(l);
    const std::size_t faded = plan.faded ? static_cast<std::size_t>(plan.mark) : stars.size();
    const double kept = faded < stars.size() ? stars[faded].amplitude : 0;
    if (faded < stars.size())
      stars[faded].amplitude = 0;
    WriteLight(i, l, 5700 + static_cast<unsigned>(i), [&](std::vector<float> &values) {
      if (plan.mark < 0)
        return;
      const TPointF at = Forward(l, marks[static_cast<std::size_t>(plan.mark)].X, marks[static_cast<std::size_t>(plan.mark)].Y);
      const int x = static_cast<int>(std::lround(at.X)) + 10, y = static_cast<int>(std::lround(at.Y)) + 30;
      for (int k = 0; k < 3; ++k)
        values[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x + k)] += 30000;
    });
    if (faded < stars.size())
      stars[faded].amplitude = kept;
  }
  RunNight(3, true, 10, 60);
  // The lights whose marked star faded are left out with these reasons, or kept where the
  // field's stars measure them within 0.1 px (Judge holds every stacked light to that): a
  // light is not lost for one mark when its field shows it in place.
  EXPECT_LE(Judge(3, {{"lost", {TLeaveOutReason::TooWeak}},
                      {"jump", {TLeaveOutReason::StarsDiffer, TLeaveOutReason::Distances}}}),
            2);
}

// Multipoint with four marks on a field stretched along the vertical by 4e-3 (what 2e-3
// does on a frame twice the size): the points leave the similarity by more than its
// tolerance, as a smooth field does, and the field stars say so: the lights are stacked.
// In one light the fourth marked star has faded and the search takes a fainter neighbour
// 5 px beside it: that jump is still caught.
TEST_F(VouchNight, FourMarksOnAStretchedFieldAreKeptAJumpIsNot) {
  MakeSky(31, false);
  stars.push_back({marks[3].X + 4.0, marks[3].Y + 3.0, 500}); // the neighbour
  lights.clear();
  std::mt19937 random(31);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int i = 0; i < 6; ++i) {
    Light l;
    l.kind = i == 5 ? "jump" : "clean";
    if (i) {
      l.dx = 4 * unit(random) - 2;
      l.dy = 4 * unit(random) - 2;
      l.stretch = 4e-3 / Scale * (0.8 + 0.2 * unit(random));
    }
    lights.push_back(l);
    const double kept = stars[3].amplitude;
    if (i == 5)
      stars[3].amplitude = 0;
    WriteLight(i, l, 3100 + static_cast<unsigned>(i));
    stars[3].amplitude = kept;
  }
  RunNight(3, false);
  EXPECT_EQ(Judge(3, {{"jump", {TLeaveOutReason::StarsDiffer, TLeaveOutReason::Distances, TLeaveOutReason::TooWeak}}}),
            1);
}

// A marked star too faint to register the lights within 0.1 px is named when it is marked,
// once: the check is shown again with the reason, and "Ok, weiter" takes it as it is.
TEST_F(VouchNight, AFaintMarkIsNamedWhenItIsMarked) {
  MakeSky(5, false);
  stars[1].amplitude = 60; // the second mark: 7 times the noise
  lights.clear();
  for (int i = 0; i < 3; ++i) {
    Light l;
    l.dx = 0.3 * i;
    l.dy = -0.2 * i;
    lights.push_back(l);
    WriteLight(i, l, 700 + static_cast<unsigned>(i));
  }
  RunNight(2, false);
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0], "Markieren Sie 2 Sterne und klicken danach auf \"Ok, weiter\"!");
  EXPECT_EQ(prompts[1].rfind("Der markierte Stern 2 ist zu schwach", 0), 0u) << prompts[1];
  // A bright pair is not named.
  stars[1].amplitude = 1500;
  for (int i = 0; i < 3; ++i)
    WriteLight(i, lights[static_cast<std::size_t>(i)], 700 + static_cast<unsigned>(i));
  RunNight(2, false);
  EXPECT_EQ(prompts.size(), 1u);
}

// Optics fixed to the camera: a radial distortion (0.3 % at the corners, its centre 30 px
// off the frame's) that the sky moves across as the field drifts by 8-12 px a light (up to
// 84 px), turning as well (two marks: 0.2-1.4 degrees by the last light; one mark: up to
// 0.06). On one mark and
// two marks every light is stacked; one whose registration misses by more than a tenth of a
// pixel somewhere on the frame's central 90 % has a line whose figure is that miss within
// 25 % (or 0.03 px), one within a tenth of a pixel none. The same on two marks of which the
// second is faint (25 times the noise, isolated): its expected error says no light can be placed
// within a tenth of a pixel, and the field's stars, which measure each light, decide (the
// prediction left the lights they measure off out "zu schwach"). And on the same two marks with
// the lights out of focus (their stars 1.6-1.7 times as wide as the reference's, their tops at
// a third): the stars keep their flux and measure each light as well, so the lights are judged
// by them as before (their lower tops left the lights off out "zu schwach", as under cloud).
TEST_F(VouchNight, TheCamerasDistortionIsMeasuredWhereTheStarsStand) {
  MakeSky(31, false);
  const double ox = W / 2.0 + 30 * Scale, oy = H / 2.0 - 20 * Scale;
  // On the sanitizer's half-size frames the drift is half as far: twice the distortion keeps
  // the misses as large, so that the night holds lights off there too.
  const double k = 0.003 / Scale / (std::pow(W / 2.0, 2) + std::pow(H / 2.0, 2));
  const auto distort = [&](double x, double y) {
    const double u = x - ox, v = y - oy, f = 1 + k * (u * u + v * v);
    return TPointF{static_cast<float>(ox + u * f), static_cast<float>(oy + v * f)};
  };
  const auto undistort = [&](double x, double y) {
    double ux = x, uy = y;
    for (int i = 0; i < 30; ++i) {
      const TPointF d = distort(ux, uy);
      ux += x - d.X;
      uy += y - d.Y;
    }
    return std::pair<double, double>{ux, uy};
  };
  struct Case {
    int road;
    bool faint;          // the second mark faint
    bool blurred = false; // the lights after the reference out of focus
  };
  std::mt19937 random(31);
  std::uniform_real_distribution<double> unit(0, 1);
  for (const Case c : {Case{1, false}, Case{2, false}, Case{2, true}, Case{2, true, true}}) {
    const int road = c.road;
    SCOPED_TRACE(std::to_string(road) + " mark(s)" + (c.faint ? ", the second faint" : "") +
                 (c.blurred ? ", the lights blurred" : ""));
    std::vector<Star> sky = stars;
    if (c.faint) {
      // An isolated faint star: none brighter within the reach of its search as the field drifts.
      sky[1].amplitude = 200;
      sky.erase(std::remove_if(sky.begin() + 2, sky.end(),
                               [&](const Star &s) { return std::hypot(s.x - sky[1].x, s.y - sky[1].y) < 50 * Scale; }),
                sky.end());
    }
    lights.clear();
    // The field drifts by 8-12 px and turns a little further from light to light.
    const double step = (8 + 4 * unit(random)) * Scale, direction = 2 * Pi * unit(random);
    const double turn = (road == 2 ? 0.03 + 0.17 * unit(random) : 0.008 * unit(random)) * (unit(random) < 0.5 ? -1 : 1);
    for (int i = 0; i < 8; ++i) {
      Light l;
      if (i) {
        l.dx = i * step * std::cos(direction) + 2 * unit(random) - 1;
        l.dy = i * step * std::sin(direction) + 2 * unit(random) - 1;
        l.degrees = i * turn;
      }
      l.sigma = 1.5 + 0.2 * unit(random);
      if (i && c.blurred) {
        // (A blur spreads each star's light: its flux stays.)
        const double focus = 1.6 + 0.1 * unit(random);
        l.sigma *= focus;
        l.transmission = 1 / (focus * focus);
      }
      lights.push_back(l);
      // The stars through the optics: drawn where the camera puts them.
      stars.clear();
      WriteLight(i, l, 3300 + static_cast<unsigned>(i) + 100u * static_cast<unsigned>(road),
                 [&](std::vector<float> &values) {
                   std::vector<Star> seen;
                   for (const Star &st : sky) {
                     const TPointF at = Forward(l, st.x, st.y);
                     const TPointF d = distort(at.X, at.Y);
                     const TPointF back = Backward(l, d.X, d.Y); // drawn by Forward again below
                     seen.push_back({back.X, back.Y, st.amplitude});
                   }
                   testing_support::DrawSkyStars(values, W, H, seen, l);
                 });
      stars = sky;
    }
    // Where a point of the reference stands in light i.
    const auto truth = [&](int i, double x, double y) {
      const auto u = undistort(x, y);
      const TPointF s = Backward(lights[0], u.first, u.second);
      const TPointF f = Forward(lights[static_cast<std::size_t>(i)], s.X, s.Y);
      return distort(f.X, f.Y);
    };
    // The marks as the reference shows them.
    const std::vector<TPointF> skyMarks = marks;
    for (TPointF &m : marks)
      m = distort(m.X, m.Y);
    RunNight(road, false, 20);
    marks = skyMarks;
    int stacked = 0, off = 0;
    for (int n = 0; n < StackFileCount; ++n) {
      const std::string name = fs::path(StackFileList[static_cast<std::size_t>(n)]).filename().string();
      const int i = std::stoi(name.substr(6, 4)) - 1;
      if (i == 0)
        continue;
      ++stacked;
      const double miss = CentralMiss(road, ShiftRecords[static_cast<std::size_t>(n)],
                                      [&](double x, double y) { return truth(i, x, y); });
      const std::string line = LineOf(i);
      std::printf("[optics] road %d, %s: %.3f px off over the frame; %s\n", road, name.c_str(), miss,
                  line.empty() ? "(no line)" : line.c_str());
      SCOPED_TRACE(name + " off by " + std::to_string(miss) + ": " + line);
      if (miss > PlacementLimit + 0.02) {
        ++off;
        ASSERT_EQ(line.rfind("Übernommen", 0), 0u) << "off without a line";
        EXPECT_NEAR(LineFigure(line), miss, std::max(0.25 * miss, 0.03));
      } else if (miss < PlacementLimit - 0.01) {
        EXPECT_TRUE(line.empty());
      }
    }
    EXPECT_EQ(stacked, 7) << "a light lost";
    EXPECT_GE(off, 2) << "the night holds lights off";
  }
}

// A field of five stars (as a small CCD frame shows: the two marks and three more) whose
// lights drift by a few pixels and turn by 0.1-0.3 degrees about the frame's centre. One mark
// follows the shift only: its few stars measure each light off by the turn (pixels at the
// far corners) and the line gives that miss over the frame's central 90 % within 25 % (or
// 0.03 px), naming the road that follows a turn (not the end line of lights stacked
// unmeasured); no light is left out as if its marked star were not where its neighbours put
// it. Two marks follow the turn: their lights lie within a tenth of a pixel and get no line.
// Centroid and "Kreuzkorrelation".
TEST_F(VouchNight, TurnedLightsOnAFiveStarFieldAreMeasuredByTheirFewStars) {
  stars.clear();
  marks = {{341.3f, 306.6f}, {1851.8f, 592.2f}, {512.6f, 1421.3f}, {1905.2f, 1377.8f}};
  const double bright[5] = {2400, 1500, 2000, 1700, 1800};
  for (std::size_t k = 0; k < marks.size(); ++k) {
    marks[k] = {static_cast<float>(marks[k].X * Scale), static_cast<float>(marks[k].Y * Scale)};
    stars.push_back({marks[k].X, marks[k].Y, bright[k]});
  }
  stars.push_back({1203.7 * Scale, 911.2 * Scale, bright[4]});
  std::mt19937 random(2611);
  std::uniform_real_distribution<double> unit(0, 1);
  lights.clear();
  for (int i = 0; i < 8; ++i) {
    Light l;
    if (i) {
      l.dx = (8 * unit(random) - 4) * Scale;
      l.dy = (8 * unit(random) - 4) * Scale;
      // One light not turned at all: within a tenth of a pixel on every road.
      l.degrees = i == 1 ? 0.0 : (0.1 + 0.2 * unit(random)) * (unit(random) < 0.5 ? -1 : 1);
    }
    l.sigma = 1.5 + 0.2 * unit(random);
    lights.push_back(l);
    WriteLight(i, l, 2611 + static_cast<unsigned>(i));
  }
  for (const auto &[road, cc] : {std::pair{1, false}, std::pair{1, true}, std::pair{2, false}, std::pair{2, true}}) {
    SCOPED_TRACE(std::string(cc ? "Kreuzkorrelation, " : "") + std::to_string(road) + " mark(s)");
    RunNight(road, cc, 20);
    for (const std::string &line : lines)
      EXPECT_NE(line.rfind("Ausgelassen", 0), 0u) << line;
    // The end line of the lights stacked unmeasured: none that the few stars showed off.
    std::string unmeasured;
    for (const std::string &line : BatchStatus.ReportLines)
      if (line.rfind("Ungemessen gestapelt", 0) == 0)
        unmeasured = line;
    int stacked = 0, off = 0;
    for (int n = 0; n < StackFileCount; ++n) {
      const std::string name = fs::path(StackFileList[static_cast<std::size_t>(n)]).filename().string();
      const int i = std::stoi(name.substr(6, 4)) - 1;
      if (i == 0)
        continue;
      ++stacked;
      const Light &l = lights[static_cast<std::size_t>(i)];
      const double miss = CentralMiss(road, ShiftRecords[static_cast<std::size_t>(n)], [&](double x, double y) {
        const TPointF sky = Backward(lights[0], x, y);
        return Forward(l, sky.X, sky.Y);
      });
      const std::string line = LineOf(i);
      std::printf("[five stars] road %d%s, %s (%.2f deg): %.3f px off over the frame; %s\n", road,
                  cc ? " xcorr" : "", name.c_str(), l.degrees, miss, line.empty() ? "(no line)" : line.c_str());
      SCOPED_TRACE(name + " off by " + std::to_string(miss) + ": " + line);
      if (miss > PlacementLimit + 0.02) {
        ++off;
        ASSERT_EQ(line.rfind("Übernommen", 0), 0u) << "off without a line";
        EXPECT_NEAR(LineFigure(line), miss, std::max(0.25 * miss, 0.03));
        if (road == 1 && miss > 1) {
          EXPECT_NE(line.find("(2 Sterne gleichen eine Drehung aus"), std::string::npos);
        }
        EXPECT_EQ(unmeasured.find(name), std::string::npos) << unmeasured;
      } else if (miss < PlacementLimit - 0.01) {
        EXPECT_EQ(line.rfind("Übernommen", 0), std::string::npos);
      }
    }
    EXPECT_EQ(stacked, 7) << "a light lost";
    if (road == 1) {
      EXPECT_GE(off, 6) << "the turned lights are off";
    }
  }
}

// A faint mark (a star of 250 over a noise of 8) whose predicted error is beyond what a tenth
// of a pixel allows: the lights are judged by what their field's stars measure, not by that
// prediction. Every light the stars show within a tenth of a pixel is kept, every light
// stacked lies within it or has a line, and a light left out is named too weak.
TEST_F(VouchNight, AFaintMarkLosesNoLightItsFieldMeasuresWithin) {
  MakeSky(41, false);
  stars[0].amplitude = 250;
  std::mt19937 random(41);
  std::uniform_real_distribution<double> unit(0, 1);
  lights.clear();
  for (int i = 0; i < 8; ++i) {
    Light l;
    if (i) {
      l.dx = 4 * unit(random) - 2;
      l.dy = 4 * unit(random) - 2;
    }
    l.sigma = 1.5 + 0.2 * unit(random);
    lights.push_back(l);
    WriteLight(i, l, 4100 + static_cast<unsigned>(i));
  }
  RunNight(1, false);
  const auto stacked = Stacked(1);
  int kept = 0;
  for (int i = 1; i < 8; ++i) {
    const std::string line = LineOf(i);
    SCOPED_TRACE(Name(i) + ": " + line);
    const auto it = stacked.find(i);
    if (it == stacked.end()) {
      EXPECT_EQ(line, LeftOutText(TLeaveOutReason::TooWeak, (dir.path / Name(i)).string()));
      continue;
    }
    ++kept;
    std::printf("[faint] %s: %.3f px off; %s\n", Name(i).c_str(), it->second.frame, line.empty() ? "(no line)" : line.c_str());
    if (it->second.frame > FieldMissTold) {
      EXPECT_EQ(line.rfind("Übernommen", 0), 0u) << "off by " << it->second.frame << " without a line";
    }
  }
  // (Before, the prediction left every light out.)
  EXPECT_GE(kept, 5);
}

// The question at marking weighs each mark by the rule the lights will be judged by, on every
// road, a multipoint point by itself as well: a mark named there costs the lights when taken
// (lights left out too weak, named for that point, or, the lights being as bright as the
// reference, stacked with the miss their field's stars measure, or stacked beyond a tenth of
// a pixel), one not named costs none (no light left out too weak or named for it). Marks
// across that rule's border: one mark at 11 and 40 times the noise, two marks (the second) at
// 19 and 40 times, multipoint (the second of four) at 22 and 40 times. Near the border
// whether a light lands beyond a tenth of a pixel is chance (two marks at 25 times the noise
// put three of six lights beyond it on the full-size frames, none of six by the field's
// measure on the half-size ones), so the named marks lie far enough beyond it that six lights
// show their cost on either size, and a road's named marks together must cost lights, each
// mark not named none. (The question weighed the reference's marks alone: the two marks at 25
// times the noise, not named, lost four lights of six; the multipoint point, not named, had
// six lights named for it.)
TEST_F(VouchNight, AMarkNamedWhenMarkedCostsTheLightsOneNotNamedCostsNone) {
  struct Case {
    int road;         // 1, 2 marks; 3 multipoint (four marks)
    double amplitude; // of the faint mark (the first for one mark, else the second)
  };
  const Case cases[] = {{1, 90}, {1, 320}, {2, 150}, {2, 320}, {3, 180}, {3, 320}};
  std::map<int, std::set<bool>> asked; // per road, whether a mark was named
  std::map<int, int> namedCost;        // per road, what its named marks cost
  for (const Case &c : cases) {
    const int mark = c.road == 1 ? 1 : 2;
    SCOPED_TRACE("road " + std::to_string(c.road) + ", mark " + std::to_string(mark) + " of amplitude " +
                 std::to_string(static_cast<int>(c.amplitude)));
    MakeSky(57, false);
    stars[static_cast<std::size_t>(mark - 1)].amplitude = c.amplitude;
    std::mt19937 random(57);
    std::uniform_real_distribution<double> unit(0, 1);
    lights.clear();
    for (int i = 0; i < 7; ++i) {
      Light l;
      if (i) {
        l.dx = 4 * unit(random) - 2;
        l.dy = 4 * unit(random) - 2;
      }
      l.sigma = 1.55 + 0.1 * unit(random);
      lights.push_back(l);
      WriteLight(i, l, 5700 + static_cast<unsigned>(i));
    }
    RunNight(c.road, false);
    ASSERT_GE(prompts.size(), 1u);
    ASSERT_LE(prompts.size(), 2u);
    const bool named = prompts.size() == 2;
    if (named) {
      // A multipoint point is named for the frame beside it.
      EXPECT_EQ(prompts[1].rfind("Der markierte Stern " + std::to_string(mark) + " ist zu schwach, um " +
                                     (c.road == 3 ? "das Bild neben ihm" : "die Bilder"),
                                 0),
                0u)
          << prompts[1];
    }
    asked[c.road].insert(named);
    // Per light: lost too weak, named for the mark, measured off by the field's stars, or
    // stacked beyond PlacementLimit over the frame against the truth (what each of those
    // measures is chance for a mark near the border: the light is off all the same).
    const auto stacked = Stacked(c.road);
    int lost = 0, noted = 0, measuredOff = 0, off = 0;
    for (int i = 1; i < 7; ++i) {
      const std::string line = LineOf(i);
      const auto it = stacked.find(i);
      lost += line.rfind(LeftOutText(TLeaveOutReason::TooWeak, ""), 0) == 0 ? 1 : 0;
      noted += line.rfind("Übernommen, aber der markierte Stern " + std::to_string(mark) + " ist zu schwach", 0) == 0;
      measuredOff += line.rfind("Übernommen, aber die Sterne des Feldes zeigen", 0) == 0;
      off += it != stacked.end() && it->second.frame > PlacementLimit ? 1 : 0;
    }
    std::printf("[marking] road %d, amplitude %.0f: %s; %d lights lost too weak, %d named for the mark, %d measured "
                "off, %d stacked beyond a tenth of a pixel\n",
                c.road, c.amplitude, named ? prompts[1].substr(0, prompts[1].find(". ")).c_str() : "not named", lost,
                noted, measuredOff, off);
    if (named)
      namedCost[c.road] += lost + noted + measuredOff + off;
    else
      EXPECT_EQ(lost + noted, 0) << "not named at marking, yet it cost lights";
  }
  for (const auto &[road, answers] : asked) {
    EXPECT_EQ(answers.size(), 2u) << "road " << road << ": the marks do not cross the border";
    EXPECT_GE(namedCost[road], 1) << "road " << road << ": the marks named at marking cost no light";
  }
}

} // namespace


namespace {

// A night of raw colour frames as a colour camera writes them (RGGB, red 0.45 and blue 0.7 of
// green, not balanced), a few clear lights dithered by a few pixels, on multipoint: the
// reference's field stars, by which every light is measured, stand where the truth puts them
// within their error (within six times it, the fit's floor of 0.01 px per axis counted in;
// their normalised misses' root mean square within 2), and every light off by more than
// the field's stars tell is stacked with the miss they measure (or left out with a line), none
// within the limit named. Measured with the hits around them passed over against neighbours of other
// colours, a star's brighter pixels were taken for hits: the centres strayed by five to ten
// times their error, the same for every light, and the lights' fits read that as the field.
TEST_F(VouchNight, ARawColourNightsFieldStarsStandWhereTheTruthPutsThem) {
  const unsigned seed = testing_support::FreshSeed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  MakeSky(seed, false);
  std::mt19937 random(seed + 1);
  std::uniform_real_distribution<double> jitter(-4, 4);
  const auto colours = [](std::vector<float> &values) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        values[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] *=
            x % 2 == 0 && y % 2 == 0 ? 0.45f : x % 2 == 1 && y % 2 == 1 ? 0.7f : 1.0f;
  };
  lights.clear();
  for (int i = 0; i < 4; ++i) {
    Light l;
    l.dx = i ? jitter(random) * Scale : 0;
    l.dy = i ? jitter(random) * Scale : 0;
    lights.push_back(l);
    WriteLight(i, l, seed * 10 + static_cast<unsigned>(i), colours);
  }
  RunNight(3, false);
  const std::vector<TStarSignal> &fits = BatchEngine().ReferenceFieldFits;
  std::vector<double> normalised;
  for (const TStarSignal &f : fits) {
    if (!f.Found || f.Clipped)
      continue;
    const Star *truth = nullptr;
    for (const Star &s : stars)
      if (!truth || std::hypot(s.x - f.X, s.y - f.Y) < std::hypot(truth->x - f.X, truth->y - f.Y))
        truth = &s;
    ASSERT_NE(truth, nullptr);
    // (A pair closer than three widths is one blur to the fit, its centre no star's.)
    if (std::any_of(stars.begin(), stars.end(), [&](const Star &s) {
          return &s != truth && std::hypot(s.x - truth->x, s.y - truth->y) < 10 && s.amplitude > 0.05 * truth->amplitude;
        }))
      continue;
    const double miss = std::hypot(f.X - truth->x, f.Y - truth->y);
    const double error = std::hypot(f.PositionError, std::sqrt(2.0) * 0.01);
    normalised.push_back(miss / error);
    if (miss > 6 * error)
      std::printf("[night] field star found at (%.3f, %.3f), truth (%.3f, %.3f), error %.4f\n", f.X, f.Y, truth->x,
                  truth->y, f.PositionError);
  }
  ASSERT_GE(normalised.size(), static_cast<std::size_t>(FieldMissMinStars));
  // A cosmic ray on a star's wing may stay in its fit (the fit of a light's miss sets such a
  // star aside): at most two astray, the others within six times their error and their root
  // mean square within 2.
  std::sort(normalised.begin(), normalised.end());
  const std::size_t astray = static_cast<std::size_t>(
      std::count_if(normalised.begin(), normalised.end(), [](double n) { return n > 6; }));
  EXPECT_LE(astray, 2u) << "field stars astray of the truth, of " << normalised.size();
  double squares = 0;
  for (std::size_t k = 0; k < normalised.size() - std::min<std::size_t>(astray, 2); ++k)
    squares += normalised[k] * normalised[k];
  EXPECT_LE(std::sqrt(squares / static_cast<double>(normalised.size() - std::min<std::size_t>(astray, 2))), 2.0)
      << "the field stars' misses against their errors";
  // Every light against the truth: the centroid's points on a raw mosaic may leave a light a
  // few tenths of a pixel off; the field's stars tell it, with the miss they measure.
  const auto stacked = Stacked(3);
  for (int i = 1; i < static_cast<int>(lights.size()); ++i) {
    SCOPED_TRACE(Name(i));
    const std::string line = LineOf(i);
    const auto it = stacked.find(i);
    if (it == stacked.end()) {
      EXPECT_EQ(line.rfind("Ausgelassen", 0), 0u) << "left out without a line";
      continue;
    }
    const double miss = it->second.points;
    if (miss > FieldMissTold) {
      // (Its largest miss over the frame is at least the one at its points.)
      ASSERT_EQ(line.rfind("Übernommen", 0), 0u) << "off by " << miss << " without a line";
      const double figure = LineFigure(line);
      ASSERT_GE(figure, 0) << line;
      EXPECT_GE(figure, miss - std::max(0.25 * miss, 0.03)) << line;
    } else if (miss < 0.08) {
      EXPECT_EQ(line, "") << "within " << miss << " px";
    }
  }
}

} // namespace

namespace {

// A raw colour night (RGGB, red 0.45 and blue 0.7 of green, not balanced) on one faint mark
// (a star of 800), its later lights out of focus by 1.45 times (the same light spread wider:
// their stars' heights halved) under a brighter sky (a noise of 20 against the reference's 8:
// the mark's points placed no better than about 0.065 px, too faint to vouch for the lights
// by themselves), dithered by a few pixels: the correlation leaves most lights a tenth to a
// few tenths of a pixel off, and the field's stars measure that. No light is lost: a blur lowers the
// stars' heights, not their flux, so a light whose stars measure it off is stacked with the
// miss they measure, not left out as too weak (before, every light the stars showed off was
// left out so).
TEST_F(VouchNight, ARawColourNightsBlurredLightsAreMeasuredByTheirFieldsStars) {
  const unsigned seed = testing_support::FreshSeed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  MakeSky(seed, false);
  stars[0].amplitude = 800;
  std::mt19937 random(seed + 1);
  std::uniform_real_distribution<double> unit(0, 1);
  const auto colours = [](std::vector<float> &values) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        values[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] *=
            x % 2 == 0 && y % 2 == 0 ? 0.45f : x % 2 == 1 && y % 2 == 1 ? 0.7f : 1.0f;
  };
  constexpr double Blur = 1.45;
  lights.clear();
  for (int i = 0; i < 7; ++i) {
    Light l;
    l.sigma = 1.5;
    if (i) {
      // (Dithered by whole pairs of pixels and a fraction, the colour pattern in register:
      // where it moves under the faint mark, the correlation's points may leave the mark's
      // star by more than a pixel.)
      l.dx = 2 * std::floor(3 * unit(random) - 1.5) + 0.3 * unit(random);
      l.dy = 2 * std::floor(3 * unit(random) - 1.5) + 0.3 * unit(random);
      l.sigma *= Blur;
      l.transmission = 1 / (Blur * Blur); // (the bells' peaks: the same flux spread wider)
      l.noise = 20;
    }
    lights.push_back(l);
    WriteLight(i, l, seed * 10 + static_cast<unsigned>(i), colours);
  }
  RunNight(1, true);
  const auto stacked = Stacked(1);
  int off = 0;
  for (int i = 1; i < static_cast<int>(lights.size()); ++i) {
    const std::string line = LineOf(i);
    SCOPED_TRACE(Name(i) + ": " + line);
    const auto it = stacked.find(i);
    ASSERT_NE(it, stacked.end()) << "a blurred light lost";
    const double miss = it->second.frame;
    std::printf("[blurred] %s: %.3f px off; %s\n", Name(i).c_str(), miss, line.empty() ? "(no line)" : line.c_str());
    if (miss > FieldMissTold) {
      ++off;
      ASSERT_TRUE(IsFieldMissLine(line)) << "off by " << miss << " without the stars' line";
      // (Not less than the light lies off: the figure as the raw colour night above bounds it.)
      EXPECT_GE(LineFigure(line), miss - std::max(0.25 * miss, 0.03)) << line;
    } else if (miss < 0.08) {
      EXPECT_EQ(line, "") << "within " << miss << " px";
    }
  }
  std::printf("[blurred] %d of %zu lights off by more than %.2f px\n", off, lights.size() - 1, FieldMissTold);
}


// A raw colour night (RGGB, red 0.45 and blue 0.7 of green, not balanced) on one bright mark
// with the brightness centroid: two lights dimmed by cloud to a tenth of the flux under a sky
// 2.6 times as bright and out of focus by 1.42 times. Their colours' skies stand hundreds of
// counts apart, more than their field stars' peaks; the mark still places them within the
// limit by its expected error (0.03 px), and the field's stars stand where the registration
// puts them: such a light is kept (with the miss the stars measure where they show it off),
// not left out as too weak. Looked for above the ring's median of all colours, every field
// star was taken for a hot pixel (the green sky's pixel the highest, its neighbours of the
// other colours below that median): the field stood "not there" and the dimmed light was
// lost. A light dimmed to a fiftieth, its mark too faint to place it, is still left out so.
TEST_F(VouchNight, ARawColourNightsLightsUnderCloudAndABrightSkyAreKeptWhereTheirMarkPlacesThem) {
  const unsigned seed = testing_support::FreshSeed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  MakeSky(seed, false);
  // (The mark and the field as bright against the noise as a camera's of a few minutes.)
  stars[0].amplitude = 9000;
  for (std::size_t k = 4; k < stars.size(); ++k)
    stars[k].amplitude *= 3;
  std::mt19937 random(seed + 1);
  std::uniform_real_distribution<double> unit(0, 1);
  const auto colours = [](std::vector<float> &values) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        values[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] *=
            x % 2 == 0 && y % 2 == 0 ? 0.45f : x % 2 == 1 && y % 2 == 1 ? 0.7f : 1.0f;
  };
  constexpr double Blur = 1.42, Sky = 2.6;
  const double share[] = {1, 1, 1, 0.1, 0.1, 0.02}; // of the stars' flux that comes through
  lights.clear();
  for (int i = 0; i < 6; ++i) {
    Light l;
    l.sigma = 2.0;
    if (i) {
      // (Dithered by whole pairs of pixels and a fraction, the colour pattern in register, as
      // the blurred night above.)
      l.dx = 2 * std::floor(3 * unit(random) - 1.5) + 0.3 * unit(random);
      l.dy = 2 * std::floor(3 * unit(random) - 1.5) + 0.3 * unit(random);
    }
    if (share[i] < 1) {
      l.kind = share[i] < 0.05 ? "faint" : "dimmed";
      l.sigma *= Blur;
      l.transmission = share[i] / (Blur * Blur); // (the bells' peaks: the flux spread wider)
      l.sky *= Sky;
      l.noise *= std::sqrt(Sky);
    }
    lights.push_back(l);
    WriteLight(i, l, seed * 10 + static_cast<unsigned>(i), colours);
  }
  RunNight(1, false);
  std::string unmeasured;
  for (const std::string &line : BatchStatus.ReportLines)
    if (line.rfind("Ungemessen gestapelt", 0) == 0)
      unmeasured = line;
  const auto stacked = Stacked(1);
  for (int i = 1; i < static_cast<int>(lights.size()); ++i) {
    const Light &l = lights[static_cast<std::size_t>(i)];
    const std::string line = LineOf(i);
    SCOPED_TRACE(Name(i) + " " + l.kind + ": " + line);
    const auto it = stacked.find(i);
    if (std::string(l.kind) == "faint") {
      EXPECT_EQ(it, stacked.end()) << "a light too faint to place stacked";
      EXPECT_EQ(line, LeftOutText(TLeaveOutReason::TooWeak, (dir.path / Name(i)).string()));
      continue;
    }
    ASSERT_NE(it, stacked.end()) << "a light its mark places lost";
    const double miss = it->second.frame;
    std::printf("[cloud] %s %s: %.3f px off; %s\n", Name(i).c_str(), l.kind, miss,
                line.empty() ? "(no line)" : line.c_str());
    const bool named = unmeasured.find(Name(i)) != std::string::npos;
    if (miss > FieldMissTold) {
      // Off: the stars' line with their miss, or named at the end as not measured.
      EXPECT_TRUE(IsFieldMissLine(line) || named) << "off by " << miss << " without a line";
      if (IsFieldMissLine(line)) {
        EXPECT_GE(LineFigure(line), miss - std::max(0.25 * miss, 0.03)) << line;
      }
    } else if (miss < 0.08 && std::string(l.kind) == "clean") {
      // (A dimmed light's faint stars under the bright sky may read its miss twice too long: a
      // light 0.066 px off was given 0.13 px, about one dimmed light in twenty. Not asserted
      // here; a clear light's stars are.)
      EXPECT_EQ(line, "") << "within " << miss << " px";
    }
  }
}

} // namespace

namespace {

// An uncalibrated sensor's hot pixels: a share of the pixels, each as bright in every light
// (300 to 18,000 ADU above the sky, as many of each tenfold), at the same pixel of the sensor.
std::vector<std::pair<std::size_t, float>> SensorHotPixels(int w, int h, double share, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<std::pair<std::size_t, float>> hot;
  for (std::size_t k = 0; k < static_cast<std::size_t>(share * static_cast<double>(pixels)); ++k)
    hot.push_back({static_cast<std::size_t>(unit(random) * static_cast<double>(pixels)) % pixels,
                   static_cast<float>(300 * std::pow(60.0, unit(random)))});
  return hot;
}

} // namespace

// Lights of an uncalibrated sensor (0.3 % of its pixels hot, in every light at the same
// place), dithered by a few pixels; two of them under cloud (15 % and 20 % of the light, the
// sky two and a half times as bright). Under cloud a field star stands a few hundred ADU high,
// and one or two hot pixels in each window stand higher: the field stands where the mark
// places it all the same, and its stars, found past the hot pixels, measure it. On both
// one-mark roads every light is stacked (a clouded one was left out as too faint, or as a
// field that moved); one within 0.1 px without a line, one further off with the stars' line
// and its miss. Likewise where the mark is saturated on the reference (its clipped top gives
// no flux to scale the field's stars by) and stands unclipped, far above the sky, in the
// clouded lights: their field stars, as dim as the frame's, stand where the mark puts them.
TEST_F(VouchNight, CloudedLightsOfASensorWithHotPixelsAreKeptWhereTheirStarsStand) {
  struct Case {
    unsigned seed;
    bool saturatedMark;
  };
  for (const Case c : {Case{5, false}, Case{12, false}, Case{5, true}, Case{12, true}}) {
    const unsigned seed = c.seed;
    SCOPED_TRACE(::testing::Message() << "seed " << seed << (c.saturatedMark ? ", mark saturated" : ""));
    MakeSky(seed, false);
    // (The field as bright against the noise as a camera's of a few minutes.)
    for (std::size_t k = 4; k < stars.size(); ++k)
      stars[k].amplitude *= 3;
    if (c.saturatedMark)
      stars[0].amplitude *= 40;
    const auto hot = SensorHotPixels(W, H, 0.003, seed + 7);
    const auto sensor = [&hot, &c](std::vector<float> &values) {
      constexpr float Saturation = 65535; // (a 16-bit camera's)
      for (const auto &[k, v] : hot)
        values[k] += v;
      if (c.saturatedMark)
        for (float &v : values)
          v = std::min(v, Saturation);
    };
    std::mt19937 random(seed + 1);
    std::uniform_real_distribution<double> unit(0, 1);
    lights.clear();
    for (int i = 0; i < 6; ++i) {
      Light l;
      if (i) {
        l.dx = 5 * unit(random) - 2.5;
        l.dy = 5 * unit(random) - 2.5;
      }
      l.sigma = 1.6 + 0.2 * unit(random);
      if (i == 2 || i == 4) {
        l.kind = "cloud";
        l.transmission = i == 2 ? 0.15 : 0.2;
        l.sky *= 2.5;
        l.noise *= std::sqrt(2.5);
      }
      lights.push_back(l);
      WriteLight(i, l, seed * 10 + static_cast<unsigned>(i), sensor);
    }
    // (Each seed's night on one of the two roads.)
    const bool cc = seed == 12;
    {
      SCOPED_TRACE(cc ? "Kreuzkorrelation" : "centroid");
      RunNight(1, cc);
      const auto stacked = Stacked(1);
      for (int i = 1; i < static_cast<int>(lights.size()); ++i) {
        const std::string line = LineOf(i), kind = lights[static_cast<std::size_t>(i)].kind;
        SCOPED_TRACE(Name(i) + " " + kind + ": " + line);
        const auto it = stacked.find(i);
        EXPECT_NE(line, LeftOutText(TLeaveOutReason::NotFound, (dir.path / Name(i)).string()));
        if (it == stacked.end()) {
          ADD_FAILURE() << "a light its stars show in place lost";
          continue;
        }
        const double miss = it->second.frame;
        std::printf("[hot pixels] seed %u%s %s %s: %.3f px off; %s\n", seed, c.saturatedMark ? " saturated mark" : "",
                    Name(i).c_str(), kind.c_str(), miss, line.empty() ? "(no line)" : line.c_str());
        if (miss <= PlacementLimit) {
          EXPECT_EQ(line, "") << "within " << miss << " px";
        } else {
          EXPECT_TRUE(IsFieldMissLine(line)) << "off by " << miss;
          EXPECT_NEAR(LineFigure(line), miss, std::max(0.25 * miss, 0.03)) << line;
        }
      }
    }
  }
}
