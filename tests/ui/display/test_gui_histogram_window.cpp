// The histogram window, offscreen: markers, knob and curve handles dragged with the mouse,
// the mode button and its confirmation, the pop-up commands (bit depths, writing the
// stretch into a copy, .qnh files), following the active image, and showing and hiding.
#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/HistogramPlot.h"
#include "display/Render.h"
#include "display/ZoomLayout.h"
#include "formats/Fits.h"
#include "formats/LoadSave.h"
#include "support/program_folder.h"
#include "ui/common/FileCommands.h"
#include "ui/common/OpenDialog.h"
#include "ui/common/SaveDialog.h"
#include "ui/display/HistogramWindow.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ShellHooksQt.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMdiArea>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <QWindow>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace quenlith;
using quenlith::testing_support::ProgramFolder;

namespace {

// A mouse event with its own global position: the dragged shapes move under the cursor.
void Send(QWidget *w, QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons) {
  const QPoint local = w->mapFromGlobal(global);
  QMouseEvent e(type, QPointF(local), QPointF(global), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// Drags a shape by (dx, dy) in a few steps.
void DragShape(QWidget *shape, int dx, int dy) {
  const QPoint start = shape->mapToGlobal(QPoint(shape->width() / 2, shape->height() / 2));
  Send(shape, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
  for (int step = 1; step <= 4; ++step)
    Send(shape, QEvent::MouseMove, start + QPoint(dx * step / 4, dy * step / 4), Qt::NoButton, Qt::LeftButton);
  Send(shape, QEvent::MouseButtonRelease, start + QPoint(dx, dy), Qt::LeftButton, Qt::NoButton);
}

TChannelLevels &Block(int slot, int b) {
  return DisplaySettings[static_cast<size_t>(slot)].Channels[static_cast<size_t>(b)];
}

// Answers a file dialog with a path.
bool Choose(QFileDialog &d, const std::string &path) {
  const std::filesystem::path p(path);
  d.setDirectory(QString::fromStdString(p.parent_path().string()));
  d.selectFile(QString::fromStdString(p.filename().string()));
  return true;
}

QAction *PopupItem(TForm2 *f, const QString &text) {
  for (QAction *a : f->PopupMenu1->actions())
    if (a->text() == text)
      return a;
  return nullptr;
}

class HistogramWindowTest : public ::testing::Test {
protected:
  ProgramFolder folder;
  QPointer<TMainForm> main;
  QPointer<TForm2> hist;
  std::vector<std::string> messages;

  void SetUp() override {
    ResetShellHooks();
    InstallQtShellHooks();
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    main = new TMainForm;
    main->resize(1000, 700);
    main->show();
    HistWinBounds = {50, 50, 300, 200};
    hist = new TForm2;
    hist->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(hist.data()));
    TForm2::ConfirmationHook() = nullptr;
    TForm2::FileDialogScript() = nullptr;
  }
  void TearDown() override {
    TForm2::ConfirmationHook() = nullptr;
    TForm2::FileDialogScript() = nullptr;
    delete hist.data();
    delete main.data();
    ResetShellHooks();
    ResetAllSlots();
    HistChanged = false;
  }
  // An image window on a ramp 0..1000 (colour: three shifted ramps) with levels 200..800.
  int Open(int slot, int planes = 1) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img = FIT{};
    img.Width = 101;
    img.Height = 20;
    img.PlaneCount = planes;
    img.IsColor = planes == 3;
    for (int p = 1; p <= planes; ++p) {
      Plane &pl = img.Planes[static_cast<size_t>(p)];
      pl.resize(101 * 20);
      for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 101; ++x)
          pl[static_cast<size_t>(x + 101 * y)] = 10.0f * x + 3.0f * (p - 1);
    }
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotFileName[static_cast<size_t>(slot)] = folder.File("ramp" + std::to_string(slot) + ".fts");
    ResetDisplaySettings(slot, 0);
    DisplaySettings[static_cast<size_t>(slot)].RangeLow = 0.0f;
    DisplaySettings[static_cast<size_t>(slot)].RangeHigh = 1000.0f;
    for (int b = 0; b < 3; ++b) {
      Block(slot, b).Black = 200.0f;
      Block(slot, b).White = 800.0f;
      Block(slot, b).Rounded = false;
    }
    LayOutCurvePoints(slot, 1);
    CopyDisplayChannelSettings(slot);
    ComputeHistogram(slot, false, false);
    ShowImageWindow(slot);
    QApplication::processEvents();
    RefreshHistogramWindow();
    return slot;
  }
};

} // namespace

