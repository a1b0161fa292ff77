// The batch dialog (window 7) offscreen: building a list with the step menu and the
// navigation buttons, the summary it writes, saving and reopening lists, the input list
// (drops, Delete, "Liste löschen"), and "&Start" with its refusals and the hand-over.
#include "batch/BatchControl.h"
#include "batch/BatchDialogRules.h"
#include "batch/BatchEngine.h"
#include "batch/BatchSteps.h"
#include "batch/ShiftLists.h"
#include "batch/StackFiles.h"
#include "colour/DemosaicSettings.h"
#include "core/BatchGlobals.h"
#include "core/Language.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/Fits.h"
#include "support/slot_images.h"
#include "support/temp_dir.h"
#include "ui/base/ToolForms.h"
#include "ui/stacking/BatchDialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace quenlith;
using testing_support::TempDir;
using testing_support::WriteBytes;

namespace {

// Binary mode keeps line ends as they are, which the byte comparisons need. A file that cannot be
// opened gives an empty string, so a test should rule that out before comparing.
std::string ReadBytes(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a shown batch dialog with an empty list. Message boxes and questions are
// replaced by recorders, so nothing waits for a user and the tests can check the exact texts.
class BatchDialogTest : public ::testing::Test {
protected:
  // The resets come first because the batch state, slots, hooks and registry are shared by the
  // whole program. The dialog is made last, so that it starts from the reset state.
  void SetUp() override {
    ResetShellHooks();
    ResetBatchControl();
    ResetToolFormRegistry();
    ResetAllSlots();
    BatchRunHooks() = {};
    // Saved because a test may change the global demosaic settings through the dialog; TearDown
    // puts the copy back.
    savedMosaic = CurrentDemosaicSettings();
    BatchRunning = false;
    // Records the text and answers at once. The function refers to this fixture, so TearDown has
    // to reset the hooks before the fixture is gone.
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    Hooks().messageQuestion = [this](const std::string &text, DialogKind, DialogButtons) {
      questions.push_back(text);
      // The member is read when the question comes, so a test can switch between Yes and No from
      // one start to the next.
      return answer;
    };
    InstallBatchDialog();
    // A fatal failure in SetUp makes the framework skip the test body, which would otherwise use a
    // null form.
    ASSERT_TRUE(EnsureToolForm(7));
    form = ToolFormAs<TForm7>(7);
    ASSERT_NE(form, nullptr);
    form->show();
  }
  void TearDown() override {
    // The window is deleted directly and not by a deferred delete, so it is gone before the state
    // it works on is reset in the lines below.
    delete ToolForm(7);
    ResetToolFormRegistry();
    UnloadLanguageFile();
    ResetAllSlots();
    BatchRunHooks() = {};
    CurrentDemosaicSettings() = savedMosaic;
    ResetBatchControl();
    ResetShellHooks();
    BatchRunning = false;
  }
  // Finds a control by object name at any depth of the dialog. A wrong name or type gives a null
  // pointer, which the tests use without a further check, so a renamed control shows up as a
  // crash.
  template <class T> T *Child(const char *name) { return form->findChild<T *>(QLatin1String(name)); }
  // Triggers the step menu's item of a tag (also inside the sub-menus).
  void Choose(int tag) {
    // An action without a Tag property would read as 0 through toInt(), hence the test for
    // validity first. The search stops at the match because triggering can rebuild what the loop
    // walks over.
    for (QAction *a : form->StepMenu()->findChildren<QAction *>())
      if (a->property("Tag").isValid() && a->property("Tag").toInt() == tag) {
        a->trigger();
        return;
      }
    // This failure does not stop the test, so later checks may fail as a consequence of it.
    ADD_FAILURE() << "no item with tag " << tag;
  }
  // Sends a real click, which a disabled button ignores. It can therefore not get past a step
  // where the dialog forbids going on.
  void Next() { QTest::mouseClick(Child<QPushButton>("SButton2"), Qt::LeftButton); }
  // Edit(1) to Edit(4) are the value fields of the step being edited and correspond to Values[0]
  // to Values[3]. The temporary name lives until the search has returned.
  QLineEdit *Edit(int k) { return Child<QLineEdit>(("Edit" + std::to_string(k)).c_str()); }

  // Belongs to the registry and not to the fixture; a test that remakes the window must set it
  // again.
  TForm7 *form = nullptr;
  std::vector<std::string> messages, questions;
  DialogAnswer answer = DialogAnswer::Yes;
  TempDir dir{"quenlith_gui_batch_"};
  DemosaicSettings savedMosaic;
};

// Walks over the menu and its sub-menus and collects the tags. Their number and the captions are
// checked against the catalogue, so a code added there without a menu item is noticed.
TEST_F(BatchDialogTest, StepMenuHoldsEveryCodeOnceWithItsName) {
  // Without a language file the items carry the menu's own captions; most equal the
  // catalogue's names, these do not.
  const std::map<int, std::string> ownCaptions = {
      {13, "Farb CCD nach RGB (debayer)"}, {41, "Wavelet Rauschfilter"},          {9, "Gauss glätten"},
      {27, "Hintergrund ebnen variabel"},  {37, "Hintergrund ebnen auto Sterne"}, {38, "Hintergrund ebnen auto Nebel"},
      {16, "Farbbild nach s/w wandeln"}};
  std::vector<int> seen;
  for (QAction *a : form->StepMenu()->findChildren<QAction *>()) {
    if (!a->property("Tag").isValid())
      continue;
    const int tag = a->property("Tag").toInt();
    seen.push_back(tag);
    // The one item with a negative tag is an empty placeholder and has no catalogue entry, so it
    // must not reach the look-up below.
    if (tag < 0)
      EXPECT_EQ(a->text(), QStringLiteral(" "));
    else if (ownCaptions.count(tag))
      EXPECT_EQ(a->text().toStdString(), ownCaptions.at(tag));
    else
      EXPECT_EQ(a->text().toStdString(), CatalogueEntry(tag).Name);
  }
  // After sorting, one comparison finds missing codes, duplicates and foreign tags alike. The
  // expected list is -1 followed by 1 to StepCodeCount.
  std::sort(seen.begin(), seen.end());
  std::vector<int> expected{-1};
  for (int c = 1; c <= StepCodeCount; ++c)
    expected.push_back(c);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(form->StepMenu()->actions().size(), 6 + 8 + 1);
}

// Builds the list files, 2, 35, add to target, and checks that the fields are written into the
// step as they are typed, without a separate confirmation.
TEST_F(BatchDialogTest, BuildingAListByClicks) {
  // Step 1 always names the files, so its function cannot be chosen; the menu button comes alive
  // from step 2 on.
  EXPECT_FALSE(Child<QToolButton>("qnDDButton1")->isEnabled());
  EXPECT_EQ(Child<QLabel>("Label1")->text(), QStringLiteral("1. Bearbeitungsschritt"));
  Edit(1)->setText(QStringLiteral("/daten/m 31 ä/-m31_001.fit"));
  Next();
  EXPECT_EQ(Child<QToolButton>("qnDDButton1")->text(), QStringLiteral("Funktion auswählen"));
  Choose(2); // "Rand hinzufügen"
  EXPECT_TRUE(Edit(4)->isVisible());
  Edit(1)->setText(QStringLiteral("10"));
  Edit(4)->setText(QStringLiteral("-2"));
  Next();
  Choose(35); // "Farbsättigung"
  Edit(1)->setText(QStringLiteral("120"));
  Next();
  Choose(StepAddToTarget);
  // Adding to the target ends a list, so there is no next step to go to.
  EXPECT_FALSE(Child<QPushButton>("SButton2")->isEnabled());
  EXPECT_EQ(BatchStepCount, 4);
  // Codes and steps are counted from 1 to match the numbers shown in the dialog, so the chosen
  // functions are at 2, 3 and 4.
  EXPECT_EQ((std::vector<int>{BatchStepCodes[2], BatchStepCodes[3], BatchStepCodes[4]}),
            (std::vector<int>{2, 35, StepAddToTarget}));
  EXPECT_EQ(BatchSteps[1].Values[0], "/daten/m 31 ä/-m31_001.fit");
  // Edit1 and Edit4 were typed in and land at the first and last place; the two values between
  // them keep the function's default "0".
  EXPECT_EQ(BatchSteps[2].Values, (std::array<std::string, 4>{"10", "0", "0", "-2"}));
  EXPECT_EQ(BatchSteps[3].Values[0], "120");
  // The summary is written on the timer's idle tick.
  QTRY_VERIFY(!form->BatchTimer()->isActive());
  const QString summary = Child<QPlainTextEdit>("Memo2")->toPlainText();
  EXPECT_TRUE(summary.contains(QStringLiteral("Farbsättigung"), Qt::CaseInsensitive)) << summary.toStdString();
  EXPECT_TRUE(Child<QPlainTextEdit>("Memo1")->toPlainText().contains(QStringLiteral("Rechts plus   -2")));
  // Back to step 3: the editor shows it again, unchanged.
  QTest::mouseClick(Child<QPushButton>("SButton1"), Qt::LeftButton);
  // The list had four steps with the fourth being edited, so one click back leads to step 3.
  EXPECT_EQ(EditedStep, 3);
  EXPECT_EQ(Edit(1)->text(), QStringLiteral("120"));
  EXPECT_EQ(BatchSteps[3].Values[0], "120");
  // Choosing "Zur Zieldatei addieren" earlier cuts the list.
  Choose(StepAddToTarget);
  // The third step's saturation was replaced by the adding step, and what came after it was
  // dropped: the count falls from 4 to 3 and the free place is marked with -1.
  EXPECT_EQ(BatchStepCount, 3);
  EXPECT_EQ(BatchStepCodes[4], -1);
}

// The two limits are either both given or both automatic. Typing "a" in one field completes it to
// "auto" there and in the other, and both reach the step's values.
TEST_F(BatchDialogTest, HistogramLimitsTurnAutoInTheFields) {
  Next();
  Choose(34);
  Edit(2)->setText(QStringLiteral("a"));
  EXPECT_EQ(Edit(2)->text(), QStringLiteral("auto"));
  EXPECT_EQ(Edit(3)->text(), QStringLiteral("auto"));
  EXPECT_EQ(BatchSteps[2].Values[1], "auto");
  EXPECT_EQ(BatchSteps[2].Values[2], "auto");
}

// The step stores the option's text itself and no flag: checked means the catalogue's text,
// unchecked means an empty string.
TEST_F(BatchDialogTest, OptionCheckBoxWritesTheStep) {
  Next();
  Choose(12); // starts with its option off
  auto *box = Child<QCheckBox>("CheckBox1");
  EXPECT_TRUE(box->isVisible());
  EXPECT_FALSE(box->isChecked());
  box->click();
  EXPECT_EQ(BatchSteps[2].Option, CatalogueEntry(12).Option);
  box->click();
  EXPECT_TRUE(BatchSteps[2].Option.empty());
}

// Covers both directions: a list from outside must be written back unchanged, and a list made in
// the dialog must come back equal after saving and opening.
TEST_F(BatchDialogTest, SavedListsOpenAgainAndHandMadeListsSurviveByteForByte) {
  const std::filesystem::path fixture = std::filesystem::path(QUENLITH_TEST_DATA) / "batch" / "stack_list.qnb";
  const std::string original = ReadBytes(fixture);
  // Without this check a missing fixture would read as empty, and a comparison of two empty
  // strings could pass.
  ASSERT_FALSE(original.empty());
  const auto copy = dir.path / "Liste [ä] 1";
  int calls = 0;
  // Stands in for the file chooser. For saving it returns a name without an extension, and the
  // counter shows that each button asked exactly once.
  form->chooseListFile = [&](bool save) {
    ++calls;
    return QString::fromStdString(save ? copy.string() : fixture.string());
  };
  QTest::mouseClick(Child<QPushButton>("OpenBtn"), Qt::LeftButton);
  EXPECT_EQ(BatchStepCount, 7);
  EXPECT_EQ(Edit(1)->text().toStdString(), "/daten/Nacht ä/m31_001.fit");
  EXPECT_TRUE(Child<QListWidget>("ListBox1")->isVisible());
  QTest::mouseClick(Child<QPushButton>("SaveBtn"), Qt::LeftButton);
  EXPECT_EQ(calls, 2);
  // The default extension is added.
  EXPECT_EQ(ReadBytes(copy.string() + ".qnb"), original);

  // A list made by clicks, saved, forgotten with "Neue Liste" and opened again.
  QTest::mouseClick(Child<QPushButton>("SpeedButton4"), Qt::LeftButton);
  EXPECT_EQ(BatchStepCount, 1);
  Edit(1)->setText(QStringLiteral("/x/a 1.fit"));
  Edit(2)->setText(QStringLiteral("sum.fit"));
  Next();
  Choose(9);
  Edit(1)->setText(QStringLiteral("2.5"));
  // The range covers steps 1 and 2; the element at index 0 is not a step. A copy is needed because
  // "Neue Liste" clears the originals.
  const std::vector<bmenuitem> made(BatchSteps.begin() + 1, BatchSteps.begin() + 3);
  const auto clicked = dir.path / "clicked.qnb";
  form->chooseListFile = [&](bool) { return QString::fromStdString(clicked.string()); };
  QTest::mouseClick(Child<QPushButton>("SaveBtn"), Qt::LeftButton);
  const std::string bytes = ReadBytes(clicked);
  EXPECT_EQ(bytes, BatchListFileBytes());
  // The list is emptied before it is opened again. Otherwise the comparison below would hold even
  // if opening did nothing.
  QTest::mouseClick(Child<QPushButton>("SpeedButton4"), Qt::LeftButton);
  QTest::mouseClick(Child<QPushButton>("OpenBtn"), Qt::LeftButton);
  EXPECT_EQ(BatchStepCount, 2);
  EXPECT_EQ(std::vector<bmenuitem>(BatchSteps.begin() + 1, BatchSteps.begin() + 3), made);
  // Writing the reopened list gives the same bytes again, so repeated saving does not alter a file
  // bit by bit.
  EXPECT_EQ(BatchListFileBytes(), bytes);
  // A cancelled dialog changes nothing.
  form->chooseListFile = [](bool) { return QString(); };
  QTest::mouseClick(Child<QPushButton>("OpenBtn"), Qt::LeftButton);
  // An empty name means that the chooser was cancelled; the list keeps its two steps and no
  // message appears.
  EXPECT_EQ(BatchStepCount, 2);
  EXPECT_TRUE(messages.empty());
}

// A single dropped file fills the name field, whereas a second drop turns the names into an input
// list. The text file among the dropped ones is left out.
TEST_F(BatchDialogTest, InputListFromDropsDeleteAndClear) {
  auto *list = Child<QListWidget>("ListBox1");
  form->DropFiles({QStringLiteral("/d/b.fit")});
  EXPECT_FALSE(list->isVisible());
  EXPECT_FALSE(InputListActive);
  form->DropFiles({QStringLiteral("/d/c.fit"), QStringLiteral("/d/readme.txt"), QStringLiteral("/d/a b.tif")});
  EXPECT_TRUE(list->isVisible());
  EXPECT_TRUE(InputListActive);
  ASSERT_EQ(list->count(), 3);
  // The file from step 1 stays in front and the new ones follow in sorted order: b.fit, then "a
  // b.tif", then c.fit, although c.fit was dropped first.
  EXPECT_EQ(list->item(1)->text(), QStringLiteral("/d/a b.tif"));
  EXPECT_EQ(Edit(1)->text(), QStringLiteral("/d/b.fit"));
  // With an input list there is no numbered series whose gaps could be skipped, so that option
  // disappears until the list is cleared.
  EXPECT_FALSE(Child<QCheckBox>("CheckBox1")->isVisible());
  list->item(0)->setSelected(true);
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Delete);
  // The first entry was b.fit, so two remain; the list box and the entries behind it are kept in
  // step.
  EXPECT_EQ(InputListEntries, (std::vector<std::string>{"/d/a b.tif", "/d/c.fit"}));
  // "Explorer starten" only opens the folder of the first entry.
  QString opened;
  // Replaces the call that would open a file manager and notes the folder. The first entry is now
  // "/d/a b.tif", which gives "/d".
  form->openFolder = [&](const QString &f) { opened = f; };
  form->StartFileManager();
  EXPECT_EQ(opened, QStringLiteral("/d"));
  form->ClearList();
  EXPECT_FALSE(InputListActive);
  EXPECT_FALSE(list->isVisible());
  EXPECT_TRUE(Child<QCheckBox>("CheckBox1")->isVisible());
}

// The start button checks the start file first, then the number of steps, then the files the steps
// need. Each stage is made good before the next click, so the messages come one after another.
TEST_F(BatchDialogTest, StartRefusals) {
  int started = 0;
  // Counts the hand-overs to the engine; it must still be 0 after the three refusals.
  BatchRunHooks().startRun = [&] { ++started; };
  // No start file.
  QTest::mouseClick(Child<QPushButton>("Button3"), Qt::LeftButton);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.back(), StartFileMissingMessage);
  // "Neue Liste", a start file but only step 1 and no target extension.
  const auto start = dir.path / "-bild ä 001.fit";
  // The content does not matter, since the checks before a start ask whether the file is there.
  // The name begins with a dash and has blanks and an umlaut, which must not be mistaken for
  // anything else.
  WriteBytes(start, "x");
  Edit(1)->setText(QString::fromStdString(start.string()));
  QTest::mouseClick(Child<QPushButton>("Button3"), Qt::LeftButton);
  EXPECT_EQ(messages.back(), TooFewStepsMessage);
  // A missing subtrahend.
  Next();
  Choose(11);
  Edit(1)->setText(QString::fromStdString((dir.path / "fehlt.fit").string()));
  QTest::mouseClick(Child<QPushButton>("Button3"), Qt::LeftButton);
  // The message names the missing file with its full path, so the user can tell which step is
  // meant.
  EXPECT_EQ(messages.back(), CannotOpenFileMessage((dir.path / "fehlt.fit").string()));
  EXPECT_EQ(started, 0);
  EXPECT_FALSE(BatchRunning);
}

