// The vouching for a later light's registration on every road that places stars: the
// field-star choice, the judgement of the field, the expected error of a whole
// registration and the order of the reasons, as tables; and whole nights at the size users
// have (2328 x 1760) with flips, re-pointings, turns, cloud and faint marks placed at
// random, every light asserted against the known truth.
#include "batch/BatchRegistration.h"
#include "batch/RegistrationVouch.h"
#include "core/Slots.h"
#include "measure/ImageTransfer.h"
#include "measure/RegistrationTransforms.h"
#include "measure/StarFit.h"
#include "support/batch_engine_fixture.h"
#include "support/slot_images.h"
#include "support/fresh_seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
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

using testing_support::FreshSeed;

// A real frame's field stars as the vouching measured them in a light (where each stands on
// the reference, its residual and stated error).
struct TRecordedMiss {
  double X, Y, Dx, Dy, Error;
  bool Marked = false; // a marked star fitted at its point (one and two marks)
};

// The recorded stars as the vouching takes them, each moved by the field added (where given).
std::vector<TMissStar> RecordedStars(const std::vector<TRecordedMiss> &recorded,
                                     const std::function<TPointF(double, double)> &added = {}) {
  std::vector<TMissStar> stars;
  for (const TRecordedMiss &r : recorded) {
    TMissStar s;
    s.Reference = {static_cast<float>(r.X), static_cast<float>(r.Y)};
    const TPointF a = added ? added(r.X, r.Y) : TPointF{0, 0};
    s.Dx = r.Dx + a.X;
    s.Dy = r.Dy + a.Y;
    s.Error = r.Error;
    s.Marked = r.Marked;
    stars.push_back(s);
  }
  return stars;
}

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
  // The locator took a hot pixel beside the corner star: still present, but the field does
  // not bend to it.
  std::vector<TFieldSample> strayCorner = Samples(noisy);
  strayCorner.back().Star.X += 1.3f;
  strayCorner.back().Star.Y -= 0.5f;
  std::vector<TFieldSample> threeSeen = Samples(scattered, 30);
  for (std::size_t i = 0; i < 3; ++i)
    threeSeen[i].Expected = 500;
  const Case cases[] = {
      {"the registration holds", Samples(noisy), true, true, 0, 0.1},
      // (7.8 px at the corners of the frame's central 90 %.)
      {"a turn of 0.3 degrees against one mark", Samples(turned), true, true, 7.4, 8.2},
      {"a star beside a hot pixel at a corner, found 1.4 px off", strayCorner, true, true, 0, 0.15},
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

// Four stars of a small real frame turned against one mark's shift, one found 6.6 px astray (a
// faint star's brightest pixel beside a hit): the three that agree stay present, whichever of
// the four is astray, and their similarity puts each of them within a tenth of a pixel.
TEST(RegistrationVouchField, AFewStarsKeepTheirFieldBesideOneFarAstray) {
  struct Star {
    float x, y, dx, dy;
  };
  // (Turned by 0.17 degrees about the mark at (450, 433).)
  const Star stars[] = {{169.1f, 37.6f, 1.186f, -0.843f},
                        {142.4f, 262.7f, 0.511f, -0.923f},
                        {54.4f, 130.5f, 0.908f, -1.187f},
                        {401.3f, 319.0f, 0.342f, -0.146f}};
  for (std::size_t astray = 0; astray < 4; ++astray) {
    SCOPED_TRACE("star " + std::to_string(astray + 1) + " astray");
    std::vector<TFieldSample> samples;
    for (std::size_t k = 0; k < 4; ++k) {
      TFieldSample f;
      f.Reference = {stars[k].x, stars[k].y};
      f.Predicted = f.Reference;
      f.Expected = 500;
      f.Measured = true;
      f.Star.Found = true;
      f.Star.X = stars[k].x + stars[k].dx + (k == astray ? -4.4f : 0.0f);
      f.Star.Y = stars[k].y + stars[k].dy + (k == astray ? 5.0f : 0.0f);
      f.Star.Height = 480;
      f.Star.Noise = 10;
      samples.push_back(f);
    }
    const TFieldVerdict f = JudgeField(samples, 536, 520);
    EXPECT_TRUE(f.Judged);
    EXPECT_EQ(f.Present, 3);
    EXPECT_TRUE(f.Follows);
    for (std::size_t k = 0; k < 4; ++k) {
      if (k == astray)
        continue;
      const TPointF r = FieldResidualAt(f, {stars[k].x, stars[k].y});
      EXPECT_NEAR(r.X, stars[k].dx, 0.1) << k;
      EXPECT_NEAR(r.Y, stars[k].dy, 0.1) << k;
    }
  }
}

// A sparse field (two, three or five stars) turned by 0.3 degrees about the frame's centre
// against one mark's shift (its stars 2-8 px off where the shift puts them): its stars follow
// the registration, and they put the marked star where it is, or, where the point was pulled
// 1.8 px off its star (a hit beside it), that far off.
TEST(RegistrationVouchField, AFewStarsOfATurnedFieldPlaceTheMarkAndTellAPulledOne) {
  std::mt19937 random(23);
  std::normal_distribution<double> centre(0, 0.05);
  const TPointF mark{1700, 1300};
  const double turn = 0.3 * Pi / 180;
  // (The first two close enough that a shift keeps both, and near enough to the mark to
  // place it: their centres' 0.05 px carried there about twice.)
  const TPointF places[] = {{1000, 700}, {1450, 850}, {400, 1500}, {1900, 500}, {300, 200}};
  for (const std::size_t count : {std::size_t{2}, std::size_t{3}, std::size_t{5}})
    for (const TPointF pull : {TPointF{0, 0}, TPointF{1.5f, -1.0f}}) {
      SCOPED_TRACE(std::to_string(count) + " stars, the point pulled by " + std::to_string(pull.X) + ", " +
                   std::to_string(pull.Y));
      std::vector<TFieldSample> samples;
      for (std::size_t k = 0; k < count; ++k) {
        TFieldSample f;
        f.Reference = places[k];
        f.Predicted = places[k];
        f.Expected = 500;
        f.Measured = true;
        // The light turned about the frame's centre, registered by the shift of the marked
        // star's point: each star off by the turn about the mark, less the pull.
        const double dx = places[k].X - mark.X, dy = places[k].Y - mark.Y;
        f.Star.Found = true;
        f.Star.X = static_cast<float>(places[k].X - turn * dy - pull.X + centre(random));
        f.Star.Y = static_cast<float>(places[k].Y + turn * dx - pull.Y + centre(random));
        f.Star.Height = 480;
        f.Star.Noise = 10;
        samples.push_back(f);
      }
      const TFieldVerdict f = JudgeField(samples, 2328, 1760);
      EXPECT_FALSE(f.Modelled);
      EXPECT_EQ(f.Present, static_cast<int>(count));
      const TPointF at = MarkResidualAt(f, mark);
      const double off = std::hypot(static_cast<double>(at.X), static_cast<double>(at.Y));
      // (Two stars carry their centres' 0.07 px to the mark 2.2 times: 0.5 px is three times
      // that.)
      EXPECT_NEAR(off, std::hypot(pull.X, pull.Y), count == 2 ? 0.5 : 0.3);
      EXPECT_EQ(off > MarkMissLimit, pull.X != 0);
    }
}

TEST(RegistrationVouchField, AllowanceGrowsWithTheDistanceFromTheMarkByWhatTheRoadCannotModel) {
  EXPECT_DOUBLE_EQ(FieldAllowance(TMarkRoad::OneMark, 0), FieldSearchRadius);
  EXPECT_DOUBLE_EQ(FieldAllowance(TMarkRoad::OneMark, 1000), FieldSearchRadius + 10);
  EXPECT_DOUBLE_EQ(FieldAllowance(TMarkRoad::OneMark, 5000), FieldWindowLimit);
  EXPECT_DOUBLE_EQ(FieldAllowance(TMarkRoad::TwoMarks, 1000), FieldSearchRadius + 4);
  EXPECT_DOUBLE_EQ(FieldAllowance(TMarkRoad::Multipoint, 1000), FieldSearchRadius + 2);
  EXPECT_DOUBLE_EQ(FieldAllowance(TMarkRoad::TwoMarks, std::nan("")), FieldSearchRadius);
  EXPECT_EQ(FieldGridRows(2328, 1760), 5);
  EXPECT_EQ(FieldGridRows(480, 360), 5);
  EXPECT_EQ(FieldGridRows(4000, 100), 2);
}

// ---- The field stars chosen on the reference and found in a light ----

// A 600 x 400 frame cut into 6 x 4 cells of 100 x 100: in each cell a bright star and a
// fainter one; in the first cell the bright star has a neighbour of 60 % of its peak 12 px
// away (neither stands alone: the cell's faint star is taken); in the second cell the
// bright star is the marked one (avoided); a hot pixel brighter than every star is no star.
TEST(RegistrationVouchField, OneLoneStarPerCellBrightestFirstNeitherMarksNorHits) {
  const int w = 600, h = 400, slot = 30;
  ASSERT_EQ(FieldGridRows(w, h), 4);
  struct Bell {
    double x, y, peak;
  };
  std::vector<Bell> bells;
  for (int gy = 0; gy < 4; ++gy)
    for (int gx = 0; gx < 6; ++gx) {
      bells.push_back({gx * 100 + 30.3, gy * 100 + 40.6, 3000.0 + 50 * (gx + 6 * gy)});
      bells.push_back({gx * 100 + 70.7, gy * 100 + 65.2, 900.0});
    }
  bells.push_back({30.3 + 12, 40.6, 1800}); // the first cell's pair
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0, 5);
  MakeImage(slot, w, h, 1, [&](int x, int y, int) {
    double v = 300 + noise(random);
    for (const Bell &b : bells)
      v += b.peak * std::exp(-((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / (2 * 1.5 * 1.5));
    if (x == 350 && y == 250)
      v += 20000; // a hot pixel
    return static_cast<float>(v);
  });
  SlotUsed[slot] = true;
  UpdateMinMax(slot);
  const std::vector<TFieldStar> marks = {{130, 41, 0}};
  const std::vector<TFieldStar> stars = FindSpreadFieldStars(slot, 6, 4, marks);
  ASSERT_EQ(stars.size(), 24u);
  std::set<std::pair<int, int>> cells;
  for (std::size_t k = 0; k < stars.size(); ++k) {
    const TFieldStar &s = stars[k];
    const int gx = static_cast<int>(s.X) / 100, gy = static_cast<int>(s.Y) / 100;
    EXPECT_TRUE(cells.insert({gx, gy}).second) << "two stars in cell " << gx << ", " << gy;
    if (k > 0) {
      EXPECT_LE(s.Height, stars[k - 1].Height) << "brightest first";
    }
    const bool faintOne = (gx == 0 && gy == 0) || (gx == 1 && gy == 0);
    // The bright star of the cell, or its faint one where the bright one is paired or marked.
    const double ex = gx * 100 + (faintOne ? 70.7 : 30.3), ey = gy * 100 + (faintOne ? 65.2 : 40.6);
    EXPECT_LE(std::hypot(s.X - ex, s.Y - ey), 1.0) << gx << ", " << gy;
    // Found again in a window around it, its centre to a few hundredths of a pixel.
    TFieldStarSample at;
    ASSERT_TRUE(LocateFieldStar(slot, s.X + 3, s.Y - 2, 6, at));
    EXPECT_TRUE(at.Found);
    EXPECT_LT(std::hypot(at.X - ex, at.Y - ey), 0.05) << gx << ", " << gy;
  }
  // The hot pixel is the highest in its window, but no star.
  TFieldStarSample hot;
  ASSERT_TRUE(LocateFieldStar(slot, 352, 251, 4, hot));
  EXPECT_FALSE(hot.Found);
  // Too near the border to have a ring around it.
  EXPECT_FALSE(LocateFieldStar(slot, 5, 5, 4, hot));
  FreeSlot(slot);
}

// ---- The error of a whole registration ----

TEST(RegistrationVouchError, TheWholeRegistrationAveragesItsPoints) {
  const int w = 2328, h = 1760;
  // One mark: the frame moves by the point's error.
  EXPECT_DOUBLE_EQ(RegistrationError(TMarkRoad::OneMark, {{500, 500}}, {0.04}, w, h), 0.04);
  // Two marks across the frame, equal errors: the middle of the frame gets 1/sqrt(2) of it,
  // the corners beyond the marks more (the turn's error grows with the distance).
  const double two = RegistrationError(TMarkRoad::TwoMarks, {{300, 880}, {2028, 880}}, {0.06, 0.06}, w, h);
  EXPECT_GT(two, 0.06 / std::sqrt(2.0));
  EXPECT_LT(two, 0.07);
  // Two marks close together: the turn reaches the far corners.
  EXPECT_GT(RegistrationError(TMarkRoad::TwoMarks, {{1100, 880}, {1200, 880}}, {0.06, 0.06}, w, h), 0.3);
  // Four points spread over the frame: their similarity averages their errors (error / 2
  // in the middle), the warp grid carries each point's own error to its neighbourhood.
  const std::vector<TPointF> four = {{300, 300}, {2028, 300}, {300, 1460}, {2028, 1460}};
  const double multi = RegistrationError(TMarkRoad::Multipoint, four, {0.08, 0.08, 0.08, 0.08}, w, h);
  EXPECT_LT(multi, 0.075);
  EXPECT_GT(multi, 0.04);
  // A point whose error is not known adds nothing; one that is infinite spoils the whole.
  EXPECT_LT(RegistrationError(TMarkRoad::Multipoint, four, {0.08, 0.08, 0.08, 0}, w, h), multi);
  EXPECT_GT(RegistrationError(TMarkRoad::Multipoint, four, {0.08, 0.08, 0.08, 1e9}, w, h), 1e6);
  EXPECT_GT(RegistrationError(TMarkRoad::TwoMarks, {{300, 880}, {2028, 880}}, {0.06, std::nan("")}, w, h), 1e6);
}

// Multipoint's warp grid carries a point's own error whole to the light beside it: a faint
// point among bright ones (the frame's average about half its error) is named on the light
// kept, the largest such; bright points, and the roads without a grid, name none.
TEST(RegistrationVouchError, AFaintMultipointPointIsNamedOnTheLightItMayLeaveOff) {
  struct TCase {
    TMarkRoad Road;
    std::vector<double> Errors;
    int Point;
  };
  const std::vector<TCase> cases = {
      {TMarkRoad::Multipoint, {0.077, 0.002, 0.002, 0.002}, 1}, // a mark 20x the noise among bright ones
      {TMarkRoad::Multipoint, {0.002, 0.085, 0.002, 0.06, 0.002}, 2},
      {TMarkRoad::Multipoint, {0.002, 0.002, 0.002, 0.002}, 0},
      {TMarkRoad::Multipoint, {0.049, 0.002, 0.002}, 0},       // within the limit with its margin
      {TMarkRoad::Multipoint, {0.08, 0.002, 0, std::nan("")}, 1}, // unknown errors name nothing
      {TMarkRoad::TwoMarks, {0.08, 0.002}, 0},                   // no grid: the frame's judgement
      {TMarkRoad::OneMark, {0.08}, 0},
  };
  const std::vector<TPointF> points = {{300, 300}, {2028, 300}, {300, 1460}, {2028, 1460}, {1164, 880}};
  for (const TCase &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Errors));
    EXPECT_EQ(PointOffBeside(c.Road, c.Errors), c.Point);
    // Where it names one, the frame's average alone would have kept the light silently.
    if (c.Point > 0 && c.Errors.size() >= 4) {
      const std::vector<TPointF> p(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(c.Errors.size()));
      std::vector<double> known = c.Errors;
      for (double &e : known)
        e = std::isfinite(e) ? e : 0;
      EXPECT_LE(PlacementMargin * RegistrationError(c.Road, p, known, 2328, 1760), 1.1 * PlacementLimit);
    }
  }
  // A mark the star fit finds no star at has no error to show.
  EXPECT_EQ(UnmeasuredMarkPrompt(2), "Am markierten Stern 2 ist kein Stern zu messen, die Bilder lassen sich an ihm nicht auf "
                                     "0,1 Pixel genau ausrichten. Bitte einen Stern markieren oder mit \"Ok, weiter\" so "
                                     "übernehmen.");
  EXPECT_EQ(TakenAgainstWarningText(3), "3 Bilder trotz Warnung der Sternprüfung übernommen.");
  EXPECT_EQ(PointOffBesideText(1, 0.0766, "cal_0005.fit"),
            "Übernommen, aber der markierte Stern 1 ist zu schwach, um das Bild neben ihm auf 0,1 Pixel genau "
            "auszurichten (erwarteter Fehler 0,08 Pixel): cal_0005.fit");
  // Where the field's stars measure the light, their miss is the line's figure.
  const std::string measured = PointOffMeasuredText(3, 0.5912, "cal_0004.fit");
  EXPECT_EQ(measured, "Übernommen, aber der markierte Stern 3 ist zu schwach, um das Bild neben ihm auf 0,1 Pixel genau "
                      "auszurichten; die Sterne des Feldes zeigen es um bis zu 0,59 Pixel falsch ausgerichtet: cal_0004.fit");
}

// The figure a line gives ("um bis zu 1,0 Pixel", "erwarteter Fehler 0,11 Pixel"); -1 for none.
double FigureOfLine(const std::string &line) {
  for (const std::string lead : {"um bis zu ", "erwarteter Fehler "}) {
    const std::size_t at = line.find(lead);
    if (at == std::string::npos)
      continue;
    std::string number = line.substr(at + lead.size(), line.find(" Pixel", at) - at - lead.size());
    std::replace(number.begin(), number.end(), ',', '.');
    return std::atof(number.c_str());
  }
  return -1;
}

// A faint multipoint point no field star sees, on lights its field's stars measure: the
// distortion night of 4656 x 3520 (the reference's camera-fixed bend -1.83 % at the corners,
// its mark 2 13.8x the noise, the eight points' warp not following the bend the dither moves),
// each light's measure as the run recorded it and its true largest miss over the frame's
// central 90 %. Where the stars show the light off, their miss is the line's figure (within
// 25 % of the truth), the road named where the field departs from what the points follow; the
// point's expected error (0.11 px for lights 1-3 px off) is the figure only where nothing
// showed the light off.
TEST(RegistrationVouchError, AFaintPointNoStarSeesGivesTheMissTheStarsMeasure) {
  struct TCase {
    double Miss, Error, Unmodelled, PointError, Truth;
  };
  const std::vector<TCase> recorded = {
      {1.045, 0.012, 1.045, 0.107, 1.046}, {2.753, 0.022, 2.753, 0.110, 2.756}, {0.845, 0.018, 0.845, 0.112, 0.862},
      {1.685, 0.015, 1.685, 0.114, 1.709}, {1.112, 0.014, 1.112, 0.105, 1.105}, {1.448, 0.014, 1.448, 0.114, 1.427},
      {2.243, 0.015, 2.243, 0.108, 2.234}, {1.464, 0.012, 1.464, 0.110, 1.485},
  };
  for (const TCase &c : recorded) {
    SCOPED_TRACE(c.Truth);
    TFieldMiss miss;
    miss.Measured = true;
    miss.Shown = true;
    miss.Stars = 25;
    miss.Miss = c.Miss;
    miss.Error = c.Error;
    miss.Unmodelled = c.Unmodelled;
    miss.PointSeen = {1, 0, 1, 1, 1, 1, 1, 1};
    miss.Reading = 1;
    const std::string line = UnseenPointLine(TMarkRoad::Multipoint, miss, 2, c.PointError, "cal_0003.fit");
    EXPECT_EQ(line, RoadLimitText(TMarkRoad::Multipoint, c.Miss, "cal_0003.fit"));
    const double figure = FigureOfLine(line);
    EXPECT_LE(std::fabs(figure - c.Truth), std::max(0.03, 0.25 * c.Truth)) << line;
    // The same measure where the miss is the points' own: the faint point is named, with it.
    miss.Unmodelled = 0.2 * RoadLimitReported;
    miss.Reading = 0;
    const std::string own = UnseenPointLine(TMarkRoad::Multipoint, miss, 2, c.PointError, "cal_0003.fit");
    EXPECT_EQ(own, PointOffMeasuredText(2, c.Miss, "cal_0003.fit"));
    EXPECT_LE(std::fabs(FigureOfLine(own) - c.Truth), std::max(0.03, 0.25 * c.Truth)) << own;
  }
  // Nothing shown off, too few stars, or a miss shown with no figure to give: the point's
  // expected error is all there is.
  TFieldMiss within;
  within.Measured = true;
  within.Miss = 0.05;
  within.Error = 0.01;
  within.PointSeen = {1, 0, 1, 1};
  TFieldMiss unmeasured;
  unmeasured.TooFewStars = true;
  TFieldMiss uncertain = within;
  uncertain.Shown = true;
  uncertain.Miss = 0.4;
  uncertain.Error = 0.2;
  uncertain.Unmodelled = 0.4;
  uncertain.FigureUncertain = true;
  for (const TFieldMiss &m : {within, unmeasured, uncertain})
    EXPECT_EQ(UnseenPointLine(TMarkRoad::Multipoint, m, 2, 0.13, "cal_0007.fit"),
              PointOffBesideText(2, 0.13, "cal_0007.fit"));
}

// ---- How far the field's stars show a light off ----

// About 30 field stars over a 2328 x 1760 frame (a jittered 6 x 5 grid), each with its own
// error (the two centres' errors, 0.005-0.03 px), its residual the registration's miss at its
// place plus that error's noise; a few stars are wrong by far more (a ray on the star, a
// double star, a star cut by the edge).
struct TMissNight {
  std::vector<TMissStar> Stars;
  // The miss field: its value at a reference point.
  std::function<TPointF(double, double)> Miss;
};
TMissNight MissNight(std::mt19937 &random, const std::function<TPointF(double, double)> &miss, int outliers,
                     const std::vector<TPointF> &points = {}, double errorScale = 1) {
  TMissNight night;
  night.Miss = miss;
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> gauss(0, 1);
  for (int gy = 0; gy < 5; ++gy)
    for (int gx = 0; gx < 6; ++gx) {
      TMissStar s;
      s.Reference = {static_cast<float>(40 + (gx + unit(random)) * 2248 / 6.0),
                     static_cast<float>(40 + (gy + unit(random)) * 1680 / 5.0)};
      s.Error = errorScale * (0.005 + 0.025 * unit(random));
      const TPointF m = miss(s.Reference.X, s.Reference.Y);
      s.Dx = m.X + gauss(random) * s.Error / std::sqrt(2.0);
      s.Dy = m.Y + gauss(random) * s.Error / std::sqrt(2.0);
      if (!points.empty()) {
        // The warp's shares: inverse squared distances (the test's own grid).
        double total = 0;
        for (const TPointF &p : points) {
          s.Shares.push_back(1 / (std::pow(s.Reference.X - p.X, 2) + std::pow(s.Reference.Y - p.Y, 2) + 1));
          total += s.Shares.back();
        }
        for (double &v : s.Shares)
          v /= total;
      }
      night.Stars.push_back(s);
    }
  std::uniform_int_distribution<std::size_t> which(0, night.Stars.size() - 1);
  for (int k = 0; k < outliers; ++k) {
    TMissStar &s = night.Stars[which(random)];
    const double a = 2 * Pi * unit(random), r = 0.4 + 1.0 * unit(random);
    s.Dx += r * std::cos(a);
    s.Dy += r * std::sin(a);
  }
  return night;
}

// A similarity's miss about a centre: shift (sx, sy), turn t (radians), scale k.
std::function<TPointF(double, double)> SimilarityMiss(double sx, double sy, double t, double k, double cx = 1164,
                                                      double cy = 880) {
  return [=](double x, double y) {
    return TPointF{static_cast<float>(sx + k * (x - cx) - t * (y - cy)),
                   static_cast<float>(sy + t * (x - cx) + k * (y - cy))};
  };
}

