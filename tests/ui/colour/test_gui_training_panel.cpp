// The training panel "Panel2", offscreen: hidden until a training starts, "Start" ends the
// wait, the labels follow the engine, the up-downs keep their limits, "Phase1" in phase 1
// does nothing, the boxes and "Its:" write the engine's controls, "&Unterbrechen (ESC)"
// stops, and the panel hides when the training ends.
#include "colour/NeuralNetwork.h"
#include "colour/NeuralTraining.h"
#include "colour/NeuralTrainingCommands.h"
#include "core/Settings.h"
#include "core/StopFlags.h"
#include "core/TanhTable.h"
#include "support/main_window_fixture.h"
#include "ui/colour/TrainingPanel.h"
#include "ui/display/HistogramWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <vector>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

// A grey wave between 40 and 160, stored row by row: pixel (x, y) is at y * W + x.
std::vector<float> Scene(int W, int H) {
  std::vector<float> v(static_cast<size_t>(W * H));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      v[static_cast<size_t>(y * W + x)] = 100.0f + 60.0f * std::sin(0.4f * x) * std::cos(0.3f * y);
  return v;
}

// Drives the trainer directly through RunUniversalFilterTraining, without menu items or dialogs.
// The wait for "Start" stays in force, so a test that trains has to queue the click with a timer
// before the blocking call. Stopping is likewise done from inside, through the statusPanel hook
// that reports each RMSE.
class TrainingPanelTest : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    BuildTanhTable();
    NetInitRandom = 0.5;
    NNTraining = TNNTrainingState{};
    // Comes before the panel is installed, so that hooks set during the installation stay in
    // place; the last test calls controlsChanged, which the fixture does not set itself.
    ResetTrainingHooks();
    StopRequested = false;
    InstallTrainingPanel(*form);
    panel = TrainingPanel();
  }
  void TearDown() override {
    // The statusPanel lambdas refer to locals of the test body, which no longer exist at this
    // point.
    ResetTrainingHooks();
    NNTraining = TNNTrainingState{};
    StopRequested = false;
    MainWindowFixture::TearDown();
  }
  // The cast gives null for a missing part and for one of another widget class, so a wrong type is
  // reported under the part's name too.
  template <class W> W *Part(const char *name) {
    W *w = qobject_cast<W *>(panel->Part(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString Text(const char *label) { return Part<QLabel>(label)->text(); }
  // A universal-filter trainer on a 40 x 36 scene, its own target.
  TUniversalFilterTrainer SceneTrainer() {
    planes.Plane[0] = scene.data();
    planes.Width = SceneW;
    planes.Height = SceneH;
    return TUniversalFilterTrainer(planes, scene.data(), SceneW, result.data());
  }
  TTrainingPanel *panel = nullptr;
  static constexpr int SceneW = 40, SceneH = 36;
  std::vector<float> scene = Scene(SceneW, SceneH);
  // Copies scene, so it has to be declared after it: members are initialised in the order of their
  // declaration.
  std::vector<float> result = scene;
  TNNPlanes planes;
};

TEST_F(TrainingPanelTest, ShownOnlyWhileTrainingAndStartEndsTheWait) {
  // isVisible() is false for a child as long as its window is hidden, so without this the
  // visibility checks would say nothing about the panel.
  form->show();
  ASSERT_EQ(form->findChild<QWidget *>(QStringLiteral("Panel2")), panel);
  EXPECT_FALSE(panel->isVisible());
  ASSERT_TRUE(CreateTrainingNetwork(20, 36, false, 0.1, 10, 3));
  TUniversalFilterTrainer trainer = SceneTrainer();
  bool startSeen = false, visibleWhileRunning = false, renderBoxSeen = false;
  // Fires while RunUniversalFilterTraining waits for "Start". It notes what is visible at that
  // moment and then clicks, which lets the training go on.
  QTimer::singleShot(50, panel, [&] {
    startSeen = panel->isVisible() && Part<QPushButton>("SpeedButton9")->isVisible();
    renderBoxSeen = Part<QCheckBox>("CheckBox1")->isVisible();
    Part<QPushButton>("SpeedButton9")->click();
  });
  int epochs = 0;
  TrainingHooks().statusPanel = [&](int p, const std::string &text) {
    if (p == 3 && text.rfind(" RMSE", 0) == 0) {
      visibleWhileRunning = panel->isVisible() && !Part<QPushButton>("SpeedButton9")->isVisible();
      if (++epochs == 2)
        Part<QPushButton>("Button1")->click(); // "&Unterbrechen (ESC)"
    }
  };
  // An interrupted training still returns true.
  ASSERT_TRUE(RunUniversalFilterTraining(trainer, false));
  EXPECT_TRUE(startSeen);
  EXPECT_TRUE(renderBoxSeen);
  EXPECT_TRUE(visibleWhileRunning);
  EXPECT_EQ(epochs, 2);
  EXPECT_FALSE(panel->isVisible());
  // The label counts one more than the 20 neurons the network was created with.
  EXPECT_EQ(Text("Label13"), QStringLiteral("21 (von 21)"));
  EXPECT_EQ(Text("Label12"), QString::fromStdString(LearningRateText(Network.NNLearningRate)));
}

// Esc pressed anywhere in the main window during a training stops it after the epoch, as
// the panel's button does; the panel hides and the status bar says so.
TEST_F(TrainingPanelTest, EscapeInTheMainWindowInterruptsTheTraining) {
  form->show();
  ASSERT_TRUE(CreateTrainingNetwork(20, 36, false, 0.1, 10, 3));
  TUniversalFilterTrainer trainer = SceneTrainer();
  // Ends the wait for "Start"; the training call below would otherwise not get to its first epoch.
  QTimer::singleShot(50, panel, [&] { Part<QPushButton>("SpeedButton9")->click(); });
  int epochs = 0;
  std::string lastStatus;
  TrainingHooks().statusPanel = [&](int p, const std::string &text) {
    if (p == 3)
      lastStatus = text;
    // The order of the conditions matters: ++epochs is reached for RMSE texts alone. At the third
    // one the key goes to a check box, not to the stop button, to show that the focus does not
    // matter.
    if (p == 3 && text.rfind(" RMSE", 0) == 0 && ++epochs == 3)
      QTest::keyClick(Part<QCheckBox>("CheckBox1"), Qt::Key_Escape);
  };
  ASSERT_TRUE(RunUniversalFilterTraining(trainer, false));
  EXPECT_EQ(epochs, 3) << "no epoch after the one during which Esc came";
  EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(lastStatus, " Training unterbrochen");
}

// The panel fits a main window of half a full-HD screen's width with every text in full
// and no scroll bar; the histogram window, which stays on top, moves up out of its way
// while it shows and goes back afterwards.
TEST_F(TrainingPanelTest, FitsTheMainWindowAndTheHistogramMovesAside) {
  form->resize(960, 700);
  form->move(0, 0);
  form->show();
  TForm2 *histogram = HistogramWindow();
  ASSERT_NE(histogram, nullptr);
  histogram->show();
  // Puts the histogram in the lower right corner of the main window, 20 and 30 pixels inside its
  // frame. The position is kept to compare with at the end.
  const QPoint histogramPlace(form->frameGeometry().right() - histogram->frameGeometry().width() - 20,
                              form->frameGeometry().bottom() - histogram->frameGeometry().height() - 30);
  histogram->move(histogramPlace);
  ASSERT_TRUE(CreateTrainingNetwork(20, 36, false, 0.1, 10, 3));
  TUniversalFilterTrainer trainer = SceneTrainer();
  // The widest line the panel shows: the images of the run.
  panel->ShowImages(QStringLiteral("Eingangsbild: eingang.fit    Sollbild: ziel.fit    Ergebnis: eingang_2.fit"));
  // Proves that the checks in the timer ran at all; otherwise the test could pass without them.
  bool checked = false;
  QTimer::singleShot(50, panel, [&] {
    checked = true;
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(form->rect().contains(panel->geometry()))
        << "panel " << panel->geometry().width() << " wide, window " << form->width();
    auto *rows = panel->findChild<QScrollArea *>(QStringLiteral("Panel2Rows"));
    ASSERT_NE(rows, nullptr);
    EXPECT_FALSE(rows->horizontalScrollBar()->isVisible());
    // A label or button narrower than its size hint would cut its text. The position is mapped to
    // the panel, because the widgets can sit in nested containers.
    for (QWidget *w : panel->findChildren<QWidget *>()) {
      if (!w->isVisible() || !(qobject_cast<QAbstractButton *>(w) || qobject_cast<QLabel *>(w)))
        continue;
      EXPECT_GE(w->width(), w->sizeHint().width()) << w->objectName().toStdString() << " is cut";
      const QRect r(w->mapTo(panel, QPoint(0, 0)), w->size());
      EXPECT_TRUE(panel->rect().contains(r)) << w->objectName().toStdString() << " lies outside the panel";
    }
    // The histogram is a window of its own, so the two rectangles can be compared in screen
    // coordinates only.
    const QRect onScreen(panel->mapToGlobal(QPoint(0, 0)), panel->size());
    EXPECT_FALSE(histogram->frameGeometry().intersects(onScreen)) << "the histogram covers the panel";
    EXPECT_TRUE(histogram->isVisible());
    Part<QPushButton>("SpeedButton9")->click();
  });
  TrainingHooks().statusPanel = [&](int p, const std::string &text) {
    if (p == 3 && text.rfind(" RMSE", 0) == 0)
      StopRequested = true;
  };
  ASSERT_TRUE(RunUniversalFilterTraining(trainer, false));
  EXPECT_TRUE(checked);
  EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(histogram->frameGeometry().topLeft(), histogramPlace) << "the histogram back at its place";
  histogram->hide();
}

TEST_F(TrainingPanelTest, UpDownsKeepTheirLimits) {
  struct Case {
    const char *button;
    double start, expected;
    const char *label, *text;
  };
  // One click changes the value by a factor of 1.2 and stops at a limit: 0.1 becomes 0.12, but
  // 0.19 becomes 0.2 rather than 0.228. Going down, 0.001 / 1.2 = 0.00083333 must come out as
  // 0.000833, since the tolerance of 1e-12 does not admit the unrounded quotient. The label shows
  // five decimals, so it reads 0.00083.
  for (const Case &c :
       {Case{"UpDown1Up", 0.19, 0.2, "Label12", "0.20000"}, Case{"UpDown1Down", 0.0001, 0.0001, "Label12", "0.00010"},
        Case{"UpDown1Up", 0.1, 0.12, "Label12", "0.12000"}, Case{"UpDown2Up", 0.03, 0.03, "Label15", "0.03000"},
        Case{"UpDown2Down", 0.00001, 0.00001, "Label15", "0.00001"},
        Case{"UpDown2Down", 0.001, 0.000833, "Label15", "0.00083"}}) {
    SCOPED_TRACE(c.button);
    // The label tells which value the button belongs to: Label12 shows the learning rate, Label15
    // the switch threshold. The std::string makes this a comparison of text instead of pointers.
    const bool rate = c.label == std::string("Label12");
    if (rate)
      Network.NNLearningRate = c.start;
    else
      NNTraining.Controls.SwitchThreshold = c.start;
    Part<QToolButton>(c.button)->click();
    EXPECT_NEAR(rate ? Network.NNLearningRate : NNTraining.Controls.SwitchThreshold, c.expected, 1e-12);
    EXPECT_EQ(Text(c.label), QString::fromLatin1(c.text));
  }
}

TEST_F(TrainingPanelTest, ControlsWriteTheEngineAndPhase1InPhase1DoesNothing) {
  ASSERT_TRUE(InitNetworkWeights(12, 12, 36, false, 4));
  Network.NNLearningRate = 0.05;
  // Differs from the current rate on purpose: if the click restored the saved rate, 0.05 would
  // turn into 0.11 and the check below would fail.
  Network.SavedPhase1Rate = 0.11;
  Part<QToolButton>("SpeedButton5nn")->click();
  EXPECT_EQ(Network.NNTrainingPhase, 1);
  EXPECT_EQ(Network.NNLearningRate, 0.05);

  Part<QCheckBox>("CheckBox6")->setChecked(false);
  Part<QCheckBox>("CheckBox4")->setChecked(false);
  Part<QCheckBox>("CheckBox2")->setChecked(true);
  Part<QCheckBox>("CheckBox3")->setChecked(true);
  Part<QCheckBox>("CheckBox1")->setChecked(true);
  // A reference to the live controls, so the later checks see each change without fetching them
  // again.
  const TrainingControls &c = NNTraining.Controls;
  EXPECT_FALSE(c.AutoDecrease);
  EXPECT_FALSE(c.AutoPhaseAdvance);
  EXPECT_TRUE(c.Rotations && c.Mirrors && c.RenderEveryEpoch);
  // "Its:" of phases 1..3, within 1..10.
  Part<QSpinBox>("UpDown4")->setValue(4);
  // The numbers in the names do not follow the phases: UpDown4 belongs to phase 1, UpDown3 to
  // phase 2 and UpDown5 to phase 3. The values 12 and 0 lie outside the range and end up as 10 and
  // 1.
  Part<QSpinBox>("UpDown3")->setValue(12);
  Part<QSpinBox>("UpDown5")->setValue(0);
  EXPECT_EQ(c.PhaseRounds[1], 4);
  EXPECT_EQ(c.PhaseRounds[2], 10);
  EXPECT_EQ(c.PhaseRounds[3], 1);

  // The engine's state shown again: buttons and boxes follow.
  NNTraining.Controls.Phase2Enabled = true;
  NNTraining.Controls.Phase3Visible = false;
  NNTraining.Controls.AugmentVisible = true;
  NNTraining.Controls.AugmentEnabled = false;
  NNTraining.Controls.PressedPhase = 2;
  // The fields were written directly, which the widgets do not notice; this call makes the panel
  // take them over.
  TrainingHooks().controlsChanged();
  EXPECT_TRUE(Part<QToolButton>("SpeedButton7")->isEnabled());
  EXPECT_TRUE(Part<QToolButton>("SpeedButton7")->isChecked());
  // The main window is not shown in this test, so isVisible() would be false for every button;
  // isHidden() tells whether this one was hidden explicitly.
  EXPECT_TRUE(Part<QToolButton>("SpeedButton8")->isHidden());
  EXPECT_FALSE(Part<QCheckBox>("CheckBox2")->isEnabled());
  EXPECT_TRUE(Part<QCheckBox>("CheckBox2")->isChecked()) << "the boxes keep their state";

  StopRequested = false;
  // The button sets the flag itself, even with no training running.
  Part<QPushButton>("Button1")->click();
  EXPECT_TRUE(StopRequested);
}

} // namespace
