// Registration on nights with accidents: lights turned by a meridian flip whose search
// windows hold other stars, lights under thin cloud, and the wide field whose points do
// not keep a similarity. Each light is stacked on its marked stars, within 0.1 px, or left
// out (or shown in the star check) with a line naming the file and the reason.
#include "batch/BatchRegistration.h"
#include "core/Interpolation.h"
#include "measure/RegistrationTransforms.h"
#include "support/batch_engine_fixture.h"
#include "support/night_sky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace quenlith;
namespace fs = std::filesystem;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::RegistrationRunFixture;

namespace {

constexpr double Pi = 3.14159265358979323846;

// ---- Many points of a wide field ----

// Eight marks spread over a 4656 x 3520 field.
constexpr double FieldW = 4656, FieldH = 3520;
const std::vector<TPointF> WideMarks = {{400, 350},   {2330, 300},  {4250, 420}, {4300, 1760},
                                        {4230, 3150}, {2300, 3220}, {420, 3180}, {380, 1700}};

// A radial distortion of the optics: 2 % at the corners.
TPointF Distort(double x, double y) {
  const double cx = FieldW / 2, cy = FieldH / 2;
  const double k = 0.02 / (cx * cx + cy * cy);
  const double u = x - cx, v = y - cy, f = 1 + k * (u * u + v * v);
  return {static_cast<float>(cx + u * f), static_cast<float>(cy + v * f)};
}
TPointF Undistort(double x, double y) {
  double ux = x, uy = y;
  for (int i = 0; i < 60; ++i) {
    const TPointF d = Distort(ux, uy);
    ux += x - d.X;
    uy += y - d.Y;
  }
  return {static_cast<float>(ux), static_cast<float>(uy)};
}

struct FieldCase {
  const char *name;
  TPointF (*map)(TPointF);
};
// Differential refraction: the field stretched along the vertical, with a small shift.
TPointF Stretch16(TPointF p) {
  return {p.X + 3.1f, static_cast<float>(FieldH / 2 + (p.Y - FieldH / 2) * (1 + 1.6e-3) - 2.2)};
}
TPointF Stretch30(TPointF p) {
  return {p.X - 1.4f, static_cast<float>(FieldH / 2 + (p.Y - FieldH / 2) * (1 + 3e-3) + 0.7)};
}
// The same optics after a re-pointing by 100 px: the distortion moves across the sky.
TPointF Repointed(TPointF p) {
  const TPointF sky = Undistort(p.X, p.Y);
  return Distort(sky.X + 80.0, sky.Y + 60.0);
}
const FieldCase WideFields[] = {{"vertical stretch 1.6e-3", Stretch16},
                                {"vertical stretch 3e-3", Stretch30},
                                {"2 % distortion, 100 px re-pointing", Repointed}};

std::vector<TPointF> Mapped(const std::vector<TPointF> &points, TPointF (*map)(TPointF)) {
  std::vector<TPointF> out;
  for (const TPointF &p : points)
    out.push_back(map(p));
  return out;
}

// The largest distance of a point from the similarity fitted to all pairs.
double SimilarityMiss(const std::vector<TPointF> &ref, const std::vector<TPointF> &img) {
  const double n = static_cast<double>(ref.size());
  double rx = 0, ry = 0, ix = 0, iy = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    rx += ref[i].X / n;
    ry += ref[i].Y / n;
    ix += img[i].X / n;
    iy += img[i].Y / n;
  }
  double spread = 0, dot = 0, cross = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    const double u = ref[i].X - rx, v = ref[i].Y - ry, p = img[i].X - ix, q = img[i].Y - iy;
    spread += u * u + v * v;
    dot += u * p + v * q;
    cross += u * q - v * p;
  }
  const double a = dot / spread, b = cross / spread;
  double worst = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    const double u = ref[i].X - rx, v = ref[i].Y - ry;
    worst = std::max(worst, std::hypot(img[i].X - ix - (a * u - b * v), img[i].Y - iy - (b * u + a * v)));
  }
  return worst;
}

