// Two registering steps ("An Zieldatei anpassen", then "Zur Zieldatei addieren") on nights as
// users have them: frames of 2328 x 1760 with noise, a sloping sky, hot pixels that stand still
// on the sensor, cosmic rays (some 3 to 8 px beside a marked star), a dither and a slowly
// turning field, on several seeds. Every later light is stacked within 0.1 px of the truth or
// named in a line, and never both: with "Add" what went into the stack is measured on the
// stack itself, with "Sigma" (which stacks the run's list at the end) on the list. One step
// and two steps stack the same lights. A marked star near the frame's edge is followed as the
// light moves toward the edge, by its centroid and by block correlation.
#include "batch/BatchRegistration.h"
#include "support/batch_engine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
namespace fs = std::filesystem;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::RegistrationRunFixture;
using quenlith::testing_support::ScriptedHost;
using quenlith::testing_support::Step;

namespace {

constexpr double Pi = 3.14159265358979323846;

// The stack and the shift list a run left in folder.
void RemoveRunFiles(const fs::path &folder) {
  for (const auto &e : fs::directory_iterator(folder))
    if (e.path().extension() == ".qvl" || e.path().filename().string().starts_with("summe"))
      fs::remove(e.path());
}

// The user's part in the run's first check: rectangles on the reference's marked stars, no
// more checks, go on.
std::function<void()> MarkAndGoOn(const std::vector<TImageRect> &rects) {
  return [rects] {
    TSlotMarks &m = SlotMarks[static_cast<size_t>(BatchEngine().BatchTargetSlot)];
    for (size_t k = 0; k < rects.size() && k < 2; ++k) {
      (k == 0 ? m.Shape1 : m.Shape2) = rects[k];
      (k == 0 ? m.Shape1Visible : m.Shape2Visible) = true;
    }
    MarkersChanged = true;
    ClickStarCheckNoMore(true);
    PressStarCheckOk();
  };
}

// The registering steps of a run from start: "An Zieldatei anpassen" before "Zur Zieldatei
// addieren" with twoSteps, each with the given marks.
class TwoStepFixture : public RegistrationRunFixture {
protected:
  void SetRegistrationSteps(const std::string &start, bool twoSteps, int marks) {
    std::vector<Step> steps;
    if (twoSteps)
      steps.push_back({14, {}, false});
    steps.push_back({10, {}, false});
    SetList(start, (fs::path(start).parent_path() / "summe.fit").string(), steps);
    for (int n = 2; n <= BatchStepCount; ++n)
      BatchSteps[static_cast<size_t>(n)].Selection = marks;
  }
  int Target() const { return BatchEngine().BatchTargetSlot; }
};

struct Star {
  double x, y, amplitude, sigma;
};

// Where light i shows a point of the reference: turned by Angle about the frame's centre,
// then shifted.
struct LightTruth {
  double Angle = 0; // radians
  TPointF Shift;
};
TPointF OnLight(const LightTruth &t, int w, int h, double x, double y) {
  const double cx = w / 2.0, cy = h / 2.0, c = std::cos(t.Angle), s = std::sin(t.Angle);
  return {static_cast<float>(cx + c * (x - cx) - s * (y - cy) + t.Shift.X),
          static_cast<float>(cy + s * (x - cx) + c * (y - cy) + t.Shift.Y)};
}

struct Night {
  int W = 0, H = 0;
  std::vector<Star> Stars; // the reference's field; the first two are the marked stars
  std::vector<LightTruth> Lights;
  std::vector<std::string> Files;
  std::vector<std::string> Accidents; // what befell each light beside its marks
  std::vector<double> NearestHit;     // the distance of the hit nearest to a marked star, px
  TPointF Mark(int k) const { return {static_cast<float>(Stars[k].x), static_cast<float>(Stars[k].y)}; }
};

// A night of n lights of w x h on seed: ~1 star per 25,000 pixels, two bright marked stars
// with a clear surrounding, sky 800 with a slope, noise 12. Each light is dithered by up to
// 3 px and, with turn, turned by up to 0.03 degrees. Hot pixels stand still on the sensor
// (one of them 3 to 8 px from a marked star's place on the reference); every light gets 30
// cosmic rays, and every later one a ray 3 to 8 px from a marked star (with rayLight, light
// rayLight alone: 1 is the first).
Night MakeNight(const fs::path &folder, unsigned seed, int w, int h, int n, bool turn, int rayLight = 0) {
  Night night;
  night.W = w;
  night.H = h;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  night.Stars.push_back({0.31 * w + 0.37, 0.29 * h + 0.61, 7000, 1.7});
  night.Stars.push_back({0.71 * w + 0.52, 0.66 * h + 0.28, 6000, 1.8});
  const int count = w * h / 25000;
  while (static_cast<int>(night.Stars.size()) < count + 2) {
    const double x = 30 + unit(random) * (w - 60), y = 30 + unit(random) * (h - 60);
    if (std::hypot(x - night.Stars[0].x, y - night.Stars[0].y) < 30 ||
        std::hypot(x - night.Stars[1].x, y - night.Stars[1].y) < 30)
      continue;
    night.Stars.push_back({x, y, std::min(15000.0, 150.0 * std::pow(unit(random) + 0.01, -1.2)),
                           1.5 + 0.4 * unit(random)});
  }
  const auto beside = [&](TPointF p) {
    const double r = 3 + 5 * unit(random), a = 2 * Pi * unit(random);
    return std::pair<int, int>{static_cast<int>(std::lround(p.X + r * std::cos(a))),
                               static_cast<int>(std::lround(p.Y + r * std::sin(a)))};
  };
  std::vector<std::pair<int, int>> hot;
  for (int k = 0; k < 20; ++k)
    hot.push_back({static_cast<int>(unit(random) * w), static_cast<int>(unit(random) * h)});
  const int hotMark = static_cast<int>(seed % 2);
  hot.push_back(beside(night.Mark(hotMark)));
  // Noise of 12 drawn once and read from a random start per light (cheap on frames this size).
  std::normal_distribution<float> normal(0.0f, 12.0f);
  std::vector<float> noise(1u << 20);
  for (float &v : noise)
    v = normal(random);
  for (int i = 0; i < n; ++i) {
    LightTruth t;
    if (i > 0) {
      t.Shift = {static_cast<float>(6 * unit(random) - 3), static_cast<float>(6 * unit(random) - 3)};
      if (turn)
        t.Angle = (0.06 * unit(random) - 0.03) * Pi / 180;
    }
    night.Lights.push_back(t);
    std::vector<float> plane(static_cast<size_t>(w) * static_cast<size_t>(h));
    const size_t start = static_cast<size_t>(unit(random) * static_cast<double>(noise.size()));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t k = static_cast<size_t>(y) * w + x;
        plane[k] = 800.0f + 0.02f * x + 0.03f * y + noise[(start + k * 7919) % noise.size()];
      }
    for (const Star &s : night.Stars) {
      const TPointF p = OnLight(t, w, h, s.x, s.y);
      const int r = static_cast<int>(std::ceil(5 * s.sigma));
      for (int y = std::max(0, static_cast<int>(p.Y) - r); y <= std::min(h - 1, static_cast<int>(p.Y) + r); ++y)
        for (int x = std::max(0, static_cast<int>(p.X) - r); x <= std::min(w - 1, static_cast<int>(p.X) + r); ++x) {
          const double dx = x - p.X, dy = y - p.Y;
          plane[static_cast<size_t>(y) * w + x] +=
              static_cast<float>(s.amplitude * std::exp(-(dx * dx + dy * dy) / (2 * s.sigma * s.sigma)));
        }
    }
    std::vector<std::pair<int, int>> hits = hot;
    for (int k = 0; k < 30; ++k)
      hits.push_back({static_cast<int>(unit(random) * w), static_cast<int>(unit(random) * h)});
    std::string accident = "hot pixel beside mark " + std::to_string(hotMark + 1) + " at (" +
                           std::to_string(hot.back().first) + ", " + std::to_string(hot.back().second) + ")";
    if (rayLight == 0 ? i > 0 : i == rayLight - 1) {
      const int m = unit(random) < 0.5 ? 0 : 1;
      hits.push_back(beside(OnLight(t, w, h, night.Stars[m].x, night.Stars[m].y)));
      accident += ", cosmic ray beside mark " + std::to_string(m + 1) + " at (" + std::to_string(hits.back().first) +
                  ", " + std::to_string(hits.back().second) + ")";
    }
    double nearest = 1e9;
    for (const auto &[x, y] : hits)
      for (int m = 0; m < 2; ++m) {
        const TPointF p = OnLight(t, w, h, night.Stars[static_cast<size_t>(m)].x, night.Stars[static_cast<size_t>(m)].y);
        nearest = std::min(nearest, static_cast<double>(std::hypot(x - p.X, y - p.Y)));
      }
    night.NearestHit.push_back(nearest);
    for (const auto &[x, y] : hits)
      if (x >= 0 && y >= 0 && x < w && y < h)
        plane[static_cast<size_t>(y) * w + x] += static_cast<float>(2000 + 6000 * unit(random));
    MakeImage(40, w, h, 1, [&](int x, int y, int) { return plane[static_cast<size_t>(y) * w + x]; });
    SlotUsed[40] = true;
    UpdateMinMax(40);
    char name[32];
    std::snprintf(name, sizeof name, "light %02d.fit", i + 1);
    const fs::path file = folder / name;
    EXPECT_TRUE(SaveFits(40, -32, file.string(), false, false)) << file;
    FreeSlot(40);
    night.Files.push_back(file.string());
    night.Accidents.push_back(accident);
  }
  return night;
}

