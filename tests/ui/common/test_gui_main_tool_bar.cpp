// The main tool bar and the state of menus and buttons, offscreen: buttons shown as their
// commands exist, states following the active image and the busy lock, the undo button,
// the paste pop-up, the show/hide items across a restart, the memory tool bar and the
// translation of the tool bar at the first showing.
#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/PlaneNames.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "core/Undo.h"
#include "display/ImageMarks.h"
#include "display/ZoomLayout.h"
#include "support/program_folder.h"
#include "support/slot_images.h"
#include "ui/base/ToolForms.h"
#include "ui/common/FileCommands.h"
#include "ui/common/MainToolBar.h"
#include "ui/common/MemoryToolBar.h"
#include "ui/display/HistogramWindow.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/DisplayToolLists.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ShellHooksQt.h"
#include "ui/shell/StartupForms.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <gtest/gtest.h>

#include <fstream>

using namespace quenlith;
using quenlith::testing_support::ProgramFolder;

namespace {

QAction *FindItem(QMenu *menu, const QString &caption) {
  for (QAction *a : menu->actions())
    if (GermanCaption(a) == caption)
      return a;
  return nullptr;
}

class MainToolBarTest : public ::testing::Test {
protected:
  ProgramFolder folder;
  QPointer<TMainForm> form;
  TMainToolBar *bar = nullptr;

  void SetUp() override {
    ResetShellHooks();
    InstallQtShellHooks();
    Hooks().messageDialog = [](const std::string &, DialogKind) { return DialogAnswer::Ok; };
    MainFormHooks() = {};
    MainToolBarHooks() = {};
    ImageWindowHooks() = {};
    CommandLineFiles.clear();
  }
  void TearDown() override {
    OperationRunning = false;
    OperationFinished = true;
    delete form.data();
    QApplication::clipboard()->clear();
    SetUndoChangedHandler({});
    DropAllUndoFrames();
    ResetShellHooks();
    MainFormHooks() = {};
    MainToolBarHooks() = {};
    ImageWindowHooks() = {};
    ResetAllSlots();
    ResetPlaneNames();
    ToolMode = 1;
  }
  // The main window as the program builds it, shown.
  void Start(bool show = true) {
    form = new TMainForm;
    InstallFileCommands(*form);
    InstallMainToolBar(*form);
    CreateStartupForms(form.data());
    bar = MainToolBar();
    ASSERT_NE(bar, nullptr);
    if (show) {
      form->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(form.data()));
    }
  }
  // An 8 x 6 image in the slot with its window, grey or colour.
  void Image(int slot, bool colour) {
    testing_support::MakeImage(slot, 8, 6, colour ? 3 : 1, [](int x, int y, int p) { return float(x * 10 + y + p); });
    SlotFileName[static_cast<size_t>(slot)] = "bild" + std::to_string(slot) + ".fts";
    ResetDisplaySettings(slot, 255);
    ComputeHistogram(slot, true, true);
    ShowImageWindow(slot);
    ASSERT_NE(SlotWindow(slot), nullptr);
  }
  void Activate(int slot) {
    form->MdiArea()->setActiveSubWindow(SlotWindow(slot));
    QApplication::processEvents();
  }
  QToolButton *Button(const char *name) const { return form->findChild<QToolButton *>(QString::fromLatin1(name)); }
  QAction *WindowItem(const char *caption) const { return FindItem(form->WindowMenu(), QString::fromUtf8(caption)); }
};