TEST(BatchRegistrationSmoothField, WideFieldsAreKeptAndAPointThatJumpsIsNot) {
  for (const FieldCase &c : WideFields) {
    SCOPED_TRACE(c.name);
    const std::vector<TPointF> image = Mapped(WideMarks, c.map);
    // A similarity leaves these points 1.8 to 3.5 px off: no fixed tolerance fits both the
    // field and a jump.
    EXPECT_GT(SimilarityMiss(WideMarks, image), 1.8);
    EXPECT_TRUE(PointDistancesAgree(WideMarks, image));
    // Every point in turn, jumped 6 px and 40 px in four directions, spoils the frame.
    for (size_t i = 0; i < WideMarks.size(); ++i)
      for (const double jump : {6.0, 40.0})
        for (int dir = 0; dir < 4; ++dir) {
          std::vector<TPointF> moved = image;
          const double a = Pi / 4 + dir * Pi / 2;
          moved[i].X += static_cast<float>(jump * std::cos(a));
          moved[i].Y += static_cast<float>(jump * std::sin(a));
          EXPECT_FALSE(PointDistancesAgree(WideMarks, moved)) << "point " << i << " jumped " << jump << " px";
        }
  }
}

// Points that left the others (a correlation pulled off its star) are told from a field that
// is only smooth: on the wide fields (1.8-3.5 px from a similarity) nothing strays; one or two
// of eight points pulled 20-50 px away, or one of four 30-40 px, are set aside and predicted
// where the rest put their stars (within the reach their stars are searched in); three of
// eight, or two of four, leave no majority to search by.
TEST(BatchRegistrationSmoothField, StrayPointsAreSetAsideWhereTheOthersAgree) {
  struct Pull {
    std::vector<size_t> points; // of the set, in order
    double by;                  // px
    bool setAside;
  };
  const std::vector<size_t> all = {0, 1, 2, 3, 4, 5, 6, 7}, corners = {0, 2, 4, 6};
  const struct {
    const std::vector<size_t> &set;
    std::vector<Pull> pulls;
  } sets[] = {
      {all, {{{3}, 20, true}, {{0}, 50, true}, {{2, 6}, 30, true}, {{5, 7}, 20, true}, {{1, 4, 7}, 30, false}}},
      {corners, {{{1}, 30, true}, {{3}, 40, true}, {{0, 2}, 30, false}}},
  };
  for (const FieldCase &c : WideFields)
    for (const auto &set : sets) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(set.set.size()) + " points");
      std::vector<TPointF> ref;
      for (const size_t k : set.set)
        ref.push_back(WideMarks[k]);
      const std::vector<TPointF> image = Mapped(ref, c.map);
      EXPECT_TRUE(FindStrayPoints(ref, image).Stray.empty());
      for (const Pull &pull : set.pulls) {
        std::vector<TPointF> moved = image;
        for (const size_t k : pull.points) {
          const double a = 0.7 + static_cast<double>(k);
          moved[k].X += static_cast<float>(pull.by * std::cos(a));
          moved[k].Y += static_cast<float>(pull.by * std::sin(a));
        }
        const TStrayPoints stray = FindStrayPoints(ref, moved);
        if (!pull.setAside) {
          EXPECT_TRUE(stray.Stray.empty());
          continue;
        }
        std::vector<size_t> found = stray.Stray;
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, pull.points) << pull.by << " px";
        ASSERT_EQ(stray.Predicted.size(), ref.size());
        for (const size_t k : pull.points)
          EXPECT_LT(std::hypot(stray.Predicted[k].X - image[k].X, stray.Predicted[k].Y - image[k].Y), stray.Reach) << k;
      }
    }
  // A point without a place (NaN) is set aside too; fewer than four points never.
  std::vector<TPointF> image = Mapped(WideMarks, Stretch16);
  image[5].X = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(FindStrayPoints(WideMarks, image).Stray, std::vector<size_t>{5});
  const std::vector<TPointF> three(WideMarks.begin(), WideMarks.begin() + 3);
  std::vector<TPointF> moved = Mapped(three, Stretch16);
  moved[0].X += 40;
  EXPECT_TRUE(FindStrayPoints(three, moved).Stray.empty());
}