// The host's redraws of the target: after each light went into an "Add" stack, the light as it
// was resampled is the stack less what it held before; the brightness centroids of bright,
// lone field stars in that difference are compared with the stars' places on the reference.
struct StackWatchingHost : ScriptedHost {
  const Night *night = nullptr;
  std::vector<int> checkStars;         // indices into night->Stars
  std::vector<std::vector<float>> was; // the target's windows around them, as last seen
  std::vector<std::pair<std::string, double>> added; // file, largest centroid error
  static constexpr int R = 6;
  std::vector<float> Window(int slot, const Star &s) const {
    const FIT &img = SlotImage[static_cast<size_t>(slot)];
    std::vector<float> v;
    const int cx = static_cast<int>(std::lround(s.x)), cy = static_cast<int>(std::lround(s.y));
    for (int y = cy - R; y <= cy + R; ++y)
      for (int x = cx - R; x <= cx + R; ++x)
        v.push_back(img.Planes[1][static_cast<size_t>(y) * static_cast<size_t>(img.Width) + static_cast<size_t>(x)]);
    return v;
  }
  void Redraw(int slot) override {
    const TBatchEngine &e = BatchEngine();
    if (night == nullptr || !BatchRunning || slot != e.BatchTargetSlot || !IsUsedSlot(slot))
      return;
    std::vector<std::vector<float>> now;
    for (int k : checkStars)
      now.push_back(Window(slot, night->Stars[static_cast<size_t>(k)]));
    if (!was.empty() && now != was && e.BatchWorkSlot != slot) {
      double largest = 0;
      for (size_t k = 0; k < checkStars.size(); ++k) {
        const Star &s = night->Stars[static_cast<size_t>(checkStars[k])];
        const int cx = static_cast<int>(std::lround(s.x)), cy = static_cast<int>(std::lround(s.y));
        std::vector<double> d(now[k].size());
        std::vector<double> ring;
        for (size_t i = 0; i < d.size(); ++i) {
          d[i] = static_cast<double>(now[k][i]) - was[k][i];
          const int x = static_cast<int>(i % (2 * R + 1)) - R, y = static_cast<int>(i / (2 * R + 1)) - R;
          if (std::max(std::abs(x), std::abs(y)) == R)
            ring.push_back(d[i]);
        }
        std::nth_element(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2), ring.end());
        const double sky = ring[ring.size() / 2];
        double sw = 0, sx = 0, sy = 0;
        for (size_t i = 0; i < d.size(); ++i) {
          const int x = static_cast<int>(i % (2 * R + 1)) - R, y = static_cast<int>(i / (2 * R + 1)) - R;
          if (x * x + y * y > 25)
            continue;
          const double v = d[i] - sky;
          sw += v;
          sx += v * (cx + x);
          sy += v * (cy + y);
        }
        largest = std::max(largest, sw > 0 ? std::hypot(sx / sw - s.x, sy / sw - s.y) : 99.0);
      }
      added.emplace_back(CurrentInputName, largest);
    }
    was = std::move(now);
  }
};

