// The colour commands in the main window and the colour-correction dialog, offscreen: where
// the items are, the dialog on a copy (busy lock, locked colour buttons), quick edits giving
// one preview after the last, the .qnf files through the dialog's buttons, "&Ok" with its
// history and "&Abbruch" freeing the copy.
#include "colour/ColorCorrection.h"
#include "core/FitsHeader.h"
#include "core/MenuState.h"
#include "support/main_window_fixture.h"
#include "ui/colour/ColorCorrectionDialog.h"
#include "ui/colour/ColourMenu.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/BusyState.h"

#include <QAction>
#include <QCoreApplication>
#include <QFileDialog>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

// Gives each test the main window with the colour commands installed, default matrix settings and
// a folder of its own. The settings and the file dialog script outlive a single test, so both are
// put back in TearDown.
class ColorCorrectionDialogTest : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    ColourMatrixSettings = TColourMatrixSettings{};
    InstallColourCommands(*form);
    form->resize(1200, 800);
    form->show();
    // The process id keeps test processes running side by side out of each other's folder.
    dir = std::filesystem::temp_directory_path() / ("guicc" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // A test that stopped at a failed assertion may leave the dialog open with its busy lock and
    // copy; cancelling releases them while the window still exists, so this comes before the rest
    // of the teardown.
    if (TForm18 *d = Dialog(); d && d->isVisible())
      d->Button2->click();
    // The scripts capture locals of the test by reference, so none may stay installed once the
    // test has returned.
    TForm18::FileDialogScript() = nullptr;
    std::filesystem::remove_all(dir);
    ColourMatrixSettings = TColourMatrixSettings{};
    MainWindowFixture::TearDown();
  }
  static TForm18 *Dialog() { return ToolFormAs<TForm18>(18); }
  // Looks only below the "Farbfunktionen" submenu, by object name and not by caption; the result
  // is null if the item is not there.
  QAction *ColourItem(const char *name) {
    return EditSubmenu(*form, QStringLiteral("Farbfunktionen"))->findChild<QAction *>(QString::fromLatin1(name));
  }
  // Fills slot 1 with six pixels whose planes differ by powers of ten, so a mixed value shows
  // which planes went into it: the pixel at index 1 is 20, 200 and 2. Planes count from 1. The
  // header and the minimum and maximum are made after the pixels are replaced.
  void OpenColour(bool colour = true) {
    Open(1, (dir / "Farbe [1] ä.fit").string(), colour);
    if (colour) {
      SlotImage[1].Planes[1] = {10, 20, 30, 40, 50, 60};
      SlotImage[1].Planes[2] = {100, 200, 300, 400, 500, 600};
      SlotImage[1].Planes[3] = {1, 2, 3, 4, 5, 6};
    }
    CreateBasicHeader(1);
    if (colour)
      MakeHeader3D(1);
    UpdateMinMax(1);
    Hooks().activeWindowSlot = [] { return 1; };
  }
  // Joins the text of the HISTORY cards from column 8 on, each closed by "|", so that a test can
  // search them as one string.
  static std::string History(int slot) {
    std::string all;
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0)
        all += card.substr(8) + "|";
    return all;
  }
  std::filesystem::path dir;
};

TEST_F(ColorCorrectionDialogTest, ItemsSitInTheirMenus) {
  for (const char *name : {"Farbkorrektur1", "KameraRAWFarbennachRGB1", "BildvonXYZnachRGBwandeln1"})
    EXPECT_NE(ColourItem(name), nullptr) << name;
  EXPECT_NE(EditSubmenu(*form, QStringLiteral("&CCD"))->findChild<QAction *>(QStringLiteral("Farbkantenentfernen1")),
            nullptr);
  // Entries that open a submenu are left out, so the captions below must hang directly in the Edit
  // menu.
  QStringList direct;
  for (QAction *a : EditMenu(*form)->actions())
    if (!a->menu())
      direct << a->text();
  for (const char *caption :
       {"Farblayer zurechtrücken", "Farb-Bild in 3 s/w Bilder aufteilen", "Farb-Bild in s/w umwandeln (Luminanz)",
        "Farb-Bild in s/w umwandeln (Luma)", "Bild nach RGB erweitern"})
    EXPECT_TRUE(direct.contains(QString::fromUtf8(caption))) << caption;
}