TEST_F(BatchDialogTest, StartAsksForTheTargetFolderAndHandsOver) {
  bool running = false;
  // Notes the flag at the moment of the hand-over: BatchRunning has to be set before the engine is
  // called, not after.
  BatchRunHooks().startRun = [&] { running = BatchRunning; };
  const auto start = dir.path / "bild 001.fit";
  WriteBytes(start, "x");
  Edit(1)->setText(QString::fromStdString(start.string()));
  // A relative target counts from the folder of the start file, so the folder asked about is
  // neu/ordner/ inside the test directory.
  Edit(2)->setText(QStringLiteral("neu/ordner/sum.fit"));
  Next();
  Choose(6);
  // No: nothing starts, the folder is not made.
  answer = DialogAnswer::No;
  QTest::mouseClick(Child<QPushButton>("Button3"), Qt::LeftButton);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions.back(), TargetFolderQuestion((dir.path / "neu/ordner/").string()));
  EXPECT_FALSE(running);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "neu"));
  EXPECT_TRUE(form->isVisible());
  // Yes: the folder is made and the engine takes over.
  answer = DialogAnswer::Yes;
  QTest::mouseClick(Child<QPushButton>("Button3"), Qt::LeftButton);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "neu/ordner"));
  // The dialog hides and its timer goes on running, which drives the batch from here.
  EXPECT_TRUE(running);
  EXPECT_TRUE(form->BatchTimer()->isActive());
  EXPECT_FALSE(form->isVisible());
  // Stopped by hand so that no tick works on the one-byte dummy file while the fixture is taken
  // down.
  form->BatchTimer()->stop();
}

