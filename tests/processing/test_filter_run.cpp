/*
 * Drives the filter dialog's run frame without a real window, with lambdas in place of the shell
 * hooks and view callbacks to record redraws, messages and the busy lock. A test registers filter
 * bodies under a function number and starts that function, which sets up a work image beside the
 * source in slot 1; it then calls the click handlers as a user would press the buttons. Reentrant
 * clicks are played by storing a lambda in onPump, which runs when the computing body next pumps
 * events. Slots, stop flags, the filter table and the run frame are global state, so they are
 * reset both before and after a test.
 */
#include "processing/FilterRun.h"

#include "core/ColourModels.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "processing/FilterTable.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quenlith {
namespace {

using testing_support::MakeImage;

// A source image in slot 1 with a window, the dialog's run frame with recording views, and
// a pump that runs whatever the test schedules "during" a computation.
class FilterRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The resets must come before MakeImage below, or they would wipe the source image again.
    ResetAllSlots();
    ResetFunktionDefTable();
    ClearFilterBodies();
    FilterRun().Reset();
    AbortRequested = StopRequested = false;
    OperationFinished = true;
    // A value encodes its place: x = 3, y = 2 gives 23 plus 100 times p. With x below 10, no two
    // pixels of a plane are equal, so a shifted or swapped coordinate shows up in a comparison.
    MakeImage(1, 8, 6, 3, [](int x, int y, int p) { return static_cast<float>(x + 10 * y + 100 * p); });
    SlotHasWindow[1] = true;
    CreateBasicHeader(1);
    Hooks().activeWindowSlot = [] { return 1; };
    Hooks().showImageWindow = [](int slot) { SlotHasWindow[static_cast<size_t>(slot)] = true; };
    Hooks().redrawImage = [this](int slot) { redraws.push_back(slot); };
    Hooks().closeSlotWindow = [](int slot) {
      ReleaseSlot(slot);
      return true;
    };
    // Answers at once, so a message can never block a test; the text is kept for counting.
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    Hooks().processPendingEvents = [this] {
      if (onPump) {
        // One-shot: the callback is taken out and cleared before it runs, because it may start a
        // body that pumps again or store a successor. Without that it would call itself without
        // end. The explicit nullptr is needed because a moved-from std::function has an
        // unspecified state.
        auto f = std::move(onPump);
        onPump = nullptr;
        f();
      }
    };
    View().copyMarkers = [](int src, int dst) {
      SlotMarks[static_cast<size_t>(dst)] = SlotMarks[static_cast<size_t>(src)];
    };
    View().setBusyLock = [this](bool on) { busy = on; };
  }
  void TearDown() override {
    FilterRun().Reset();
    ClearFilterBodies();
    // The hook lambdas capture this fixture, so they must be gone before it is destroyed.
    ResetShellHooks();
    ResetAllSlots();
    ResetFunktionDefTable();
    AbortRequested = StopRequested = false;
    OperationFinished = true;
  }
  static TFilterRunView &View() { return FilterRun().View; }

  // A body that adds 1 to every worked-on pixel of the region, pumping after every band.
  static void AddOne(TFilterContext &ctx) {
    // A band covers the rows from first up to but not including end, whereas Region.Right is
    // inclusive; hence < for y and <= for x. The plane pointer is fetched anew for each band, so
    // none is held across a pump in which the slot could be freed.
    ctx.ForEachPlaneRows([&ctx](int p, int first, int end) {
      float *d = SlotImage[static_cast<size_t>(ctx.WorkSlot)].Planes[static_cast<size_t>(p)].data();
      const int w = SlotImage[static_cast<size_t>(ctx.WorkSlot)].Width;
      for (int y = first; y < end; ++y)
        for (int x = ctx.Region.Left; x <= ctx.Region.Right; ++x)
          d[y * w + x] += 1.0f;
    });
  }
  // A body that pumps until the run stops it (or 1000 rounds).
  static void PumpUntilStopped(TFilterContext &ctx) {
    // The bound turns a stop that never arrives into a failed expectation instead of a hanging
    // test. StillCurrent is asked after the pump, because the stop click happens inside it.
    for (int i = 0; i < 1000; ++i) {
      ProcessPendingEvents();
      if (!ctx.StillCurrent())
        return;
    }
  }
  // Joins the text of the HISTORY cards in header order. The bar after each card keeps a search
  // from matching across two cards.
  std::string History(int slot) const {
    std::string all;
    for (const auto &card : SlotHeader[static_cast<size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0)
        all += card.substr(8) + "|";
    return all;
  }

  // Slots passed to the redraw hook, in call order.
  std::vector<int> redraws;
  std::vector<std::string> messages;
  // Must be set before the call that pumps; empty again once it has run.
  std::function<void()> onPump;
  // The last state the run frame passed to setBusyLock.
  bool busy = false;
};

