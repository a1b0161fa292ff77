// The spectrum commands of "FFT" offscreen: the places, captions and short cuts of the
// items, the two interference filters with their histories, the image to its spectrum and
// back, the two spectrum forms, the hidden test items, and the refusals (no free slot, a
// typed size that is not an integer) that leave every open image as it was.
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Settings.h"
#include "support/main_window_fixture.h"
#include "ui/base/LastFunctions.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frequency/SpectrumMenu.h"

#include <QAction>
#include <QMdiArea>
#include <QMenu>

#include <cmath>
#include <deque>
#include <numbers>

using namespace quenlith;

namespace {

class SpectrumMenuTest : public testing_support::MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallSpectrumCommands(*form);
    Hooks().inputBox = [this](const std::string &caption, const std::string &, std::string &value) {
      captions.push_back(caption);
      if (answers.empty())
        return false;
      value = answers.front();
      answers.pop_front();
      return true;
    };
  }

  // A w x h star field with vertical stripes of period 8 in slot, shown and active.
  TMDIChild *OpenStriped(int slot, int w, int h, bool colour = false) {
    TMDIChild *window = Open(slot, "/a/striped.fits", colour);
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img.Width = w;
    img.Height = h;
    for (int p = 1; p <= img.PlaneCount; ++p) {
      Plane &pl = img.Planes[static_cast<size_t>(p)];
      pl.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const double star = 3000.0 * std::exp(-((x - w / 3) * (x - w / 3) + (y - h / 2) * (y - h / 2)) / 6.0);
          // Sky noise (a fixed hash) keeps the spectrum's level away from 0.
          const unsigned n = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u) ^
                             (static_cast<unsigned>(p) * 83492791u);
          const double noise = 20.0 * (static_cast<double>((n * 2654435761u) >> 20) / 4096.0 - 0.5);
          pl[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = static_cast<float>(
              1000.0 + 100.0 * p + star + noise + 80.0 * std::sin(2.0 * std::numbers::pi * x / 8.0));
        }
    }
    CreateBasicHeader(slot);
    ComputeHistogram(slot, true, true);
    form->MdiArea()->setActiveSubWindow(window);
    return window;
  }
  static std::string History(int slot) {
    std::string h;
    for (const std::string &card : SlotHeader[static_cast<size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0)
        h += card.substr(8);
    return h;
  }
  // Every free slot taken but one (or none), without windows.
  void FillSlots(int leaveFree) {
    int free = 0;
    for (int s = 1; s <= SlotLimit; ++s)
      if (!SlotUsed[static_cast<size_t>(s)] && free++ >= leaveFree)
        SlotUsed[static_cast<size_t>(s)] = true;
  }
  static double RmsStripe(int slot, int plane) {
    // Amplitude of the period-8 column pattern, measured on row means.
    const FIT &img = SlotImage[static_cast<size_t>(slot)];
    double re = 0, im = 0;
    for (int y = 0; y < img.Height; ++y)
      for (int x = 0; x < img.Width; ++x) {
        const double v = img.Planes[static_cast<size_t>(plane)][static_cast<size_t>(y * img.Width + x)];
        re += v * std::cos(2.0 * std::numbers::pi * x / 8.0);
        im += v * std::sin(2.0 * std::numbers::pi * x / 8.0);
      }
    return 2.0 * std::hypot(re, im) / (static_cast<double>(img.Width) * img.Height);
  }
  static int CountWindows() {
    int n = 0;
    for (int s = 1; s <= SlotLimit; ++s)
      n += SlotHasWindow[static_cast<size_t>(s)] ? 1 : 0;
    return n;
  }
  void Run(const char *name) {
    QAction *a = SpectrumItem(name);
    ASSERT_NE(a, nullptr) << name;
    a->trigger();
  }
  std::deque<std::string> answers;
  std::vector<std::string> captions;
};

TEST_F(SpectrumMenuTest, ItemsStandInFftWithTheirShortCuts) {
  QMenu *fft = EditSubmenu(*form, QStringLiteral("FFT"));
  QStringList texts;
  for (const QAction *a : fft->actions())
    texts << a->text();
  const QStringList expected = {QString::fromUtf8("Automatischer 1D-FFT Störfilter"),
                                QString::fromUtf8("Automatischer 2D-FFT Störfilter"),
                                QStringLiteral("Bild -> 2D FFT"),
                                QStringLiteral("2D FFT -> Bild "),
                                QString::fromUtf8("Amplitude+Phase -> Real+Imaginär"),
                                QString::fromUtf8("Real+Imaginär -> Amplitude+Phase"),
                                QStringLiteral("FFT Morph"),
                                QStringLiteral("randanpassenRadix"),
                                QStringLiteral("sphere blur fft")};
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(SpectrumItem("Automatischer1DFFTStrfilter1")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_X));
  EXPECT_EQ(SpectrumItem("Automatischer2DFFTStrfilter1")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_F));
  for (const char *hidden : {"FFTMorph1", "randanpassenRadix1", "sphereblurfft1"}) {
    EXPECT_TRUE(SpectrumItem(hidden)->property("HiddenTestItem").toBool()) << hidden;
    EXPECT_FALSE(SpectrumItem(hidden)->isVisible()) << hidden;
  }
}

