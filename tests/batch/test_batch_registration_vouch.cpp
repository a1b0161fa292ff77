// The vouching for a later light's registration on every road that places stars: the
// field-star choice, the judgement of the field, the expected error of a whole
// registration and the order of the reasons, as tables; and whole nights at the size users
// have (2328 x 1760) with flips, re-pointings, turns, cloud and faint marks placed at
// random, every light asserted against the known truth.
#include "batch/BatchRegistration.h"
#include "batch/RegistrationVouch.h"
#include "core/Slots.h"
#include "measure/StarFit.h"
#include "support/batch_engine_fixture.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace quenlith;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::RegistrationRunFixture;
namespace fs = std::filesystem;

constexpr double Pi = 3.14159265358979323846;

// ---- The field's judgement ----

// Field stars on a grid over a 2328 x 1760 frame, each found where residual(x, y) puts it
// (relative to the registration's prediction), bright enough to be seen.
std::vector<TFieldSample> Samples(const std::function<TPointF(double, double)> &residual, double expected = 500,
                                  double height = 480) {
  std::vector<TFieldSample> out;
  for (int gy = 0; gy < 5; ++gy)
    for (int gx = 0; gx < 6; ++gx) {
      TFieldSample s;
      s.Reference = {static_cast<float>(150 + gx * 400), static_cast<float>(120 + gy * 370)};
      s.Predicted = s.Reference;
      s.Expected = expected;
      s.Measured = true;
      const TPointF r = residual(s.Reference.X, s.Reference.Y);
      s.Star.Found = true;
      s.Star.X = s.Predicted.X + r.X;
      s.Star.Y = s.Predicted.Y + r.Y;
      s.Star.Height = height;
      s.Star.Noise = 10;
      out.push_back(s);
    }
  return out;
}

