// The text-and-frame dialog offscreen: the menu item, the header boxes, the header texts,
// the generated image, the settings file and the image window's buttons while it is open.
#include "core/FitsHeader.h"
#include "support/main_window_fixture.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/BusyState.h"
#include "ui/processing/TextFrameDialog.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QMdiArea>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTextEdit>
#include <QToolButton>

#include <fstream>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

// Opens the text-and-frame dialog on a small colour image and follows its settings into the
// generated image and the settings file. OpenStarImage must come before OpenDialog, since the
// dialog takes its slot and its header texts from the active image. While the dialog is open,
// TextFrameSlot names that image and its window shows the maximise button alone; closing undoes
// both. The dialog is deleted later by a posted event, so tests that reopen it and the tear-down
// deliver that event themselves.
class TextFrameDialogTest : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallTextFrameCommand(*form);
    form->resize(1200, 800);
    form->show();
  }
  void TearDown() override {
    if (QWidget *w = ToolForm(17))
      w->close();
    // Delivers the pending deletion now, so that the dialog is gone before the base class takes
    // the main window down.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    MainWindowFixture::TearDown();
  }
  // A 120 x 80 colour image with OBJECT, EXPTIME and DATE-OBS, shown and active.
  TMDIChild *OpenStarImage() {
    TMDIChild *window = Open(1, "/a/Orion Nebel ä.fits", true);
    FIT &img = SlotImage[1];
    img.Width = 120;
    img.Height = 80;
    for (int p = 1; p <= 3; ++p)
      img.Planes[p].assign(120 * 80, 1000.0f * p);
    CreateBasicHeader(1);
    InsertHeaderCard(1, ComposeStringCard("OBJECT", "M 42"));
    // Written as a raw card because the value is a number; ComposeStringCard makes string cards.
    InsertHeaderCard(1, "EXPTIME =                  900 / seconds");
    InsertHeaderCard(1, ComposeStringCard("DATE-OBS", "2024-01-05"));
    form->MdiArea()->setActiveSubWindow(window);
    Hooks().activeWindowSlot = [] { return 1; };
    return window;
  }
  TForm17 *OpenDialog() {
    QAction *item = EditSubmenu(*form, QStringLiteral("Weitere Funktionen"))
                        ->findChild<QAction *>(QStringLiteral("TextRahmeneinfgen1"));
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and null is returned for the caller's own ASSERT to stop on.
    EXPECT_NE(item, nullptr);
    if (!item)
      return nullptr;
    item->trigger();
    QCoreApplication::processEvents();
    return ToolFormAs<TForm17>(17);
  }
};

} // namespace

TEST_F(TextFrameDialogTest, HeaderInfosAndGenerateMakeACaptionedImage) {
  TMDIChild *window = OpenStarImage();
  TForm17 *dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(TextFrameSlot, 1);
  EXPECT_TRUE(HasOnlyMaximiseButton(window));
  EXPECT_GE(dialog->minimumWidth(), 338);
  EXPECT_GE(dialog->minimumHeight(), 402);
  // Boxes: OBJECT, EXPOSURE (by EXPTIME) and DATE(-OBS) available and checked.
  for (int b = 0; b < HeaderBoxCount; ++b) {
    const bool available = b == HbObject || b == HbExposure || b == HbDate;
    EXPECT_EQ(dialog->HeaderBox[b]->isEnabled(), available) << b;
    EXPECT_EQ(dialog->HeaderBox[b]->isChecked(), available) << b;
  }
  dialog->Button3->click();
  EXPECT_EQ(dialog->Edit2->text(), QStringLiteral("M 42"));
  // The 900 seconds of EXPTIME become 900 / 60 = 15 minutes, joined to the date by a comma, while
  // the object name goes to Edit2 alone.
  EXPECT_EQ(dialog->Memo1->toPlainText(), QStringLiteral("15min, 2024-01-05"));

  dialog->CheckBox15->setChecked(true);
  dialog->Edit1->setValue(4);
  dialog->Edit3->setValue(12);
  dialog->Button2->click();
  const int r = dialog->LastResult();
  // Slot 1 is the source, so a larger number shows that the result went into a slot of its own.
  ASSERT_GT(r, 1);
  // The 12 from Edit3 is added on the left and right, giving 144. The height gains more than 12 +
  // 4, because the text area comes below that.
  EXPECT_EQ(SlotImage[r].Width, 120 + 24);
  EXPECT_GT(SlotImage[r].Height, 80 + 12 + 4);
  EXPECT_TRUE(SlotHasWindow[r]);
  // Some letters were drawn into the text area (white on black).
  const int top = 80 + 12 + 4;
  bool letters = false;
  for (int y = top; y < SlotImage[r].Height && !letters; ++y)
    for (int x = 0; x < SlotImage[r].Width && !letters; ++x)
      letters = GetPixelValue(r, 1, x, y) > GetPixelValue(r, 1, 0, SlotImage[r].Height - 1);
  EXPECT_TRUE(letters);

  dialog->Button1->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(TextFrameSlot, -1);
  EXPECT_FALSE(HasOnlyMaximiseButton(window));
}

TEST_F(TextFrameDialogTest, SettingsAreSavedAndReadBack) {
  OpenStarImage();
  TForm17 *dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(dialog->SpeedButton6->isEnabled());
  dialog->Edit3->setValue(33);
  dialog->SpeedButton7->click();
  // The button is disabled on a fresh dialog, enabled after the changes and disabled again by its
  // own click.
  EXPECT_TRUE(dialog->SpeedButton6->isEnabled());
  dialog->SpeedButton6->click();
  EXPECT_FALSE(dialog->SpeedButton6->isEnabled());
  dialog->close();
  // Without this the old dialog could still be found under number 17, and the 33 would come from
  // its own field instead of the settings file.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->Edit3->value(), 33);
  EXPECT_TRUE(dialog->SpeedButton7->isChecked());
  EXPECT_EQ(dialog->ReadParams().Align, TTextAlign::Right);
}

TEST_F(TextFrameDialogTest, ADamagedSettingsFileShowsTheConversionMessage) {
  {
    // The inner block closes the stream, so the file is complete before the dialog reads it.
    // Binary mode keeps the \r\n line ends as written.
    std::ofstream f(folder.path / "qn_text.ini", std::ios::binary);
    f << "Keinen Rahmen\r\n255\r\n99999999\r\n";
  }
  OpenStarImage();
  TForm17 *dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "'99999999' ist kein gültiger Integerwert");
  EXPECT_FALSE(dialog->CheckBox1->isChecked()); // the first line stays applied
  // Edit1 keeps its default because reading stopped at the number that could not be converted.
  EXPECT_EQ(dialog->Edit1->value(), FrameWidthDefault);
}

TEST_F(TextFrameDialogTest, NoImageOpensNothing) {
  // -1 stands for no active image; the item exists and can be triggered, but must not create the
  // dialog.
  Hooks().activeWindowSlot = [] { return -1; };
  QAction *item = EditSubmenu(*form, QStringLiteral("Weitere Funktionen"))
                      ->findChild<QAction *>(QStringLiteral("TextRahmeneinfgen1"));
  ASSERT_NE(item, nullptr);
  item->trigger();
  EXPECT_EQ(ToolForm(17), nullptr);
}