TEST(BatchRegistrationSmoothField, NoisyCentresAndFieldsOfFewerPoints) {
  // Centres measured with 0.3 px of noise on a stretched field stay in.
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 0.3);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<TPointF> image = Mapped(WideMarks, Repointed);
    for (TPointF &p : image) {
      p.X += static_cast<float>(noise(random));
      p.Y += static_cast<float>(noise(random));
    }
    EXPECT_TRUE(PointDistancesAgree(WideMarks, image)) << trial;
  }
  // Five to seven points carry an affine map: the stretch is kept, a jump of 6 px is not.
  for (size_t n = 5; n <= 7; ++n) {
    SCOPED_TRACE(n);
    const std::vector<TPointF> ref(WideMarks.begin(), WideMarks.begin() + static_cast<long>(n));
    std::vector<TPointF> image = Mapped(ref, Stretch30);
    EXPECT_TRUE(PointDistancesAgree(ref, image));
    for (size_t i = 0; i < n; ++i) {
      std::vector<TPointF> moved = image;
      moved[i].X += 6;
      EXPECT_FALSE(PointDistancesAgree(ref, moved)) << i;
    }
  }
  // On a field 120 px wide (a small sensor, or marks close together) a smooth field cannot
  // move a point 2.5 px from the similarity: six points of it, one 2.5 px off, are left out,
  // wherever the others' affine map would reach that far.
  {
    std::vector<TPointF> small;
    for (size_t i = 0; i < 6; ++i)
      small.push_back(
          {WideMarks[i].X * 120 / static_cast<float>(FieldW), WideMarks[i].Y * 120 / static_cast<float>(FieldW)});
    for (size_t i = 0; i < 6; ++i) {
      std::vector<TPointF> moved = small;
      moved[i].X += 2.5f;
      EXPECT_FALSE(PointDistancesAgree(small, moved)) << "small field, point " << i;
    }
    EXPECT_TRUE(PointDistancesAgree(small, small));
  }
  // Four points leave nothing to tell a stretch from a jump: the similarity judges.
  const std::vector<TPointF> four = {WideMarks[0], WideMarks[2], WideMarks[4], WideMarks[6]};
  EXPECT_FALSE(PointDistancesAgree(four, Mapped(four, Stretch30)));
  // Marks on one line fix no field across it: a point off the others' line is not vouched for.
  const std::vector<TPointF> line = {{100, 100}, {600, 100}, {1100, 100}, {1600, 100}, {2100, 100}, {2600, 100}};
  std::vector<TPointF> lineImage = line;
  lineImage[2].Y += 6;
  EXPECT_FALSE(PointDistancesAgree(line, lineImage));
  EXPECT_TRUE(PointDistancesAgree(line, line));
}

// ---- The found stars against the marked ones ----

TStarSignal Signal(double flux, double fwhm, double positionError = 0.01, double relativeError = 0.01) {
  TStarSignal s;
  s.Found = true;
  s.Flux = flux;
  s.Fwhm = fwhm;
  s.RelativeError = relativeError;
  s.PositionError = positionError;
  return s;
}