TEST_F(HistogramWindowTest, ShowsTheActiveImage) {
  EXPECT_EQ(HistogramSlot, -1);
  EXPECT_TRUE(hist->Label8->text().isEmpty());
  EXPECT_TRUE(hist->Shape1->isHidden());
  Open(1);
  EXPECT_EQ(HistogramSlot, 1);
  EXPECT_EQ(hist->windowTitle(), QStringLiteral(" Histogramm"));
  EXPECT_EQ(hist->Label1->text(), QStringLiteral("0"));
  EXPECT_EQ(hist->Label2->text(), QStringLiteral("1000"));
  EXPECT_EQ(hist->Label8->text(), QStringLiteral("200"));
  EXPECT_EQ(hist->Label9->text(), QStringLiteral("800"));
  EXPECT_EQ(hist->Label3->text(), QStringLiteral("1.00"));
  EXPECT_EQ(hist->Button1->text(), QStringLiteral("&Gamma"));
  EXPECT_TRUE(hist->Shape1->isVisible());
  // The plot fills the window: W and H from the client size.
  EXPECT_EQ(hist->View.W, std::max(MinPlotWidth, hist->width() - HistExtraWidth - 21));
  EXPECT_EQ(hist->PaintBox1->size(), QSize(hist->View.W + 5, hist->View.H + 4));
  EXPECT_EQ(hist->Shape1->x(), static_cast<int>(hist->View.BlackX) + 9);
  // The bars are painted.
  hist->PaintBox1->repaint();
  EXPECT_EQ(hist->HistBitmap().Width, hist->View.W + 5);
  // R/G/B and Y only for colour images.
  EXPECT_FALSE(hist->ChannelButtons[0]->isEnabled());
  EXPECT_FALSE(hist->SpeedButton4->isEnabled());

  // Another image becomes active: the next tick of Timer2 follows it.
  Open(2, 3);
  main->MdiArea()->setActiveSubWindow(SlotWindow(1));
  hist->Timer2Timer();
  EXPECT_EQ(HistogramSlot, 1);
  main->MdiArea()->setActiveSubWindow(SlotWindow(2));
  hist->Timer2Timer();
  EXPECT_EQ(HistogramSlot, 2);
  EXPECT_TRUE(hist->ChannelButtons[0]->isEnabled());
}

TEST_F(HistogramWindowTest, DraggingTheBlackMarkerMovesTheBlackPoint) {
  Open(1);
  const auto row = [] {
    return std::vector<std::uint8_t>(SlotPicture(1).Row(0), SlotPicture(1).Row(0) + SlotPicture(1).Width);
  };
  const std::vector<std::uint8_t> before = row();
  DragShape(hist->Shape1, 40, 0);
  const float black = Block(1, 0).Black;
  EXPECT_GT(black, 200.0f);
  EXPECT_EQ(hist->Label8->text().toStdString(), FormatLevel(black));
  EXPECT_TRUE(HistChanged);
  // The picture follows when Timer1 fires.
  hist->Timer1Timer();
  EXPECT_FALSE(HistChanged);
  EXPECT_NE(before, row());

  // Far to the right: it stops three pixels before the white marker.
  DragShape(hist->Shape10, 1000, 0);
  EXPECT_FLOAT_EQ(hist->View.BlackX, hist->View.WhiteX - 3);
  EXPECT_LT(Block(1, 0).Black, Block(1, 0).White);
  EXPECT_EQ(hist->View.DragKind, 0);
}

