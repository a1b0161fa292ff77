// Whole runs of the registration and stacking steps over synthetic frames with known shifts
// and rotations: the measurement of a comet's drift on two images, comet stacks by
// recording time, two-mark stacks with rotation, multipoint, planet discs, block
// correlation, and a run that finds no free slot. Every stack is compared with the sum of
// the known truth computed here; the user's part of the star check is played by the
// scripted host.
#include "batch/BatchDialogRules.h"
#include "batch/BatchRegistration.h"
#include "core/FitsHeader.h"
#include "core/Interpolation.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "measure/RegistrationTransforms.h"
#include "support/batch_engine_fixture.h"
#include "support/plane_hash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace quenlith;
namespace fs = std::filesystem;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::RegistrationRunFixture;

namespace {

constexpr int W = 120, H = 90;
constexpr double Pi = 3.14159265358979323846;

struct Star {
  double x, y, amplitude, sigma;
};

// The sky of a series: fixed stars, a moving object (amplitude 0: none) and a planet disc
// with a soft edge (radius 0: none) over a sloping background.
struct Sky {
  std::vector<Star> stars;
  Star comet{-100, -100, 0, 2.5};
  double discX = 0, discY = 0, discR = 0, discLevel = 0;
};

const std::vector<Star> FieldStars = {{30, 25, 3000, 2}, {88, 60, 2000, 2}, {50, 70, 1500, 2},
                                      {98, 20, 1200, 2}, {20, 62, 900, 2},  {76, 32, 1000, 2}};

double SkyValue(const Sky &sky, double x, double y) {
  double v = 100.0 + 0.2 * x + 0.1 * y;
  const auto add = [&](const Star &s) {
    const double dx = x - s.x, dy = y - s.y;
    v += s.amplitude * std::exp(-(dx * dx + dy * dy) / (2 * s.sigma * s.sigma));
  };
  for (const Star &s : sky.stars)
    add(s);
  if (sky.comet.amplitude > 0)
    add(sky.comet);
  if (sky.discR > 0)
    v += sky.discLevel * 0.5 * (1 - std::tanh((std::hypot(x - sky.discX, y - sky.discY) - sky.discR) / 1.5));
  return v;
}

// Where the telescope put the sky in a frame: turned about the image centre, then shifted.
struct Pose {
  double dx, dy, degrees;
};

TPointF Forward(const Pose &p, double x, double y) {
  const double a = p.degrees * Pi / 180, c = std::cos(a), s = std::sin(a);
  const double ex = x - W / 2.0, ey = y - H / 2.0;
  return {static_cast<float>(W / 2.0 + c * ex - s * ey + p.dx), static_cast<float>(H / 2.0 + s * ex + c * ey + p.dy)};
}

double FrameValue(const Sky &sky, const Pose &p, double x, double y) {
  const double a = p.degrees * Pi / 180, c = std::cos(a), s = std::sin(a);
  const double ex = x - p.dx - W / 2.0, ey = y - p.dy - H / 2.0;
  return SkyValue(sky, W / 2.0 + c * ex + s * ey, H / 2.0 - s * ex + c * ey);
}

// Relative rms of a W x H plane against the truth, inside a margin or a window.
double RelativeRms(const Plane &p, const std::function<double(int, int)> &truth, int x0, int y0, int x1, int y1) {
  double d = 0, t = 0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const double v = p[static_cast<size_t>(y) * W + x], e = truth(x, y);
      d += (v - e) * (v - e);
      t += e * e;
    }
  return std::sqrt(d / t);
}
double RelativeRms(const Plane &p, const std::function<double(int, int)> &truth, int margin) {
  return RelativeRms(p, truth, margin, margin, W - 1 - margin, H - 1 - margin);
}

// "2026-12-15T21:00:00" plus minutes.
std::string DateObs(double minutes) {
  const int total = static_cast<int>(std::lround(minutes * 60));
  char text[40];
  std::snprintf(text, sizeof text, "2026-12-15T%02d:%02d:%02d", 21 + total / 3600, total / 60 % 60, total % 60);
  return text;
}

class RegistrationRunsTest : public RegistrationRunFixture {
protected:
  // Frame i of a series: the sky seen in the pose, with an optional recording time.
  fs::path WriteFrame(const std::string &name, const Sky &sky, const Pose &pose, double minutes = -1,
                     const std::vector<std::pair<TPointF, float>> &hits = {}) {
    const fs::path file = dir.path / name;
    MakeImage(40, W, H, 1, [&](int x, int y, int) { return static_cast<float>(FrameValue(sky, pose, x, y)); });
    // Single-pixel hits (cosmic rays, hot pixels) added at the given places.
    for (const auto &[at, value] : hits)
      SlotImage[40].Planes[1][static_cast<size_t>(std::lround(at.Y)) * W + static_cast<size_t>(std::lround(at.X))] +=
          value;
    SlotUsed[40] = true;
    UpdateMinMax(40);
    if (minutes >= 0)
      SetHeaderValue(40, "DATE-OBS", DateObs(minutes), 0, false, false, false);
    EXPECT_TRUE(SaveFits(40, -32, file.string(), false, false)) << file;
    FreeSlot(40);
    return file;
  }

  static void MarkRect(int slot, int mark, TPointF at, int half = 7) {
    TSlotMarks &m = SlotMarks[static_cast<size_t>(slot)];
    const int x = static_cast<int>(std::lround(at.X)), y = static_cast<int>(std::lround(at.Y));
    (mark == 1 ? m.Shape1 : m.Shape2) = {x - half, y - half, x + half, y + half};
    (mark == 1 ? m.Shape1Visible : m.Shape2Visible) = true;
    MarkersChanged = true; // as the image window does on every mark
  }

  // The user marks the given reference points on the first file and switches further
  // checks off.
  void MarkFirstFileOnly(std::vector<TPointF> points, int half = 7) {
    onStarCheck = [this, points, half] {
      const int target = BatchEngine().BatchTargetSlot;
      for (size_t k = 0; k < points.size(); ++k)
        MarkRect(target, static_cast<int>(k) + 1, points[k], half);
      EXPECT_TRUE(BatchEngine().StarCheckOkAllowed());
      ClickStarCheckNoMore(true);
      PressStarCheckOk();
    };
  }

  int Target() const { return BatchEngine().BatchTargetSlot; }

  // The run's shift list read back from its file.
  void ReadWrittenList() {
    std::vector<fs::path> lists;
    for (const auto &e : fs::directory_iterator(dir.path))
      if (e.path().extension() == ".qvl")
        lists.push_back(e.path());
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_TRUE(ReadShiftList(lists[0].string()).Loaded) << lists[0];
    ShiftListLoaded = false;
  }

  std::vector<fs::path> FilesIn() const {
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(dir.path))
      files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    return files;
  }
};

std::string Frame(int i) {
  return "f00" + std::to_string(i) + ".fit";
}

// ---- The drift from two comet positions ----

TDriftPositions Positions(int marks, std::vector<TPointF> stars1, std::vector<TPointF> stars2, TPointF comet1,
                          TPointF comet2, double time1, double time2, int serial1, int serial2) {
  TDriftPositions p;
  p.StarMarks = marks;
  for (size_t k = 0; k < stars1.size(); ++k)
    p.Stars1[k] = stars1[k];
  for (size_t k = 0; k < stars2.size(); ++k)
    p.Stars2[k] = stars2[k];
  p.Comet[0] = comet1;
  p.Comet[1] = comet2;
  p.Time[0] = time1;
  p.Time[1] = time2;
  p.Serial[0] = serial1;
  p.Serial[1] = serial2;
  return p;
}