TEST_F(ColorCorrectionDialogTest, QuickEditsGiveOnePreviewAfterTheLast) {
  OpenColour();
  ColourItem("Farbkorrektur1")->trigger();
  TForm18 *d = Dialog();
  ASSERT_TRUE(d && d->isVisible());
  // Kept in a local because the slot is needed again for reading the preview's pixels.
  const int result = ResultSlot;
  ASSERT_GT(result, 1);
  EXPECT_EQ(SourceSlot, 1);
  EXPECT_TRUE(OperationRunning);
  EXPECT_TRUE(ColourButtonsLocked);
  const int afterShow = d->PreviewCount();
  EXPECT_EQ(afterShow, 1); // the first preview at once
  // The preview waits 500 ms after an edit. So that a loaded machine cannot stretch the
  // quick edits beyond that pause, the wait is lengthened while they are made, then the
  // pending preview is let go at once.
  ASSERT_EQ(d->Timer1->interval(), 500);
  d->Timer1->setInterval(60000);
  for (int v : {80, 60, 40}) {
    d->RxSpinEdits[0]->setValue(v);
    QCoreApplication::processEvents();
    EXPECT_TRUE(d->Timer1->isActive()); // every edit restarts the wait
  }
  EXPECT_EQ(d->PreviewCount(), afterShow); // no preview while the edits come
  d->Timer1->setInterval(0);
  QTRY_COMPARE_WITH_TIMEOUT(d->PreviewCount(), afterShow + 1, 3000);
  d->Timer1->setInterval(500);
  // Longer than the restored 500 ms pause, so a second preview left over from the three edits
  // would show up in the count.
  QTest::qWait(700);
  EXPECT_EQ(d->PreviewCount(), afterShow + 1);
  // The last edit wins: 40 percent of red 20 gives 8, with nothing added from green and blue.
  EXPECT_FLOAT_EQ(SlotImage[static_cast<std::size_t>(result)].Planes[1][1], 20.0f * 0.4f);
  EXPECT_EQ(ColourMatrixSettings.Texts[0], "40");

  d->Button3->click(); // "Reset": the identity at once
  EXPECT_EQ(d->PreviewCount(), afterShow + 2);
  EXPECT_FLOAT_EQ(SlotImage[static_cast<std::size_t>(result)].Planes[1][1], 20.0f);
}

