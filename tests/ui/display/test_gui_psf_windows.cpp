// The PSF windows in a real main window, offscreen: "PSF Bestimmung" opened from the locked
// star's frame, its offsets stored in the settings string and refitting at once, its plot;
// "PSF Infos" filled from the panel's pop-up and from key L, its selection, Delete and Ctrl+C.
#include "core/Histogram.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/ImageMarks.h"
#include "display/InfoPanel.h"
#include "display/MouseTools.h"
#include "display/StarBox.h"
#include "display/ZoomLayout.h"
#include "measure/StarFit.h"
#include "support/gui_mouse.h"
#include "support/program_folder.h"
#include "ui/base/ToolForms.h"
#include "ui/common/MainToolBar.h"
#include "ui/display/InfoPanel.h"
#include "ui/display/PsfWindows.h"
#include "ui/display/ToolPanel.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ShellHooksQt.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontMetrics>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

class PsfWindowsGuiTest : public ::testing::Test {
protected:
  ProgramFolder folder;
  QPointer<TMainForm> form;
  TMDIChild *window = nullptr;

  void SetUp() override {
    ResetShellHooks();
    InstallQtShellHooks();
    Hooks().messageDialog = [](const std::string &, DialogKind) { return DialogAnswer::Ok; };
    form = new TMainForm;
    InstallMouseTools(*form);
    InstallInfoPanel(*form);
    InstallMainToolBar(*form);
    InstallProfileWindows(*form);
    form->resize(1200, 800);
    form->show();
    ZoomCode = 1;
    StarBox = TLockedpart{};
    ComparisonStar = TLockedpart{};
    PsfBackgroundOffset = 0;
    PsfOverexposureOffset = 0;
    OptionFlags[33] = 0;
    SetToolMode(ToolInfo);
    window = OpenField(1);
  }
  void TearDown() override {
    for (int n : {34, 35})
      if (QWidget *w = ToolForm(n)) {
        w->close();
        delete w;
      }
    QApplication::processEvents();
    SetToolMode(ToolInfo);
    delete form.data();
    QApplication::processEvents();
    ResetShellHooks();
    ResetAllSlots();
    StarBox = TLockedpart{};
    ComparisonStar = TLockedpart{};
    PsfBackgroundOffset = 0;
    PsfOverexposureOffset = 0;
    OptionFlags[33] = 0;
    ZoomCode = 0;
  }
  // Two stars on a background of 1000.
  TMDIChild *OpenField(int slot) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img = FIT{};
    img.Width = 100;
    img.Height = 80;
    img.PlaneCount = 1;
    auto &plane = img.Planes[1];
    plane.resize(100 * 80);
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 100; ++x) {
        double v = 1000 + (x * 7 + y * 13) % 11;
        v += 3000 * std::exp(-((x - 40.3) * (x - 40.3) + (y - 35.6) * (y - 35.6)) / (2.2 * 2.2));
        v += 600 * std::exp(-((x - 70.7) * (x - 70.7) + (y - 50.2) * (y - 50.2)) / (2.2 * 2.2));
        plane[static_cast<size_t>(x + 100 * y)] = static_cast<float>(v);
      }
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotFileName[static_cast<size_t>(slot)] = folder.File("Feld " + std::to_string(slot) + ".fts");
    UpdateMinMax(slot);
    ComputeHistogram(slot, true, false);
    AutoLevels(slot, false);
    TMDIChild *w = form->CreateMDIChild(slot);
    EXPECT_NE(w, nullptr);
    RedrawImage(slot);
    return w;
  }
  void LockAt(int x, int y) {
    Move(window->Image1(), QPoint(x, y), Qt::NoButton);
    QTest::keyClick(window, Qt::Key_L);
    QApplication::processEvents();
  }
  static TInfoPanel *Panel() { return InfoPanelWidget(); }
  TForm34 *OpenPlot() {
    LockAt(40, 35);
    EXPECT_TRUE(StarBox.Measured);
    Click(Panel()->Shape1, QPoint(5, 5));
    QApplication::processEvents();
    return ToolFormAs<TForm34>(34);
  }
  static TForm35 *Table() { return ToolFormAs<TForm35>(35); }
  static QString Cell(int row, int column) {
    const QTableWidgetItem *item = Table()->StringGrid1->item(row, column);
    return item ? item->text() : QString();
  }
};

