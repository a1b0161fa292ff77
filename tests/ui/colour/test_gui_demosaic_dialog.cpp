// The demosaic dialog TForm13 offscreen: its controls write the settings record and show
// what a mosaic file loaded from outside put there; the enabling rules; the height with
// and without the network row; "Farb-&CCD zu RGB Bild" with its busy lock and the camera
// pattern; "&Generier Bild" through the installed driver; the .qcm buttons; "!"; Esc; the
// network file button; and "&RGB zu Bayer-Pattern" in "&CCD".
#include "colour/DemosaicSettings.h"
#include "colour/MosaicDefinition.h"
#include "core/DisplaySettings.h"
#include "core/Language.h"
#include "core/PlaneNames.h"
#include "core/Settings.h"
#include "core/StopFlags.h"
#include "formats/ColourSensorServices.h"
#include "measure/MosaicPattern.h"
#include "support/main_window_fixture.h"
#include "support/slot_images.h"
#include "ui/colour/DemosaicDialog.h"
#include "ui/colour/NeuralCommands.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/BusyState.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

// Drives the conversion of a colour-sensor raw into an RGB image through real widgets: clicks,
// selections and text changes. The state under test lies in globals that outlive a test: the
// settings record, the kept algorithm and the raw and result slots, which the fixture resets
// before and after each test. Tests that need an image put it in slot 1 and trigger the menu item;
// the others work on the dialog alone. They then read the record, the image store or the collected
// messages. File choice, questions and image generation go through callbacks, so nothing waits for
// a user.
class DemosaicDialogTest : public MainWindowFixture {
protected:
  void SetUp() override {
    // These globals belong to the process, not to the window, so values from an earlier test would
    // otherwise show up here as defaults. They are cleared before the base fixture builds anything
    // on them.
    CurrentDemosaicSettings() = DemosaicSettings{};
    DebayerAlgorithm = -1;
    MosaicRawSlot = -1;
    MosaicResultSlot = -1;
    MainWindowFixture::SetUp();
    // Both installs come after the base SetUp because the commands attach to its main window.
    InstallMosaicDefinitionServices();
    InstallDemosaicCommands(*form);
    form->resize(1200, 800);
    form->show();
    // The process number in the name keeps test programs running at the same time out of each
    // other's files.
    dir = std::filesystem::temp_directory_path() / ("guidemosaic" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // A test may end, or fail early, with the dialog still showing and the busy lock held. The
    // cancel button releases the lock and the source and result slots before the base fixture
    // tears down.
    if (TForm13 *d = Dialog(); d && d->isVisible())
      d->Button2->click();
    // The installed callbacks can hold references to local variables of the finished test, so they
    // must go before anything could call them again.
    TForm13::FileDialogScript() = nullptr;
    NeuralCommandHooks().chooseFile = nullptr;
    ColourSensorServices() = TColourSensorServices{};
    std::filesystem::remove_all(dir);
    MainWindowFixture::TearDown();
    // Reset a second time so that tests of other fixtures in the same process start from the
    // defaults too.
    CurrentDemosaicSettings() = DemosaicSettings{};
    DebayerAlgorithm = -1;
    MosaicRawSlot = -1;
    MosaicResultSlot = -1;
  }
  // Looks the dialog up by its form number on each call. The result can be null, which is why the
  // start-up test asserts it and TearDown checks it.
  static TForm13 *Dialog() { return ToolFormAs<TForm13>(13); }
  // A reference to the live record, so an expectation reads what the control wrote a moment ago,
  // not a copy.
  static DemosaicSettings &Record() { return CurrentDemosaicSettings(); }
  // Finds the item by object name, not by its visible text, which a language file may change. Null
  // when the submenu has no such item.
  QAction *CcdItem(const char *name) {
    return EditSubmenu(*form, QStringLiteral("&CCD"))->findChild<QAction *>(QString::fromLatin1(name));
  }
  // A grey raw of w x h in slot 1 with the decoder's filter code, active in its window.
  void OpenRaw(int w, int h, std::uint32_t filters = 0, int planes = 1) {
    // Each pixel tells its position: 100 + x + 10 * y, so x 1, y 1 holds 111. Moved or wrongly
    // scaled pixels are thus easy to spot.
    testing_support::MakeImage(1, w, h, planes, [](int x, int y, int) { return static_cast<float>(100 + x + 10 * y); });
    SlotImage[1].CfaPattern = filters;
    // Space, brackets and umlaut in the name exercise the path handling along the way.
    SlotFileName[1] = (dir / "Roh [1] ä.fit").string();
    CreateBasicHeader(1);
    UpdateMinMax(1);
    form->CreateMDIChild(1);
    // The active slot is fixed at 1, so the commands keep taking the raw as their source even
    // after result windows have opened.
    Hooks().activeWindowSlot = [] { return 1; };
  }
  // Where the window's client area ends below a widget of the dialog.
  static int GapBelow(TForm13 *d, QWidget *w) { return d->height() - (w->mapTo(d, QPoint(0, w->height())).y()); }
  std::filesystem::path dir;
};

TEST_F(DemosaicDialogTest, TheDialogIsAStartUpWindowOnTop) {
  TForm13 *d = Dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowTitle(), QStringLiteral("Farb-CCD zu RGB"));
  EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(d->isVisible());
  EXPECT_EQ(d->ComboBox9->count(), 6);
  EXPECT_EQ(d->ComboBox9->itemText(2), QString::fromUtf8("Bayer, schnelle Vorschau, halbe Größe"));
  // Box index 4 is column 0 of row 2: the boxes run row by row, two to a row, so box i belongs to
  // row i / 2 and column i % 2.
  EXPECT_EQ(d->PatternBoxes[4]->placeholderText(), QStringLiteral("Pixel 0,2"));
  EXPECT_FALSE(d->PatternBoxes[7]->isEnabled());
  EXPECT_FALSE(d->CheckBox2->isEnabled());
  EXPECT_FALSE(d->CheckBox3->isEnabled());
  EXPECT_TRUE(d->CheckBox4->isChecked());
  EXPECT_EQ(d->Edit4->text(), QStringLiteral("1.000"));
  EXPECT_EQ(d->Button3->toolTip(), QStringLiteral("Alle Pixel 1 nach unten verschieben"));
  ASSERT_NE(CcdItem("FarbCCDzuRGBBild1"), nullptr);
  EXPECT_EQ(CcdItem("FarbCCDzuRGBBild1")->text(), QStringLiteral("Farb-&CCD zu RGB Bild"));
  QAction *bayer = CcdItem("RGBzuBayerPattern1");
  ASSERT_NE(bayer, nullptr);
  // The item exists but carries a mark as a hidden test item; a later test triggers it directly.
  EXPECT_TRUE(bayer->property("HiddenTestItem").toBool());
}