// The largest miss over the frame's central 90 % each way (where its field stars stand).
double LargestOverCentre(const std::function<TPointF(double, double)> &miss, double w = 2328, double h = 1760) {
  double largest = 0;
  constexpr int Steps = 41;
  for (int gy = 0; gy < Steps; ++gy)
    for (int gx = 0; gx < Steps; ++gx) {
      const TPointF m = miss((w - 1) * (0.05 + 0.9 * gx / (Steps - 1.0)), (h - 1) * (0.05 + 0.9 * gy / (Steps - 1.0)));
      largest = std::max(largest, std::hypot(static_cast<double>(m.X), static_cast<double>(m.Y)));
    }
  return largest;
}

// A star found at x, y with the position error given.
TStarSignal FoundStar(double x, double y, double error) {
  TStarSignal s;
  s.Found = true;
  s.X = x;
  s.Y = y;
  s.PositionError = error;
  return s;
}

// Multipoint points no field star sees, measured by their own stars (recorded on raw RGGB
// frames of 2328 x 1760, eight points, the faint first mark 24 times the noise; the marked
// stars levelled colour by colour, the points found on the pixels as they stand). A blurred
// light 0.078 px off whose faint point's star shows it 0.062 px off beside it, and bright
// points away from the field's stars (their stars place them within 0.02 px), count as seen:
// what is measured judges the light, not the faint point's predicted error of 0.12 px (said
// of it, the light within the limit was named too faint to place beside that point). The
// same light's correlation points, 0.149 px off (the faint point's star shows 0.116), and a
// point whose star stands a pixel away from it (on the correlation's first points), stay
// unseen, the latter unless the field's stars show the light off as well; so does a point
// whose star was not found in the light, or whose miss is not a number, and, not levelled, a
// faint point whatever its star reads.
TEST(RegistrationVouchMiss, MultipointPointsNoFieldStarSeesAreMeasuredByTheirOwnStars) {
  // The reference's eight marked stars (fitted centres) and its points.
  const std::vector<TStarSignal> marked = {
      FoundStar(494.783, 1015.721, 0.0517), FoundStar(1463.254, 1266.737, 0.0014), FoundStar(703.920, 697.943, 0.0021),
      FoundStar(1381.095, 736.786, 0.0019), FoundStar(1252.987, 908.630, 0.0015),  FoundStar(1471.212, 1049.298, 0.0021),
      FoundStar(1632.004, 822.193, 0.0025), FoundStar(493.709, 1220.507, 0.0019)};
  const std::vector<TPointF> centroidReference = {{494.799f, 1015.714f}, {1463.254f, 1266.737f}, {703.923f, 697.943f},
                                                  {1381.096f, 736.786f}, {1252.987f, 908.630f},  {1471.212f, 1049.298f},
                                                  {1631.999f, 822.193f}, {493.708f, 1220.507f}};
  const std::vector<TPointF> xcorrReference = {{495, 1016}, {1463, 1267}, {704, 698},  {1381, 737},
                                               {1253, 909}, {1471, 1049}, {1632, 822}, {494, 1221}};
  // The blurred light's stars (1.43 times the seeing) and its points on either road.
  const std::vector<TStarSignal> found = {
      FoundStar(477.562, 1013.183, 0.108),  FoundStar(1446.013, 1264.195, 0.0031), FoundStar(686.675, 695.417, 0.0044),
      FoundStar(1363.846, 734.222, 0.0035), FoundStar(1235.746, 906.083, 0.0031),  FoundStar(1453.978, 1046.732, 0.0042),
      FoundStar(1614.812, 819.651, 0.0047), FoundStar(476.459, 1217.970, 0.0032)};
  const std::vector<TPointF> centroidLight = {{477.526f, 1013.143f}, {1446.013f, 1264.195f}, {686.676f, 695.416f},
                                              {1363.846f, 734.223f}, {1235.745f, 906.083f},  {1453.978f, 1046.733f},
                                              {1614.812f, 819.651f}, {476.460f, 1217.970f}};
  const std::vector<TPointF> xcorrLight = {{477.868f, 1013.537f}, {1445.750f, 1264.437f}, {686.757f, 695.526f},
                                           {1363.742f, 734.438f}, {1235.758f, 906.454f},  {1453.762f, 1046.415f},
                                           {1614.781f, 819.494f}, {476.747f, 1218.461f}};
  const std::vector<char> byField = {0, 1, 1, 1, 0, 0, 1, 1}; // the field's stars saw these points
  const auto seen = [&](const std::vector<TPointF> &reference, const std::vector<TPointF> &light,
                        const std::vector<TStarSignal> &lightStars, bool shown = false, bool levelled = true) {
    TFieldMiss miss;
    miss.Measured = true;
    miss.Shown = shown;
    miss.Miss = shown ? 0.7 : 0.06;
    miss.PointSeen = byField;
    SeePointsByTheirStars(miss, marked, lightStars, reference, light, 1.0, 0.0, levelled);
    return miss.PointSeen;
  };
  EXPECT_EQ(seen(centroidReference, centroidLight, found), std::vector<char>(8, 1));
  // Not levelled (a grey frame, where a faint point may stand on its star's centre found the
  // same way, 0.003 px from it for a light 0.100 px off beside it), only the bright points.
  EXPECT_EQ(seen(centroidReference, centroidLight, found, false, false), std::vector<char>({0, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(seen(xcorrReference, xcorrLight, found), std::vector<char>({0, 1, 1, 1, 1, 1, 1, 1}));
  // The correlation's first points: the fifth a pixel off its star, the first 0.95 px.
  std::vector<TPointF> first = xcorrLight;
  first[0] = {478.4f, 1013.9f};
  first[4] = {1236.7f, 906.2f};
  EXPECT_EQ(seen(xcorrReference, first, found), std::vector<char>({0, 1, 1, 1, 0, 1, 1, 1}));
  // Where the field's stars show such a light off (0.7 px), the stars that show their points
  // off beyond their errors measured it too; not the faint point 0.116 px off by 0.12.
  EXPECT_EQ(seen(xcorrReference, first, found, true), std::vector<char>(8, 1));
  EXPECT_EQ(seen(xcorrReference, xcorrLight, found, true), std::vector<char>({0, 1, 1, 1, 1, 1, 1, 1}));
  // A star 0.3 px beside its point in the reference, the light turned by 90 degrees: the
  // offset turns with the field (x' = a x - b y, y' = b x + a y).
  {
    TFieldMiss miss;
    miss.Measured = true;
    miss.PointSeen = {0};
    SeePointsByTheirStars(miss, {FoundStar(100.3, 200, 0.1)}, {FoundStar(50, 80.3, 0.1)}, {{100, 200}}, {{50, 80}}, 0.0, 1.0,
                          true);
    EXPECT_EQ(miss.PointSeen, std::vector<char>{1});
    miss.PointSeen = {0};
    SeePointsByTheirStars(miss, {FoundStar(100.3, 200, 0.1)}, {FoundStar(50, 80.3, 0.1)}, {{100, 200}}, {{50, 80}}, 1.0, 0.0,
                          true);
    EXPECT_EQ(miss.PointSeen, std::vector<char>{0});
  }
  std::vector<TStarSignal> lost = found;
  lost[0].Found = false;
  lost[5].X = std::nan("");
  EXPECT_EQ(seen(centroidReference, centroidLight, lost), std::vector<char>({0, 1, 1, 1, 1, 0, 1, 1}));
}

// A hot-pixel night's correlation road: a bright marked star's point 0.10-0.12 px off it (the
// reference's point found beside its star), no field star beside that point, the field's
// stars reading the light 0.04-0.10 px off. The point's star shows that miss: the light is
// shown off with it (within 25 % of the truth), where nothing else shows more. Not where the
// star is too imprecise to show it beyond the limit, where the point stands on its star's
// centre (the centroid road's), where it stands a pixel or more off (not on its star), or where
// the field's stars see the point or show more.
TEST(RegistrationVouchMiss, ABrightPointOffItsStarThatNoFieldStarSeesShowsTheLightOff) {
  // The reference's marked star and its correlation point.
  const TStarSignal marked = FoundStar(1139.004, 723.592, 0.0015);
  const TPointF reference{1139.000f, 724.000f};
  struct TCase {
    TStarSignal Found;      // the marked star fitted in the light
    TPointF Point;          // the light's point
    double FieldMiss, FieldError; // what the field's stars read (not shown)
    double Truth;           // px, the light's true miss (0: not to be shown by the star)
  };
  const std::vector<TCase> cases = {
      {FoundStar(1122.503, 726.475, 0.0019), {1122.505f, 726.777f}, 0.067, 0.024, 0.118},
      {FoundStar(1163.161, 716.876, 0.0016), {1163.152f, 717.164f}, 0.087, 0.024, 0.116},
      {FoundStar(1154.226, 720.145, 0.0017), {1154.211f, 720.435f}, 0.067, 0.025, 0.101},
      {FoundStar(1155.569, 719.987, 0.0018), {1155.572f, 720.273f}, 0.079, 0.066, 0.109},
      {FoundStar(1123.112, 729.187, 0.0018), {1123.104f, 729.485f}, 0.064, 0.024, 0.112},
      {FoundStar(1141.281, 731.244, 0.0017), {1141.266f, 731.547f}, 0.083, 0.025, 0.116},
      {FoundStar(1124.116, 714.557, 0.0016), {1124.108f, 714.859f}, 0.096, 0.024, 0.122},
      // Under cloud the star's error (0.011 px) leaves its 0.111 within the limit.
      {FoundStar(1127.167, 701.087, 0.0112), {1127.158f, 701.384f}, 0.138, 0.135, 0},
      // The centroid road's point on its star's centre; a point a pixel off its star.
      {FoundStar(1122.503, 726.475, 0.0019), {1122.503f, 726.883f}, 0.067, 0.024, 0},
      {FoundStar(1122.503, 726.475, 0.0019), {1122.503f, 727.883f}, 0.067, 0.024, 0},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Point.Y);
    TFieldMiss miss;
    miss.Measured = true;
    miss.Miss = c.FieldMiss;
    miss.Error = c.FieldError;
    miss.PointSeen = {0};
    ShowPointsOffByTheirStars(miss, {marked}, {c.Found}, {reference}, {c.Point}, 1.0, 0.0);
    EXPECT_EQ(miss.Shown, c.Truth > 0) << miss.Miss;
    if (c.Truth > 0) {
      EXPECT_NEAR(miss.Miss, c.Truth, std::max(0.03, 0.25 * c.Truth)) << miss.Error;
      EXPECT_LT(miss.Error, 0.01);
    } else {
      EXPECT_EQ(miss.Miss, c.FieldMiss);
    }
    // Seen by the field's stars, the point is theirs to measure.
    miss = {};
    miss.Measured = true;
    miss.Miss = c.FieldMiss;
    miss.PointSeen = {1};
    ShowPointsOffByTheirStars(miss, {marked}, {c.Found}, {reference}, {c.Point}, 1.0, 0.0);
    EXPECT_FALSE(miss.Shown);
  }
  // Where the field's stars show the light further off, their figure stands; a faint star
  // (its error 0.03 px) shows nothing.
  TFieldMiss miss;
  miss.Measured = true;
  miss.Shown = true;
  miss.Miss = 0.31;
  miss.Error = 0.05;
  miss.PointSeen = {0};
  ShowPointsOffByTheirStars(miss, {marked}, {cases[0].Found}, {reference}, {cases[0].Point}, 1.0, 0.0);
  EXPECT_TRUE(miss.Shown);
  EXPECT_EQ(miss.Miss, 0.31);
  EXPECT_EQ(miss.Error, 0.05);
  miss = {};
  miss.Measured = true;
  miss.Miss = 0.067;
  miss.PointSeen = {0};
  ShowPointsOffByTheirStars(miss, {FoundStar(1139.004, 723.592, 0.03)}, {FoundStar(1122.503, 726.475, 0.03)}, {reference},
                            {cases[0].Point}, 1.0, 0.0);
  EXPECT_FALSE(miss.Shown);
}

// One and two marks: the miss over the frame (largest at a corner of its centre) is measured whatever the
// field of the miss (a shift, the turn and scale of two close marks carrying a point's error
// outwards, a strain), with stars set aside that a ray or a double star moved; a light that
// lies within a tenth of a pixel never shows off, one beyond it by a few of its errors
// always does. Many random draws of every case.
TEST(RegistrationVouchMiss, AMissOverTheFrameIsMeasuredWhateverItsFieldAndStarsAstrayDoNotDecideIt) {
  struct TCase {
    const char *Name;
    TMarkRoad Road;
    std::function<TPointF(double, double)> Miss;
    int Outliers;
  };
  // Two close marks by the centre, a point pulled 0.04 px: about 0.11 px in the far corners.
  const auto pulled = SimilarityMiss(0.02, -0.01, 0.00006, 0.00004, 900, 800);
  const std::vector<TCase> cases = {
      {"clean", TMarkRoad::TwoMarks, SimilarityMiss(0.01, -0.01, 0.00001, -0.00001), 3},
      {"0.08 px in the corners", TMarkRoad::TwoMarks, SimilarityMiss(0.01, 0.0, 0.00004, 0.00002), 3},
      {"0.085 px shift", TMarkRoad::OneMark, SimilarityMiss(0.068, -0.051, 0, 0), 4},
      {"0.096 px in the corners", TMarkRoad::TwoMarks, SimilarityMiss(0.0, 0.01, 0.00005, 0.00003), 3},
      {"two close marks, a point pulled", TMarkRoad::TwoMarks, pulled, 3},
      {"0.25 px shift (a trail by the one mark)", TMarkRoad::OneMark, SimilarityMiss(-0.2, 0.15, 0, 0), 5},
      {"a turn of 0.2 px at the corners", TMarkRoad::OneMark, SimilarityMiss(0, 0, 0.00014, 0), 3},
      {"a strain of 1e-4", TMarkRoad::TwoMarks,
       [](double, double y) { return TPointF{0, static_cast<float>(1e-4 * (y - 880))}; }, 3},
  };
  std::mt19937 random(11);
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    const double truth = LargestOverCentre(c.Miss);
    int shown = 0;
    double worst = 0;
    constexpr int Draws = 200;
    for (int draw = 0; draw < Draws; ++draw) {
      const TMissNight night = MissNight(random, c.Miss, c.Outliers);
      const TFieldMiss m = MeasureFieldMiss(c.Road, night.Stars, 2328, 1760);
      ASSERT_TRUE(m.Measured);
      EXPECT_GE(m.Stars, 30 - c.Outliers - 2);
      worst = std::max(worst, std::fabs(m.Miss - truth) / m.Error);
      EXPECT_LT(m.Error, 0.02);
      shown += m.Shown ? 1 : 0;
    }
    // The measured miss lies within its error of the truth (a few of them over 200 draws).
    EXPECT_LT(worst, 4.5) << "truth " << truth;
    if (truth <= PlacementLimit - 0.01) {
      EXPECT_EQ(shown, 0) << "truth " << truth;
    } else if (truth <= PlacementLimit) {
      EXPECT_LE(shown, Draws / 20) << "truth " << truth; // within its error of the limit: rarely
    } else if (truth > PlacementLimit + 0.03) {
      EXPECT_EQ(shown, Draws) << "truth " << truth;
    } else {
      EXPECT_GT(shown, Draws / 2) << "truth " << truth;
    }
  }
}

// Which part of a miss the road could not have modelled: two marks a strain (their turn and
// scale are the points' own miss), one mark all but its shift; multipoint does not tell them
// apart.
TEST(RegistrationVouchMiss, WhatTheRoadCannotModelIsToldFromThePointsOwnMiss) {
  struct TCase {
    const char *Name;
    TMarkRoad Road;
    std::function<TPointF(double, double)> Miss;
    double Unmodelled; // at the worst corner, about
  };
  const auto strain = [](double, double y) { return TPointF{0, static_cast<float>(8e-4 * (y - 880))}; };
  const std::vector<TCase> cases = {
      {"two marks, turn and scale", TMarkRoad::TwoMarks, SimilarityMiss(0.3, 0.2, 3e-4, 2e-4), 0},
      {"one mark, a shift", TMarkRoad::OneMark, SimilarityMiss(0.6, -0.4, 0, 0), 0},
      {"one mark, a turn", TMarkRoad::OneMark, SimilarityMiss(0, 0, 4e-4, 0), 0.9 * 4e-4 * std::hypot(1164.0, 880.0)},
      // (the similarity takes half the strain as a scale, leaving -u/2, +v/2 of it)
      {"two marks, a strain", TMarkRoad::TwoMarks, strain, 0.9 * 4e-4 * std::hypot(1164.0, 880.0)},
  };
  std::mt19937 random(3);
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    const TFieldMiss m = MeasureFieldMiss(c.Road, MissNight(random, c.Miss, 2).Stars, 2328, 1760);
    ASSERT_TRUE(m.Shown);
    EXPECT_NEAR(m.Miss, LargestOverCentre(c.Miss), 4 * m.Error);
    EXPECT_NEAR(m.Unmodelled, c.Unmodelled, 0.04);
  }
  std::vector<TPointF> points = {{300, 250}, {2030, 260}, {310, 1500}, {2010, 1480}};
  const TMissNight night = MissNight(random, SimilarityMiss(0.3, 0, 0, 0), 0, points);
  const TFieldMiss m = MeasureFieldMiss(TMarkRoad::Multipoint, night.Stars, 2328, 1760);
  EXPECT_DOUBLE_EQ(m.Unmodelled, m.Miss);
}

// A radial distortion fixed to the camera: x' = o + (x - o)(1 + k |x - o|^2), and its inverse.
struct TRadialOptics {
  double Ox = 0, Oy = 0, K = 0;
  std::pair<double, double> Distort(double x, double y) const {
    const double u = x - Ox, v = y - Oy, f = 1 + K * (u * u + v * v);
    return {Ox + u * f, Oy + v * f};
  }
  std::pair<double, double> Undistort(double x, double y) const {
    double ux = x, uy = y;
    for (int i = 0; i < 30; ++i) {
      const auto d = Distort(ux, uy);
      ux += x - d.first;
      uy += y - d.second;
    }
    return {ux, uy};
  }
};

// Optics fixed to the camera: a radial distortion of 0.01-2 % at the corners (its centre up
// to 60 px off the frame's), the field dithered by 60-120 px and turned by up to 1.5 degrees
// (two marks; one mark only by what a light's search windows still follow). The registration
// is what the road stacks (one mark's shift, two marks' similarity through both marks); the
// truth is the largest distance between where it puts the stars and where they are, over the
// frame's central 90 %. The measure follows the field, not an affine map of it: within 25 %
// (or 0.03 px) of the truth, shown beyond the limit, never on a light within it. Fresh draws
// at both users' sizes.
TEST(RegistrationVouchMiss, TheCamerasDistortionAndATurningFieldAreMeasuredNotExtrapolated) {
  struct TSize {
    int W, H;
  };
  const unsigned seed = FreshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> gauss(0, 1);
  int off = 0, within = 0, unshown = 0, falselyShown = 0, wide = 0;
  for (const TSize size : {TSize{2328, 1760}, TSize{4656, 3520}})
    for (int draw = 0; draw < 120; ++draw) {
      const double w = size.W, h = size.H;
      const double ox = w / 2 + 120 * (unit(random) - 0.5), oy = h / 2 + 120 * (unit(random) - 0.5);
      const double corner = std::hypot(w / 2, h / 2), k = 0.0001 * std::pow(0.02 / 0.0001, unit(random)) / (corner * corner);
      const TRadialOptics optics{ox, oy, k};
      const TMarkRoad road = draw % 2 ? TMarkRoad::TwoMarks : TMarkRoad::OneMark;
      const double dither = 60 + 60 * unit(random), direction = 2 * Pi * unit(random);
      const double turn = (road == TMarkRoad::TwoMarks ? 1.5 * unit(random) : 0.004 * unit(random)) * Pi / 180;
      const double tx = dither * std::cos(direction), ty = dither * std::sin(direction);
      // Where a star of the reference stands in the light.
      const auto light = [&](double x, double y) {
        const auto s = optics.Undistort(x, y);
        const double ex = s.first - w / 2, ey = s.second - h / 2;
        const auto q = optics.Distort(w / 2 + std::cos(turn) * ex - std::sin(turn) * ey + tx,
                               h / 2 + std::sin(turn) * ex + std::cos(turn) * ey + ty);
        return TPointF{static_cast<float>(q.first), static_cast<float>(q.second)};
      };
      // The marks: one near the frame's centre, a second across it (two marks).
      const TPointF m1{static_cast<float>(w * (0.3 + 0.4 * unit(random))), static_cast<float>(h * (0.3 + 0.4 * unit(random)))};
      const TPointF m2{static_cast<float>(w - m1.X + 200 * (unit(random) - 0.5)),
                       static_cast<float>(h - m1.Y + 200 * (unit(random) - 0.5))};
      const TPointF l1 = light(m1.X, m1.Y), l2 = light(m2.X, m2.Y);
      // The registration as a complex map: z' = t + c z.
      double a = 1, b = 0;
      if (road == TMarkRoad::TwoMarks) {
        const double rx = m2.X - m1.X, ry = m2.Y - m1.Y, ix = l2.X - l1.X, iy = l2.Y - l1.Y, n = rx * rx + ry * ry;
        a = (ix * rx + iy * ry) / n;
        b = (iy * rx - ix * ry) / n;
      }
      const auto miss = [&](double x, double y) {
        const TPointF q = light(x, y);
        const double px = l1.X + a * (x - m1.X) - b * (y - m1.Y), py = l1.Y + b * (x - m1.X) + a * (y - m1.Y);
        return TPointF{static_cast<float>(q.X - px), static_cast<float>(q.Y - py)};
      };
      const double truth = LargestOverCentre(miss, w, h);
      // About 30 field stars, spread as the field-star grid spreads them, 3 set astray.
      std::vector<TMissStar> stars;
      for (int gy = 0; gy < 5; ++gy)
        for (int gx = 0; gx < 6; ++gx) {
          TMissStar s;
          s.Reference = {static_cast<float>(0.02 * w + (gx + unit(random)) * 0.96 * w / 6),
                         static_cast<float>(0.02 * h + (gy + unit(random)) * 0.96 * h / 5)};
          s.Error = 0.005 + 0.025 * unit(random);
          const TPointF m = miss(s.Reference.X, s.Reference.Y);
          s.Dx = m.X + gauss(random) * s.Error / std::sqrt(2.0);
          s.Dy = m.Y + gauss(random) * s.Error / std::sqrt(2.0);
          stars.push_back(s);
        }
      for (int k = 0; k < 3; ++k) {
        TMissStar &s = stars[static_cast<std::size_t>(unit(random) * 29.99)];
        s.Dx += 0.5 + unit(random);
        s.Dy -= 0.5 + unit(random);
      }
      SCOPED_TRACE(std::to_string(size.W) + " x " + std::to_string(size.H) + ", draw " + std::to_string(draw) +
                   ", truth " + std::to_string(truth));
      const TFieldMiss m = MeasureFieldMiss(road, stars, size.W, size.H);
      ASSERT_TRUE(m.Measured);
      // Never far from the truth; where a line would tell it (shown, or off), within 25 %
      // (or 0.03 px) but for a rare draw at the margin of its error.
      EXPECT_NEAR(m.Miss, truth, std::max(0.5 * truth, 0.06)) << m.Miss << " +- " << m.Error;
      if (m.Shown || truth > PlacementLimit)
        wide += std::fabs(m.Miss - truth) > std::max(0.25 * truth, 0.03) ? 1 : 0;
      if (truth > PlacementLimit + 0.03) {
        ++off;
        unshown += m.Shown ? 0 : 1;
        // Well beyond the limit: always shown.
        if (truth > PlacementLimit + 0.08) {
          EXPECT_TRUE(m.Shown) << m.Miss << " +- " << m.Error;
        }
      } else if (truth < PlacementLimit - 0.01) {
        ++within;
        falselyShown += m.Shown ? 1 : 0;
      }
    }
  std::printf("[optics] %d lights off: %d not shown; %d within: %d shown; %d lines beyond 25 %% (0.03 px)\n", off,
              unshown, within, falselyShown, wide);
  EXPECT_LE(wide, 3);
  EXPECT_LE(unshown, 3);
  EXPECT_LE(falselyShown, 1);
  // The sweep holds both kinds of light.
  EXPECT_GT(off, 60);
  EXPECT_GT(within, 10);
}