class TwoStepNightTest : public TwoStepFixture {
protected:
  void SetUp() override {
    RegistrationRunFixture::SetUp();
    auto host = std::make_unique<StackWatchingHost>();
    static_cast<ScriptedHost &>(*host) = static_cast<ScriptedHost &>(BatchEngine().Host());
    watcher = host.get();
    BatchEngine().SetHost(std::move(host));
  }

  // The run over the night's lights: marks rectangles of 15 x 15 on the marked stars.
  void RunNight(const Night &night, int marks, bool twoSteps, int function) {
    ResetAllSlots();
    messages.clear();
    StackFileList.clear();
    ShiftRecords.clear();
    StackFunction = function;
    watcher->night = &night;
    watcher->was.clear();
    watcher->added.clear();
    watcher->checkStars.clear();
    for (size_t k = 2; k < night.Stars.size() && watcher->checkStars.size() < 10; ++k) {
      const Star &s = night.Stars[k];
      bool lone = s.amplitude > 1500 && s.x > 40 && s.y > 40 && s.x < night.W - 40 && s.y < night.H - 40;
      for (size_t j = 0; j < night.Stars.size() && lone; ++j)
        lone = j == k || std::hypot(night.Stars[j].x - s.x, night.Stars[j].y - s.y) > 16;
      if (lone)
        watcher->checkStars.push_back(static_cast<int>(k));
    }
    std::vector<TImageRect> rects;
    for (int k = 0; k < marks; ++k) {
      const int x = static_cast<int>(std::lround(night.Stars[static_cast<size_t>(k)].x));
      const int y = static_cast<int>(std::lround(night.Stars[static_cast<size_t>(k)].y));
      rects.push_back({x - 7, y - 7, x + 7, y + 7});
    }
    onStarCheck = MarkAndGoOn(rects);
    SetRegistrationSteps(night.Files[0], twoSteps, marks);
    Start();
    ShiftMethodChoice = method;
    Drive();
    ShiftMethodChoice = 0;
    StackFunction = 0;
  }

