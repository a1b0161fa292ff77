// The wavelet filter dialog TForm23 offscreen: the menu item, computing the marked rectangle
// or the whole image, the live gain preview, the states of "&Berechnen", "Werte
// zurücksetzen", ".wvl" files through the file dialogs, refused input, Ok and Abbrechen, and
// the colour-model change of the source while the dialog shows.
#include "core/ColourModels.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "frequency/LaplacianPyramid.h"
#include "frequency/WaveletSettings.h"
#include "support/main_window_fixture.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frequency/WaveletDialog.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QMdiArea>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <filesystem>
#include <fstream>

using namespace quenlith;

namespace {

// Drives the wavelet dialog through its real widgets and reads the outcome from the global image
// slots. Each test fills slot 1 with a generated picture and triggers the menu item, which makes
// slot 1 the source and slot 2 the result copy; clicks and field edits then change slot 2 while
// slot 1 serves as the untouched reference. The picture must be open and active before the item is
// triggered, and a test returns at once if no dialog comes up. Settings, file dialog script and
// slots are process-wide, so set-up and tear-down both reset them.
class WaveletDialogTest : public testing_support::MainWindowFixture {
protected:
  QAction *item = nullptr;
  std::filesystem::path dir;

  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallWaveletCommand(*form);
    TForm23::FileDialogScript() = nullptr;
    WaveletSettings = TWaveletSettings{};
    item = form->findChild<QAction *>(QStringLiteral("WaveletFilter1"));
    ASSERT_NE(item, nullptr);
    // The process id keeps test processes running side by side out of each other's folder, which
    // tear-down removes with its contents.
    dir = std::filesystem::temp_directory_path() / ("quenlith_wvl_gui_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    if (TForm23 *d = Dialog())
      d->close();
    // Closing only queues the deletion of the form. No event loop runs here, so the queued
    // deletion is delivered by hand before the main window goes away.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The scripts capture locals of the test body by reference, and those are already gone at this
    // point, so no script may stay installed.
    TForm23::FileDialogScript() = nullptr;
    WaveletSettings = TWaveletSettings{};
    std::filesystem::remove_all(dir);
    MainWindowFixture::TearDown();
  }
  static TForm23 *Dialog() { return FormCreated[23] ? ToolFormAs<TForm23>(23) : nullptr; }
  // A noisy w x h image in slot 1, open and active.
  void OpenImage(int w = 64, int h = 48, bool colour = false) {
    TMDIChild *window = Open(1, "mond.fit", colour);
    FIT &img = SlotImage[1];
    img.Width = w;
    img.Height = h;
    for (int p = 1; p <= img.PlaneCount; ++p) {
      Plane &plane = img.Planes[static_cast<std::size_t>(p)];
      // The cast comes before the product, so the size is computed in size_t. Pixels lie row by
      // row: with w = 64, x = 3, y = 2 is index 2 * 64 + 3 = 131.
      plane.resize(static_cast<std::size_t>(w) * h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Repeatable noise without a random generator: the 32-bit product wraps, the shift
          // leaves its top 12 bits (0 to 4095), and the remainder below makes that 0 to 199. The
          // term with p gives the planes different noise. Together with the waves, values stay
          // between about 3000 and 7200.
          const unsigned r = (static_cast<unsigned>(x * 7919 + y * 104729 + p * 31) * 2654435761u) >> 20;
          plane[static_cast<std::size_t>(y) * w + x] =
              5000.0f + 2000.0f * std::sin(0.15f * x) * std::cos(0.1f * y) + static_cast<float>(r % 200);
        }
    }
    UpdateMinMax(1);
    CreateBasicHeader(1);
    form->MdiArea()->setActiveSubWindow(window);
    // The menu item works on the active slot, so a failed activation is caught here. An ASSERT in
    // a helper leaves only the helper; the test itself goes on.
    ASSERT_EQ(ActiveSlot(), 1);
  }
  // Uses EXPECT because ASSERT needs a function returning void. The result can therefore be null,
  // and callers check it before using it.
  TForm23 *Start() {
    item->trigger();
    TForm23 *d = Dialog();
    EXPECT_NE(d, nullptr);
    EXPECT_TRUE(d && d->isVisible());
    return d;
  }
  // Flag and rectangle are both set before the notification, so that listeners find the complete
  // new mark. Tests mark slot 2, the result the dialog shows, not the source.
  static void Mark(int slot, TImageRect r) {
    SlotMarks[static_cast<std::size_t>(slot)].Shape1Visible = true;
    SlotMarks[static_cast<std::size_t>(slot)].Shape1 = r;
    NotifyMarkersChanged();
  }
  // Compares two slots bit for bit, leaving out the rectangle with its borders included: {10, 8,
  // 41, 33} exempts 32 columns and 26 rows. An unchanged copy passes as well, so a test must check
  // separately that something changed inside. Slot b needs at least the size and planes of slot a.
  static bool SameOutside(int a, int b, const TImageRect &r) {
    const FIT &A = SlotImage[static_cast<std::size_t>(a)], &B = SlotImage[static_cast<std::size_t>(b)];
    for (int p = 1; p <= A.PlaneCount; ++p)
      for (int y = 0; y < A.Height; ++y)
        for (int x = 0; x < A.Width; ++x) {
          const bool inside = x >= r.Left && x <= r.Right && y >= r.Top && y <= r.Bottom;
          const std::size_t i = static_cast<std::size_t>(y) * A.Width + x;
          if (!inside && A.Planes[p][i] != B.Planes[p][i])
            return false;
        }
    return true;
  }
  // Joins the texts of the HISTORY cards, each ended by "|". The text starts at column 8, after
  // the keyword and one blank, and the padding is cut: in "HISTORY Abc" followed by blanks the
  // last letter is at 10, giving 10 + 1 - 8 = 3 characters.
  std::string History(int slot) {
    std::string h;
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0)
        h += card.substr(8, card.find_last_not_of(' ') + 1 - 8) + "|";
    return h;
  }
};

