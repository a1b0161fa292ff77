// The resize dialog TForm8 offscreen: the menu item, both tabs with the proportion kept,
// the box option, ".qng" files through the file dialogs, the kept settings, and the
// messages of a field that is no number and of a refused size.
#include "core/FitsHeader.h"
#include "core/Interpolation.h"
#include "processing/Resize.h"
#include "support/main_window_fixture.h"
#include "support/temp_dir.h"
#include "ui/common/MainMenus.h"
#include "ui/processing/ResizeDialog.h"

#include <QAction>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QMdiArea>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QToolButton>

#include <filesystem>
#include <fstream>

using namespace quenlith;

namespace {

// Shared setup for the resize dialog. The tests open a patterned image in slot 1, fill the fields
// by simulated keys and press the buttons; results are then read from the slots, the header and
// the global settings, which the fixture resets where the dialog keeps state.
class ResizeDialogTest : public testing_support::MainWindowFixture {
protected:
  // Looked up among the tool forms in SetUp and not deleted by this class.
  TForm8 *dialog = nullptr;
  QAction *item = nullptr;

  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallResizeCommand(*form);
    TForm8::FileDialogScript() = nullptr;
    dialog = ToolFormAs<TForm8>(8);
    // A fatal failure in SetUp skips the test body, so the tests can use both pointers without
    // checking them.
    ASSERT_NE(dialog, nullptr);
    item = form->findChild<QAction *>(QStringLiteral("Bildgrendern1"));
    ASSERT_NE(item, nullptr);
  }
  void TearDown() override {
    // The scripts hold references to local variables of the test, so they are removed as soon as
    // it ends.
    TForm8::FileDialogScript() = nullptr;
    ResizeDialog = TResizeDialogState{};
    MainWindowFixture::TearDown();
  }
  // A w x h image with a header, open in its window and active.
  void OpenImage(int slot, int w, int h, bool colour = false) {
    TMDIChild *window = Open(slot, "bild.fit", colour);
    FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    img.Width = w;
    img.Height = h;
    // Planes count from 1. Open has already set their number from colour, so the loop just resizes
    // and fills the existing ones.
    for (int p = 1; p <= img.PlaneCount; ++p) {
      Plane &plane = img.Planes[static_cast<std::size_t>(p)];
      plane.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
      // A pattern that differs from pixel to pixel and from plane to plane: plane 1 starts with
      // 11, 48, 85 and plane 2 with 22, 59, 96. Mixed-up planes or positions would therefore
      // change the values.
      for (std::size_t i = 0; i < plane.size(); ++i)
        plane[i] = static_cast<float>((i * 37 + static_cast<std::size_t>(p) * 11) % 1000);
    }
    CreateBasicHeader(slot);
    form->MdiArea()->setActiveSubWindow(window);
    // A failed assertion in a helper leaves the helper alone and the test goes on, but it is
    // marked as failed with the wrong slot named.
    ASSERT_EQ(ActiveSlot(), slot);
  }
  // Uses key presses because setText does not emit textEdited, the signal that tells typing from a
  // change made by the program. The dialog sees each intermediate text on the way, for "0,5" the
  // empty field, "0", "0," and "0,5".
  void Type(QLineEdit *field, const QString &text) {
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, text);
  }
  // Takes the text after the first 8 characters of each HISTORY card, without the trailing blanks,
  // and ends it with "|". Two cards "one" and "two" give "one|two|", so a test can compare texts
  // and card limits at once.
  std::string History(int slot) {
    std::string h;
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0) {
        const std::size_t end = card.find_last_not_of(' ');
        h += card.substr(8, end + 1 - 8) + "|";
      }
    return h;
  }
  // Goes down from the highest slot, so the result is the last used one, or -1 if no slot is in
  // use. It is the new image as long as nothing lies above it.
  int NewestSlot() {
    for (int s = SlotLimit; s >= 1; --s)
      if (SlotUsed[static_cast<std::size_t>(s)])
        return s;
    return -1;
  }
};