  // The largest miss of the list's registration of light i (the similarity of two marks, the
  // shift of one) at the marked stars and the check stars, against the truth; -1 when the
  // list does not hold it.
  double ListedError(const Night &night, int i, int marks) const {
    const std::string &file = night.Files[static_cast<size_t>(i)];
    for (int k = 0; k < StackFileCount && static_cast<size_t>(k) < StackFileList.size(); ++k) {
      if (StackFileList[static_cast<size_t>(k)] != file)
        continue;
      const TShiftRecord &r = ShiftRecords[static_cast<size_t>(k)];
      double a = 1, b = 0;
      if (marks == 2) {
        const double ux = r.RefX2 - r.RefX1, uy = r.RefY2 - r.RefY1, vx = r.ImageX2 - r.ImageX1,
                     vy = r.ImageY2 - r.ImageY1, u2 = ux * ux + uy * uy;
        a = (ux * vx + uy * vy) / u2;
        b = (ux * vy - uy * vx) / u2;
      }
      std::vector<int> places = {0, 1};
      places.insert(places.end(), watcher->checkStars.begin(), watcher->checkStars.end());
      double largest = 0;
      for (int p : places) {
        const Star &s = night.Stars[static_cast<size_t>(p)];
        const double dx = s.x - r.RefX1, dy = s.y - r.RefY1;
        const double x = r.ImageX1 + a * dx - b * dy, y = r.ImageY1 + b * dx + a * dy;
        const TPointF truth = OnLight(night.Lights[static_cast<size_t>(i)], night.W, night.H, s.x, s.y);
        largest = std::max(largest, std::hypot(x - truth.X, y - truth.Y));
      }
      return largest;
    }
    return -1;
  }

