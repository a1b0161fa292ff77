// How a run goes on when a file meets a problem, on realistic frames (noise, hot pixels, a
// bright object that jumps beside a marked star): a file left out goes through no further
// step and is counted once, its line kept in the status window's report; results that
// cannot be written are named there and told once; a stopped run closes the images it
// opened that hold nothing but an input.
#include "batch/BatchRegistration.h"
#include "core/Language.h"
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
// Small dithers between the lights (the search windows are 15 px wide).
const TPointF Dither[5] = {{0, 0}, {1.4, -0.8}, {-1.7, 1.1}, {2.2, 1.6}, {-0.9, -2.1}};
// Hot pixels stand still on the sensor.
const int HotPixels[3][2] = {{100, 8}, {50, 44}, {8, 78}};

double SkyAt(double x, double y, const std::vector<Star> &stars) {
  double v = 120.0 + 0.15 * x + 0.1 * y;
  for (const Star &s : stars) {
    const double dx = x - s.x, dy = y - s.y;
    v += s.amplitude * std::exp(-(dx * dx + dy * dy) / (2 * s.sigma * s.sigma));
  }
  return v;
}

class EngineFlowTest : public RegistrationRunFixture {
protected:
  // Light i: the field shifted by its dither, noise of 4 counts, the hot pixels, and for a
  // jumping light a bright object 5 px from the first marked star.
  fs::path WriteLight(int i, bool jump = false) {
    std::vector<Star> stars;
    for (const Star &s : Field)
      stars.push_back({s.x + Dither[i].X, s.y + Dither[i].Y, s.amplitude, s.sigma});
    if (jump)
      stars.push_back({Marked[0].X + Dither[i].X + 4, Marked[0].Y + Dither[i].Y + 3, 6000, 1.8});
    std::mt19937 noise(1000u + static_cast<unsigned>(i));
    std::normal_distribution<double> n(0.0, 4.0);
    MakeImage(40, W, H, 1, [&](int x, int y, int) { return static_cast<float>(SkyAt(x, y, stars) + n(noise)); });
    for (const auto &p : HotPixels)
      SlotImage[40].Planes[1][static_cast<size_t>(p[1]) * W + static_cast<size_t>(p[0])] += 4000.0f;
    SlotUsed[40] = true;
    UpdateMinMax(40);
    const fs::path file = dir.path / ("light 0" + std::to_string(i + 1) + ".fit");
    EXPECT_TRUE(SaveFits(40, -32, file.string(), false, false)) << file;
    FreeSlot(40);
    return file;
  }

  static void MarkRect(int slot, int mark, TPointF at) {
    TSlotMarks &m = SlotMarks[static_cast<size_t>(slot)];
    const int x = static_cast<int>(std::lround(at.X)), y = static_cast<int>(std::lround(at.Y));
    (mark == 1 ? m.Shape1 : m.Shape2) = {x - 7, y - 7, x + 7, y + 7};
    (mark == 1 ? m.Shape1Visible : m.Shape2Visible) = true;
    MarkersChanged = true;
  }

  int Target() const { return BatchEngine().BatchTargetSlot; }

  // The registering steps: "An Zieldatei anpassen" before "Zur Zieldatei addieren" when
  // match is set, each with two marks.
  void SetRegistrationList(bool match) {
    std::vector<Step> steps;
    if (match)
      steps.push_back({14, {}, false});
    steps.push_back({10, {}, false});
    SetList((dir.path / "light 01.fit").string(), (dir.path / "summe.fit").string(), steps);
    for (int n = 2; n <= BatchStepCount; ++n)
      BatchSteps[static_cast<size_t>(n)].Selection = 2;
  }

  // A run whose user marks the reference's two stars, asks for no more checks and goes on.
  void RunUnchecked(bool match) {
    ResetAllSlots();
    messages.clear();
    onStarCheck = [this] {
      for (int k = 0; k < 2; ++k)
        MarkRect(Target(), k + 1, Marked[k]);
      ClickStarCheckNoMore(true);
      PressStarCheckOk();
    };
    SetRegistrationList(match);
    Start();
    Drive();
  }

  // The target holds the sum of four of the lights, registered onto the first.
  void ExpectFourLightsSummed() {
    ASSERT_TRUE(IsUsedSlot(Target()));
    const Plane &sum = SlotImage[static_cast<size_t>(Target())].Planes[1];
    for (const TPointF &m : Marked) {
      const size_t at = static_cast<size_t>(std::lround(m.Y)) * W + static_cast<size_t>(std::lround(m.X));
      EXPECT_NEAR(sum[at] / (4 * SkyAt(m.X, m.Y, Field)), 1.0, 0.06) << m.X;
    }
  }