TEST_F(ColorCorrectionDialogTest, QnfFilesRoundTripThroughTheButtons) {
  OpenColour();
  ColourItem("Farbkorrektur1")->trigger();
  TForm18 *d = Dialog();
  ASSERT_TRUE(d && d->isVisible());
  // The matrix row by row: the first three fields are the shares of red, green and blue in the new
  // red, the last three those in the new blue. Negative and fractional values test how the texts
  // are written.
  const double values[9] = {112.5, -7, 0, 0.25, 100, -3.125, 0, 0, 95};
  for (int i = 0; i < 9; ++i)
    d->RxSpinEdits[static_cast<std::size_t>(i)]->setValue(values[i]);
  const std::string name = (dir / "Matrix ä [2].txt").string();
  // Takes the user's place in the file dialog: it selects the name, and true stands for accepting
  // it.
  TForm18::FileDialogScript() = [&](QFileDialog &dialog) {
    dialog.selectFile(QString::fromStdString(name));
    return true;
  };
  d->SpeedButton2->click();
  // The name was chosen with .txt, yet the file is expected under .qnf: the extension is replaced,
  // not appended.
  const std::string written = (dir / "Matrix ä [2].qnf").string();
  std::ifstream in(written, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, "112.5\r\n-7\r\n0\r\n0.25\r\n100\r\n-3.125\r\n0\r\n0\r\n95\r\n");

  // Back to the defaults first, so that the values found after loading can only have come from the
  // file.
  d->Button3->click();
  EXPECT_EQ(d->ReadParams().Texts, TColourMatrixSettings{}.Texts);
  TForm18::FileDialogScript() = [&](QFileDialog &dialog) {
    dialog.selectFile(QString::fromStdString(written));
    return true;
  };
  const int before = d->PreviewCount();
  d->SpeedButton1->click();
  const auto texts = d->ReadParams().Texts;
  EXPECT_EQ(texts[0], "112.5");
  EXPECT_EQ(texts[5], "-3.125");
  EXPECT_EQ(texts[8], "95");
  // Loading changes several fields but gives one preview, and at once, without waiting for the
  // timer.
  EXPECT_EQ(d->PreviewCount(), before + 1);

  // A bad file: the message, the fields as they were.
  const std::string bad = (dir / "bad.qnf").string();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // dialog reads it.
  std::ofstream(bad, std::ios::binary) << "100\r\nfoo\r\n";
  TForm18::FileDialogScript() = [&](QFileDialog &dialog) {
    dialog.selectFile(QString::fromStdString(bad));
    return true;
  };
  messages.clear();
  d->SpeedButton1->click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("bad.qnf"), std::string::npos);
  // Even the valid first line, 100, is not taken over: field 0 still holds 112.5.
  EXPECT_EQ(d->ReadParams().Texts, texts);
}

TEST_F(ColorCorrectionDialogTest, OkKeepsTheResultWithHistoryAndCancelFreesIt) {
  OpenColour();
  ColourItem("Farbkorrektur1")->trigger();
  TForm18 *d = Dialog();
  ASSERT_TRUE(d && d->isVisible());
  // Read before "&Ok", which sets ResultSlot back to -1.
  int result = ResultSlot;
  d->RxSpinEdits[1]->setValue(12.5);
  d->Button1->click(); // "&Ok" without waiting for the preview: the result follows the fields
  EXPECT_FALSE(d->isVisible());
  EXPECT_TRUE(SlotUsed[static_cast<std::size_t>(result)]);
  // Field 1 is green's share in red, so 12.5 percent of 200 is added to 20, giving 45.
  EXPECT_FLOAT_EQ(SlotImage[static_cast<std::size_t>(result)].Planes[1][1], 20.0f + 0.125f * 200.0f);
  const std::string h = History(result);
  EXPECT_NE(h.find("Farbkorrektur"), std::string::npos) << h;
  EXPECT_NE(h.find("Rot: 100 12.5 0"), std::string::npos) << h;
  EXPECT_NE(h.find("Blau: 0 0 100"), std::string::npos) << h;
  EXPECT_FALSE(OperationRunning);
  EXPECT_FALSE(ColourButtonsLocked);
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);

  // Names slot 1 as the active window again, so the second run starts from the source image and
  // not from the result just kept.
  Hooks().activeWindowSlot = [] { return 1; };
  ColourItem("Farbkorrektur1")->trigger();
  ASSERT_TRUE(d->isVisible());
  EXPECT_EQ(d->ReadParams().Texts[1], "12.5"); // the dialog keeps its matrix
  // The second run works on a copy of its own, so the slot has to be read anew before cancelling
  // frees it.
  result = ResultSlot;
  d->Button2->click();
  EXPECT_FALSE(d->isVisible());
  EXPECT_FALSE(SlotUsed[static_cast<std::size_t>(result)]);
  EXPECT_FALSE(OperationRunning);
}

TEST_F(ColorCorrectionDialogTest, GreyImageOpensNothing) {
  OpenColour(false);
  ColourItem("Farbkorrektur1")->trigger();
  EXPECT_FALSE(Dialog()->isVisible());
  // Still just the opened image: the command gave up before making a copy.
  EXPECT_EQ(CountImages(), 1);
  EXPECT_EQ(ResultSlot, -1);
}

} // namespace