TEST_F(DemosaicDialogTest, ControlsWriteTheRecordAtOnce) {
  TForm13 *d = Dialog();
  // Box 0 is row 0, column 0 and box 3 is row 1, column 1. With the green boxes untouched, the
  // pattern becomes 2 1 over 1 0.
  d->PatternBoxes[0]->setCurrentIndex(2);
  d->PatternBoxes[3]->setCurrentIndex(0);
  EXPECT_EQ(Record().Codes[0][0], 2);
  EXPECT_EQ(Record().Codes[1][1], 0);
  d->ComboBox9->setCurrentIndex(4);
  EXPECT_EQ(Record().Algorithm, 4);
  // A choice made in the box is also kept as the user's algorithm, unlike one set from code, which
  // leaves this variable at -1.
  EXPECT_EQ(DebayerAlgorithm, 4);
  d->CheckBox2->setChecked(true);
  d->CheckBox3->setChecked(true);
  d->CheckBox4->setChecked(false);
  EXPECT_TRUE(Record().PixFilter);
  EXPECT_TRUE(Record().Highlights);
  EXPECT_FALSE(Record().CameraProfile);
  // Pairs each edit field with its record member through a member pointer, so a single loop covers
  // all the text fields.
  const std::pair<QLineEdit *, std::string DemosaicSettings::*> edits[] = {
      {d->Edit1, &DemosaicSettings::RedMultiplier}, {d->Edit2, &DemosaicSettings::BlueMultiplier},
      {d->Edit3, &DemosaicSettings::Bias},          {d->Edit4, &DemosaicSettings::RedSizeRatio},
      {d->Edit5, &DemosaicSettings::BlueSizeRatio}, {d->Edit6, &DemosaicSettings::Green1Multiplier},
      {d->Edit7, &DemosaicSettings::NetworkFile}};
  int n = 0;
  for (const auto &[edit, field] : edits) {
    // The running number gives each field its own text, so two fields wired to the same member
    // would be noticed. The text is no number: the record keeps what was typed, unparsed.
    const std::string text = "wert " + std::to_string(++n) + " ä";
    edit->setText(QString::fromStdString(text));
    EXPECT_EQ(Record().*field, text);
  }
  // Moving right swaps the columns: 2 1 over 1 0 becomes 1 2 over 0 1.
  d->Button4->click();
  EXPECT_EQ(Record().Codes[0], (std::array<int, 2>{1, 2}));
  EXPECT_EQ(d->PatternBoxes[0]->currentIndex(), 1);
  // Moving down swaps the rows: 1 2 over 0 1 becomes 0 1 over 1 2. The boxes must follow the
  // record both times.
  d->Button3->click();
  EXPECT_EQ(Record().Codes[0], (std::array<int, 2>{0, 1}));
  EXPECT_EQ(d->PatternBoxes[1]->currentIndex(), 1);
}

