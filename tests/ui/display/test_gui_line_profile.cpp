// The line profile window in a real main window, offscreen: the chart of a line through a
// star, the blank window for a line leaving the image, the copy items by plane count, the
// read-out, the chart made an image (twice, two names), and hiding after the image closed.
#include "core/Histogram.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/MouseTools.h"
#include "display/Render.h"
#include "support/gui_mouse.h"
#include "support/program_folder.h"
#include "ui/base/ToolForms.h"
#include "ui/common/ShellCommands.h"
#include "ui/display/InfoPanel.h"
#include "ui/display/LineProfileWindow.h"
#include "ui/display/PsfWindows.h"
#include "ui/display/ToolPanel.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ShellHooksQt.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

// Charts a line through a synthetic star in a real main window and checks the chart's pixels, the
// clipboard, the status bar and the slots it leaves behind. A test first fills a slot with
// OpenStar; ShowProfile then stores the line in GuideLines[1], claims the slot through ToolSlot
// and runs the shell command that opens tool form 26. Slots, hooks, guide line and ToolSlot are
// globals shared by the tests, so tear-down closes the chart, deletes the main form and only then
// resets hooks, slots and ToolSlot.
class LineProfileGuiTest : public ::testing::Test {
protected:
  ProgramFolder folder;
  QPointer<TMainForm> form;

  void SetUp() override {
    ResetShellHooks();
    InstallQtShellHooks();
    // Answers message boxes at once, since a modal one would wait for a click that no one makes.
    // It is set after the Qt hooks are installed, so that installing them cannot replace it.
    Hooks().messageDialog = [](const std::string &, DialogKind) { return DialogAnswer::Ok; };
    form = new TMainForm;
    InstallMouseTools(*form);
    InstallInfoPanel(*form);
    InstallShellCommands(*form);
    InstallProfileWindows(*form);
    form->resize(1000, 700);
    form->show();
  }
  void TearDown() override {
    if (QWidget *w = ToolForm(26))
      w->close();
    QApplication::processEvents();
    delete form.data();
    QApplication::processEvents();
    ResetShellHooks();
    ResetAllSlots();
    ToolSlot = -1;
  }
  // A star at (40.3, 20.6) on a background of 100; colour images brighter in red.
  void OpenStar(int slot, int planes) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img = FIT{};
    img.Width = 80;
    img.Height = 40;
    img.PlaneCount = planes;
    img.IsColor = planes == 3;
    for (int p = 1; p <= planes; ++p) {
      auto &plane = img.Planes[static_cast<size_t>(p)];
      plane.resize(80 * 40);
      // The peak is 2000 / p above the background, which keeps the three curves apart: at pixel
      // (40, 21), the nearest to the centre, the planes hold about 2018, 1059 and 739.
      for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 80; ++x)
          plane[static_cast<size_t>(x + 80 * y)] = static_cast<float>(
              100 + 2000.0 / p * std::exp(-((x - 40.3) * (x - 40.3) + (y - 20.6) * (y - 20.6)) / 6.0));
    }
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotFileName[static_cast<size_t>(slot)] = folder.File("Stern " + std::to_string(slot) + " (ü).fts");
    UpdateMinMax(slot);
    ComputeHistogram(slot, true, false);
    // A failure here leaves only OpenStar, not the test that called it, and the picture is then
    // not drawn.
    ASSERT_NE(form->CreateMDIChild(slot), nullptr);
    RedrawImage(slot);
  }
  // Stands in for drawing the line with the mouse: the line and its slot are put into the globals
  // before the command runs, as the command is given only the slot. Callers check the result for
  // null before using it.
  TForm26 *ShowProfile(int slot, TGuideLine line) {
    GuideLines[1] = line;
    ToolSlot = slot;
    ShellCommandHooks().showLineProfile(slot);
    QApplication::processEvents();
    return ToolFormAs<TForm26>(26);
  }
  // Counts exact matches only, so blended pixels at a smoothed edge add nothing; the tests
  // therefore ask for a minimum and not for an exact number.
  static int CountColour(const QImage &image, QColor colour) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        n += image.pixelColor(x, y) == colour;
    return n;
  }
  // grab() paints the widget on the spot and takes its child widgets along, so the copy button is
  // in the picture and a test that looks for stray colours must leave it out.
  static QImage Chart(TForm26 *f) { return f->grab(QRect(0, 0, f->width(), f->ChartHeight())).toImage(); }
};