TEST_F(ResizeDialogTest, MenuItemOpensTheDialogForTheActiveImage) {
  EXPECT_EQ(item->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_G));
  EXPECT_EQ(item->text(), QStringLiteral("Bildgr&öße ändern"));
  QMenu *edit = EditMenu(*form);
  EXPECT_TRUE(edit->actions().contains(item));
  // Without an image: no dialog, but the item is among the last used commands.
  item->trigger();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(LastFunctionCaption(0), QStringLiteral("Bildgröße ändern"));

  OpenImage(1, 300, 200);
  item->trigger();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(ResizeDialog.Slot, 1);
  dialog->Button2->click();
  EXPECT_FALSE(dialog->isVisible());
  // Cancelling creates no image: the source is still the single one.
  EXPECT_EQ(CountImages(), 1);
}

TEST_F(ResizeDialogTest, FactorTabKeepsTheProportionAndWritesTheHistory) {
  OpenImage(1, 300, 200, true);
  item->trigger();
  ASSERT_TRUE(dialog->isVisible());
  dialog->TabControl1->setCurrentIndex(0);
  dialog->CheckBox1->setChecked(true);
  Type(dialog->Edit1, QStringLiteral("0,5"));
  // With the proportion kept, the factor goes to the other field as it was typed, with its decimal
  // comma.
  EXPECT_EQ(dialog->Edit2->text(), QStringLiteral("0,5"));
  EXPECT_TRUE(dialog->CheckBox2->isEnabled());
  EXPECT_TRUE(dialog->CheckBox3->isEnabled());
  dialog->CheckBox2->setChecked(true);
  dialog->SetKernel(MethodLanczos3);
  dialog->Button1->click();
  EXPECT_FALSE(dialog->isVisible());
  const int result = NewestSlot();
  // Stops here if the result went elsewhere, since the checks that follow read slot 2 directly.
  ASSERT_EQ(result, 2);
  EXPECT_TRUE(SlotHasWindow[2]);
  // Both factors are 0.5: 300 becomes 150 and 200 becomes 100.
  EXPECT_EQ(SlotImage[2].Width, 150);
  EXPECT_EQ(SlotImage[2].Height, 100);
  EXPECT_EQ(SlotImage[2].PlaneCount, 3);
  // The history card holds ASCII only ("ö" and "ä" spelt out, "é" dropped).
  EXPECT_EQ(History(2), "Bildgroesse aendern, Faktor, Horizontal 0,5, Vertikal 0,5|Interpolation Lanczos3, Anti Moir|");
  EXPECT_TRUE(messages.empty());
}

TEST_F(ResizeDialogTest, PixelTabTakesTheCountsExactlyWithTheProportionByIntegerDivision) {
  OpenImage(1, 300, 200);
  item->trigger();
  dialog->TabControl1->setCurrentIndex(1);
  dialog->CheckBox1->setChecked(true);
  Type(dialog->Edit2, QStringLiteral("101"));
  // A typed height: width = 101 * 300 div 200 = 151.
  EXPECT_EQ(dialog->Edit1->text(), QStringLiteral("151"));
  dialog->Button1->click();
  ASSERT_EQ(NewestSlot(), 2);
  // 101 * 300 = 30300, and divided by 200 that is 151.5, cut to 151. The image gets exactly the
  // two numbers shown in the fields.
  EXPECT_EQ(SlotImage[2].Width, 151);
  EXPECT_EQ(SlotImage[2].Height, 101);
  EXPECT_NE(History(2).find("Pixelanzahl"), std::string::npos);
}

TEST_F(ResizeDialogTest, BoxOptionDisablesTheKernelsButItsKernelStillEnlarges) {
  OpenImage(1, 40, 30);
  // A reference made without the dialog. It sits in slot 3 so that slot 2 stays free for the
  // dialog's own copy.
  SlotImage[3] = SlotImage[1];
  SlotUsed[3] = true;
  // From 40 x 30 to 20 x 60: the width shrinks while the height grows, so a single call goes
  // through the box function and the kernel.
  ASSERT_TRUE(ResizeImage(3, MethodNoHalo, 20, 0, 0, 60, true, true, true));
  item->trigger();
  dialog->TabControl1->setCurrentIndex(1);
  dialog->CheckBox1->setChecked(false);
  Type(dialog->Edit1, QStringLiteral("20"));
  Type(dialog->Edit2, QStringLiteral("60"));
  // The kernel is chosen first, because the box option disables the group of kernels.
  dialog->SetKernel(MethodNoHalo);
  // A click on a disabled box does nothing, so this check keeps the ones below from failing for an
  // unclear reason.
  ASSERT_TRUE(dialog->CheckBox3->isEnabled());
  dialog->CheckBox3->click();
  EXPECT_TRUE(dialog->CheckBox3->isChecked());
  EXPECT_FALSE(dialog->CheckBox2->isEnabled());
  EXPECT_FALSE(dialog->RadioGroup1->isEnabled());
  dialog->Button1->click();
  // The copy goes to the first free slot, 2.
  ASSERT_TRUE(SlotHasWindow[2]);
  EXPECT_EQ(SlotImage[2].Width, 20);
  EXPECT_EQ(SlotImage[2].Height, 60);
  // Equal in every pixel to the direct call with the same kernel, so the disabled choice was still
  // used for the growing height.
  EXPECT_EQ(SlotImage[2].Planes[1], SlotImage[3].Planes[1]);
  const std::string h = History(2);
  // The kernel does not appear in the history when the box option is on, although it took part in
  // the enlarging.
  EXPECT_EQ(h.find("Interpolation"), std::string::npos) << h;
  EXPECT_EQ(h.find("Anti Moir"), std::string::npos) << h;
  EXPECT_NE(h.find("Kasten Funktion (verkleinern)"), std::string::npos) << h;
}