TEST(BatchRegistrationDrift, CometPositionsGiveBothDriftPairs) {
  const double t = 46000.5, minute = 1.0 / 1440;
  struct Case {
    const char *name;
    TDriftPositions p;
    bool perMinute;
    std::string message;
    TCometDrift expected; // per minute x, y, per image x, y
  };
  const std::string sameTimes = "Fehler, die Zeiten der Bilder scheinen gleich zu sein!";
  const std::string sameSerials = "Fehler, die Seriennummern der Bilder scheinen gleich zu sein!";
  const Case cases[] = {
      {"no star marks: per image, no times",
       Positions(0, {}, {}, {10, 10}, {14, 7}, -1, -1, 3, 7),
       false,
       "",
       {0, 0, -1, 0.75}},
      {"one star: its shift taken out",
       Positions(1, {{50, 50}}, {{52, 49}}, {10, 10}, {16, 8}, t, t + 20 * minute, 1, 5),
       false,
       "",
       {-0.2, 0.05, -1, 0.25}},
      // The second image turned by 90 degrees and scaled by 2 about its first star.
      {"two stars: turned and scaled back",
       Positions(2, {{0, 0}, {10, 0}}, {{5, 5}, {5, 25}}, {7, -1}, {3, 11}, t, t + 8 * minute, 10, 12),
       true,
       "",
       {0.5, -0.25, 2, -1}},
      {"per minute, serials unknown",
       Positions(0, {}, {}, {0, 0}, {3, 0}, t, t + 6 * minute, -1, 4),
       true,
       "",
       {-0.5, 0, 0, 0}},
      {"equal times", Positions(0, {}, {}, {0, 0}, {3, 0}, t, t, 1, 4), true, sameTimes, {}},
      {"a time unknown", Positions(0, {}, {}, {0, 0}, {3, 0}, -1, t, 1, 4), true, sameTimes, {}},
      {"equal serials", Positions(0, {}, {}, {0, 0}, {3, 0}, t, t + 0.1, 4, 4), false, sameSerials, {}},
      {"a serial unknown", Positions(0, {}, {}, {0, 0}, {3, 0}, t, t + 0.1, -1, 4), false, sameSerials, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TDriftResult r = ComputeCometDrift(c.p, c.perMinute);
    EXPECT_EQ(r.Computed, c.message.empty());
    EXPECT_EQ(r.Message, c.message);
    if (!r.Computed)
      continue;
    EXPECT_NEAR(r.Drift.XPerMinute, c.expected.XPerMinute, 1e-5);
    EXPECT_NEAR(r.Drift.YPerMinute, c.expected.YPerMinute, 1e-5);
    EXPECT_NEAR(r.Drift.XPerImage, c.expected.XPerImage, 1e-5);
    EXPECT_NEAR(r.Drift.YPerImage, c.expected.YPerImage, 1e-5);
  }
}

// The comet moves by Motion per frame; frames are 3 minutes apart.
const TPointF Motion{0.8f, -0.5f};
Sky CometSky(int frame) {
  Sky sky{FieldStars};
  sky.comet = {58 + Motion.X * (frame - 1), 47 + Motion.Y * (frame - 1), 2500, 2.5};
  return sky;
}

class DriftRunTest : public RegistrationRunsTest {
protected:
  void SetUp() override {
    RegistrationRunsTest::SetUp();
    ShiftListHooks().prepareRun = [this] {
      Prepare();
      return true;
    };
    ShiftListHooks().startRun = [] { StartBatchRun(); };
  }
  // Step 10 with marks over the frames; "&Berechnen".
  void Measure(int marks, bool timestamp, const TCometDrift &drift) {
    SetList((dir.path / Frame(1)).string(), (dir.path / "drift.fit").string(), {{10, {"", ""}, false}});
    BatchSteps[2].Selection = marks;
    BatchDialogControls.TimestampChecked = timestamp;
    CometDrift = drift;
    ASSERT_TRUE(DriftMeasureClick());
    Drive();
  }
};

TEST_F(DriftRunTest, TwoImagesGiveTheDriftInBothPairs) {
  struct Case {
    const char *name;
    int marks;
    bool timestamp;
    Pose last;  // the pose of the frame picked as second image
    bool cross; // the star marked with a cross mark, moved onto the star by the user on the second image
  };
  const Case cases[] = {{"one star, by serial number", 1, false, {2.2, -1.3, 0}, false},
                        {"two stars turned, by recording time", 2, true, {1.6, 0.9, 1.2}, false},
                        {"a cross mark", 1, false, {2, -1, 0}, true},
                        {"no star marks", 0, false, {0, 0, 0}, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    messages.clear();
    batchDialogShown = 0;
    CometDrift = {};
    DriftComputed = false;
    const Pose first{0, 0, 0};
    WriteFrame(Frame(1), CometSky(1), first, 0);
    WriteFrame(Frame(5), CometSky(5), c.last, 12);
    const TPointF stars1[2] = {Forward(first, 30, 25), Forward(first, 88, 60)};
    const TPointF comet1 = Forward(first, CometSky(1).comet.x, CometSky(1).comet.y);
    const TPointF comet5 = Forward(c.last, CometSky(5).comet.x, CometSky(5).comet.y);
    std::vector<std::string> prompts;
    std::vector<bool> okBefore, okAfter;
    onStarCheck = [&] {
      const int work = BatchEngine().BatchWorkSlot;
      prompts.push_back(StarCheck.Prompt);
      EXPECT_FALSE(StarCheck.NoMoreChecksVisible);
      EXPECT_FALSE(StarCheck.SkipVisible);
      const bool second = work != Target();
      const bool cometPrompt = StarCheck.Prompt == CometPrompt();
      if (cometPrompt) {
        okBefore.push_back(BatchEngine().StarCheckOkAllowed());
        EXPECT_EQ(MarkCount(work), 0) << "the stars' marks give way to the comet's";
        MarkRect(work, 1, second ? comet5 : comet1, 6);
        okAfter.push_back(BatchEngine().StarCheckOkAllowed());
      } else if (!second) {
        for (int k = 1; k <= c.marks; ++k)
          MarkRect(work, k, stars1[k - 1]);
        if (c.cross) {
          TSlotMarks &m = SlotMarks[static_cast<size_t>(work)];
          m = TSlotMarks{};
          m.Point1X = static_cast<int>(stars1[0].X);
          m.Point1Y = static_cast<int>(stars1[0].Y);
          m.Point1Visible = true;
        }
      } else if (c.cross) {
        // The target shows its cross mark again; the copy on the image sits where the star
        // was on the first image, and the user moves it onto the star.
        const TSlotMarks &t = SlotMarks[static_cast<size_t>(Target())];
        EXPECT_TRUE(t.Point1Visible && !t.Shape1Visible);
        EXPECT_EQ(t.Point1X, 30);
        EXPECT_EQ(t.Point1Y, 25);
        TSlotMarks &m = SlotMarks[static_cast<size_t>(work)];
        const TPointF star = Forward(c.last, 30, 25);
        m.Point1X = static_cast<int>(std::lround(star.X));
        m.Point1Y = static_cast<int>(std::lround(star.Y));
        MarkersChanged = true;
      } else {
        // The stars were found again on the second image: confirmed as they stand.
        EXPECT_EQ(MarkCount(work), c.marks);
        const TSlotMarks &t = SlotMarks[static_cast<size_t>(Target())];
        EXPECT_EQ(t.Shape1.Right - t.Shape1.Left, 14) << "the target's rectangles as large as before";
      }
      PressStarCheckOk();
    };
    std::vector<std::string> offered;
    onChooseFile = [&](std::string &name) {
      offered.push_back(name);
      EXPECT_EQ(messages.back(), "Für die 2. Kometenposition bitte ein Bild nahe am Ende der Serie auswählen!");
      name = (dir.path / Frame(5)).string();
      return true;
    };
    Measure(c.marks, c.timestamp, {});
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(fs::path(offered[0]).filename(), Frame(1)) << "the current file is preselected";
    const std::string first_ = "Es wird jetzt die Liste für 2 Bilder durchlaufen, bitte den Anweisungen folgen!";
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], first_);
    const size_t checks = c.marks > 0 ? 4 : 2;
    ASSERT_EQ(prompts.size(), checks);
    EXPECT_EQ(prompts[checks / 2 - 1], CometPrompt());
    EXPECT_EQ(prompts.back(), CometPrompt());
    if (c.marks > 0) {
      EXPECT_EQ(prompts[2], CheckPrompt({false, false, false, c.marks}));
    }
    EXPECT_EQ(okBefore, (std::vector<bool>{false, false}));
    EXPECT_EQ(okAfter, (std::vector<bool>{true, true}));
    ASSERT_TRUE(DriftComputed);
    // The comet moved by Motion per frame and 3 minutes: the drift is the way back.
    const double tol = 0.1 / 4;
    EXPECT_NEAR(CometDrift.XPerImage, -Motion.X, tol);
    EXPECT_NEAR(CometDrift.YPerImage, -Motion.Y, tol);
    EXPECT_NEAR(CometDrift.XPerMinute, -Motion.X / 3, tol / 3);
    EXPECT_NEAR(CometDrift.YPerMinute, -Motion.Y / 3, tol / 3);
    const double shownX = c.timestamp ? CometDrift.XPerMinute : CometDrift.XPerImage;
    const double shownY = c.timestamp ? CometDrift.YPerMinute : CometDrift.YPerImage;
    EXPECT_EQ(BatchSteps[2].Values[0], FormatFixed(shownX, 8));
    EXPECT_EQ(BatchSteps[2].Values[1], FormatFixed(shownY, 8));
    EXPECT_EQ(batchDialogShown, 1);
    EXPECT_FALSE(DriftMeasureRun);
    EXPECT_TRUE(StarCheck.SkipVisible) << "the next run may skip files again";
    EXPECT_EQ(CountImages(), 0) << "both slots are freed";
    EXPECT_EQ(FilesIn(), (std::vector<fs::path>{Frame(1), Frame(5)})) << "a measurement writes nothing";
    fs::remove(dir.path / Frame(1));
    fs::remove(dir.path / Frame(5));
  }
}