TEST_F(LineProfileGuiTest, TheCommandIsOfferedAndTheWindowChartsALineThroughAStar) {
  QAction *item = ShellCommands()->Item(QStringLiteral("BildliniealsDiagrammanzeigen1"));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->isVisible(), GuideLineToolAvailable);
  OpenStar(1, 3);
  // The line is given from right to left and crosses column 40 at height 20.5, close to the star's
  // centre at (40.3, 20.6).
  TForm26 *f = ShowProfile(1, {70, 21, 10, 20});
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->isVisible());
  EXPECT_EQ(f->windowTitle(), QStringLiteral(" Pixelwerte auf einer Linie"));
  EXPECT_GE(f->minimumWidth(), 200);
  EXPECT_GE(f->minimumHeight(), 180);
  EXPECT_TRUE(f->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(f->testAttribute(Qt::WA_DeleteOnClose));
  const QImage chart = Chart(f);
  ASSERT_TRUE(f->Profile.SamplesValid);
  // One sample for each column with both ends counted: 70 - 10 + 1 = 61.
  EXPECT_EQ(f->Profile.SampleCount(), 61);
  EXPECT_EQ(GuideLines[1].X0, 10); // the stored line swapped
  // Three curves in the RGB colours; no value labels yet.
  EXPECT_GT(CountColour(chart, QColor(0xFF, 0x30, 0x30)), 60);
  EXPECT_GT(CountColour(chart, QColor(0x00, 0xD0, 0x00)), 60);
  EXPECT_GT(CountColour(chart, QColor(0x40, 0x40, 0xFF)), 60);
  // "Pixelwerte eintragen": dark red, green and blue texts above the curves.
  const auto texts = [](const QImage &image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        // Red below 0xA0 shuts out the red curve itself, which is drawn with 0xFF, and the lead of
        // more than 0x30 over green and blue shuts out black, white and greys.
        const QColor c = image.pixelColor(x, y);
        n += c.red() < 0xA0 && c.red() > c.green() + 0x30 && c.red() > c.blue() + 0x30;
      }
    return n;
  };
  EXPECT_EQ(texts(chart), 0);
  f->PixelValues->setChecked(true);
  QApplication::processEvents();
  EXPECT_GT(texts(Chart(f)), 20);
}

TEST_F(LineProfileGuiTest, ALineLeavingTheImageGivesABlankWindow) {
  OpenStar(1, 1);
  // Column 80 is one past the last column of an 80 pixel wide image. A single end outside refuses
  // the whole line; it is not cut off at the border.
  TForm26 *f = ShowProfile(1, {70, 21, 80, 20});
  ASSERT_NE(f, nullptr);
  const QImage chart = Chart(f);
  const QRect button = f->Button1->geometry();
  int other = 0;
  for (int y = 0; y < chart.height(); ++y)
    for (int x = 0; x < chart.width(); ++x)
      other += !button.contains(x, y) && chart.pixelColor(x, y) != QColor(Qt::white);
  EXPECT_EQ(other, 0);
  EXPECT_FALSE(f->Profile.SamplesValid);
}

TEST_F(LineProfileGuiTest, CopyItemsFollowThePlanesAndCopyTheirValues) {
  struct Case {
    int planes;
    bool second, third;
    const char *letters;
  };
  // A grey image keeps all three captions; the items for planes 2 and 3 are only disabled.
  const Case cases[] = {{1, false, false, "RGB"}, {3, true, true, "RGB"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.planes);
    OpenStar(1, c.planes);
    TForm26 *f = ShowProfile(1, {5, 5, 60, 30});
    ASSERT_NE(f, nullptr);
    f->PreparePopupMenu2();
    const QList<QAction *> items = f->PopupMenu2->actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_TRUE(items[0]->isEnabled());
    EXPECT_EQ(items[1]->isEnabled(), c.second);
    EXPECT_EQ(items[2]->isEnabled(), c.third);
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(items[k]->text(), QStringLiteral("Copy vals to clipboard from: ") + QChar::fromLatin1(c.letters[k]));
    QTest::mouseClick(f->Button1, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), LineCopyText(f->Profile, 1));
    // One tab for each sample: columns 5 to 60 give 60 - 5 + 1 = 56.
    EXPECT_EQ(QGuiApplication::clipboard()->text().count(QLatin1Char('\t')), 56);
    if (c.planes == 3) {
      items[2]->trigger();
      EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), LineCopyText(f->Profile, 3));
    }
    // The chart goes first, while its image still exists; then slot 1 is emptied so that the next
    // case can fill it again.
    f->close();
    QApplication::processEvents();
    FreeSlot(1);
  }
}

TEST_F(LineProfileGuiTest, TheStatusBarReadsOutThePixelUnderTheMouse) {
  OpenStar(1, 1);
  TForm26 *f = ShowProfile(1, {0, 20, 79, 20});
  ASSERT_NE(f, nullptr);
  TLineChart chart;
  ASSERT_TRUE(f->Layout(chart));
  // A column half way along the plot, which falls on sample 39 of the samples 0 to 79.
  const int column = chart.AxisLeft + 1 + chart.PlotWidth / 2;
  Move(f, QPoint(column, 50), Qt::NoButton);
  QApplication::processEvents();
  const int k = ReadoutSampleIndex(80, column, chart.AxisLeft, chart.PlotWidth);
  EXPECT_EQ(k, 39);
  // The line runs along row 20 from column 0, so the sample index is also the image column.
  EXPECT_EQ(f->StatusBar1->currentMessage().toStdString(), CursorReadout(1, k, 20));
}

