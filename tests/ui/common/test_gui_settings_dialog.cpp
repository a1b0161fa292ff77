// The settings dialog "Einstellungen", offscreen: its pages and controls, the first fill,
// the edit fields' clamps, the radio groups, the effects of the check boxes, the NN-filter
// folder, the JPEG short cut, and every setting surviving a restart.
#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/Language.h"
#include "support/main_window_fixture.h"
#include "ui/common/MemoryToolBar.h"
#include "ui/common/SettingsDialog.h"

#include <QAbstractButton>
#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QToolButton>

#include <filesystem>
#include <fstream>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

// Runs the settings dialog inside a real main form and checks that each control acts on the
// program's global settings at once, with no confirming step. A test sets globals, shows the
// dialog so that its first fill copies them into the controls, then clicks or types and reads the
// globals back. Other tests follow a change further, into open picture windows, the toolbar, the
// stored settings or a loaded language file. The script hooks and processor switches are shared by
// the whole process, so the fixture puts them back after each test.
class SettingsDialogTest : public MainWindowFixture {
protected:
  void TearDown() override {
    // The hooks can hold lambdas that capture a test's local variables by reference, so they must
    // be emptied before another test could call them.
    TForm33::FolderScriptHook() = nullptr;
    SettingsDialogHooks() = {};
    // One test clears the CpuHas flags by hand. They are detected anew first, and only then are
    // both options switched back on.
    DetectCpuFeatures();
    ApplyVectorOption(true);
    ApplyMultiCoreOption(true);
    MainWindowFixture::TearDown();
  }
  // Globals that the controls should reflect must be set before this call, because the first
  // showing does the fill.
  TForm33 *Shown() {
    TForm33 *d = SettingsDialog();
    EXPECT_NE(d, nullptr);
    ShowSettingsDialog();
    EXPECT_TRUE(d->isVisible());
    return d;
  }
  // Types text into edit n as a user does (the old text selected and replaced).
  static void Type(TForm33 *d, int n, const QString &text) {
    // insert() replaces the selection in one step, so going from "1" to "80" does not pass through
    // an empty field or a lone "8" that would be clamped on the way.
    QLineEdit *e = d->Edit(n);
    e->selectAll();
    e->insert(text);
  }
  // click() emits clicked even when the radio button is already checked, which setChecked() would
  // not. StoredMethod3ShowsAsLanczos3AndStaysUntilClicked depends on this.
  static void Choose(TForm33 *d, int group, int item) { d->RadioButtons(group)->button(item)->click(); }
};

} // namespace

