// The mouse tools in real image windows, offscreen: the tool part of the info panel, clicks
// and drags of every tool, their previews on the picture, undo after each, and windows
// that close while a tool waits.
#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/NoData.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "core/Undo.h"
#include "display/MouseTools.h"
#include "display/Render.h"
#include "display/StarBox.h"
#include "display/ZoomLayout.h"
#include "support/gui_mouse.h"
#include "support/program_folder.h"
#include "ui/base/ToolForms.h"
#include "ui/common/GuideLinePrompt.h"
#include "ui/common/MainToolBar.h"
#include "ui/common/TextDialog.h"
#include "ui/display/ToolPanel.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/ImageWindowTools.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/PictureWidget.h"
#include "ui/shell/ShellHooksQt.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

// Sends clicks, moves and drags to real image windows and compares three things the tools may
// change: the image data in the slots, the rendered picture and the tools' global state. A pending
// text, arrow or guide line shows in the picture; text and arrows enter the data only with the
// placing click, and one undo frame must then restore the data exactly. ToolSlot names the image a
// started action belongs to, and clicks in other windows must leave it alone. The fixture opens
// its windows at 100 %, where a position in the picture widget is also the image pixel.
void Hover(QWidget *w, QPoint p) {
  Move(w, p, Qt::NoButton);
}

// Copies the picture row by row, only the bytes that hold pixels, so that anything stored past a
// row's end cannot upset a comparison. Being a copy, the result stays as a reference while a
// preview changes the picture.
std::vector<std::uint8_t> PictureBytes(int slot) {
  const Raster &r = SlotPicture(slot);
  std::vector<std::uint8_t> out;
  const size_t row = static_cast<size_t>(r.Width) * static_cast<size_t>(BytesPerPixel(r.Format));
  for (int y = 0; y < r.Height; ++y)
    out.insert(out.end(), r.Row(y), r.Row(y) + row);
  return out;
}

// Planes are counted from 1 and stored row by row: pixel (10, 12) of an 80 wide image is entry 12
// * 80 + 10 = 970. Nothing is range-checked, so the caller keeps inside the image.
float Pix(int slot, int x, int y, int plane = 1) {
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  return img.Planes[static_cast<size_t>(plane)]
                   [static_cast<size_t>(y) * static_cast<size_t>(img.Width) + static_cast<size_t>(x)];
}

// The tool state is global and outlives the main form, so set-up clears the stamp source, the
// same-spot flag and the undo frames itself instead of relying on the previous test.
class MouseToolsGuiTest : public ::testing::Test {
protected:
  ProgramFolder folder;
  QPointer<TMainForm> form;

  void SetUp() override {
    ResetShellHooks();
    InstallQtShellHooks();
    Hooks().messageDialog = [](const std::string &, DialogKind) { return DialogAnswer::Ok; };
    form = new TMainForm;
    InstallMouseTools(*form);
    form->resize(1200, 800);
    form->show();
    ZoomCode = 1; // fixed 100 %
    DropAllUndoFrames();
    StampSource = TLockedpart{};
    CopyFromSameSpot = false;
    SetToolMode(ToolInfo);
  }
  void TearDown() override {
    SetToolMode(ToolInfo);
    // The tests hang lambdas here that refer to their local variables. Those are gone by now, so
    // the hooks are emptied before deleting the form could call one.
    MouseToolHooks() = {};
    OperationFinished = true;
    delete form.data();
    QApplication::processEvents();
    ResetShellHooks();
    DropAllUndoFrames();
    ResetAllSlots();
    ZoomCode = 0;
  }
  // A grey (or colour) 80 x 60 image whose pixels differ, in its own window.
  TMDIChild *Open(int slot, int planes = 1, float base = 0.0f) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img = FIT{};
    img.Width = 80;
    img.Height = 60;
    img.PlaneCount = planes;
    img.IsColor = planes == 3;
    for (int p = 1; p <= planes; ++p) {
      img.Planes[static_cast<size_t>(p)].resize(80 * 60);
      // Values step by 3 across, 7 down and 50 from plane to plane, modulo 250, so a pixel taken
      // from a direct neighbour shows up. Plane 1 at (10, 12) holds 30 + 84 + 50 = 164 above the
      // base.
      for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 80; ++x)
          img.Planes[static_cast<size_t>(p)][static_cast<size_t>(x + 80 * y)] =
              base + static_cast<float>((x * 3 + y * 7 + 50 * p) % 250);
    }
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotFileName[static_cast<size_t>(slot)] = folder.File("image" + std::to_string(slot) + ".fts");
    UpdateMinMax(slot);
    ComputeHistogram(slot, true, false);
    TDisplaySettings &ds = DisplaySettings[static_cast<size_t>(slot)];
    for (auto &b : ds.Channels) {
      b.Black = 0;
      b.White = base + 255;
      b.Gamma = 1;
    }
    TMDIChild *w = form->CreateMDIChild(slot);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_NE(w, nullptr);
    RedrawImage(slot);
    return w;
  }
  TToolPanel *Panel() { return ToolPanel(); }
};