TEST_F(LineProfileGuiTest, TheChartBecomesAnImageWithADistinctNameEachTime) {
  OpenStar(1, 3);
  TForm26 *f = ShowProfile(1, {5, 5, 60, 30});
  ASSERT_NE(f, nullptr);
  const int a = f->MakeImageOfChart();
  const int b = f->MakeImageOfChart();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_NE(a, b);
  for (int s : {a, b}) {
    EXPECT_TRUE(IsUsedSlot(s));
    EXPECT_TRUE(SlotHasWindow[static_cast<size_t>(s)]);
    EXPECT_EQ(SlotImage[static_cast<size_t>(s)].Width, f->width());
    EXPECT_EQ(SlotImage[static_cast<size_t>(s)].Height, f->ChartHeight());
    // rfind with start 0 can only match at the beginning, so this is a test for the prefix.
    EXPECT_EQ(SlotFileName[static_cast<size_t>(s)].rfind("Grafik_", 0), 0u) << SlotFileName[static_cast<size_t>(s)];
    EXPECT_FALSE(SlotImage[static_cast<size_t>(s)].EditFlag);
  }
  EXPECT_NE(SlotFileName[static_cast<size_t>(a)], SlotFileName[static_cast<size_t>(b)]);
  EXPECT_TRUE(f->Button1->isVisible());
  // The copy button is not part of the picture: where it stands left of the value axis, all
  // is white (the axis's tick marks may reach under its right end).
  const QRect button = f->Button1->geometry();
  for (int y = button.top(); y <= button.bottom(); ++y)
    for (int x = button.left(); x < 28; ++x)
      ASSERT_EQ(GetPixelValue(a, 1, x, y), 255.0f) << x << "," << y;
}

TEST_F(LineProfileGuiTest, HidingReleasesTheLineAndFreesTheWindow) {
  OpenStar(1, 1);
  TForm26 *f = ShowProfile(1, {5, 5, 60, 30});
  ASSERT_NE(f, nullptr);
  // f dangles once the window is deleted; the QPointer turns null instead, so only guard may be
  // looked at after the events have run.
  QPointer<TForm26> guard(f);
  f->hide();
  QApplication::processEvents();
  EXPECT_EQ(ToolSlot, -1);
  EXPECT_TRUE(guard.isNull());
  EXPECT_EQ(ToolForm(26), nullptr);
  EXPECT_FALSE(FormCreated[26]);
}

// The drawn line is inverted into the picture: closing the chart (its close box, or hiding
// it) renders the picture anew from the data, so the line goes.
TEST_F(LineProfileGuiTest, ClosingTheChartTakesTheLineOffThePicture) {
  for (const bool byHiding : {false, true}) {
    SCOPED_TRACE(byHiding ? "hidden" : "closed");
    OpenStar(1, 1);
    const Raster &shown = SlotPicture(1);
    ASSERT_FALSE(shown.Empty());
    // A copy, because the inversion below changes the slot's own picture and the clean bytes are
    // needed for comparison afterwards.
    const std::vector<std::uint8_t> clean(shown.Data(), shown.Data() + shown.ByteCount());
    // What drawing the guide line leaves: a run of inverted pixels.
    Raster &picture = EditableSlotPicture(1);
    // A byte never equals its complement, so each of the 55 inverted bytes surely differs from the
    // clean picture.
    for (int x = 5; x < 60; ++x)
      picture.Row(20)[x] = static_cast<std::uint8_t>(~picture.Row(20)[x]);
    TForm26 *f = ShowProfile(1, {5, 20, 60, 20});
    ASSERT_NE(f, nullptr);
    if (byHiding)
      f->hide();
    else
      f->close();
    QApplication::processEvents();
    EXPECT_EQ(ToolSlot, -1);
    const Raster &after = SlotPicture(1);
    ASSERT_EQ(after.ByteCount(), clean.size());
    EXPECT_TRUE(std::equal(clean.begin(), clean.end(), after.Data())) << "the inverted line stayed";
    if (TMDIChild *w = SlotWindow(1))
      w->close();
    QApplication::processEvents();
    ResetAllSlots();
  }
}

TEST_F(LineProfileGuiTest, HidingAfterTheImageClosedRedrawsNoFreedSlot) {
  OpenStar(1, 1);
  TForm26 *f = ShowProfile(1, {5, 5, 60, 30});
  ASSERT_NE(f, nullptr);
  std::vector<int> redrawn;
  FreeSlot(1);
  QApplication::processEvents();
  ToolSlot = 1; // as a tool that never heard of the close would leave it
  // The recorder is installed after the slot was freed, so it notes only redraws asked for by the
  // chart's repaint and its close.
  Hooks().redrawImage = [&redrawn](int slot) { redrawn.push_back(slot); };
  f->update();
  QApplication::processEvents();
  EXPECT_FALSE(f->Profile.SamplesValid);
  f->close();
  QApplication::processEvents();
  EXPECT_TRUE(redrawn.empty());
  EXPECT_EQ(ToolSlot, -1);
}

} // namespace