TEST_F(SettingsDialogTest, SixPagesWithTheirControlsAndCaptions) {
  TForm33 *d = Shown();
  EXPECT_EQ(d->windowTitle(), QStringLiteral("Einstellungen"));
  EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
  const QStringList pages = {"Datei laden", "Datei speichern", "Mathe", "Bilddarstellung", "Verschiedenes", "Intern"};
  // Fatal on purpose: the page lookups below use indexes 0 to 5 and would dereference a null
  // widget if a page were absent.
  ASSERT_EQ(d->PageControl1->count(), 6);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(d->PageControl1->tabText(i), pages[i]);
  // Check box number, Tag, caption, page.
  struct Box {
    // Number is the argument of CheckBox(). The tens digit of Tag is the page, and the pairs used
    // in these tests fit eight option bytes per page: Tag 40 goes with byte 32 (4 * 8 + 0), Tag 53
    // with byte 43 (5 * 8 + 3).
    int Number, Tag;
    const char *Caption;
    int Page;
  } const boxes[] = {
      {2, 0, "Vorschau Fenster anzeigen", 0},
      {1, 1, "FITS Dateien vertikal spiegeln", 0},
      {3, 2, "Raw Bilder Farbinterpolieren", 0},
      {4, 3, "Bei Raw ohne Farbinterpolation die Werte nicht skalieren", 0},
      {5, 4, "Raw Highlights erhalten", 0},
      {17, 5, "Bilder nach dem Laden in das YUV Format bringen", 0},
      {6, 12, "PNG interlaced", 1},
      {7, 13, "", 1},
      {8, 21, "Ergebnis &skalieren (standard)", 2},
      {10, 22, "PSF Bilder automatisch skalieren", 2},
      {11, 30, "Schwarz immer auf 0 setzen", 3},
      {9, 31, "Gamma bei Bildern mit mehr als 8 Bit skalieren", 3},
      {12, 40, "Den ganzen Dateipfad beim Bild anzeigen", 4},
      {19, 41, "<L> PSF Infos zusätzlich in einem separaten Fenster anzeigen", 4},
      {20, 42, "Mauszeiger Feinpositionierung über Pfeiltasten ermöglichen", 4},
      {13, 50, "MMX und SSE zulassen", 5},
      {14, 51, "Mehrere CPU Kerne benutzen", 5},
      {15, 52, "Bildanzeige puffern", 5},
      {16, 53, "Virtuelle Speicherbelegung vom Programm anzeigen", 5},
      {18, 54, "'Hüpfende' Knöpfe in der Menüleiste", 5},
  };
  for (const Box &b : boxes) {
    SCOPED_TRACE(b.Number);
    QCheckBox *box = d->CheckBox(b.Number);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QString::fromUtf8(b.Caption));
    EXPECT_EQ(box->property("Tag").toInt(), b.Tag);
    // isAncestorOf() also accepts a box nested deeper in the page, for example inside a group box,
    // so the layout within a page can change freely.
    EXPECT_TRUE(d->PageControl1->widget(b.Page)->isAncestorOf(box));
  }
  EXPECT_EQ(d->RadioGroup(1)->title(), QStringLiteral("FITS Dateien speichern mit:"));
  EXPECT_EQ(d->RadioGroup(2)->title(), QStringLiteral("Dateiendung:"));
  EXPECT_EQ(d->RadioGroup(3)->title(), QStringLiteral("Interpolation bei Rotation und Verschiebung:"));
  const QStringList methods = {"Linear", "Neuronal (langsam)", "Bikubisch", "Lanczos3", "NoHalo"};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(d->RadioButtons(3)->button(i)->text(), methods[i]);
  EXPECT_EQ(d->RadioButtons(2)->button(1)->text(), QStringLiteral("*.Fts"));
  EXPECT_EQ(d->Button1->text(), QStringLiteral("Ordner für die NN-Filter angeben"));
  EXPECT_EQ(d->Button2->text(), QStringLiteral("Eigene Farbpalette laden"));
  QStringList labels;
  // The search is recursive and ignores visibility, so labels on pages that are not in front are
  // collected too. Short texts such as "%" are only checked for presence, not for how often they
  // occur.
  for (QLabel *l : d->findChildren<QLabel *>())
    labels << l->text();
  for (const char *text : {"JPEG Qualität (1-100):", "[Strg + J]",
                           "PNG verlustlose Kompression:", "0..9 (höher -> bessere Kompression, langsamer)",
                           "TIFF Dateien automatisch skalieren:", "Bilddivision und Bildmultiplikation:",
                           "Hotpixelkorrektur bei Dunkelbildsubtraktion: Sigma", "Netzwerk Initialisierung: Random",
                           "2D FFT Autostörfilter: Sigma", "2D FFT äußerer Rand zur Artefaktreduzierung:", "Pixel",
                           "Automatische Helligkeitsskalierung:", "Schwarz:", "%", "Weiß:", "% vom Histogramm"})
    EXPECT_TRUE(labels.contains(QString::fromUtf8(text))) << text;
  // There is no Ok or Cancel: every change takes effect at once.
  for (QAbstractButton *b : d->findChildren<QAbstractButton *>())
    EXPECT_FALSE(b->text() == "Ok" || b->text() == "&Ok" || b->text() == "Abbrechen") << b->text().toStdString();
}