TEST_F(MouseToolsGuiTest, PanelShowsTheControlsOfEachTool) {
  TToolPanel *p = Panel();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->parentWidget(), InfoPanel());
  EXPECT_EQ(p->SpeedButton6->text(), QStringLiteral("T "));
  EXPECT_EQ(p->SpeedButton2->toolTip(), QStringLiteral("Stempel: Rechtsklick->Auswahl, Linksklick->malen"));
  EXPECT_EQ(p->SpinEdit2->toolTip(), QStringLiteral("Stempel Größe"));
  struct Case {
    int mode;
    bool combo, size, font, sameSpot, enabled;
    QToolButton *pressed;
  };
  const Case cases[] = {
      {ToolInfo, false, false, false, false, true, p->SpeedButton1},
      {ToolStamp, true, true, false, false, true, p->SpeedButton2},
      {ToolText, false, false, true, false, true, p->SpeedButton6},
      {ToolArrow, false, false, false, false, true, p->SpeedButton5y},
      {ToolCopyStamp, true, true, false, true, true, p->SpeedButton4},
      {ToolPsfMarking, false, false, false, false, false, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    SetToolMode(c.mode);
    EXPECT_EQ(ToolMode, c.mode);
    // isHidden() asks for the control's own state; isVisible() would also be false whenever a
    // parent is not shown.
    EXPECT_EQ(!p->ComboBox1->isHidden(), c.combo);
    EXPECT_EQ(!p->SpinEdit2->isHidden(), c.size);
    EXPECT_EQ(!p->SpinEdit1->isHidden(), c.font);
    EXPECT_EQ(!p->SpeedButton5->isHidden(), c.sameSpot);
    EXPECT_EQ(p->SpeedButton4->isEnabled(), c.enabled);
    if (c.pressed) {
      EXPECT_TRUE(c.pressed->isChecked());
    }
  }
}

TEST_F(MouseToolsGuiTest, InfoPanelItemHidesThePanelAndReturnsToTheInfoTool) {
  InstallMainToolBar(*form);
  QAction *item = MainToolBar()->InfoPanelItem();
  ASSERT_TRUE(item->isVisible()); // the panel exists, so its item shows
  QWidget *panel = form->findChild<QWidget *>(QStringLiteral("Panel1"));
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isAncestorOf(ToolPanel()));
  SetToolMode(ToolCopyStamp);
  // setChecked() does not emit triggered(), so the handler is called by hand, and after the tick
  // has changed, because the panel has to follow the new state.
  item->setChecked(false);
  MainToolBar()->InfoPanelItemClick();
  EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(ToolMode, ToolInfo);
  EXPECT_TRUE(Panel()->SpeedButton1->isChecked());
  item->setChecked(true);
  MainToolBar()->InfoPanelItemClick();
  EXPECT_TRUE(panel->isVisible());
}