TEST_F(BatchDialogTest, TargetFolderThatCannotBeMadeGivesTheError) {
  // A file where a parent folder should be: mkpath fails even for root.
  const auto start = dir.path / "bild 001.fit";
  WriteBytes(start, "x");
  WriteBytes(dir.path / "ro", "x");
  int started = 0;
  BatchRunHooks().startRun = [&] { ++started; };
  Edit(1)->setText(QString::fromStdString(start.string()));
  // "ro" is an ordinary file, so no folder can be made below it. The default answer Yes accepts
  // the question, and the error comes from the attempt itself.
  Edit(2)->setText(QStringLiteral("ro/neu/sum.fit"));
  Next();
  Choose(6);
  QTest::mouseClick(Child<QPushButton>("Button3"), Qt::LeftButton);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), TargetFolderErrorMessage);
  // A failed folder must leave the state as before the click, so that the user can correct the
  // target and start again.
  EXPECT_FALSE(BatchRunning);
  EXPECT_EQ(started, 0);
}

// Clicks item index of a radio group.
void ClickRadio(QGroupBox *box, int index) {
  // findChildren gives the buttons in the order they were added, so the index is the item's place
  // in the group. The ASSERT below leaves this helper alone; the calling test goes on.
  const auto buttons = box->findChildren<QRadioButton *>();
  ASSERT_GT(buttons.size(), index);
  QTest::mouseClick(buttons[index], Qt::LeftButton);
}