TEST_F(SettingsDialogTest, FirstFillShowsTheSettingsWithoutChangingThem) {
  // Byte 2 belongs to box 3, byte 32 to box 12 and byte 43 to box 16, as the checks below show.
  // Mixing ones and a zero catches a fill that treats all boxes alike.
  OptionFlags[2] = 1;
  OptionFlags[32] = 0;
  OptionFlags[43] = 1;
  JpegQuality = 66;
  PngCompression = 7;
  HistoMinPercent = 0.5;
  HistoMaxPercent = 99.5;
  FFTOuterMargin = 12;
  FitsSaveFormat = 16;
  FitsExtension = ".fts";
  SetInterpolationMethod(MethodNoHalo);
  TForm33 *d = Shown();
  EXPECT_TRUE(d->Ready());
  EXPECT_TRUE(d->CheckBox(3)->isChecked());
  EXPECT_FALSE(d->CheckBox(12)->isChecked());
  EXPECT_TRUE(d->CheckBox(16)->isChecked());
  EXPECT_TRUE(d->CheckBox(2)->isChecked());
  EXPECT_EQ(d->Edit(1)->text(), "66");
  EXPECT_EQ(d->Edit(2)->text(), "7");
  EXPECT_EQ(d->Edit(3)->text(), "0.5");
  EXPECT_EQ(d->Edit(4)->text(), "99.5");
  // Field 5 shows NetInitRandom, which this test leaves at its starting value. It only happens to
  // match the 0.5 that field 3 takes from HistoMinPercent.
  EXPECT_EQ(d->Edit(5)->text(), "0.5");
  EXPECT_EQ(d->Edit(6)->text(), "2.0"); // the design text stays for 2.0
  EXPECT_EQ(d->Edit(7)->text(), "12");
  EXPECT_EQ(d->Edit(8)->text(), "4.0");
  // The saving formats are not in numeric order: button 0 stands for -32, button 1 for 32 and
  // button 2 for 16.
  EXPECT_EQ(d->RadioButtons(1)->checkedId(), 2);
  EXPECT_EQ(d->RadioButtons(2)->checkedId(), 1);
  EXPECT_EQ(d->RadioButtons(3)->checkedId(), 4);
  // Filling changed nothing.
  EXPECT_EQ(InterpolationMethod, MethodNoHalo);
  // Changing a Qt control from code emits its change signals too, so a fill that let the handlers
  // act could write settings back. These checks would notice that.
  EXPECT_EQ(FitsSaveFormat, 16);
  EXPECT_DOUBLE_EQ(NetInitRandom, 0.5);
  EXPECT_EQ(JpegQuality, 66);
}

TEST_F(SettingsDialogTest, EditFieldsClampAsTyped) {
  TForm33 *d = Shown();
  Type(d, 1, "0");
  EXPECT_EQ(JpegQuality, 1);
  Type(d, 1, "80");
  EXPECT_EQ(JpegQuality, 80);
  // Text that is no number counts as the lower limit here, whereas field 3 below keeps its last
  // value for "kein Wert".
  Type(d, 1, "abc");
  EXPECT_EQ(JpegQuality, 1);
  Type(d, 3, "70");
  EXPECT_DOUBLE_EQ(HistoMinPercent, 50);
  Type(d, 3, "-1");
  EXPECT_DOUBLE_EQ(HistoMinPercent, 0);
  // A decimal comma is accepted as well as a point: "1,5" gives 1.5.
  Type(d, 3, "1,5");
  EXPECT_DOUBLE_EQ(HistoMinPercent, 1.5);
  Type(d, 3, "kein Wert");
  EXPECT_DOUBLE_EQ(HistoMinPercent, 1.5);
  // The lower percentage is capped at 50 and the upper one starts at 51, so the two cannot meet or
  // cross: 70 became 50 above, and 20 becomes 51 here.
  Type(d, 4, "20");
  EXPECT_DOUBLE_EQ(HistoMaxPercent, 51);
  Type(d, 6, "99");
  EXPECT_DOUBLE_EQ(AutoFilterSigma, 15.9);
  Type(d, 7, "150");
  EXPECT_EQ(FFTOuterMargin, 99);
  Type(d, 8, "0");
  EXPECT_DOUBLE_EQ(HotPixelSigma, 1);
  // A value inside the range is taken unchanged, unlike the neighbouring cases, which hit a limit.
  Type(d, 5, "7.5");
  EXPECT_DOUBLE_EQ(NetInitRandom, 7.5);
  Type(d, 2, "10");
  EXPECT_EQ(PngCompression, 9);
}