TEST_F(DemosaicDialogTest, AFileLoadedFromOutsideShowsInTheControls) {
  TForm13 *d = Dialog();
  const std::filesystem::path file = dir / "Kamera [2] ö.qcm";
  std::ofstream(file, std::ios::binary) << "1\r\n0\r\n2\r\n1\r\nNein\r\n5\r\nJa\r\n1.9\r\n1.4\r\n64\r\n1\r\n1\r\n1\r\n"
                                           "/nn/x.nnb\r\nJa\r\nNein\r\n";
  ASSERT_TRUE(LoadMosaicFile(file.string())); // as the user RAW reader and the batch do
  EXPECT_EQ(d->ComboBox9->currentIndex(), 5);
  EXPECT_EQ(d->PatternBoxes[0]->currentIndex(), 1);
  EXPECT_EQ(d->PatternBoxes[2]->currentIndex(), 2);
  EXPECT_TRUE(d->CheckBox2->isChecked());
  EXPECT_TRUE(d->CheckBox3->isChecked());
  EXPECT_TRUE(d->CheckBox3->isEnabled());
  EXPECT_FALSE(d->CheckBox4->isChecked());
  EXPECT_EQ(d->Edit3->text(), QStringLiteral("64"));
  // The path need not exist: loading the settings takes over the name as text.
  EXPECT_EQ(d->Edit7->text(), QStringLiteral("/nn/x.nnb"));
  EXPECT_FALSE(d->NetworkRow->isHidden());
  // The preview switch of the user RAW thumbnails shows as well and comes back.
  SetDemosaicAlgorithm(DemosaicFastPreviewItem);
  // The preview entry is item 2, and the network row must go again as it belongs to item 5.
  EXPECT_EQ(d->ComboBox9->currentIndex(), 2);
  EXPECT_TRUE(d->NetworkRow->isHidden());
  SetDemosaicAlgorithm(5);
  EXPECT_EQ(d->ComboBox9->currentIndex(), 5);
  EXPECT_EQ(DebayerAlgorithm, -1); // no choice of the user
}