TEST_F(PsfWindowsGuiTest, TheStarFrameOpensThePlotOfTheLockedStar) {
  TForm34 *f = OpenPlot();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->isVisible());
  EXPECT_EQ(f->windowTitle(), QStringLiteral("PSF Bestimmung"));
  EXPECT_EQ(f->Label1->text(), QStringLiteral("Hintergrund:"));
  EXPECT_EQ(f->Label2->text(), QStringLiteral("Überbelichtung:"));
  EXPECT_EQ(f->SpinEdit1->minimum(), -128);
  EXPECT_EQ(f->SpinEdit1->maximum(), 127);
  EXPECT_EQ(f->Plot.Width, 201);
  EXPECT_EQ(f->Plot.Height, 121);
  // The plot shows the fit as it stands: the same picture drawn from the star box now.
  Raster expected;
  RenderPsfPlot(StarBox, FitMarks.data(), expected);
  ASSERT_EQ(expected.ByteCount(), f->Plot.ByteCount());
  EXPECT_EQ(std::memcmp(expected.Data(), f->Plot.Data(), expected.ByteCount()), 0);
  // Something is drawn: the curve darkens to green, fitted pixels to black.
  int dark = 0;
  for (int y = 0; y < 121; ++y)
    for (int x = 0; x < 201; ++x)
      dark += f->Plot.Row(y)[4 * x] < 128;
  EXPECT_GT(dark, 100);
  // Closing frees it; the panel then draws the star without the marks.
  QPointer<TForm34> guard(f);
  f->Button1->click();
  QApplication::processEvents();
  EXPECT_TRUE(guard.isNull());
  EXPECT_FALSE(FormCreated[34]);
}

TEST_F(PsfWindowsGuiTest, OffsetsAreStoredInTheSettingsStringAndRefitAtOnce) {
  TForm34 *f = OpenPlot();
  ASSERT_NE(f, nullptr);
  struct Case {
    QSpinBox *spin;
    int value;
    int position;
    const char *hex;
  };
  const Case cases[] = {{f->SpinEdit1, 5, 24, "85"}, {f->SpinEdit2, -128, 26, "00"}, {f->SpinEdit1, 127, 24, "FF"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    // The fit runs again: a wiped result comes back.
    StarBox.FwhmA = 0;
    StarBox.SigmaA = 0;
    c.spin->setValue(c.value);
    QApplication::processEvents();
    EXPECT_EQ(Fparam3Text.substr(static_cast<size_t>(c.position - 1), 2), c.hex);
    EXPECT_GT(StarBox.FwhmA, 1.0f);
    EXPECT_GT(StarBox.SigmaA, 0.5f);
  }
  EXPECT_EQ(PsfBackgroundOffset, 127);
  EXPECT_EQ(PsfOverexposureOffset, -128);
  // The window shows the values it finds when it opens again.
  f->close();
  QApplication::processEvents();
  TForm34 *again = OpenPlot();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->SpinEdit1->value(), 127);
  EXPECT_EQ(again->SpinEdit2->value(), -128);
}

TEST_F(PsfWindowsGuiTest, KeysLAndMInThePlotWindowGoToTheStarKeys) {
  TForm34 *f = OpenPlot();
  ASSERT_NE(f, nullptr);
  f->SpinEdit1->setFocus();
  Move(window->Image1(), QPoint(70, 50), Qt::NoButton);
  QTest::keyClick(f->SpinEdit1, Qt::Key_M);
  EXPECT_TRUE(ComparisonStar.Measured);
  EXPECT_EQ(f->SpinEdit1->value(), 0); // the spin edit did not take the letter
}

TEST_F(PsfWindowsGuiTest, ThePanelPopupAndKeyLFillTheTable) {
  LockAt(40, 35);
  ASSERT_TRUE(StarBox.Measured);
  TInfoPanel *p = Panel();
  QAction *add = p->PopupMenu->findChild<QAction *>(QStringLiteral("InfoszurTabellehinzufuegen1"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->text(), QStringLiteral("Infos zur Tabelle hinzufügen"));
  add->trigger();
  QApplication::processEvents();
  TForm35 *t = Table();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->isVisible());
  EXPECT_EQ(t->windowTitle(), QStringLiteral("PSF Infos"));
  EXPECT_EQ(t->StringGrid1->columnCount(), 7);
  EXPECT_EQ(t->StringGrid1->horizontalHeaderItem(6)->text(), QStringLiteral("Magnitude"));
  EXPECT_EQ(t->StringGrid1->columnWidth(0), 250);
  EXPECT_EQ(t->StringGrid1->rowCount(), 1);
  EXPECT_EQ(Cell(0, 0).toStdString(), StarInfoTexts[0]);
  EXPECT_TRUE(Cell(0, 1).startsWith(QStringLiteral("40.")));

  // With "Daten Automatisch hinzufügen" ticked, key L adds each star: the full table grows.
  t->CheckBox1->setChecked(true);
  EXPECT_EQ(OptionFlags[33], 1);
  LockAt(70, 50);
  EXPECT_EQ(t->StringGrid1->rowCount(), 2);
  EXPECT_TRUE(Cell(1, 1).startsWith(QStringLiteral("70.")));
  t->CheckBox1->setChecked(false);
  EXPECT_EQ(OptionFlags[33], 0);
  LockAt(40, 35);
  EXPECT_EQ(t->StringGrid1->rowCount(), 2);

  // "Schließen" only hides.
  t->Button1->click();
  QApplication::processEvents();
  EXPECT_EQ(Table(), t);
  EXPECT_FALSE(t->isVisible());
}