TEST_F(MainToolBarTest, ButtonsInOrderAndShownOnceTheirCommandsExist) {
  Start();
  QToolBar *tb = bar->ToolBar1();
  ASSERT_EQ(tb->objectName(), QStringLiteral("ToolBar1"));
  // Left to right as laid out: the picture buttons around the display buttons.
  std::vector<QString> names;
  for (QAction *a : tb->actions())
    if (QWidget *w = tb->widgetForAction(a))
      names.push_back(w->objectName());
  ASSERT_GE(names.size(), 14u);
  for (int n = 1; n <= 8; ++n)
    EXPECT_EQ(names[static_cast<size_t>(n - 1)], QStringLiteral("PNGButton%1").arg(n));
  EXPECT_EQ(names[9], QStringLiteral("PNGButton9"));
  EXPECT_EQ(names[13], QStringLiteral("PNGButton13"));
  EXPECT_EQ(bar->Lists()->Button(1)->objectName(), QStringLiteral("RxSpeedButton1"));
  EXPECT_EQ(bar->PNGButton(7)->toolTip(), QStringLiteral("Bild kopieren"));

  // Open, save, copy, shift method, histogram, FITS header and exit have their commands;
  // mirror, turn, invert and crop come later, the info panel as well.
  for (int n : {1, 2, 7, 9, 10, 11, 13})
    EXPECT_TRUE(bar->ButtonShown(n)) << n;
  for (int n : {3, 4, 5, 6, 8, 12})
    EXPECT_FALSE(bar->ButtonShown(n)) << n;
  int mirrored = 0;
  bar->RegisterToolButtonCommand(3, [&mirrored] { ++mirrored; });
  EXPECT_TRUE(bar->ButtonShown(3));

  // A left press runs the command (once the press has been handled); other buttons do not.
  Image(1, false);
  Activate(1);
  QTest::mousePress(bar->PNGButton(3), Qt::RightButton);
  QTest::mouseRelease(bar->PNGButton(3), Qt::RightButton);
  QTest::qWait(20);
  EXPECT_EQ(mirrored, 0);
  QTest::mouseClick(bar->PNGButton(3), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return mirrored == 1; }, 5000));
}

TEST_F(MainToolBarTest, CommandsRegisteredBeforeTheToolBarAreKept) {
  int cropped = 0;
  RegisterToolButtonCommand(8, [&cropped] { ++cropped; });
  Start();
  EXPECT_TRUE(bar->ButtonShown(8));
  Image(1, false);
  Activate(1);
  SlotMarks[1].Shape1Visible = true;
  bar->EnableMenuItems();
  bar->PictureButtonDown(8);
  EXPECT_EQ(cropped, 1);
}

TEST_F(MainToolBarTest, HistogramButtonAndItemToggleTheHistogramWindow) {
  Start();
  // The histogram window is created at start-up, so its button and item are there at once.
  ASSERT_NE(qobject_cast<TForm2 *>(ToolForm(2)), nullptr);
  EXPECT_TRUE(bar->ButtonShown(10));
  EXPECT_TRUE(bar->HistogramItem()->isVisible());

  // Button and item toggle the window and the item follows it.
  QWidget *histogram = ToolForm(2);
  HistogramItemChecked = false;
  bar->HistogramItem()->setChecked(false);
  histogram->hide();
  bar->PictureButtonDown(10);
  EXPECT_TRUE(HistogramItemChecked);
  EXPECT_TRUE(bar->HistogramItem()->isChecked());
  EXPECT_TRUE(histogram->isVisible());
  bar->HistogramItem()->trigger();
  EXPECT_FALSE(histogram->isVisible());
  EXPECT_FALSE(HistogramItemChecked);
  // Shown and closed by other means: the item follows.
  histogram->show();
  EXPECT_TRUE(bar->HistogramItem()->isChecked());
  histogram->close();
  EXPECT_FALSE(bar->HistogramItem()->isChecked());
  EXPECT_FALSE(HistogramItemChecked);
}