  struct Outcome {
    bool Named = false;  // a line names it (with keptLines: a line leaves it out)
    bool Noted = false;  // with keptLines: stacked with a line ("Übernommen, aber ...")
    double Listed = -1;  // the list's miss (-1: not listed)
    double Stacked = -1; // the miss measured on an "Add" stack (-1: not in it)
  };
  // What became of every later light of the run. Asserted here: a light is named or stacked,
  // never both, and goes into an "Add" stack once. With keptLines a light may be stacked with
  // a line saying how far off it lies; only a line leaving it out names it.
  std::vector<Outcome> Outcomes(const Night &night, int marks, int function, bool keptLines = false) {
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
    std::vector<Outcome> outcomes(night.Files.size());
    for (size_t i = 1; i < night.Files.size(); ++i) {
      SCOPED_TRACE(Describe(night, i));
      Outcome &o = outcomes[i];
      const std::string name = fs::path(night.Files[i]).filename().string();
      for (const std::string &line : BatchStatus.ReportLines) {
        if (line.find(name) == std::string::npos)
          continue;
        // (The end line naming the lights stacked unmeasured leaves none out: it notes them.)
        const bool kept = line.starts_with("Ungemessen gestapelt") || (keptLines && line.starts_with("Übernommen"));
        o.Named = o.Named || !kept;
        o.Noted = o.Noted || kept;
      }
      o.Listed = ListedError(night, static_cast<int>(i), marks);
      EXPECT_NE(o.Named, o.Listed >= 0) << "named and listed, or neither";
      if (function == 0) {
        int times = 0;
        for (const auto &[file, error] : watcher->added)
          if (file == night.Files[i]) {
            ++times;
            o.Stacked = error;
          }
        EXPECT_EQ(times, o.Named ? 0 : 1) << "times in the stack";
      }
    }
    return outcomes;
  }
  static std::string Describe(const Night &night, size_t i) {
    char text[64];
    std::snprintf(text, sizeof text, "; nearest hit %.1f px from a mark", night.NearestHit[i]);
    return fs::path(night.Files[i]).filename().string() + " (" + night.Accidents[i] + text + ")";
  }

  StackWatchingHost *watcher = nullptr;
  int method = 0; // 0 the brightness centroid, 1 "Kreuzkorrelation"
};

struct NightCase {
  unsigned seed;
  int w, h, lights, marks;
};
// Two nights at 2328 x 1760 with two marks and a turning field, one at 1200 x 900 with one
// mark. Under the sanitizer (about five times slower, where the memory is under test) the
// second full-size night is left to the normal build.
#if defined(__SANITIZE_ADDRESS__)
const NightCase Nights[] = {{11, 2328, 1760, 5, 2}, {13, 1200, 900, 6, 1}};
#else
const NightCase Nights[] = {{11, 2328, 1760, 5, 2}, {12, 2328, 1760, 5, 2}, {13, 1200, 900, 6, 1}};
#endif

// One step and two steps, "Add" and "Sigma", on each night: two steps name and stack the same
// lights as one step, at the same places (the second step takes the first one's registration),
// a light is named or stacked and never both, and every light stacked lies within 0.1 px of
// the truth.
TEST_F(TwoStepNightTest, TwoStepsStackTheLightsOneStepStacksWhereItStacksThem) {
  for (const NightCase &nc : Nights) {
    const fs::path folder = dir.path / ("night" + std::to_string(nc.seed));
    fs::create_directories(folder);
    const Night night = MakeNight(folder, nc.seed, nc.w, nc.h, nc.lights, nc.marks == 2);
    std::vector<Outcome> oneStep;
    for (const auto &[twoSteps, function] : {std::pair{false, 0}, std::pair{true, 0}, std::pair{true, 5}}) {
      SCOPED_TRACE("seed " + std::to_string(nc.seed) + ", " + std::to_string(nc.marks) + " marks, " +
                   (twoSteps ? "two steps, " : "one step, ") + (function == 0 ? "Add" : "Sigma"));
      RunNight(night, nc.marks, twoSteps, function);
      const std::vector<Outcome> outcomes = Outcomes(night, nc.marks, function);
      if (!twoSteps)
        oneStep = outcomes;
      for (size_t i = 1; i < outcomes.size(); ++i) {
        SCOPED_TRACE(Describe(night, i));
        const Outcome &o = outcomes[i];
        EXPECT_EQ(o.Named, oneStep[i].Named);
        if (o.Listed >= 0 && oneStep[i].Listed >= 0) {
          EXPECT_NEAR(o.Listed, oneStep[i].Listed, 0.01) << "the list's registration departs from one step's";
        }
        if (o.Stacked >= 0 && oneStep[i].Stacked >= 0) {
          EXPECT_NEAR(o.Stacked, oneStep[i].Stacked, 0.03) << "stacked elsewhere than by one step";
        }
        if (!o.Named) {
          EXPECT_LT(o.Listed, 0.1) << "the list's registration";
          if (function == 0) {
            EXPECT_LT(o.Stacked, 0.1) << "stacked off the truth";
          }
        }
      }
      if (IsUsedSlot(Target()))
        FreeSlot(Target());
      RemoveRunFiles(folder);
    }
  }
}