// Kept draws of the optics above on which stars set astray decided the figure: a strong
// radial distortion (1.1 % at the corners) seen through two marks across a field turned by
// 1.46 degrees, its largest miss at a corner of 4656 x 3520, where two of the three stars a
// ray moved stand, moved against the bend. Told against the plain field first, the two looked
// like it and were kept while the corner's true stars stood astray of it and were set aside:
// 0.76 +- 0.15 px for a light 1.60 px off. The stars' residuals as the draw left them; the
// truth is the largest miss over the frame's central 90 %. The three astray are set aside,
// and the figure lies within 25 % of the truth and within three of its errors.
TEST(RegistrationVouchMiss, StarsAstrayAgainstAStrongBendDoNotStandForItsCorner) {
  struct TCase {
    const char *Name;
    TMarkRoad Road;
    int W, H;
    double Truth;
    int Astray;
    std::vector<TRecordedMiss> Stars;
  };
  const std::vector<TCase> cases = {
      {"two marks, 1.1 % at the corners, turned 1.46 degrees", TMarkRoad::TwoMarks, 4656, 3520, 1.5986, 3,
       {{404.72, 585.73, -0.55953, 0.04869, 0.01114}, {1203.79, 726.22, -0.18023, 0.04439, 0.00660},
        {2316.05, 679.70, -0.06694, 0.13267, 0.02237}, {2697.04, 562.37, -0.14650, 0.22997, 0.02942},
        {3425.74, 656.66, -0.41082, 0.35290, 0.02678}, {4406.23, 244.54, -0.17502, -0.55830, 0.00811},
        {358.55, 861.91, 0.25069, -1.37662, 0.01173}, {1359.76, 792.95, -0.15260, 0.03641, 0.01852},
        {1955.98, 1235.46, -0.00067, 0.01814, 0.02808}, {2561.58, 1025.71, -0.05030, 0.10165, 0.00749},
        {3386.36, 1402.91, -0.24452, 0.12993, 0.02155}, {4319.42, 991.31, -0.07227, -0.51116, 0.01716},
        {820.34, 1961.03, -0.42674, 0.11359, 0.01012}, {1499.80, 1989.51, -0.13717, 0.04085, 0.02916},
        {1636.63, 2076.17, -0.11289, 0.04924, 0.02205}, {2797.61, 1722.70, -0.05425, 0.01560, 0.02916},
        {3763.71, 1904.41, -0.38764, 0.05307, 0.00652}, {4295.09, 1862.58, -0.72879, 0.13221, 0.00722},
        {835.27, 2240.24, -0.49765, 0.18570, 0.01681}, {877.39, 2628.00, -0.52559, 0.30165, 0.01486},
        {2210.20, 2429.98, -0.04125, 0.06916, 0.02564}, {3023.26, 2159.02, -0.08644, 0.00064, 0.02536},
        {3644.72, 2717.45, -0.26207, 0.01534, 0.02356}, {4018.41, 2409.80, -0.48758, 0.02621, 0.00666},
        {351.93, 3370.90, -1.16002, 0.83282, 0.01358}, {989.77, 2839.39, -0.52132, 0.39207, 0.02235},
        {1898.56, 3413.68, -0.30507, 0.41207, 0.02216}, {2499.62, 3110.11, -0.10732, 0.24032, 0.02109},
        {3555.98, 3412.47, -0.29364, 0.13656, 0.02057}, {4052.28, 3377.36, -0.51131, 0.07732, 0.00521}}},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<TMissStar> stars = RecordedStars(c.Stars);
    const TFieldMiss miss = MeasureFieldMiss(c.Road, stars, c.W, c.H);
    ASSERT_TRUE(miss.Measured);
    EXPECT_EQ(miss.Stars, static_cast<int>(stars.size()) - c.Astray);
    EXPECT_TRUE(miss.Shown) << miss.Miss << " +- " << miss.Error;
    EXPECT_NEAR(miss.Miss, c.Truth, std::max(0.03, 0.25 * c.Truth)) << miss.Error;
    EXPECT_NEAR(miss.Miss, c.Truth, 3 * miss.Error);
  }
}

// A weak radial distortion (its centre off the frame's) seen through one mark's shift after a
// dither of 90 px, measured by 30 stars with errors of 0.03 px: the field it leaves is too weak
// for the camera's four terms to stand out of the stars' errors, and the plain field then read
// a quarter of the miss (0.02 px for 0.08). A radial distortion leaves the camera's field with
// two terms only, which the stars show: the measure follows the miss within 25 % (or 0.03 px).
// Weaker still, its two terms stand out of the stars' errors less than their significance asks
// of a line, yet they still bend the corners: the figure is not the plain field's quarter, and
// no line is given.
TEST(RegistrationVouchMiss, AWeakRadialDistortionIsMeasuredNotReadAsAPlainField) {
  struct TCase {
    double K;         // the distortion at the frame's corner
    double Direction; // of the dither, degrees
    double Ox, Oy;    // the optical centre's offset from the frame's, px
    double Within = 0.25; // the figure's share of the truth it lies within (or 0.03 px)
  };
  const double w = 2328, h = 1760;
  for (const TCase c : {TCase{3.15e-4, 30, 40, -30}, TCase{3.1e-4, 200, -50, 20}, TCase{4.0e-4, 110, 10, 55},
                        TCase{3.9e-4, 300, -30, -40}, TCase{2.4e-4, 30, 40, -30, 0.5}, TCase{2.2e-4, 250, -40, 30, 0.5},
                        TCase{2.6e-4, 140, 20, 50, 0.5}}) {
    const double ox = w / 2 + c.Ox, oy = h / 2 + c.Oy, k = c.K / (w * w / 4 + h * h / 4);
    const TRadialOptics optics{ox, oy, k};
    const double tx = 90 * std::cos(c.Direction * Pi / 180), ty = 90 * std::sin(c.Direction * Pi / 180);
    const auto light = [&](double x, double y) {
      const auto s = optics.Undistort(x, y);
      return optics.Distort(s.first + tx, s.second + ty);
    };
    const double mx = 0.45 * w, my = 0.55 * h;
    const auto l1 = light(mx, my);
    const auto miss = [&](double x, double y) {
      const auto q = light(x, y);
      return TPointF{static_cast<float>(q.first - (x - mx + l1.first)), static_cast<float>(q.second - (y - my + l1.second))};
    };
    const double truth = LargestOverCentre(miss, w, h);
    // The field-star grid's cells, each star somewhere inside its own.
    std::vector<TMissStar> stars;
    for (int gy = 0; gy < 5; ++gy)
      for (int gx = 0; gx < 6; ++gx) {
        TMissStar s;
        s.Reference = {static_cast<float>(0.02 * w + (gx + 0.2 + 0.6 * ((gx * 7 + gy * 3) % 5) / 4.0) * 0.96 * w / 6),
                       static_cast<float>(0.02 * h + (gy + 0.2 + 0.6 * ((gx * 2 + gy * 5) % 5) / 4.0) * 0.96 * h / 5)};
        s.Error = 0.03;
        const TPointF m = miss(s.Reference.X, s.Reference.Y);
        s.Dx = m.X;
        s.Dy = m.Y;
        stars.push_back(s);
      }
    SCOPED_TRACE("distortion " + std::to_string(c.K) + ", truth " + std::to_string(truth));
    const TFieldMiss m = MeasureFieldMiss(TMarkRoad::OneMark, stars, static_cast<int>(w), static_cast<int>(h));
    ASSERT_TRUE(m.Measured);
    EXPECT_NEAR(m.Miss, truth, std::max(c.Within * truth, 0.03)) << m.Miss << " +- " << m.Error;
    if (truth < PlacementLimit) {
      EXPECT_FALSE(m.Shown) << m.Miss << " +- " << m.Error;
    }
  }
}

// Two marks on a real picture whose optics bend its edges (a scale of +1.65 % at the corners),
// its stars recorded as the vouching measured them (each real star's centre off by a few
// hundredths of a pixel beyond its stated error, the same in every light; two stars astray: a
// neighbour 10 px off, a faint one on a ray). The stars at the frame's edge carry the bend: the
// fit of the others is least sure there, so that judged by their residual alone, they stood
// astray of the plain field, the radial one was never shown them, and the figure came out
// twice the miss (0.24 px for 0.13). They are evidence: only the two astray are set aside, and
// the figure lies within 25 % (or 0.03 px) of the truth over the frame's central 90 %, and
// within three of its errors.
// The field stars of a clear light of 4656 x 3520 (0.016 px off over the frame's central 90 %)
// whose frames carry hot pixels the master dark does not know: a few stars have one on a wing,
// each pulled a tenth of a pixel or more (two of them off the same way beside one corner), the
// reference's pulled too (two stars stand off in every light). Those stars set aside, the rest
// keep the light within the limit; with a turn, a scale or a stretch of known size added to
// every star (what two marks carry outwards, what refraction leaves) the light is shown off
// with its figure: the same stars measure a miss that is there and do not make one that is
// not. (Kept, the two beside the corner bent the camera's field there: 0.12 px for a light
// 0.016 px off.) A real frame's stars, which scatter several times their errors about any
// field, keep the stars that show its distortion.
TEST(RegistrationVouchMiss, StarsAHotPixelPullsDoNotBendTheFieldTheirWay) {
  const std::vector<TRecordedMiss> recorded = {
      {3619.32, 1956.74, -0.29699, -0.11226, 0.00224},
      {1191.56, 137.51, -0.06393, -0.10876, 0.00254},
      {3518.38, 817.44, -0.00714, -0.00378, 0.00195},
      {693.05, 2480.78, 0.01902, -0.05637, 0.00291},
      {4054.93, 3406.79, 0.05673, -0.01582, 0.00259},
      {1390.43, 1498.25, 0.00377, -0.00399, 0.00219},
      {4018.86, 442.93, -0.06345, -0.11656, 0.00242},
      {2511.01, 903.55, 0.00155, 0.00090, 0.00221},
      {895.10, 736.20, 0.01133, 0.00255, 0.00273},
      {4258.19, 1179.60, -0.04013, -0.10494, 0.00252},
      {2170.85, 1064.27, -0.00828, -0.02062, 0.00231},
      {874.81, 2959.70, 0.01300, -0.02062, 0.00241},
      {1161.37, 2608.30, -0.00435, 0.00158, 0.00236},
      {3481.98, 2862.95, -0.00317, -0.01181, 0.00259},
      {488.38, 2029.82, 0.00563, -0.02309, 0.00236},
      {2102.19, 414.63, -0.00048, 0.09884, 0.00236},
      {545.24, 414.45, 0.02097, -0.01125, 0.00278},
      {3642.36, 2437.37, -0.00458, -0.01399, 0.00221},
      {2324.19, 3400.35, -0.14055, -0.08032, 0.00216},
      {2672.79, 2399.54, -0.01323, 0.00684, 0.00248},
      {624.60, 3110.21, -0.00276, -0.01135, 0.00247},
      {1934.40, 2731.64, -0.00940, -0.00822, 0.00243},
      {1803.15, 1769.47, 0.01761, 0.00965, 0.00247},
      {4221.46, 1801.92, -0.01148, 0.00229, 0.00266},
      {2876.89, 577.86, 0.01040, -0.00107, 0.00268},
      {3096.47, 3068.25, -0.00566, -0.00009, 0.00254},
      {2398.92, 1888.79, 0.00977, -0.00622, 0.00265},
      {4226.47, 2516.75, 0.04233, -0.17006, 0.00307},
      {479.92, 1007.64, -0.00299, 0.02068, 0.00310},
  };
  const double w = 4656, h = 3520, cx = (w - 1) / 2, cy = (h - 1) / 2;
  struct TCase {
    const char *Name;
    std::function<TPointF(double, double)> Added;
  };
  const std::vector<TCase> cases = {
      {"as recorded", [](double, double) { return TPointF{0, 0}; }},
      {"turned by 1e-4", [&](double x, double y) {
         return TPointF{static_cast<float>(-1e-4 * (y - cy)), static_cast<float>(1e-4 * (x - cx))};
       }},
      {"scaled by 1.5e-4", [&](double x, double y) {
         return TPointF{static_cast<float>(1.5e-4 * (x - cx)), static_cast<float>(1.5e-4 * (y - cy))};
       }},
      {"stretched along y by 2e-4", [&](double, double y) { return TPointF{0, static_cast<float>(2e-4 * (y - cy))}; }},
  };
  constexpr double Truth = 0.016; // the recorded light's own miss over the frame's central 90 %
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<TMissStar> stars = RecordedStars(recorded, c.Added);
    const double added = LargestOverCentre(c.Added, w, h);
    const TFieldMiss miss = MeasureFieldMiss(TMarkRoad::TwoMarks, stars, static_cast<int>(w), static_cast<int>(h));
    ASSERT_TRUE(miss.Measured);
    if (added == 0) {
      EXPECT_FALSE(miss.Shown) << miss.Miss << " +- " << miss.Error;
      EXPECT_NEAR(miss.Miss, Truth, 0.03) << miss.Error;
    } else {
      // The light's own miss adds to the one added by up to its size.
      EXPECT_TRUE(miss.Shown) << miss.Miss << " +- " << miss.Error;
      EXPECT_NEAR(miss.Miss, added, std::max(0.03, 0.25 * added) - Truth) << miss.Error;
    }
  }
  // A real frame's stars scatter about every field several times their errors, the better half
  // of them no less: those the first fit keeps stand, the ones that show the frame's distortion
  // among them (a space telescope's picture of 1000 x 872, +1.33 % of scale at its corners,
  // two marks; a light 0.221 px off over the frame's central 90 %).
  const std::vector<TRecordedMiss> real = {
      {120.08, 746.59, -0.03495, -0.10294, 0.00225},
      {591.86, 567.05, -0.01776, -0.02379, 0.00186},
      {67.82, 676.07, -0.05043, -0.08887, 0.00222},
      {861.84, 606.91, 0.03051, 0.00478, 0.00193},
      {205.33, 167.83, -0.02570, -0.12275, 0.00213},
      {935.20, 803.37, 0.06830, 0.05248, 0.00229},
      {702.18, 363.13, 0.03009, -0.05266, 0.00248},
      {959.74, 387.44, 0.10935, -0.07943, 0.00203},
      {824.07, 744.67, -0.00941, -0.01585, 0.00247},
      {353.04, 38.76, -0.09098, -0.10217, 0.00238},
      {244.81, 782.15, -0.06020, -0.05618, 0.00272},
      {435.48, 498.59, -0.09081, 0.03235, 0.00253},
      {504.68, 512.55, -0.04394, -0.01608, 0.00393},
      {574.71, 788.54, -0.04953, -0.02475, 0.00422},
      {250.66, 540.68, -0.05165, -0.05457, 0.00381},
      {302.22, 218.65, -0.03730, -0.15847, 0.00415},
      {662.65, 343.47, 0.12827, -0.18341, 0.00473},
  };
  const std::vector<TMissStar> stars = RecordedStars(real);
  const TFieldMiss miss = MeasureFieldMiss(TMarkRoad::TwoMarks, stars, 1000, 872);
  ASSERT_TRUE(miss.Measured);
  EXPECT_TRUE(miss.Shown) << miss.Miss << " +- " << miss.Error;
  EXPECT_NEAR(miss.Miss, 0.221, 0.25 * 0.221) << miss.Error;
}

TEST(RegistrationVouchMiss, TheStarsThatShowARealFramesBendAreKeptAsEvidence) {
  struct TCase {
    const char *Name;
    double Truth;
    std::vector<TRecordedMiss> Stars;
  };
  const std::vector<TCase> cases = {
      {"clear, brightness centroid", 0.130,
       {{591.8633, 567.0565, -0.042147, -0.015829, 0.001801},
        {690.7797, 175.9746, 0.037689, -0.106389, 0.001901},
        {67.5736, 676.2101, -0.107914, -0.050941, 0.002438},
        {861.9734, 606.9673, 0.029444, 0.019560, 0.001923},
        {981.7303, 290.0668, 0.062736, -0.065036, 0.003177},
        {824.2239, 744.8397, -0.020490, 0.010179, 0.002496},
        {959.9449, 387.4242, 0.082241, -0.016742, 0.002217},
        {935.5651, 803.6760, 0.002080, 0.081987, 0.002383},
        {702.1980, 363.1312, 0.024315, -0.087055, 0.002402},
        {215.1510, 339.8418, -0.120769, -0.130890, 0.002384},
        {372.9778, 798.6044, -0.129960, -0.006611, 0.002474},
        {244.6762, 782.3198, -0.077662, -0.066263, 0.002549},
        {435.4574, 498.5972, 5.854011, 8.677841, 0.011028},
        {262.7335, 381.7539, -0.063942, -0.141043, 0.003743},
        {504.6790, 512.5497, -0.047371, -0.026146, 0.003813},
        {250.6294, 540.7064, -0.108114, -0.068482, 0.004316},
        {723.1205, 666.1029, 2.452734, 1.282099, 0.101212},
        {131.1899, 11.1057, -0.007885, -0.085034, 0.002183}}},
      {"clear, block correlation", 0.420,
       {{591.8633, 567.0565, -0.082287, 0.000839, 0.001801},
        {690.7797, 175.9746, 0.040822, -0.245337, 0.001901},
        {67.5736, 676.2101, -0.358948, 0.004489, 0.002438},
        {861.9734, 606.9673, 0.097051, 0.054744, 0.001923},
        {981.7303, 290.0668, 0.181259, -0.155577, 0.003177},
        {824.2239, 744.8397, 0.030709, 0.100197, 0.002496},
        {959.9449, 387.4242, 0.191129, -0.068517, 0.002217},
        {935.5651, 803.6760, 0.097293, 0.196603, 0.002383},
        {702.1980, 363.1312, 0.030258, -0.150978, 0.002402},
        {215.1510, 339.8418, -0.309566, -0.208717, 0.002384},
        {372.9778, 798.6044, -0.259895, 0.100684, 0.002474},
        {244.6762, 782.3198, -0.258802, 0.033306, 0.002549},
        {435.4574, 498.5972, 5.751907, 8.665635, 0.011028},
        {262.7335, 381.7539, -0.234086, -0.201645, 0.003743},
        {504.6790, 512.5497, -0.121898, -0.032117, 0.003813},
        {250.6294, 540.7064, -0.284599, -0.065571, 0.004316},
        {723.1205, 666.1029, 2.464203, 1.339648, 0.101212},
        {131.1899, 11.1057, -0.227199, -0.295240, 0.002183}}},
      {"clear, block correlation, a mark pulled", 0.999,
       {{591.8633, 567.0565, -0.071259, -0.017420, 0.001722},
        {690.7797, 175.9746, -0.014289, -0.355992, 0.001861},
        {67.5736, 676.2101, -0.713082, 0.133480, 0.002453},
        {861.9734, 606.9673, 0.094214, 0.017574, 0.001963},
        {981.7303, 290.0668, 0.123318, -0.275639, 0.003028},
        {824.2239, 744.8397, 0.025920, 0.029194, 0.002241},
        {959.9449, 387.4242, 0.138517, -0.177186, 0.002344},
        {935.5651, 803.6760, 0.059514, 0.101288, 0.002357},
        {702.1980, 363.1312, 0.006594, -0.220456, 0.002050},
        {215.1510, 339.8418, -0.520468, -0.233797, 0.002281},
        {372.9778, 798.6044, -0.316450, 0.179619, 0.002350},
        {244.6762, 782.3198, -0.474924, 0.213378, 0.002637},
        {435.4574, 498.5972, -0.196735, -0.094690, 0.002181},
        {262.7335, 381.7539, -6.555775, 5.900705, 0.011927},
        {504.6790, 512.5497, -0.136616, -0.038755, 0.003920},
        {250.6294, 540.7064, -0.459849, -0.006537, 0.004263},
        {723.1205, 666.1029, 2.584257, 1.625168, 0.101128},
        {131.1899, 11.1057, -0.702277, -0.609432, 0.002253}}},
      {"stretched along y by 1.6e-3", 1.438,
       {{591.8633, 567.0565, 0.241570, 0.054695, 0.001780},
        {690.7797, 175.9746, -0.112587, 0.023658, 0.001813},
        {67.5736, 676.2101, 1.280318, 0.283993, 0.002372},
        {861.9734, 606.9673, -0.129839, -0.037997, 0.002001},
        {824.2239, 744.8397, -0.006270, -0.033207, 0.002258},
        {959.9449, 387.4242, -0.338653, -0.138032, 0.002306},
        {935.5651, 803.6760, -0.151432, -0.048839, 0.002304},
        {702.1980, 363.1312, -0.063124, 0.035047, 0.002352},
        {215.1510, 339.8418, 0.816918, 0.284911, 0.002357},
        {372.9778, 798.6044, 0.738215, 0.123198, 0.002357},
        {244.6762, 782.3198, 0.996297, 0.132661, 0.002547},
        {435.4574, 498.5972, 0.440502, 0.195650, 0.002328},
        {262.7335, 381.7539, -5.435058, 6.355636, 0.014125},
        {504.6790, 512.5497, 0.349082, 0.109268, 0.004124},
        {250.6294, 540.7064, 0.759571, 0.215921, 0.004420},
        {723.1205, 666.1029, 2.445464, 1.121466, 0.101184},
        {131.1899, 11.1057, 0.835210, 0.501177, 0.002178}}}};
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<TMissStar> stars = RecordedStars(c.Stars);
    int astray = 0;
    for (const TRecordedMiss &r : c.Stars)
      astray += std::hypot(r.Dx, r.Dy) > 2 ? 1 : 0;
    const TFieldMiss miss = MeasureFieldMiss(TMarkRoad::TwoMarks, stars, 1000, 872);
    ASSERT_TRUE(miss.Measured);
    EXPECT_EQ(miss.Stars, static_cast<int>(stars.size()) - astray);
    EXPECT_TRUE(miss.Shown) << miss.Miss << " +- " << miss.Error;
    EXPECT_NEAR(miss.Miss, c.Truth, std::max(0.03, 0.25 * c.Truth)) << miss.Error;
    EXPECT_NEAR(miss.Miss, c.Truth, 3 * miss.Error);
  }
}