TEST_F(FilterRunTest, OkWritesTheHistoryOfFunction3WithTheSelection) {
  RegisterFilterBody(3, {nullptr, AddOne});
  SlotMarks[1].Shape1Visible = true;
  // The order is left, top, right, bottom, as the history text [X1: 2, X2: 5, Y1: 1, Y2: 3] below
  // confirms.
  SlotMarks[1].Shape1 = {2, 1, 5, 3};
  ASSERT_TRUE(FilterRun().StartFilterFunction(3, "&Gauss schärfen"));
  const int work = FilterRun().WorkSlot;
  // Slot 1 holds the source and all others are empty, so the first free slot is 2.
  EXPECT_EQ(work, 2);
  EXPECT_TRUE(busy);
  EXPECT_TRUE(FilterRun().Buttons.ComputeVisible);
  EXPECT_FALSE(FilterRun().Buttons.OkEnabled);
  FilterRun().ComputeClick();
  EXPECT_TRUE(FilterRun().Computed);
  EXPECT_TRUE(FilterRun().Buttons.OkEnabled);
  EXPECT_EQ(FilterRun().Buttons.ComputeText, "Berechnen");
  // Inside the selection the pixels changed, outside not.
  EXPECT_EQ(GetPixelValue(work, 1, 2, 1), GetPixelValue(1, 1, 2, 1) + 1);
  // The pixel at (1, 1) lies one column left of the selection and (5, 4) one row below it, while
  // (2, 1) is its corner. An edge that is off by one would therefore be noticed.
  EXPECT_EQ(GetPixelValue(work, 1, 1, 1), GetPixelValue(1, 1, 1, 1));
  EXPECT_EQ(GetPixelValue(work, 3, 5, 4), GetPixelValue(1, 3, 5, 4));
  FilterRun().OkClick();
  EXPECT_FALSE(FilterRun().Visible);
  EXPECT_FALSE(busy);
  EXPECT_TRUE(IsUsedSlot(work)) << "Ok keeps the work image";
  const std::string h = History(work);
  // The search texts stop short of the umlauts, so the test does not depend on how the header card
  // encodes them.
  EXPECT_NE(h.find("Gauss sch"), std::string::npos) << h;
  EXPECT_NE(h.find("Radius 1.00, Schwelle 0.00"), std::string::npos) << h;
  EXPECT_NE(h.find("rke 50"), std::string::npos) << h;
  EXPECT_NE(h.find("[X1: 2, X2: 5, Y1: 1, Y2: 3]."), std::string::npos) << h;
  EXPECT_TRUE(SlotHistoryBreak[static_cast<size_t>(work)]);
  // Ok also gives up the global slot pair, although the work image itself stays.
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
}

TEST_F(FilterRunTest, InterruptedComputationKeepsTheImageWithoutHistory) {
  RegisterFilterBody(3, {nullptr, PumpUntilStopped});
  ASSERT_TRUE(FilterRun().StartFilterFunction(3, "&Gauss schärfen"));
  const int work = FilterRun().WorkSlot;
  const std::string before = History(work);
  // A value other than -1, so that the -1 expected below proves the interruption discarded the
  // cached radius.
  FilterRun().CachedRadius = 1.0f;
  onPump = [] {
    EXPECT_EQ(FilterRun().Buttons.ComputeText, "Unterbrechen");
    EXPECT_FALSE(FilterRun().Buttons.OkEnabled);
    // The same handler serves both captions of the button: during a computation this nested click
    // is a stop request, not a second start.
    FilterRun().ComputeClick();
  };
  // Returns after the pumped click has stopped the body, so the expectations below see the
  // finished state.
  FilterRun().ComputeClick();
  EXPECT_TRUE(AbortRequested);
  EXPECT_FALSE(FilterRun().Computed);
  EXPECT_EQ(FilterRun().CachedRadius, -1.0f);
  EXPECT_TRUE(FilterRun().Buttons.ComputeEnabled);
  // Ok is still accepted after an interruption: it keeps the image but must not add a history,
  // since no complete result stands behind it.
  FilterRun().OkClick();
  EXPECT_TRUE(IsUsedSlot(work));
  EXPECT_EQ(History(work), before);
}