TEST(RegistrationVouchField, TheFieldFollowsTheRegistrationOrDoesNot) {
  std::mt19937 random(7);
  std::normal_distribution<double> centre(0, 0.05);
  const auto noisy = [&](double, double) {
    return TPointF{static_cast<float>(centre(random)), static_cast<float>(centre(random))};
  };
  // A third of a degree of turn about a mark at (1000, 800) that one mark does not model.
  const double turn = 0.3 * Pi / 180;
  const auto turned = [&](double x, double y) {
    const double dx = x - 1000, dy = y - 800;
    return TPointF{static_cast<float>(-turn * dy + centre(random)), static_cast<float>(turn * dx + centre(random))};
  };
  // The registration is wrong: what the windows show lies anywhere in them.
  std::uniform_real_distribution<double> anywhere(-15, 15);
  const auto scattered = [&](double, double) {
    return TPointF{static_cast<float>(anywhere(random)), static_cast<float>(anywhere(random))};
  };
  struct Case {
    const char *name;
    std::vector<TFieldSample> samples;
    bool judged, follows;
    double departureMin, departureMax;
  };
  std::vector<TFieldSample> someMissing = Samples(noisy);
  for (std::size_t i = 0; i < someMissing.size(); i += 3)
    someMissing[i].Star.Found = false; // a trail or the frame's edge: a third missing
  std::vector<TFieldSample> fewMissing = Samples(noisy);
  for (std::size_t i = 0; i < fewMissing.size(); ++i)
    if (i % 5 != 0)
      fewMissing[i].Star.Height = 40; // far below what was expected: not the star
  std::vector<TFieldSample> threeSeen = Samples(scattered, 30);
  for (std::size_t i = 0; i < 3; ++i)
    threeSeen[i].Expected = 500;
  const Case cases[] = {
      {"the registration holds", Samples(noisy), true, true, 0, 0.1},
      {"a turn of 0.3 degrees against one mark", Samples(turned), true, true, 8.0, 10.0},
      {"a third of the stars hidden", someMissing, true, true, 0, 0.15},
      {"the field is elsewhere", Samples(scattered), true, false, 0, 1e9},
      {"four in five of the stars far too faint", fewMissing, true, false, 0, 1e9},
      {"thin cloud: no star bright enough to be seen", Samples(scattered, 30), false, true, 0, 1e9},
      {"three seen, all elsewhere", threeSeen, true, false, 0, 1e9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TFieldVerdict f = JudgeField(c.samples, 2328, 1760);
    EXPECT_EQ(f.Judged, c.judged);
    EXPECT_EQ(f.Follows, c.follows) << f.Present << " of " << f.Seen;
    if (c.follows && c.judged) {
      EXPECT_TRUE(f.Modelled);
      EXPECT_GE(f.Departure, c.departureMin);
      EXPECT_LE(f.Departure, c.departureMax);
    }
  }
  // The turn's field is zero at its mark.
  const TFieldVerdict f = JudgeField(Samples(turned), 2328, 1760);
  const TPointF atMark = FieldResidualAt(f, {1000, 800});
  EXPECT_LT(std::hypot(atMark.X, atMark.Y), 0.1);
}

TEST(RegistrationVouchField, AllowanceGrowsWithTheDistanceFromTheMarkByWhatTheRoadCannotModel) {
  EXPECT_DOUBLE_EQ(FieldAllowance(TRoad::OneMark, 0), FieldSearchRadius);
  EXPECT_DOUBLE_EQ(FieldAllowance(TRoad::OneMark, 1000), FieldSearchRadius + 10);
  EXPECT_DOUBLE_EQ(FieldAllowance(TRoad::OneMark, 5000), FieldWindowLimit);
  EXPECT_DOUBLE_EQ(FieldAllowance(TRoad::TwoMarks, 1000), FieldSearchRadius + 4);
  EXPECT_DOUBLE_EQ(FieldAllowance(TRoad::Multipoint, 1000), FieldSearchRadius + 2);
  EXPECT_DOUBLE_EQ(FieldAllowance(TRoad::TwoMarks, std::nan("")), FieldSearchRadius);
  EXPECT_EQ(FieldGridRows(2328, 1760), 5);
  EXPECT_EQ(FieldGridRows(480, 360), 5);
  EXPECT_EQ(FieldGridRows(4000, 100), 2);
}

// ---- The error of a whole registration ----

TEST(RegistrationVouchError, TheWholeRegistrationAveragesItsPoints) {
  const int w = 2328, h = 1760;
  // One mark: the frame moves by the point's error.
  EXPECT_DOUBLE_EQ(RegistrationError(TRoad::OneMark, {{500, 500}}, {0.04}, w, h), 0.04);
  // Two marks across the frame, equal errors: the middle of the frame gets 1/sqrt(2) of it,
  // the corners beyond the marks more (the turn's error grows with the distance).
  const double two = RegistrationError(TRoad::TwoMarks, {{300, 880}, {2028, 880}}, {0.06, 0.06}, w, h);
  EXPECT_GT(two, 0.06 / std::sqrt(2.0));
  EXPECT_LT(two, 0.07);
  // Two marks close together: the turn reaches the far corners.
  EXPECT_GT(RegistrationError(TRoad::TwoMarks, {{1100, 880}, {1200, 880}}, {0.06, 0.06}, w, h), 0.3);
  // Four points spread over the frame average their errors (about error / 2 in the middle).
  const std::vector<TPointF> four = {{300, 300}, {2028, 300}, {300, 1460}, {2028, 1460}};
  const double multi = RegistrationError(TRoad::Multipoint, four, {0.08, 0.08, 0.08, 0.08}, w, h);
  EXPECT_LT(multi, 0.06);
  EXPECT_GT(multi, 0.04);
  // A point whose error is not known adds nothing; one that is infinite spoils the whole.
  EXPECT_LT(RegistrationError(TRoad::Multipoint, four, {0.08, 0.08, 0.08, 0}, w, h), multi);
  EXPECT_GT(RegistrationError(TRoad::Multipoint, four, {0.08, 0.08, 0.08, 1e9}, w, h), 1e6);
  EXPECT_GT(RegistrationError(TRoad::TwoMarks, {{300, 880}, {2028, 880}}, {0.06, std::nan("")}, w, h), 1e6);
}

// ---- The order of the reasons ----

TEST(RegistrationVouchJudgement, EachLightGetsTheReasonThatHappened) {
  TFieldVerdict follows;
  follows.Judged = true;
  TFieldVerdict fails = follows;
  fails.Follows = false;
  TFieldVerdict unjudged;
  const auto with = [](auto change) {
    TVouchInputs in;
    in.Field.Judged = true;
    change(in);
    return in;
  };
  struct Case {
    const char *name;
    TVouchInputs in;
    TLeaveOutReason reason;
  };
  const Case cases[] = {
      {"all well", with([](TVouchInputs &) {}), TLeaveOutReason::None},
      {"the field turned under the marks, and the point at the old place is faint",
       with([&](TVouchInputs &in) {
         in.Field = fails;
         in.FieldBefore = fails;
         in.PointsFound = false;
         in.Error = 1;
       }),
       TLeaveOutReason::NotFound},
      {"the field stayed, a point jumped to a neighbour of another brightness",
       with([&](TVouchInputs &in) {
         in.Field = fails;
         in.FieldBefore = follows;
         in.Identity = TLeaveOutReason::StarsDiffer;
       }),
       TLeaveOutReason::StarsDiffer},
      {"the field stayed, the points moved apart",
       with([&](TVouchInputs &in) {
         in.Field = fails;
         in.FieldBefore = follows;
         in.PointsAgree = false;
       }),
       TLeaveOutReason::Distances},
      {"a mark 3 px beside its star on a hit", with([](TVouchInputs &in) { in.MarkMiss = 3; }),
       TLeaveOutReason::StarsDiffer},
      {"thin cloud: the field cannot tell, the points are too faint",
       with([&](TVouchInputs &in) {
         in.Field = unjudged;
         in.PointsFound = false;
       }),
       TLeaveOutReason::TooWeak},
      {"the whole registration misses 0.1 px", with([](TVouchInputs &in) { in.Error = 0.06; }),
       TLeaveOutReason::TooWeak},
      {"the whole registration holds 0.1 px", with([](TVouchInputs &in) { in.Error = 0.045; }),
       TLeaveOutReason::None},
      {"a NaN error", with([](TVouchInputs &in) { in.Error = std::nan(""); }), TLeaveOutReason::TooWeak},
      {"three marks bent as a smooth field is, and the field says so",
       with([](TVouchInputs &in) {
         in.Road = TRoad::Multipoint;
         in.PointsAgree = false;
         in.FieldExplainsPoints = true;
       }),
       TLeaveOutReason::None},
      {"three marks bent, the field cannot tell",
       with([&](TVouchInputs &in) {
         in.Road = TRoad::Multipoint;
         in.Field = unjudged;
         in.PointsAgree = false;
         in.FieldExplainsPoints = true;
       }),
       TLeaveOutReason::Distances},
      {"two marks' distances differ", with([](TVouchInputs &in) { in.PointsAgree = false; }),
       TLeaveOutReason::Distances},
  };
  for (const Case &c : cases)
    EXPECT_EQ(JudgeRegistration(c.in), c.reason) << c.name;
}

TEST(RegistrationVouchJudgement, PromptsAndLinesNameWhatHappened) {
  const TPromptInputs two{false, false, false, 2};
  EXPECT_EQ(CheckPromptFor(TLeaveOutReason::None, false, two), CheckPrompt(two));
  const std::string turned = CheckPromptFor(TLeaveOutReason::NotFound, false, two);
  EXPECT_EQ(turned.rfind("Die Sterne sind nicht mehr dort, wo sie im Bild davor waren (Feld verschoben oder gedreht). ",
                         0),
            0u)
      << turned;
  EXPECT_NE(turned.find(CheckPrompt(two)), std::string::npos);
  EXPECT_EQ(CheckPromptFor(TLeaveOutReason::TooWeak, false, two).rfind("Das Signal der Sterne ist zu schwach. ", 0), 0u);
  EXPECT_NE(CheckPromptFor(TLeaveOutReason::None, true, two), CheckPrompt(two));
  const std::string file = "/nacht/light_0007.fit";
  EXPECT_EQ(RoadLimitText(TRoad::OneMark, 1.84, file),
            "Übernommen, aber das Feld ist um bis zu 1,8 Pixel gegen die Verschiebung gedreht (2 Sterne oder "
            "Multipoint gleichen das aus): " +
                file);
  EXPECT_EQ(RoadLimitText(TRoad::TwoMarks, 1.1, file),
            "Übernommen, aber das Feld ist um bis zu 1,1 Pixel gegen Drehung und Maßstab verzerrt (Multipoint gleicht "
            "das aus): " +
                file);
  EXPECT_NE(FaintMarkPrompt(2, 0.07).find("Der markierte Stern 2 ist zu schwach"), std::string::npos);
  EXPECT_NE(FaintMarkPrompt(2, 0.07).find("0,07 Pixel"), std::string::npos);
}

// ---- The identity thresholds against seeing and focus ----

// A star as a defocused telescope shows it: the seeing's bell (sigma) spread over a disc of
// the given radius (the out-of-focus pupil), total flux as given.
double DefocusedStar(double dx, double dy, double sigma, double radius, double flux) {
  if (radius < 0.05)
    return flux / (2 * Pi * sigma * sigma) * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
  double sum = 0;
  int n = 0;
  for (int iy = -8; iy <= 8; ++iy)
    for (int ix = -8; ix <= 8; ++ix) {
      const double px = radius * ix / 8.0, py = radius * iy / 8.0;
      if (px * px + py * py > radius * radius)
        continue;
      const double ex = dx - px, ey = dy - py;
      sum += std::exp(-(ex * ex + ey * ey) / (2 * sigma * sigma));
      ++n;
    }
  return flux / (2 * Pi * sigma * sigma) * sum / n;
}

// Two marked stars measured on a reference and on a light in which seeing and focus
// changed: the widths of the two may change by different factors (a curved field: the
// star near the centre was in focus, the one at the edge out of it; the focus drifted).
// The flux and width ratios the identity test sees must pass for every such light, and a
// hit or a star of other brightness must not.
TEST(RegistrationVouchIdentity, SeeingAndFocusOnACurvedFieldPassAWrongStarDoesNot) {
  struct Pose {
    double sigma, radius1, radius2;
  };
  // Reference: seeing sigma 0.85 px (FWHM 2.0), the first star in focus, the second 1.6 px
  // out of it (FWHM about 3).
  const Pose reference{0.85, 0.0, 1.6};
  struct Case {
    const char *name;
    Pose light;
    double flux2; // the second star's flux in the light against the reference
    bool hit;     // a single bright pixel in place of the second star
    TLeaveOutReason reason;
  };
  const Case cases[] = {
      {"the same", reference, 1, false, TLeaveOutReason::None},
      {"seeing 1.4 times worse", {1.19, 0.0, 1.6}, 1, false, TLeaveOutReason::None},
      {"seeing 1.8 times worse", {1.53, 0.0, 1.6}, 1, false, TLeaveOutReason::None},
      {"focus drift: 2.0 -> 2.5 and 2.9 -> 2.5 px", {0.85, 1.2, 1.2}, 1, false, TLeaveOutReason::None},
      {"focus drift 1.45x at the centre, 1.2x at the edge", {0.85, 1.6, 2.1}, 1, false, TLeaveOutReason::None},
      {"focus drift 1.8x at the centre, the edge comes into focus", {0.85, 2.3, 0.7}, 1, false,
       TLeaveOutReason::None},
      {"focus drift 1.8x everywhere and seeing 1.4x", {1.19, 2.6, 3.2}, 1, false, TLeaveOutReason::None},
      {"a star of twice the brightness for the second", reference, 2, false, TLeaveOutReason::StarsDiffer},
      {"a star of half the brightness for the second", reference, 0.5, false, TLeaveOutReason::StarsDiffer},
      {"a star of a tenth of the brightness, focus drift 1.8x", {0.85, 2.3, 2.6}, 0.1, false,
       TLeaveOutReason::StarsDiffer},
  };
  const int w = 160, h = 80, slot = 30;
  const auto frame = [&](const Pose &p, double flux2, bool hit) {
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0, 8);
    MakeImage(slot, w, h, 1, [&](int x, int y, int) {
      double v = 400 + noise(random);
      v += DefocusedStar(x - 40.3, y - 40.6, p.sigma, p.radius1, 40000);
      if (hit)
        v += x == 120 && y == 40 ? 3000 : 0;
      else
        v += DefocusedStar(x - 120.7, y - 40.2, p.sigma, p.radius2, 25000 * flux2);
      return static_cast<float>(v);
    });
    SlotUsed[slot] = true;
    UpdateMinMax(slot);
    const float n = 8.0f;
    const std::vector<TStarSignal> s = {StarSignalAt(slot, 40.3f, 40.6f, n), StarSignalAt(slot, 120.7f, 40.2f, n)};
    FreeSlot(slot);
    return s;
  };
  const std::vector<TStarSignal> marked = frame(reference, 1, false);
  ASSERT_TRUE(marked[0].Found && marked[1].Found);
  for (const Case &c : cases) {
    const std::vector<TStarSignal> found = frame(c.light, c.flux2, c.hit);
    const double widths = found[1].Fwhm / marked[1].Fwhm / (found[0].Fwhm / marked[0].Fwhm);
    const double fluxes = found[1].Flux / marked[1].Flux / (found[0].Flux / marked[0].Flux);
    EXPECT_EQ(JudgeStarIdentity(marked, found), c.reason)
        << c.name << ": widths " << found[0].Fwhm << ", " << found[1].Fwhm << " (ratio of ratios " << widths
        << "), flux ratio of ratios " << fluxes;
  }
}