// The same real frame's stars (where they stand, their stated errors, and the centring error
// each carries in every light, several times its stated one) through fresh optics: a radial
// distortion about a centre near the frame's, the field dithered and turned a little, two
// marks found off their stars, two stars astray (a neighbour, a ray). Every other light a
// strong distortion (1-2 % at the corners) and marks up to a third of a pixel off, else a
// weak one (0.03-0.18 %) and marks within 0.03 px. Every line's figure lies within 25 % (or
// 0.03 px) of the truth over the frame's central 90 %, and every figure near it, but for a
// rare draw; a light well beyond the limit is shown off, one within it is not; the fit keeps
// every star of the frame (the one alone at its top edge carries the bend) and sets aside the
// two astray. (Judged by its residual alone, that star stood astray of the plain field, and a
// tenth to a third of the lights of a weak distortion within the limit were shown off.)
TEST(RegistrationVouchMiss, ARealFramesStarsMeasureItsDistortionThroughTwoMarks) {
  struct TRecordedStar {
    double X, Y, Cx, Cy, Error; // where, its centring error (px, each axis), its stated error
  };
  const std::vector<TRecordedStar> recorded = {
      {591.8633, 567.0565, -0.004, 0.013, 0.0018}, {690.7797, 175.9746, 0.021, -0.024, 0.0019},
      {67.5736, 676.2101, -0.010, 0.015, 0.0024},  {861.9734, 606.9673, 0.005, 0.008, 0.0019},
      {981.7303, 290.0668, -0.021, -0.024, 0.0032}, {824.2239, 744.8397, -0.028, -0.027, 0.0025},
      {959.9449, 387.4242, 0.014, 0.007, 0.0022},  {935.5651, 803.6760, -0.038, 0.014, 0.0024},
      {702.1980, 363.1312, 0.024, -0.034, 0.0024}, {215.1510, 339.8418, -0.058, -0.037, 0.0024},
      {372.9778, 798.6044, -0.043, 0.006, 0.0025}, {244.6762, 782.3198, 0.021, -0.035, 0.0025},
      {262.7335, 381.7539, 0.000, -0.055, 0.0037}, {504.6790, 512.5497, 0.002, 0.021, 0.0038},
      {250.6294, 540.7064, -0.028, -0.002, 0.0043}, {131.1899, 11.1057, 0.012, 0.038, 0.0022}};
  const double w = 1000, h = 872;
  const unsigned seed = FreshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> gauss(0, 1);
  int off = 0, wide = 0, far = 0, notKept = 0, within = 0, falselyShown = 0, unshown = 0;
  constexpr int Draws = 60;
  for (int draw = 0; draw < Draws; ++draw) {
    const double corner = std::hypot(w / 2, h / 2);
    const bool weak = draw % 2 == 1;
    const double atCorner = weak ? 0.0003 + 0.0015 * unit(random) : 0.01 + 0.01 * unit(random);
    const double k = (unit(random) < 0.5 ? -1 : 1) * atCorner / (corner * corner);
    const TRadialOptics optics{w / 2 + 60 * (unit(random) - 0.5), h / 2 + 60 * (unit(random) - 0.5), k};
    const double dither = 5 + 35 * unit(random), direction = 2 * Pi * unit(random);
    const double turn = 0.5 * unit(random) * Pi / 180;
    const double tx = dither * std::cos(direction), ty = dither * std::sin(direction);
    const auto light = [&](double x, double y) {
      const auto s = optics.Undistort(x, y);
      const double ex = s.first - w / 2, ey = s.second - h / 2;
      const auto q = optics.Distort(w / 2 + std::cos(turn) * ex - std::sin(turn) * ey + tx,
                                    h / 2 + std::sin(turn) * ex + std::cos(turn) * ey + ty);
      return TPointF{static_cast<float>(q.first), static_cast<float>(q.second)};
    };
    // Two marks across the frame's centre, each found off its star.
    const TPointF m1{static_cast<float>(w * (0.2 + 0.25 * unit(random))), static_cast<float>(h * (0.2 + 0.25 * unit(random)))};
    const TPointF m2{static_cast<float>(w * (0.55 + 0.25 * unit(random))), static_cast<float>(h * (0.55 + 0.25 * unit(random)))};
    const auto found = [&](TPointF m) {
      const TPointF t = light(m.X, m.Y);
      const double a = 2 * Pi * unit(random), r = (weak ? 0.03 : 0.33) * unit(random);
      return TPointF{static_cast<float>(t.X + r * std::cos(a)), static_cast<float>(t.Y + r * std::sin(a))};
    };
    const TPointF l1 = found(m1), l2 = found(m2);
    const double rx = m2.X - m1.X, ry = m2.Y - m1.Y, ix = l2.X - l1.X, iy = l2.Y - l1.Y, n = rx * rx + ry * ry;
    const double a = (ix * rx + iy * ry) / n, b = (iy * rx - ix * ry) / n;
    const auto miss = [&](double x, double y) {
      const TPointF q = light(x, y);
      const double px = l1.X + a * (x - m1.X) - b * (y - m1.Y), py = l1.Y + b * (x - m1.X) + a * (y - m1.Y);
      return TPointF{static_cast<float>(q.X - px), static_cast<float>(q.Y - py)};
    };
    const double truth = LargestOverCentre(miss, w, h);
    std::vector<TMissStar> stars;
    for (const TRecordedStar &r : recorded) {
      TMissStar s;
      s.Reference = {static_cast<float>(r.X), static_cast<float>(r.Y)};
      s.Error = r.Error;
      const TPointF m = miss(r.X, r.Y);
      s.Dx = m.X + r.Cx + gauss(random) * r.Error / std::sqrt(2.0);
      s.Dy = m.Y + r.Cy + gauss(random) * r.Error / std::sqrt(2.0);
      stars.push_back(s);
    }
    for (int k2 = 0; k2 < 2; ++k2) {
      TMissStar s;
      s.Reference = {static_cast<float>(100 + 800 * unit(random)), static_cast<float>(100 + 670 * unit(random))};
      s.Error = 0.01 + 0.1 * unit(random);
      const TPointF m = miss(s.Reference.X, s.Reference.Y);
      const double d = 2 * Pi * unit(random), r = 2 + 8 * unit(random);
      s.Dx = m.X + r * std::cos(d);
      s.Dy = m.Y + r * std::sin(d);
      stars.push_back(s);
    }
    SCOPED_TRACE("draw " + std::to_string(draw) + ", truth " + std::to_string(truth));
    const TFieldMiss m = MeasureFieldMiss(TMarkRoad::TwoMarks, stars, static_cast<int>(w), static_cast<int>(h));
    ASSERT_TRUE(m.Measured);
    far += std::fabs(m.Miss - truth) > std::max(0.5 * truth, 0.06) ? 1 : 0;
    notKept += m.Stars != static_cast<int>(recorded.size()) ? 1 : 0;
    within += truth < PlacementLimit - 0.01 ? 1 : 0;
    falselyShown += truth < PlacementLimit - 0.01 && m.Shown ? 1 : 0;
    unshown += truth > PlacementLimit + 0.03 && !m.Shown ? 1 : 0;
    off += truth > PlacementLimit ? 1 : 0;
    if (m.Shown) {
      wide += std::fabs(m.Miss - truth) > std::max(0.25 * truth, 0.03) ? 1 : 0;
    }
    // Well beyond the limit: always shown.
    if (truth > PlacementLimit + 0.1) {
      EXPECT_TRUE(m.Shown) << m.Miss << " +- " << m.Error;
    }
  }
  std::printf("[real stars] %d lights off: %d not shown; %d within: %d shown; %d lines beyond 25 %% (0.03 px); %d far "
              "from the truth; %d kept other stars than the frame's\n",
              off, unshown, within, falselyShown, wide, far, notKept);
  // (Near the limit a light's miss is measured to a few hundredths of a pixel on these stars:
  // shown beyond the limit by its error, some of those lights 0.13-0.2 px off are not.)
  EXPECT_LE(wide, 2);
  EXPECT_LE(far, 2);
  EXPECT_LE(unshown, 5);
  EXPECT_LE(falselyShown, 1);
  EXPECT_LE(notKept, 2);
  // The sweep holds both kinds of light.
  EXPECT_GT(off, Draws / 4);
  EXPECT_GT(within, 5);
}

// Multipoint on a field stretched along the vertical by 1-2.5e-3 (differential refraction
// low in the sky) and sheared a little: the similarity of the eight points cannot take it,
// and the warp through them follows it only near each point, so the stack (its own transform
// and warp grid, built as the stacking builds them) lies off away from the points. The
// field's stars measure that miss within 25 % of the largest over the frame's central 90 %,
// and tell it; where the points' similarity takes the whole field, nothing is told.
TEST(RegistrationVouchMiss, MultipointMeasuresTheFieldItsWarpDoesNotFollow) {
  const int width = 2328, height = 1760;
  const std::vector<TPointF> points = {{300, 250},  {1164, 220}, {2030, 260}, {320, 880},
                                       {2000, 900}, {310, 1500}, {1150, 1530}, {2010, 1480}};
  const unsigned seed = FreshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> gauss(0, 1);
  constexpr int Target = 1, Other = 2;
  for (int draw = 0; draw < 8; ++draw) {
    const bool plain = draw % 4 == 0;
    const double stretch = plain ? 0 : 1e-3 + 1.5e-3 * unit(random), shear = plain ? 0 : 4e-4 * (unit(random) - 0.5);
    const double turn = 1e-3 * (unit(random) - 0.5), dx = 40 * (unit(random) - 0.5), dy = 40 * (unit(random) - 0.5);
    // Where the light truly shows a reference point.
    const auto sky = [&](double x, double y) {
      const double u = x - width / 2.0, v = y - height / 2.0;
      return std::complex<double>(x + dx - turn * v + shear * v, y + dy + turn * u + stretch * v);
    };
    // The stack's registration from the points (found where the light shows them).
    std::vector<TShiftPoint> pairs;
    for (const TPointF &p : points) {
      const std::complex<double> at = sky(p.X, p.Y);
      pairs.push_back({p.X, p.Y, static_cast<float>(at.real()), static_cast<float>(at.imag())});
    }
    SlotUsed[Target] = true;
    SlotImage[Target] = FIT{};
    SlotImage[Target].Width = width;
    SlotImage[Target].Height = height;
    MultiShapePoints[Target].clear();
    LoadMarksFromShiftList(pairs, Other, Target);
    ComputeMarkTransform(Target, Other);
    BuildWarpGrid(Target, Other, 0, height - 1);
    const TMarkTransform m = MarkTransform;
    const auto stacked = [&](double x, double y) {
      const TWarpCell d = WarpDisplacement(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
      return std::complex<double>(m.OffsetX + m.A * x - m.B * y + d.Dx, m.OffsetY + m.B * x + m.A * y + d.Dy);
    };
    double truth = 0;
    for (int j = 0; j < 9; ++j)
      for (int i = 0; i < 9; ++i) {
        const double x = (width - 1) * (0.05 + 0.9 * i / 8.0), y = (height - 1) * (0.05 + 0.9 * j / 8.0);
        truth = std::max(truth, std::abs(sky(x, y) - stacked(x, y)));
      }
    // Thirty field stars over the frame, measured with their errors.
    std::vector<TMissStar> stars;
    for (int gy = 0; gy < 5; ++gy)
      for (int gx = 0; gx < 6; ++gx) {
        TMissStar s;
        s.Reference = {static_cast<float>(40 + (gx + unit(random)) * 2248 / 6.0),
                       static_cast<float>(40 + (gy + unit(random)) * 1680 / 5.0)};
        s.Error = 0.005 + 0.025 * unit(random);
        const std::complex<double> off = sky(s.Reference.X, s.Reference.Y) - stacked(s.Reference.X, s.Reference.Y);
        s.Dx = off.real() + gauss(random) * s.Error / std::sqrt(2.0);
        s.Dy = off.imag() + gauss(random) * s.Error / std::sqrt(2.0);
        s.Shares = WarpShares(points, s.Reference);
        stars.push_back(s);
      }
    SCOPED_TRACE("draw " + std::to_string(draw) + ": stretch " + std::to_string(stretch) + ", truth " +
                 std::to_string(truth));
    const TFieldMiss miss = MeasureFieldMiss(TMarkRoad::Multipoint, stars, width, height, points);
    ASSERT_TRUE(miss.Measured);
    if (truth > 0.15) {
      EXPECT_TRUE(miss.Shown);
      EXPECT_NEAR(miss.Miss, truth, std::max(0.03, 0.25 * truth));
    } else if (plain) {
      EXPECT_LT(truth, 0.01);
      EXPECT_FALSE(miss.Shown) << miss.Miss;
    }
  }
  SlotImage[Target] = FIT{};
  SlotUsed[Target] = false;
  MultiShapePoints[Target].clear();
  RefStarPositions.clear();
  WarpGrid.clear();
  MarkTransform = {};
}

// Multipoint's stack of a frame, built as the stacking builds it from the points found
// (pairs: reference and light): thirty field stars spread over the frame, the frame's central
// 90 % (where the truth is taken), and where the stack puts a reference point in the light.
struct TMultipointStack {
  std::vector<TPointF> Stars, Centre;
  TMarkTransform Transform;
  std::complex<double> operator()(TPointF p) const {
    const TMarkTransform &m = Transform;
    const TWarpCell d = WarpDisplacement(static_cast<int>(std::lround(p.X)), static_cast<int>(std::lround(p.Y)));
    return {m.OffsetX + m.A * p.X - m.B * p.Y + d.Dx, m.OffsetY + m.B * p.X + m.A * p.Y + d.Dy};
  }
  // The largest distance over the frame's central 90 % between where the stack puts the
  // stars and where the sky has them.
  template <class Sky> double Truth(const Sky &sky) const {
    double truth = 0;
    for (const TPointF &q : Centre)
      truth = std::max(truth, std::abs(sky(q.X, q.Y) - (*this)(q)));
    return truth;
  }
  // The field's stars as the light shows them off the stack, each centre scattered by
  // scatter times its expected error (0.005-0.03 px).
  template <class Sky>
  std::vector<TMissStar> Measured(std::mt19937 &random, std::normal_distribution<double> &gauss, const Sky &sky,
                                  const std::vector<TPointF> &points, double scatter) const {
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<TMissStar> field;
    for (const TPointF &at : Stars) {
      TMissStar st;
      st.Reference = at;
      st.Error = 0.005 + 0.025 * unit(random);
      const std::complex<double> off = sky(at.X, at.Y) - (*this)(at);
      st.Dx = off.real() + scatter * gauss(random) * st.Error / std::sqrt(2.0);
      st.Dy = off.imag() + scatter * gauss(random) * st.Error / std::sqrt(2.0);
      st.Shares = WarpShares(points, at);
      field.push_back(st);
    }
    return field;
  }
};
TMultipointStack StackMultipoint(std::mt19937 &random, int width, int height, const std::vector<TShiftPoint> &pairs) {
  constexpr int Target = 1, Other = 2;
  std::uniform_real_distribution<double> unit(0, 1);
  TMultipointStack stack;
  for (int gy = 0; gy < 5; ++gy)
    for (int gx = 0; gx < 6; ++gx)
      stack.Stars.push_back({static_cast<float>(40 + (gx + unit(random)) * (width - 80) / 6.0),
                             static_cast<float>(40 + (gy + unit(random)) * (height - 80) / 5.0)});
  for (int j = 0; j < 9; ++j)
    for (int i = 0; i < 9; ++i)
      stack.Centre.push_back({static_cast<float>((width - 1) * (0.05 + 0.9 * i / 8.0)),
                              static_cast<float>((height - 1) * (0.05 + 0.9 * j / 8.0))});
  SlotUsed[Target] = true;
  SlotImage[Target] = FIT{};
  SlotImage[Target].Width = width;
  SlotImage[Target].Height = height;
  MultiShapePoints[Target].clear();
  LoadMarksFromShiftList(pairs, Other, Target);
  ComputeMarkTransform(Target, Other);
  std::vector<TPointF> places = stack.Stars;
  places.insert(places.end(), stack.Centre.begin(), stack.Centre.end());
  BuildWarpCellsAt(Target, Other, places);
  stack.Transform = MarkTransform;
  return stack;
}

// Multipoint where the four or eight points are found off their stars (block correlation on a
// raw colour frame: 0.3-0.9 px, 0.05-0.1 px apart) on a field that the warp does not follow
// (stretched along the vertical by 1.6e-3 or 3e-3, or not at all): the stack misses by both
// at once, and neither the points' misses nor the field alone measure it (a light 1.6 px off
// came out 1.08 or 1.77 px). The field's stars, measured no better than a raw frame's (their
// scatter 1.5 times their expected error, a few astray), give the largest miss over the frame's
// central 90 % within 25 % of the truth (eight points fitted beside the camera's whole field
// made a light 0.78 px off 1.79). Beside them, lights whose one point of four is off by
// 0.1-0.3 px (a saturated mark's centroid) on a field the similarity takes whole: the same
// stars measure them within 25 % (or 0.03 px), where a field fitted instead of the points'
// misses made 0.2 px 0.44 px. Fresh draws at both users' sizes.
TEST(RegistrationVouchMiss, MultipointMeasuresPointsOffAndAFieldTheWarpDoesNotFollowTogether) {
  const unsigned seed = FreshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> gauss(0, 1);
  constexpr int Target = 1;
  int wide = 0, measured = 0;
  for (int draw = 0; draw < 48; ++draw) {
    const int width = draw % 2 ? 4656 : 2328, height = draw % 2 ? 3520 : 1760;
    const int kind = draw / 4 % 3; // 0: points off on a stretched field; 1: points off alone; 2: a pulled point alone
    const int count = draw / 2 % 2 && kind < 2 ? 8 : 4;
    // The points: one somewhere in each cell of 2 x 2 or 4 x 2, away from its edges.
    std::vector<TPointF> points;
    const int columns = count / 2;
    for (int k = 0; k < count; ++k)
      points.push_back({static_cast<float>(width * (k % columns + 0.2 + 0.6 * unit(random)) / columns),
                        static_cast<float>(height * (k / columns + 0.2 + 0.6 * unit(random)) / 2)});
    const double stretch = kind == 0 ? (unit(random) < 0.5 ? 1.6e-3 : 3e-3) : 0;
    const double turn = 1e-3 * (unit(random) - 0.5), dx = 60 * (unit(random) - 0.5), dy = 60 * (unit(random) - 0.5);
    const auto sky = [&](double x, double y) {
      const double u = x - width / 2.0, v = y - height / 2.0;
      return std::complex<double>(x + dx - turn * v, y + dy + turn * u + stretch * v);
    };
    // Each point found off its star: correlation's own miss on a raw frame (much the same at
    // every point, 0.05-0.1 px apart), or one saturated mark's centroid.
    std::vector<TShiftPoint> pairs;
    const std::size_t pulled = static_cast<std::size_t>(unit(random) * (count - 0.01));
    const std::complex<double> common = std::polar(0.3 + 0.6 * unit(random), 2 * Pi * unit(random));
    for (std::size_t k = 0; k < points.size(); ++k) {
      std::complex<double> at = sky(points[k].X, points[k].Y);
      if (kind < 2)
        at += common + std::polar(0.05 + 0.05 * unit(random), 2 * Pi * unit(random));
      else if (k == pulled)
        at += std::polar(0.1 + 0.2 * unit(random), 2 * Pi * unit(random));
      pairs.push_back({points[k].X, points[k].Y, static_cast<float>(at.real()), static_cast<float>(at.imag())});
    }
    const TMultipointStack stacked = StackMultipoint(random, width, height, pairs);
    const double truth = stacked.Truth(sky);
    // The stars' centres scatter half as far again as their errors say; three are astray.
    std::vector<TMissStar> field = stacked.Measured(random, gauss, sky, points, 1.5);
    for (int k = 0; k < 3; ++k) {
      TMissStar &st = field[static_cast<std::size_t>(unit(random) * 29.99)];
      st.Dx += 0.5 + unit(random);
      st.Dy -= 0.5 + unit(random);
    }
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + ", draw " + std::to_string(draw) +
                 ", stretch " + std::to_string(stretch) + ", truth " + std::to_string(truth));
    const TFieldMiss miss = MeasureFieldMiss(TMarkRoad::Multipoint, field, width, height, points);
    ASSERT_TRUE(miss.Measured);
    if (truth > PlacementLimit + 0.05) {
      ++measured;
      EXPECT_TRUE(miss.Shown) << miss.Miss << " +- " << miss.Error;
      const bool off = std::fabs(miss.Miss - truth) > std::max(0.03, 0.25 * truth);
      wide += off ? 1 : 0;
      if (off)
        std::printf("draw %d (stretch %.4f): truth %.3f px, measured %.3f +- %.3f\n", draw, stretch, truth, miss.Miss,
                    miss.Error);
      EXPECT_NEAR(miss.Miss, truth, 0.5 * truth);
    }
  }
  // At most one draw in twenty at the margin of its error.
  EXPECT_GT(measured, 30);
  EXPECT_LE(20 * wide, measured);
  SlotImage[Target] = FIT{};
  SlotUsed[Target] = false;
  MultiShapePoints[Target].clear();
  RefStarPositions.clear();
  WarpGrid.clear();
  MarkTransform = {};
}

// Multipoint with four points on a clear light (the sky a similarity of the reference), one
// point found 0.01-0.16 px off (a faint marked star): the stack's similarity turns and scales
// by that point's miss and its warp takes it back only at the points, so beyond and between
// them the light lies off by more than at the point (a point 0.073 px off left a light 0.104 px
// off at the frame's edge). The stack is built as the stacking builds it; the truth is the
// largest distance between where it puts the stars and where they are over the frame's
// central 90 %. A light clearly off is shown with its miss within 25 % (or 0.03 px) of the
// truth, a light clearly within the limit never. Fresh draws at both users' sizes.
TEST(RegistrationVouchMiss, AMultipointPointsMissIsMeasuredWhereTheSimilarityCarriesIt) {
  const unsigned seed = FreshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> gauss(0, 1);
  constexpr int Target = 1;
  int off = 0, within = 0, beyond = 0;
  double bias = 0; // of the measured misses beyond the limit, relative to the truth
  for (int draw = 0; draw < 80; ++draw) {
    const int width = draw % 2 ? 4656 : 2328, height = draw % 2 ? 3520 : 1760;
    // Four marks somewhere in each quarter of the frame, away from its edges.
    std::vector<TPointF> points;
    for (int k = 0; k < 4; ++k)
      points.push_back({static_cast<float>(width * ((k % 2) * 0.5 + 0.12 + 0.3 * unit(random))),
                        static_cast<float>(height * ((k / 2) * 0.5 + 0.12 + 0.3 * unit(random)))});
    const double turn = 0.02 * (unit(random) - 0.5), dx = 60 * (unit(random) - 0.5), dy = 60 * (unit(random) - 0.5);
    const auto sky = [&](double x, double y) {
      const std::complex<double> z(x - width / 2.0, y - height / 2.0);
      return std::complex<double>(width / 2.0 + dx, height / 2.0 + dy) + std::polar(1.0, turn) * z;
    };
    // Each point found where the light shows it, one of them off by its faint star's error.
    const std::size_t faint = static_cast<std::size_t>(draw / 2 % 4);
    const double pull = draw % 3 ? 0.04 + 0.12 * unit(random) : 0.01 + 0.03 * unit(random);
    const double direction = 2 * Pi * unit(random);
    std::vector<TShiftPoint> pairs;
    for (std::size_t k = 0; k < points.size(); ++k) {
      std::complex<double> at = sky(points[k].X, points[k].Y) + 0.004 * std::complex<double>(gauss(random), gauss(random));
      if (k == faint)
        at += std::polar(pull, direction);
      pairs.push_back({points[k].X, points[k].Y, static_cast<float>(at.real()), static_cast<float>(at.imag())});
    }
    const TMultipointStack stacked = StackMultipoint(random, width, height, pairs);
    const double truth = stacked.Truth(sky);
    const std::vector<TMissStar> measured = stacked.Measured(random, gauss, sky, points, 1.0);
    SCOPED_TRACE("draw " + std::to_string(draw) + ": point " + std::to_string(faint + 1) + " off " +
                 std::to_string(pull) + " px, truth " + std::to_string(truth));
    const TFieldMiss miss = MeasureFieldMiss(TMarkRoad::Multipoint, measured, width, height, points);
    ASSERT_TRUE(miss.Measured);
    if (miss.Shown) {
      EXPECT_NEAR(miss.Miss, truth, std::max(0.03, 0.25 * truth));
    }
    if (truth > PlacementLimit) {
      bias += (miss.Miss - truth) / truth;
      ++beyond;
    }
    // (Clearly: by five of its errors.)
    if (truth > PlacementLimit + std::max(0.03, 5 * miss.Error)) {
      ++off;
      EXPECT_TRUE(miss.Shown) << miss.Miss << " +- " << miss.Error;
    } else if (truth < PlacementLimit - std::max(0.02, 5 * miss.Error)) {
      ++within;
      EXPECT_FALSE(miss.Shown) << miss.Miss << " +- " << miss.Error;
    }
  }
  EXPECT_GT(off, 4);
  EXPECT_GT(within, 4);
  // Measured at the points alone, or by a field that leaves out the points' own misses, the
  // lights beyond the limit come out 7 % short on average, and those just beyond it unshown.
  ASSERT_GT(beyond, 20);
  EXPECT_LT(std::fabs(bias / beyond), 0.03);
  SlotImage[Target] = FIT{};
  SlotUsed[Target] = false;
  MultiShapePoints[Target].clear();
  RefStarPositions.clear();
  WarpGrid.clear();
  MarkTransform = {};
}