// "&Unterbrechen" of a recomputation with new settings: when the stopped run wrote nothing,
// the work image still is the last finished result, and "&Ok" keeps it with the history of
// the settings that made it (not of the sliders as they stand now); when it wrote part of
// the image, "&Ok" keeps that image without a history.
TEST_F(FilterRunTest, InterruptedRecomputationLeavesTheHistoryOfTheImageShown) {
  struct Case {
    const char *name;
    bool writesBeforeStopping;
    // The value of FilterRun().Computed expected after the stopped second run.
    bool computed;
  };
  constexpr Case cases[] = {{"the stopped run wrote nothing", false, true},
                            {"the stopped run wrote part of the image", true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool stop = false;
    // The body reads stop by reference each time it runs, so one registration serves both runs:
    // the first finishes normally, the second waits to be interrupted, with or without having
    // written before.
    RegisterFilterBody(3, {nullptr, [&](TFilterContext &ctx) {
                             if (!stop || c.writesBeforeStopping)
                               AddOne(ctx);
                             if (stop)
                               PumpUntilStopped(ctx);
                           }});
    // The two ends of the radius slider give clearly different texts: position 0 is 0.5, shown as
    // 0.50, and position 1 is 0.5 + 9.5 = 10, shown as 10.0.
    FunktionDefTable[3].Trackbars[0].Position = 0.0f;
    ASSERT_TRUE(FilterRun().StartFilterFunction(3, "&Gauss schärfen"));
    const int work = FilterRun().WorkSlot;
    const std::string firstRadius = "Radius " + GetTrackbarValueText(3, 1);
    FilterRun().ComputeClick();
    ASSERT_TRUE(FilterRun().Computed);
    // Sampled after the finished run, to tell later whether the stopped run touched the image.
    const float finished = GetPixelValue(work, 1, 3, 3);
    // New settings, computed and stopped.
    FunktionDefTable[3].Trackbars[0].Position = 1.0f;
    const std::string secondRadius = "Radius " + GetTrackbarValueText(3, 1);
    ASSERT_NE(firstRadius, secondRadius);
    stop = true;
    onPump = [] { FilterRun().ComputeClick(); };
    FilterRun().ComputeClick();
    EXPECT_TRUE(AbortRequested);
    EXPECT_EQ(FilterRun().Computed, c.computed);
    // Compares two truth values: the pixel must be unchanged exactly when the stopped run wrote
    // nothing.
    EXPECT_EQ(GetPixelValue(work, 1, 3, 3) == finished, !c.writesBeforeStopping);
    EXPECT_TRUE(FilterRun().Buttons.OkEnabled);
    const std::string before = History(work);
    FilterRun().OkClick();
    ASSERT_TRUE(IsUsedSlot(work));
    // Ok appends to the header, so cutting off the earlier text leaves just what this Ok wrote.
    const std::string added = History(work).substr(before.size());
    if (c.computed) {
      EXPECT_NE(added.find(firstRadius), std::string::npos) << added;
    } else {
      EXPECT_EQ(added, "");
    }
    // The settings of the stopped run must not appear in either case, because no finished image
    // was made with them.
    EXPECT_EQ(added.find(secondRadius), std::string::npos) << added;
    // SetUp does not run between cases, so the stop flag and the images are put back by hand.
    // Clearing the slots also removes the work image of this case.
    AbortRequested = false;
    ResetAllSlots();
    MakeImage(1, 8, 6, 3, [](int x, int y, int p) { return static_cast<float>(x + 10 * y + 100 * p); });
    SlotHasWindow[1] = true;
    CreateBasicHeader(1);
  }
}

TEST_F(FilterRunTest, NewerTimerTickStopsAnOlderPreviewsDrawing) {
  int bodies = 0;
  bool outerStopped = false;
  // The first member of the pair is the preview body, the second the one behind "Berechnen".
  // Starting the function already runs the preview: body 1 pumps, the pumped tick runs body 2 to
  // its end, and body 1 then finds itself outdated and returns. That makes two bodies but a single
  // redraw.
  RegisterFilterBody(13, {[&](TFilterContext &ctx) {
                            if (++bodies == 1) {
                              onPump = [] { FilterRun().TimerTick(); };
                              PumpUntilStopped(ctx);
                              outerStopped = !ctx.StillCurrent();
                            }
                          },
                          nullptr});
  ASSERT_TRUE(FilterRun().StartFilterFunction(13, "&Halbbilder ausrichten manuell"));
  EXPECT_EQ(bodies, 2);
  EXPECT_TRUE(outerStopped);
  EXPECT_EQ(redraws.size(), 1u) << "only the newer preview draws";
}

TEST_F(FilterRunTest, Function12WorksInYuvAndReturnsBothImagesToRgb) {
  RegisterFilterBody(12, {nullptr, AddOne});
  // Starts once from RGB (0) and once from YUV (1). Function 12 computes in YUV either way, and Ok
  // restores the model the source had at the start, so a YUV source stays YUV.
  for (int model : {0, 1}) {
    SCOPED_TRACE(model);
    if (model == 1)
      RgbToYuv(1);
    ASSERT_TRUE(FilterRun().StartFilterFunction(12, "F&arbrauschen filtern"));
    const int work = FilterRun().WorkSlot;
    EXPECT_EQ(SlotImage[1].ColorModel, 1);
    EXPECT_EQ(SlotImage[static_cast<size_t>(work)].ColorModel, 1);
    FilterRun().ComputeClick();
    FilterRun().OkClick();
    EXPECT_EQ(SlotImage[1].ColorModel, model);
    EXPECT_EQ(SlotImage[static_cast<size_t>(work)].ColorModel, model);
    // Ok kept the work image; freeing it gives the next round the same starting point.
    FreeSlot(work);
  }
}

TEST_F(FilterRunTest, SourceAndWorkImageFollowEachOthersColourSpaceAndLayers) {
  RegisterFilterBody(5, {nullptr, PumpUntilStopped});
  ASSERT_TRUE(FilterRun().StartFilterFunction(5, "&Gauss glätten"));
  if (!FilterRun().Visible)
    FilterRun().FormShow();
  const int work = FilterRun().WorkSlot;
  // Slot 7 is clear of the source and work slots, so its release below can be told apart from
  // theirs.
  MakeImage(7, 8, 6, 1, [](int, int, int) { return 1.0f; });
  FilterHelperSlot = 7;
  HelperSlotValid = true;

  // The work image turned to YUV through the tool bar: the source follows, and the blurred
  // copy made from the source in RGB is dropped.
  RgbToYuv(work);
  DisplaySettings[static_cast<size_t>(work)].LayerSet = 2;
  // Switched off first, so that finding it on afterwards proves the colour change enabled it.
  FilterRun().Buttons.ComputeEnabled = false;
  FilterRun().ColourSpaceChanged(work, 1);
  EXPECT_EQ(SlotImage[1].ColorModel, 1);
  EXPECT_EQ(DisplaySettings[1].LayerSet, 2);
  EXPECT_TRUE(FilterRun().Buttons.ComputeEnabled);
  EXPECT_EQ(FilterHelperSlot, -1);
  EXPECT_FALSE(IsUsedSlot(7));

  // The source back to RGB with other layers: the work image follows.
  YuvToRgb(1);
  DisplaySettings[1].LayerSet = 3;
  FilterRun().ColourSpaceChanged(1, 2);
  EXPECT_EQ(SlotImage[static_cast<size_t>(work)].ColorModel, 0);
  EXPECT_EQ(DisplaySettings[static_cast<size_t>(work)].LayerSet, 3);

  // Mode 0 (buttons only brought up to date) leaves "Berechnen" alone; a hidden dialog
  // leaves the images alone.
  FilterRun().Buttons.ComputeEnabled = false;
  FilterRun().ColourSpaceChanged(1, 0);
  EXPECT_FALSE(FilterRun().Buttons.ComputeEnabled);
  FilterRun().CancelClick();
  ASSERT_FALSE(FilterRun().Visible);
  // Cancel has closed the work image, so a new pair is built by hand and named in the global
  // slots. Only the hidden dialog can then be the reason why slot 3 stays RGB.
  MakeImage(2, 4, 4, 3, [](int, int, int) { return 5.0f; });
  MakeImage(3, 4, 4, 3, [](int, int, int) { return 5.0f; });
  SourceSlot = 2;
  ResultSlot = 3;
  RgbToYuv(2);
  FilterRun().ColourSpaceChanged(2, 1);
  EXPECT_EQ(SlotImage[3].ColorModel, 0);
}

TEST_F(FilterRunTest, CancelWhileComputingKeepsTheDialog) {
  RegisterFilterBody(5, {nullptr, PumpUntilStopped});
  ASSERT_TRUE(FilterRun().StartFilterFunction(5, "&Gauss glätten"));
  const int work = FilterRun().WorkSlot;
  // The first Cancel arrives from inside the computation and acts as a stop request; the one
  // further down meets an idle dialog and closes it.
  onPump = [] { FilterRun().CancelClick(); };
  FilterRun().ComputeClick();
  EXPECT_TRUE(FilterRun().Visible);
  EXPECT_TRUE(IsUsedSlot(work));
  EXPECT_FALSE(FilterRun().Computed);
  FilterRun().CancelClick();
  EXPECT_FALSE(FilterRun().Visible);
  EXPECT_FALSE(IsUsedSlot(work)) << "Abbruch when idle closes the work image";
}

TEST_F(FilterRunTest, NothingHappensWithoutFreeSlotActiveImageOrBody) {
  RegisterFilterBody(3, {nullptr, AddOne});
  // Tested while slots are still free and an image is active, so the missing body is the sole
  // reason for the refusal.
  EXPECT_FALSE(FilterRun().StartFilterFunction(4, "&Rauschfilter")) << "no body";
  // SlotLimit is itself a valid slot number, hence <=.
  for (int s = 2; s <= SlotLimit; ++s)
    MakeImage(s, 1, 1, 1, [](int, int, int) { return 0.0f; });
  EXPECT_FALSE(FilterRun().StartFilterFunction(3, "&Gauss schärfen"));
  EXPECT_FALSE(FilterRun().Visible);
  EXPECT_FALSE(busy);
  Hooks().activeWindowSlot = [] { return -1; };
  // Frees a slot again, so that this time only the active image is missing.
  FreeSlot(2);
  EXPECT_FALSE(FilterRun().StartFilterFunction(3, "&Gauss schärfen"));
  EXPECT_FALSE(FilterRun().Visible);
}

// A second "Unterbrechen" forces the dialog idle while the computation is still on the
// stack; "&Ok" then must not free or write anything under it.
TEST_F(FilterRunTest, OkAfterForcedIdleWaitsForTheComputation) {
  bool sawPlanes = true;
  RegisterFilterBody(3, {nullptr, [&](TFilterContext &ctx) {
                           onPump = [] {
                             FilterRun().ComputeClick(); // stop request
                             FilterRun().ComputeClick(); // forced idle
                             EXPECT_TRUE(OperationFinished);
                             EXPECT_EQ(FilterRun().Buttons.ComputeText, "Berechnen");
                             FilterRun().ComputeClick(); // must not start a second computation
                             FilterRun().OkClick();
                           };
                           ProcessPendingEvents();
                           // Sampled right after the pumped clicks, while this body is still on
                           // the stack: the Ok must have been put off, with image and dialog
                           // intact.
                           sawPlanes = IsUsedSlot(ctx.WorkSlot) && FilterRun().Visible;
                         }});
  ASSERT_TRUE(FilterRun().StartFilterFunction(3, "&Gauss schärfen"));
  const int work = FilterRun().WorkSlot;
  // Stands for a cached auxiliary image, to show that its release waits for the computation too.
  MakeImage(9, 2, 2, 1, [](int, int, int) { return 0.0f; });
  FilterHelperSlot = 9;
  HelperSlotValid = true;
  FilterRun().ComputeClick();
  EXPECT_TRUE(sawPlanes) << "nothing was freed while the computation ran";
  EXPECT_FALSE(FilterRun().Visible) << "the Ok ran once the computation returned";
  EXPECT_TRUE(IsUsedSlot(work));
  EXPECT_FALSE(IsUsedSlot(9)) << "the auxiliary image was freed afterwards";
  // The run was interrupted, so the late Ok keeps the image without recording any settings.
  EXPECT_EQ(History(work).find("Radius"), std::string::npos);
}

TEST_F(FilterRunTest, ClosingTheWorkWindowWhileComputingStopsTheBody) {
  int bandsAfterClose = 0;
  bool closed = false;
  RegisterFilterBody(3, {nullptr, [&](TFilterContext &ctx) {
                           // Capturing by reference is fine here because the callback runs in the
                           // pump below, while the body and its context still exist.
                           onPump = [&] {
                             FreeSlot(ctx.WorkSlot);
                             closed = true;
                           };
                           ctx.ForEachPlaneRows([&](int p, int, int) {
                             if (closed)
                               ++bandsAfterClose;
                             ProcessPendingEvents();
                             (void)p;
                           });
                         }});
  ASSERT_TRUE(FilterRun().StartFilterFunction(3, "&Gauss schärfen"));
  FilterRun().ComputeClick();
  EXPECT_TRUE(closed);
  // The counter rises just for bands entered after the slot was freed, so this limits how much
  // work may follow the close.
  EXPECT_LE(bandsAfterClose, 64) << "at most the band under way finished";
  EXPECT_TRUE(OperationFinished);
  // Ok must still be able to close the dialog when there is no work image left to keep.
  FilterRun().OkClick();
  EXPECT_FALSE(FilterRun().Visible);
}

TEST_F(FilterRunTest, SliderAndTimerRules) {
  int restarts = 0;
  View().restartTimer = [&] { ++restarts; };
  int previews = 0;
  RegisterFilterBody(3, {[&](TFilterContext &) { ++previews; }, AddOne});
  ASSERT_TRUE(FilterRun().StartFilterFunction(3, "&Gauss schärfen"));
  FilterRun().ComputeClick();
  // After a computation with a cached blur: the strength alone keeps "Berechnen" off.
  HelperSlotValid = true;
  // Makes the cache match the present radius. The blur depends on the radius and not on slider 3,
  // so moving the strength alone leaves the cache usable.
  FilterRun().CachedRadius = GetTrackbarValue(3, 1);
  FilterRun().Buttons.ComputeEnabled = false;
  FilterRun().SliderMoved(3);
  EXPECT_FALSE(FilterRun().Buttons.ComputeEnabled);
  EXPECT_EQ(restarts, 1);
  // Radius 0.5 + 0.25 * 9.5 = 2.875 instead of about 1.00, so the cached blur no longer fits.
  FunktionDefTable[3].Trackbars[0].Position = 0.5f;
  FilterRun().SliderMoved(1);
  EXPECT_TRUE(FilterRun().Buttons.ComputeEnabled);
  EXPECT_EQ(restarts, 1) << "slider 1 of a manual function does not restart the timer";
  // The default position, written as the same float, so the radius equals the cached one exactly.
  FunktionDefTable[3].Trackbars[0].Position = 0.23f;
  FilterRun().SliderMoved(1);
  EXPECT_FALSE(FilterRun().Buttons.ComputeEnabled) << "back at the cached radius";
  // A tick with "Berechnen" enabled does nothing.
  FilterRun().Buttons.ComputeEnabled = true;
  // An unchanged generation shows that the tick returned before it began a preview, which would
  // have made running work outdated.
  const int generation = FilterGeneration;
  EXPECT_FALSE(FilterRun().TimerTick());
  EXPECT_EQ(FilterGeneration, generation);
  EXPECT_EQ(previews, 0);
}

TEST_F(FilterRunTest, NeuralFilterWithoutNetworksSaysSoAndComputesNothing) {
  // An entry with two empty bodies counts as no body, so StartFilterFunction would refuse it. The
  // steps below therefore open the frame by hand: work image first, then the function number, then
  // the form.
  RegisterFilterBody(17, {nullptr, nullptr});
  EXPECT_FALSE(HasFilterBody(17));
  // The frame itself, as the neural start command will drive it.
  ASSERT_TRUE(DuplicateActiveImage());
  CurrentFilterFunction = 17;
  FilterRun().FormShow();
  FilterRun().ComputeClick();
  EXPECT_FALSE(FilterRun().Computed);
  EXPECT_EQ(messages.size(), 1u);
}

} // namespace
} // namespace quenlith