// Registration controls appear just for steps that register. The stack function also depends on
// the step's position: "Sigma" is accepted in step 2, right after the files.
TEST_F(BatchDialogTest, MarksAndStackFunctionOfTheRegistrationSteps) {
  auto *marks = Child<QGroupBox>("RadioGroup1");
  auto *function = Child<QGroupBox>("RadioGroup2");
  Next();
  Choose(9);
  // Function 9 does not register, so neither group may show.
  EXPECT_FALSE(marks->isVisible());
  EXPECT_FALSE(function->isVisible());
  Next();
  Choose(StepAddToTarget); // step 3
  EXPECT_TRUE(marks->isVisible());
  EXPECT_TRUE(function->isVisible());
  ClickRadio(marks, 2);
  // The mark count is stored as the item's index, so the third item means 2 marks.
  EXPECT_EQ(BatchSteps[3].Selection, 2);
  EXPECT_TRUE(Child<QCheckBox>("CheckBox1")->isVisible());
  // "Sigma" after step 2 is refused and "Add" comes back.
  ClickRadio(function, 5);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.back(), StackFunctionStepMessage);
  // A refusal sets both the stored function and the visible choice back to 0, so dialog and run
  // cannot differ.
  EXPECT_EQ(StackFunction, 0);
  EXPECT_TRUE(function->findChildren<QRadioButton *>()[0]->isChecked());
  // "Max" is fine and hides the option; 0 marks hide it too.
  ClickRadio(function, 2);
  EXPECT_EQ(StackFunction, 2);
  EXPECT_FALSE(Child<QCheckBox>("CheckBox1")->isVisible());
  // The hidden option is also cleared in the step; otherwise it would act in the run without being
  // visible.
  EXPECT_TRUE(BatchSteps[3].Option.empty());
  // On step 2 "Sigma" is taken.
  QTest::mouseClick(Child<QPushButton>("SButton1"), Qt::LeftButton);
  // Choosing it in step 2 replaces function 9 and cuts off the old third step, so the adding step
  // now follows the files directly.
  Choose(StepAddToTarget);
  ClickRadio(function, 5);
  EXPECT_EQ(StackFunction, 5);
  // Still the one message from the first attempt, which shows that this choice was not refused.
  EXPECT_EQ(messages.size(), 1u);
}

// Window 7 is a kept window: "Abbruch" hides it, a new request gives the same object, and the list
// made so far is still there.
TEST_F(BatchDialogTest, AbbruchOnlyHides) {
  Next();
  Choose(9);
  QTest::mouseClick(Child<QPushButton>("Button4"), Qt::LeftButton);
  EXPECT_FALSE(form->isVisible());
  EXPECT_TRUE(EnsureToolForm(7));
  EXPECT_EQ(ToolFormAs<TForm7>(7), form);
  EXPECT_EQ(BatchStepCodes[2], 9);
}

// Goes through the three pages of the adding step. The page decides which controls show, which
// fields count and which mark counts are allowed.
TEST_F(BatchDialogTest, RegistrationPagesOfAddToTarget) {
  auto *pages = Child<QTabWidget>("PageControl1");
  auto *function = Child<QGroupBox>("RadioGroup2");
  auto *option = Child<QCheckBox>("CheckBox1");
  EXPECT_FALSE(pages->isVisible());
  Next();
  Choose(StepAddToTarget);
  ASSERT_TRUE(pages->isVisible());
  EXPECT_TRUE(Child<QCheckBox>("CheckBox4")->isVisible()); // "VListe"
  EXPECT_EQ(pages->tabText(0), QStringLiteral("Normal/Komet"));
  EXPECT_EQ(pages->tabText(1), QStringLiteral("Planet/Mond"));
  EXPECT_EQ(pages->tabText(2), QStringLiteral("Bayer spezial"));
  // "Normal/Komet": the drift per image in Edit5 and Edit6.
  EXPECT_EQ(Child<QLineEdit>("Edit5")->text(), QStringLiteral("0.0"));
  Child<QLineEdit>("Edit5")->setText(QStringLiteral("1,25"));
  Child<QLineEdit>("Edit6")->setText(QStringLiteral("-0.5"));
  // The text is stored as typed, decimal comma included, so the field shows the same when the step
  // is opened again.
  EXPECT_EQ(BatchSteps[2].Values[0], "1,25");
  EXPECT_EQ(BatchSteps[2].Values[1], "-0.5");
  ClickRadio(Child<QGroupBox>("RadioGroup1"), 2);
  EXPECT_TRUE(option->isVisible());
  EXPECT_TRUE(Child<QPushButton>("Button5")->isEnabled());
  ClickRadio(Child<QGroupBox>("RadioGroup1"), 3);
  EXPECT_FALSE(Child<QPushButton>("Button5")->isEnabled()); // "&Berechnen" for 0, 1, 2 marks only
  // Back to one mark, the lowest count that the Bayer page below accepts.
  ClickRadio(Child<QGroupBox>("RadioGroup1"), 1);

  // "Planet/Mond": the edge threshold only with "Randerkennung".
  pages->setCurrentIndex(1);
  EXPECT_EQ(BatchDialogControls.RegistrationPage, TRegistrationPage::PlanetMoon);
  auto *edge = Child<QLineEdit>("Edit8");
  EXPECT_EQ(edge->text(), QStringLiteral("30.0"));
  // The threshold is kept apart from the step's values, in BatchEdgePercentText.
  edge->setText(QStringLiteral("45"));
  EXPECT_EQ(BatchEdgePercentText, "45");
  ClickRadio(Child<QGroupBox>("RadioGroup3"), 1);
  EXPECT_EQ(BatchDialogControls.PlanetMethod, 1);
  // The second method does not use the threshold, so its field is greyed out; the typed 45 is kept
  // and is back in use with the first method.
  EXPECT_FALSE(edge->isEnabled());
  ClickRadio(Child<QGroupBox>("RadioGroup3"), 0);
  EXPECT_TRUE(edge->isEnabled());
  QTRY_VERIFY(!form->BatchTimer()->isActive());
  EXPECT_TRUE(Child<QPlainTextEdit>("Memo1")->toPlainText().contains(QStringLiteral("Randerkennung   45")));

  // "Bayer spezial": no function, no option, at least one mark.
  ClickRadio(function, 2);
  pages->setCurrentIndex(2);
  EXPECT_FALSE(function->isVisible());
  EXPECT_FALSE(option->isVisible());
  // Function 2 was chosen before the page change. Since the group is hidden on this page, the
  // function falls back to 0 and cannot act unseen.
  EXPECT_EQ(StackFunction, 0);
  ClickRadio(Child<QGroupBox>("RadioGroup1"), 0);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.back(), OnlyWithShiftMessage);
  // The refused choice of 0 marks leaves the step at 1, and the radio button is set back to match.
  EXPECT_EQ(BatchSteps[2].Selection, 1);
  EXPECT_TRUE(Child<QGroupBox>("RadioGroup1")->findChildren<QRadioButton *>()[1]->isChecked());
  // Back on "Normal/Komet" the function and the option return.
  pages->setCurrentIndex(0);
  EXPECT_TRUE(function->isVisible());
  EXPECT_TRUE(option->isVisible());
}