TEST_F(DemosaicDialogTest, EnablingFollowsTheAlgorithmAndThePattern) {
  TForm13 *d = Dialog();
  // A complementary pattern: linear may run, a Bayer algorithm resets it to RGGB.
  const int cmyg[4] = {3, 4, 5, 1};
  // The codes follow the order of the colour boxes: 3 cyan, 4 magenta, 5 yellow, 1 green.
  for (int i = 0; i < 4; ++i)
    d->PatternBoxes[static_cast<std::size_t>(i)]->setCurrentIndex(cmyg[i]);
  d->ComboBox9->setCurrentIndex(0);
  EXPECT_TRUE(d->Button1->isEnabled());
  EXPECT_FALSE(d->CheckBox2->isEnabled());
  EXPECT_FALSE(d->CheckBox3->isEnabled());
  // Ticking this box adds rows 2 and 3 to the pattern, which enables boxes 4 to 7.
  d->CheckBox1->setChecked(true);
  for (int i = 4; i < 8; ++i)
    EXPECT_TRUE(d->PatternBoxes[static_cast<std::size_t>(i)]->isEnabled()) << i;
  EXPECT_FALSE(d->Button1->isEnabled()); // rows 2 and 3 have no choice yet
  // Gives boxes 4 to 7 the codes 0 to 3. A complete pattern is enough for the linear method; it
  // need not be a Bayer one.
  for (int i = 4; i < 8; ++i)
    d->PatternBoxes[static_cast<std::size_t>(i)]->setCurrentIndex(i - 4);
  EXPECT_TRUE(d->Button1->isEnabled());

  // Choosing a Bayer algorithm drops the two extra rows and replaces the pattern by 0 1 over 1 2,
  // so generating is possible at once.
  d->ComboBox9->setCurrentIndex(1);
  EXPECT_FALSE(d->CheckBox1->isChecked());
  EXPECT_FALSE(d->PatternBoxes[4]->isEnabled());
  EXPECT_EQ(d->PatternBoxes[0]->currentIndex(), 0);
  EXPECT_EQ(d->PatternBoxes[1]->currentIndex(), 1);
  EXPECT_EQ(d->PatternBoxes[2]->currentIndex(), 1);
  EXPECT_EQ(d->PatternBoxes[3]->currentIndex(), 2);
  EXPECT_TRUE(d->Button1->isEnabled());
  EXPECT_TRUE(d->CheckBox2->isEnabled());
  EXPECT_TRUE(d->CheckBox3->isEnabled());
  // A pattern that is no Bayer pattern stops the Bayer algorithms.
  d->PatternBoxes[3]->setCurrentIndex(1);
  // The pattern is now 0 1 over 1 1, without blue. Editing it afterwards only disables the button;
  // the reset happens when the algorithm is chosen.
  EXPECT_FALSE(d->Button1->isEnabled());
  // Four rows take the algorithm back to linear.
  d->CheckBox1->setChecked(true);
  EXPECT_EQ(d->ComboBox9->currentIndex(), 0);
  EXPECT_FALSE(d->CheckBox2->isEnabled());
}

TEST_F(DemosaicDialogTest, TheWindowEndsFivePixelsBelowItsLastRow) {
  OpenRaw(6, 4, 0x94949494u);
  CcdItem("FarbCCDzuRGBBild1")->trigger();
  TForm13 *d = Dialog();
  ASSERT_TRUE(d->isVisible());
  // The order shows and hides the network row twice, so a height that grew with each change would
  // be caught. The last step, -1, stands for no algorithm at all.
  for (int algorithm : {0, 5, 1, 5, -1}) {
    SCOPED_TRACE(algorithm);
    if (algorithm < 0) {
      // The combo box is bypassed here: the record is changed in code and ShowParams brings the
      // dialog in line with it.
      SelectAlgorithm(Record(), -1);
      d->ShowParams(Record());
    } else {
      d->ComboBox9->setCurrentIndex(algorithm);
    }
    // Lets pending layout and resize events run; before that the measured positions could still be
    // the old ones.
    QCoreApplication::processEvents();
    const bool network = algorithm == 5;
    EXPECT_EQ(d->NetworkRow->isVisible(), network);
    // The lowest row differs: with the network shown it is the row of the file button, otherwise
    // that of the generate button.
    EXPECT_EQ(GapBelow(d, network ? static_cast<QWidget *>(d->SpeedButton1) : d->Button1), 5);
    if (network) {
      EXPECT_GT(d->NetworkRow->y(), d->Button1->y());
    }
  }
}