TEST_F(MainToolBarTest, ShowHideItemsFollowTheirWindowsAndSurviveARestart) {
  Start();
  QWidget *header = ToolForm(3);
  ASSERT_NE(header, nullptr);
  EXPECT_FALSE(header->isVisible());
  EXPECT_FALSE(bar->FitsHeaderItem()->isChecked());
  bar->PictureButtonDown(11);
  EXPECT_TRUE(header->isVisible());
  EXPECT_TRUE(bar->FitsHeaderItem()->isChecked());
  EXPECT_TRUE(FitsHeaderItemChecked);
  // Closing the window itself unchecks the item.
  header->close();
  EXPECT_FALSE(bar->FitsHeaderItem()->isChecked());
  bar->FitsHeaderItem()->trigger();
  EXPECT_TRUE(header->isVisible());

  // The info panel item keeps its state while there is no panel.
  InfoPanelItemChecked = false;
  HistogramItemChecked = false;
  form->close(); // a normal close writes the settings
  delete form.data();
  ResetSettings();
  EXPECT_FALSE(FitsHeaderItemChecked);

  Start();
  EXPECT_TRUE(FitsHeaderItemChecked);
  EXPECT_TRUE(bar->FitsHeaderItem()->isChecked());
  EXPECT_FALSE(bar->InfoPanelItem()->isChecked());
  EXPECT_FALSE(bar->HistogramItem()->isChecked());
  EXPECT_TRUE(QTest::qWaitFor([] { return ToolForm(3) && ToolForm(3)->isVisible(); }, 5000));
}

TEST_F(MainToolBarTest, InfoPanelButtonTogglesThePanelAndTheTool) {
  Start();
  EXPECT_FALSE(bar->ButtonShown(12));
  // A panel of that name inside a tool window is not the info panel.
  auto *header = ToolForm(3);
  ASSERT_NE(header, nullptr);
  (new QWidget(header))->setObjectName(QStringLiteral("Panel1"));
  bar->EnableMenuItems();
  EXPECT_FALSE(bar->ButtonShown(12));
  auto *panel = new QWidget(form.data());
  panel->setObjectName(QStringLiteral("Panel1"));
  std::vector<int> modes;
  MainToolBarHooks().setToolMode = [&modes](int mode) { modes.push_back(mode); };
  bar->EnableMenuItems();
  ASSERT_TRUE(bar->ButtonShown(12));
  ASSERT_TRUE(bar->InfoPanelItem()->isChecked());
  bar->PictureButtonDown(12);
  EXPECT_FALSE(InfoPanelItemChecked);
  EXPECT_TRUE(panel->isHidden());
  EXPECT_EQ(modes, std::vector<int>{1});
  ToolMode = 2;
  bar->PictureButtonDown(12);
  EXPECT_TRUE(InfoPanelItemChecked);
  EXPECT_FALSE(panel->isHidden());
  EXPECT_EQ(modes, (std::vector<int>{1, 2}));
}