  // The stack and the shift list a run left in the folder.
  void RemoveRunFiles() {
    for (const auto &e : fs::directory_iterator(dir.path))
      if (e.path().extension() == ".qvl" || e.path().filename().string().starts_with("summe"))
        fs::remove(e.path());
  }
};

// A light whose first marked star has a brighter neighbour is left out by the registration.
// With a second registering step it used to be searched again and counted twice ("2 Bilder
// ausgelassen" for one file); now it ends at the step that left it out.
TEST_F(EngineFlowTest, LeftOutLightGoesThroughNoFurtherStepAndCountsOnce) {
  for (int i = 0; i < 5; ++i)
    WriteLight(i, i == 2);
  Hooks().messageQuestion = [](const std::string &, DialogKind, DialogButtons) { return DialogAnswer::No; };
  for (const bool match : {false, true}) {
    SCOPED_TRACE(match ? "An Zieldatei anpassen, then Zur Zieldatei addieren" : "Zur Zieldatei addieren");
    RunUnchecked(match);
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
    EXPECT_EQ(BatchEngine().LeftOutFiles, 1);
    EXPECT_NE(BatchStatus.SpareLine.find("1 Bild ausgelassen"), std::string::npos) << BatchStatus.SpareLine;
    for (const std::string &line : BatchStatus.ReportLines)
      SCOPED_TRACE(line);
    // The left-out light's line, and the end line naming the lights stacked unmeasured: the
    // frame has six stars, too few to measure a registration by.
    ASSERT_EQ(BatchStatus.ReportLines.size(), 2u) << BatchStatus.ReportLines.back();
    EXPECT_NE(BatchStatus.ReportLines[0].find("light 03.fit"), std::string::npos) << BatchStatus.ReportLines[0];
    EXPECT_EQ(BatchStatus.ReportLines[1],
              UnmeasuredLightsText({(dir.path / "light 02.fit").string(), (dir.path / "light 04.fit").string(),
                                    (dir.path / "light 05.fit").string()}));
    EXPECT_EQ(BatchEngine().BatchFileCounter, 4);
    // The stack holds the four other lights, registered onto the first.
    ExpectFourLightsSummed();
    FreeSlot(Target());
    RemoveRunFiles();
  }
}

// "&Bild auslassen" in the check of the first registering step: the second step neither asks
// about the light nor stacks it. The lights the first step's check confirmed lie on the
// reference's grid when the second step comes: it takes their registration and asks no more.
TEST_F(EngineFlowTest, LightSkippedInTheFirstCheckIsNotAskedAboutAgain) {
  for (int i = 0; i < 5; ++i)
    WriteLight(i);
  std::vector<std::string> asked;
  onStarCheck = [this, &asked] {
    const int work = BatchEngine().BatchWorkSlot;
    if (work == Target()) {
      for (int k = 0; k < 2; ++k)
        MarkRect(Target(), k + 1, Marked[k]);
      PressStarCheckOk();
      return;
    }
    asked.push_back(fs::path(CurrentInputName).filename().string());
    if (CurrentInputName.ends_with("light 03.fit"))
      PressStarCheckSkip();
    else
      PressStarCheckOk();
  };
  SetRegistrationList(true);
  Start();
  Drive();
  EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "light 03.fit"), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "light 04.fit"), 1) << "the first step checks the others";
  EXPECT_EQ(BatchEngine().BatchFileCounter, 4);
  EXPECT_EQ(BatchEngine().LeftOutFiles, 0) << "the user's choice is no registration problem";
  EXPECT_TRUE(BatchStatus.ReportLines.empty());
}