TEST_F(DriftRunTest, CancelledDialogOrEqualNumbersLeaveTheDrift) {
  WriteFrame(Frame(1), CometSky(1), {0, 0, 0}, 0);
  WriteFrame("other001.fit", CometSky(5), {0, 0, 0}, 12);
  const TCometDrift before{1, 2, 3, 4};
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel);
    ResetAllSlots();
    messages.clear();
    batchDialogShown = 0;
    CometDrift = before;
    DriftComputed = false;
    onStarCheck = [&] {
      const int work = BatchEngine().BatchWorkSlot;
      const bool second = work != Target();
      if (StarCheck.Prompt == CometPrompt()) {
        const Star &comet = CometSky(second ? 5 : 1).comet;
        MarkRect(work, 1, {static_cast<float>(comet.x), static_cast<float>(comet.y)}, 6);
      } else if (!second) {
        MarkRect(work, 1, {30, 25});
      }
      PressStarCheckOk();
    };
    onChooseFile = [&](std::string &name) {
      name = (dir.path / "other001.fit").string(); // serial number 1 again
      return !cancel;
    };
    Measure(1, false, before);
    EXPECT_FALSE(DriftComputed);
    EXPECT_EQ(CometDrift.XPerImage, before.XPerImage);
    EXPECT_EQ(CometDrift.XPerMinute, before.XPerMinute);
    ASSERT_FALSE(messages.empty());
    if (cancel)
      EXPECT_EQ(messages.back(), "Für die 2. Kometenposition bitte ein Bild nahe am Ende der Serie auswählen!");
    else
      EXPECT_EQ(messages.back(), "Fehler, die Seriennummern der Bilder scheinen gleich zu sein!");
    EXPECT_EQ(batchDialogShown, 1);
    EXPECT_EQ(CountImages(), 0);
    EXPECT_TRUE(StarCheck.SkipVisible);
  }
  EXPECT_EQ(FilesIn(), (std::vector<fs::path>{Frame(1), "other001.fit"}));
}

// ---- Comet stacks ----

TEST_F(DriftRunTest, CometStacksKeepTheCometSharp) {
  // Irregular recording times: a stack by serial number would smear a comet that moves by
  // the minute, and a stack by time one that moves by the frame.
  const double minutes[5] = {0, 2, 5, 6, 9};
  const Pose poses[5] = {{0, 0, 0}, {1.3, -0.6, 0}, {-2.2, 1.7, 0}, {0.45, 2.35, 0}, {-1.1, -1.8, 0}};
  const TPointF motion{0.5f, -0.3f}; // per minute or per frame
  struct Case {
    const char *name;
    bool perMinute;
    bool measured; // the drift measured on frames 1 and 5 first, else typed
    double rmsTolerance;
  };
  const Case cases[] = {{"typed, by recording time", true, false, 0.005},
                        {"typed, by serial number", false, false, 0.005},
                        {"measured, by recording time", true, true, 0.005}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    messages.clear();
    for (const auto &e : fs::directory_iterator(dir.path))
      fs::remove(e.path());
    const auto unit = [&](int i) { return c.perMinute ? minutes[i] : i; };
    const auto sky = [&](int i) {
      Sky s{FieldStars};
      s.comet = {58 + motion.X * unit(i), 47 + motion.Y * unit(i), 2500, 2.5};
      return s;
    };
    for (int i = 0; i < 5; ++i)
      WriteFrame(Frame(i + 1), sky(i), poses[i], minutes[i]);
    if (c.measured) {
      onStarCheck = [&] {
        const int work = BatchEngine().BatchWorkSlot;
        const bool second = work != Target();
        if (StarCheck.Prompt == CometPrompt()) {
          const TPointF comet =
              Forward(poses[second ? 4 : 0], sky(second ? 4 : 0).comet.x, sky(second ? 4 : 0).comet.y);
          MarkRect(work, 1, comet, 6);
        } else if (!second) {
          MarkRect(work, 1, Forward(poses[0], 30, 25));
        }
        PressStarCheckOk();
      };
      onChooseFile = [&](std::string &name) {
        name = (dir.path / Frame(5)).string();
        return true;
      };
      Measure(1, c.perMinute, {});
      ASSERT_TRUE(DriftComputed);
    } else {
      SetList((dir.path / Frame(1)).string(), (dir.path / "drift.fit").string(), {{10, {}, false}});
      BatchSteps[2].Selection = 1;
      BatchDialogControls.TimestampChecked = c.perMinute;
      // As typed into the edits: the way back to the first frame's comet.
      BatchSteps[2].Values[0] = FormatFixed(-motion.X, 8);
      BatchSteps[2].Values[1] = FormatFixed(-motion.Y, 8);
    }
    // The stack: the batch dialog takes the drift from its edits.
    ASSERT_TRUE(ApplyRegistrationSettings(BatchStepCount).Message.empty());
    MarkFirstFileOnly({Forward(poses[0], 30, 25)});
    Start();
    Drive();
    EXPECT_TRUE(messages.size() == (c.measured ? 2u : 0u)) << messages.back();
    ASSERT_TRUE(IsUsedSlot(Target()));
    // Frame i registered on the stars and moved by the comet's offset: the comet sits where
    // the first frame has it, the stars trail.
    const auto truth = [&](int x, int y) {
      double v = 0;
      for (int i = 0; i < 5; ++i)
        v += SkyValue(sky(i), x + motion.X * unit(i), y + motion.Y * unit(i));
      return v;
    };
    const Plane &t = SlotImage[static_cast<size_t>(Target())].Planes[1];
    EXPECT_LT(RelativeRms(t, truth, 8), c.rmsTolerance);
    const auto sharpComet = [&](int x, int y) { return 5 * SkyValue(sky(0), x, y); };
    EXPECT_LT(RelativeRms(t, sharpComet, 52, 41, 64, 53), c.rmsTolerance) << "the comet as sharp as in one frame";
    // The recorded list keeps the reference points without the comet's offset.
    for (int i = 0; i < 5; ++i) {
      const TShiftRecord &r = ShiftRecords[static_cast<size_t>(i)];
      EXPECT_NEAR(r.ImageX1 - r.RefX1, poses[i].dx, 0.1) << i;
      EXPECT_NEAR(r.ImageY1 - r.RefY1, poses[i].dy, 0.1) << i;
    }
  }
}