TEST_F(ResizeDialogTest, ANonNumberFieldGivesTheConversionMessageOnce) {
  OpenImage(1, 30, 20);
  item->trigger();
  dialog->TabControl1->setCurrentIndex(0);
  // Without the proportion the second field keeps its own valid text, so the one message can come
  // from the first field alone.
  dialog->CheckBox1->setChecked(false);
  Type(dialog->Edit1, QStringLiteral("halb"));
  dialog->Button1->click();
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(CountImages(), 1);
  // The stored value kept what it was.
  EXPECT_EQ(ResizeValue1, 1.0);
}

TEST_F(ResizeDialogTest, ARefusedSizeIsReportedAndLeavesNoImage) {
  OpenImage(1, 100, 20);
  item->trigger();
  dialog->TabControl1->setCurrentIndex(0);
  dialog->CheckBox1->setChecked(false);
  // 100 * 0.001 is 0.1, less than one pixel of width, so the size has to be refused; the height
  // stays at 20.
  Type(dialog->Edit1, QStringLiteral("0.001"));
  Type(dialog->Edit2, QStringLiteral("1"));
  dialog->Button1->click();
  // The count shows that no copy is left over from the refused attempt.
  EXPECT_EQ(CountImages(), 1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], ResizeRefusedText());
}

TEST_F(ResizeDialogTest, QngFilesRoundTripThroughTheButtons) {
  testing_support::TempDir dir("quenlith_qng_gui_");
  const std::filesystem::path file = dir.path / "Maß [2] ö.qng";
  OpenImage(1, 300, 200);
  item->trigger();
  dialog->TabControl1->setCurrentIndex(1);
  dialog->CheckBox1->setChecked(false);
  Type(dialog->Edit1, QStringLiteral("640"));
  Type(dialog->Edit2, QStringLiteral("100"));
  dialog->SetKernel(MethodDSinc);
  dialog->CheckBox2->setChecked(true);
  dialog->CheckBox3->setChecked(false);
  // One script serves both saving and loading, so the name filter is checked on each call and both
  // use the same path.
  TForm8::FileDialogScript() = [&](QFileDialog &d) {
    EXPECT_EQ(d.nameFilters().value(0), QStringLiteral("Quenlith Größenverhältnis (*.qng)"));
    d.selectFile(QString::fromStdString(file.string()));
    return true;
  };
  dialog->SaveBtn->click();
  ASSERT_TRUE(std::filesystem::exists(file));

  // Everything changed, then the file read back.
  dialog->TabControl1->setCurrentIndex(0);
  Type(dialog->Edit1, QStringLiteral("3"));
  dialog->SetKernel(MethodLinear);
  dialog->CheckBox2->setChecked(false);
  dialog->CheckBox3->setChecked(true);
  dialog->OpenBtn->click();
  EXPECT_EQ(dialog->TabControl1->currentIndex(), 1);
  EXPECT_EQ(dialog->Edit1->text(), QStringLiteral("640"));
  EXPECT_EQ(dialog->Edit2->text(), QStringLiteral("100"));
  EXPECT_EQ(dialog->Kernel(), MethodDSinc);
  EXPECT_TRUE(dialog->CheckBox2->isChecked());
  EXPECT_FALSE(dialog->CheckBox3->isChecked());
  EXPECT_FALSE(dialog->CheckBox1->isChecked());

  // An old file of two lines: factors; the box unchecked, kernel and "Anti Moiré" kept.
  {
    std::ofstream old(file, std::ios::binary);
    // Written in binary mode so that the line ends stay exactly as given here on every platform.
    old << "0.25\r\n0.5\r\n";
  }
  // Ticked on purpose: the old file has no entry for it, and the test wants to see loading clear
  // it.
  dialog->CheckBox3->setChecked(true);
  dialog->OpenBtn->click();
  EXPECT_EQ(dialog->TabControl1->currentIndex(), 0);
  EXPECT_EQ(dialog->Edit1->text(), QStringLiteral("0.25"));
  EXPECT_EQ(dialog->Edit2->text(), QStringLiteral("0.5"));
  // The value must arrive in the dialog's state as well, not just as text in the field.
  EXPECT_EQ(ResizeDialog.FactorY, 0.5);
  EXPECT_EQ(dialog->Kernel(), MethodDSinc);
  EXPECT_TRUE(dialog->CheckBox2->isChecked());
  EXPECT_FALSE(dialog->CheckBox3->isChecked());

  // A kernel index past the six keeps the kernel.
  {
    std::ofstream bad(file, std::ios::binary);
    // The third line is the kernel, and 8 lies outside the list. The lines after it are still
    // read: CheckBox2 was ticked until now and is cleared by this file.
    bad << "V4 G0.5\r\n0.5\r\n8\r\nnoAMF\r\nnoBOX\r\n";
  }
  dialog->OpenBtn->click();
  EXPECT_EQ(dialog->Kernel(), MethodDSinc);
  EXPECT_FALSE(dialog->CheckBox2->isChecked());
  EXPECT_TRUE(messages.empty());
}

