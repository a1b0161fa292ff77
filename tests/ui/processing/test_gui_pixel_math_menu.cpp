// The pixel-maths items, the invert button and the noise dialog in the main window.
#include "support/main_window_fixture.h"

#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "processing/AddNoise.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/ToolForms.h"
#include "ui/common/MainMenus.h"
#include "ui/common/MainToolBar.h"
#include "ui/processing/NoiseDialog.h"
#include "ui/processing/PixelMathMenu.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QToolButton>

#include <deque>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

// Shared setup that replaces the input box by a script: a test fills answers in the order of the
// questions and afterwards reads in prompts what was asked.
class PixelMathMenuTest : public MainWindowFixture {
protected:
  std::deque<std::string> answers;
  std::vector<std::string> prompts;
  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallPixelMathMenu(*form);
    // The prompt is recorded before the queue is looked at, so a cancelled box is counted too.
    // With no answer left the hook returns false and leaves value alone, which stands for a
    // cancel.
    Hooks().inputBox = [this](const std::string &, const std::string &prompt, std::string &value) {
      prompts.push_back(prompt);
      if (answers.empty())
        return false;
      value = answers.front();
      answers.pop_front();
      return true;
    };
  }
  void TearDown() override {
    // A test that stops early can leave the noise dialog alive. It is deleted here, before the
    // base class takes its own setup down.
    if (QWidget *w = ToolForm(28))
      delete w;
    MainWindowFixture::TearDown();
  }
};

TEST_F(PixelMathMenuTest, ItemsCaptionsAndShortcuts) {
  QMenu *menu = EditSubmenu(*form, QStringLiteral("Pi&xelmathematik"));
  struct Item {
    const char *Name, *Caption, *Keys;
    bool Visible;
  };
  const Item items[] = {
      {"Wertaddieren1", "Wert &addieren", "Ctrl+A", true},
      {"Wertmultiplizieren1", "Wert &multiplizieren", "Ctrl+M", true},
      {"Wertdividieren1", "Wert dividieren", "Ctrl+D", true},
      {"UntereGrenzefestlegen1", "Wertebereich &unten begrenzen", "Ctrl+U", true},
      {"ObereGrenzefestlegen1", "Wertebereich &oben begrenzen", "Ctrl+O", true},
      {"Logaritmus1", "&Logarithmieren", "Ctrl+L", true},
      {"Wurzelziehen1", "&Wurzel ziehen", "Ctrl+W", true},
      {"Wertequadrieren1", "Werte &quadrieren", "Ctrl+Q", true},
      {"Werteaufrunden1", "Werte run&den", "", true},
      {"Invertieren1", "&Invertieren", "", false},
      {"Pixelwertenheran0bringen1", "Pixelwerte nach 0 verschieben", "", false},
      {"objectRauschenhinzufgen11TMenuItem1", "&Rauschen hinzufügen", "", false},
      {"PSFbildmitgauverteilunggenerieren1", "PSFbild mit Gaußverteilung generieren", "", true},
  };
  const QList<QAction *> actions = menu->actions();
  // The list includes the three hidden items. The assertion also protects the loop, which uses the
  // index of the table for the list of actions.
  ASSERT_EQ(actions.size(), static_cast<qsizetype>(std::size(items)));
  for (size_t i = 0; i < std::size(items); ++i) {
    SCOPED_TRACE(items[i].Name);
    EXPECT_EQ(actions[static_cast<qsizetype>(i)]->objectName(), QString::fromLatin1(items[i].Name));
    EXPECT_EQ(actions[static_cast<qsizetype>(i)]->text(), QString::fromUtf8(items[i].Caption));
    EXPECT_EQ(actions[static_cast<qsizetype>(i)]->shortcut().toString(), QString::fromLatin1(items[i].Keys));
    EXPECT_EQ(actions[static_cast<qsizetype>(i)]->isVisible(), items[i].Visible);
  }
  ASSERT_NE(MainToolBar(), nullptr);
  EXPECT_TRUE(MainToolBar()->ButtonShown(6));
}