// "Kreuzkorrelation" with "Add" on a night where one light has a cosmic ray 3 to 8 px beside a
// marked star (and a hot pixel stands beside a mark on every light): each later light is
// searched around the points found on the light before it, and against the growing sum. A
// light stacked more than 0.1 px off the truth carries its line, and two steps leave out what
// one step leaves out. Where a hot pixel beside a star pulls the correlation, the two runs
// place a light up to 0.03 px apart (the same with "Sigma", whose target is the reference
// alone); two steps place no later light more than PlacementMargin times that worse than one
// step (the fault this guards: after a light with a ray beside a mark, two steps placed the
// later lights 0.10-0.25 px off, where one step placed them 0.02-0.08 px).
TEST_F(TwoStepNightTest, ARayBesideAMarkMovesNoLaterLightOfTwoStepsByCorrelation) {
#if defined(__SANITIZE_ADDRESS__)
  const NightCase nights[] = {{31, 1164, 880, 8, 2}};
#else
  const NightCase nights[] = {{31, 1600, 1200, 10, 2}, {32, 1200, 900, 10, 1}};
#endif
  constexpr double Spread = 0.03; // one and two steps' placements apart, see above
  method = 1;
  for (const NightCase &nc : nights) {
    const fs::path folder = dir.path / ("ray night" + std::to_string(nc.seed));
    fs::create_directories(folder);
    const Night night = MakeNight(folder, nc.seed, nc.w, nc.h, nc.lights, nc.marks == 2, 3);
    std::vector<Outcome> oneStep;
    for (const bool twoSteps : {false, true}) {
      SCOPED_TRACE("seed " + std::to_string(nc.seed) + ", " + std::to_string(nc.marks) + " marks, " +
                   (twoSteps ? "two steps" : "one step"));
      RunNight(night, nc.marks, twoSteps, 0);
      const std::vector<Outcome> outcomes = Outcomes(night, nc.marks, 0, true);
      if (!twoSteps)
        oneStep = outcomes;
      for (size_t i = 1; i < outcomes.size(); ++i) {
        SCOPED_TRACE(Describe(night, i));
        const Outcome &o = outcomes[i];
        std::printf("[ray] seed %u, %s, light %zu: %s %.3f px\n", nc.seed, twoSteps ? "two steps" : "one step", i + 1,
                    o.Named ? "left out" : o.Noted ? "stacked with a line" : "stacked", o.Listed);
        EXPECT_EQ(o.Named, oneStep[i].Named);
        if (o.Listed >= 0 && oneStep[i].Listed >= 0) {
          EXPECT_LT(o.Listed, oneStep[i].Listed + PlacementMargin * Spread) << "two steps place it worse than one";
        }
        if (!o.Named && !o.Noted) {
          EXPECT_LT(o.Listed, 0.1) << "stacked off the truth without a line";
        }
      }
      if (IsUsedSlot(Target()))
        FreeSlot(Target());
      RemoveRunFiles(folder);
    }
  }
}

// ---- A marked star near the frame's edge ----

class EdgeStarTest : public TwoStepFixture {
protected:
  static constexpr int W = 300, H = 200;
  // Light n of a night whose first marked star stands edgeY px below the top edge, shifted.
  void WriteLight(int n, double edgeY, TPointF shift) {
    const Star stars[] = {{120, edgeY, 3000, 1.8}, {220, 120, 2500, 2.0}, {60, 150, 1500, 1.7}, {250, 40, 1200, 1.9}};
    std::mt19937 random(700u + static_cast<unsigned>(n));
    std::normal_distribution<double> noise(0.0, 4.0);
    MakeImage(40, W, H, 1, [&](int x, int y, int) {
      double v = 120 + 0.1 * x;
      for (const Star &s : stars) {
        const double ex = x - s.x - shift.X, ey = y - s.y - shift.Y;
        v += s.amplitude * std::exp(-(ex * ex + ey * ey) / (2 * s.sigma * s.sigma));
      }
      return static_cast<float>(v + noise(random));
    });
    SlotUsed[40] = true;
    UpdateMinMax(40);
    char name[32];
    std::snprintf(name, sizeof name, "light %02d.fit", n);
    ASSERT_TRUE(SaveFits(40, -32, (dir.path / name).string(), false, false));
    FreeSlot(40);
  }
};