// A chosen file is read at once and taken over just if it describes a Bayer pattern. The same path
// is used twice with different content, so the outcome depends on what is in the file.
TEST_F(BatchDialogTest, BayerPatternFileOfTheBayerPage) {
  Next();
  Choose(StepAddToTarget);
  Child<QTabWidget>("PageControl1")->setCurrentIndex(2);
  // A cyan-magenta-yellow sensor is refused, a Bayer one (RGGB) taken.
  const auto path = dir.path / "Sensor (1).qcm";
  WriteBytes(path, "3\r\n4\r\n5\r\n1\r\nNein\r\n");
  const QString file = QString::fromStdString(path.string());
  QString filter;
  // Checks what the dialog asks for and always returns the one file; the filter is kept for the
  // check after the click.
  form->chooseFiles = [&](TStepFileKind kind, const QString &f, const QString &, bool) {
    EXPECT_EQ(kind, TStepFileKind::Mosaic);
    filter = f;
    return QStringList{file};
  };
  QTest::mouseClick(Child<QPushButton>("SpeedButtonf"), Qt::LeftButton);
  EXPECT_EQ(filter, QStringLiteral("Quenlith Farb-CCD Mosaik|*.qcm"));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.back(), NotBayerMessage);
  // The refused file leaves the preset in place, so an unusable name never reaches the run.
  EXPECT_EQ(BayerPatternFile, "*.qcm");
  WriteBytes(path, "0\r\n1\r\n1\r\n2\r\nNein\r\n");
  QTest::mouseClick(Child<QPushButton>("SpeedButtonf"), Qt::LeftButton);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(BayerPatternFile, file.toStdString());
  EXPECT_EQ(Child<QLineEdit>("Edit7")->text(), file);
}

// Follows the flags of the resize step. The values below show their parts: 1 for the box function,
// 2 for sizes given in pixels, 4 for the maximum option.
TEST_F(BatchDialogTest, ResizeStepModeButtonAndOptions) {
  Next();
  Choose(StepResize);
  auto *mode = Child<QPushButton>("gButton1");
  auto *maximum = Child<QCheckBox>("CheckBox6");
  ASSERT_TRUE(mode->isVisible());
  EXPECT_EQ(mode->text(), QStringLiteral("X-Faktor"));
  EXPECT_EQ(mode->toolTip(), QStringLiteral("Klicken: Pixelanzahl<>Größenverhältnis"));
  EXPECT_FALSE(maximum->isVisible());
  EXPECT_EQ(Child<QPushButton>("SpeedButton1")->toolTip(), QStringLiteral("Bildskalierung öffnen"));
  QTest::mouseClick(mode, Qt::LeftButton);
  EXPECT_EQ(mode->text(), QStringLiteral("Pixelanzahl X:"));
  EXPECT_EQ(Child<QLabel>("Label3")->text(), QStringLiteral("Pixelanzahl Y:"));
  EXPECT_TRUE(maximum->isVisible());
  maximum->click();
  // Pixel sizes and the maximum option together give 2 + 4 = 6; the box function then adds 1 and
  // makes it 7.
  EXPECT_EQ(BatchSteps[2].Flags, 6);
  auto *box = Child<QCheckBox>("CheckBox2");
  EXPECT_EQ(box->text(), QStringLiteral("Kastenfunktion"));
  box->click();
  EXPECT_EQ(BatchSteps[2].Flags, 7);
  ClickRadio(Child<QGroupBox>("RadioGroup4"), 4);
  EXPECT_EQ(BatchSteps[2].Selection, 4);
  QTest::mouseClick(mode, Qt::LeftButton);
  EXPECT_EQ(mode->text(), QStringLiteral("X-Faktor"));
  EXPECT_EQ(Child<QLabel>("Label3")->text(), QStringLiteral("Y-Faktor"));
  EXPECT_FALSE(maximum->isVisible());
  // Going back to factors takes 2 away, so 7 becomes 5. The maximum option is hidden now but keeps
  // its 4 for the next change of mode.
  EXPECT_EQ(BatchSteps[2].Flags, 5);
  // "Bild subtrahieren" has the temperature box instead.
  Next();
  Choose(StepSubtract);
  EXPECT_EQ(box->text(), QStringLiteral("Temparaturausgleich"));
  // The same check box serves both functions under different captions. It was checked for the
  // resize step and must show the new step's own state.
  EXPECT_FALSE(box->isChecked());
  EXPECT_FALSE(mode->isVisible());
  EXPECT_EQ(Child<QPushButton>("SpeedButton1")->toolTip(), QString());
}