TEST_F(MouseToolsGuiTest, StampSizeLimitsAndStoredSize) {
  TToolPanel *p = Panel();
  SetToolMode(ToolCopyStamp);
  p->SpinEdit2->setValue(50);
  EXPECT_EQ(StampRadiusSq, 650); // round(25.5^2)
  // Characters 15 and 16 hold the size; substr counts from 0, SetFparam3Digits below from 1.
  EXPECT_EQ(Fparam3Text.substr(14, 2), "50");
  SetToolMode(ToolStamp);
  // The stamp allows 31 at most, so the 50 is cut down and the smaller size is stored: ((31 + 1) /
  // 2)^2 = 256.
  EXPECT_EQ(p->SpinEdit2->value(), 31);
  EXPECT_EQ(StampRadiusSq, 256);
  EXPECT_EQ(Fparam3Text.substr(14, 2), "31");
  SetToolMode(ToolCopyStamp); // 99 allowed again, the value stays
  EXPECT_EQ(p->SpinEdit2->maximum(), 99);
  EXPECT_EQ(p->SpinEdit2->value(), 31);

  // A size typed in changes the radius once the key is released.
  int previews = 0;
  ImageWindowHooks().updateInfoPanel = [&](int slot, int, int) { previews += slot == -2 ? 1 : 0; };
  p->SpinEdit2->setFocus();
  p->SpinEdit2->selectAll();
  QTest::keyPress(p->SpinEdit2, Qt::Key_7);
  EXPECT_EQ(previews, 0);
  EXPECT_EQ(StampRadiusSq, 256);
  // The release takes over the size 7: ((7 + 1) / 2)^2 = 16.
  QTest::keyRelease(p->SpinEdit2, Qt::Key_7);
  EXPECT_EQ(previews, 1);
  EXPECT_EQ(StampRadiusSq, 16);
  // The hook refers to the local counter, so it must be gone before the test returns.
  ImageWindowHooks().updateInfoPanel = nullptr;

  // A stored size outside the field's range is brought into it.
  SetFparam3Digits(15, 0);
  // A new panel reads the stored size when it is built, here 0, and shows 1 instead.
  TToolPanel fresh;
  EXPECT_EQ(fresh.SpinEdit2->value(), 1);
}

TEST_F(MouseToolsGuiTest, FontAndColourDialogs) {
  TToolPanel *p = Panel();
  // The size sits above the lowest four bits, and the 5 in those bits has to survive a change of
  // size: 12 * 16 + 5 = 197 becomes 21 * 16 + 5 = 341.
  FontOptions = 12 * 16 + 5;
  p->fontDialog = [](QFont &font) {
    font.setFamily(QStringLiteral("DejaVu Serif"));
    font.setBold(true);
    font.setPointSize(20);
    return true;
  };
  QFont told;
  MouseToolHooks().textFontChanged = [&](const QFont &f) { told = f; };
  QTest::mousePress(p->SpeedButton6, Qt::RightButton);
  EXPECT_EQ(p->SpeedButton6->font().pointSize(), 10);
  EXPECT_TRUE(p->SpeedButton6->font().bold());
  EXPECT_EQ(told.family(), QStringLiteral("DejaVu Serif"));
  EXPECT_EQ(TextFontName, "DejaVu Serif");
  EXPECT_EQ(TextFontStyle & 1, 1);
  EXPECT_EQ(p->SpinEdit1->value(), 20);
  EXPECT_EQ(FontOptions, 12 * 16 + 5); // the dialog's size waits for the next edit
  p->SpinEdit1->setValue(21);
  EXPECT_EQ(FontOptions, 21 * 16 + 5);

  p->colourDialog = [](QColor &c) {
    c = QColor(10, 20, 30);
    return true;
  };
  p->SpeedButton5x->click();
  // Red is the lowest byte: 10 + 20 * 256 + 30 * 65536 = 1971210.
  EXPECT_EQ(TextColour, 10 | (20 << 8) | (30 << 16));
  p->colourDialog = [](QColor &) { return false; };
  p->SpeedButton5x->click();
  EXPECT_EQ(TextColour, 10 | (20 << 8) | (30 << 16));
}