// Recorded stars measured through multipoint's points on a real frame of 1000 x 872.
TFieldMiss MeasureRecordedMultipoint(const std::vector<TRecordedMiss> &recorded, const std::vector<TPointF> &points,
                                     int width = 1000, int height = 872) {
  std::vector<TMissStar> stars = RecordedStars(recorded);
  for (TMissStar &s : stars)
    s.Shares = WarpShares(points, s.Reference);
  return MeasureFieldMiss(TMarkRoad::Multipoint, stars, width, height, points);
}

// Multipoint with eight points (and four) on a real frame of 1000 x 872 (a space telescope's
// picture; its field stars' centres scatter several times their expected errors about any
// smooth field): the field stars of seven lights as their registrations left them (recorded
// from the stack of each), with the largest miss over the frame's central 90 % that the stack
// truly left. Eight points' misses through seventeen stars follow them best and leave the
// figure anywhere within a wide error (1.37 +- 0.75 px for a light 0.23 px off, 0.75 +- 0.35
// for 0.19). A figure given is within 25 % (or 0.03 px) of the truth; where none can be, none
// is given, and a light the stars show off stays shown (the fits that measure well kept the
// cloudy light 0.25 px off within the limit, without a line).
// A fit that measures well only on the stars it kept, having set aside stars the cheapest fit
// follows (the field as the warp leaves it, which cannot follow a point's own miss), does not
// give the figure: it measured 0.17 +- 0.04 px for a light 0.105 px off (that light then has
// no figure) and 0.39 for one 0.985 px off (the points' own misses measure it).
TEST(RegistrationVouchMiss, AMultipointFigureTooUncertainToGiveIsNotGiven) {
  struct TCase {
    const char *Name;
    double Truth;
    bool Figure; // a well measured figure is there to give
    std::vector<TPointF> Points;
    std::vector<TRecordedMiss> Stars;
  };
  const std::vector<TCase> cases = {
      {"focus 1.42x, curved field", 0.228, true,
       {{754.0, 578.0}, {727.0, 473.0}, {773.0, 738.0}, {348.0, 303.0}, {657.0, 591.0}, {422.0, 716.0}, {254.0, 166.0}, {540.0, 724.0}},
       {{351.5248, 81.0844, 0.075267, -0.066485, 0.002566},
        {70.2410, 674.7221, -0.030419, -0.091260, 0.002328},
        {931.9276, 800.6503, -0.005376, -0.013199, 0.002385},
        {206.4025, 168.8022, 0.058751, -0.106271, 0.002130},
        {822.5378, 743.1937, -0.019281, 0.035010, 0.002320},
        {701.9885, 363.1781, 0.068407, -0.077791, 0.002373},
        {957.5040, 387.6144, 0.126520, 0.024591, 0.002201},
        {19.6708, 845.7149, -0.212562, -0.259075, 0.002929},
        {373.4113, 797.1864, -0.054128, 0.013593, 0.002428},
        {245.8905, 780.6274, -0.084600, -0.045175, 0.002569},
        {435.4703, 498.5929, -0.010605, -0.089502, 0.002420},
        {263.0392, 381.8173, 0.110023, -0.117011, 0.003776},
        {251.0044, 540.5576, 0.065185, -0.121632, 0.004647},
        {504.6669, 512.5366, 0.017674, -0.007958, 0.004124},
        {574.5404, 787.4660, 0.088366, -0.011669, 0.004826},
        {302.5426, 218.9834, 0.088645, -0.081560, 0.004832},
        {662.5898, 343.4916, 0.028459, -0.174048, 0.005003},
        {725.0214, 666.8107, -0.039114, -0.181360, 0.008093}}},
      {"stretched along y by 1.6e-3", 0.598, true,
       {{754.0, 578.0}, {727.0, 473.0}, {773.0, 738.0}, {348.0, 303.0}, {657.0, 591.0}, {422.0, 716.0}, {254.0, 166.0}, {540.0, 724.0}},
       {{351.5248, 81.0844, -0.073611, -0.069486, 0.002740},
        {591.8126, 566.9816, 0.009400, 0.010433, 0.001912},
        {70.2410, 674.7221, 0.192080, 0.262458, 0.002385},
        {931.9276, 800.6503, -0.131965, -0.071162, 0.002564},
        {206.4025, 168.8022, 0.065750, 0.079958, 0.002174},
        {822.5378, 743.1937, -0.036820, 0.017788, 0.002388},
        {701.9885, 363.1781, -0.009064, -0.056189, 0.002085},
        {957.5040, 387.6144, -0.236865, -0.139805, 0.002301},
        {19.6708, 845.7149, -0.064025, 0.172545, 0.002918},
        {373.4113, 797.1864, 0.054809, 0.091192, 0.002393},
        {245.8905, 780.6274, 0.115353, 0.171755, 0.002655},
        {435.4703, 498.5929, -0.027138, -0.031090, 0.002232},
        {263.0392, 381.8173, 0.020452, 0.147738, 0.004077},
        {251.0044, 540.5576, 0.139644, 0.088232, 0.004229},
        {504.6669, 512.5366, -0.009088, 0.006314, 0.004125},
        {574.5404, 787.4660, 0.009524, 0.100370, 0.004407},
        {302.5426, 218.9834, 0.070735, 0.055351, 0.005201},
        {662.5898, 343.4916, 0.014533, -0.122441, 0.004101},
        {725.0214, 666.8107, 0.093001, 0.315806, 0.007254},
        {686.4456, 18.2028, -0.321444, -0.267785, 0.040083}}},
      {"clear", 0.176, true,
       {{754.0, 578.0}, {727.0, 473.0}, {774.0, 738.0}, {348.0, 303.0}, {657.0, 591.0}, {422.0, 716.0}, {254.0, 166.0}, {540.0, 724.0}},
       {{351.4720, 80.9823, 0.028398, 0.051950, 0.002689},
        {591.8210, 566.9862, -0.004966, 0.056110, 0.001837},
        {70.0130, 674.8403, 0.031083, -0.047399, 0.002449},
        {122.0040, 745.0175, 0.009446, -0.044561, 0.002308},
        {932.2556, 800.9355, 0.016463, -0.001719, 0.002610},
        {206.2979, 168.7025, 0.062130, 0.061984, 0.002379},
        {957.7007, 387.6133, 0.081202, 0.093356, 0.002175},
        {702.0085, 363.1801, -0.030023, 0.050970, 0.002138},
        {822.6778, 743.3330, 0.027564, -0.000167, 0.002524},
        {245.7963, 780.7690, -0.010797, -0.035568, 0.002658},
        {435.4793, 498.5854, -0.027344, 0.081735, 0.002312},
        {291.8941, 352.0089, 0.044167, 0.001470, 0.003852},
        {373.3801, 797.3166, 0.009864, -0.042522, 0.002440},
        {805.7003, 188.4132, 0.003456, 0.039713, 0.004371},
        {250.9695, 540.5773, -0.000115, -0.057923, 0.004461},
        {504.6841, 512.5397, 0.004312, 0.036428, 0.004183},
        {302.5158, 218.9459, 0.039502, 0.038126, 0.004778},
        {574.5500, 787.5689, -0.067546, 0.177964, 0.004024},
        {725.0226, 666.7393, -0.011000, 0.065645, 0.007033}}},
      {"focus 1.48x, curved field", 0.187, false,
       {{754.0, 578.0}, {727.0, 473.0}, {774.0, 738.0}, {348.0, 303.0}, {657.0, 591.0}, {422.0, 716.0}, {254.0, 166.0}, {540.0, 724.0}},
       {{591.8210, 566.9862, 0.043450, 0.025525, 0.001797},
        {70.0130, 674.8403, -0.071205, 0.057133, 0.002460},
        {122.0040, 745.0175, -0.043553, 0.042923, 0.002201},
        {932.2556, 800.9355, -0.127632, -0.096728, 0.002431},
        {206.2979, 168.7025, 0.017484, 0.018812, 0.002369},
        {957.7007, 387.6133, -0.088405, 0.142489, 0.002219},
        {702.0085, 363.1801, 0.028065, 0.066447, 0.002367},
        {822.6778, 743.3330, -0.018566, 0.033369, 0.002694},
        {245.7963, 780.7690, -0.025994, 0.097647, 0.002569},
        {435.4793, 498.5854, 0.047431, 0.104946, 0.002097},
        {291.8941, 352.0089, 0.085933, -0.010761, 0.004430},
        {373.3801, 797.3166, 0.029215, 0.026986, 0.002626},
        {805.7003, 188.4132, -0.014579, 0.118755, 0.004712},
        {250.9695, 540.5773, 0.070751, -0.064710, 0.004557},
        {504.6841, 512.5397, 0.074173, 0.027564, 0.004088},
        {302.5158, 218.9459, 0.068211, 0.133183, 0.004760},
        {574.5500, 787.5689, 0.006078, -0.072201, 0.004574},
        {725.0226, 666.7393, -0.129664, -0.251199, 0.006473}}},
      {"four points, cloud 24 % flux", 0.251, false,
       {{754.0, 578.0}, {727.0, 473.0}, {774.0, 739.0}, {348.0, 303.0}},
       {{351.0508, 79.9072, 0.001578, 0.151233, 0.009049},
        {120.1709, 746.5118, 0.089668, -0.028433, 0.007951},
        {591.8552, 567.0438, 0.018882, 0.024556, 0.006241},
        {67.9106, 676.0215, 0.119984, -0.046146, 0.008186},
        {861.7986, 606.8773, 0.038172, 0.064707, 0.008039},
        {935.0475, 803.2665, 0.049033, 0.056813, 0.009275},
        {777.5670, 826.9272, -0.008064, 0.037939, 0.007082},
        {959.6773, 387.4413, 0.038371, 0.018357, 0.006902},
        {244.8355, 782.0811, 0.080995, -0.050518, 0.009038},
        {816.5326, 506.7885, 0.074317, 0.052990, 0.007867},
        {373.0401, 798.3985, -0.012842, -0.036533, 0.008641},
        {435.4660, 498.6015, -0.019775, 0.067032, 0.009128},
        {262.7726, 381.7654, 0.037091, 0.040168, 0.014497},
        {504.6733, 512.5487, 0.002897, 0.037206, 0.014075},
        {574.7133, 788.4843, -0.061130, -0.010463, 0.016800},
        {250.6798, 540.6998, 0.015651, 0.003683, 0.018905},
        {302.2314, 218.6609, -0.018783, -0.005981, 0.016973},
        {662.6483, 343.4611, 0.106530, 0.006141, 0.019867}}},
      {"clear, two stars astray by pixels", 0.105, false,
       {{754.0, 578.0}, {727.0, 473.0}, {775.0, 740.0}, {348.0, 303.0}, {657.0, 591.0}, {422.0, 716.0}, {254.0, 166.0}, {540.0, 724.0}},
       {{591.8633, 567.0565, -0.013787, 0.007493, 0.001801},
        {690.7797, 175.9746, -0.007572, -0.096829, 0.001901},
        {67.5736, 676.2101, -0.037733, -0.007796, 0.002438},
        {861.9734, 606.9673, 0.027373, -0.000633, 0.001923},
        {981.7303, 290.0668, 0.015423, -0.084104, 0.003177},
        {205.2135, 167.7156, 0.018293, -0.010056, 0.002324},
        {824.2239, 744.8397, -0.006993, -0.010767, 0.002496},
        {959.9449, 387.4242, 0.047083, -0.040692, 0.002217},
        {935.5651, 803.6760, 0.011905, 0.044902, 0.002383},
        {702.1980, 363.1312, 0.004982, -0.087738, 0.002402},
        {215.1510, 339.8418, -0.107820, -0.090223, 0.002384},
        {372.9778, 798.6044, -0.063919, 0.003635, 0.002474},
        {244.6762, 782.3198, -0.006178, -0.042930, 0.002549},
        {435.4574, 498.5972, 5.872626, 8.698704, 0.011028},
        {262.7335, 381.7539, -0.063625, -0.115950, 0.003743},
        {504.6790, 512.5497, -0.024300, -0.003139, 0.003813},
        {250.6294, 540.7064, -0.079347, -0.042223, 0.004316},
        {723.1205, 666.1029, 2.473312, 1.277339, 0.101212}}},
      {"clear, points found by their centroids", 0.985, true,
       {{753.8, 577.9}, {726.6, 472.8}, {774.5, 739.3}, {339.3, 309.2}, {656.7, 594.6}, {421.3, 715.7}, {253.2, 165.8}, {539.8, 721.7}},
       {{591.8633, 567.0565, 0.047581, -0.116777, 0.001722},
        {690.7797, 175.9746, 0.325073, -0.184998, 0.001861},
        {67.5736, 676.2101, -0.031404, -0.339468, 0.002453},
        {861.9734, 606.9673, -0.014787, 0.078273, 0.001963},
        {981.7303, 290.0668, -0.045724, 0.120928, 0.003028},
        {205.2135, 167.7156, 0.003641, -0.045629, 0.002303},
        {824.2239, 744.8397, -0.049134, -0.040861, 0.002241},
        {959.9449, 387.4242, -0.051807, 0.120901, 0.002344},
        {935.5651, 803.6760, -0.145800, 0.039452, 0.002357},
        {702.1980, 363.1312, 0.087830, -0.090448, 0.002050},
        {215.1510, 339.8418, 0.359974, -0.593819, 0.002281},
        {372.9778, 798.6044, -0.073865, -0.076150, 0.002350},
        {244.6762, 782.3198, -0.089516, -0.126555, 0.002637},
        {435.4574, 498.5972, 0.281991, -0.324752, 0.002181},
        {262.7335, 381.7539, -5.642593, 5.396167, 0.011927},
        {504.6790, 512.5497, 0.186068, -0.180327, 0.003920},
        {250.6294, 540.7064, 0.238011, -0.425372, 0.004263},
        {723.1205, 666.1029, 2.572347, 1.548898, 0.101128}}}};
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    const TFieldMiss miss = MeasureRecordedMultipoint(c.Stars, c.Points);
    ASSERT_TRUE(miss.Measured);
    EXPECT_TRUE(miss.Shown) << miss.Miss << " +- " << miss.Error;
    EXPECT_EQ(miss.FigureUncertain, !c.Figure) << miss.Miss << " +- " << miss.Error;
    if (!miss.FigureUncertain) {
      EXPECT_NEAR(miss.Miss, c.Truth, std::max(0.03, 0.25 * c.Truth)) << miss.Error;
    }
  }
}

// Multipoint with eight points on a frame of 2328 x 1760: the field stars of a clear light
// 0.049 px off (0.049 over the frame's central 90 %) as its registration left them (recorded
// from the stack against the running sum of a night with hot pixels). The fourth point stands
// beside the points' centroid and no star sees it once the points' own misses set aside the two
// nearest it: that fit reads its miss from the turn and scale it gives the similarity alone,
// 0.81 +- 0.16 px, and carried whole to the light beside it that gave a line of 0.58 px. The
// light is measured within the limit and is not named: no fit of its stars shows it off.
TEST(RegistrationVouchMiss, APointNoStarSeesDoesNotShowTheLightBesideItOff) {
  const std::vector<TPointF> points = {{503, 361},  {1768, 916},  {860, 1218},  {1511, 859},
                                       {1223, 472}, {1383, 1046}, {1625, 1045}, {1443, 533}};
  const std::vector<TRecordedMiss> stars = {
      {282.0118, 1510.7762, 0.005275, -0.006272, 0.002939},   {2248.1357, 786.9080, 0.005715, -0.021953, 0.002796},
      {467.4260, 818.8579, 0.016790, 0.014381, 0.002559},     {1292.4489, 1243.5699, 0.001481, 0.020605, 0.002159},
      {406.9795, 1451.5299, 0.018388, -0.016789, 0.002607},   {1719.0614, 1424.2777, -0.003047, -0.037127, 0.002652},
      {1139.6755, 930.9886, 0.005730, -0.003486, 0.002401},   {517.9659, 87.4933, -0.080685, 0.166828, 0.002958},
      {1023.7469, 501.2794, 0.019821, -0.049688, 0.002888},   {1096.8776, 343.8287, 0.014314, -0.033226, 0.002893},
      {1856.3381, 521.1289, 0.000862, -0.024715, 0.002948},   {1326.7397, 1433.5527, -0.000088, -0.032138, 0.002940},
      {213.8355, 339.2268, 0.014783, 0.010358, 0.003679},     {2105.7705, 110.0846, 0.017043, -0.006539, 0.003926},
      {2051.5115, 1468.7589, -0.022186, -0.028329, 0.003816}, {1362.8555, 134.3549, 0.024549, -0.029862, 0.003560},
      {1868.7810, 208.4289, 0.108970, 0.055240, 0.004403},    {232.7450, 779.8770, 0.018144, -0.000093, 0.004165},
      {1138.8995, 1173.5117, 0.019875, -0.013416, 0.003742},  {636.5765, 1304.5851, 0.013536, 0.001555, 0.004118},
      {118.2161, 445.0540, 0.029204, 0.019921, 0.005437},     {1883.0072, 1404.2650, -0.007732, -0.025303, 0.004576},
      {1233.7500, 838.2407, -0.006847, -0.025401, 0.004078},  {1969.9120, 663.8555, 0.014757, -0.011348, 0.005093},
      {1467.1584, 359.9590, 0.002208, -0.049028, 0.005253},   {1946.3721, 1289.7838, 0.016504, -0.036285, 0.005719},
      {759.6963, 377.9695, 0.016161, 0.040073, 0.005763},     {1924.2504, 813.9703, 0.002281, -0.009192, 0.009863}};
  const TFieldMiss miss = MeasureRecordedMultipoint(stars, points, 2328, 1760);
  ASSERT_TRUE(miss.Measured);
  EXPECT_FALSE(miss.Shown) << miss.Miss << " +- " << miss.Error;
  EXPECT_LE(miss.Miss + FieldMissConfidence * miss.Error, PlacementLimit) << miss.Miss << " +- " << miss.Error;
  EXPECT_FALSE(MissAtLimit(miss)) << miss.Miss << " +- " << miss.Error;
  for (std::size_t k = 0; k < miss.Readings.size(); ++k)
    EXPECT_FALSE(miss.Readings[k].Shown) << "fit " << k << ": " << miss.Readings[k].Miss << " +- "
                                         << miss.Readings[k].Error;
}

// A few stars as the vouching measured them on the real CCD frame of 536 x 520.
TFieldMiss MeasureRecordedFew(TMarkRoad road, const std::vector<TRecordedMiss> &recorded) {
  return MeasureFewStarsMiss(road, RecordedStars(recorded), 536, 520);
}

// The few stars show the light off; a figure is given where one is well measured (figure),
// and a figure given is the light's true largest miss within 25 % (or 0.03 px).
void ExpectFewStarsVerdict(TMarkRoad road, double truth, bool figure, const std::vector<TRecordedMiss> &recorded) {
  const TFieldMiss miss = MeasureRecordedFew(road, recorded);
  ASSERT_TRUE(miss.Measured);
  EXPECT_TRUE(miss.Shown) << miss.Miss << " +- " << miss.Error;
  EXPECT_EQ(miss.FigureUncertain, !figure) << miss.Miss << " +- " << miss.Error;
  if (!miss.FigureUncertain) {
    EXPECT_NEAR(miss.Miss, truth, std::max(0.03, 0.25 * truth)) << miss.Error;
  }
}

// One mark on a real CCD frame of 536 x 520 too sparse for the field's measure (its optics
// bend the corners by 1.7-1.9 % of the scale): the few stars of lights turned and shifted by
// the night, the marked one among them at its point, as the vouching measured them, with the
// largest miss over the frame's central 90 % that the registration truly left. Three stars
// fix a similarity with two residuals to spare; where one of the two the fit leans on is
// pulled by a trail passing 1.6 px beside it (by 0.12 px, its stated error 0.002) and the
// third is too faint to check it, the residuals stay small while the corners move: 0.95 +-
// 0.02 px for a light 1.23 px off, and 1.35 px for one 1.03 px off. A figure given is within
// 25 % (or 0.03 px) of the truth; where none can be, none is given, and the light stays shown
// off.
TEST(RegistrationVouchMiss, AFewStarsFigureTooUncertainToGiveIsNotGiven) {
  struct TCase {
    const char *Name;
    double Truth;
    bool Figure; // a well measured figure is there to give
    std::vector<TRecordedMiss> Stars;
  };
  const std::vector<TCase> cases = {
      {"a trail beside the star the fit leans on", 1.235, false,
       {{142.5, 262.8, 0.330, -0.460, 0.002}, {401.7, 316.4, 0.286, -0.148, 0.097}, {450.4, 433.5, 0.0, 0.0, 0.004}}},
      {"a trail beside a star of three", 1.031, false,
       {{169.5, 38.4, -0.695, 0.497, 0.003}, {142.4, 262.8, -0.669, 1.038, 0.004}, {450.6, 433.7, 0.0, 0.0, 0.004}}},
      {"clear", 1.226, true,
       {{169.5, 38.4, -0.830, 0.595, 0.003}, {142.4, 262.8, -0.326, 0.653, 0.002}, {450.6, 433.7, 0.0, 0.0, 0.004}}},
      {"clear, turned further", 3.053, true,
       {{142.5, 262.8, 0.718, -1.652, 0.002}, {94.5, 70.1, 1.561, -2.212, 0.011}, {450.4, 433.5, 0.0, 0.0, 0.004}}},
      {"turned the other way", 1.838, true,
       {{142.5, 262.8, -0.426, 1.047, 0.003}, {94.5, 70.1, -1.127, 1.003, 0.010}, {450.4, 433.5, 0.0, 0.0, 0.004}}},
      {"turned the other way, further", 2.368, true,
       {{142.5, 262.8, -0.501, 1.212, 0.002}, {94.5, 70.1, -1.450, 1.508, 0.010}, {450.4, 433.5, 0.0, 0.0, 0.004}}}};
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectFewStarsVerdict(TMarkRoad::OneMark, c.Truth, c.Figure, c.Stars);
  }
}