TEST_F(DemosaicDialogTest, FarbCcdPreparesTheDialogAndAbbrechenReleasesTheLock) {
  OpenRaw(4, 6, 0x94949494u); // a portrait raw of an RGGB sensor
  CcdItem("FarbCCDzuRGBBild1")->trigger();
  TForm13 *d = Dialog();
  ASSERT_TRUE(d->isVisible());
  EXPECT_EQ(MosaicRawSlot, 1);
  EXPECT_EQ(SourceSlot, 1);
  EXPECT_EQ(ResultSlot, -1);
  EXPECT_TRUE(OperationRunning);
  EXPECT_TRUE(HasOnlyMaximiseButton(SlotWindowOf(1)));
  EXPECT_EQ(CameraPatternIndex, 1);
  // The sensor's 0 1 over 1 2 arrives with its columns swapped for this portrait raw, as 1 0 over
  // 2 1.
  const int grbg[4] = {1, 0, 2, 1};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(d->PatternBoxes[static_cast<std::size_t>(i)]->currentIndex(), grbg[i]) << i;
  // The showing chose VNG for the Bayer pattern, none having been kept.
  EXPECT_EQ(d->ComboBox9->currentIndex(), 1);
  EXPECT_TRUE(d->CheckBox2->isEnabled());
  EXPECT_TRUE(d->Button1->isEnabled());
  EXPECT_TRUE(d->CheckBox4->isHidden()); // no camera known
  EXPECT_EQ(LastFunctionCount(), 1);

  // Esc asks running work to stop; the dialog stays.
  AbortRequested = false;
  QTest::keyClick(d, Qt::Key_Escape);
  EXPECT_TRUE(AbortRequested);
  EXPECT_TRUE(d->isVisible());

  d->Button2->click();
  EXPECT_FALSE(d->isVisible());
  // Cancelling has to undo all that opening took: the lock, the restricted buttons of the raw's
  // window and the source and result slots.
  EXPECT_FALSE(OperationRunning);
  EXPECT_FALSE(HasOnlyMaximiseButton(SlotWindowOf(1)));
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
}

TEST_F(DemosaicDialogTest, TheCloseBoxAlsoReleasesTheLock) {
  OpenRaw(6, 4);
  CcdItem("FarbCCDzuRGBBild1")->trigger();
  ASSERT_TRUE(OperationRunning);
  // Closing through the window frame does not press the cancel button, so it needs its own proof
  // that the lock is released.
  Dialog()->close();
  EXPECT_FALSE(Dialog()->isVisible());
  EXPECT_FALSE(OperationRunning);
}

TEST_F(DemosaicDialogTest, AColourImageIsRefused) {
  OpenRaw(4, 4, 0, 3);
  // The menu keeps the item disabled for a colour image; the command refuses on its own too.
  FarbCCDzuRGBBild1Click(CcdItem("FarbCCDzuRGBBild1"));
  EXPECT_FALSE(Dialog()->isVisible());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Das Bild muß s/w sein");
  EXPECT_FALSE(OperationRunning);
  EXPECT_EQ(LastFunctionCount(), 1); // entered also after the refusal
}