TEST_F(MouseToolsGuiTest, StampPicksItsSourceAndPaintsWithUndo) {
  TMDIChild *a = Open(1);
  TMDIChild *b = Open(2, 1, 1000.0f);
  SetToolMode(ToolStamp);
  Panel()->SpinEdit2->setValue(5);
  const Plane before = SlotImage[1].Planes[1];
  Click(b->Image1(), {40, 30}, Qt::RightButton);
  ASSERT_TRUE(StampSource.Measured);
  // The box starts 15 pixels left of the clicked column: 40 - 15 = 25.
  EXPECT_EQ(StampSource.BoxX, 25);
  // Pixel (10, 12) goes from 164 to the source's 1000 + (120 + 210 + 50) % 250 = 1130, a value
  // that slot 1 cannot hold by itself.
  Click(a->Image1(), {10, 12});
  EXPECT_EQ(Pix(1, 10, 12), Pix(2, 40, 30)); // weight 1 at the centre
  EXPECT_TRUE(SlotImage[1].EditFlag);
  EXPECT_TRUE(UndoAvailable());
  RestoreUndoFrame();
  EXPECT_EQ(SlotImage[1].Planes[1], before);
  SetToolMode(ToolInfo); // the edited image gets its histogram again
  EXPECT_FALSE(SlotImage[1].EditFlag);
}

TEST_F(MouseToolsGuiTest, CopyStampDragClonesAndTheMarkerFollows) {
  TMDIChild *a = Open(1, 3, 1000.0f);
  TMDIChild *b = Open(2, 3);
  SetToolMode(ToolCopyStamp);
  Panel()->SpinEdit2->setValue(9);
  const auto before = SlotImage[2].Planes;
  Click(a->Image1(), {10, 10}, Qt::RightButton);
  EXPECT_EQ(CopySourceSlot, 1);
  ASSERT_FALSE(a->Mark(MarkPoint1)->isHidden());
  EXPECT_EQ(SlotMarks[1].Point1X, 10);
  EXPECT_EQ(SlotMarks[1].Point1Y, 10);

  // The first point of the stroke fixes the offset to the source, 30 - 10 = 20 and 20 - 10 = 10,
  // so (40, 25) is filled from (20, 15).
  DragThrough(b->Image1(), {{30, 20}, {34, 22}, {38, 24}, {40, 25}});
  for (int p = 1; p <= 3; ++p) {
    EXPECT_EQ(Pix(2, 30, 20, p), Pix(1, 10, 10, p));
    EXPECT_EQ(Pix(2, 40, 25, p), Pix(1, 20, 15, p));
  }
  EXPECT_EQ(SlotMarks[1].Point1X, 20); // the marker went with the stroke
  EXPECT_EQ(SlotMarks[1].Point1Y, 15);
  EXPECT_EQ(Pix(2, 70, 50), before[1][50 * 80 + 70]);
  // One undo frame takes back the whole drag, not just its last step.
  RestoreUndoFrame();
  EXPECT_EQ(SlotImage[2].Planes, before);

  // With the same-spot button each pixel comes from its own place in the source.
  QTest::mouseClick(Panel()->SpeedButton5, Qt::LeftButton);
  ASSERT_TRUE(CopyFromSameSpot);
  DragThrough(b->Image1(), {{50, 40}, {55, 40}});
  EXPECT_EQ(Pix(2, 50, 40), Pix(1, 50, 40));
  EXPECT_EQ(Pix(2, 55, 40), Pix(1, 55, 40));
}

TEST_F(MouseToolsGuiTest, ClosingTheCopySourceThenStrokingChangesNothing) {
  TMDIChild *a = Open(1);
  TMDIChild *b = Open(2);
  SetToolMode(ToolCopyStamp);
  Click(a->Image1(), {10, 10}, Qt::RightButton);
  ASSERT_EQ(CopySourceSlot, 1);
  a->close();
  QApplication::processEvents();
  EXPECT_EQ(CopySourceSlot, 0);
  const Plane before = SlotImage[2].Planes[1];
  DragThrough(b->Image1(), {{30, 20}, {40, 25}});
  EXPECT_EQ(SlotImage[2].Planes[1], before);
  // A stroke without a source must not leave an undo frame either, as there would be nothing to
  // take back.
  EXPECT_FALSE(UndoAvailable());
  // The same slot holding another image is no source either.
  Open(1, 1, 500.0f);
  DragThrough(b->Image1(), {{30, 20}, {40, 25}});
  EXPECT_EQ(SlotImage[2].Planes[1], before);
}