TEST_F(PixelMathMenuTest, MultiplyOpensAResultAndEntersTheLastFunctions) {
  Open(1, "bild.fits", true);
  // One factor for each of the three colour planes; all are used up by this command, so the queue
  // is empty for the items triggered later in the test.
  answers = {"2", "3", "0.5"};
  PixelMathItem("Wertmultiplizieren1")->trigger();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[1], "Grün:\nFaktor (Fließkomma):");
  EXPECT_EQ(CountImages(), 2);
  int result = -1;
  // Slot 1 is the source, so the search starts at 2; without a break it ends with the highest used
  // slot.
  for (int s = 2; s <= SlotLimit; ++s)
    if (SlotUsed[static_cast<size_t>(s)])
      result = s;
  ASSERT_GT(result, 0);
  EXPECT_TRUE(SlotHasWindow[static_cast<size_t>(result)]);
  // Plane 2 was multiplied by the second answer, 3, so 300 comes from a source value of 100. Using
  // the first or third factor there would give 200 or 50.
  EXPECT_EQ(GetPixelValue(result, 2, 1, 0), 300.0f);
  EXPECT_EQ(LastFunctionCaption(0), QStringLiteral("Wert multiplizieren"));

  // The upper limit enters itself before it asks, also when the box is cancelled.
  PixelMathItem("ObereGrenzefestlegen1")->trigger();
  // The answers ran out with the multiplication, so this box and the next one count as cancelled.
  // The different order of entering and asking shows in the caption that stays on top.
  EXPECT_EQ(LastFunctionCaption(0), QStringLiteral("Wertebereich oben begrenzen"));
  // The lower limit only after a successful entry.
  PixelMathItem("UntereGrenzefestlegen1")->trigger();
  EXPECT_EQ(LastFunctionCaption(0), QStringLiteral("Wertebereich oben begrenzen"));
}

TEST_F(PixelMathMenuTest, NoiseDialogComputesLiveAndFreesItsResult) {
  Open(1, "bild.fits");
  QAction *item = PixelMathItem("objectRauschenhinzufgen11TMenuItem1");
  // The item is hidden in the menu, so the dialog is opened by calling its function with the
  // action.
  OpenNoiseDialog(item);
  auto *dialog = ToolFormAs<TForm28>(28);
  ASSERT_NE(dialog, nullptr);
  // The slot number is kept in a local variable because the dialog no longer exists when the slot
  // is checked at the end.
  const int result = dialog->Result();
  ASSERT_GT(result, 1);
  EXPECT_TRUE(OperationRunning);

  dialog->TrackBar2->setValue(70); // (30 / 3)^2
  EXPECT_EQ(dialog->Edit1->text(), QStringLiteral("100.00"));
  // The timer's handler is called directly, so the computation has run when the call returns and
  // the test needs no waiting.
  dialog->Timer1Timer();
  // Whole planes are compared: one differing pixel is enough to show that noise was added to the
  // result and not to the source.
  EXPECT_NE(SlotImage[static_cast<size_t>(result)].Planes[1], SlotImage[1].Planes[1]);

  // A strength that is no number gives its message once, not at every tick.
  dialog->Edit1->setText(QStringLiteral("viel"));
  dialog->Timer1Timer();
  dialog->Timer1Timer();
  EXPECT_EQ(messages.size(), 1u);

  // Closing while the computation runs only asks it to stop; the result goes afterwards.
  dialog->Edit1->setText(QStringLiteral("5"));
  // The pointer turns null when the dialog is deleted, so the hook below can still be called
  // afterwards without touching a dead object.
  QPointer<TForm28> watched(dialog);
  // Closes the dialog from inside its own computation, at the point where pending events are
  // handled. The test for visibility keeps a second call from closing it again.
  Hooks().processPendingEvents = [&watched] {
    if (watched && watched->isVisible())
      watched->close();
  };
  dialog->Timer1Timer();
  // Carries out the deferred deletion now; without this the dialog would still be waiting for the
  // event loop, and the checks on the freed slot and the lock would come too early.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(SlotUsed[static_cast<size_t>(result)]);
  EXPECT_FALSE(OperationRunning);
  EXPECT_EQ(SourceSlot, -1);
}

TEST_F(PixelMathMenuTest, NoiseOkKeepsTheResultWithItsHistory) {
  Open(1, "bild.fits");
  OpenNoiseDialog(PixelMathItem("objectRauschenhinzufgen11TMenuItem1"));
  auto *dialog = ToolFormAs<TForm28>(28);
  ASSERT_NE(dialog, nullptr);
  const int result = dialog->Result();
  dialog->Random->setChecked(true);
  // The decimal comma is intended: the strength must arrive as 2.5 further down.
  dialog->Edit1->setText(QStringLiteral("2,5"));
  dialog->Timer1Timer();
  dialog->Button1->click();
  // The dialog is deleted here, so the checks that follow use the saved slot number and the global
  // state, no longer the dialog pointer.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(SlotUsed[static_cast<size_t>(result)]);
  // The remembered settings outlive the dialog. The distribution follows from the Random button
  // and the strength from the text field.
  EXPECT_TRUE(RememberedNoise.Valid);
  EXPECT_EQ(RememberedNoise.Distribution, NoiseUniform);
  EXPECT_EQ(RememberedNoise.Strength, 2.5);
  EXPECT_FALSE(OperationRunning);
}

} // namespace