// The first marked star 23.3, 12.4 and 7.6 px below the top edge, marked by a rectangle of
// 15 x 15 or of 51 x 51 px (cut by the edge); the lights move up to 2.4 px toward the edge and
// 1.5 px away. By its centroid and by block correlation ("Kreuzkorrelation"), two registering
// steps place every light within 0.1 px at both marks, or name it.
TEST_F(EdgeStarTest, AStarNearTheEdgeIsPlacedWhereItIsOrTheLightIsNamed) {
  const TPointF shifts[] = {{0, 0}, {0.4f, -0.7f}, {-0.6f, -1.6f}, {1.2f, -2.4f}, {0.3f, 1.5f}};
  for (const double edgeY : {23.3, 12.4, 7.6}) {
    for (int n = 0; n < 5; ++n)
      WriteLight(n + 1, edgeY, shifts[n]);
    for (const int method : {0, 1})
      for (const int half : {7, 25}) {
        SCOPED_TRACE("star " + std::to_string(edgeY) + " px from the edge, " +
                     (method == 0 ? "centroid" : "Kreuzkorrelation") + ", rectangle half size " +
                     std::to_string(half));
        ResetAllSlots();
        messages.clear();
        StackFileList.clear();
        ShiftRecords.clear();
        const int ey = static_cast<int>(edgeY);
        onStarCheck = MarkAndGoOn({{120 - half, ey - half, 120 + half, ey + half},
                                   {220 - half, 120 - half, 220 + half, 120 + half}});
        SetRegistrationSteps((dir.path / "light 01.fit").string(), true, 2);
        Start();
        ShiftMethodChoice = method;
        Drive();
        ShiftMethodChoice = 0;
        EXPECT_TRUE(messages.empty()) << messages.front();
        for (int n = 2; n <= 5; ++n) {
          char name[32];
          std::snprintf(name, sizeof name, "light %02d.fit", n);
          SCOPED_TRACE(name);
          // Left out with a line; a light stacked is named at the end as unmeasured (the
          // frame's four stars are too few to measure the registration by).
          bool named = false, unmeasured = false;
          for (const std::string &line : BatchStatus.ReportLines) {
            const bool mine = line.find(std::string(name)) != std::string::npos;
            if (line.starts_with("Ungemessen gestapelt"))
              unmeasured = unmeasured || mine;
            else
              named = named || (mine && line.ends_with(name));
          }
          const TShiftRecord *r = nullptr;
          for (int k = 0; k < StackFileCount; ++k)
            if (StackFileList[static_cast<size_t>(k)].ends_with(name))
              r = &ShiftRecords[static_cast<size_t>(k)];
          EXPECT_NE(named, r != nullptr);
          EXPECT_EQ(unmeasured, r != nullptr);
          if (r == nullptr)
            continue;
          const TPointF s = shifts[n - 1];
          EXPECT_NEAR(r->ImageX1 - r->RefX1, s.X, 0.1);
          EXPECT_NEAR(r->ImageY1 - r->RefY1, s.Y, 0.1) << "the star near the edge";
          EXPECT_NEAR(r->ImageX2 - r->RefX2, s.X, 0.1);
          EXPECT_NEAR(r->ImageY2 - r->RefY2, s.Y, 0.1);
        }
        if (IsUsedSlot(Target()))
          FreeSlot(Target());
        RemoveRunFiles(dir.path);
      }
  }
}