TEST_F(SpectrumMenuTest, InterferenceFiltersRemoveStripesWithHistory) {
  OpenStriped(1, 128, 96);
  const double before = RmsStripe(1, 1);
  Run("Automatischer1DFFTStrfilter1");
  ASSERT_EQ(CountWindows(), 2);
  ASSERT_TRUE(SlotHasWindow[2]);
  EXPECT_LT(RmsStripe(2, 1), before / 3);
  EXPECT_NE(History(2).find("Automatischer 1D-FFT Stoerfilter"), std::string::npos) << History(2);
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
  EXPECT_EQ(LastFunctionCaption(0), QString::fromUtf8("Automatischer 1D-FFT Störfilter"));

  DisplaySettings[1].SqrtAxis = true; // a display setting of the source travels to the result
  form->MdiArea()->setActiveSubWindow(SlotWindow(1));
  Run("Automatischer2DFFTStrfilter1");
  ASSERT_EQ(CountWindows(), 3);
  const int r = ActiveSlot(); // the spectrum took a slot before the result
  ASSERT_GT(r, 2);
  EXPECT_LT(RmsStripe(r, 1), before / 2);
  EXPECT_TRUE(DisplaySettings[static_cast<size_t>(r)].SqrtAxis);
  EXPECT_NE(History(r).find("Automatischer 2D-FFT Stoerfilter"), std::string::npos) << History(r);
  EXPECT_EQ(SlotImage[static_cast<size_t>(r)].Width, 128);
  EXPECT_EQ(SlotImage[static_cast<size_t>(r)].Height, 96);
  EXPECT_EQ(LastFunctionCaption(0), QString::fromUtf8("Automatischer 2D-FFT Störfilter"));
  EXPECT_TRUE(messages.empty());
}

TEST_F(SpectrumMenuTest, ImageToSpectrumAndBackForGreyAndColour) {
  for (const bool colour : {false, true}) {
    ResetAllSlots();
    OpenStriped(1, 64, 48, colour);
    const FIT original = SlotImage[1];
    Run("Bild2DFFT1");
    ASSERT_TRUE(SlotHasWindow[2]);
    EXPECT_TRUE(DisplaySettings[2].SqrtAxis);
    EXPECT_EQ(SlotImage[2].Width, 64 + 2);
    Run("N2DFFTBild1");
    ASSERT_EQ(CountWindows(), 3);
    const int r = ActiveSlot();
    EXPECT_EQ(r, 4); // the work copy took slot 3 and is gone again
    EXPECT_FALSE(SlotUsed[3]);
    const FIT &back = SlotImage[static_cast<size_t>(r)];
    ASSERT_EQ(back.Width, 64);
    ASSERT_EQ(back.Height, 48);
    ASSERT_EQ(back.PlaneCount, original.PlaneCount);
    double worst = 0;
    for (int p = 1; p <= back.PlaneCount; ++p)
      for (size_t i = 0; i < back.Planes[static_cast<size_t>(p)].size(); ++i)
        worst = std::max(worst, std::abs(static_cast<double>(back.Planes[static_cast<size_t>(p)][i]) -
                                         original.Planes[static_cast<size_t>(p)][i]));
    EXPECT_LT(worst, 0.05) << "colour " << colour;
    EXPECT_EQ(LastFunctionCaption(0), QStringLiteral("2D FFT -> Bild "));
    EXPECT_EQ(LastFunctionCaption(1), QStringLiteral("Bild -> 2D FFT"));
  }
}

TEST_F(SpectrumMenuTest, SpectrumFormsRoundTrip) {
  OpenStriped(1, 32, 32);
  Run("Bild2DFFT1");
  const FIT spectrum = SlotImage[2];
  Run("N2DFFTAmplitudePhasenachkomplex1");
  ASSERT_TRUE(SlotHasWindow[3]);
  Run("N2DFFTWirkspektrum1");
  ASSERT_TRUE(SlotHasWindow[4]);
  const Plane &a = spectrum.Planes[1], &b = SlotImage[4].Planes[1];
  ASSERT_EQ(a.size(), b.size());
  const int u = spectrum.Width / 2;
  for (int y = 0; y < spectrum.Height; ++y)
    for (int x = 0; x < u; ++x) { // amplitudes; phases only where the amplitude is not 0
      const size_t i = static_cast<size_t>(y * spectrum.Width + x);
      EXPECT_NEAR(b[i], a[i], 1e-4 * (1 + std::abs(a[i])));
    }
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
}