TEST_F(SettingsDialogTest, RadioGroupsSetFormatExtensionAndInterpolation) {
  TForm33 *d = Shown();
  Choose(d, 3, 4);
  EXPECT_EQ(InterpolationMethod, MethodNoHalo);
  // Byte 16 holds the number of the chosen button, so the order of the buttons is part of what
  // gets stored.
  EXPECT_EQ(OptionFlags[16], 4);
  Choose(d, 3, 3);
  EXPECT_EQ(InterpolationMethod, MethodLanczos3);
  Choose(d, 3, 0);
  EXPECT_EQ(InterpolationMethod, MethodLinear);
  Choose(d, 1, 1);
  EXPECT_EQ(FitsSaveFormat, 32);
  // Byte 8 likewise holds the button number, 1, while FitsSaveFormat holds the format itself, 32.
  EXPECT_EQ(OptionFlags[8], 1);
  Choose(d, 1, 2);
  EXPECT_EQ(FitsSaveFormat, 16);
  Choose(d, 1, 0);
  EXPECT_EQ(FitsSaveFormat, -32);
  Choose(d, 2, 1);
  EXPECT_EQ(FitsExtension, ".fts");
  EXPECT_EQ(OptionFlags[9], 1);
  Choose(d, 2, 0);
  EXPECT_EQ(FitsExtension, ".fit");
}

TEST_F(SettingsDialogTest, StoredMethod3ShowsAsLanczos3AndStaysUntilClicked) {
  // This method has no button of its own and is displayed on button 3, so writing the displayed
  // choice back would silently turn it into Lanczos3.
  SetInterpolationMethod(MethodDSinc);
  TForm33 *d = Shown();
  EXPECT_EQ(d->RadioButtons(3)->checkedId(), 3);
  EXPECT_EQ(InterpolationMethod, MethodDSinc);
  d->hide();
  // Showing the dialog a second time must be as harmless to the stored method as the first fill.
  ShowSettingsDialog();
  EXPECT_EQ(InterpolationMethod, MethodDSinc);
  // Button 3 is already checked, so only the click itself, not a change of state, can carry the
  // new method.
  Choose(d, 3, 3);
  EXPECT_EQ(InterpolationMethod, MethodLanczos3);
}

TEST_F(SettingsDialogTest, FullPathBoxRenamesOpenWindowsAtOnce) {
  // Set before the windows open, so that their first titles carry the whole path and the first
  // click on box 12 switches it off.
  OptionFlags[32] = 1;
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.data()));
  TMDIChild *a = Open(1, "/bilder/nacht 1/M 31 (Kern).fit");
  TMDIChild *b = Open(2, "/bilder/Mond ä.fts");
  a->resize(900, 300);
  b->resize(900, 300);
  EXPECT_EQ(a->windowTitle(), QStringLiteral("/bilder/nacht 1/M 31 (Kern).fit"));
  TForm33 *d = Shown();
  d->CheckBox(12)->click();
  EXPECT_EQ(OptionFlags[32], 0);
  EXPECT_EQ(a->windowTitle(), QStringLiteral("M 31 (Kern).fit"));
  EXPECT_EQ(b->windowTitle(), QStringLiteral("Mond ä.fts"));
  d->CheckBox(12)->click();
  EXPECT_EQ(b->windowTitle(), QStringLiteral("/bilder/Mond ä.fts"));
}