TEST_F(MouseToolsGuiTest, TextWaitsForItsPlaceWithAPreview) {
  TMDIChild *a = Open(1);
  TMDIChild *b = Open(2);
  SetToolMode(ToolText);
  int asked = 0;
  MouseToolHooks().runTextDialog = [&](int) {
    ++asked;
    TextToolText = "Hallo";
    return true;
  };
  TextColour = 0xFFFFFF;
  FontOptions = 14 * 16;
  const Plane before = SlotImage[1].Planes[1];
  Click(a->Image1(), {5, 5});
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(TextToolText, "Hallo ");
  EXPECT_EQ(ToolSlot, 1);
  const std::vector<std::uint8_t> clean = PictureBytes(1);
  Hover(a->Image1(), {70, 40});
  EXPECT_EQ(MousePixelX, 70);
  EXPECT_NE(PictureBytes(1), clean); // the text shows at the mouse
  // The preview ends at the mouse, column 70, and may reach only slightly past it.
  EXPECT_LE(PreviewRect.Right, 72);
  EXPECT_EQ(SlotImage[1].Planes[1], before); // but is not in the data yet
  Click(b->Image1(), {20, 20});              // another window: ignored
  EXPECT_EQ(ToolSlot, 1);
  EXPECT_EQ(SlotImage[2].EditFlag, false);
  Click(a->Image1(), {70, 40});
  // Placing the text releases the slot and arms the tool for the next one.
  EXPECT_EQ(ToolSlot, -1);
  EXPECT_TRUE(TextToolArmed);
  EXPECT_NE(SlotImage[1].Planes[1], before);
  EXPECT_EQ(Pix(1, 75, 45), before[45 * 80 + 75]); // the text ends at the mouse pixel
  RestoreUndoFrame();
  EXPECT_EQ(SlotImage[1].Planes[1], before);

  // Cancelled or empty: the tool stays armed.
  MouseToolHooks().runTextDialog = [](int) { return false; };
  Click(a->Image1(), {5, 5});
  EXPECT_TRUE(TextToolArmed);
  EXPECT_EQ(ToolSlot, -1);
}

TEST_F(MouseToolsGuiTest, TheTextToolAsksThroughTheTextDialog) {
  TMDIChild *a = Open(1);
  RegisterTextDialog();
  SetToolMode(ToolText);
  // The user types a text into the dialog and presses "Ok" while the click waits.
  QTimer::singleShot(50, [] {
    // This runs while the click below is still waiting inside the dialog, so the timer has to be
    // started before the click.
    auto *dialog = ToolFormAs<TForm21>(21);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    dialog->Edit1->setText(QStringLiteral("NGC 7000"));
    dialog->Button1->click();
  });
  Click(a->Image1(), {5, 5});
  EXPECT_EQ(TextToolText, "NGC 7000 ");
  EXPECT_EQ(ToolSlot, 1);
  EXPECT_FALSE(TextToolArmed);
}

TEST_F(MouseToolsGuiTest, WindowClosedWhileTheTextDialogWaits) {
  TMDIChild *a = Open(1);
  SetToolMode(ToolText);
  // Returns true as if the text were accepted, although the window is already closed. The tool
  // must look at the slot again after the dialog instead of going on with the image it began with.
  MouseToolHooks().runTextDialog = [&](int) {
    TextToolText = "Weg";
    a->close(); // the user closes the image meanwhile
    QApplication::processEvents();
    return true;
  };
  Click(a->Image1(), {5, 5});
  QApplication::processEvents();
  EXPECT_EQ(ToolSlot, -1);
  EXPECT_TRUE(TextToolArmed);
  EXPECT_FALSE(IsUsedSlot(1));
}