TEST_F(SpectrumMenuTest, NoFreeSlotTellsAndChangesNothing) {
  struct Case {
    const char *item;
    int leaveFree; // slots left free: one short of what the command needs
  };
  for (const Case &c : {Case{"Automatischer1DFFTStrfilter1", 0}, Case{"Automatischer2DFFTStrfilter1", 1},
                        Case{"Bild2DFFT1", 0}, Case{"N2DFFTBild1", 1}, Case{"N2DFFTWirkspektrum1", 0},
                        Case{"sphereblurfft1", 0}, Case{"randanpassenRadix1", 0}}) {
    ResetAllSlots();
    messages.clear();
    OpenStriped(1, 32, 24);
    const FIT before = SlotImage[1];
    FillSlots(c.leaveFree);
    Run(c.item);
    ASSERT_EQ(messages.size(), 1u) << c.item;
    EXPECT_EQ(messages[0], "Es sind zu viele Bilder geöffnet");
    EXPECT_EQ(CountWindows(), 1) << c.item;
    EXPECT_EQ(SlotImage[1].Planes[1], before.Planes[1]) << c.item;
    int free = 0;
    for (int s = 1; s <= SlotLimit; ++s)
      free += SlotUsed[static_cast<size_t>(s)] ? 0 : 1;
    EXPECT_EQ(free, c.leaveFree) << c.item << ": a slot was left taken";
  }
}

TEST_F(SpectrumMenuTest, PadAsksTwoIntegersAndRefusesText) {
  OpenStriped(1, 30, 20);
  answers = {"2", "4"};
  Run("randanpassenRadix1");
  EXPECT_EQ(captions, (std::vector<std::string>{"Anpassen Innen", "Anpassen Außen"}));
  ASSERT_TRUE(SlotHasWindow[2]);
  EXPECT_GT(SlotImage[2].Width, 30 + 4); // enlarged by at least the outer margin
  EXPECT_EQ(SlotImage[2].PrePadWidth, 30);
  EXPECT_EQ(SlotImage[2].PrePadHeight, 20);

  // Cancelled boxes answer "0": the image is only brought to a plannable size.
  form->MdiArea()->setActiveSubWindow(SlotWindow(1));
  answers.clear();
  Run("randanpassenRadix1");
  ASSERT_TRUE(SlotHasWindow[3]);

  // Not an integer: the conversion message before any enlargement, no new image.
  for (const std::deque<std::string> &a : {std::deque<std::string>{"1.5", "0"}, std::deque<std::string>{"0", "x"}}) {
    messages.clear();
    form->MdiArea()->setActiveSubWindow(SlotWindow(1));
    answers = a;
    Run("randanpassenRadix1");
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(CountWindows(), 3);
    EXPECT_FALSE(SlotUsed[4]);
  }
}

TEST_F(SpectrumMenuTest, MorphWithItsOwnCopyReturnsTheImage) {
  OpenStriped(1, 40, 30);
  Open(2, "/a/copy.fits");
  CopySlot(1, 2);
  form->MdiArea()->setActiveSubWindow(SlotWindow(1));
  Run("FFTMorph1"); // with two images the other one is taken without asking
  ASSERT_TRUE(SlotHasWindow[3]);
  const FIT &r = SlotImage[3];
  ASSERT_EQ(r.Width, 40);
  ASSERT_EQ(r.Height, 30);
  // The transforms draw the two pixels inside each edge towards the local mean; the rest
  // comes back.
  double worst = 0;
  for (int y = 2; y < 28; ++y)
    for (int x = 2; x < 38; ++x) {
      const size_t i = static_cast<size_t>(y * 40 + x);
      worst = std::max(worst, std::abs(static_cast<double>(r.Planes[1][i]) - SlotImage[1].Planes[1][i]));
    }
  EXPECT_LT(worst, 0.05);
  EXPECT_EQ(History(3), History(1)); // no card of its own
  for (int s = 4; s <= SlotLimit; ++s)
    EXPECT_FALSE(SlotUsed[static_cast<size_t>(s)]) << s;
}

TEST_F(SpectrumMenuTest, SphereBlurOnOneRowAndOnAMap) {
  for (const int h : {1, 21}) {
    ResetAllSlots();
    OpenStriped(1, 64, h);
    Run("sphereblurfft1");
    ASSERT_TRUE(SlotHasWindow[2]) << h;
    for (float v : SlotImage[2].Planes[1])
      ASSERT_TRUE(std::isfinite(v)) << h;
  }
  // Rows near the poles lose more of the stripes than the equator.
  const auto rowStripe = [](int slot, int y) {
    const FIT &img = SlotImage[static_cast<size_t>(slot)];
    double re = 0, im = 0;
    for (int x = 0; x < img.Width; ++x) {
      const double v = img.Planes[1][static_cast<size_t>(y * img.Width + x)];
      re += v * std::cos(2.0 * std::numbers::pi * x / 8.0);
      im += v * std::sin(2.0 * std::numbers::pi * x / 8.0);
    }
    return std::hypot(re, im);
  };
  EXPECT_LT(rowStripe(2, 1), rowStripe(2, 10));
  EXPECT_LT(rowStripe(2, 19), rowStripe(2, 10));
}

} // namespace