TEST_F(HistogramWindowTest, KnobSetsTheGamma) {
  Open(1);
  DragShape(hist->Shape3, 1000, 0);
  EXPECT_FLOAT_EQ(Block(1, 0).Gamma, 5.0f);
  EXPECT_EQ(hist->Label3->text(), QStringLiteral("5.00"));
  DragShape(hist->Shape3, -1000, 0);
  EXPECT_FLOAT_EQ(Block(1, 0).Gamma, 0.2f);
  // Right click on the knob: gamma 1 and the knob in the middle.
  const QPoint knob = hist->Shape3->mapToGlobal(QPoint(2, 2));
  Send(hist->Shape3, QEvent::MouseButtonPress, knob, Qt::RightButton, Qt::RightButton);
  Send(hist->Shape3, QEvent::MouseButtonRelease, knob, Qt::RightButton, Qt::NoButton);
  EXPECT_FLOAT_EQ(Block(1, 0).Gamma, 1.0f);
  EXPECT_EQ(hist->View.SliderPos, hist->View.SliderLength / 2);
  // A click on the track left of the knob: one step down.
  const QPoint track = hist->Shape4->mapToGlobal(QPoint(1, 2));
  Send(hist->Shape4, QEvent::MouseButtonPress, track, Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(hist->View.SliderPos, hist->View.SliderLength / 2 - 1);
  EXPECT_LT(Block(1, 0).Gamma, 1.0f);
}

TEST_F(HistogramWindowTest, CurveHandlesShapeTheCurve) {
  Open(1);
  hist->Button1Click(); // blend
  EXPECT_EQ(hist->Button1->text(), QStringLiteral("&Histo"));
  EXPECT_EQ(hist->Label4->text(), QStringLiteral("lin"));
  hist->Button1Click(); // curve points
  EXPECT_EQ(hist->Button1->text(), QStringLiteral("&Punkte"));
  EXPECT_FLOAT_EQ(Block(1, 0).Gamma, CurveModeGamma);
  EXPECT_TRUE(hist->SpeedButton5->isChecked());
  THistShape *middle = hist->PointHandles[2];
  ASSERT_TRUE(middle->isVisible());
  EXPECT_TRUE(hist->Shape3->isHidden()); // no slider at zoom 1
  const float y = Block(1, 0).CurvePoints[2].Y;
  DragShape(middle, 0, -20);
  EXPECT_NEAR(Block(1, 0).CurvePoints[2].Y, y + 20.0f / hist->View.H, 1e-6);
  EXPECT_NEAR(Block(1, 0).CurvePoints[2].X, 500.0f, 1000.0f / hist->View.W);
  EXPECT_TRUE(HistChanged);
  // The zoom shows the slider, which pans.
  hist->ZoomClick(true);
  EXPECT_EQ(hist->View.Zoom, 2);
  EXPECT_TRUE(hist->Shape3->isVisible());
  EXPECT_EQ(hist->Label3->text(), QStringLiteral("2"));
  hist->Button1Click(); // back to gamma
  EXPECT_FLOAT_EQ(Block(1, 0).Gamma, 1.0f);
  EXPECT_FALSE(hist->SpeedButton5->isChecked());
}

TEST_F(HistogramWindowTest, CancelKeepsTheSeparateSettings) {
  Open(1, 3);
  hist->ChannelButtons[1]->click(); // "G"
  EXPECT_EQ(DisplaySettings[1].SeparateChannel, 2);
  EXPECT_TRUE(hist->ChannelButtons[1]->isChecked());
  DragShape(hist->Shape3, 30, 0);
  ASSERT_GT(Block(1, 1).Gamma, 1.0f);
  ASSERT_FLOAT_EQ(Block(1, 0).Gamma, 1.0f);
  const TDisplaySettings kept = DisplaySettings[1];

  std::vector<std::string> asked;
  TForm2::ConfirmationHook() = [&](const std::string &text) {
    asked.push_back(text);
    return false;
  };
  hist->Button1Click();
  hist->SpeedButton4->click(); // "Y"
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "Die separaten Histogramm Einstellungen gehen verloren, weiter machen?");
  EXPECT_EQ(DisplaySettings[1].SeparateChannel, 2);
  EXPECT_FLOAT_EQ(Block(1, 1).Gamma, kept.Channels[1].Gamma);
  EXPECT_FALSE(DisplaySettings[1].LumaOnly);
  EXPECT_FALSE(hist->SpeedButton4->isChecked()); // released again

  TForm2::ConfirmationHook() = [](const std::string &) { return true; };
  hist->Button1Click();
  EXPECT_EQ(DisplaySettings[1].SeparateChannel, 0);
  EXPECT_TRUE(DisplayChannelsEqual(1));
  EXPECT_FLOAT_EQ(Block(1, 0).Gamma, 0.0f); // blend now
  for (QToolButton *b : hist->ChannelButtons)
    EXPECT_FALSE(b->isChecked());
}