TEST_F(MouseToolsGuiTest, ArrowFromTheFirstClickToTheSecond) {
  TMDIChild *a = Open(1, 3);
  TMDIChild *b = Open(2);
  SetToolMode(ToolArrow);
  const auto before = SlotImage[1].Planes;
  Click(a->Image1(), {10, 10});
  EXPECT_EQ(ToolSlot, 1);
  const std::vector<std::uint8_t> clean = PictureBytes(1);
  Hover(a->Image1(), {60, 45});
  EXPECT_NE(PictureBytes(1), clean);
  Click(b->Image1(), {30, 30}); // ignored: the arrow stays pending in the first window
  EXPECT_EQ(ToolSlot, 1);
  EXPECT_FALSE(AwaitingFirstPoint);
  Click(a->Image1(), {60, 45});
  EXPECT_EQ(ToolSlot, -1);
  EXPECT_NE(SlotImage[1].Planes, before);
  EXPECT_EQ(SlotImage[2].EditFlag, false);
  RestoreUndoFrame();
  EXPECT_EQ(SlotImage[1].Planes, before);
}

TEST_F(MouseToolsGuiTest, GuideLinesWithThePromptOpen) {
  TMDIChild *a = Open(1);
  // The prompt has to be registered before EnsureToolForm(20) can create it.
  RegisterGuideLinePrompt();
  GuideLineKind = GuideLinePerspective;
  ToolMode = ToolGuideLines; // as the commands that need lines set it
  AwaitingFirstPoint = true;
  ASSERT_TRUE(EnsureToolForm(20));
  auto *prompt = ToolFormAs<TForm20>(20);
  prompt->show();
  ASSERT_EQ(GuideLinesNeeded, 2);
  // The button stays disabled until both lines are complete; one of two is not enough.
  EXPECT_FALSE(prompt->Button1->isEnabled());
  const std::vector<std::uint8_t> clean = PictureBytes(1);
  Click(a->Image1(), {10, 10});
  Hover(a->Image1(), {50, 20});
  EXPECT_NE(PictureBytes(1), clean);
  Click(a->Image1(), {50, 20});
  EXPECT_FALSE(prompt->Button1->isEnabled());
  Click(a->Image1(), {10, 40});
  Hover(a->Image1(), {60, 50});
  Click(a->Image1(), {60, 50});
  EXPECT_TRUE(prompt->Button1->isEnabled());
  EXPECT_EQ(GuideLines[1].X1, 50);
  EXPECT_EQ(GuideLines[2].Y1, 50);

  // At another zoom the lines are drawn again at the new scale.
  DisplaySettings[1].Zoom = 50;
  ApplyZoomChange(1);
  EXPECT_EQ(SlotPicture(1).Width, 40);
  EXPECT_TRUE(GuideLineShown[1]);
  EXPECT_TRUE(GuideLineShown[2]);
  Raster expected;
  // Builds the expected picture: with ToolSlot at -1 the renderer leaves the guide lines out, and
  // the copy then gets each line once.
  DisplaySettings[1].Dirty = true;
  ToolSlot = -1; // the clean picture at this scale
  RenderImage(1, false);
  expected = SlotPicture(1);
  ToolSlot = 1;
  // End points are halved with the zoom: (10, 10) to (50, 20) becomes (5, 5) to (25, 10). XOR
  // drawn twice cancels out, so the comparison also catches a line that was drawn an even number
  // of times.
  XorLine(expected, 5, 5, 25, 10, 2);
  XorLine(expected, 5, 20, 30, 25, 2);
  RedrawImage(1);
  const Raster &pic = SlotPicture(1);
  for (int y = 0; y < pic.Height; ++y)
    ASSERT_TRUE(std::equal(pic.Row(y), pic.Row(y) + pic.Width, expected.Row(y))) << y;
  prompt->close();
  EXPECT_FALSE(GuideLinePromptOpen);
}

TEST_F(MouseToolsGuiTest, ZoomChangeRedrawsBlinkPositions) {
  Open(1);
  std::vector<int> blinked;
  MouseToolHooks().refreshBlinkPositions = [&](int slot) { blinked.push_back(slot); };
  DisplaySettings[1].Zoom = 200;
  ApplyZoomChange(1);
  // Exactly one call, for the zoomed slot.
  EXPECT_EQ(blinked, std::vector<int>{1});
}

} // namespace