TEST_F(DemosaicDialogTest, GenerateRunsTheInstalledDriver) {
  OpenRaw(6, 6, 0x94949494u);
  CcdItem("FarbCCDzuRGBBild1")->trigger();
  TForm13 *d = Dialog();
  std::vector<int> calls;
  // Starts zeroed and is filled by the callback, which copies the global pattern at the moment of
  // the call.
  std::array<std::array<std::int32_t, 2>, 4> patternSeen{};
  // Stands in for the real generator under the same contract: it gets the raw's slot, makes a
  // three-plane image in a free slot and returns that slot.
  ColourSensorServices().generateColorImage = [&](int raw) {
    calls.push_back(raw);
    patternSeen = MosaicPattern;
    const int slot = FindFreeSlot();
    testing_support::MakeImage(slot, 6, 6, 3, [](int x, int, int p) { return static_cast<float>(x * p); });
    ResetDisplaySettings(slot, 0);
    // Known display levels, so that the shift by the bias can be checked after the run.
    DisplaySettings[static_cast<std::size_t>(slot)].Channels[0].Black = 10.0f;
    DisplaySettings[static_cast<std::size_t>(slot)].Channels[0].White = 14.0f;
    CopyDisplayChannelSettings(slot);
    return slot;
  };
  // The bias must be set before the click, as the levels are lowered by it: black 10 - 2 = 8 and
  // white 14 - 2 = 12.
  d->Edit3->setText(QStringLiteral("2"));
  d->CheckBox4->setChecked(false);
  d->PatternBoxes[0]->setCurrentIndex(0);
  d->Button1->click();
  ASSERT_EQ(calls, std::vector<int>{1});
  EXPECT_EQ(patternSeen[0][0], 0); // the pattern was stored before the driver ran
  const int result = MosaicResultSlot;
  // Slot 1 holds the raw, so a real result has to lie above it.
  ASSERT_GT(result, 1);
  EXPECT_NE(SlotWindowOf(result), nullptr);
  EXPECT_TRUE(d->isVisible());
  // Without a camera profile the levels drop by the bias.
  const TChannelLevels &levels = DisplaySettings[static_cast<std::size_t>(result)].Channels[0];
  EXPECT_FLOAT_EQ(levels.Black, 8.0f);
  EXPECT_FLOAT_EQ(levels.White, 12.0f);
  d->Button1->click();
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_NE(MosaicResultSlot, result); // each press makes a new image

  // The driver's -1: the message only when the store is full.
  ColourSensorServices().generateColorImage = [](int) { return -1; };
  messages.clear();
  // Slots are still free, so the failure passes without a message.
  d->Button1->click();
  EXPECT_TRUE(messages.empty());
  // The raw and the two results occupy slots 1 to 3, so filling starts at 4.
  for (int s = 4; s < SlotLimit; ++s) // 48 images: no room for the driver's two
    testing_support::MakeImage(s, 1, 1, 1, [](int, int, int) { return 0.0f; });
  d->Button1->click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Es sind zu viele Bilder geöffnet");
}

TEST_F(DemosaicDialogTest, SettingsFilesThroughTheButtons) {
  TForm13 *d = Dialog();
  d->ComboBox9->setCurrentIndex(3);
  d->Edit3->setText(QStringLiteral("512"));
  d->Edit7->setText(QString::fromUtf8("/netz/ä [1].nnb"));
  const std::string chosen = (dir / "Mosaik [1] ä.txt").string();
  // Replaces the user in the file dialog: it selects a name, and returning true accepts the
  // dialog.
  TForm13::FileDialogScript() = [&](QFileDialog &dialog) {
    dialog.selectFile(QString::fromStdString(chosen));
    return true;
  };
  // The chosen name ends in .txt, but the file is written with .qcm in its place.
  d->SaveBtn->click();
  const std::filesystem::path written = dir / "Mosaik [1] ä.qcm";
  std::ifstream in(written, std::ios::binary);
  // Read in binary so that the CR LF line ends are compared as well.
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, "0\r\n1\r\n1\r\n2\r\nNein\r\n3\r\nNein\r\n1.00\r\n1.00\r\n512\r\n1.000\r\n1.000\r\n1.00\r\n"
                   "/netz/ä [1].nnb\r\nNein\r\nJa\r\n");
  // After saving, the open dialog proposes the same file; after loading, the save dialog does so
  // in turn.
  EXPECT_EQ(d->OpenFileName().toStdString(), written.string());

  // Values differing from the saved ones, otherwise loading could not be told from doing nothing.
  d->ComboBox9->setCurrentIndex(0);
  d->Edit3->setText(QStringLiteral("0"));
  TForm13::FileDialogScript() = [&](QFileDialog &dialog) {
    dialog.selectFile(QString::fromStdString(written.string()));
    return true;
  };
  d->OpenBtn->click();
  EXPECT_EQ(d->ComboBox9->currentIndex(), 3);
  EXPECT_EQ(d->Edit3->text(), QStringLiteral("512"));
  EXPECT_EQ(Record().Bias, "512");
  EXPECT_EQ(d->SaveFileName().toStdString(), written.string());

  // A bad file: a message naming it, the dialog as it was.
  const std::filesystem::path bad = dir / "kaputt.qcm";
  // The first line is valid and the second is no number. Nothing may be taken over from a file
  // that fails partway.
  std::ofstream(bad, std::ios::binary) << "0\r\nGrün\r\n1\r\n2\r\n";
  TForm13::FileDialogScript() = [&](QFileDialog &dialog) {
    dialog.selectFile(QString::fromStdString(bad.string()));
    return true;
  };
  messages.clear();
  d->OpenBtn->click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("kaputt.qcm"), std::string::npos);
  EXPECT_EQ(d->ComboBox9->currentIndex(), 3);
  EXPECT_EQ(d->PatternBoxes[1]->currentIndex(), 1);
  // The proposed name also stays with the last good file.
  EXPECT_EQ(d->SaveFileName().toStdString(), written.string());
}