// The real CCD frame's faint marked star (17.6 times the noise) centres 0.3-0.5 px off its
// reference centre in every light, always the same way, against a stated error of 0.06 per
// frame; the two bright stars beside it (the other mark and a star at the frame's top left)
// centre within 0.015. Two marks place each light through that faint star, so the light lies
// 1.3-2.8 px off at the far corner, and the bright star there shows it: the faint one would
// have to be off by 5-9 of its errors, either bright one by 45-190 of its own. Left out in
// turn, the bright one gave the figure 0 (the registration itself) and the light was stacked
// unmeasured; it is measured by the bright stars, its figure within 25 % (or 0.03 px) of the
// light's true largest miss over the frame's central 90 %. So is one mark's light, where the
// faint star is a field star. A light whose field the similarity cannot follow (stretched
// along the vertical by refraction, 1.6e-3) leaves the same disagreement, which may be the
// field's own: a figure the disagreement could move by a quarter is not given (0.72 px for a
// light 0.97 px off).
TEST(RegistrationVouchMiss, AFaintStarOffItsCentreBesideTwoBrightOnesIsSetAside) {
  struct TCase {
    const char *Name;
    TMarkRoad Road;
    double Truth;
    bool Figure; // a well measured figure is there to give
    std::vector<TRecordedMiss> Stars;
  };
  const std::vector<TCase> cases = {
      {"two marks, the faint mark 0.36 px off its centre", TMarkRoad::TwoMarks, 1.681, true,
       {{169.60, 38.63, 0.586, -1.240, 0.0027}, {450.46, 433.48, 0.0, 0.0, 0.0033}, {402.00, 316.01, 0.0, 0.0, 0.0922}}},
      {"two marks, the faint mark 0.48 px off its centre", TMarkRoad::TwoMarks, 2.186, true,
       {{169.60, 38.63, 0.743, -1.627, 0.0028}, {450.46, 433.48, 0.0, 0.0, 0.0032}, {402.00, 316.01, 0.0, 0.0, 0.0942}}},
      {"two marks, the faint mark 0.52 px off its centre", TMarkRoad::TwoMarks, 2.766, true,
       {{169.60, 38.63, 1.793, -1.388, 0.0028}, {450.46, 433.48, 0.0, 0.0, 0.0034}, {402.00, 316.01, 0.106, 0.026, 0.0801}}},
      {"two marks, stretched along the vertical", TMarkRoad::TwoMarks, 1.336, true,
       {{169.60, 38.63, 0.689, -0.848, 0.0027}, {450.46, 433.48, 0.0, 0.0, 0.0033}, {402.00, 316.01, -0.056, -0.006, 0.0866}}},
      {"one mark, the faint star a field star", TMarkRoad::OneMark, 2.992, true,
       {{169.60, 38.63, 2.008, -1.406, 0.0028}, {402.00, 316.01, 0.164, 0.034, 0.0802}, {450.46, 433.48, 0.0, 0.0, 0.0034}}},
      {"two marks by correlation, stretched along the vertical", TMarkRoad::TwoMarks, 0.974, false,
       {{169.60, 38.63, 0.574, 0.140, 0.0027}, {450.46, 433.48, -0.013, 0.004, 0.0033}, {402.00, 316.01, -0.153, 0.244, 0.0866}}}};
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectFewStarsVerdict(c.Road, c.Truth, c.Figure, c.Stars);
  }
}

// Two marks on the real CCD frame, the second the faint star (17.6 times the noise), as the
// vouching measured them: the registration passes through the points, so a marked star's
// residual (its centre fitted at its point against where the registration puts the
// reference's) says only how far that centre stands from its point, nothing of the field. By
// correlation the faint mark's point lies within 0.1 px of its star while its fitted centre
// stands 0.2-0.5 px off it, always the same way (on one light 11 px away, on another star);
// by the centroid its point is its centre, so the light lies off through it. Either way it
// is set aside and the two bright stars measure the light, the figure within 25 % (or 0.03
// px) of its true largest miss over the frame's central 90 %: its disagreement is no strain
// of the field to widen the figure's error, nor do the two marks alone, which read the
// registration back as a miss of 0, make the figure's leave-one-out spread (a trail by the
// bright mark). The same faint star as a field star, not held by the registration, may
// disagree by the field's own strain: its figure is not given.
TEST(RegistrationVouchMiss, AMarkedStarOffItsPointSaysNothingOfTheField) {
  struct TCase {
    const char *Name;
    double Truth;
    bool Figure; // a well measured figure is there to give
    std::vector<TRecordedMiss> Stars;
  };
  const std::vector<TCase> cases = {
      {"by correlation, the faint mark's centre 0.41 px off its point", 0.600, true,
       {{169.6, 38.6, -0.447, -0.010, 0.003}, {450.5, 433.5, 0.011, -0.016, 0.003, true},
        {402.0, 316.0, -0.329, 0.241, 0.092, true}}},
      {"by correlation, the faint mark's centre 0.33 px off its point", 0.438, true,
       {{169.6, 38.6, -0.030, -0.334, 0.003}, {450.5, 433.5, -0.010, -0.001, 0.003, true},
        {402.0, 316.0, -0.170, 0.282, 0.080, true}}},
      {"by correlation, the faint mark's fit on another star", 0.288, true,
       {{169.6, 38.6, 0.032, 0.255, 0.003}, {450.5, 433.5, 0.000, -0.006, 0.003, true},
        {402.0, 316.0, -3.646, 10.623, 0.064, true}}},
      {"by the centroid, a trail by the bright mark", 1.091, true,
       {{169.6, 38.6, 0.179, -0.876, 0.003}, {450.5, 433.5, -0.082, 0.075, 0.005, true},
        {402.0, 316.0, 0.0, 0.0, 0.084, true}}},
      {"the faint star a field star", 0.600, false,
       {{169.6, 38.6, -0.447, -0.010, 0.003}, {450.5, 433.5, 0.011, -0.016, 0.003, true},
        {402.0, 316.0, -0.329, 0.241, 0.092, false}}}};
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectFewStarsVerdict(TMarkRoad::TwoMarks, c.Truth, c.Figure, c.Stars);
  }
}

// One mark on the real CCD frame where only the marked star and one field star at the frame's
// top left are measured (the faint star not found where the shift puts it): two stars fix the
// similarity (the shift at the mark, the turn the field star shows) with nothing to check it,
// and the light, turned 0.1-0.3 degrees about the frame, lies 1.1-2.8 px off. Each star counts
// as placed no better than the limit (a ray or trail beside it would go unseen), and the
// figure is its true largest miss over the frame's central 90 % within 25 % (or 0.03 px). Only
// stars bright enough to place a light alone measure it so; a light the two show within the
// limit is not shown off.
TEST(RegistrationVouchMiss, TwoStarsOfATurnedLightMeasureItUnchecked) {
  struct TCase {
    const char *Name;
    double Truth;
    std::vector<TRecordedMiss> Stars;
  };
  const std::vector<TCase> cases = {
      {"turned, 2.8 px off", 2.800, {{169.60, 38.63, -1.846, 1.357, 0.0027}, {450.46, 433.48, 0.0, 0.0, 0.0033}}},
      {"turned, 1.1 px off", 1.086, {{169.60, 38.63, -0.693, 0.523, 0.0028}, {450.46, 433.48, 0.0, 0.0, 0.0032}}},
      {"turned, 1.6 px off", 1.615, {{169.17, 37.67, -1.079, 0.758, 0.0028}, {451.33, 434.31, 0.0, 0.0, 0.0034}}},
      {"turned and stretched along the vertical", 1.586,
       {{169.17, 37.67, -1.348, 0.282, 0.0030}, {451.33, 434.31, 0.0, 0.0, 0.0032}}},
      {"turned, 2.4 px off", 2.448, {{169.17, 37.67, -1.664, 1.152, 0.0029}, {451.33, 434.31, 0.0, 0.0, 0.0031}}}};
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectFewStarsVerdict(TMarkRoad::OneMark, c.Truth, true, c.Stars);
  }
  // A faint star (its centre half a pixel or more astray on a real frame) and the mark 130 px
  // from it: 1.17 px apart by the faint star put the corners 5.5 px off, for a light 1.84 px off.
  // Not measured unchecked.
  const TFieldMiss faint =
      MeasureRecordedFew(TMarkRoad::OneMark, {{400.82, 316.75, 1.171, 0.118, 0.0767}, {450.56, 433.59, 0.0, 0.0, 0.0032}});
  EXPECT_FALSE(faint.Measured) << faint.Miss << " +- " << faint.Error;
  // In place within the limit: not measured off, so stacked unmeasured as before.
  const TFieldMiss within =
      MeasureRecordedFew(TMarkRoad::OneMark, {{169.60, 38.63, 0.03, -0.02, 0.0027}, {450.46, 433.48, 0.0, 0.0, 0.0033}});
  EXPECT_FALSE(within.Measured) << within.Miss << " +- " << within.Error;
  EXPECT_TRUE(within.TooFewStars);
}

// Multipoint on a real picture whose optics bend its edges (a scale of +1.33 % at the corners,
// fixed to the camera while the sky moved across it), four points found by block correlation,
// its stars recorded as the vouching measured them. The warp follows the bend near its points
// only; the light lies 0.236 px off in a corner no star reaches. Fitted without the bend, the
// points' misses and the field read half of it there, with an error that did not cover the
// rest (0.106 +- 0.022 px), and the light was stacked without a line; the same stars placed
// exactly on the truth read no more (0.097 +- 0.016). Their residuals less the truth (the real
// stars' centring errors alone, the light where its registration puts it) show nothing. A
// light of another night whose second point a trail pulled lies 0.227 px off beside it: the
// points' misses measure it, and the bend, whose two terms carry the stars' centring errors to
// the corners, does not overrule them (0.32 px).
TEST(RegistrationVouchMiss, AMultipointLightOffInACornerOfABentFieldIsShownOff) {
  struct TCase {
    const char *Name;
    double Truth; // 0: the light lies where its registration puts it
    std::vector<TPointF> Points;
    std::vector<TRecordedMiss> Stars;
  };
  const std::vector<TPointF> found = {{754.0, 578.0}, {727.0, 473.0}, {774.0, 740.0}, {348.0, 303.0}};
  const std::vector<TCase> cases = {
      {"clear, block correlation", 0.236, found,
       {
        {120.0783, 746.5944, 0.026107, -0.096535, 0.002318},
        {591.8574, 567.0502, 0.010284, -0.035072, 0.001834},
        {67.8223, 676.0728, 0.047888, -0.063952, 0.002192},
        {861.8413, 606.9069, -0.021991, 0.031550, 0.002019},
        {205.3324, 167.8273, 0.044327, -0.033810, 0.002097},
        {935.2037, 803.3715, 0.039458, 0.069986, 0.002262},
        {702.1829, 363.1267, 0.058457, -0.060913, 0.002345},
        {959.7397, 387.4413, 0.093035, -0.045119, 0.002063},
        {824.0721, 744.6710, -0.002846, 0.045188, 0.002550},
        {353.0441, 38.7604, 0.047333, -0.021710, 0.002315},
        {244.8080, 782.1525, 0.013906, -0.059101, 0.002746},
        {435.4759, 498.5908, -0.009599, -0.002022, 0.002292},
        {262.7556, 381.7505, 0.028906, -0.019394, 0.003883},
        {504.6765, 512.5464, 0.033301, -0.040585, 0.004601},
        {574.7095, 788.5421, -0.007014, -0.013628, 0.004668},
        {250.6626, 540.6845, -0.037402, -0.036587, 0.004507},
        {302.2220, 218.6545, -0.031337, 0.003988, 0.004290},
        {662.6534, 343.4654, 0.112182, 0.001854, 0.004467}}},
      {"the same stars exactly on the truth", 0.236, found,
       {
        {120.0783, 746.5944, 0.041047, -0.084273, 0.002318},
        {591.8574, 567.0502, -0.013453, -0.024773, 0.001834},
        {67.8223, 676.0728, 0.055178, -0.081515, 0.002192},
        {861.8413, 606.9069, -0.004814, 0.033140, 0.002019},
        {205.3324, 167.8273, 0.048263, -0.037898, 0.002097},
        {935.2037, 803.3715, 0.018939, 0.045754, 0.002262},
        {702.1829, 363.1267, 0.059710, -0.067771, 0.002345},
        {959.7397, 387.4413, 0.103370, -0.050571, 0.002063},
        {824.0721, 744.6710, 0.001616, 0.040983, 0.002550},
        {353.0441, 38.7604, 0.058299, -0.055455, 0.002315},
        {244.8080, 782.1525, 0.007894, -0.065717, 0.002746},
        {435.4759, 498.5908, 0.008019, -0.026401, 0.002292},
        {262.7556, 381.7505, 0.026085, -0.018880, 0.003883},
        {504.6765, 512.5464, 0.008908, -0.036740, 0.004601},
        {574.7095, 788.5421, -0.023809, 0.005351, 0.004668},
        {250.6626, 540.6845, 0.016411, -0.035866, 0.004507},
        {302.2220, 218.6545, 0.036350, -0.023244, 0.004290},
        {662.6534, 343.4654, 0.054717, -0.063818, 0.004467}}},
      {"their centring errors alone", 0.0, found,
       {
        {120.0783, 746.5944, -0.014940, -0.012262, 0.002318},
        {591.8574, 567.0502, 0.023737, -0.010299, 0.001834},
        {67.8223, 676.0728, -0.007290, 0.017563, 0.002192},
        {861.8413, 606.9069, -0.017177, -0.001590, 0.002019},
        {205.3324, 167.8273, -0.003936, 0.004088, 0.002097},
        {935.2037, 803.3715, 0.020519, 0.024232, 0.002262},
        {702.1829, 363.1267, -0.001253, 0.006858, 0.002345},
        {959.7397, 387.4413, -0.010335, 0.005452, 0.002063},
        {824.0721, 744.6710, -0.004462, 0.004205, 0.002550},
        {353.0441, 38.7604, -0.010966, 0.033745, 0.002315},
        {244.8080, 782.1525, 0.006012, 0.006616, 0.002746},
        {435.4759, 498.5908, -0.017618, 0.024379, 0.002292},
        {262.7556, 381.7505, 0.002821, -0.000514, 0.003883},
        {504.6765, 512.5464, 0.024393, -0.003845, 0.004601},
        {574.7095, 788.5421, 0.016795, -0.018979, 0.004668},
        {250.6626, 540.6845, -0.053813, -0.000721, 0.004507},
        {302.2220, 218.6545, -0.067687, 0.027232, 0.004290},
        {662.6534, 343.4654, 0.057465, 0.065672, 0.004467}}},
      {"a point pulled by a trail, brightness centroid", 0.227,
       {{753.745, 577.935}, {726.623, 472.777}, {774.4, 739.203}, {339.278, 309.218}},
       {
        {119.9821, 746.6865, -0.092576, 0.019291, 0.002168},
        {591.8622, 567.0544, 0.029663, -0.125223, 0.001790},
        {690.7599, 176.0256, -0.025596, -0.161233, 0.001814},
        {67.6992, 676.1401, -0.096252, 0.029220, 0.002150},
        {861.9274, 606.9362, -0.025572, 0.008405, 0.002093},
        {397.7691, 810.7732, -0.071795, -0.000091, 0.001931},
        {205.2527, 167.7773, 0.064025, -0.013566, 0.002146},
        {981.5812, 290.1091, -0.009921, -0.135086, 0.003142},
        {824.1489, 744.7639, -0.018174, 0.019746, 0.002330},
        {959.8511, 387.4296, 0.024921, -0.186303, 0.002228},
        {935.3897, 803.5207, 0.047657, 0.143492, 0.002457},
        {816.6113, 506.7959, 0.015198, -0.061978, 0.002316},
        {215.1780, 339.8514, -0.059769, -0.060730, 0.002382},
        {244.7468, 782.2404, -0.076658, 0.045320, 0.002518},
        {435.4690, 498.5962, -0.009847, -0.090222, 0.002508},
        {206.3662, 441.8264, -0.774801, -0.040144, 0.105813},
        {504.6636, 512.5401, 0.040045, -0.120706, 0.003856},
        {250.6305, 540.7064, -0.001724, -0.077981, 0.004277},
        {662.6694, 343.4611, 0.091065, -0.329419, 0.005140},
        {723.1072, 666.0211, 2.535523, 1.880621, 0.092182}}}};
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    const TFieldMiss miss = MeasureRecordedMultipoint(c.Stars, c.Points);
    ASSERT_TRUE(miss.Measured);
    if (c.Truth <= PlacementLimit) {
      EXPECT_FALSE(miss.Shown) << miss.Miss << " +- " << miss.Error;
      continue;
    }
    EXPECT_TRUE(miss.Shown) << miss.Miss << " +- " << miss.Error;
    EXPECT_FALSE(miss.FigureUncertain) << miss.Miss << " +- " << miss.Error;
    EXPECT_NEAR(miss.Miss, c.Truth, std::max(0.03, 0.25 * c.Truth)) << miss.Error;
    EXPECT_NEAR(miss.Miss, c.Truth, 3 * miss.Error);
  }
}

// Eight points on a frame of 2328 x 1760 whose third marked star is saturated on the reference:
// its clipped top centres the point 0.41 px off its star, and the warp carries that whole to
// every light beside it (the stars of one light recorded as the vouching measured them). The
// field's stars near that point hold less than FieldMissWitnesses stars' worth of its shares,
// yet they show it off to 0.02 px, and no one of them alone: the figure is the light's miss at
// that point, not the 0.28 px of the grid's nearest place. A light of another night within
// 0.02 px of its registration (its stars recorded likewise) stays so with a ray on any one of
// its stars: no point that few stars see is shown off by one of them.
TEST(RegistrationVouchMiss, AMultipointPointFewStarsShowOffGivesTheFigure) {
  const std::vector<TPointF> points = {{474.087, 448.889}, {1580.034, 551.781}, {760.587, 706.433}, {1477.331, 1076.738},
                                       {523.236, 948.685}, {829.413, 503.723}, {1008.713, 1243.125}, {1252.736, 564.340}};
  const std::vector<TRecordedMiss> recorded = {
      {1167.826, 1404.437, -0.00096, -0.00970, 0.00267},
      {938.079, 641.366, 0.08907, 0.11219, 0.00283},
      {1300.076, 1437.697, -0.01425, 0.00460, 0.00340},
      {722.055, 251.750, -0.01003, 0.00007, 0.00326},
      {1717.531, 1305.405, 0.00173, -0.01937, 0.00415},
      {1000.493, 171.972, -0.02433, 0.00110, 0.00339},
      {1832.232, 565.343, -0.01218, -0.00996, 0.00348},
      {742.790, 1331.114, 0.02494, -0.00034, 0.00361},
      {889.297, 1390.788, 0.03355, -0.01194, 0.00360},
      {2107.849, 843.797, -0.01328, -0.01323, 0.00403},
      {274.282, 1207.336, 0.02689, 0.00315, 0.00401},
      {1341.264, 421.559, -0.01380, 0.00999, 0.00379},
      {864.622, 928.551, 0.12560, 0.16401, 0.00362},
      {2013.613, 1382.123, -0.00258, -0.01815, 0.00424},
      {1192.019, 761.360, 0.03687, 0.04292, 0.00388},
      {1609.309, 1666.969, 0.01951, -0.02312, 0.00438},
      {264.437, 971.059, -0.00092, -0.00213, 0.00441},
      {2148.433, 625.280, -0.03882, 0.00699, 0.00492},
      {2187.873, 270.921, -0.04350, -0.01181, 0.00509},
      {677.712, 1598.426, 0.01401, -0.00867, 0.00501},
      {1146.422, 1674.290, 0.03587, -0.03389, 0.00583},
      {245.808, 1443.519, 0.02144, -0.02327, 0.00658},
      {1877.106, 933.571, 0.06287, 0.04737, 0.00570},
      {536.482, 782.528, 0.05644, 0.10699, 0.00793},
      {1677.046, 40.751, -0.03775, 0.03880, 0.01014},
      {188.515, 106.762, -0.01547, 0.01917, 0.01033},
      {648.352, 559.032, 0.06614, 0.11166, 0.01032},};
  constexpr std::size_t Saturated = 2;
  const TFieldMiss miss = MeasureRecordedMultipoint(recorded, points, 2328, 1760);
  ASSERT_TRUE(miss.Measured);
  EXPECT_TRUE(miss.Shown) << miss.Miss << " +- " << miss.Error;
  EXPECT_FALSE(miss.FigureUncertain);
  ASSERT_GT(miss.PointSeen.size(), Saturated);
  EXPECT_TRUE(miss.PointSeen[Saturated]);
  EXPECT_NEAR(miss.Miss, 0.414, 0.25 * 0.414) << miss.Error;

  const std::vector<TPointF> clearPoints = {{534.105, 888.387}, {1840.082, 1297.232}, {1370.923, 788.339}, {968.069, 1245.751},
                                            {788.599, 987.681}, {739.414, 808.252}, {1611.257, 1196.312}, {964.924, 1034.947}};
  const std::vector<TRecordedMiss> clear = {
      {2008.966, 828.173, 0.00819, -0.00597, 0.00241},
      {942.851, 752.076, 0.00254, -0.00892, 0.00239},
      {2036.914, 1328.320, -0.01348, -0.00901, 0.00248},
      {467.207, 499.369, -0.00204, -0.00970, 0.00225},
      {145.175, 692.813, -0.00264, -0.00654, 0.00255},
      {1538.495, 415.249, -0.00212, -0.01549, 0.00222},
      {1870.052, 1586.036, -0.00657, -0.00023, 0.00311},
      {574.997, 172.516, 0.00528, -0.02197, 0.00264},
      {2275.823, 1567.593, 0.01106, -0.00147, 0.00279},
      {138.536, 321.403, 0.01477, 0.00553, 0.00279},
      {1163.609, 158.613, -0.00421, -0.00135, 0.00262},
      {1633.456, 917.880, 0.01515, -0.00444, 0.00277},
      {470.370, 1472.153, -0.01003, 0.01693, 0.00285},
      {443.647, 1046.304, -0.00319, -0.00834, 0.00357},
      {389.265, 1355.215, -0.00192, 0.00961, 0.00347},
      {1023.827, 494.832, -0.01630, -0.00072, 0.00315},
      {1279.050, 1441.397, 0.00922, 0.00504, 0.00288},
      {1726.593, 569.269, -0.00941, 0.00803, 0.00328},
      {1648.422, 1377.057, 0.00707, -0.00757, 0.00306},
      {2013.100, 371.273, -0.00400, -0.00356, 0.00329},
      {111.964, 797.450, -0.01573, -0.00619, 0.00380},
      {1904.739, 57.982, -0.01086, 0.00537, 0.00430},
      {251.926, 1351.873, 0.00353, 0.01479, 0.00414},
      {2125.095, 303.164, -0.00380, -0.00651, 0.00430},
      {787.292, 43.296, -0.01158, -0.02170, 0.00407},
      {1484.771, 1004.868, -0.00806, -0.00882, 0.00381},
      {331.250, 1638.173, -0.00198, 0.00488, 0.00580},
      {992.711, 1693.197, -0.02189, 0.05248, 0.00973},
      {841.325, 1357.823, -0.01176, 0.01886, 0.01052}};
  const TFieldMiss within = MeasureRecordedMultipoint(clear, clearPoints, 2328, 1760);
  ASSERT_TRUE(within.Measured);
  EXPECT_FALSE(within.Shown) << within.Miss << " +- " << within.Error;
  for (std::size_t i = 0; i < clear.size(); ++i)
    for (const double ray : {0.25, 0.8}) {
      SCOPED_TRACE(testing::Message() << "a ray of " << ray << " px on star " << i);
      std::vector<TRecordedMiss> stars = clear;
      stars[i].Dx += 0.6 * ray;
      stars[i].Dy += 0.8 * ray;
      const TFieldMiss m = MeasureRecordedMultipoint(stars, clearPoints, 2328, 1760);
      ASSERT_TRUE(m.Measured);
      EXPECT_FALSE(m.Shown) << m.Miss << " +- " << m.Error;
      EXPECT_EQ(m.PointSeen, within.PointSeen);
    }
}