TEST_F(HistogramWindowTest, TwelveBitsForAllBlocks) {
  Open(1, 3);
  QAction *item = PopupItem(hist, QStringLiteral("Auf 12 Bit skalieren (0->4095) "));
  ASSERT_NE(item, nullptr);
  item->trigger();
  for (int b = 0; b < 3; ++b) {
    EXPECT_FLOAT_EQ(Block(1, b).Black, 0.0f) << b;
    EXPECT_FLOAT_EQ(Block(1, b).White, 4095.0f) << b;
  }
  EXPECT_EQ(hist->Label9->text(), QStringLiteral("4095"));
  EXPECT_EQ(hist->Label2->text(), QStringLiteral("4095"));
}

TEST_F(HistogramWindowTest, StretchIntoACopy) {
  Open(1);
  Block(1, 0).Gamma = 2.0f;
  CopyDisplayChannelSettings(1);
  PopupItem(hist, QStringLiteral("Übertrage die Skalierung auf die Bildwerte!"))->trigger();
  ASSERT_TRUE(SlotHasWindow[2]);
  EXPECT_NE(SlotWindow(2), nullptr);
  EXPECT_FLOAT_EQ(Block(2, 0).Black, 0.0f);
  EXPECT_FLOAT_EQ(Block(2, 0).White, 65535.0f);
  EXPECT_FLOAT_EQ(Block(2, 0).Gamma, 1.0f);
  EXPECT_NEAR(SlotImage[2].Planes[1][50], 65535.0 * std::sqrt(0.5), 1.0); // 500 on 200..800, gamma 2
  EXPECT_FLOAT_EQ(SlotImage[1].Planes[1][50], 500.0f);
}

TEST_F(HistogramWindowTest, SettingsFilesThroughThePopup) {
  Open(1);
  Block(1, 0).Gamma = 2.5f;
  Block(1, 0).White = 700.0f;
  CopyDisplayChannelSettings(1);
  const std::string chosen = folder.File("levels.txt");
  TForm2::FileDialogScript() = [&](QFileDialog &d) { return Choose(d, chosen); };
  PopupItem(hist, QStringLiteral("Histogrammeinstellungen speichern"))->trigger();
  const std::string saved = folder.File("levels.qnh");
  ASSERT_TRUE(std::filesystem::exists(saved));

  Block(1, 0).Gamma = 1.0f;
  Block(1, 0).White = 900.0f;
  CopyDisplayChannelSettings(1);
  TForm2::FileDialogScript() = [&](QFileDialog &d) { return Choose(d, saved); };
  PopupItem(hist, QStringLiteral("Histogrammeinstellungen laden"))->trigger();
  EXPECT_FLOAT_EQ(Block(1, 0).Gamma, 2.5f);
  EXPECT_FLOAT_EQ(Block(1, 2).White, 700.0f);
  EXPECT_EQ(hist->Label9->text(), QStringLiteral("700"));
  EXPECT_TRUE(messages.empty());

  // A broken file: one message naming it, and nothing changes.
  const std::string broken = folder.File("broken.qnh");
  std::ofstream(broken) << "2\r\n100\r\nkeine Zahl\r\n";
  TForm2::FileDialogScript() = [&](QFileDialog &d) { return Choose(d, broken); };
  const TDisplaySettings before = DisplaySettings[1];
  PopupItem(hist, QStringLiteral("Histogrammeinstellungen laden"))->trigger();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Fehler: " + broken, 0), 0u) << messages[0];
  EXPECT_FLOAT_EQ(Block(1, 0).Gamma, before.Channels[0].Gamma);
  EXPECT_FLOAT_EQ(Block(1, 0).White, before.Channels[0].White);
}