// ---- Whole nights at 2328 x 1760 ----

struct Star {
  double x, y, amplitude;
};

// Where the telescope put the sky in a light (turned about the frame's centre, then
// shifted), the seeing, the sky and what thin cloud left of the stars' light.
struct Light {
  double dx = 0, dy = 0, degrees = 0;
  double sigma = 1.6;
  double sky = 400, noise = 8;
  double transmission = 1;
  const char *kind = "clean"; // what happened to it
};

class RegistrationVouchNights : public RegistrationRunFixture {
protected:
  static constexpr int W = 2328, H = 1760;

  static TPointF Forward(const Light &l, double x, double y) {
    const double a = l.degrees * Pi / 180, c = std::cos(a), s = std::sin(a);
    const double ex = x - W / 2.0, ey = y - H / 2.0;
    return {static_cast<float>(W / 2.0 + c * ex - s * ey + l.dx),
            static_cast<float>(H / 2.0 + s * ex + c * ey + l.dy)};
  }
  static TPointF Backward(const Light &l, double x, double y) {
    const double a = l.degrees * Pi / 180, c = std::cos(a), s = std::sin(a);
    const double ex = x - l.dx - W / 2.0, ey = y - l.dy - H / 2.0;
    return {static_cast<float>(W / 2.0 + c * ex + s * ey), static_cast<float>(H / 2.0 - s * ex + c * ey)};
  }