// A light skipped in the check of a later registering step, after the first step recorded
// it, leaves the run's list too: "Sigma" stacks the list at the end, and nothing the run
// left out may be stacked. (A step between the two makes the second search again.)
TEST_F(EngineFlowTest, LightSkippedInALaterCheckLeavesTheRunsList) {
  for (int i = 0; i < 5; ++i)
    WriteLight(i);
  for (const int function : {0, 5}) {
    SCOPED_TRACE(function == 0 ? "Add" : "Sigma");
    ResetAllSlots();
    StackFileList.clear();
    ShiftRecords.clear();
    StackFunction = function;
    onStarCheck = [this] {
      if (BatchEngine().BatchWorkSlot == Target()) {
        for (int k = 0; k < 2; ++k)
          MarkRect(Target(), k + 1, Marked[k]);
        PressStarCheckOk();
      } else if (CurrentInputName.ends_with("light 03.fit") && BatchCurrentStep == BatchStepCount) {
        PressStarCheckSkip();
      } else {
        PressStarCheckOk();
      }
    };
    SetList((dir.path / "light 01.fit").string(), (dir.path / "summe.fit").string(),
            {{14, {}, false}, {4, {"0"}, false}, {10, {}, false}});
    for (int n = 2; n <= BatchStepCount; ++n)
      BatchSteps[static_cast<size_t>(n)].Selection = 2;
    Start();
    Drive();
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
    EXPECT_EQ(BatchEngine().BatchFileCounter, 4);
    ASSERT_EQ(StackFileCount, 4);
    for (int i = 0; i < StackFileCount; ++i)
      EXPECT_FALSE(StackFileList[static_cast<size_t>(i)].ends_with("light 03.fit")) << i;
    ASSERT_TRUE(IsUsedSlot(Target()));
    if (function == 0)
      ExpectFourLightsSummed(); // the first light once, though it goes on in a copy
    FreeSlot(Target());
    RemoveRunFiles();
  }
  StackFunction = 0;
}

// A run that stacks fewer than half of its lights says so in its end line; one that stacks
// half or more says only what it left out.
TEST_F(EngineFlowTest, AStackOfFewerThanHalfTheLightsIsSaidAtTheEnd) {
  EXPECT_EQ(FewStackedText(2, 5), "Nur 2 von 5 Bildern gestapelt.");
  EXPECT_EQ(FewStackedText(1, 3), "Nur 1 von 3 Bildern gestapelt.");
  EXPECT_EQ(FewStackedText(2, 4), "");
  EXPECT_EQ(FewStackedText(0, 0), "");
  struct Case {
    int jumping; // lights 5, 4, ... with a bright object beside the marked star
    const char *end;
  };
  const Case cases[] = {{3, "3 Bilder ausgelassen. Nur 2 von 5 Bildern gestapelt."}, {2, "2 Bilder ausgelassen."}};
  Hooks().messageQuestion = [](const std::string &, DialogKind, DialogButtons) { return DialogAnswer::No; };
  for (const Case &c : cases)
    for (const bool match : {false, true}) {
      SCOPED_TRACE(std::to_string(c.jumping) + (match ? " jumping, two steps" : " jumping, one step"));
      for (int i = 0; i < 5; ++i)
        WriteLight(i, i >= 5 - c.jumping);
      RunUnchecked(match);
      EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
      EXPECT_EQ(BatchEngine().LeftOutFiles, c.jumping);
      // The frame has six stars, too few to measure the registration by: the stacked lights
      // are named as unmeasured after the counts.
      std::vector<std::string> stacked;
      for (int i = 1; i < 5 - c.jumping; ++i)
        stacked.push_back((dir.path / ("light 0" + std::to_string(i + 1) + ".fit")).string());
      EXPECT_EQ(BatchStatus.SpareLine,
                std::string(c.end) + " " + UnmeasuredCountText(static_cast<int>(stacked.size())));
      ASSERT_FALSE(BatchStatus.ReportLines.empty());
      EXPECT_EQ(BatchStatus.ReportLines.back(), UnmeasuredLightsText(stacked));
      if (IsUsedSlot(Target()))
        FreeSlot(Target());
      RemoveRunFiles();
    }
}