// Eight points on a frame of 2328 x 1760, the reference's second on a faint star (17.1 times the
// noise, its expected error 0.09-0.18 px on these lights) in the frame's middle, where the field's
// stars near it hold 1.9 stars' worth of its shares, short of FieldMissWitnesses (the stars of
// three lights recorded as the vouching measured them, each with its point's expected error and
// its true largest miss over the frame's central 90 %). Those stars still read the point: a light
// they show within the limit there, without any one of them as well, is seen and gets no line;
// one they read beyond the limit gets their reading as its figure, never the point's expected
// error, which was 0.17-0.18 px for lights 0.07 and 0.12 px off. Where no star reads the point,
// that error is all there is to tell.
TEST(RegistrationVouchMiss, AFaintPointFewStarsReadGivesTheirReadingNotItsExpectedError) {
  const std::vector<TPointF> points = {{863.551, 1389.339}, {1334.670, 1030.695}, {559.407, 434.094},
                                       {1507.607, 531.016}, {1062.554, 362.125},  {1586.065, 733.782},
                                       {798.513, 708.177},  {1741.873, 1294.195}};
  struct TCase {
    double PointError, Truth;
    bool Seen;
    std::vector<TRecordedMiss> Stars;
  };
  const std::vector<TCase> recorded = {
      {0.092,
       0.044,
       true,
       {
           {1189.903, 1504.218, -0.01987, 0.01202, 0.00241},  {51.371, 1660.777, 0.01683, -0.01246, 0.00276},
           {1979.437, 1170.305, 0.00860, 0.00123, 0.00247},   {39.886, 748.618, 0.00945, 0.00619, 0.00266},
           {2244.817, 376.712, 0.00479, 0.01161, 0.00291},    {1850.132, 114.528, 0.00178, 0.00105, 0.00263},
           {1063.183, 1332.204, -0.00797, -0.00006, 0.00265}, {1008.202, 975.587, -0.02558, 0.01191, 0.00238},
           {206.762, 287.592, 0.00955, -0.00164, 0.00256},    {1768.494, 1079.891, 0.00401, -0.03791, 0.00253},
           {1399.501, 244.374, 0.00424, -0.00840, 0.00253},   {2153.007, 1586.875, 0.01341, -0.00355, 0.00344},
           {1826.750, 401.228, -0.00762, 0.01681, 0.00272},   {1899.070, 946.920, -0.01244, 0.00884, 0.00295},
           {886.820, 349.558, 0.00593, -0.01029, 0.00311},    {1299.260, 501.856, -0.00311, 0.00157, 0.00275},
           {197.692, 1385.921, 0.00336, -0.00230, 0.00337},   {660.212, 162.677, 0.00737, 0.01078, 0.00297},
           {430.746, 978.551, 0.00458, 0.00248, 0.00294},     {2036.403, 184.704, -0.00700, 0.01852, 0.00361},
           {471.319, 646.351, 0.01734, -0.01351, 0.00326},    {855.579, 1719.933, 0.01210, -0.00837, 0.00384},
           {611.418, 1345.891, 0.01022, -0.00992, 0.00472},   {1987.990, 722.569, -0.02198, -0.00975, 0.00503},
           {1615.002, 1477.727, 0.00385, 0.01317, 0.00504},   {663.232, 1677.036, -0.00427, 0.00562, 0.00565},
           {1365.281, 1367.592, -0.00753, -0.00358, 0.00501}, {817.742, 419.082, -0.00142, -0.02483, 0.01333},
           {1540.001, 893.585, -0.00714, -0.00481, 0.01303},
       }},
      {0.165,
       0.074,
       false,
       {
           {1189.903, 1504.218, -0.01484, 0.01216, 0.00405}, {51.371, 1660.777, 0.00026, 0.00905, 0.00494},
           {1979.437, 1170.305, 0.02991, -0.01400, 0.00484}, {39.886, 748.618, -0.00275, 0.03655, 0.00456},
           {2244.817, 376.712, 0.01864, 0.07445, 0.00491},   {1850.132, 114.528, 0.00555, -0.00131, 0.00454},
           {1063.183, 1332.204, 0.01176, -0.00028, 0.00433}, {1008.202, 975.587, -0.03939, 0.02656, 0.00400},
           {206.762, 287.592, -0.00466, 0.00697, 0.00464},   {1768.494, 1079.891, 0.00325, -0.03739, 0.00424},
           {1399.501, 244.374, -0.01702, -0.01180, 0.00413}, {2153.007, 1586.875, 0.05380, -0.01214, 0.00549},
           {1826.750, 401.228, 0.00016, 0.02328, 0.00446},   {1899.070, 946.920, -0.01198, -0.02464, 0.00500},
           {886.820, 349.558, 0.00260, -0.01600, 0.00497},   {1299.260, 501.856, -0.01301, 0.00321, 0.00448},
           {197.692, 1385.921, -0.00506, -0.00044, 0.00564}, {660.212, 162.677, -0.00238, 0.00231, 0.00522},
           {430.746, 978.551, 0.01312, 0.00699, 0.00557},    {2036.403, 184.704, -0.02290, 0.01493, 0.00606},
           {471.319, 646.351, 0.00431, -0.00655, 0.00615},   {855.579, 1719.933, -0.00033, -0.00273, 0.00673},
           {611.418, 1345.891, 0.00607, 0.02936, 0.00744},   {1987.990, 722.569, -0.00645, -0.04872, 0.00767},
           {1615.002, 1477.727, 0.01013, -0.01715, 0.00885}, {663.232, 1677.036, 0.01298, 0.01049, 0.00851},
           {1365.281, 1367.592, -0.03139, 0.00858, 0.00855}, {817.742, 419.082, 0.01540, -0.03500, 0.02534},
           {1540.001, 893.585, -0.02654, 0.00735, 0.02380},
       }},
      {0.182,
       0.121,
       false,
       {
           {1189.903, 1504.218, -0.02524, 0.02065, 0.00450},  {51.371, 1660.777, 0.00763, -0.03940, 0.00502},
           {1979.437, 1170.305, -0.02061, -0.00031, 0.00479}, {39.886, 748.618, -0.02263, 0.03539, 0.00561},
           {2244.817, 376.712, 0.04063, 0.14144, 0.00551},    {1850.132, 114.528, -0.00364, -0.02014, 0.00527},
           {1063.183, 1332.204, -0.00305, 0.02244, 0.00542},  {1008.202, 975.587, -0.01918, 0.05307, 0.00460},
           {206.762, 287.592, -0.00077, 0.02001, 0.00513},    {1768.494, 1079.891, -0.00895, -0.00867, 0.00479},
           {1399.501, 244.374, -0.01397, -0.01207, 0.00508},  {2153.007, 1586.875, -0.01501, -0.01458, 0.00638},
           {1826.750, 401.228, -0.00005, -0.01008, 0.00586},  {1899.070, 946.920, -0.02209, 0.02082, 0.00584},
           {886.820, 349.558, -0.01537, -0.01004, 0.00550},   {1299.260, 501.856, -0.00732, 0.00737, 0.00514},
           {197.692, 1385.921, 0.00645, -0.01351, 0.00596},   {30.229, 439.808, -0.02857, -0.00300, 0.00690},
           {660.212, 162.677, 0.00475, 0.03135, 0.00598},     {430.746, 978.551, 0.00254, -0.01060, 0.00584},
           {2036.403, 184.704, 0.01119, -0.01084, 0.00677},   {471.319, 646.351, 0.00091, 0.00190, 0.00657},
           {855.579, 1719.933, -0.02757, -0.01282, 0.00766},  {611.418, 1345.891, 0.01108, -0.00513, 0.00840},
           {1987.990, 722.569, 0.00197, -0.01001, 0.00942},   {1615.002, 1477.727, 0.00419, 0.02837, 0.00907},
           {663.232, 1677.036, 0.00820, 0.01795, 0.00966},    {1365.281, 1367.592, -0.04006, 0.03008, 0.00976},
           {817.742, 419.082, 0.05301, -0.01094, 0.02704},    {1540.001, 893.585, 0.00599, -0.00346, 0.02399},
       }},
  };
  constexpr int Faint = 2;
  for (const TCase &c : recorded) {
    SCOPED_TRACE(c.Truth);
    const TFieldMiss miss = MeasureRecordedMultipoint(c.Stars, points, 2328, 1760);
    ASSERT_TRUE(miss.Measured);
    EXPECT_FALSE(miss.Shown) << miss.Miss << " +- " << miss.Error;
    ASSERT_EQ(miss.PointSeen.size(), points.size());
    const bool seen = miss.PointSeen[Faint - 1] != 0;
    EXPECT_EQ(seen, c.Seen);
    const std::string line =
        seen ? std::string() : UnseenPointLine(TMarkRoad::Multipoint, miss, Faint, c.PointError, "cal_0005.fit");
    EXPECT_NE(line, PointOffBesideText(Faint, c.PointError, "cal_0005.fit"));
    if (c.Truth > PlacementLimit) {
      EXPECT_EQ(line.rfind("Übernommen", 0), 0u) << line;
    }
    if (!line.empty()) {
      EXPECT_LE(std::fabs(FigureOfLine(line) - c.Truth), std::max(0.03, 0.25 * c.Truth)) << line;
    }
    // The same light without the stars beside the point: nothing reads it.
    std::vector<TRecordedMiss> away;
    for (const TRecordedMiss &r : c.Stars)
      if (WarpShares(points, {static_cast<float>(r.X), static_cast<float>(r.Y)})[Faint - 1] < 0.05)
        away.push_back(r);
    const TFieldMiss unread = MeasureRecordedMultipoint(away, points, 2328, 1760);
    ASSERT_TRUE(unread.Measured);
    ASSERT_FALSE(unread.Shown) << unread.Miss << " +- " << unread.Error;
    EXPECT_EQ(unread.PointSeen[Faint - 1], 0);
    EXPECT_EQ(UnseenPointLine(TMarkRoad::Multipoint, unread, Faint, c.PointError, "cal_0005.fit"),
              PointOffBesideText(Faint, c.PointError, "cal_0005.fit"));
  }
}
// Multipoint on a field whose optics bend it by +1.1 % at the corners (fixed to the camera while
// the sky moved across it), the reference's first point on a faint star (14.5 times the noise),
// its stars recorded as the vouching measured them on frames of 2328 x 1760. The faint point is
// found off by up to half a pixel, and its stars, with the bend the warp follows near the points
// only, leave the light 0.55-1.05 px off over the frame's central 90 %. The field as the warp
// leaves it set aside the stars beside the faint point and at the corners (16 of 25 kept) and read
// 30-60 % short of that (0.37 px for a light 0.549 px off), the bend through all of them follows
// them best by far and reads it: the figure is within 25 % (or 0.03 px) of the truth.
TEST(RegistrationVouchMiss, AMultipointLightBesideAFaintPointOfABentFieldKeepsItsFigure) {
  struct TCase {
    const char *Name;
    double Truth; // the largest miss over the frame's central 90 %
    std::vector<TPointF> Points;
    std::vector<TRecordedMiss> Stars;
  };
  const std::vector<TPointF> four = {
      {844.369f, 734.521f}, {1855.773f, 376.782f}, {821.240f, 976.877f}, {1531.121f, 559.485f}};
  const std::vector<TCase> cases = {
      {"four points by the brightness centroid, clear", 0.549, four,
       {
        {1266.7633, 504.8040, 0.039155, 0.037024, 0.002268},
        {1236.7385, 890.7320, 0.059821, -0.017477, 0.002813},
        {748.6943, 1275.8718, 0.030859, 0.008794, 0.002391},
        {1343.5026, 1354.1279, 0.052229, 0.005320, 0.002908},
        {1063.5265, 194.9508, 0.085617, 0.121710, 0.002998},
        {877.1380, 1447.5712, 0.035999, 0.043486, 0.002614},
        {1714.2151, 987.9342, 0.082297, -0.032617, 0.003105},
        {606.6652, 652.4670, 0.226012, 0.077898, 0.003793},
        {1233.8815, 87.9862, 0.022237, 0.138931, 0.003295},
        {2009.0939, 1229.3456, 0.153738, -0.003988, 0.004073},
        {1581.5026, 1198.2356, 0.074398, -0.004479, 0.003231},
        {377.7312, 1080.6438, 0.082399, 0.055384, 0.003988},
        {370.4855, 985.4431, 0.112217, 0.054753, 0.004014},
        {2092.8635, 464.7567, 0.038141, -0.027700, 0.005407},
        {443.5785, 777.3779, 0.186801, 0.079470, 0.004210},
        {1718.3340, 32.5953, -0.035198, 0.069055, 0.005027},
        {2072.7896, 810.5757, 0.099513, -0.064803, 0.004978},
        {1828.3180, 1488.3197, 0.165718, 0.047621, 0.005414},
        {494.3082, 1522.6672, 0.073250, 0.074778, 0.005419},
        {1216.6094, 1706.1998, 0.085245, 0.091134, 0.005855},
        {123.0073, 521.7866, 0.340928, 0.185061, 0.006259},
        {1020.5500, 899.2206, 0.048367, -0.034652, 0.005826},
        {2043.4696, 1518.8389, 0.246048, 0.069020, 0.011022},
        {953.8749, 438.1964, 0.122641, 0.076058, 0.010647},
        {1911.5363, 664.3406, 0.068153, -0.037584, 0.012359},}},
      {"four points by the brightness centroid, a curved focal plane", 1.047, four,
       {
        {1266.7633, 504.8040, 0.078963, 0.070409, 0.005280},
        {1236.7385, 890.7320, 0.047527, -0.019410, 0.005581},
        {748.6943, 1275.8718, 0.065192, -0.056001, 0.005653},
        {1343.5026, 1354.1279, -0.004844, -0.088997, 0.005919},
        {1063.5265, 194.9508, 0.183597, 0.204747, 0.006116},
        {877.1380, 1447.5712, 0.043156, -0.121532, 0.006246},
        {1714.2151, 987.9342, 0.086287, -0.060793, 0.006599},
        {606.6652, 652.4670, 0.471223, 0.143989, 0.006500},
        {1233.8815, 87.9862, 0.096032, 0.202645, 0.006590},
        {2009.0939, 1229.3456, 0.196294, -0.074120, 0.007056},
        {1581.5026, 1198.2356, 0.049202, -0.073956, 0.007853},
        {377.7312, 1080.6438, 0.268876, 0.005274, 0.008151},
        {370.4855, 985.4431, 0.301307, 0.038699, 0.008201},
        {2092.8635, 464.7567, 0.066193, -0.043348, 0.010230},
        {443.5785, 777.3779, 0.446089, 0.122523, 0.008653},
        {1718.3340, 32.5953, 0.014850, 0.081224, 0.008905},
        {2072.7896, 810.5757, 0.091947, -0.071200, 0.009307},
        {202.0555, 1718.5077, 0.488135, -0.176424, 0.009285},
        {1828.3180, 1488.3197, 0.189810, -0.057570, 0.010477},
        {494.3082, 1522.6672, 0.249890, -0.142776, 0.009696},
        {1216.6094, 1706.1998, 0.020983, -0.076712, 0.010539},
        {123.0073, 521.7866, 0.760783, 0.283385, 0.010395},
        {1020.5500, 899.2206, 0.222393, -0.058688, 0.012457},
        {2043.4696, 1518.8389, 0.274932, -0.050858, 0.018694},
        {953.8749, 438.1964, 0.251371, 0.175160, 0.021396},
        {1911.5363, 664.3406, 0.052696, -0.097856, 0.022442},}},
      {"eight points by block correlation, clear", 0.870,
       {{844.000f, 735.000f}, {1856.000f, 377.000f}, {821.000f, 977.000f}, {1531.000f, 559.000f},
        {1714.000f, 988.000f}, {974.000f, 1129.000f}, {1267.000f, 505.000f}, {749.000f, 1276.000f}},
       {
        {1236.7385, 890.7320, 0.022180, 0.050406, 0.002813},
        {1343.5026, 1354.1279, 0.031109, 0.025717, 0.002908},
        {1063.5265, 194.9508, 0.027674, 0.177234, 0.002998},
        {877.1380, 1447.5712, 0.012675, 0.035836, 0.002614},
        {606.6652, 652.4670, 0.234159, 0.508845, 0.003793},
        {1233.8815, 87.9862, -0.025904, 0.128907, 0.003295},
        {2009.0939, 1229.3456, 0.078647, 0.026445, 0.004073},
        {1581.5026, 1198.2356, 0.013219, 0.020917, 0.003231},
        {377.7312, 1080.6438, 0.055975, 0.059052, 0.003988},
        {370.4855, 985.4431, 0.086255, 0.085952, 0.004014},
        {1927.9775, 733.2861, -0.012681, -0.028502, 0.004443},
        {2092.8635, 464.7567, 0.033204, -0.031147, 0.005407},
        {443.5785, 777.3779, 0.189575, 0.357923, 0.004210},
        {1718.3340, 32.5953, -0.047847, 0.070834, 0.005027},
        {2072.7896, 810.5757, 0.050171, -0.036303, 0.004978},
        {1828.3180, 1488.3197, 0.107768, 0.071183, 0.005414},
        {494.3082, 1522.6672, 0.047709, 0.071893, 0.005419},
        {1216.6094, 1706.1998, 0.079452, 0.093633, 0.005855},
        {630.7960, 1127.4896, 0.025164, 0.037189, 0.005029},
        {123.0073, 521.7866, 0.338938, 0.517569, 0.006259},
        {1020.5500, 899.2206, 0.027880, 0.078713, 0.005826},
        {2043.4696, 1518.8389, 0.176454, 0.097883, 0.011022},
        {953.8749, 438.1964, 0.087734, 0.299534, 0.010647},
        {1911.5363, 664.3406, 0.042237, -0.023924, 0.012359},}}};
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    const TFieldMiss miss = MeasureRecordedMultipoint(c.Stars, c.Points, 2328, 1760);
    ASSERT_TRUE(miss.Measured);
    EXPECT_TRUE(miss.Shown) << miss.Miss << " +- " << miss.Error;
    EXPECT_FALSE(miss.FigureUncertain) << miss.Miss << " +- " << miss.Error;
    EXPECT_NEAR(miss.Miss, c.Truth, std::max(0.03, 0.25 * c.Truth)) << miss.Error;
  }
}

// A real picture's field stars (a space telescope's deep field, 1000 x 872, its stars made
// into lights by resampling) centre several times worse than their noise: the sharp ones
// (1.3-2.2 px FWHM) move with where they fell on the grid they were resampled from, 0.03-0.1 px
// per axis where the noise places them to 0.002. Lights 0.13-0.18 px off then measure within
// their error of the limit (0.107 +- 0.029 px for a light 0.133 px off): neither shown off nor
// shown within it, such a light is not passed without a word but named as stacked unmeasured
// (recorded from the stacks of two marks and of four points). A light the stars show off keeps
// its figure; the same stars on a light in place (their centring errors alone) show it within
// the limit, and it passes. Nor is a multipoint light that the cheapest fit, the field as the
// warp leaves it, keeps within the limit (0.044 +- 0.047 px) while the fits with the points'
// own misses show it off (0.35 +- 0.14, 0.37 +- 0.15) for a light 0.149 px off (recorded from
// eight points found by their centroids on a light under cloud).
TEST(RegistrationVouchMiss, ALightItsStarsShowNeitherOffNorWithinTheLimitIsNotPassed) {
  struct TCase {
    const char *Name;
    double Truth; // the largest miss over the frame's central 90 %
    std::vector<TPointF> Points; // multipoint: the points on the reference; none for two marks
    std::vector<TRecordedMiss> Stars;
  };
  const std::vector<TCase> cases = {
      {"two marks, clear, block correlation", 0.133, {},
       {
        {120.0783, 746.5944, 0.068810, 0.013770, 0.002084},
        {591.8574, 567.0502, -0.027941, -0.017169, 0.001835},
        {67.8223, 676.0728, 0.072851, 0.020447, 0.002219},
        {861.8413, 606.9069, 0.015430, -0.011560, 0.002124},
        {205.3324, 167.8273, -0.032075, 0.078178, 0.002177},
        {935.2037, 803.3715, 0.065577, 0.023914, 0.002390},
        {702.1829, 363.1267, -0.055155, -0.025037, 0.002408},
        {959.7397, 387.4413, 0.038969, -0.076713, 0.002136},
        {824.0721, 744.6710, 0.023147, -0.022104, 0.002324},
        {353.0441, 38.7604, -0.075387, 0.086150, 0.002234},
        {244.8080, 782.1525, 0.035546, 0.017525, 0.002806},
        {435.4759, 498.5908, -0.048350, 0.099930, 0.002326},
        {262.7556, 381.7505, -0.009679, 0.000095, 0.004253},
        {504.6765, 512.5464, -0.018668, 0.025213, 0.004587},
        {574.7095, 788.5421, 0.040583, 0.001088, 0.004178},
        {250.6626, 540.6845, -0.066740, -0.008295, 0.004275},
        {302.2220, 218.6545, -0.125632, -0.046616, 0.004498},
        {662.6534, 343.4654, -0.094669, -0.122924, 0.004594},}},
      {"the same stars' centring errors alone, the light in place", 0.0, {},
       {
        {120.0783, 746.5944, -0.002327, 0.008264, 0.002084},
        {591.8574, 567.0502, 0.010859, -0.020537, 0.001835},
        {67.8223, 676.0728, -0.006454, 0.002764, 0.002219},
        {861.8413, 606.9069, -0.009715, -0.001835, 0.002124},
        {205.3324, 167.8273, -0.005472, 0.002036, 0.002177},
        {935.2037, 803.3715, -0.026302, 0.013391, 0.002390},
        {702.1829, 363.1267, -0.007266, -0.012077, 0.002408},
        {959.7397, 387.4413, 0.002418, -0.032975, 0.002136},
        {824.0721, 744.6710, -0.015223, -0.025955, 0.002324},
        {353.0441, 38.7604, -0.013969, 0.030365, 0.002234},
        {244.8080, 782.1525, -0.001050, 0.016270, 0.002806},
        {435.4759, 498.5908, -0.000381, 0.083654, 0.002326},
        {262.7556, 381.7505, 0.021729, -0.043045, 0.004253},
        {504.6765, 512.5464, 0.030730, 0.015185, 0.004587},
        {574.7095, 788.5421, 0.038663, -0.003489, 0.004178},
        {250.6626, 540.6845, -0.057138, -0.035909, 0.004275},
        {302.2220, 218.6545, -0.074675, -0.099176, 0.004498},
        {662.6534, 343.4654, -0.038520, -0.114524, 0.004594},}},
      {"two marks, clear, shown off", 0.244, {},
       {
        {120.0783, 746.5944, -0.088703, -0.090560, 0.002318},
        {591.8574, 567.0502, -0.030059, -0.027502, 0.001834},
        {67.8223, 676.0728, -0.079244, -0.066317, 0.002192},
        {861.8413, 606.9069, 0.004860, -0.001958, 0.002019},
        {205.3324, 167.8273, -0.083675, -0.118647, 0.002097},
        {935.2037, 803.3715, 0.052795, 0.046868, 0.002262},
        {702.1829, 363.1267, -0.007263, -0.046512, 0.002345},
        {959.7397, 387.4413, 0.080578, -0.044026, 0.002063},
        {824.0721, 744.6710, -0.006629, 0.017276, 0.002550},
        {353.0441, 38.7604, -0.063313, -0.126159, 0.002315},
        {244.8080, 782.1525, -0.075246, -0.050629, 0.002746},
        {435.4759, 498.5908, -0.093436, -0.015249, 0.002292},
        {262.7556, 381.7505, -0.083882, -0.072070, 0.003883},
        {504.6765, 512.5464, -0.042123, -0.035647, 0.004601},
        {574.7095, 788.5421, -0.046032, -0.026883, 0.004668},
        {250.6626, 540.6845, -0.142290, -0.055953, 0.004507},
        {302.2220, 218.6545, -0.143575, -0.076090, 0.004290},
        {662.6534, 343.4654, 0.041623, 0.006525, 0.004467},}},
      {"four points, clear, block correlation", 0.176, {{754.000, 578.000}, {727.000, 473.000}, {774.000, 740.000}, {348.000, 303.000}},
       {
        {120.0783, 746.5944, 0.094245, -0.057307, 0.002084},
        {591.8574, 567.0502, -0.049472, -0.050492, 0.001835},
        {67.8223, 676.0728, 0.105109, -0.045607, 0.002219},
        {861.8413, 606.9069, -0.034085, -0.086651, 0.002124},
        {205.3324, 167.8273, -0.001069, 0.071357, 0.002177},
        {935.2037, 803.3715, 0.007841, -0.004542, 0.002390},
        {702.1829, 363.1267, -0.083527, 0.038042, 0.002408},
        {959.7397, 387.4413, -0.018141, -0.033227, 0.002136},
        {824.0721, 744.6710, -0.020675, -0.049720, 0.002324},
        {353.0441, 38.7604, -0.056621, 0.101251, 0.002234},
        {244.8080, 782.1525, 0.047774, -0.054969, 0.002806},
        {435.4759, 498.5908, -0.052166, 0.082234, 0.002326},
        {262.7556, 381.7505, 0.008430, -0.027448, 0.004253},
        {504.6765, 512.5464, -0.030135, 0.022613, 0.004587},
        {574.7095, 788.5421, 0.022465, -0.041314, 0.004178},
        {250.6626, 540.6845, -0.051489, -0.053157, 0.004275},
        {302.2220, 218.6545, -0.106909, -0.055875, 0.004498},
        {662.6534, 343.4654, -0.118212, -0.066042, 0.004594},}},
      {"four points, clear, block correlation, added", 0.175, {{754.000, 578.000}, {727.000, 473.000}, {774.000, 740.000}, {348.000, 303.000}},
       {
        {120.0783, 746.5944, 0.046096, -0.092422, 0.002318},
        {591.8574, 567.0502, 0.002984, -0.040339, 0.001834},
        {67.8223, 676.0728, 0.065424, -0.054451, 0.002192},
        {861.8413, 606.9069, -0.029242, -0.012478, 0.002019},
        {205.3324, 167.8273, 0.026901, -0.012041, 0.002097},
        {935.2037, 803.3715, 0.031306, 0.033366, 0.002262},
        {702.1829, 363.1267, 0.023727, -0.032713, 0.002345},
        {959.7397, 387.4413, 0.053674, -0.041981, 0.002063},
        {824.0721, 744.6710, -0.009334, 0.016376, 0.002550},
        {353.0441, 38.7604, 0.016543, -0.000925, 0.002315},
        {244.8080, 782.1525, 0.032534, -0.063422, 0.002746},
        {435.4759, 498.5908, -0.019257, 0.005430, 0.002292},
        {262.7556, 381.7505, 0.020789, -0.008718, 0.003883},
        {504.6765, 512.5464, 0.020370, -0.029203, 0.004601},
        {574.7095, 788.5421, -0.000829, -0.031304, 0.004668},
        {250.6626, 540.6845, -0.035182, -0.029771, 0.004507},
        {302.2220, 218.6545, -0.049997, 0.018485, 0.004290},
        {662.6534, 343.4654, 0.078712, 0.029116, 0.004467},}},
      {"eight points by their centroids, under cloud: the field alone keeps it within", 0.149,
       {{753.299, 577.683}, {726.413, 472.735}, {773.439, 738.130}, {339.429, 309.325},
        {656.540, 594.444}, {421.472, 715.208}, {253.875, 166.574}, {539.768, 721.213}},
       {
        {121.8882, 745.1104, -0.057059, -0.003592, 0.004342},
        {351.4507, 80.9109, 0.026497, 0.034862, 0.005031},
        {591.8188, 566.9896, 0.003310, 0.008540, 0.004092},
        {69.8939, 674.9278, -0.034794, -0.030196, 0.004518},
        {957.7896, 387.5876, -0.044925, 0.106989, 0.005071},
        {206.2360, 168.6504, 0.024652, 0.025674, 0.004808},
        {932.4444, 801.0705, -0.102901, 0.001893, 0.004279},
        {702.0136, 363.1826, -0.012456, -0.013907, 0.005419},
        {822.7582, 743.4163, 0.003404, 0.047898, 0.005112},
        {245.7338, 780.8528, -0.018369, 0.047633, 0.005093},
        {435.4703, 498.6015, 0.049893, -0.075234, 0.004905},
        {373.3472, 797.3878, 0.038896, -0.021147, 0.004595},
        {262.9747, 381.8010, 0.169150, -0.057194, 0.009149},
        {250.9490, 540.5816, 0.041461, -0.091007, 0.010714},
        {504.6653, 512.5435, 0.019605, 0.017610, 0.008131},
        {574.5737, 787.6517, -0.061879, -0.031577, 0.010379},
        {188.8164, 304.6109, 0.026493, 0.127879, 0.009481},
        {725.0519, 666.7261, 0.037425, 0.118813, 0.018603},
        {662.5928, 343.4890, -0.068210, -0.073542, 0.009119},}}};
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<TMissStar> stars = RecordedStars(c.Stars);
    if (!c.Points.empty())
      for (TMissStar &s : stars)
        s.Shares = WarpShares(c.Points, s.Reference);
    const TFieldMiss miss = MeasureFieldMiss(c.Points.empty() ? TMarkRoad::TwoMarks : TMarkRoad::Multipoint, stars,
                                             1000, 872, c.Points);
    ASSERT_TRUE(miss.Measured);
    if (c.Truth <= PlacementLimit) {
      EXPECT_FALSE(miss.Shown) << miss.Miss << " +- " << miss.Error;
      EXPECT_FALSE(MissAtLimit(miss)) << miss.Miss << " +- " << miss.Error;
      continue;
    }
    // Off: shown with its figure, or not vouched for within the limit.
    EXPECT_TRUE(miss.Shown || MissAtLimit(miss)) << miss.Miss << " +- " << miss.Error;
    if (miss.Shown) {
      EXPECT_FALSE(MissAtLimit(miss));
      EXPECT_NEAR(miss.Miss, c.Truth, std::max(0.03, 0.25 * c.Truth)) << miss.Error;
    }
  }
  // Nothing measured is not at the limit (it is unmeasured for want of stars).
  EXPECT_FALSE(MissAtLimit(TFieldMiss{}));
}