// ---- Rotation, multipoint, planet, block correlation ----

const Pose Turned[5] = {{0, 0, 0}, {1.3, -0.6, 0.8}, {-2.2, 1.7, -1.1}, {0.45, 2.35, 1.5}, {-1.1, -1.8, -0.4}};

TEST_F(RegistrationRunsTest, TwoMarksFollowRotationInStacksAndResampledFrames) {
  const Sky sky{FieldStars};
  for (int i = 0; i < 5; ++i)
    WriteFrame(Frame(i + 1), sky, Turned[i]);
  const auto single = [&](int x, int y) { return SkyValue(sky, x, y); };
  // Step 10: the sum of the frames turned back onto the first.
  MarkFirstFileOnly({Forward(Turned[0], 30, 25), Forward(Turned[0], 88, 60)});
  SetList((dir.path / Frame(1)).string(), (dir.path / "turned.fit").string(), {{10, {}, false}});
  BatchSteps[2].Selection = 2;
  Start();
  Drive();
  EXPECT_TRUE(messages.empty()) << messages.front();
  ASSERT_TRUE(IsUsedSlot(Target()));
  EXPECT_LT(RelativeRms(
                SlotImage[static_cast<size_t>(Target())].Planes[1], [&](int x, int y) { return 5 * single(x, y); }, 8),
            0.005);
  FreeSlot(Target());
  ReadWrittenList();
  ASSERT_EQ(StackFileCount, 5);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const TShiftRecord &r = ShiftRecords[static_cast<size_t>(i)];
    const TPointF b1 = Forward(Turned[i], r.RefX1, r.RefY1), b2 = Forward(Turned[i], r.RefX2, r.RefY2);
    EXPECT_NEAR(r.ImageX1, b1.X, 0.1);
    EXPECT_NEAR(r.ImageY1, b1.Y, 0.1);
    EXPECT_NEAR(r.ImageX2, b2.X, 0.1);
    EXPECT_NEAR(r.ImageY2, b2.Y, 0.1);
  }
  // Step 14: each frame resampled onto the first one's geometry.
  ResetAllSlots();
  MarkFirstFileOnly({Forward(Turned[0], 30, 25), Forward(Turned[0], 88, 60)});
  SetList((dir.path / Frame(1)).string(), (dir.path / "r.fit").string(), {{14, {}, false}});
  BatchSteps[2].Selection = 2;
  Start();
  Drive();
  EXPECT_TRUE(messages.empty()) << messages.front();
  for (int i = 2; i <= 5; ++i) {
    const fs::path result = dir.path / ("r_000" + std::to_string(i) + ".fit");
    ASSERT_TRUE(LoadImageFile(41, result.string())) << result;
    EXPECT_LT(RelativeRms(SlotImage[41].Planes[1], single, 8), 0.005) << result;
    FreeSlot(41);
  }
}

// The points a two-mark run finds in later frames and the stack it makes, pinned bit for
// bit (recorded before the run's searches were spread over more threads) on 1, 2 and 8
// workers, with the vector kernels and with plain paths forced.
TEST_F(RegistrationRunsTest, TwoMarkPointsAndStackArePinned) {
  const Sky sky{FieldStars};
  for (int i = 0; i < 5; ++i)
    WriteFrame(Frame(i + 1), sky, Turned[i]);
  testing_support::ForEveryPath(
      [&] {
        ResetAllSlots();
        messages.clear();
        for (const auto &e : fs::directory_iterator(dir.path))
          if (e.path().extension() == ".qvl")
            fs::remove(e.path());
        MarkFirstFileOnly({Forward(Turned[0], 30, 25), Forward(Turned[0], 88, 60)});
        SetList((dir.path / Frame(1)).string(), (dir.path / "pinned.fit").string(), {{10, {}, false}});
        BatchSteps[2].Selection = 2;
        Start();
        Drive();
        EXPECT_TRUE(messages.empty()) << messages.front();
        if (!IsUsedSlot(Target()))
          return std::uint64_t{0};
        std::uint64_t h = testing_support::SlotPixelHash(Target());
        FreeSlot(Target());
        ReadWrittenList();
        EXPECT_EQ(StackFileCount, 5);
        for (const TShiftRecord &r : ShiftRecords)
          for (const float v : {r.RefX1, r.RefY1, r.RefX2, r.RefY2, r.ImageX1, r.ImageY1, r.ImageX2, r.ImageY2}) {
            std::uint32_t u = 0;
            std::memcpy(&u, &v, 4);
            h = (h ^ u) * 1099511628211ull;
          }
        return h;
      },
      {0x298088b3b4d65630ull});
}

// Frames moved by whole pixels, where the star and disc locators without profile fit are
// exact, and frames moved by fractions and turned, where they find whole pixels (multipoint)
// or a coarse sub-pixel edge term (planet discs).
const Pose Whole[5] = {{0, 0, 0}, {1, -2, 0}, {-3, 1, 0}, {2, 2, 0}, {-1, -1, 0}};

struct Accuracy {
  const char *name;
  const Pose *poses;
  double listTolerance, rmsTolerance;
};