TEST(BatchRegistrationFoundStars, ReasonsForEachKindOfMismatch) {
  const std::vector<TStarSignal> marked = {Signal(80000, 3.0), Signal(30000, 3.0)};
  TStarSignal missing;
  TStarSignal clipped = Signal(200000, 5.0);
  clipped.Clipped = true;
  struct Case {
    const char *name;
    std::vector<TStarSignal> reference, found;
    TLeaveOutReason reason;
  };
  const Case cases[] = {
      {"the same stars", marked, {Signal(79000, 3.1), Signal(30500, 2.9)}, TLeaveOutReason::None},
      {"thin cloud and worse seeing: 40 % of the flux, 1.6 times as wide",
       marked,
       {Signal(32000, 4.8, 0.03), Signal(12500, 4.7, 0.04)},
       TLeaveOutReason::None},
      {"two other stars: the brightness ratio turned round",
       marked,
       {Signal(30000, 3.0), Signal(80000, 3.0)},
       TLeaveOutReason::StarsDiffer},
      {"one star 1.5 times brighter against the other",
       marked,
       {Signal(120000, 3.0), Signal(30000, 3.0)},
       TLeaveOutReason::StarsDiffer},
      {"a sharp hit for the second star",
       marked,
       {Signal(80000, 3.0), Signal(30000, 1.0)},
       TLeaveOutReason::StarsDiffer},
      {"nothing where the second star was", marked, {Signal(80000, 3.0), missing}, TLeaveOutReason::NotFound},
      {"too faint to place within 0.1 px",
       marked,
       {Signal(12000, 3.0, 0.02), Signal(4500, 3.0, 0.06)},
       TLeaveOutReason::TooWeak},
      {"a noisy flux ratio within its error",
       marked,
       {Signal(80000, 3.0, 0.02, 0.15), Signal(45000, 3.0, 0.04, 0.15)},
       TLeaveOutReason::None},
      {"a clipped marked star takes no part",
       {marked[0], clipped},
       {Signal(80000, 3.0), Signal(20000, 3.0)},
       TLeaveOutReason::None},
      {"a marked star that was not found takes no part",
       {marked[0], missing},
       {Signal(80000, 3.0), Signal(9000, 3.0)},
       TLeaveOutReason::None},
      {"one mark: seeing doubles the width", {marked[0]}, {Signal(40000, 6.0)}, TLeaveOutReason::None},
      {"one mark: a hit for the star", {marked[0]}, {Signal(40000, 0.9)}, TLeaveOutReason::StarsDiffer},
      {"one mark: too faint", {marked[0]}, {Signal(4000, 3.0, 0.08)}, TLeaveOutReason::TooWeak},
      {"multipoint: one wrong star of four",
       {Signal(80000, 3), Signal(30000, 3), Signal(50000, 3), Signal(20000, 3)},
       {Signal(40000, 3.5), Signal(15000, 3.5), Signal(75000, 3.5), Signal(10000, 3.5)},
       TLeaveOutReason::StarsDiffer},
      {"multipoint: four stars under cloud",
       {Signal(80000, 3), Signal(30000, 3), Signal(50000, 3), Signal(20000, 3)},
       {Signal(40000, 3.5), Signal(15000, 3.5), Signal(25000, 3.6), Signal(10000, 3.4)},
       TLeaveOutReason::None},
      {"lists of different lengths", marked, {Signal(80000, 3.0)}, TLeaveOutReason::StarsDiffer},
  };
  for (const Case &c : cases)
    EXPECT_EQ(JudgeFoundStars(c.reference, c.found), c.reason) << c.name;
}