// Multipoint: the warp grid passes through every point and spreads each point's miss to its
// neighbourhood; a point pulled 0.15-0.3 px is measured near it, the clean points not. Stars
// measured no better than the limit itself show nothing with confidence; too few stars
// measure nothing.
TEST(RegistrationVouchMiss, EachMultipointPointsMissAndWhatNoiseAndFewStarsCannotTell) {
  const std::vector<TPointF> points = {{300, 250},  {1164, 220}, {2030, 260}, {320, 880},
                                       {2000, 900}, {310, 1500}, {1150, 1530}, {2010, 1480}};
  std::mt19937 random(5);
  std::uniform_real_distribution<double> unit(0, 1);
  int pulledShown = 0;
  for (int draw = 0; draw < 60; ++draw) {
    const std::size_t point = draw % points.size();
    const double pull = 0.15 + 0.15 * unit(random), angle = 2 * Pi * unit(random);
    std::vector<TPointF> misses(points.size());
    for (TPointF &m : misses)
      m = {static_cast<float>(0.02 * (unit(random) - 0.5)), static_cast<float>(0.02 * (unit(random) - 0.5))};
    misses[point] = {static_cast<float>(pull * std::cos(angle)), static_cast<float>(pull * std::sin(angle))};
    const bool pulledPoint = draw % 2 == 0;
    if (!pulledPoint)
      misses[point] = {0.03f, -0.02f};
    const auto field = [&](double x, double y) {
      double total = 0, mx = 0, my = 0;
      for (std::size_t k = 0; k < points.size(); ++k) {
        const double w = 1 / (std::pow(x - points[k].X, 2) + std::pow(y - points[k].Y, 2) + 1);
        total += w;
        mx += w * misses[k].X;
        my += w * misses[k].Y;
      }
      return TPointF{static_cast<float>(mx / total), static_cast<float>(my / total)};
    };
    SCOPED_TRACE("draw " + std::to_string(draw) + ", point " + std::to_string(point + 1));
    const TMissNight night = MissNight(random, field, 2, points);
    const TFieldMiss m = MeasureFieldMiss(TMarkRoad::Multipoint, night.Stars, 2328, 1760);
    ASSERT_TRUE(m.Measured);
    if (pulledPoint) {
      // A point its stars see too little of (a ray on one of them) shows nothing.
      pulledShown += m.Shown ? 1 : 0;
      if (m.Shown) {
        EXPECT_NEAR(m.Miss, pull, std::max(3 * m.Error, 0.03));
      }
    } else {
      EXPECT_FALSE(m.Shown) << m.Miss << " +- " << m.Error;
    }
  }
  EXPECT_GE(pulledShown, 24) << "of 30 points pulled 0.15-0.3 px";
  // Stars as imprecise as the limit itself: a miss of 0.12 px cannot be told from noise.
  int shown = 0;
  for (int draw = 0; draw < 100; ++draw) {
    const TMissNight night = MissNight(random, SimilarityMiss(0.0, 0.0, 0, 0), 0, {}, 6.0);
    shown += MeasureFieldMiss(TMarkRoad::TwoMarks, night.Stars, 2328, 1760).Shown ? 1 : 0;
  }
  EXPECT_EQ(shown, 0);
  // Too few stars (a cloudy light), or stars without a usable residual: nothing measured.
  TMissNight few = MissNight(random, SimilarityMiss(0.5, 0.5, 0, 0), 0);
  few.Stars.resize(FieldMissMinStars - 1);
  const TFieldMiss fewMiss = MeasureFieldMiss(TMarkRoad::OneMark, few.Stars, 2328, 1760);
  EXPECT_FALSE(fewMiss.Measured);
  // The caller is told the light went unmeasured for want of stars, as it is where the
  // field itself had too few stars to be judged; a measured light is not.
  EXPECT_TRUE(fewMiss.TooFewStars);
  TFieldVerdict judged;
  judged.Judged = true;
  EXPECT_TRUE(StackedUnmeasured(judged, fewMiss));
  EXPECT_TRUE(StackedUnmeasured(TFieldVerdict{}, TFieldMiss{}));
  EXPECT_FALSE(StackedUnmeasured(judged, TFieldMiss{}));
  const TFieldMiss measured = MeasureFieldMiss(TMarkRoad::OneMark, MissNight(random, SimilarityMiss(0.5, 0.5, 0, 0), 0).Stars, 2328, 1760);
  EXPECT_TRUE(measured.Measured);
  EXPECT_FALSE(measured.TooFewStars);
  EXPECT_FALSE(StackedUnmeasured(judged, measured));
  TMissNight broken = MissNight(random, SimilarityMiss(0.5, 0.5, 0, 0), 0);
  for (TMissStar &s : broken.Stars)
    s.Dx = std::nan("");
  EXPECT_FALSE(MeasureFieldMiss(TMarkRoad::TwoMarks, broken.Stars, 2328, 1760).Shown);
  EXPECT_FALSE(MeasureFieldMiss(TMarkRoad::Multipoint, {}, 2328, 1760).Measured);
  EXPECT_EQ(FieldMissText(0.2149, "cal_0003.fit"),
            "Übernommen, aber die Sterne des Feldes zeigen das Bild um bis zu 0,21 Pixel falsch ausgerichtet: "
            "cal_0003.fit");
}

// ---- How bright a frame's stars stand ----

// Uncalibrated lights at 2328 x 1760: 0.3 % of the sensor's pixels hot (200-20,000 above the
// sky, the same pixels in every light), 1,500 stars. The frame's star level follows the
// stars' light, not the hot pixels: a light under cloud (15 % of the light through a sky three
// times as bright) and one at half the light read as such against the clear reference.
TEST(RegistrationVouchLevel, HotPixelsDoNotDecideHowBrightAFramesStarsStand) {
  constexpr int W = 2328, H = 1760;
  std::mt19937 random(17);
  std::uniform_real_distribution<double> unit(0, 1);
  struct TStar {
    double x, y, peak;
  };
  std::vector<TStar> stars;
  for (int k = 0; k < 1500; ++k)
    stars.push_back({8 + unit(random) * (W - 16), 8 + unit(random) * (H - 16), 120 * std::pow(30.0, unit(random))});
  std::vector<float> hot(static_cast<std::size_t>(W) * H, 0.0f);
  for (float &v : hot)
    if (unit(random) < 0.003)
      v = static_cast<float>(200 * std::pow(100.0, unit(random)));
  const auto light = [&](int slot, double transmission, double sky, bool withHot, unsigned seed) {
    std::vector<float> values(static_cast<std::size_t>(W) * H, static_cast<float>(sky));
    for (const TStar &s : stars)
      for (int y = std::max(0, static_cast<int>(s.y) - 8); y <= std::min(H - 1, static_cast<int>(s.y) + 8); ++y)
        for (int x = std::max(0, static_cast<int>(s.x) - 8); x <= std::min(W - 1, static_cast<int>(s.x) + 8); ++x)
          values[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] += static_cast<float>(
              transmission * s.peak * std::exp(-(std::pow(x - s.x, 2) + std::pow(y - s.y, 2)) / (2 * 1.6 * 1.6)));
    std::mt19937 noise(seed);
    std::normal_distribution<float> gauss(0, static_cast<float>(8 * std::sqrt(sky / 400)));
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] += gauss(noise) + (withHot ? hot[i] : 0.0f);
    MakeImage(slot, W, H, 1, [&](int x, int y, int) { return values[static_cast<std::size_t>(y) * W + x]; });
  };
  for (const bool withHot : {false, true}) {
    SCOPED_TRACE(withHot ? "0.3 % hot pixels" : "calibrated");
    light(40, 1.0, 400, withHot, 1);
    const double reference = FrameStarLevel(40);
    ASSERT_GT(reference, 0);
    struct TCase {
      const char *Name;
      double Transmission, Sky;
    };
    for (const TCase c : {TCase{"cloud", 0.15, 1200}, TCase{"half the light", 0.5, 400}, TCase{"clear", 1.0, 400}}) {
      SCOPED_TRACE(c.Name);
      light(41, c.Transmission, c.Sky, withHot, 2);
      EXPECT_NEAR(FrameStarLevel(41) / reference, c.Transmission, 0.25 * c.Transmission + 0.03);
    }
  }
  ResetAllSlots();
  EXPECT_EQ(FrameStarLevel(40), 0.0);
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
      {"thin cloud: the field stayed, a faint mark's point strayed to a star of other brightness",
       with([&](TVouchInputs &in) {
         in.Field = fails;
         in.FieldBefore = follows;
         in.Identity = TLeaveOutReason::StarsDiffer;
         in.PointsAgree = false;
         in.Error = 0.6;
         in.FrameDim = true;
       }),
       TLeaveOutReason::TooWeak},
      {"thin cloud on a field too sparse to judge: a faint mark's point strayed",
       with([&](TVouchInputs &in) {
         in.Field = unjudged;
         in.Identity = TLeaveOutReason::StarsDiffer;
         in.PointsAgree = false;
         in.Error = 0.1;
         in.FrameDim = true;
       }),
       TLeaveOutReason::TooWeak},
      {"thin cloud: the points' distances disagree, each placed well enough",
       with([&](TVouchInputs &in) {
         in.Field = fails;
         in.FieldBefore = follows;
         in.PointsAgree = false;
         in.FrameDim = true;
       }),
       TLeaveOutReason::TooWeak},
      {"thin cloud: the field too dim to be seen where the light before put it",
       with([&](TVouchInputs &in) {
         in.Field = fails;
         in.FieldBefore = unjudged;
         in.PointsFound = false;
         in.FrameDim = true;
       }),
       TLeaveOutReason::TooWeak},
      {"thin cloud: one of the dimmed field's stars stands where the light before put it",
       with([&](TVouchInputs &in) {
         TFieldVerdict some = fails;
         some.Seen = 3;
         some.Present = 1;
         in.Field = fails;
         in.FieldBefore = some;
         in.FrameDim = true;
       }),
       TLeaveOutReason::TooWeak},
      {"a bright light whose field is seen neither here nor where the light before put it",
       with([&](TVouchInputs &in) {
         in.Field = fails;
         in.FieldBefore = unjudged;
         in.PointsFound = false;
       }),
       TLeaveOutReason::NotFound},
      {"a dim light whose field moved away: none of its stars seen stands where it stood",
       with([&](TVouchInputs &in) {
         TFieldVerdict gone = fails;
         gone.Seen = 4;
         in.Field = fails;
         in.FieldBefore = gone;
         in.Identity = TLeaveOutReason::StarsDiffer;
         in.FrameDim = true;
       }),
       TLeaveOutReason::NotFound},
      {"the field stayed, a faint point was lost to the noise",
       with([&](TVouchInputs &in) {
         in.Field = fails;
         in.FieldBefore = follows;
         in.Error = 0.3;
       }),
       TLeaveOutReason::TooWeak},
      {"the field is not found, no star gave the light's brightness and the points are faint",
       with([&](TVouchInputs &in) {
         in.Field = fails;
         in.FieldBefore = fails;
         in.FluxKnown = false;
         in.Error = 0.2;
       }),
       TLeaveOutReason::TooWeak},
      {"the field is not found and nothing stands at the points",
       with([&](TVouchInputs &in) {
         in.Field = fails;
         in.FieldBefore = fails;
         in.FluxKnown = false;
         in.PointsFound = false;
       }),
       TLeaveOutReason::NotFound},
      {"the field is not found, no star gave the light's brightness, the points are bright",
       with([&](TVouchInputs &in) {
         in.Field = fails;
         in.FieldBefore = fails;
         in.FluxKnown = false;
       }),
       TLeaveOutReason::NotFound},
      {"a mark 3 px beside its star on a hit", with([](TVouchInputs &in) { in.MarkMiss = 3; }),
       TLeaveOutReason::StarsDiffer},
      {"a point stopped 5 px short of its blurred star, the points' distances disagree with it",
       with([](TVouchInputs &in) {
         in.MarkMiss = 5;
         in.PointsAgree = false;
       }),
       TLeaveOutReason::StarsDiffer},
      {"thin cloud: a faint mark's point 3 px off its star, the distances disagree with it",
       with([](TVouchInputs &in) {
         in.MarkMiss = 3;
         in.PointsAgree = false;
         in.FrameDim = true;
       }),
       TLeaveOutReason::TooWeak},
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
      {"a faint mark, the field's stars measure the light within 0.1 px",
       with([](TVouchInputs &in) {
         in.Error = 0.3;
         in.MeasuredWithin = true;
       }),
       TLeaveOutReason::None},
      {"a faint mark, the field's stars measure it, but no star stands at a point",
       with([](TVouchInputs &in) {
         in.Error = 0.3;
         in.MeasuredWithin = true;
         in.PointsFound = false;
       }),
       TLeaveOutReason::TooWeak},
      {"a faint mark on a hit beside its star, measured within elsewhere",
       with([](TVouchInputs &in) {
         in.Error = 0.3;
         in.MeasuredWithin = true;
         in.MarkMiss = 3;
       }),
       TLeaveOutReason::TooWeak},
      {"faint marks, the field's stars as bright as the reference's measure the light 0.3 px off",
       with([](TVouchInputs &in) {
         in.Error = 0.3;
         in.Measured = true;
         in.FieldBright = true;
       }),
       TLeaveOutReason::None},
      {"faint marks under thin cloud, the field's dimmed stars measure the light 0.3 px off",
       with([](TVouchInputs &in) {
         in.Error = 0.3;
         in.Measured = true;
       }),
       TLeaveOutReason::TooWeak},
      {"faint marks, measured by bright field stars, but no star stands at a point",
       with([](TVouchInputs &in) {
         in.Error = 0.3;
         in.Measured = true;
         in.FieldBright = true;
         in.PointsFound = false;
       }),
       TLeaveOutReason::TooWeak},
      {"clipped marks' widths differ, the bright field's stars measure the light off",
       with([](TVouchInputs &in) {
         in.Identity = TLeaveOutReason::StarsDiffer;
         in.Error = 0.25;
         in.Measured = true;
         in.FieldBright = true;
       }),
       TLeaveOutReason::None},
      {"multipoint: a point on a neighbour of another brightness, the warp following it off",
       with([](TVouchInputs &in) {
         in.Road = TMarkRoad::Multipoint;
         in.Identity = TLeaveOutReason::StarsDiffer;
         in.Measured = true;
         in.FieldBright = true;
       }),
       TLeaveOutReason::StarsDiffer},
      {"measured off, but a mark 3 px beside where the field puts its star",
       with([](TVouchInputs &in) {
         in.Error = 0.3;
         in.Measured = true;
         in.FieldBright = true;
         in.MarkMiss = 3;
       }),
       TLeaveOutReason::TooWeak},
      {"the brightness ratios differ on a raw colour frame, the field's stars measure it within",
       with([](TVouchInputs &in) {
         in.Identity = TLeaveOutReason::StarsDiffer;
         in.MeasuredWithin = true;
       }),
       TLeaveOutReason::None},
      {"the brightness ratios differ, the field's stars do not measure it within",
       with([](TVouchInputs &in) { in.Identity = TLeaveOutReason::StarsDiffer; }),
       TLeaveOutReason::StarsDiffer},
      {"a flip on a field too sparse to judge: the light as bright as the reference, no bright mark at its point",
       with([&](TVouchInputs &in) {
         in.Field = unjudged;
         in.PointsFound = false;
         in.FrameBright = true;
         in.BrightMarkLost = true;
       }),
       TLeaveOutReason::NotFound},
      {"too sparse to judge, one bright mark's point on no star while another stands at its point",
       with([&](TVouchInputs &in) {
         in.Field = unjudged;
         in.PointsFound = false;
         in.FrameBright = true;
         in.BrightMarkLost = true;
         in.BrightMarkHeld = true;
       }),
       TLeaveOutReason::StarsDiffer},
      {"the field in place, a bright mark's point on no star in a light as bright as the reference",
       with([](TVouchInputs &in) {
         in.PointsFound = false;
         in.FrameBright = true;
         in.BrightMarkLost = true;
       }),
       TLeaveOutReason::TooWeak},
      {"the field stayed where it was, the point left its bright star for the noise",
       with([&](TVouchInputs &in) {
         in.Field = fails;
         in.FieldBefore = follows;
         in.Error = 0.3;
         in.FrameBright = true;
         in.BrightMarkLost = true;
       }),
       TLeaveOutReason::TooWeak},
      {"neither field found, no star gave the brightness, the light as bright as the reference",
       with([&](TVouchInputs &in) {
         in.Field = fails;
         in.FieldBefore = fails;
         in.FluxKnown = false;
         in.Error = 0.2;
         in.FrameBright = true;
         in.BrightMarkLost = true;
       }),
       TLeaveOutReason::NotFound},
      {"thin cloud: a bright mark's point on no star, the light's own stars dim",
       with([&](TVouchInputs &in) {
         in.Field = unjudged;
         in.PointsFound = false;
         in.BrightMarkLost = true;
       }),
       TLeaveOutReason::TooWeak},
      {"a faint mark in a light as bright as the reference: no bright mark is missing",
       with([](TVouchInputs &in) {
         in.Error = 0.3;
         in.FrameBright = true;
         in.BrightMarkHeld = true;
       }),
       TLeaveOutReason::TooWeak},
      {"three marks bent as a smooth field is, and the field says so",
       with([](TVouchInputs &in) {
         in.Road = TMarkRoad::Multipoint;
         in.PointsAgree = false;
         in.FieldExplainsPoints = true;
       }),
       TLeaveOutReason::None},
      {"three marks bent, the field cannot tell",
       with([&](TVouchInputs &in) {
         in.Road = TMarkRoad::Multipoint;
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
  EXPECT_EQ(RoadLimitText(TMarkRoad::OneMark, 1.84, file),
            "Übernommen, aber das Feld weicht um bis zu 1,8 Pixel von der Verschiebung ab (2 Sterne gleichen eine "
            "Drehung aus, Multipoint auch eine Verzerrung): " +
                file);
  EXPECT_EQ(RoadLimitText(TMarkRoad::TwoMarks, 1.1, file),
            "Übernommen, aber das Feld weicht um bis zu 1,1 Pixel von Drehung und Maßstab ab (Multipoint gleicht eine "
            "Verzerrung aus): " +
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
        << "), flux ratio of ratios " << fluxes << (found[0].Clipped || found[1].Clipped ? " (a found star taken for clipped)" : "");
  }
}

} // namespace