// A calibration run whose results cannot be written: no box per file. The first failure asks
// once whether to go on; every failed file is named in the report; the count stays.
TEST_F(EngineFlowTest, UnwritableResultsAskOnceAndAreNamedInTheReport) {
  for (int i = 0; i < 4; ++i)
    WriteLight(i);
  MakeImage(40, W, H, 1, [](int x, int y, int) { return static_cast<float>(20 + (x + y) % 3); });
  SlotUsed[40] = true;
  UpdateMinMax(40);
  ASSERT_TRUE(SaveFits(40, -32, (dir.path / "dark.fit").string(), false, false));
  FreeSlot(40);
  testing_support::WriteBytes(dir.path / "blocked", "a file where the result folder should be");
  struct Case {
    const char *name;
    DialogAnswer answer;
    int failed;        // results not written
    const char *count; // the status window's count of them
  };
  const Case cases[] = {
      {"go on: every file tried", DialogAnswer::Yes, 4, "4 Dateien konnten nicht gespeichert werden."},
      {"stop: the run ends after the first", DialogAnswer::No, 1, "1 Datei konnte nicht gespeichert werden."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    std::vector<std::string> asked;
    Hooks().messageQuestion = [&](const std::string &text, DialogKind, DialogButtons) {
      asked.push_back(text);
      return c.answer;
    };
    Run((dir.path / "light 01.fit").string(), (dir.path / "blocked" / "cal.fit").string(),
        {{11, {(dir.path / "dark.fit").string()}, false}});
    EXPECT_TRUE(messages.empty()) << messages.front();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("cal_0001.fit"), std::string::npos) << asked[0];
    EXPECT_NE(asked[0].find("konnte nicht gespeichert werden"), std::string::npos) << asked[0];
    ASSERT_EQ(BatchStatus.ReportLines.size(), static_cast<size_t>(c.failed));
    for (int i = 0; i < c.failed; ++i)
      EXPECT_EQ(BatchStatus.ReportLines[static_cast<size_t>(i)],
                "Nicht gespeichert: " + (dir.path / "blocked" / ("cal_000" + std::to_string(i + 1) + ".fit")).string());
    EXPECT_EQ(BatchStatus.SpareLine, c.count);
    EXPECT_EQ(BatchEngine().BatchFileCounter, 0);
    EXPECT_EQ(CountImages(), 0);
  }
  // A run that writes some: the written results stay whole when the user stops after a failure.
  fs::remove(dir.path / "blocked");
  fs::create_directories(dir.path / "out" / "cal_0002.fit"); // a folder takes the second name
  Hooks().messageQuestion = [](const std::string &, DialogKind, DialogButtons) { return DialogAnswer::No; };
  answers = {DialogAnswer::Yes}; // overwrite: the folder stands where the file would go
  Run((dir.path / "light 01.fit").string(), (dir.path / "out" / "cal.fit").string(),
      {{11, {(dir.path / "dark.fit").string()}, false}});
  EXPECT_EQ(BatchStatus.StatusLine, "Abbruch!");
  EXPECT_TRUE(fs::is_regular_file(dir.path / "out" / "cal_0001.fit"));
  EXPECT_FALSE(fs::exists(dir.path / "out" / "cal_0003.fit"));
  EXPECT_NEAR(ValueOf(dir.path / "out" / "cal_0001.fit", 28, 22), SkyAt(28, 22, Field) - 20 - (28 + 22) % 3, 20);
  EXPECT_EQ(BatchStatus.ReportLines.size(), 1u);
}

// A stopped run leaves no image behind that holds only an input: the reference and the work
// image of a run stopped in its first check; a target that holds a stack of several lights
// stays.
TEST_F(EngineFlowTest, StoppedRunClosesTheImagesOfItsInputs) {
  for (int i = 0; i < 5; ++i)
    WriteLight(i);
  for (const bool match : {false, true}) {
    SCOPED_TRACE(match ? "with An Zieldatei anpassen" : "Zur Zieldatei addieren");
    ResetAllSlots();
    onStarCheck = [] { PressStarCheckAbort(); };
    SetRegistrationList(match);
    Start();
    Drive();
    EXPECT_EQ(BatchStatus.StatusLine, "Abbruch!");
    EXPECT_EQ(CountImages(), 0);
    for (const auto &e : fs::directory_iterator(dir.path))
      if (e.path().extension() == ".qvl")
        fs::remove(e.path());
  }
  // Stopped in the check of the fourth light: the stack of three stays.
  ResetAllSlots();
  onStarCheck = [this] {
    if (BatchEngine().BatchWorkSlot == Target()) {
      for (int k = 0; k < 2; ++k)
        MarkRect(Target(), k + 1, Marked[k]);
      PressStarCheckOk();
    } else if (CurrentInputName.ends_with("light 04.fit")) {
      PressStarCheckAbort();
    } else {
      PressStarCheckOk();
    }
  };
  SetRegistrationList(false);
  Start();
  Drive();
  EXPECT_EQ(BatchStatus.StatusLine, "Abbruch!");
  EXPECT_EQ(CountImages(), 1);
  ASSERT_TRUE(IsUsedSlot(Target()));
  const size_t at = static_cast<size_t>(Marked[1].Y) * W + static_cast<size_t>(Marked[1].X);
  EXPECT_NEAR(SlotImage[static_cast<size_t>(Target())].Planes[1][at] / (3 * SkyAt(Marked[1].X, Marked[1].Y, Field)),
              1.0, 0.06);
}

} // namespace