TEST(BatchRegistrationFoundStars, EachReasonHasItsOwnLineEndingInTheFileName) {
  const std::string file = "/nacht/light_0007.fit";
  const TLeaveOutReason reasons[] = {TLeaveOutReason::Distances, TLeaveOutReason::StarsDiffer, TLeaveOutReason::TooWeak,
                                     TLeaveOutReason::NotFound};
  std::set<std::string> lines;
  for (const TLeaveOutReason r : reasons) {
    const std::string line = LeftOutText(r, file);
    EXPECT_EQ(line.rfind("Ausgelassen, ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - file.size() - 2), ": " + file) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    lines.insert(line);
  }
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(LeftOutText(file), "Ausgelassen, die Sternabstände passen nicht zum Referenzbild: " + file);
  EXPECT_EQ(LeftOutText(TLeaveOutReason::StarsDiffer, file),
            "Ausgelassen, die Sterne passen nicht zu den markierten Sternen: " + file);
  EXPECT_EQ(LeftOutText(TLeaveOutReason::TooWeak, file), "Ausgelassen, das Signal der Sterne ist zu schwach: " + file);
  EXPECT_EQ(LeftOutText(TLeaveOutReason::NotFound, file),
            "Ausgelassen, die Sterne sind nicht mehr dort, wo sie im Bild davor waren (Feld verschoben oder "
            "gedreht): " +
                file);
}

// ---- Whole nights ----

constexpr int W = 480, H = 360;

using Star = testing_support::SkyStar;
// A light: where the telescope put the sky (turned about the image centre, then shifted),
// the seeing, the sky level and its noise, and what thin cloud left of the stars' light.
using Light = testing_support::SkyLight;

TPointF Forward(const Light &l, double x, double y) {
  return testing_support::SkyForward(l, x, y, W, H);
}

TPointF Backward(const Light &l, double x, double y) {
  return testing_support::SkyBackward(l, x, y, W, H);
}

// The sky of a night: two bright marked stars, random stars beside them, and (for the
// meridian flip) a star near the place where each mark falls once the field is turned.
struct Night {
  std::vector<Star> stars;
  TPointF marks[2];
};

// matchedDecoys: the two stars in the turned field's windows have the marked stars'
// brightness ratio, so that only the rest of the field can tell them apart.
Night MakeNight(unsigned seed, bool decoys, bool matchedDecoys = false) {
  Night n;
  n.marks[0] = {70.3f, 62.6f};
  n.marks[1] = {381.8f, 121.2f};
  n.stars.push_back({n.marks[0].X, n.marks[0].Y, 2400});
  n.stars.push_back({n.marks[1].X, n.marks[1].Y, 1500});
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  // Brightness of field stars: many faint, few bright.
  const auto brightness = [&] { return 120 * std::pow(30.0, unit(random)); };
  std::vector<TPointF> keepClear(n.marks, n.marks + 2);
  if (decoys) {
    // Once turned by 180 degrees about the centre, these stars fall into the search windows
    // of the marks, as far apart as the marked stars (1 px between them).
    const TPointF e{static_cast<float>(4 * unit(random) - 2), static_cast<float>(4 * unit(random) - 2)};
    for (int k = 0; k < 2; ++k) {
      const double amplitude = matchedDecoys ? 0.8 * n.stars[static_cast<size_t>(k)].amplitude : brightness();
      const Star d{W - n.marks[k].X + e.X + (k ? 0.6 : 0), H - n.marks[k].Y + e.Y, amplitude};
      n.stars.push_back(d);
      keepClear.push_back({static_cast<float>(d.x), static_cast<float>(d.y)});
    }
  }
  while (n.stars.size() < 90) {
    const Star s{8 + unit(random) * (W - 16), 8 + unit(random) * (H - 16), brightness()};
    double nearest = 1e9;
    for (const TPointF &p : keepClear)
      nearest = std::min(nearest, std::hypot(s.x - p.X, s.y - p.Y));
    // Beside the marks, but apart from them and fainter than they are.
    if (nearest < 9 || (nearest < 18 && s.amplitude > 600))
      continue;
    n.stars.push_back(s);
  }
  return n;
}

// The scripted host that also keeps every status line of a left-out file as it is shown.
struct LineRecordingHost : testing_support::ScriptedHost {
  std::set<std::string> *lines = nullptr;
  void StatusChanged() override {
    if (BatchStatus.SpareLine.rfind("Ausgelassen", 0) == 0)
      lines->insert(BatchStatus.SpareLine);
  }
};

class RegistrationAccidentsTest : public RegistrationRunFixture {
protected:
  void SetUp() override {
    RegistrationRunFixture::SetUp();
    auto host = Wired(std::make_unique<LineRecordingHost>());
    host->lines = &lines;
    BatchEngine().SetHost(std::move(host));
  }

  void WriteLight(const std::string &name, const Night &night, const Light &l, unsigned seed) {
    std::vector<float> values(static_cast<size_t>(W) * H, static_cast<float>(l.sky));
    testing_support::DrawSkyStars(values, W, H, night.stars, l);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, l.noise);
    for (float &v : values)
      v += static_cast<float>(noise(random));
    // Cosmic rays: one 3-5 px beside each marked star, brighter than its peak, and a few
    // elsewhere; and a hot pixel.
    std::uniform_int_distribution<int> side(3, 5);
    const auto hit = [&](double x, double y, double value) {
      const long xi = std::lround(x), yi = std::lround(y);
      if (xi >= 0 && yi >= 0 && xi < W && yi < H)
        values[static_cast<size_t>(yi) * W + static_cast<size_t>(xi)] += static_cast<float>(value);
    };
    for (int k = 0; k < 2; ++k) {
      const TPointF at = Forward(l, night.marks[k].X, night.marks[k].Y);
      hit(at.X + side(random), at.Y - side(random), 1.8 * night.stars[static_cast<size_t>(k)].amplitude);
    }
    std::uniform_real_distribution<double> anywhere(0, 1);
    for (int k = 0; k < 6; ++k)
      hit(anywhere(random) * W, anywhere(random) * H, 3000);
    hit(200, 150, 5000);
    MakeImage(40, W, H, 1, [&](int x, int y, int) { return values[static_cast<size_t>(y) * W + x]; });
    SlotUsed[40] = true;
    UpdateMinMax(40);
    ASSERT_TRUE(SaveFits(40, -32, (dir.path / name).string(), false, false));
    FreeSlot(40);
  }

  static std::string LightName(int i) {
    return testing_support::SkyLightName(i);
  }

  // Runs step 10 with one or two marks over the lights: the user marks the night's stars on
  // the first light and, when reports is set, asks to hear of problems; lights shown in the check
  // later are skipped. The status lines of left-out files are collected.
  void RunNight(const Night &night, bool reports, int marks = 2) {
    for (const auto &e : fs::directory_iterator(dir.path))
      if (e.path().extension() == ".qvl")
        fs::remove(e.path());
    Hooks().messageQuestion = [reports](const std::string &text, DialogKind, DialogButtons) {
      return text.find("wieder melden") != std::string::npos && reports ? DialogAnswer::Yes : DialogAnswer::No;
    };
    checked.clear();
    lines.clear();
    onStarCheck = [this, night, marks] {
      const int work = BatchEngine().BatchWorkSlot;
      if (work == BatchEngine().BatchTargetSlot) {
        for (int k = 0; k < marks; ++k) {
          TSlotMarks &m = SlotMarks[static_cast<size_t>(work)];
          const int x = static_cast<int>(std::lround(night.marks[k].X)),
                    y = static_cast<int>(std::lround(night.marks[k].Y));
          (k == 0 ? m.Shape1 : m.Shape2) = {x - 10, y - 10, x + 10, y + 10};
          (k == 0 ? m.Shape1Visible : m.Shape2Visible) = true;
        }
        MarkersChanged = true;
        ClickStarCheckNoMore(true);
        PressStarCheckOk();
        return;
      }
      checked.insert(fs::path(CurrentInputName).filename().string());
      PressStarCheckSkip();
    };
    SetList((dir.path / LightName(0)).string(), (dir.path / "stack.fit").string(), {{10, {}, false}});
    BatchSteps[2].Selection = marks;
    Start();
    Drive();
    FinishNight();
  }

  // The stacked lights' names with their largest point error against the truth.
  std::vector<std::pair<std::string, double>> Stacked(const std::vector<Light> &lights, int marks = 2) const {
    std::vector<std::pair<std::string, double>> out;
    for (int k = 0; k < StackFileCount; ++k) {
      const std::string name = fs::path(StackFileList[static_cast<size_t>(k)]).filename().string();
      const int i = std::stoi(name.substr(6, 4)) - 1;
      const TShiftRecord &r = ShiftRecords[static_cast<size_t>(k)];
      const Light &l = lights[static_cast<size_t>(i)];
      // The reference points are on the first light: back onto the sky, then into this one.
      const TPointF s1 = Backward(lights[0], r.RefX1, r.RefY1), s2 = Backward(lights[0], r.RefX2, r.RefY2);
      const TPointF b1 = Forward(l, s1.X, s1.Y), b2 = Forward(l, s2.X, s2.Y);
      const double miss2 = marks > 1 ? static_cast<double>(std::hypot(r.ImageX2 - b2.X, r.ImageY2 - b2.Y)) : 0.0;
      out.push_back({name, std::max(static_cast<double>(std::hypot(r.ImageX1 - b1.X, r.ImageY1 - b1.Y)), miss2)});
    }
    return out;
  }

  std::set<std::string> checked;
  std::set<std::string> lines;
};

// A night of twelve lights whose second half is turned by 180 degrees (a meridian flip),
// with stars of the turned field inside the marks' search windows at the marks' distance.
TEST_F(RegistrationAccidentsTest, MeridianFlipLightsAreNeverStackedTheOthersAllAre) {
  for (unsigned seed = 1; seed <= 7; ++seed) {
    const bool matched = seed > 5;
    SCOPED_TRACE(seed);
    ResetAllSlots();
    messages.clear();
    const Night night = MakeNight(seed, true, matched);
    std::mt19937 random(100 + seed);
    std::uniform_real_distribution<double> jitter(-2.5, 2.5);
    std::vector<Light> lights;
    for (int i = 0; i < 12; ++i) {
      Light l;
      l.dx = i ? jitter(random) : 0;
      l.dy = i ? jitter(random) : 0;
      l.degrees = (i >= 6 ? 180 : 0) + (i ? 0.1 * jitter(random) : 0);
      l.sigma = 1.5 + 0.1 * (i % 4);
      lights.push_back(l);
      WriteLight(LightName(i), night, l, seed * 100 + static_cast<unsigned>(i));
    }
    // Two marks, with checks off and with problems reported; one mark, checks off (there is
    // no brightness ratio then: the rest of the field tells).
    for (const auto &[marks, reports] : {std::pair{2, false}, std::pair{2, true}, std::pair{1, false}}) {
      SCOPED_TRACE(reports ? "problems reported" : "checks off");
      SCOPED_TRACE(marks);
      RunNight(night, reports, marks);
      const auto stacked = Stacked(lights, marks);
      std::set<std::string> names;
      for (const auto &[name, miss] : stacked) {
        names.insert(name);
        EXPECT_LT(miss, 0.1) << name;
      }
      for (int i = 0; i < 12; ++i) {
        const std::string name = LightName(i);
        EXPECT_EQ(names.count(name), i < 6 ? 1u : 0u) << name;
        if (i < 6)
          continue;
        // Left out with a line naming the file, or shown in the check.
        if (reports) {
          EXPECT_EQ(checked.count(name), 1u) << name;
        } else {
          const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
            return line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0;
          });
          EXPECT_TRUE(named) << name;
          // Stars with the marked stars' brightness ratio: the field around them says it.
          if (matched && marks == 2) {
            EXPECT_TRUE(lines.count(LeftOutText(TLeaveOutReason::NotFound, (dir.path / name).string())) == 1 ||
                        lines.count(LeftOutText(TLeaveOutReason::Distances, (dir.path / name).string())) == 1)
                << name;
          }
        }
      }
      EXPECT_EQ(BatchEngine().LeftOutFiles, reports ? 0 : 6);
    }
  }
}