TEST_F(MainToolBarTest, StatesFollowTheActiveImageAndTheBusyLock) {
  Start();
  // A later module's menu, made with its German captions.
  QMenu *combine = form->menuBar()->addMenu(QStringLiteral("Bilder &Kombinieren"));
  QAction *add = combine->addAction(QStringLiteral("Bild addieren (mit Verschiebung)"));
  QAction *rgb = combine->addAction(QStringLiteral("&3 s/w Bilder zu RGB Bild (mit Verschiebung)"));
  QMenu *dark = combine->addMenu(QStringLiteral("Dunkelbildsubtraktion"));
  QAction *darkItem = dark->addAction(QStringLiteral("Masterdark abziehen"));
  QMenu *edit = form->menuBar()->addMenu(QStringLiteral("&Bearbeiten"));
  QAction *split = edit->addAction(QStringLiteral("Farb-Bild in 3 s/w Bilder aufteilen"));
  QAction *ccd = edit->addAction(QStringLiteral("Farb-&CCD zu RGB Bild"));
  bar->RegisterToolButtonCommand(3, [] {});

  bar->EnableMenuItems();
  EXPECT_FALSE(WindowItem("Überla&ppend")->isEnabled());
  EXPECT_FALSE(bar->PNGButton(2)->isEnabled());
  EXPECT_FALSE(bar->Lists()->Button(2)->isEnabled());
  EXPECT_TRUE(bar->PNGButton(1)->isEnabled());

  Image(1, false);
  Image(2, true);
  Activate(1);
  EXPECT_TRUE(WindowItem("Überla&ppend")->isEnabled());
  EXPECT_TRUE(bar->PNGButton(3)->isEnabled());
  EXPECT_TRUE(ccd->isEnabled());
  EXPECT_FALSE(split->isEnabled());
  EXPECT_FALSE(bar->Lists()->Button(3)->isEnabled());
  EXPECT_EQ(bar->Lists()->Button(2)->property("Tag").toInt(), 2);
  EXPECT_TRUE(add->isEnabled());
  EXPECT_TRUE(darkItem->isEnabled());
  EXPECT_FALSE(rgb->isEnabled()); // three images needed
  Activate(2);
  EXPECT_TRUE(split->isEnabled());
  EXPECT_FALSE(ccd->isEnabled());
  EXPECT_TRUE(bar->Lists()->Button(3)->isEnabled());
  EXPECT_EQ(bar->Lists()->Button(2)->text(), QStringLiteral("RGB"));

  // The busy lock: commands off, window arrangement stays; "Speichern" stays for the images
  // the lock does not hold (its own two refuse and say why in the status line).
  SourceSlot = 1;
  ResultSlot = 2;
  SetBusyLock(true);
  EXPECT_TRUE(bar->PNGButton(2)->isEnabled());
  EXPECT_FALSE(bar->PNGButton(3)->isEnabled());
  EXPECT_FALSE(add->isEnabled());
  EXPECT_FALSE(darkItem->isEnabled());
  EXPECT_TRUE(WindowItem("Überla&ppend")->isEnabled());
  SetBusyLock(false);
  SourceSlot = ResultSlot = -1;
  EXPECT_TRUE(bar->PNGButton(2)->isEnabled());
  EXPECT_TRUE(add->isEnabled());

  // Back to one window: nothing to combine.
  SlotWindow(2)->close();
  QApplication::processEvents();
  bar->EnableMenuItems();
  EXPECT_FALSE(add->isEnabled());
  EXPECT_FALSE(darkItem->isEnabled());

  // Opening "&Bearbeiten" recomputes the states.
  split->setEnabled(true);
  QMetaObject::invokeMethod(edit, "aboutToShow");
  EXPECT_FALSE(split->isEnabled());
}

TEST_F(MainToolBarTest, CropButtonFollowsTheMarksOfTheActiveWindow) {
  Start();
  bar->RegisterToolButtonCommand(8, [] {});
  Image(1, false);
  Activate(1);
  EXPECT_FALSE(bar->PNGButton(8)->isEnabled());
  SlotMarks[1].Shape1Visible = true;
  bar->EnableMenuItems();
  EXPECT_TRUE(bar->PNGButton(8)->isEnabled());
  SlotMarks[1].Shape2Visible = true;
  bar->EnableMenuItems();
  EXPECT_FALSE(bar->PNGButton(8)->isEnabled());
}

TEST_F(MainToolBarTest, CopyButtonOpensTheCopyInItsOwnWindow) {
  Start();
  Image(1, true);
  Activate(1);
  bar->PictureButtonDown(7);
  ASSERT_NE(SlotWindow(2), nullptr);
  EXPECT_TRUE(SlotImage[2].IsColor);
  EXPECT_EQ(SlotImage[2].Planes[3], SlotImage[1].Planes[3]);
  EXPECT_TRUE(SlotImage[2].Derived);
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
  // Without an image nothing happens.
  ResetShellHooks();
  Hooks().activeWindowSlot = [] { return -1; };
  bar->PNGButton7MouseDown();
  EXPECT_FALSE(SlotUsed[3]);
}