// A night that drifts 5.8 px from light to light, 23 px in all, farther than the search reaches
// from the reference: each light is searched around the points found on the light before it
// (with two steps the points on the light as recorded, not on it resampled), and every light
// is registered.
TEST_F(EdgeStarTest, TwoStepsFollowANightThatDrifts) {
  const TPointF shifts[] = {{0, 0}, {5, 3}, {10, 6}, {15, 9}, {20, 12}};
  for (int n = 0; n < 5; ++n)
    WriteLight(n + 1, 60.3, shifts[n]);
  for (const bool twoSteps : {false, true}) {
    SCOPED_TRACE(twoSteps ? "two steps" : "one step");
    ResetAllSlots();
    messages.clear();
    StackFileList.clear();
    ShiftRecords.clear();
    onStarCheck = MarkAndGoOn({{113, 53, 127, 67}, {213, 113, 227, 127}});
    SetRegistrationSteps((dir.path / "light 01.fit").string(), twoSteps, 2);
    Start();
    Drive();
    EXPECT_TRUE(messages.empty()) << messages.front();
    // No light left out; the frame's four stars are too few to measure the registration by,
    // so the end line names the four later lights as stacked unmeasured.
    std::vector<std::string> later;
    for (int n = 2; n <= 5; ++n)
      later.push_back((dir.path / ("light 0" + std::to_string(n) + ".fit")).string());
    ASSERT_EQ(BatchStatus.ReportLines.size(), 1u) << BatchStatus.ReportLines.front();
    EXPECT_EQ(BatchStatus.ReportLines[0], UnmeasuredLightsText(later));
    ASSERT_EQ(StackFileCount, 5);
    for (int k = 1; k < 5; ++k) {
      const TShiftRecord &r = ShiftRecords[static_cast<size_t>(k)];
      EXPECT_NEAR(r.ImageX1 - r.RefX1, shifts[k].X, 0.1) << k;
      EXPECT_NEAR(r.ImageY1 - r.RefY1, shifts[k].Y, 0.1) << k;
      EXPECT_NEAR(r.ImageX2 - r.RefX2, shifts[k].X, 0.1) << k;
      EXPECT_NEAR(r.ImageY2 - r.RefY2, shifts[k].Y, 0.1) << k;
    }
    if (IsUsedSlot(Target()))
      FreeSlot(Target());
    RemoveRunFiles(dir.path);
  }
}

// ---- A cosmic ray on the wing of a marked star ----

// Blocked on the search of the raw light (the single-pixel rule and the star fit): a ray 3 to
// 4 px from a bright marked star (peak 7000 on a sky of 800, noise 12) stands on the star's
// wing, is not put aside, and one registering step places the star 0.15 to 0.26 px off and
// stacks the light without a line. Two steps do as one does (they take its registration). The
// light is placed within 0.1 px, or named.
class WingRayTest : public EdgeStarTest {};
TEST_F(WingRayTest, ARayOnTheWingOfAMarkedStarDoesNotMoveTheLight) {
  const double rays[][3] = {{2.8, 2.1, 3000}, {2.8, 2.1, 6000}, {-3.1, 1.2, 4000}, {0.4, -3.6, 8000}, {3.5, 0, 5000}};
  for (const auto &ray : rays) {
    SCOPED_TRACE(std::to_string(ray[0]) + ", " + std::to_string(ray[1]) + ": " + std::to_string(ray[2]));
    ResetAllSlots();
    StackFileList.clear();
    ShiftRecords.clear();
    const TPointF shift{0.37f, -0.61f};
    for (int n = 1; n <= 2; ++n) {
      const Star stars[] = {{120.3, 80.6, 7000, 1.7}, {220, 120, 2500, 2.0}, {60, 150, 1500, 1.7}};
      std::mt19937 random(900u + static_cast<unsigned>(n));
      std::normal_distribution<double> noise(0.0, 12.0);
      const TPointF s = n == 1 ? TPointF{0, 0} : shift;
      MakeImage(40, W, H, 1, [&](int x, int y, int) {
        double v = 800 + 0.1 * x;
        for (const Star &st : stars) {
          const double ex = x - st.x - s.X, ey = y - st.y - s.Y;
          v += st.amplitude * std::exp(-(ex * ex + ey * ey) / (2 * st.sigma * st.sigma));
        }
        if (n == 2 && x == static_cast<int>(std::lround(120.3 + s.X + ray[0])) &&
            y == static_cast<int>(std::lround(80.6 + s.Y + ray[1])))
          v += ray[2];
        return static_cast<float>(v + noise(random));
      });
      SlotUsed[40] = true;
      UpdateMinMax(40);
      ASSERT_TRUE(SaveFits(40, -32, (dir.path / ("light 0" + std::to_string(n) + ".fit")).string(), false, false));
      FreeSlot(40);
    }
    onStarCheck = MarkAndGoOn({{113, 74, 127, 88}, {213, 113, 227, 127}});
    SetRegistrationSteps((dir.path / "light 01.fit").string(), false, 2);
    Start();
    Drive();
    if (BatchStatus.ReportLines.empty()) {
      ASSERT_EQ(StackFileCount, 2);
      const TShiftRecord &r = ShiftRecords[1];
      EXPECT_LT(std::hypot(r.ImageX1 - r.RefX1 - shift.X, r.ImageY1 - r.RefY1 - shift.Y), 0.1);
    }
    if (IsUsedSlot(Target()))
      FreeSlot(Target());
    RemoveRunFiles(dir.path);
  }
}
} // namespace