TEST_F(DemosaicDialogTest, ExclamationMarkAsksBeforeItChangesTheRaw) {
  OpenRaw(2, 2, 0x94949494u);
  CcdItem("FarbCCDzuRGBBild1")->trigger();
  TForm13 *d = Dialog();
  d->Edit3->setText(QStringLiteral("100"));
  d->Edit1->setText(QStringLiteral("2"));
  d->Edit2->setText(QStringLiteral("4"));
  d->Edit6->setText(QStringLiteral("3"));
  std::string asked;
  DialogAnswer answer = DialogAnswer::No;
  // The answer is captured by reference, so changing the variable later is enough to change the
  // reply.
  Hooks().messageQuestion = [&](const std::string &text, DialogKind, DialogButtons) {
    asked = text;
    return answer;
  };
  const Plane before = SlotImage[1].Planes[1]; // 100, 101, 110, 111
  d->Button5->click();
  EXPECT_EQ(asked, "Soll das Rawbild wirklich verändert werden?\r\n(Bei der Generierung werden die Faktoren+Bias "
                   "schon berücksichtigt.)");
  EXPECT_EQ(SlotImage[1].Planes[1], before);
  answer = DialogAnswer::Yes;
  d->Button5->click();
  // Each pixel loses the bias 100 and is then multiplied by its colour's factor: red (100 - 100) *
  // 2 = 0, first green (101 - 100) * 3 = 3, second green 110 - 100 = 10 without a factor, blue
  // (111 - 100) * 4 = 44.
  EXPECT_EQ(SlotImage[1].Planes[1], (Plane{0, 3, 10, 44}));
}

TEST_F(DemosaicDialogTest, TheNetworkButtonFillsTheNetworkField) {
  TForm13 *d = Dialog();
  const std::filesystem::path net = dir / "Debayer [3] ä.nnb";
  std::ofstream(net, std::ios::binary) << "x";
  // Starts with a different kind, so the later comparison proves that the button passed its own.
  TNNFileKind asked = TNNFileKind::X2Weights;
  NeuralCommandHooks().chooseFile = [&](TNNFileKind kind) {
    asked = kind;
    return net.string();
  };
  d->ComboBox9->setCurrentIndex(5);
  d->SpeedButton1->click();
  EXPECT_EQ(asked, TNNFileKind::Debayer);
  EXPECT_EQ(d->Edit7->text().toStdString(), net.string());
  EXPECT_EQ(Record().NetworkFile, net.string());
  // An empty name means the choice was cancelled; the network entered before must survive it.
  NeuralCommandHooks().chooseFile = [](TNNFileKind) { return std::string(); };
  d->SpeedButton1->click();
  EXPECT_EQ(Record().NetworkFile, net.string());
}