// Thin cloud: 10-20 % of the stars' light under a sky three times as bright; a light at
// half the flux under the usual sky.
TEST_F(RegistrationAccidentsTest, CloudedLightsAreLeftOutOrCheckedAndAHalfFluxLightIsStacked) {
  const Night night = MakeNight(11, false);
  struct Weather {
    double transmission, skyFactor;
    bool stacked;
  };
  const Weather weather[] = {{1, 1, true},     {1, 1, true},    {0.5, 1, true},   {0.2, 3, false},
                             {0.15, 3, false}, {0.1, 3, false}, {0.15, 3, false}, {0.8, 1.2, true}};
  // The marked stars' peaks stand 100 to 300 times the noise above the sky: bright stars.
  std::vector<Light> lights;
  for (size_t i = 0; i < std::size(weather); ++i) {
    Light l;
    l.dx = 0.37 * static_cast<double>(i % 3) - 0.4;
    l.dy = 0.29 * static_cast<double>(i % 4) - 0.3;
    l.degrees = 0.05 * static_cast<double>(i);
    l.sky = 400 * weather[i].skyFactor;
    l.noise = 8 * std::sqrt(weather[i].skyFactor);
    l.transmission = weather[i].transmission;
    lights.push_back(l);
  }
  // Fainter marked stars: the first 100 times the noise, the second 60 times.
  Night faint = night;
  faint.stars[0].amplitude = 800;
  faint.stars[1].amplitude = 480;
  for (size_t i = 0; i < lights.size(); ++i)
    WriteLight(LightName(static_cast<int>(i)), faint, lights[i], 900 + static_cast<unsigned>(i));
  for (const bool reports : {false, true}) {
    SCOPED_TRACE(reports ? "problems reported" : "checks off");
    ResetAllSlots();
    messages.clear();
    RunNight(faint, reports);
    std::set<std::string> names;
    for (const auto &[name, miss] : Stacked(lights)) {
      names.insert(name);
      EXPECT_LT(miss, 0.1) << name;
    }
    for (size_t i = 0; i < lights.size(); ++i) {
      const std::string name = LightName(static_cast<int>(i));
      EXPECT_EQ(names.count(name), weather[i].stacked ? 1u : 0u) << name;
      if (weather[i].stacked)
        continue;
      if (reports) {
        EXPECT_EQ(checked.count(name), 1u) << name;
      } else {
        const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
          return line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0;
        });
        EXPECT_TRUE(named) << name;
      }
    }
  }
}

} // namespace