TEST_F(MainToolBarTest, UndoButtonEnabledExactlyWhileFramesExist) {
  Start();
  QAction *undo = bar->UndoAction();
  EXPECT_EQ(undo->objectName(), QStringLiteral("SpeedButton3"));
  EXPECT_FALSE(undo->isEnabled());
  Image(1, false);
  Image(2, false);
  const float before = SlotImage[1].Planes[1][0];
  SaveUndoFrame(1, 0, 2, 0, 2);
  EXPECT_TRUE(undo->isEnabled());
  SaveUndoFrame(2, 0, 2, 0, 2);
  DropUndoFrames(2);
  EXPECT_TRUE(undo->isEnabled());
  SlotImage[1].Planes[1][0] = -5.0f;
  undo->trigger();
  EXPECT_EQ(SlotImage[1].Planes[1][0], before);
  EXPECT_FALSE(undo->isEnabled());
  SaveUndoFrame(2, 0, 1, 0, 1);
  EXPECT_TRUE(undo->isEnabled());
  DropUndoFrames(2);
  EXPECT_FALSE(undo->isEnabled());
}

TEST_F(MainToolBarTest, PastePopupOnlyWithAPictureInTheClipboard) {
  Start();
  QApplication::clipboard()->clear();
  bar->FormMouseDown(QPoint(30, 40), Qt::RightButton);
  EXPECT_FALSE(bar->PastePopup()->isVisible());

  QImage picture(5, 4, QImage::Format_RGB32);
  picture.fill(qRgb(10, 200, 30));
  QApplication::clipboard()->setImage(picture);
  bar->FormMouseDown(QPoint(30, 40), Qt::LeftButton);
  EXPECT_FALSE(bar->PastePopup()->isVisible());
  bar->FormMouseDown(QPoint(30, 40), Qt::RightButton);
  ASSERT_TRUE(bar->PastePopup()->isVisible());
  // At the click, below the menu bar and the tool bar of the main window.
  const int clientTop = form->menuWidget()->height();
  EXPECT_EQ(bar->PastePopupPosition(QPoint(30, 40)),
            form->mapToGlobal(QPoint(30, clientTop + 40 + bar->ToolBar1()->height())));
  bar->PastePopup()->hide();
  bar->PasteItem()->trigger();
  ASSERT_NE(SlotWindow(1), nullptr);
  EXPECT_EQ(SlotImage[1].Width, 5);
  EXPECT_TRUE(SlotImage[1].IsColor);
}

TEST_F(MainToolBarTest, HoverPicturesHopWithTheOption) {
  Start();
  const auto picture = [this](int n, QIcon::Mode mode) {
    return bar->PNGButton(n)->icon().pixmap(QSize(24, 24), mode).toImage();
  };
  for (bool hop : {false, true}) {
    SCOPED_TRACE(hop);
    bar->MakeHoverImages(hop);
    for (int n : {1, 2, 13}) {
      const QImage normal = picture(n, QIcon::Normal), hover = picture(n, QIcon::Active);
      // Without hop the hover picture covers the same pixels; with hop one row higher.
      for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 24; ++x)
          ASSERT_EQ(qAlpha(hover.pixel(x, y)), qAlpha(normal.pixel(x, hop ? y + 1 : y))) << n << " " << x << "," << y;
      for (int x = 0; x < 24 && hop; ++x)
        ASSERT_EQ(qAlpha(hover.pixel(x, 23)), 0);
    }
  }
}