// The button next to the fields asks for a different kind of file in each step. The replaced
// chooser records every request, so kind and filter can be compared.
TEST_F(BatchDialogTest, StepFilesChosenByCode) {
  std::vector<std::pair<TStepFileKind, QString>> asked;
  // What the chooser returns next. It hides the fixture's member of the same name, which goes on
  // serving the question hook.
  QStringList answer;
  bool multiple = false;
  form->chooseFiles = [&](TStepFileKind kind, const QString &filter, const QString &, bool many) {
    asked.emplace_back(kind, filter);
    multiple = many;
    return answer;
  };
  auto *button = Child<QPushButton>("SpeedButton1");
  // Step 1: several pictures make the input list.
  ASSERT_TRUE(button->isVisible());
  EXPECT_TRUE(Child<QPushButton>("SpeedButton3")->isVisible());
  answer = {QStringLiteral("/d/b 2.fit"), QStringLiteral("/d/a 1.fit")};
  QTest::mouseClick(button, Qt::LeftButton);
  // Step 1 may take several files; the later steps ask for a single one.
  EXPECT_TRUE(multiple);
  EXPECT_EQ(asked.back().first, TStepFileKind::Picture);
  EXPECT_TRUE(Child<QListWidget>("ListBox1")->isVisible());
  // The two names were given in reverse order and are sorted, so the first field shows "a 1.fit".
  EXPECT_EQ(Edit(1)->text(), QStringLiteral("/d/a 1.fit"));
  EXPECT_FALSE(Child<QCheckBox>("CheckBox3")->isVisible());
  // The target through SpeedButton3.
  answer = {QStringLiteral("/d/summe.fit")};
  QTest::mouseClick(Child<QPushButton>("SpeedButton3"), Qt::LeftButton);
  EXPECT_EQ(BatchSteps[1].Values[1], "/d/summe.fit");
  EXPECT_EQ(Edit(2)->text(), QStringLiteral("/d/summe.fit"));

  // A resize ratio file.
  Next();
  Choose(StepResize);
  const auto qng = dir.path / "Verhältnis 2.qng";
  // The content fills the whole step: 800 and 600 go to the fields, P switches to pixel sizes, 5
  // selects item 5 of the group, noAMF clears the first check box and BOX sets the second.
  WriteBytes(qng, "V4 P800\r\n600\r\n5\r\nnoAMF\r\nBOX\r\n");
  answer = {QString::fromStdString(qng.string())};
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_FALSE(multiple);
  EXPECT_EQ(asked.back().second, QStringLiteral("Quenlith Größenverhältnis|*.qng"));
  EXPECT_EQ(Edit(1)->text(), QStringLiteral("800"));
  EXPECT_EQ(Edit(2)->text(), QStringLiteral("600"));
  EXPECT_EQ(Child<QPushButton>("gButton1")->text(), QStringLiteral("Pixelanzahl X:"));
  EXPECT_FALSE(Child<QCheckBox>("CheckBox1")->isChecked());
  EXPECT_TRUE(Child<QCheckBox>("CheckBox2")->isChecked());
  EXPECT_TRUE(Child<QGroupBox>("RadioGroup4")->findChildren<QRadioButton *>()[5]->isChecked());
  // A file that is no resize file.
  const auto bad = dir.path / "leer.qng";
  WriteBytes(bad, "");
  answer = {QString::fromStdString(bad.string())};
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.back(), CannotOpenFileMessage(bad.string()));
  // An unreadable file changes nothing; the fields keep the values of the good file loaded before.
  EXPECT_EQ(Edit(1)->text(), QStringLiteral("800"));

  // Wavelet, frequency and network files: their filters, the name in Edit1.
  for (auto [code, filter] :
       {std::pair{41, "Wavelet Einstellungen|*.wvl"}, std::pair{42, "Quenlith Frequenzgang|*.qfg"},
        std::pair{32, "Universeller Neuronal Network Filter|*.nnf"}}) {
    // Each pass adds a step, so the three functions become steps 3, 4 and 5.
    Next();
    Choose(code);
    // These files are not created. The dialog takes over the name without opening the file, unlike
    // the resize and mosaic files.
    const QString file = QString::fromStdString((dir.path / ("f " + std::to_string(code))).string());
    answer = {file};
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(asked.back().second, QString::fromUtf8(filter));
    EXPECT_EQ(Edit(1)->text(), file);
  }
  // A cancelled dialog changes nothing.
  answer = {};
  QTest::mouseClick(button, Qt::LeftButton);
  // The last pass was function 32, so the edited step still holds that name.
  EXPECT_EQ(BatchSteps[static_cast<std::size_t>(EditedStep)].Values[0], (dir.path / "f 32").string());
  // Steps without a file have no file button.
  Next();
  Choose(6);
  EXPECT_FALSE(button->isVisible());
}

// "All files in the folder" and skipping gaps in a series exclude each other, so the first
// switches the second off and empties it in the step.
TEST_F(BatchDialogTest, AllFilesInFolderAndTheOptionOfStepOne) {
  Edit(1)->setText(QStringLiteral("/d/m31_001.fit"));
  auto *all = Child<QCheckBox>("CheckBox3");
  auto *option = Child<QCheckBox>("CheckBox1");
  ASSERT_TRUE(all->isVisible());
  EXPECT_TRUE(option->isChecked()); // "Fehlende Dateien der Serie überspringen" starts on
  EXPECT_EQ(BatchSteps[1].Option, CatalogueEntry(StepFiles).Option);
  all->click();
  EXPECT_TRUE(AllFilesInFolder);
  EXPECT_FALSE(option->isEnabled());
  EXPECT_TRUE(BatchSteps[1].Option.empty());
  all->click();
  EXPECT_TRUE(option->isEnabled());
  // The option comes back with its text when the folder choice is taken away, so the user's
  // earlier setting is not lost by trying it out.
  EXPECT_EQ(BatchSteps[1].Option, CatalogueEntry(StepFiles).Option);
  option->click();
  EXPECT_TRUE(BatchSteps[1].Option.empty());
  // A video hides both.
  Edit(1)->setText(QStringLiteral("/d/Jupiter.avi"));
  // Going on and back shows step 1 afresh, and that is when the controls are fitted to the kind of
  // file named there.
  Next();
  QTest::mouseClick(Child<QPushButton>("SButton1"), Qt::LeftButton);
  EXPECT_FALSE(all->isVisible());
  EXPECT_FALSE(option->isVisible());
}

// Runs one list against three situations: a damaged target, a target the user does not want to add
// to, and a good one.
TEST_F(BatchDialogTest, StartAddsOntoAnExistingTargetOnlyWhenItLoads) {
  const auto start = dir.path / "bild 001.fit";
  WriteBytes(start, "x");
  const auto target = dir.path / "Summe ä.fit";
  Edit(1)->setText(QString::fromStdString(start.string()));
  Edit(2)->setText(QString::fromStdString(target.string()));
  Next();
  Choose(StepAddToTarget);
  // A damaged target: its message, no run.
  WriteBytes(target, "SIMPLE  =                    T");
  answer = DialogAnswer::Yes;
  QTest::mouseClick(Child<QPushButton>("Button3"), Qt::LeftButton);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions.back(), AddOntoQuestion);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), CannotOpenFileMessage(target.string()));
  EXPECT_FALSE(BatchRunning);
  EXPECT_TRUE(form->isVisible());
  // The failed load must not leave a half-filled picture slot behind.
  EXPECT_EQ(CountImages(), 0);
  // No: the run starts without the target.
  answer = DialogAnswer::No;
  QTest::mouseClick(Child<QPushButton>("Button3"), Qt::LeftButton);
  EXPECT_TRUE(BatchRunning);
  // With No the existing file is not loaded, and 0 tells the engine that it starts with an empty
  // target.
  EXPECT_EQ(BatchEngine().PreloadedTarget, 0);
  form->BatchTimer()->stop();
  // The hand-over set the flag, and no engine run ends it here, so the test clears it before the
  // next start.
  BatchRunning = false;
  // A good target with Yes: loaded into a slot under a name that keeps it.
  testing_support::MakeImage(1, 5, 3, 1, [](int x, int, int) { return static_cast<float>(x); });
  ASSERT_TRUE(SaveFits(1, 16, target.string(), false, false));
  // The picture was needed just for writing the file. With its slot free again, a used target slot
  // must come from the dialog's own loading.
  FreeSlot(1);
  answer = DialogAnswer::Yes;
  // The second start hid the dialog, so it has to be shown again for the next click.
  form->show();
  QTest::mouseClick(Child<QPushButton>("Button3"), Qt::LeftButton);
  EXPECT_TRUE(BatchRunning);
  EXPECT_EQ(BatchEngine().PreloadedTarget, 2);
  EXPECT_TRUE(IsUsedSlot(BatchEngine().BatchTargetSlot));
  // The result goes to a new name with "_1" appended, so the file that was added onto stays as it
  // was.
  EXPECT_EQ(BatchEngine().TargetName, (dir.path / "Summe ä_1.fit").string());
  form->BatchTimer()->stop();
  BatchRunning = false;
}