TEST_F(DemosaicDialogTest, RgbToBayerPatternMakesAGreyMosaic) {
  OpenRaw(3, 3, 0, 3);
  CcdItem("RGBzuBayerPattern1")->trigger();
  const int result = 2; // the first free slot
  ASSERT_TRUE(IsUsedSlot(result));
  // Three colour planes go in and a single one comes out, holding one colour value per pixel.
  EXPECT_EQ(SlotImage[static_cast<std::size_t>(result)].PlaneCount, 1);
  EXPECT_NE(SlotWindowOf(result), nullptr);
  EXPECT_EQ(LastFunctionCount(), 1);
}

} // namespace

namespace {

TEST_F(DemosaicDialogTest, TheFirstShowingTranslatesTheTexts) {
  const std::filesystem::path file = dir / "QNlang_English.txt";
  std::string text = "[0_V\r\n[1]3.0\r\n[1_M\r\n[2.11.1]&Colour CCD to RGB\r\n";
  // Writes a heading for each section from 2 to 18, though only 7 and 18 get texts here.
  for (int section = 2; section <= 18; ++section) {
    text += "[" + std::to_string(section) + "_\r\n";
    if (section == 7)
      text += "[21]Red\r\n[22]Green\r\n[23]Blue\r\n[24]Yellow\r\n[25]Magenta E\r\n[26]Cyan E\r\n";
    if (section == 18)
      text += "[1]Linear\r\n[2]VNG\r\n[3]Half size\r\n[4]Kimmel\r\n[5]Astro\r\n[6]Neural\r\n[7]Shift down\r\n"
              "[8]Shift right\r\n[11.1]Against pixel patterns\r\n[17.1]Multiply the raw\r\n";
  }
  std::ofstream(file, std::ios::binary) << text;
  // The language must be loaded before the dialog first shows, because that is when its texts are
  // exchanged.
  ASSERT_TRUE(LoadLanguageFile(file.string()));
  TranslatePlaneNames();
  OpenRaw(6, 4, 0x94949494u);
  CcdItem("FarbCCDzuRGBBild1")->trigger();
  TForm13 *d = Dialog();
  const int selected = d->PatternBoxes[3]->currentIndex();
  // Unloaded before the checks, so that a failing assertion cannot leave English texts to the
  // following tests. The widgets keep the texts they already have.
  UnloadLanguageFile();
  ResetPlaneNames();
  ASSERT_TRUE(d->isVisible());
  EXPECT_EQ(d->windowTitle(), QStringLiteral("Colour CCD to RGB"));
  const char *algorithms[6] = {"Linear", "VNG", "Half size", "Kimmel", "Astro", "Neural"};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(d->ComboBox9->itemText(i), QString::fromLatin1(algorithms[i])) << i;
  // The boxes list cyan, magenta, yellow, while the language file numbers yellow 24, magenta 25
  // and cyan 26. Taking the texts in file order would swap cyan and yellow.
  const char *colours[6] = {"Red", "Green", "Blue", "Cyan E", "Magenta E", "Yellow"};
  for (QComboBox *box : d->PatternBoxes)
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(box->itemText(i), QString::fromLatin1(colours[i])) << i;
  EXPECT_EQ(d->PatternBoxes[3]->currentIndex(), selected); // the selections stay
  EXPECT_EQ(d->RedLabel->text(), QStringLiteral("Red:"));
  EXPECT_EQ(d->BlueLabel->text(), QStringLiteral("Blue:"));
  EXPECT_EQ(d->Button3->toolTip(), QStringLiteral("Shift down"));
  EXPECT_EQ(d->Button4->toolTip(), QStringLiteral("Shift right"));
  EXPECT_EQ(d->CheckBox2->toolTip(), QStringLiteral("Against pixel patterns"));
  EXPECT_EQ(d->Button5->toolTip(), QStringLiteral("Multiply the raw"));
  // No text in the file: the German one stays.
  EXPECT_EQ(d->OpenBtn->toolTip(), QString::fromUtf8("Einstellungen öffnen"));
  EXPECT_EQ(d->Label7->toolTip(), d->Label7->text());
}

} // namespace