TEST_F(MainToolBarTest, ShiftMethodButtonTogglesItsTag) {
  ShiftMethodChoice = 0;
  Start();
  QToolButton *b = bar->PNGButton(9);
  EXPECT_EQ(b->property("Tag").toInt(), 0);
  EXPECT_EQ(b->toolTip(), QStringLiteral("Verschiebung bestimmen: Helligkeitsschwerpunkt"));
  bar->PictureButtonDown(9);
  EXPECT_EQ(b->property("Tag").toInt(), 1);
  EXPECT_EQ(ShiftMethodChoice, 1);
  EXPECT_EQ(b->toolTip(), QStringLiteral("Verschiebung bestimmen: Kreuzkorrelation"));
  b->setProperty("Tag", 7); // a stray value counts as 1
  bar->UpdateShiftMethodButton();
  EXPECT_EQ(b->property("Tag").toInt(), 1);
  ShiftMethodChoice = 0;
}

TEST_F(MainToolBarTest, ExitButtonClosesTheMainWindow) {
  Start();
  QSignalSpy closed(form.data(), &TMainForm::formClosed);
  bar->PictureButtonDown(13);
  EXPECT_EQ(closed.count(), 1);
}

TEST_F(MainToolBarTest, StoredZoomPresetShowsOnTheZoomButton) {
  std::ofstream(folder.path / "quenlith.ini", std::ios::binary) << "Zoom: " << ZoomStoredValue(50) << "\r\n";
  Start(false);
  EXPECT_EQ(bar->Lists()->Button(1)->text(), QStringLiteral("50%"));
  ZoomCode = 0;
}

TEST_F(MainToolBarTest, MemoryBarDrawsTheMapAndItsCloseButtonSwitchesItOff) {
  Start();
  TMemoryToolBar *mem = bar->MemoryToolBar();
  EXPECT_FALSE(mem->isVisible());
  OptionFlags[43] = 1;
  ApplyMemoryDisplayOption();
  QTest::qWait(20);
  EXPECT_TRUE(mem->isVisible());
  EXPECT_TRUE(mem->Timer3()->isActive());
  EXPECT_EQ(mem->Timer3()->interval(), 1000);
  EXPECT_EQ(mem->CheckBox5()->text(), QStringLiteral(" zoom"));

  // 1 GB laid out: committed, reserved, free, a quarter each (the compacted map keeps
  // free gaps up to 64 MB, so the free quarter is given as many small gaps).
  constexpr std::uint64_t MB = 1048576;
  std::vector<TMemoryRegion> regions = {{0, 256 * MB, TMemoryKind::Committed},
                                        {256 * MB, 256 * MB, TMemoryKind::Reserved}};
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t at = 512 * MB + static_cast<std::uint64_t>(i) * 64 * MB;
    regions.push_back({at, 32 * MB, TMemoryKind::Free});
    regions.push_back({at + 32 * MB, 32 * MB, TMemoryKind::Committed});
  }
  mem->SetRegionSource([regions](std::vector<TMemoryRegion> &out) {
    out = regions;
    return true;
  });
  mem->CheckBox5()->setChecked(true);
  mem->Timer3Timer();
  const QImage &canvas = mem->MapCanvas();
  const int w = mem->MapWidth();
  EXPECT_EQ(canvas.width(), w + 12);
  ASSERT_GT(w, 100);
  // Zoomed: the first 400 MB over the whole width, committed up to 256 MB, then reserved.
  EXPECT_EQ(canvas.pixel(2, 2), qRgb(255, 0, 0));
  EXPECT_EQ(canvas.pixel(w * 300 / 400, 2), qRgb(255, 255, 0));
  EXPECT_EQ(canvas.pixel(w - 2, 2), qRgb(255, 255, 0));

  // Unzoomed the map spans 2 GB: the regions fill half of it and the rest, drawn yellow
  // before, is cleared.
  mem->CheckBox5()->setChecked(false);
  mem->Timer3Timer();
  EXPECT_EQ(canvas.pixel(w / 16, 2), qRgb(255, 0, 0));
  EXPECT_EQ(canvas.pixel(w * 3 / 16, 2), qRgb(255, 255, 0));
  EXPECT_EQ(canvas.pixel(w - 2, 2), mem->palette().color(QPalette::Window).rgb());

  // The close button switches the option off.
  mem->SpeedButtonExitP3()->click();
  EXPECT_EQ(OptionFlags[43], 0);
  EXPECT_FALSE(mem->isVisible());
  EXPECT_FALSE(mem->Timer3()->isActive());
}