TEST_F(HistogramWindowTest, HidingUnchecksTheMenuItem) {
  HistogramItemChecked = true;
  hist->hide();
  EXPECT_FALSE(HistogramItemChecked);
  EXPECT_FALSE(HistogramWindowVisible);
  // Minimising the main window hides it but keeps the item checked.
  hist->show();
  HistogramItemChecked = true;
  MainWindowInactive = true;
  hist->hide();
  MainWindowInactive = false;
  EXPECT_TRUE(HistogramItemChecked);
}

TEST_F(HistogramWindowTest, TransparentLook) {
  Open(1);
  hist->SpeedButton2->click();
  EXPECT_TRUE(HistWindowTransparent);
  hist->PaintBox1->repaint();
  // The plot's white became the panel colour, which is cut out of the window.
  const Raster &bars = hist->HistBitmap();
  ASSERT_FALSE(bars.Empty());
  const QColor key = hist->Panel1->palette().color(QPalette::Window);
  EXPECT_EQ(bars.Row(1)[bars.Width * 3 - 6], key.red());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !hist->mask().isEmpty(); }, 2000));
  EXPECT_FALSE(hist->mask().contains(QPoint(hist->Panel1->x() + 1, hist->height() - 2)));
  EXPECT_TRUE(hist->mask().contains(hist->Button1->geometry().translated(hist->Panel1->pos()).center()));
  EXPECT_TRUE(hist->mask().contains(hist->PaintBox1->mapTo(hist.data(), QPoint(0, 5)))); // the frame
  hist->SpeedButton2->click();
  EXPECT_TRUE(hist->mask().isEmpty());
}

// A resize keeps the old look until the full repaint seven ticks of Timer2 later.
TEST_F(HistogramWindowTest, ResizingRepaintsLater) {
  Open(1);
  hist->Timer2->stop();                                  // its ticks are counted here
  hist->resize(hist->width() + 40, hist->height() + 20); // the first resize after a show
  QApplication::processEvents();
  EXPECT_EQ(hist->View.DeferredRepaint, 0);
  const int oldW = hist->View.W;
  hist->resize(hist->width() + 60, hist->height() + 10);
  QApplication::processEvents();
  EXPECT_EQ(hist->View.W, oldW + 60);
  EXPECT_EQ(hist->View.DeferredRepaint, 7);
  EXPECT_TRUE(hist->Label8->isHidden());
  // The knob keeps its gamma on the longer slider.
  EXPECT_EQ(hist->View.SliderPos, hist->View.SliderLength / 2);
  for (int tick = 0; tick < 5; ++tick)
    hist->Timer2Timer();
  EXPECT_GT(hist->View.DeferredRepaint, 0);
  hist->Timer2Timer();
  EXPECT_EQ(hist->View.DeferredRepaint, 0);
  EXPECT_TRUE(hist->Label8->isVisible());
  EXPECT_EQ(hist->PaintBox1->width(), hist->View.W + 5);
  // The size is kept for the next showing, the button panel apart.
  EXPECT_EQ(HistWinBounds.Width, hist->frameGeometry().width() - HistExtraWidth);
}