// A window takes its translated texts when it is first shown. The one from SetUp was shown without
// a language file, so it is thrown away and a new one is made after loading.
TEST_F(BatchDialogTest, TranslatedAtTheFirstShowing) {
  delete ToolForm(7);
  ResetToolFormRegistry();
  const auto lang = dir.path / "QNlang_Test.txt";
  std::string text = "[0_V\r\n[1]4.4\r\n";
  // Writes the sections without gaps. An entry belongs to the last header above it, so those for 6
  // and 15 must be added inside the loop.
  for (int n = 1; n <= 32; ++n) {
    text += "[" + std::to_string(n) + "_s\r\n";
    if (n == 6)
      text += "[5]&Cancel\r\n";
    if (n == 15)
      text += "[16]Box filter\r\n";
  }
  // Section 32 was the last header written, so these entries belong to it.
  text += "[26]Processing step\r\n[28]Set files\r\n[37]Blur it\r\n[74]Clear list\r\n[75]Open folder\r\n"
          "[77]Choose a function\r\n";
  WriteBytes(lang, text);
  ASSERT_TRUE(LoadLanguageFile(lang.string()));
  InstallBatchDialog();
  ASSERT_TRUE(EnsureToolForm(7));
  form = ToolFormAs<TForm7>(7);
  form->show();
  EXPECT_EQ(Child<QLabel>("Label1")->text(), QStringLiteral("1. Processing step"));
  EXPECT_EQ(Child<QToolButton>("qnDDButton1")->text(), QStringLiteral("Set files"));
  EXPECT_EQ(Child<QPushButton>("Button4")->text(), QStringLiteral("&Cancel"));
  const QList<QAction *> popup = Child<QMenu>("PopupMenu1")->actions();
  ASSERT_EQ(popup.size(), 2);
  EXPECT_EQ(popup[0]->text(), QStringLiteral("Open folder"));
  EXPECT_EQ(popup[1]->text(), QStringLiteral("Clear list"));
  // The step menu takes the catalogue's names, translated or German.
  for (QAction *a : form->StepMenu()->findChildren<QAction *>()) {
    // Items without a tag get -1 and match neither of the two codes checked below.
    const int tag = a->property("Tag").isValid() ? a->property("Tag").toInt() : -1;
    if (tag == 9) {
      EXPECT_EQ(a->text(), QStringLiteral("Blur it"));
    }
    if (tag == 13) {
      // This function has no text in the file, so the catalogue's German name shows. Without a
      // language file the same item has a different caption of its own.
      EXPECT_EQ(a->text().toStdString(), CatalogueEntry(13).Name);
    }
  }
  Next();
  EXPECT_EQ(Child<QToolButton>("qnDDButton1")->text(), QStringLiteral("Choose a function"));
  Choose(StepResize);
  EXPECT_EQ(Child<QCheckBox>("CheckBox2")->text(), QStringLiteral("Box filter"));
}

// A shift list fixes the number of marks for the step. The test writes one, loads it through the
// check box and then asks for more marks than it has.
TEST_F(BatchDialogTest, ShiftListBoxLoadsAListAndSetsItsMarks) {
  // A list of two files with two marks each, written by the list writer.
  StackFileList = {"/d/a 1.fit", "/d/b 2.fit"};
  ShiftListCount = 2;
  ShiftListMarkCount = 2;
  ShiftRecords.assign(2, TShiftRecord{1, 2, 30, 40, 1.5f, 2.5f, 30.5f, 40.5f});
  ImageQuality = {1.0f, 2.0f};
  const auto list = dir.path / "VList ä.qvl";
  ASSERT_TRUE(WriteShiftList(list.string(), ""));
  // Cleared after writing, so that what the checks find later has to come from loading the file.
  ShiftListCount = 0;
  Next();
  Choose(StepAddToTarget);
  auto *box = Child<QCheckBox>("CheckBox4");
  ASSERT_TRUE(box->isVisible());
  // A cancelled dialog leaves the box unchecked.
  form->chooseShiftList = [] { return QString(); };
  // Checking the box opens the chooser. Without a file there is nothing the check mark could stand
  // for, so it is taken back.
  box->click();
  EXPECT_FALSE(box->isChecked());
  EXPECT_FALSE(ShiftListLoaded);
  form->chooseShiftList = [&] { return QString::fromStdString(list.string()); };
  box->click();
  EXPECT_TRUE(box->isChecked());
  EXPECT_TRUE(ShiftListLoaded);
  // Loading sets the step's count to the list's 2 marks, and the radio group follows.
  EXPECT_EQ(BatchSteps[2].Selection, 2);
  EXPECT_TRUE(Child<QGroupBox>("RadioGroup1")->findChildren<QRadioButton *>()[2]->isChecked());
  // "M" needs more marks than the list holds: the list is dropped.
  ClickRadio(Child<QGroupBox>("RadioGroup1"), 3);
  EXPECT_FALSE(box->isChecked());
  EXPECT_FALSE(ShiftListLoaded);
  // These lists are global and not the fixture's, so the test empties what it filled.
  StackFileList.clear();
  ShiftRecords.clear();
  ImageQuality.clear();
  ShiftListCount = 0;
}

} // namespace