// With "An Zieldatei anpassen" before "Zur Zieldatei addieren" the second step stacks each
// frame as the first resampled it: the same stack, the same list, one check.
TEST_F(RegistrationRunsTest, MultipointPairsTheMarkedStarsOfEveryFrame) {
  const Sky sky{FieldStars};
  for (const bool twoSteps : {false, true})
  for (const Accuracy &c : {Accuracy{"whole pixels", Whole, 0.1, 0.005}, Accuracy{"turned", Turned, 0.55, 0.03}}) {
    SCOPED_TRACE(std::string(c.name) + (twoSteps ? ", two registering steps" : ""));
    ResetAllSlots();
    starChecks = 0;
    for (int k = 0; k <= SlotLimit; ++k) {
      MultiShapePoints[static_cast<size_t>(k)].clear();
      MultiShapeFlags[static_cast<size_t>(k)].clear();
      MultiShapeLocated[static_cast<size_t>(k)].clear();
    }
    for (const auto &e : fs::directory_iterator(dir.path))
      fs::remove(e.path());
    for (int i = 0; i < 5; ++i)
      WriteFrame(Frame(i + 1), sky, c.poses[i]);
    onStarCheck = [this] {
      const int target = Target();
      TSlotMarks &m = SlotMarks[static_cast<size_t>(target)];
      // What the window keeps for each rectangle drawn: the rectangle, its centre, a flag,
      // not located yet.
      const auto add = [&](const Star &s) {
        const int x = static_cast<int>(s.x), y = static_cast<int>(s.y);
        m.Extra.push_back({x - 7, y - 7, x + 7, y + 7});
        MultiShapePoints[static_cast<size_t>(target)].push_back({static_cast<float>(x), static_cast<float>(y)});
        MultiShapeFlags[static_cast<size_t>(target)].push_back(1);
        MultiShapeLocated[static_cast<size_t>(target)].push_back(0);
      };
      add(FieldStars[0]);
      add(FieldStars[1]);
      EXPECT_FALSE(BatchEngine().StarCheckOkAllowed()) << "two marks are not enough";
      for (size_t k = 2; k < FieldStars.size(); ++k)
        add(FieldStars[k]);
      MarkersChanged = true;
      EXPECT_TRUE(BatchEngine().StarCheckOkAllowed());
      EXPECT_EQ(StarCheck.Prompt, "Markieren Sie mindestens 3 Sterne und klicken danach auf \"Ok, weiter\"!");
      ClickStarCheckNoMore(true);
      PressStarCheckOk();
    };
    if (twoSteps)
      SetList((dir.path / Frame(1)).string(), (dir.path / "multi.fit").string(), {{14, {}, false}, {10, {}, false}});
    else
      SetList((dir.path / Frame(1)).string(), (dir.path / "multi.fit").string(), {{10, {}, false}});
    for (int n = 2; n <= BatchStepCount; ++n)
      BatchSteps[static_cast<size_t>(n)].Selection = 3;
    Start();
    Drive();
    EXPECT_EQ(starChecks, 1);
    EXPECT_TRUE(messages.empty()) << messages.front();
    ASSERT_TRUE(IsUsedSlot(Target()));
    EXPECT_LT(RelativeRms(
                  SlotImage[static_cast<size_t>(Target())].Planes[1],
                  [&](int x, int y) { return 5 * SkyValue(sky, x, y); }, 8),
              c.rmsTolerance);
    FreeSlot(Target());
    ReadWrittenList();
    ASSERT_EQ(StackFileCount, 5);
    ASSERT_GE(ShiftPoints.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(ShiftPoints[static_cast<size_t>(i)].size(), FieldStars.size());
      for (const TShiftPoint &p : ShiftPoints[static_cast<size_t>(i)]) {
        const TPointF b = Forward(c.poses[i], p.RefX, p.RefY);
        EXPECT_NEAR(p.ImageX, b.X, c.listTolerance);
        EXPECT_NEAR(p.ImageY, b.Y, c.listTolerance);
      }
    }
  }
}

// The check stays on for every file. The third frame jumps farther than the rectangles reach,
// so the search finds no star in them; the user drags the image's rectangles onto the stars
// and confirms: the frame is registered from the corrected rectangles. Confirming without a
// change keeps what the search found.
TEST_F(RegistrationRunsTest, MultipointCheckMeasuresTheRectanglesTheUserCorrected) {
  const Sky sky{FieldStars};
  const Pose jump[5] = {{0, 0, 0}, {1, -2, 0}, {12, 9, 0}, {2, 2, 0}, {-1, -1, 0}};
  for (int k = 0; k <= SlotLimit; ++k) {
    MultiShapePoints[static_cast<size_t>(k)].clear();
    MultiShapeFlags[static_cast<size_t>(k)].clear();
    MultiShapeLocated[static_cast<size_t>(k)].clear();
  }
  for (int i = 0; i < 5; ++i)
    WriteFrame(Frame(i + 1), sky, jump[i]);
  std::vector<bool> rectanglesOnStars; // per later check, before the user's part
  onStarCheck = [&] {
    const int target = Target();
    const int work = BatchEngine().BatchWorkSlot;
    TSlotMarks &m = SlotMarks[static_cast<size_t>(work)];
    if (work == target) {
      for (const Star &s : FieldStars) {
        const int x = static_cast<int>(s.x), y = static_cast<int>(s.y);
        m.Extra.push_back({x - 7, y - 7, x + 7, y + 7});
        MultiShapePoints[static_cast<size_t>(target)].push_back({static_cast<float>(x), static_cast<float>(y)});
        MultiShapeFlags[static_cast<size_t>(target)].push_back(1);
        MultiShapeLocated[static_cast<size_t>(target)].push_back(0);
      }
      MarkersChanged = true;
      PressStarCheckOk(); // the check stays on
      return;
    }
    const Pose &pose = jump[BatchEngine().BatchFileCounter];
    ASSERT_EQ(m.Extra.size(), FieldStars.size());
    bool onStars = true;
    for (size_t k = 0; k < FieldStars.size(); ++k) {
      const TPointF star = Forward(pose, FieldStars[k].x, FieldStars[k].y);
      const TImageRect &r = m.Extra[k];
      onStars = onStars && star.X >= r.Left && star.X <= r.Right && star.Y >= r.Top && star.Y <= r.Bottom;
    }
    rectanglesOnStars.push_back(onStars);
    if (!onStars) {
      // The user drags each rectangle onto its star, as the image window stores it.
      for (size_t k = 0; k < FieldStars.size(); ++k) {
        const TPointF star = Forward(pose, FieldStars[k].x, FieldStars[k].y);
        const int x = static_cast<int>(std::lround(star.X)) + 1, y = static_cast<int>(std::lround(star.Y)) - 1;
        m.Extra[k] = {x - 7, y - 7, x + 7, y + 7};
      }
      MarkersChanged = true;
    }
    PressStarCheckOk();
  };
  SetList((dir.path / Frame(1)).string(), (dir.path / "corrected.fit").string(), {{10, {}, false}});
  BatchSteps[2].Selection = 3;
  Start();
  Drive();
  EXPECT_EQ(starChecks, 5);
  EXPECT_EQ(rectanglesOnStars, (std::vector<bool>{true, false, true, true}));
  EXPECT_TRUE(messages.empty()) << messages.front();
  ASSERT_TRUE(IsUsedSlot(Target()));
  EXPECT_LT(RelativeRms(
                SlotImage[static_cast<size_t>(Target())].Planes[1],
                [&](int x, int y) { return 5 * SkyValue(sky, x, y); }, 8, 8, W - 20, H - 16),
            0.005);
  FreeSlot(Target());
  ReadWrittenList();
  ASSERT_EQ(StackFileCount, 5);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ShiftPoints[static_cast<size_t>(i)].size(), FieldStars.size());
    for (const TShiftPoint &p : ShiftPoints[static_cast<size_t>(i)]) {
      const TPointF b = Forward(jump[i], p.RefX, p.RefY);
      EXPECT_NEAR(p.ImageX, b.X, 0.1);
      EXPECT_NEAR(p.ImageY, b.Y, 0.1);
    }
  }
}