TEST_F(SettingsDialogTest, SimdBoxDisabledWithoutTheUnitsAndSwitchesThePaths) {
  // Cleared before the first showing, since that is when the box gets its enabled state.
  CpuHasMMX = CpuHasSSE = CpuHasSSE2 = false;
  TForm33 *d = Shown();
  EXPECT_FALSE(d->CheckBox(13)->isEnabled());
  EXPECT_EQ(d->CheckBox(14)->isEnabled(), ProcessorCount() > 1);
  d->hide();
  // Brings back the real processor flags. Without them the checks on UseSSE below could not
  // succeed.
  DetectCpuFeatures();
  if (!CpuHasSSE)
    GTEST_SKIP() << "the processor has no SSE";
  // The first fill is over; the box stays as it was made but its effect follows the units.
  d->CheckBox(13)->setEnabled(true);
  ShowSettingsDialog();
  d->CheckBox(13)->setChecked(false);
  EXPECT_EQ(OptionFlags[40], 0);
  EXPECT_FALSE(UseSSE);
  d->CheckBox(13)->setChecked(true);
  EXPECT_TRUE(UseSSE);
  EXPECT_TRUE(form->StatusPanel(0)->text().contains(QStringLiteral("sse")));
  d->CheckBox(14)->setChecked(false);
  EXPECT_FALSE(UseMultiCore);
  d->CheckBox(14)->setChecked(true);
  // A checked box is not enough: with a single processor the option stays without effect.
  EXPECT_EQ(UseMultiCore, ProcessorCount() > 1);
}

TEST_F(SettingsDialogTest, MemoryBarHoverPicturesAndBufferingReachTheirOwners) {
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.data()));
  TMDIChild *w = Open(1, "a.fit");
  TForm33 *d = Shown();
  QWidget *memoryBar = MainToolBar()->MemoryToolBar();
  EXPECT_FALSE(memoryBar->isVisible());
  d->CheckBox(16)->click();
  EXPECT_EQ(OptionFlags[43], 1);
  EXPECT_TRUE(memoryBar->isVisible());
  d->CheckBox(16)->click();
  EXPECT_FALSE(memoryBar->isVisible());
  // Its close button unchecks the box.
  d->CheckBox(16)->click();
  // The link works in both directions: closing the bar from its own button has to reach the
  // dialog's box as well.
  MainToolBar()->MemoryToolBar()->SpeedButtonExitP3Click();
  EXPECT_FALSE(d->CheckBox(16)->isChecked());
  EXPECT_FALSE(memoryBar->isVisible());
  // Hopping pictures: the hover picture of "Öffnen" changes with the option.
  QToolButton *open = MainToolBar()->PNGButton(1);
  // The picture is kept as a QImage because QPixmap offers no comparison of its contents.
  const QImage hopping = open->icon().pixmap(24, QIcon::Active).toImage();
  d->CheckBox(18)->click();
  EXPECT_EQ(OptionFlags[44], 0);
  EXPECT_NE(open->icon().pixmap(24, QIcon::Active).toImage(), hopping);
  d->CheckBox(15)->click();
  EXPECT_EQ(OptionFlags[42], 0);
  // Comparing with QVariant(false) rather than calling toBool() matters: a missing property gives
  // an invalid QVariant, which toBool() would also report as false.
  EXPECT_EQ(w->ScrollBox1()->property("DoubleBuffered"), QVariant(false));
}

TEST_F(SettingsDialogTest, NeuralFilterFolderFromAnyNameOpenedThere) {
  const std::filesystem::path nets = folder.path / "Netze (alt) ü";
  std::filesystem::create_directories(nets);
  int rebuilt = 0;
  SettingsDialogHooks().rebuildNeuralMenus = [&rebuilt] { ++rebuilt; };
  QString preset;
  // Stands in for the user: returning true means the choice was accepted, false that it was
  // cancelled. The preset name is read first, before the script changes the selection.
  TForm33::FolderScriptHook() = [&](QFileDialog &dialog) {
    preset = dialog.selectedFiles().value(0);
    EXPECT_EQ(dialog.nameFilters().value(0), QStringLiteral("Universeller Neuronal Network Filter (*.nnf)"));
    dialog.setDirectory(QString::fromStdString(nets.string()));
    // No file of this name is created. The name only lets the file dialog return something, and
    // the setting keeps just the folder part.
    dialog.selectFile(QStringLiteral("In den Ordner wechseln und Öffnen klicken"));
    return true;
  };
  TForm33 *d = Shown();
  d->Button1->click();
  EXPECT_TRUE(preset.endsWith(QStringLiteral("In den Ordner wechseln und Öffnen klicken")));
  EXPECT_EQ(NNFolder, nets.string());
  EXPECT_EQ(rebuilt, 1);
  // After a cancelled dialog the folder stays as it was and the menus are not rebuilt, so the
  // count remains 1.
  TForm33::FolderScriptHook() = [](QFileDialog &) { return false; };
  d->Button1->click();
  EXPECT_EQ(NNFolder, nets.string());
  EXPECT_EQ(rebuilt, 1);
}