TEST_F(MainToolBarTest, FirstShowingTranslatesTheToolBarAndItemsKeepTheirRules) {
  std::ofstream(folder.path / "QNlang_Test.txt", std::ios::binary)
      << "[0_V\r\n[1]3.0\r\n[1_M\r\n[4.1]Cascade\r\n[4.8]Histogram\r\n[4.10]Info/tools\r\n"
         "[2_W\r\n[1]Open\r\n[7]Copy image\r\n[9]Global zoom\r\n[9.1]Auto\r\n[10.4]4 ramps\r\n[17]Quit\r\n"
         "[3_I\r\n[8]Undo\r\n[4_T\r\n[19]of\r\n[5_\r\n[6_\r\n[7_C\r\n[21]Red\r\n[22]Green\r\n[23]Blue\r\n"
         "[8_R\r\n[9_\r\n[10_B\r\n[2.18]Paste bitmap\r\n";
  Start();
  ASSERT_TRUE(LangActive);
  EXPECT_EQ(bar->PNGButton(1)->toolTip(), QStringLiteral("Open"));
  EXPECT_EQ(bar->PNGButton(7)->toolTip(), QStringLiteral("Copy image"));
  EXPECT_EQ(bar->PNGButton(2)->toolTip(), QStringLiteral("Speichern")); // no entry: German
  EXPECT_EQ(bar->PNGButton(13)->statusTip(), QStringLiteral("Quit"));
  EXPECT_EQ(bar->Lists()->Button(1)->toolTip(), QStringLiteral("Global zoom"));
  EXPECT_EQ(bar->Lists()->List(1)->item(0)->text(), QStringLiteral("Auto"));
  EXPECT_EQ(bar->Lists()->List(2)->item(3)->text(), QStringLiteral("4 ramps"));
  EXPECT_EQ(bar->UndoAction()->toolTip(), QStringLiteral("Undo"));
  EXPECT_EQ(bar->PasteItem()->text(), QStringLiteral("Paste bitmap"));
  EXPECT_EQ(PlaneColourNames[0], "Red");
  EXPECT_EQ(PlaneFilePrefixes[1], "Green_of_");
  EXPECT_EQ(bar->Lists()->List(4)->item(4)->text(), QStringLiteral("RB"));
  EXPECT_EQ(bar->Lists()->List(5)->item(4)->text(), QStringLiteral("UV"));

  // The window menu in its fixed order; the rule still finds the translated items.
  QAction *cascade = form->WindowMenu()->findChild<QAction *>(QStringLiteral("WindowCascadeItem"));
  ASSERT_NE(cascade, nullptr);
  EXPECT_EQ(cascade->text(), QStringLiteral("Cascade"));
  EXPECT_EQ(bar->HistogramItem()->text(), QStringLiteral("Histogram"));
  EXPECT_EQ(bar->InfoPanelItem()->text(), QStringLiteral("Info/tools"));
  EXPECT_EQ(bar->FitsHeaderItem()->text(), QStringLiteral("&Fits-Header"));
  bar->EnableMenuItems();
  EXPECT_FALSE(cascade->isEnabled());
  Image(1, false);
  Activate(1);
  EXPECT_TRUE(cascade->isEnabled());

  // The language file is 1.4 versions behind: its hint always tells of a newer one.
  bar->ShowHint(QStringLiteral("Open"));
  EXPECT_EQ(form->statusBar()->currentMessage(), QStringLiteral("Open     A newer Language Textfile is available"));
  bar->ShowHint(QString());
  EXPECT_TRUE(form->statusBar()->currentMessage().isEmpty());
}

} // namespace