TEST_F(RegistrationRunsTest, PlanetEdgesAndBlockCorrelationStackOnTheMarkedArea) {
  const Pose fractions[4] = {{0, 0, 0}, {1.4, -0.7, 0}, {-2.3, 1.6, 0}, {0.6, 2.2, 0}};
  struct Case {
    const char *name;
    bool planet;
    std::string prompt;
    const Pose *shifts;
    double listTolerance, rmsTolerance;
  };
  const std::string planet = "Markieren Sie den Planeten und klicken danach auf \"Ok, weiter\"!";
  const std::string area = "Markieren Sie einen Bereich und klicken danach auf \"Ok, weiter\"!";
  const Case cases[] = {{"planet edge, whole pixels", true, planet, Whole, 0.1, 0.005},
                        {"planet edge, fractions", true, planet, fractions, 0.3, 0.02},
                        {"cross-correlation", false, area, fractions, 0.1, 0.005}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    for (const auto &e : fs::directory_iterator(dir.path))
      fs::remove(e.path());
    Sky sky{FieldStars};
    if (c.planet) {
      sky.stars.clear();
      sky.discX = 60, sky.discY = 45, sky.discR = 20, sky.discLevel = 4000;
    }
    for (int i = 0; i < 4; ++i)
      WriteFrame(Frame(i + 1), sky, c.shifts[i]);
    std::string prompt;
    onStarCheck = [&] {
      prompt = StarCheck.Prompt;
      // The disc inside a wide rectangle, or the area around the brightest star.
      if (c.planet)
        MarkRect(Target(), 1, {60, 45}, 30);
      else
        MarkRect(Target(), 1, {30, 25}, 10);
      ClickStarCheckNoMore(true);
      PressStarCheckOk();
    };
    SetList((dir.path / Frame(1)).string(), (dir.path / "area.fit").string(), {{10, {}, false}});
    BatchDialogControls.RegistrationPage = c.planet ? TRegistrationPage::PlanetMoon : TRegistrationPage::NormalComet;
    BatchDialogControls.PlanetMethod = 0; // "Randerkennung"
    BatchSteps[2].Selection = 1;
    Start();
    if (!c.planet)
      ShiftMethodChoice = 1; // "Kreuzkorrelation"
    Drive();
    EXPECT_EQ(prompt, c.prompt);
    EXPECT_TRUE(messages.empty()) << messages.front();
    ASSERT_TRUE(IsUsedSlot(Target()));
    EXPECT_LT(RelativeRms(
                  SlotImage[static_cast<size_t>(Target())].Planes[1],
                  [&](int x, int y) { return 4 * SkyValue(sky, x, y); }, 8),
              c.rmsTolerance);
    FreeSlot(Target());
    ReadWrittenList();
    ASSERT_EQ(StackFileCount, 4);
    for (int i = 0; i < 4; ++i) {
      const TShiftRecord &r = ShiftRecords[static_cast<size_t>(i)];
      EXPECT_NEAR(r.ImageX1 - r.RefX1, c.shifts[i].dx, c.listTolerance) << i;
      EXPECT_NEAR(r.ImageY1 - r.RefY1, c.shifts[i].dy, c.listTolerance) << i;
    }
  }
}

// ---- Hits beside the marked stars, and a point that jumps ----

// Small dithers and turns: every star stays within a few pixels of its place in the frame
// before, inside the search rectangles.
const Pose Dithered[5] = {{0, 0, 0}, {0.6, -0.4, 0.3}, {-0.5, 0.7, -0.2}, {0.3, 0.5, 0.4}, {-0.7, -0.2, 0.1}};
const TPointF Marked[2] = {{30, 25}, {88, 60}};