TEST_F(SettingsDialogTest, MenuItemShowsOrRaisesTheDialog) {
  QAction *item = ShellCommands()->Item(QStringLiteral("Einstellungen1"));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text(), QStringLiteral("&Einstellungen"));
  EXPECT_TRUE(form->menuBar()->actions().contains(item));
  item->trigger();
  TForm33 *d = SettingsDialog();
  EXPECT_TRUE(d->isVisible());
  // A second trigger while the dialog is open must leave it visible, not toggle it away.
  item->trigger();
  EXPECT_TRUE(d->isVisible());
}

TEST_F(SettingsDialogTest, JpegShortCutAsksWithTheInputBox) {
  QAction *item = ShellCommands()->Item(QStringLiteral("NurfuerKeyShortcut1"));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_J));
  std::string caption, prompt, shown;
  std::string answer;
  // value works both ways: it arrives holding the proposed text and leaves holding the answer.
  Hooks().inputBox = [&](const std::string &c, const std::string &p, std::string &value) {
    caption = c;
    prompt = p;
    shown = value;
    value = answer;
    return true;
  };
  TForm33 *d = Shown();
  for (const auto &[typed, expected] :
       std::initializer_list<std::pair<const char *, int>>{{"0", 1}, {"250", 100}, {"abc", 1}, {"55", 55}}) {
    answer = typed;
    item->trigger();
    EXPECT_EQ(JpegQuality, expected) << typed;
    // The dialog is open meanwhile, so its field has to follow a change made through the short
    // cut.
    EXPECT_EQ(d->Edit(1)->text(), QString::number(expected));
  }
  EXPECT_EQ(caption, "JPEG Qualität:");
  EXPECT_EQ(prompt, "1..100");
  // shown keeps the proposal of the last round. That round followed "abc", which had set the
  // quality to 1, before "55" was answered.
  EXPECT_EQ(shown, "1");
}

TEST_F(SettingsDialogTest, EverySettingOfTheDialogSurvivesARestart) {
  TForm33 *d = Shown();
  // Each click inverts a box's starting state, so a setting that was not stored would come back
  // different. Box 16 is not clicked, and its byte 43 is absent from the byte list below.
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20})
    if (d->CheckBox(n)->isEnabled())
      d->CheckBox(n)->click();
  Choose(d, 1, 1);
  Choose(d, 2, 1);
  Choose(d, 3, 1);
  Type(d, 1, "42");
  Type(d, 2, "8");
  Type(d, 3, "1.25");
  Type(d, 4, "98.5");
  Type(d, 5, "0.125");
  Type(d, 6, "3.7");
  Type(d, 7, "31");
  Type(d, 8, "6.5");
  // Taken before the form closes and the settings are reset, as the reference for what the second
  // start loads.
  const auto flags = OptionFlags;
  ASSERT_TRUE(form->close());
  delete form.data();

  // Wipes the values in memory, so that whatever the new form shows can only come from storage.
  // Without this the checks would pass even if nothing had been saved.
  ResetSettings();
  form = new TMainForm;
  InstallFileCommands(*form);
  InstallShellCommands(*form);
  CreateStartupForms(form.data());
  // Byte 8 follows the format in force when the dialog shows.
  for (int i : {0, 1, 2, 3, 4, 5, 9, 10, 11, 16, 17, 18, 24, 25, 32, 33, 34, 40, 41, 42, 44})
    EXPECT_EQ(OptionFlags[static_cast<size_t>(i)], flags[static_cast<size_t>(i)]) << "byte " << i;
  EXPECT_EQ(FitsSaveFormat, 32);
  EXPECT_EQ(FitsExtension, ".fts");
  EXPECT_EQ(InterpolationMethod, MethodNeuro);
  EXPECT_EQ(JpegQuality, 42);
  EXPECT_EQ(PngCompression, 8);
  EXPECT_DOUBLE_EQ(HistoMinPercent, 1.25);
  EXPECT_DOUBLE_EQ(HistoMaxPercent, 98.5);
  EXPECT_DOUBLE_EQ(NetInitRandom, 0.125);
  EXPECT_DOUBLE_EQ(AutoFilterSigma, 3.7);
  EXPECT_EQ(FFTOuterMargin, 31);
  EXPECT_DOUBLE_EQ(HotPixelSigma, 6.5);
  // The dialog is fetched again, since d was obtained before the old form was deleted.
  TForm33 *again = Shown();
  // Showing the dialog with format 32 selects button 1, which brings byte 8 to 1.
  EXPECT_EQ(OptionFlags[8], 1);
  EXPECT_EQ(again->Edit(3)->text(), "1.25");
  EXPECT_EQ(again->Edit(7)->text(), "31");
  for (int n = 1; n <= 20; ++n) {
    QCheckBox *box = again->CheckBox(n);
    // The byte is found through the box's Tag, not its number, so this also checks that each box
    // displays its own byte. Box 16 is included here.
    const int index = OptionIndexForTag(box->property("Tag").toInt());
    EXPECT_EQ(box->isChecked(), flags[static_cast<size_t>(index)] != 0) << "box " << n;
  }
}