TEST_F(ResizeDialogTest, SettingsSurviveARestart) {
  OpenImage(1, 300, 200);
  item->trigger();
  dialog->TabControl1->setCurrentIndex(1);
  dialog->CheckBox1->setChecked(true);
  Type(dialog->Edit1, QStringLiteral("150"));
  // 150 * 200 / 300 = 100, the count for the height that keeps the proportion.
  EXPECT_EQ(dialog->Edit2->text(), QStringLiteral("100"));
  dialog->SetKernel(MethodNoHalo);
  dialog->Button2->click();
  // Button2 cancels the resizing, yet the choices are taken over into the settings.
  EXPECT_EQ(ResizeKernelChoice, MethodNoHalo);
  // 3 has the two lowest bits set; the pixel tab and the kept proportion are both on at this
  // point.
  EXPECT_EQ(ResizeModeBits, 3);
  EXPECT_EQ(ResizeValue1, 150.0);
  EXPECT_EQ(ResizeValue2, 100.0);

  testing_support::TempDir dir("quenlith_resize_settings_");
  const std::string ini = (dir.path / "quenlith.ini").string();
  ASSERT_TRUE(WriteSettingsFile(ini));
  ResetSettings();
  // Makes sure the reset really replaced the kernel, so that the choice seen later must come from
  // the file and not from memory.
  ASSERT_EQ(ResizeKernelChoice, 2);
  ASSERT_TRUE(ReadSettingsFile(ini));
  // Has to follow the reading, before a dialog takes its values from the settings.
  FinishSettingsAfterRead();

  // A new dialog at its first showing.
  TForm8 fresh;
  // Makes the next show count as the first one, when the form takes over the stored settings. The
  // new form does not go through the menu item, so the slot is set by hand too.
  FormFirstShow[8] = true;
  ResizeDialog.Slot = 1;
  fresh.show();
  EXPECT_EQ(fresh.TabControl1->currentIndex(), 1);
  EXPECT_TRUE(fresh.CheckBox1->isChecked());
  EXPECT_EQ(fresh.Kernel(), MethodNoHalo);
  // Both counts come back as whole numbers without decimals, as they were typed, although the
  // settings hold them as floating-point values.
  EXPECT_EQ(fresh.Edit1->text(), QStringLiteral("150"));
  EXPECT_EQ(fresh.Edit2->text(), QStringLiteral("100"));
  EXPECT_TRUE(fresh.CheckBox2->isEnabled());
  // The form is a local variable and is hidden before it is destroyed at the end of the test.
  fresh.hide();
}

} // namespace