// The wheel over the histogram window zooms the image last under the mouse.
TEST_F(HistogramWindowTest, WheelZoomsTheImageUnderTheMouse) {
  Open(1);
  HoverSlot = 1;
  const int before = DisplaySettings[1].Zoom;
  const QPoint at(20, 20);
  QWheelEvent up(QPointF(at), QPointF(hist->mapToGlobal(at)), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                 Qt::NoScrollPhase, false);
  QApplication::sendEvent(hist.data(), &up);
  EXPECT_EQ(DisplaySettings[1].Zoom, NextZoomStep(before));
  QWheelEvent down(QPointF(at), QPointF(hist->mapToGlobal(at)), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
  QApplication::sendEvent(hist.data(), &down);
  EXPECT_EQ(DisplaySettings[1].Zoom, before);
}

// A stretch set in the window survives saving as FITS and loading again.
TEST_F(HistogramWindowTest, AStretchSurvivesAFitsFile) {
  Open(1);
  DragShape(hist->Shape1, 30, 0);
  DragShape(hist->Shape3, 25, 0);
  hist->SqrtAxisClick(true);
  const TDisplaySettings set = DisplaySettings[1];
  const std::string name = folder.File("stretched.fts");
  ASSERT_TRUE(SaveFits(1, -32, name, true, false));
  ASSERT_TRUE(LoadImageFile(2, name));
  const TChannelLevels &a = set.Channels[0], &b = Block(2, 0);
  EXPECT_EQ(b.Black, a.Black);
  EXPECT_EQ(b.White, a.White);
  EXPECT_NEAR(b.Gamma, a.Gamma, 1e-3);
  EXPECT_EQ(b.Rounded, a.Rounded);
  EXPECT_TRUE(DisplaySettings[2].SqrtAxis);

  // Curve points, one of them dragged.
  hist->Button1Click();
  hist->Button1Click();
  DragShape(hist->PointHandles[1], 0, -15);
  const TDisplaySettings curve = DisplaySettings[1];
  const std::string curveName = folder.File("curve.fts");
  ASSERT_TRUE(SaveFits(1, -32, curveName, true, false));
  ASSERT_TRUE(LoadImageFile(3, curveName));
  EXPECT_FLOAT_EQ(Block(3, 0).Gamma, CurveModeGamma);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(Block(3, 0).CurvePoints[i].X, curve.Channels[0].CurvePoints[i].X, 1e-3 * 1000) << i;
    EXPECT_NEAR(Block(3, 0).CurvePoints[i].Y, curve.Channels[0].CurvePoints[i].Y, 1e-3) << i;
  }
}

// The histogram window stays on top of the image windows, never of the program's file
// dialogs: its own settings dialog, and the open and save dialogs of the main window, stay
// on top themselves and belong to the window that opens them.
TEST_F(HistogramWindowTest, FileDialogsStayInFrontOfTheHistogram) {
  EXPECT_TRUE(hist->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
  Open(1);
  bool seen = false;
  TForm2::FileDialogScript() = [&](QFileDialog &d) {
    d.show();
    EXPECT_TRUE(d.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(d.windowHandle()->transientParent(), hist->windowHandle());
    seen = true;
    return false;
  };
  PopupItem(hist, QStringLiteral("Histogrammeinstellungen laden"))->trigger();
  EXPECT_TRUE(seen);
  InstallFileCommands(*main);
  for (QFileDialog *d : {static_cast<QFileDialog *>(FileCommands()->OpenDialog()),
                         static_cast<QFileDialog *>(FileCommands()->SaveDialog())}) {
    SCOPED_TRACE(d->objectName().toStdString());
    d->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
    EXPECT_TRUE(d->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(d->windowHandle()->transientParent(), main->windowHandle());
    d->hide();
  }
}