TEST_F(SettingsDialogTest, LanguageFileTranslatesCaptionButtonsLabelsBoxesGroupsAndPages) {
  // Section 1, entry 3: [3] the caption, [3.8] and [3.10.5] the buttons, [3.20.n] labels,
  // [3.21.n] check boxes, [3.22.n] radio groups, [3.23.n] the first group's items,
  // [3.26.n] pages.
  std::ofstream(folder.path / "QNlang_Test.txt", std::ios::binary)
      << "[0_V\r\n[1]4.4\r\n[1_Menu\r\n[3]&Settings\r\n[3.8]&NN folder\r\n[3.10.5]Own &palette\r\n"
         "[3.20.1]JPEG quality (1-100):\r\n[3.21.12]Show the whole path\r\n[3.22.3]Interpolation:\r\n"
         "[3.23.1]32 bit &float\r\n[3.26.6]Internal\r\n";
  // Entry numbers count from 1, while button and tab indexes count from 0: [3.23.1] ends up on
  // button(0) and [3.26.6] on tabText(5). Box and group entries use the dialog's own numbers, such
  // as 12 and 3. The "&" marks in the file do not appear in the texts checked below.
  ASSERT_TRUE(LoadLanguageFile((folder.path / "QNlang_Test.txt").string()));
  TForm33 *d = Shown();
  EXPECT_EQ(d->windowTitle(), QStringLiteral("Settings"));
  EXPECT_EQ(d->Button1->text(), QStringLiteral("NN folder"));
  EXPECT_EQ(d->Button2->text(), QStringLiteral("Own palette"));
  EXPECT_EQ(d->findChild<QLabel *>(QStringLiteral("Label1"))->text(), QStringLiteral("JPEG quality (1-100):"));
  EXPECT_EQ(d->CheckBox(12)->text(), QStringLiteral("Show the whole path"));
  EXPECT_EQ(d->RadioGroup(3)->title(), QStringLiteral("Interpolation:"));
  EXPECT_EQ(d->RadioButtons(1)->button(0)->text(), QStringLiteral("32 bit float"));
  EXPECT_EQ(d->PageControl1->tabText(5), QStringLiteral("Internal"));
  // What the file lacks stays German.
  EXPECT_EQ(d->PageControl1->tabText(0), QStringLiteral("Datei laden"));
  EXPECT_EQ(d->CheckBox(13)->text(), QStringLiteral("MMX und SSE zulassen"));
  // The loaded language outlives the dialog and the fixture's own TearDown() does not drop it, so
  // it is unloaded here for the tests that expect German texts.
  UnloadLanguageFile();
}