TEST_F(WaveletDialogTest, MenuItemOpensTheDialogOnACopy) {
  EXPECT_EQ(item->text(), QString::fromUtf8("&Wavelet Rauschfilter"));
  EXPECT_TRUE(EditSubmenu(*form, QString::fromUtf8("G&lätten"))->actions().contains(item));
  OpenImage();
  TForm23 *d = Start();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(SourceSlot, 1);
  EXPECT_EQ(ResultSlot, 2);
  EXPECT_TRUE(SlotHasWindow[2]);
  EXPECT_TRUE(d->Button3->isEnabled());
  // Ok stays disabled on a fresh dialog; it becomes available after a click on "&Berechnen".
  EXPECT_FALSE(d->Button1->isEnabled());
  EXPECT_EQ(d->Button3->toolTip(), QString::fromUtf8("Für schnelle Vorschau einen Ausschnitt im Bild markieren"));
  EXPECT_EQ(d->Edit9->text(), QStringLiteral("1.00"));
  EXPECT_EQ(d->Hardness->checkedId(), 1);
  EXPECT_FALSE(d->CheckBox1->isChecked());
  EXPECT_EQ(LastFunctionCaption(0), QStringLiteral("Wavelet Rauschfilter"));
  // "&Abbrechen" frees the copy and the window.
  d->Button2->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(IsUsedSlot(2));
  EXPECT_FALSE(FormCreated[23]);
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
}

TEST_F(WaveletDialogTest, ComputesTheMarkedRectangleAndPreviewsGainsLive) {
  OpenImage();
  TForm23 *d = Start();
  ASSERT_NE(d, nullptr);
  const TImageRect r{10, 8, 41, 33};
  Mark(2, r);
  d->Button3->click();
  // The click returns only when the computation has ended, so the results can be checked without
  // waiting.
  EXPECT_FALSE(d->Computing());
  EXPECT_FALSE(d->Button3->isEnabled());
  EXPECT_TRUE(d->Button1->isEnabled());
  EXPECT_EQ(d->Button3->text(), QStringLiteral("&Berechnen"));
  EXPECT_TRUE(SameOutside(1, 2, r));
  // The comparison outside the mark would also hold for a filter that did nothing; this line shows
  // that it worked.
  EXPECT_NE(SlotImage[2].Planes[1], SlotImage[1].Planes[1]);
  EXPECT_EQ(d->PreviewRect(), r);
  // The same as the engine on the same rectangle.
  const Plane computed = SlotImage[2].Planes[1];
  // A detail gain: the result is rebuilt 200 ms later, still only inside.
  d->TrackBars[5]->setValue(24);
  // 2.25 equals (24 / 16) squared, 16 being the position of an untouched slider.
  EXPECT_EQ(d->Edits[5]->text(), QStringLiteral("2.25"));
  EXPECT_TRUE(d->Timer1->isActive());
  // Waiting runs the event loop, which the 200 ms timer needs to fire; 350 ms leaves a margin.
  QTest::qWait(350);
  // A gain is applied to the finished computation, so unlike the changes tried further down it
  // does not ask for a new one.
  EXPECT_FALSE(d->Button3->isEnabled());
  EXPECT_NE(SlotImage[2].Planes[1], computed);
  EXPECT_TRUE(SameOutside(1, 2, r));
  // Back to gain 1: the computed result again, bit for bit.
  d->Edits[5]->setText(QStringLiteral("1.00"));
  QTest::qWait(350);
  // Equality shows that a preview starts from the kept computation and not from the preview before
  // it; otherwise the gain of 2.25 would remain in the pixels.
  EXPECT_EQ(SlotImage[2].Planes[1], computed);
  // A noise strength, the hardness, the quality or a new mark enable "&Berechnen".
  for (const auto &change : std::vector<std::function<void()>>{
           [&] { d->TrackBars[2]->setValue(3); }, [&] { d->Hardness->button(3)->click(); },
           [&] { d->CheckBox1->click(); }, [&] { d->TrackBar9->setValue(30); },
           [&] {
             Mark(2, {0, 0, 20, 20});
           }}) {
    // Disabled again before each change, so that every one has to enable the button by itself and
    // cannot profit from the one before.
    d->Button3->setEnabled(false);
    change();
    EXPECT_TRUE(d->Button3->isEnabled());
  }
  // "&Ok" keeps the result with the caption as history.
  d->Button1->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(IsUsedSlot(2));
  EXPECT_NE(History(2).find("Wavelet Rauschfilter"), std::string::npos) << History(2);
  EXPECT_FALSE(FormCreated[23]);
}