// One run registers with one mark count, that of its last registering step: the dialog
// keeps the registering steps on that count, so what it shows is what the run does.
TEST_F(BatchDialogTest, RegisteringStepsShowTheRunsMarkCount) {
  auto *marks = Child<QGroupBox>("RadioGroup1");
  // Gives the index of the checked item, which equals the mark count, or -1 if none is checked.
  const auto checkedMarks = [&] {
    const auto buttons = marks->findChildren<QRadioButton *>();
    for (int i = 0; i < buttons.size(); ++i)
      if (buttons[i]->isChecked())
        return i;
    return -1;
  };
  Next();
  Choose(StepMatchTarget); // "An Zieldatei anpassen"
  ClickRadio(marks, 1);
  Next();
  Choose(StepAddToTarget); // a new registering step takes the list's count
  // The step was just added and nobody chose a count for it; the 1 comes from step 2.
  EXPECT_EQ(BatchSteps[3].Selection, 1);
  EXPECT_EQ(checkedMarks(), 1);
  EXPECT_TRUE(Child<QCheckBox>("CheckBox1")->isVisible());
  // Changing the count on either step changes it on both.
  ClickRadio(marks, 2);
  EXPECT_EQ(BatchSteps[2].Selection, 2);
  QTest::mouseClick(Child<QPushButton>("SButton1"), Qt::LeftButton);
  EXPECT_EQ(checkedMarks(), 2);
  ClickRadio(marks, 0);
  // Changed on step 2 and read from step 3, which is not being shown: the change goes through the
  // whole list, not just the edited step.
  EXPECT_EQ(BatchSteps[3].Selection, 0);
  EXPECT_TRUE(BatchSteps[3].Option.empty()) << "0 marks hide the double-size box";
  ClickRadio(marks, 1);
  EXPECT_EQ(BatchSteps[3].Selection, 1);
  // The summary names the same count for both steps.
  QTRY_VERIFY(!form->BatchTimer()->isActive());
  const QString script = Child<QPlainTextEdit>("Memo1")->toPlainText();
  // Two lines name the count, and the next check finds two with the value 1, so no step is left
  // with another one. The pattern allows for the blanks between name and value.
  EXPECT_EQ(script.count(QStringLiteral("Sternanzahl")), 2) << script.toStdString();
  EXPECT_EQ(script.count(QRegularExpression(QStringLiteral("Sternanzahl +1"))), 2) << script.toStdString();
  EXPECT_TRUE(messages.empty());
}

// A list opened from a file may still disagree: "&Start" says which count acts and starts
// only on Yes, after which every registering step shows it.
TEST_F(BatchDialogTest, StartAsksBeforeARunWhoseRegisteringStepsDisagree) {
  // Counts the runs handed over: 0 after No, 1 after Yes, 2 after the last start.
  int started = 0;
  BatchRunHooks().startRun = [&] { ++started; };
  const auto start = dir.path / "licht 001.fit";
  WriteBytes(start, "x");
  Edit(1)->setText(QString::fromStdString(start.string()));
  Edit(2)->setText(QString::fromStdString((dir.path / "summe.fit").string()));
  Next();
  Choose(StepMatchTarget);
  ClickRadio(Child<QGroupBox>("RadioGroup1"), 1);
  Next();
  Choose(StepAddToTarget);
  // Saved, then the add step's count set to 0 by hand, as an old list may have it.
  const auto saved = dir.path / "liste.qnb";
  form->chooseListFile = [&](bool) { return QString::fromStdString(saved.string()); };
  QTest::mouseClick(Child<QPushButton>("SaveBtn"), Qt::LeftButton);
  std::string bytes = ReadBytes(saved);
  // The adding step is written last, so the last occurrence of the word belongs to it. The "1"
  // after it becomes "0", which keeps the file's length and leaves step 2 at 1.
  const auto last = bytes.rfind("Sternanzahl");
  ASSERT_NE(last, std::string::npos);
  const auto digit = bytes.find('1', last);
  ASSERT_NE(digit, std::string::npos);
  bytes[digit] = '0';
  WriteBytes(saved, bytes);
  QTest::mouseClick(Child<QPushButton>("OpenBtn"), Qt::LeftButton);
  // Opening takes the counts over as they are in the file. This difference is what the start
  // button has to find.
  ASSERT_EQ(BatchSteps[2].Selection, 1);
  ASSERT_EQ(BatchSteps[3].Selection, 0);
  // No: nothing starts and the list stays as it was.
  answer = DialogAnswer::No;
  QTest::mouseClick(Child<QPushButton>("Button3"), Qt::LeftButton);
  ASSERT_EQ(questions.size(), 1u);
  // The argument is the number of the last registering step, whose count acts in the run.
  EXPECT_EQ(questions.back(), MarksDisagreeQuestion(3));
  EXPECT_NE(questions.back().find("3. Bearbeitungsschritts: 0"), std::string::npos) << questions.back();
  EXPECT_EQ(started, 0);
  EXPECT_FALSE(BatchRunning);
  EXPECT_EQ(BatchSteps[2].Selection, 1);
  EXPECT_TRUE(form->isVisible());
  // Yes: the run starts and both steps show the 0 marks it uses.
  answer = DialogAnswer::Yes;
  QTest::mouseClick(Child<QPushButton>("Button3"), Qt::LeftButton);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(BatchSteps[2].Selection, 0);
  // With 0 marks the option has no place, so it is cleared in the step as well.
  EXPECT_TRUE(BatchSteps[2].Option.empty());
  EXPECT_EQ(BatchMarkCount, 0);
  form->BatchTimer()->stop();
  BatchRunning = false;
  // A list that agrees starts without the question.
  questions.clear();
  form->show();
  QTest::mouseClick(Child<QPushButton>("Button3"), Qt::LeftButton);
  EXPECT_TRUE(questions.empty());
  // The Yes before had made both steps equal, so the same list now starts at once.
  EXPECT_EQ(started, 2);
  form->BatchTimer()->stop();
}

namespace {

// After each of its file choosers ("..." of a step, the target's "...", the list's open and
// save buttons) the dialog comes back to the front, active, although the window manager
// handed the focus to another window (the main window, the chooser's parent) meanwhile; a
// cancelled chooser as well.
TEST_F(BatchDialogTest, DialogComesBackToTheFrontAfterItsChoosers) {
  // Plays the part of the window that gets the focus when a chooser closes.
  QWidget other;
  other.setWindowTitle(QStringLiteral("Quenlith"));
  other.resize(400, 300);
  other.show();
  // Handling events here makes the change of focus take effect while the chooser is still "open",
  // before the dialog gets control back.
  const auto otherTakesFocus = [&other] {
    other.raise();
    other.activateWindow();
    QCoreApplication::processEvents();
  };
  form->chooseFiles = [&](TStepFileKind, const QString &, const QString &, bool) {
    otherTakesFocus();
    return QStringList();
  };
  form->chooseListFile = [&](bool) {
    otherTakesFocus();
    return QString();
  };
  for (const char *button : {"SpeedButton1", "SpeedButton3", "OpenBtn", "SaveBtn"}) {
    SCOPED_TRACE(button);
    form->activateWindow();
    QCoreApplication::processEvents();
    otherTakesFocus();
    // Makes sure the dialog is not active before the click; if it were, the last check would pass
    // without the dialog doing anything.
    ASSERT_EQ(QApplication::activeWindow(), &other) << "the test's window manager hands the focus on";
    // Calls the slot directly, so there is no mouse event that might itself be what activates the
    // dialog.
    QMetaObject::invokeMethod(Child<QPushButton>(button), "click");
    // Activation takes effect through events, so these must run before the active window is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), form);
  }
}

} // namespace