namespace {

// A run over the shift list another run wrote ("VListe"), with both registering steps: the
// lights are registered from the list, no star check waits for marks on an image without a
// window, and each light goes into the stack once.
TEST_F(EngineFlowTest, ShiftListRunWithBothStepsStacksEveryLightOnce) {
  for (int i = 0; i < 5; ++i)
    WriteLight(i);
  onStarCheck = [this] {
    for (int k = 0; k < 2; ++k)
      MarkRect(Target(), k + 1, Marked[k]);
    ClickStarCheckNoMore(true);
    PressStarCheckOk();
  };
  SetRegistrationList(true);
  Start();
  Drive();
  ASSERT_EQ(BatchEngine().BatchFileCounter, 5) << (BatchStatus.ReportLines.empty() ? "" : BatchStatus.ReportLines[0]);
  FreeSlot(Target());
  fs::path list;
  for (const auto &e : fs::directory_iterator(dir.path))
    if (e.path().extension() == ".qvl")
      list = e.path();
  ASSERT_FALSE(list.empty());
  ASSERT_TRUE(ReadShiftList(list.string()).Loaded);
  ASSERT_TRUE(ShiftListLoaded);
  EXPECT_EQ(StackFileCount, 5) << "one entry per light";
  starChecks = 0;
  onStarCheck = [] { PressStarCheckAbort(); };
  SetRegistrationList(true);
  Start();
  Drive();
  EXPECT_EQ(starChecks, 0);
  EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
  EXPECT_EQ(BatchEngine().BatchFileCounter, 5);
  ASSERT_TRUE(IsUsedSlot(Target()));
  const Plane &sum = SlotImage[static_cast<size_t>(Target())].Planes[1];
  for (const Star &s : Field) {
    const size_t at = static_cast<size_t>(s.y) * W + static_cast<size_t>(s.x);
    EXPECT_NEAR(sum[at] / (5 * SkyAt(s.x, s.y, Field)), 1.0, 0.05) << s.x << ", " << s.y;
  }
  ShiftListLoaded = false;
}

// "Keine Kontrolle mehr" holds for the run in which it was ticked: the next run asks for the
// reference marks again, checks every later light while the box stays unticked, and asks
// the two questions about reports again when it is ticked anew.
TEST_F(EngineFlowTest, NoMoreChecksHoldsOnlyForItsRun) {
  for (int i = 0; i < 5; ++i)
    WriteLight(i);
  int reportQuestions = 0;
  Hooks().messageQuestion = [&](const std::string &text, DialogKind, DialogButtons) {
    if (text.find("wieder melden") != std::string::npos)
      ++reportQuestions;
    return DialogAnswer::No;
  };
  struct Run {
    const char *name;
    bool tick;            // the box is ticked in the check of the second light
    int checks;           // star checks the run shows
    int referenceChecks;  // of them asking for the reference marks
    int questions;        // "Soll ich mich wieder melden ...?"
  };
  const Run runs[] = {{"first run, ticked", true, 2, 1, 1},
                      {"second run, not ticked", false, 5, 1, 0},
                      {"third run, ticked again", true, 2, 1, 1}};
  for (const Run &run : runs) {
    SCOPED_TRACE(run.name);
    ResetAllSlots();
    starChecks = 0;
    reportQuestions = 0;
    int referenceChecks = 0;
    onStarCheck = [&, tick = run.tick] {
      EXPECT_FALSE(StarCheck.NoMoreChecks) << "the box shows unticked at each check of a run that has not ticked it";
      if (BatchEngine().ReferencePending) {
        ++referenceChecks;
        for (int k = 0; k < 2; ++k)
          MarkRect(Target(), k + 1, Marked[k]);
      } else if (tick) {
        ClickStarCheckNoMore(true);
      }
      PressStarCheckOk();
    };
    SetRegistrationList(false);
    Start();
    Drive();
    EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
    EXPECT_EQ(BatchEngine().BatchFileCounter, 5);
    EXPECT_EQ(starChecks, run.checks);
    EXPECT_EQ(referenceChecks, run.referenceChecks);
    EXPECT_EQ(reportQuestions, run.questions);
    for (const auto &e : fs::directory_iterator(dir.path))
      if (e.path().extension() == ".qvl" || e.path().filename() == "summe.fit")
        fs::remove(e.path());
  }
  // What the start of a run resets, whatever the run before left: the box unticked (also
  // when the first light comes from a shift list and asks for no marks), the reports asked
  // about again, "&Bild auslassen" shown (a drift measurement stopped early hid it).
  ClickStarCheckNoMore(true);
  StarCheck.SkipVisible = false;
  QualityCheckActive = true;
  AskQualityReports = false;
  CheckThisFile = false;
  SetRegistrationList(false);
  Prepare();
  EXPECT_FALSE(StarCheck.NoMoreChecks);
  EXPECT_TRUE(StarCheck.SkipVisible);
  EXPECT_FALSE(QualityCheckActive);
  EXPECT_TRUE(AskQualityReports);
  EXPECT_TRUE(CheckThisFile);
}

} // namespace