TEST_F(RegistrationRunsTest, TwoMarksPassOverHitsBesideTheStarsAndLeaveOutAPointThatJumps) {
  struct Case {
    const char *name;
    bool hits;         // every later frame has cosmic rays beside both stars
    bool jump;         // frame 3 shows a bright object 5 px from the first star
    bool reports;      // the user asked to hear of problems ("Soll ich mich wieder melden": Ja)
    int stacked;       // files in the shift list
    int starChecks;    // the first file's, and the jump's when reported
    bool leftOutLine;  // the status says a file was left out
  };
  const Case cases[] = {
      {"hits 3-5 px beside both stars in every later frame", true, false, false, 5, 1, false},
      {"a jump, checks off: frame 3 left out", false, true, false, 4, 1, true},
      {"a jump, problems reported: frame 3 shown in the star check", false, true, true, 5, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    messages.clear();
    starChecks = 0;
    for (const auto &e : fs::directory_iterator(dir.path))
      fs::remove(e.path());
    for (int i = 0; i < 5; ++i) {
      Sky sky{FieldStars};
      std::vector<std::pair<TPointF, float>> hits;
      if (c.hits && i > 0) {
        // Cosmic rays 1.8 times the stars' peaks, 3 to 5 px from them, moving from frame to frame.
        const TPointF s1 = Forward(Dithered[i], Marked[0].X, Marked[0].Y);
        const TPointF s2 = Forward(Dithered[i], Marked[1].X, Marked[1].Y);
        const float dx = static_cast<float>(3 + i % 3), dy = static_cast<float>(i % 2 ? -2 : 1);
        hits.push_back({{s1.X + dx, s1.Y + dy}, 1.8f * 3000});
        hits.push_back({{s2.X - dy, s2.Y + dx}, 1.8f * 2000});
      }
      if (c.jump && i == 2)
        sky.comet = {Marked[0].X + 4, Marked[0].Y + 3, 6000, 2};
      WriteFrame(Frame(i + 1), sky, Dithered[i], -1, hits);
    }
    Hooks().messageQuestion = [&c](const std::string &text, DialogKind, DialogButtons) {
      return text.find("wieder melden") != std::string::npos && c.reports ? DialogAnswer::Yes : DialogAnswer::No;
    };
    int checkedFile = -1;
    onStarCheck = [this, &checkedFile] {
      const int work = BatchEngine().BatchWorkSlot;
      if (work == Target()) {
        for (int k = 0; k < 2; ++k)
          MarkRect(Target(), k + 1, Marked[k]);
        ClickStarCheckNoMore(true);
      } else {
        // The point that jumped is put onto its star with a cross mark.
        checkedFile = BatchEngine().BatchFileCounter + 1;
        const TPointF star = Forward(Dithered[2], Marked[0].X, Marked[0].Y);
        TSlotMarks &m = SlotMarks[static_cast<size_t>(work)];
        m.Shape1Visible = false;
        m.Point1X = static_cast<int>(std::lround(star.X));
        m.Point1Y = static_cast<int>(std::lround(star.Y));
        m.Point1Visible = true;
        MarkersChanged = true;
      }
      PressStarCheckOk();
    };
    SetList((dir.path / Frame(1)).string(), (dir.path / "sum.fit").string(), {{10, {}, false}});
    BatchSteps[2].Selection = 2;
    Start();
    Drive();
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(starChecks, c.starChecks);
    if (c.starChecks > 1) {
      EXPECT_EQ(checkedFile, 3);
    }
    EXPECT_EQ(BatchStatus.SpareLine.find("1 Bild ausgelassen") != std::string::npos, c.leftOutLine)
        << BatchStatus.SpareLine;
    ASSERT_TRUE(IsUsedSlot(Target()));
    if (!c.jump) {
      // The hits are in the stack; the stars are where they belong.
      EXPECT_EQ(BatchEngine().BatchFileCounter, 5);
    } else if (!c.reports) {
      // Four frames of the sky, the jumping one left out.
      EXPECT_EQ(BatchEngine().BatchFileCounter, 4);
      EXPECT_LT(RelativeRms(
                    SlotImage[static_cast<size_t>(Target())].Planes[1],
                    [&](int x, int y) { return 4 * SkyValue(Sky{FieldStars}, x, y); }, 8),
                0.005);
    }
    FreeSlot(Target());
    ReadWrittenList();
    ASSERT_EQ(StackFileCount, c.stacked);
    for (int k = 0; k < StackFileCount; ++k) {
      const TShiftRecord &r = ShiftRecords[static_cast<size_t>(k)];
      const std::string name = fs::path(StackFileList[static_cast<size_t>(k)]).filename().string();
      const int i = name[3] - '1';
      SCOPED_TRACE(name);
      if (c.jump && !c.reports) {
        EXPECT_NE(i, 2);
      }
      // The cross mark of the star check is a whole pixel; the searched points sub-pixel.
      const double tolerance = c.reports && i == 2 ? 0.75 : 0.1;
      const TPointF b1 = Forward(Dithered[i], r.RefX1, r.RefY1), b2 = Forward(Dithered[i], r.RefX2, r.RefY2);
      EXPECT_NEAR(r.ImageX1, b1.X, tolerance);
      EXPECT_NEAR(r.ImageY1, b1.Y, tolerance);
      EXPECT_NEAR(r.ImageX2, b2.X, tolerance);
      EXPECT_NEAR(r.ImageY2, b2.Y, tolerance);
    }
  }
}

// Multipoint with 3 and 4 marks: single-pixel hits brighter than the stars beside every marked
// star pass unnoticed, and a bright object beside one star, which the search takes for it,
// sends the frame to the star check or leaves it out.
TEST_F(RegistrationRunsTest, MultipointPassesOverHitsAndLeavesOutAPointThatJumps) {
  struct Case {
    const char *name;
    int marks;         // the first marks of FieldStars
    const Pose *poses; // turned or dithered frames
    bool hits;         // every later frame has cosmic rays 3-5 px beside each marked star
    int jumpStar;      // frame 3 shows a bright object 5 px from this marked star (-1: none)
    bool reports;      // the user asked to hear of problems; the checked frame is skipped
    int stacked;       // files in the shift list
    int starChecks;
    bool leftOutLine;
  };
  const Case cases[] = {
      {"3 marks, turned, hits beside every star", 3, Turned, true, -1, false, 5, 1, false},
      {"4 marks, dithered, hits beside every star", 4, Dithered, true, -1, false, 5, 1, false},
      {"3 marks, turned, a jump, checks off: frame 3 left out", 3, Turned, false, 0, false, 4, 1, true},
      {"4 marks, dithered, hits and a jump, checks off: frame 3 left out", 4, Dithered, true, 2, false, 4, 1, true},
      {"4 marks, turned, a jump, problems reported: frame 3 in the star check", 4, Turned, false, 1, true, 4, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    messages.clear();
    starChecks = 0;
    for (int k = 0; k <= SlotLimit; ++k) {
      MultiShapePoints[static_cast<size_t>(k)].clear();
      MultiShapeFlags[static_cast<size_t>(k)].clear();
      MultiShapeLocated[static_cast<size_t>(k)].clear();
    }
    for (const auto &e : fs::directory_iterator(dir.path))
      fs::remove(e.path());
    for (int i = 0; i < 5; ++i) {
      Sky sky{FieldStars};
      std::vector<std::pair<TPointF, float>> hits;
      for (int k = 0; c.hits && i > 0 && k < c.marks; ++k) {
        const Star &s = FieldStars[static_cast<size_t>(k)];
        const TPointF at = Forward(c.poses[i], s.x, s.y);
        const float dx = static_cast<float>(3 + (i + k) % 3), dy = static_cast<float>((i + k) % 2 ? -2 : 1);
        hits.push_back(
            {{k % 2 ? at.X - dy : at.X + dx, k % 2 ? at.Y + dx : at.Y + dy}, 1.8f * static_cast<float>(s.amplitude)});
      }
      if (c.jumpStar >= 0 && i == 2) {
        const Star &s = FieldStars[static_cast<size_t>(c.jumpStar)];
        sky.comet = {s.x + 4, s.y + 3, 2 * s.amplitude, 2};
      }
      WriteFrame(Frame(i + 1), sky, c.poses[i], -1, hits);
    }
    Hooks().messageQuestion = [&c](const std::string &text, DialogKind, DialogButtons) {
      return text.find("wieder melden") != std::string::npos && c.reports ? DialogAnswer::Yes : DialogAnswer::No;
    };
    int checkedFile = -1;
    onStarCheck = [&] {
      const int target = Target();
      const int work = BatchEngine().BatchWorkSlot;
      if (work == target) {
        TSlotMarks &m = SlotMarks[static_cast<size_t>(target)];
        for (int k = 0; k < c.marks; ++k) {
          const Star &s = FieldStars[static_cast<size_t>(k)];
          const int x = static_cast<int>(s.x), y = static_cast<int>(s.y);
          m.Extra.push_back({x - 7, y - 7, x + 7, y + 7});
          MultiShapePoints[static_cast<size_t>(target)].push_back({static_cast<float>(x), static_cast<float>(y)});
          MultiShapeFlags[static_cast<size_t>(target)].push_back(1);
          MultiShapeLocated[static_cast<size_t>(target)].push_back(0);
        }
        MarkersChanged = true;
        ClickStarCheckNoMore(true);
        PressStarCheckOk();
        return;
      }
      checkedFile = BatchEngine().BatchFileCounter + 1;
      PressStarCheckSkip();
    };
    SetList((dir.path / Frame(1)).string(), (dir.path / "multi.fit").string(), {{10, {}, false}});
    BatchSteps[2].Selection = 3;
    Start();
    Drive();
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(starChecks, c.starChecks);
    if (c.reports) {
      EXPECT_EQ(checkedFile, 3);
    }
    EXPECT_EQ(BatchStatus.SpareLine.find("1 Bild ausgelassen") != std::string::npos, c.leftOutLine)
        << BatchStatus.SpareLine;
    ASSERT_TRUE(IsUsedSlot(Target()));
    if (c.jumpStar >= 0 && !c.hits) {
      // Four frames of the sky, the jumping one left out; turned frames registered on whole
      // pixels from 3 or 4 stars stack less sharply.
      EXPECT_LT(RelativeRms(
                    SlotImage[static_cast<size_t>(Target())].Planes[1],
                    [&](int x, int y) { return 4 * SkyValue(Sky{FieldStars}, x, y); }, 8),
                c.poses == Turned ? 0.05 : 0.03);
    }
    FreeSlot(Target());
    ReadWrittenList();
    ASSERT_EQ(StackFileCount, c.stacked);
    ASSERT_GE(ShiftPoints.size(), static_cast<size_t>(c.stacked));
    for (int k = 0; k < StackFileCount; ++k) {
      const std::string name = fs::path(StackFileList[static_cast<size_t>(k)]).filename().string();
      const int i = name[3] - '1';
      SCOPED_TRACE(name);
      if (c.jumpStar >= 0) {
        EXPECT_NE(i, 2);
      }
      ASSERT_EQ(ShiftPoints[static_cast<size_t>(k)].size(), static_cast<size_t>(c.marks));
      // The multipoint locator finds whole pixels.
      for (const TShiftPoint &p : ShiftPoints[static_cast<size_t>(k)]) {
        const TPointF b = Forward(c.poses[i], p.RefX, p.RefY);
        EXPECT_NEAR(p.ImageX, b.X, 0.55);
        EXPECT_NEAR(p.ImageY, b.Y, 0.55);
      }
    }
  }
}

TEST(BatchRegistrationDistances, AgreeUnderTurnsAndShiftsButNotAfterAJump) {
  struct Case {
    const char *name;
    TPointF a1, a2, b1, b2;
    bool agree;
  };
  const Case cases[] = {
      {"shifted", {10, 10}, {510, 10}, {13, 8}, {513, 8}, true},
      {"turned by 2 degrees", {0, 0}, {1000, 0}, {0, 0}, {999.391f, 34.899f}, true},
      {"within 1.5 px plus 0.2 %", {0, 0}, {1000, 0}, {0, 0}, {1003.4f, 0}, true},
      {"a point 4 px along the line", {0, 0}, {100, 0}, {4, 0}, {100, 0}, false},
      {"a point 87 px away", {0, 0}, {1500, 900}, {87, 0}, {1500, 900}, false},
      {"not a number", {0, 0}, {100, 0}, {std::nanf(""), 0}, {100, 0}, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(DistancesAgree(c.a1, c.a2, c.b1, c.b2), c.agree) << c.name;
}

TEST(BatchRegistrationDistances, ThreeOrMorePointsLeaveOutOnlyAPointOffTheMajority) {
  // Reference points of a field 1000 px wide; the image is the field turned by 2 degrees
  // about (500, 400) and shifted, with single points moved.
  const std::vector<TPointF> ref = {{100, 100}, {900, 150}, {500, 700}, {200, 600}, {820, 640}};
  const double a = 2 * Pi / 180;
  const auto turned = [&](size_t n, std::vector<std::pair<size_t, TPointF>> moved) {
    std::vector<TPointF> out;
    for (size_t i = 0; i < n; ++i) {
      const double x = ref[i].X - 500.0, y = ref[i].Y - 400.0;
      out.push_back({static_cast<float>(500 + std::cos(a) * x - std::sin(a) * y + 13.4),
                     static_cast<float>(400 + std::sin(a) * x + std::cos(a) * y - 7.8)});
    }
    for (const auto &[i, d] : moved)
      out[i] = {out[i].X + d.X, out[i].Y + d.Y};
    return out;
  };
  const auto first = [&](size_t n) { return std::vector<TPointF>(ref.begin(), ref.begin() + static_cast<long>(n)); };
  struct Case {
    const char *name;
    size_t n;
    std::vector<std::pair<size_t, TPointF>> moved;
    bool agree;
  };
  const Case cases[] = {
      {"3 points, turned and shifted", 3, {}, true},
      {"5 points, turned and shifted", 5, {}, true},
      {"3 points, a faint star's centre 1 px off", 3, {{1, {0.7f, -0.7f}}}, true},
      {"4 points, two faint centres 1.2 px off", 4, {{0, {1.2f, 0}}, {3, {0, -1.2f}}}, true},
      {"3 points, one on a hit 4 px away", 3, {{2, {4, 0}}}, false},
      {"4 points, one on a hit 3 px away", 4, {{0, {0, 3}}}, false},
      {"5 points, one 87 px away", 5, {{4, {-87, 0}}}, false},
      {"5 points, two on hits", 5, {{1, {4, 0}}, {3, {0, -4}}}, false},
      {"4 points, one not a number", 4, {{1, {std::nanf(""), 0}}}, false},
      {"1 point", 1, {{0, {50, 50}}}, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(PointDistancesAgree(first(c.n), turned(c.n, c.moved)), c.agree) << c.name;
  EXPECT_FALSE(PointDistancesAgree(first(3), turned(4, {}))) << "lists of different lengths";
}

// ---- Every run starts from the start state ----

TEST_F(RegistrationRunsTest, AStrictCheckOrARotationOfOneRunDoesNotCarryIntoTheNext) {
  const Sky sky{FieldStars};
  for (int i = 0; i < 3; ++i)
    WriteFrame(Frame(i + 1), sky, Turned[i]);
  std::vector<std::string> asked;
  Hooks().messageQuestion = [&asked](const std::string &text, DialogKind, DialogButtons) {
    asked.push_back(text);
    return DialogAnswer::Yes; // report problems, and check strictly
  };
  const auto run = [&] {
    MarkFirstFileOnly({Marked[0], Marked[1]});
    SetList((dir.path / Frame(1)).string(), (dir.path / "sum.fit").string(), {{10, {}, false}});
    BatchSteps[2].Selection = 2;
    Start();
  };
  run();
  Drive();
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_TRUE(QualityCheckActive);
  ASSERT_EQ(QualityK, 1.9);
  ASSERT_FALSE(AskQualityReports);
  FreeSlot(Target());
  // What a multipoint run over a turning field leaves behind.
  ExpectedRotation = MatchRotation = {0.9994f, 0.0349f};
  StarLimitSum = 7;
  StarLimitCount = 3;
  ResidualVarianceSum = 2.5f;
  MatchResidualVariance = 0.4f;
  ResidualVarianceCount = 5;
  StarSearchRadius1 = 4;
  StarSearchRadius2 = 5;
  MarkTransform = {12.5, -3.0, 0.998, 0.035};

  SetList((dir.path / Frame(1)).string(), (dir.path / "sum.fit").string(), {{10, {}, false}});
  BatchSteps[2].Selection = 2;
  Prepare();
  EXPECT_FALSE(QualityCheckActive);
  EXPECT_TRUE(AskQualityReports);
  EXPECT_EQ(QualityK, 3.0);
  EXPECT_EQ(MarkTransform.A, 1.0);
  EXPECT_EQ(MarkTransform.B, 0.0);
  EXPECT_EQ(MarkTransform.OffsetX, 0.0);
  EXPECT_EQ(MarkTransform.OffsetY, 0.0);
  StartBatchRun();
  EXPECT_EQ(ExpectedRotation.C, 1.0f);
  EXPECT_EQ(ExpectedRotation.S, 0.0f);
  EXPECT_EQ(MatchRotation.C, 1.0f);
  EXPECT_EQ(MatchRotation.S, 0.0f);
  EXPECT_EQ(StarLimitSum, 0.0f);
  EXPECT_EQ(StarLimitCount, 0.0f);
  EXPECT_EQ(ResidualVarianceSum, 0.0f);
  EXPECT_EQ(ResidualVarianceCount, 0);
  EXPECT_EQ(StarSearchRadius1, 1);
  EXPECT_EQ(StarSearchRadius2, 1);
  // The second run asks again whether problems are to be reported.
  asked.clear();
  MarkFirstFileOnly({Marked[0], Marked[1]});
  Drive();
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(messages.empty()) << messages.front();
}

// ---- No free slot ----

TEST_F(RegistrationRunsTest, NoFreeSlotStopsTheRunWithoutWritingAnything) {
  const Sky sky{FieldStars};
  for (int i = 0; i < 3; ++i)
    WriteFrame(Frame(i + 1), sky, Turned[i]);
  const std::string tooMany = "Es sind zu viele Bilder geöffnet";
  // Other images fill every slot but the one the next file loads into: before the run, or
  // after the first file.
  struct Case {
    const char *name;
    int code;
    int fillAfterFiles;
  };
  const Case cases[] = {{"step 10, first file", 10, 0}, {"step 14, second file", 14, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    messages.clear();
    const auto fill = [] {
      const int spare = 1; // the file loads into the last free slot
      std::vector<int> freeSlots;
      for (int s = 1; s <= SlotLimit; ++s)
        if (!IsUsedSlot(s))
          freeSlots.push_back(s);
      for (size_t k = spare; k < freeSlots.size(); ++k)
        MakeImage(freeSlots[k], 2, 2, 1, [](int, int, int) { return 1.0f; });
    };
    if (c.fillAfterFiles == 0)
      fill();
    onStarCheck = [this] {
      MarkRect(Target(), 1, {30, 25});
      MarkRect(Target(), 2, {88, 60});
      ClickStarCheckNoMore(true);
      PressStarCheckOk();
    };
    bool filled = c.fillAfterFiles == 0;
    onPump = [&] {
      if (!filled && BatchEngine().BatchFileCounter >= c.fillAfterFiles && BatchCurrentStep == 1) {
        fill();
        filled = true;
      }
    };
    SetList((dir.path / Frame(1)).string(), (dir.path / "full.fit").string(), {{c.code, {}, false}});
    BatchSteps[2].Selection = 2;
    Start();
    Drive();
    onPump = nullptr;
    EXPECT_FALSE(BatchRunning);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), tooMany);
    EXPECT_EQ(BatchStatus.StatusLine, "Abbruch!");
    // Nothing of the stopped file and no target; a shift list names only finished files.
    for (const fs::path &f : FilesIn()) {
      EXPECT_NE(f, "full.fit");
      EXPECT_NE(f, "full_0002.fit");
      if (f.extension() == ".qvl") {
        ASSERT_TRUE(ReadShiftList((dir.path / f).string()).Loaded);
        ShiftListLoaded = false;
        EXPECT_EQ(StackFileCount, 1);
        EXPECT_EQ(fs::path(StackFileList[0]).filename(), Frame(1));
        fs::remove(dir.path / f);
      }
    }
    ResetAllSlots();
  }
}

} // namespace