// Every value shows whole: a column too narrow for its widest text (a flux of nine digits and
// two decimals, a magnitude in exponent form) grows; the window grows with it; columns that
// fit keep the designed 64 pixels, and no column ever shrinks.
TEST_F(PsfWindowsGuiTest, ValueColumnsWidenToTheirWidestText) {
  LockAt(40, 35);
  AddPsfRow();
  TForm35 *t = Table();
  ASSERT_NE(t, nullptr);
  QApplication::processEvents();
  const int windowWidth = t->width();
  std::vector<int> before;
  for (int c = 0; c < 7; ++c)
    before.push_back(t->StringGrid1->columnWidth(c));
  t->AddRow({"far star.fits", "23456.80", "12.00", "2.50", "2.50", "123456789.00", "-1.235e+04"});
  const QFontMetrics metrics(t->StringGrid1->font());
  int grown = 0;
  for (int c = 1; c < 7; ++c) {
    SCOPED_TRACE(c);
    int widest = 0;
    for (int r = 0; r < t->StringGrid1->rowCount(); ++r)
      widest = std::max(widest, metrics.horizontalAdvance(Cell(r, c)));
    EXPECT_GE(t->StringGrid1->columnWidth(c), widest + 2 * TForm35::CellPadding);
    EXPECT_GE(t->StringGrid1->columnWidth(c), 64);
    grown += t->StringGrid1->columnWidth(c) - before[static_cast<std::size_t>(c)];
  }
  EXPECT_GT(t->StringGrid1->columnWidth(5), metrics.horizontalAdvance(QStringLiteral("123456789.00")));
  EXPECT_EQ(t->width(), windowWidth + grown);
  // Short values later do not narrow a column again.
  const int flux = t->StringGrid1->columnWidth(5);
  t->AddRow({"near.fits", "1.00", "1.00", "1.00", "1.00", "1.00", "1.00"});
  EXPECT_EQ(t->StringGrid1->columnWidth(5), flux);
}

TEST_F(PsfWindowsGuiTest, CtrlCCopiesTheSelectionAndDeleteEmptiesThenRemoves) {
  LockAt(40, 35);
  for (int k = 0; k < 3; ++k)
    AddPsfRow();
  TForm35 *t = Table();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->StringGrid1->rowCount(), 3);
  // Two rows and three columns.
  t->StringGrid1->setRangeSelected(QTableWidgetSelectionRange(0, 1, 1, 3), true);
  QTest::keyClick(t->StringGrid1, Qt::Key_C, Qt::ControlModifier);
  const QString text = QGuiApplication::clipboard()->text();
  const QStringList lines = text.split(QStringLiteral("\r\n"));
  ASSERT_EQ(lines.size(), 2);
  for (const QString &line : lines) {
    const QStringList cells = line.split(QLatin1Char('\t'));
    ASSERT_EQ(cells.size(), 3);
    EXPECT_EQ(cells[0], Cell(0, 1));
    EXPECT_EQ(cells[2], Cell(0, 3));
  }

  // A click on the first column selects the row; Delete empties it, a second Delete removes it.
  const QRect cell = t->StringGrid1->visualItemRect(t->StringGrid1->item(1, 0));
  Click(t->StringGrid1->viewport(), cell.center());
  EXPECT_TRUE(t->RowSelection());
  QTest::keyClick(t->StringGrid1, Qt::Key_Delete);
  EXPECT_EQ(t->StringGrid1->rowCount(), 3);
  EXPECT_TRUE(Cell(1, 0).isEmpty());
  EXPECT_TRUE(Cell(1, 4).isEmpty());
  QTest::keyClick(t->StringGrid1, Qt::Key_Delete);
  EXPECT_EQ(t->StringGrid1->rowCount(), 2);
  EXPECT_FALSE(Cell(1, 0).isEmpty());
  // The next entry fills the first empty row before growing the table.
  const QRect first = t->StringGrid1->visualItemRect(t->StringGrid1->item(0, 0));
  Click(t->StringGrid1->viewport(), first.center());
  QTest::keyClick(t->StringGrid1, Qt::Key_Delete);
  EXPECT_TRUE(Cell(0, 0).isEmpty());
  AddPsfRow();
  EXPECT_EQ(t->StringGrid1->rowCount(), 2);
  EXPECT_FALSE(Cell(0, 0).isEmpty());
  // A click elsewhere ends row selection; a header click selects the column's data rows.
  Click(t->StringGrid1->viewport(), t->StringGrid1->visualItemRect(t->StringGrid1->item(0, 2)).center());
  EXPECT_FALSE(t->RowSelection());
  const QHeaderView *header = t->StringGrid1->horizontalHeader();
  Click(header->viewport(), QPoint(header->sectionViewportPosition(5) + 5, header->height() / 2));
  const auto ranges = t->StringGrid1->selectedRanges();
  ASSERT_EQ(ranges.size(), 1);
  EXPECT_EQ(ranges[0].leftColumn(), 5);
  EXPECT_EQ(ranges[0].rightColumn(), 5);
  EXPECT_EQ(ranges[0].topRow(), 0);
  EXPECT_EQ(ranges[0].bottomRow(), 1);
}

} // namespace