TEST_F(WaveletDialogTest, WithoutAMarkTheWholeImageIsFilteredAsTheBatchDoes) {
  OpenImage(40, 30, true);
  TForm23 *d = Start();
  ASSERT_NE(d, nullptr);
  d->Button3->click();
  // A copy of the planes, not a reference, holding the dialog's result for the comparison below.
  const auto dialog = SlotImage[2].Planes;
  std::string file;
  ASSERT_TRUE(WriteWaveletFile((dir / "w").string(), d->ReadParams(), &file));
  const int copy = FindFreeSlot();
  ASSERT_TRUE(CopySlot(1, copy));
  // Uses the name handed back by the writer, since the path given to it had no extension.
  ASSERT_TRUE(ApplyWaveletFile(1, copy, file));
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(SlotImage[static_cast<std::size_t>(copy)].Planes[p], dialog[p]) << p;
  FreeSlot(copy);
}

TEST_F(WaveletDialogTest, ResetRewritesEveryField) {
  OpenImage();
  TForm23 *d = Start();
  ASSERT_NE(d, nullptr);
  for (int tag = 1; tag <= 8; ++tag)
    d->Edits[static_cast<std::size_t>(tag)]->setText(QStringLiteral("7"));
  // Not a number, so the reset has to overwrite the field without depending on its old content.
  d->Edit9->setText(QStringLiteral("x"));
  d->Hardness->button(3)->setChecked(true);
  d->CheckBox1->setChecked(true);
  d->Button4->click();
  for (int tag = 1; tag <= 8; ++tag)
    EXPECT_EQ(d->Edits[static_cast<std::size_t>(tag)]->text(), QStringLiteral("1.00")) << tag;
  EXPECT_EQ(d->Edit9->text(), QStringLiteral("1.00"));
  EXPECT_EQ(d->Hardness->checkedId(), 1);
  EXPECT_TRUE(d->CheckBox1->isChecked()); // the quality is left alone
}