  // The sky: marked stars (two, or four for multipoint) and about 1,500 field stars, many
  // faint and few bright; with flips, a star of the turned field beside each place a mark
  // falls to once the field is turned by 180 degrees.
  void MakeSky(unsigned seed, bool decoys) {
    stars.clear();
    marks = {{341.3f, 306.6f}, {1851.8f, 592.2f}, {512.6f, 1421.3f}, {1905.2f, 1377.8f}};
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
    while (stars.size() < 1500) {
      const Star s{8 + unit(random) * (W - 16), 8 + unit(random) * (H - 16), brightness()};
      double nearest = 1e9;
      for (const TPointF &p : keepClear)
        nearest = std::min(nearest, std::hypot(s.x - p.X, s.y - p.Y));
      if (nearest < 12 || (nearest < 24 && s.amplitude > 600))
        continue;
      stars.push_back(s);
    }
  }

  void WriteLight(int i, const Light &l, unsigned seed) {
    std::vector<float> values(static_cast<std::size_t>(W) * H, static_cast<float>(l.sky));
    for (const Star &star : stars) {
      const TPointF at = Forward(l, star.x, star.y);
      const int r = static_cast<int>(std::ceil(5 * l.sigma));
      for (int y = std::max(0, static_cast<int>(at.Y) - r); y <= std::min(H - 1, static_cast<int>(at.Y) + r); ++y)
        for (int x = std::max(0, static_cast<int>(at.X) - r); x <= std::min(W - 1, static_cast<int>(at.X) + r); ++x) {
          const double dx = x - at.X, dy = y - at.Y;
          values[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] += static_cast<float>(
              l.transmission * star.amplitude * std::exp(-(dx * dx + dy * dy) / (2 * l.sigma * l.sigma)));
        }
    }
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0, static_cast<float>(l.noise));
    for (float &v : values)
      v += noise(random);
    // Cosmic rays anywhere and a hot pixel.
    std::uniform_int_distribution<int> ax(0, W - 1), ay(0, H - 1);
    for (int k = 0; k < 30; ++k)
      values[static_cast<std::size_t>(ay(random)) * W + static_cast<std::size_t>(ax(random))] += 3000;
    values[static_cast<std::size_t>(900) * W + 1200] += 5000;
    WriteFits(dir.path / Name(i), W, H, 1, [&](int x, int y, int) { return values[static_cast<std::size_t>(y) * W + x]; });
  }

  static std::string Name(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "light_%04d.fit", i + 1);
    return text;
  }

  // Step 10 over the lights with one mark, two marks or multipoint (four marks), with the
  // centroid or the block correlation, checks off; every line of the run is kept.
  void RunNight(int road, bool crossCorrelation) {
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
    onStarCheck = [this, road] {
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
          m.Extra.push_back({x - 7, y - 7, x + 7, y + 7});
          MultiShapePoints[static_cast<std::size_t>(work)].push_back({static_cast<float>(x), static_cast<float>(y)});
          MultiShapeFlags[static_cast<std::size_t>(work)].push_back(1);
          MultiShapeLocated[static_cast<std::size_t>(work)].push_back(0);
        } else {
          (k == 0 ? m.Shape1 : m.Shape2) = {x - 10, y - 10, x + 10, y + 10};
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
    EXPECT_TRUE(messages.empty()) << messages.front();
    if (IsUsedSlot(BatchEngine().BatchTargetSlot))
      FreeSlot(BatchEngine().BatchTargetSlot);
    std::vector<fs::path> lists;
    for (const auto &e : fs::directory_iterator(dir.path))
      if (e.path().extension() == ".qvl")
        lists.push_back(e.path());
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_TRUE(ReadShiftList(lists[0].string()).Loaded);
    ShiftListLoaded = false;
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

  std::vector<Star> stars;
  std::vector<TPointF> marks;
  std::vector<Light> lights;
  std::set<std::string> lines;
  std::vector<std::string> prompts; // of every star check of the run
};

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
    auto host = std::make_unique<RecordingHost>();
    host->messages = &messages;
    host->answers = &answers;
    host->questions = &questions;
    host->pumps = &pumps;
    host->onPump = &onPump;
    host->onStarCheck = &onStarCheck;
    host->starChecks = &starChecks;
    host->onShowMarks = &onShowMarks;
    host->onCaption = &onCaption;
    host->onChooseFile = &onChooseFile;
    host->batchDialogShown = &batchDialogShown;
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
    for (int i = 1; i < static_cast<int>(lights.size()); ++i) {
      const Light &l = lights[static_cast<std::size_t>(i)];
      SCOPED_TRACE(Name(i) + " " + l.kind);
      const std::string line = LineOf(i);
      const auto it = stacked.find(i);
      if (it != stacked.end()) {
        EXPECT_LT(it->second.points, 0.1);
        if (it->second.frame > 0.6) {
          EXPECT_EQ(line.rfind("Übernommen", 0), 0u) << "off by " << it->second.frame << " without a line";
        }
        if (!line.empty()) {
          EXPECT_EQ(line.rfind("Übernommen", 0), 0u) << line;
          EXPECT_GT(it->second.frame, 0.3) << line;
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
// turned field beside the place each mark falls to. On every road the flipped lights are
// named as a field that turned, the others stacked within 0.1 px.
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
    for (const auto &[road, cc] : {std::pair{1, false}, std::pair{2, false}, std::pair{1, true}, std::pair{2, true}}) {
      SCOPED_TRACE(std::string(cc ? "Kreuzkorrelation, " : "") + std::to_string(road) + " mark(s)");
      RunNight(road, cc);
      EXPECT_EQ(Judge(road, {{"flip", {TLeaveOutReason::NotFound}}}), 6);
    }
  }
}

// A night of accidents placed at random: re-pointings of 40-300 px with turns up to 3
// degrees, a field turned by 0.15-0.3 degrees, thin cloud (10-20 % of the light under a sky
// three times as bright) and half the light under the usual sky, on one mark, two marks and
// multipoint.
TEST_F(VouchNight, AccidentsAtFullSizeOnEveryRoad) {
  const unsigned seed = 21;
  MakeSky(seed, false);
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  const char *kinds[] = {"clean", "clean",  "repoint", "turn",  "cloud", "clean",
                         "half",  "repoint", "turn",   "clean", "cloud", "clean"};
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

} // namespace