TEST_F(WaveletDialogTest, SettingsFilesThroughTheDialogs) {
  OpenImage();
  TForm23 *d = Start();
  ASSERT_NE(d, nullptr);
  d->Edits[3]->setText(QStringLiteral("0.56"));
  d->Edits[7]->setText(QStringLiteral("2.25"));
  d->CheckBox1->setChecked(true);
  const QString name = QString::fromStdString((dir / "Jupiter [rot] ä").string());
  TForm23::FileDialogScript() = [&](QFileDialog &dialog) {
    EXPECT_EQ(dialog.nameFilters().value(0), QStringLiteral("Wavelet Einstellungen (*.wvl)"));
    dialog.selectFile(name);
    return true;
  };
  // The name has a blank, brackets and an umlaut but no extension; saving must keep the first
  // three and append ".wvl".
  d->SpeedButton2->click();
  const std::string written = name.toStdString() + ".wvl";
  ASSERT_TRUE(std::filesystem::exists(written));
  d->Button4->click();
  // The reset leaves the quality box alone, so it is cleared by hand. Now the values checked after
  // loading can come only from the file.
  d->CheckBox1->setChecked(false);
  TForm23::FileDialogScript() = [&](QFileDialog &dialog) {
    dialog.selectFile(QString::fromStdString(written));
    return true;
  };
  d->SpeedButton1->click();
  EXPECT_EQ(d->Edits[3]->text(), QStringLiteral("0.56"));
  EXPECT_EQ(d->Edits[7]->text(), QStringLiteral("2.25"));
  EXPECT_TRUE(d->CheckBox1->isChecked());
  EXPECT_EQ(d->TrackBars[3]->value(), 16); // the sliders are not moved
  // A refused file: its message, and the fields as they were.
  std::ofstream(dir / "bad.wvl", std::ios::binary) << "4\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n";
  TForm23::FileDialogScript() = [&](QFileDialog &dialog) {
    dialog.selectFile(QString::fromStdString((dir / "bad.wvl").string()));
    return true;
  };
  messages.clear();
  d->SpeedButton1->click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("'4'"), std::string::npos) << messages[0];
  // The lines after the refused 4 are valid ones, so a partly loaded file would show here as 1.00
  // instead of 0.56.
  EXPECT_EQ(d->Edits[3]->text(), QStringLiteral("0.56"));
  EXPECT_EQ(d->Hardness->checkedId(), 1);
}

TEST_F(WaveletDialogTest, ANonNumberFieldIsNamedAndTheButtonsComeBack) {
  OpenImage();
  TForm23 *d = Start();
  ASSERT_NE(d, nullptr);
  const Plane before = SlotImage[2].Planes[1];
  d->Edits[2]->setText(QStringLiteral("abc"));
  messages.clear();
  d->Button3->click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("'abc'"), std::string::npos) << messages[0];
  EXPECT_TRUE(d->Button3->isEnabled());
  EXPECT_EQ(d->Button3->text(), QStringLiteral("&Berechnen"));
  EXPECT_TRUE(d->Button1->isEnabled());
  EXPECT_TRUE(d->Button2->isEnabled());
  // The bad text is refused before a single pixel of the first plane is written.
  EXPECT_EQ(SlotImage[2].Planes[1], before);
}

TEST_F(WaveletDialogTest, InterruptingLeavesTheRestAndEnablesBerechnen) {
  OpenImage(256, 256, true);
  TForm23 *d = Start();
  ASSERT_NE(d, nullptr);
  d->CheckBox1->setChecked(true);
  // The first look at the events during the computation presses "&Unterbrechen".
  bool pressed = false;
  // Kept so it can be put back after the click: the replacement refers to locals of this test and
  // must not outlive them.
  auto previous = Hooks().processPendingEvents;
  Hooks().processPendingEvents = [&] {
    if (!pressed && d->Computing()) {
      // Set before the click, so that events polled during or after it do not press the button a
      // second time.
      pressed = true;
      EXPECT_EQ(d->Button3->text(), QStringLiteral("&Unterbrechen"));
      EXPECT_FALSE(d->Button1->isEnabled());
      d->Button3->click();
    }
  };
  d->Button3->click();
  Hooks().processPendingEvents = previous;
  EXPECT_TRUE(pressed);
  // A finished run leaves the button disabled; an interrupted one must offer the computation
  // again.
  EXPECT_TRUE(d->Button3->isEnabled());
  EXPECT_EQ(d->Button3->text(), QStringLiteral("&Berechnen"));
  // The third plane was not reached.
  EXPECT_EQ(SlotImage[2].Planes[3], SlotImage[1].Planes[3]);
}

TEST_F(WaveletDialogTest, AColourModelChangeOfTheSourceReachesTheResultAndBerechnen) {
  OpenImage(40, 30, true);
  TForm23 *d = Start();
  ASSERT_NE(d, nullptr);
  d->Button3->click();
  ASSERT_FALSE(d->Button3->isEnabled());
  ASSERT_TRUE(RgbToYuv(1));
  // The planes were converted directly in the slot; this call is what tells the dialog about it.
  UpdateColourSpaceButtons(1, 1);
  EXPECT_EQ(SlotImage[2].ColorModel, 1);
  EXPECT_TRUE(d->Button3->isEnabled());
  // A layer choice of the result is carried to the source.
  d->Button3->setEnabled(false);
  DisplaySettings[2].LayerSet = 3;
  UpdateColourSpaceButtons(2, 2);
  EXPECT_EQ(DisplaySettings[1].LayerSet, 3);
  EXPECT_TRUE(d->Button3->isEnabled());
}

} // namespace
