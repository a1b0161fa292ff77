// The file commands through their menu items, with the dialogs answered by scripts.
#include "core/RecentFiles.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/SaveOptions.h"
#include "ui/base/LastFunctions.h"
#include "ui/common/FileCommands.h"
#include "ui/common/OpenDialog.h"
#include "ui/common/SaveDialog.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "support/run_program.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <jpeglib.h>

using namespace quenlith;
namespace fs = std::filesystem;

namespace {

// Runs the open, save, recent-file and last-used commands through their menu items, with real
// files in a temporary folder. The fixture builds a main form, installs the commands and puts
// hooks in place of the message box and the lookup of the active window. A script hook on each
// file dialog plays the user: it sets names or types, looks at the widgets and returns true to
// accept or false to cancel. After the trigger, the tests compare slots, recent files, messages
// and the files on disk. Slots, settings and hooks are global, so the fixture resets them before
// and after its tests.
std::string ReadAll(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes a one-channel JPEG of uniform grey 128. The same row buffer serves for every line, so
// even 6000 x 4000 pixels take only 6000 bytes here. A failed ASSERT leaves only this helper; the
// calling test goes on.
void WriteJpeg(const fs::path &p, int width, int height) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  FILE *f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width), 128);
  // The library advances next_scanline with each row written, so the loop needs no counter of its
  // own.
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

struct FileCommandsFixture : ::testing::Test {
  fs::path dir;
  TMainForm *form = nullptr;
  std::vector<std::string> messages;
  // Returned for every message box of the test. A test that expects a question sets it before
  // triggering the command.
  DialogAnswer answer = DialogAnswer::No;
  // Stays -1, no slot, until MakeImage makes its slot the active one.
  int active = -1;

  void SetUp() override {
    ResetAllSlots();
    std::string tmpl = (fs::temp_directory_path() / "quenlith_cmds_XXXXXX").string();
    // mkdtemp replaces the six X in place and so needs the string's writable buffer; dir then
    // takes a copy of the finished name.
    dir = ::mkdtemp(tmpl.data());
    form = new TMainForm;
    ResetSettings();
    InstallFileCommands(*form);
    // Collects the text and answers at once, where a real message box would wait for a click and
    // stop the test.
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return answer;
    };
    Hooks().activeWindowSlot = [this] { return active; };
  }
  void TearDown() override {
    // The scripts often capture local variables of the test body by reference. Those are gone by
    // now, so the scripts must not outlive the test.
    TPicOpenDialog::ScriptHook() = nullptr;
    TJSaveDialog::ScriptHook() = nullptr;
    ClearLastFunctions();
    delete form;
    ResetShellHooks();
    ResetAllSlots();
    ResetSettings();
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // tear-down.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A small grey image in a slot, as if loaded from name.
  void MakeImage(int slot, const std::string &name) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img.Width = 3;
    img.Height = 2;
    img.PlaneCount = 1;
    // Plane numbers start at 1. The six values fill 3 x 2 pixels, and the minimum and maximum set
    // beside them must match them.
    img.Planes[1] = {0, 100, 200, 300, 400, 500};
    img.MaxValue = 500;
    img.MinValue = 0;
    // A completed save clears this flag, a refused or failed one leaves it set, which is how the
    // tests tell the two apart.
    img.Derived = true;
    SlotUsed[static_cast<size_t>(slot)] = true;
    // Only the flag is set, no window is made. A test that needs a real window clears it and calls
    // ShowImageWindow.
    SlotHasWindow[static_cast<size_t>(slot)] = true;
    SlotFileName[static_cast<size_t>(slot)] = name;
    active = slot;
  }
  // Answers the save dialog with a file name and a type.
  void ScriptSave(const fs::path &name, SaveFileType type) {
    // Captured by value, since the script runs later, when the arguments of this call no longer
    // exist.
    TJSaveDialog::ScriptHook() = [name, type](TJSaveDialog &d) {
      // Filter numbers count from 1, the formats from 0: the format at position 2 is chosen with
      // filter 3.
      for (int i = 1; i <= static_cast<int>(d.Formats().size()); ++i)
        if (d.Formats()[static_cast<size_t>(i - 1)].Type == type)
          d.SetFilterIndex(i);
      d.setDirectory(QString::fromStdString(name.parent_path().string()));
      // The name may carry an extension that does not fit the type: "m42.fts" with type Bmp is
      // saved as "m42.bmp".
      d.selectFile(QString::fromStdString(name.filename().string()));
      return true;
    };
  }
};

} // namespace

TEST_F(FileCommandsFixture, MenuHoldsTheCommandsAndTheRecentFiles) {
  TFileCommands *c = FileCommands();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->OpenItem()->text(), QStringLiteral("Öff&nen"));
  EXPECT_EQ(c->OpenItem()->shortcut(), QKeySequence(Qt::Key_F3));
  EXPECT_EQ(c->SaveItem()->text(), QStringLiteral("Speichern &unter..."));
  EXPECT_EQ(c->SaveItem()->shortcut(), QKeySequence(Qt::Key_F2));
  EXPECT_EQ(c->LastFunctionsItem()->shortcut(), QKeySequence(Qt::Key_F4));
  EXPECT_EQ(c->RecentItem(1)->shortcut(), QKeySequence(Qt::Key_F1));
  // All eight entries exist from the start but stay hidden until a file fills them.
  for (int n = 1; n <= 8; ++n)
    EXPECT_FALSE(c->RecentItem(n)->isVisible());
  // Captions get accelerators and doubled "&"; the name itself stays in the item's data.
  AddRecentFile((dir / "Sonne & Mond.fts").string());
  // The newest file goes to the top, so "b.fts" becomes entry 1 and pushes "Sonne & Mond.fts" down
  // to entry 2.
  AddRecentFile((dir / "b.fts").string());
  EXPECT_EQ(c->RecentItem(1)->text(), QString::fromStdString("&1 " + (dir / "b.fts").string()));
  EXPECT_EQ(c->RecentItem(2)->text(), QString::fromStdString("&2 " + (dir / "Sonne && Mond.fts").string()));
  EXPECT_EQ(c->RecentItem(2)->data().toString(), QString::fromStdString((dir / "Sonne & Mond.fts").string()));
  EXPECT_TRUE(c->RecentItem(2)->isVisible());
  EXPECT_FALSE(c->RecentItem(3)->isVisible());
  // A recent file that no longer exists is removed when chosen.
  c->RecentItem(2)->trigger();
  // Neither file was ever created on disk. Choosing entry 2 drops only that entry, entry 1 stays
  // although its file is missing too, and no message appears.
  EXPECT_EQ(RecentFiles[1], (dir / "b.fts").string());
  EXPECT_TRUE(RecentFiles[2].empty());
  EXPECT_FALSE(c->RecentItem(2)->isVisible());
  EXPECT_TRUE(messages.empty());
}

TEST_F(FileCommandsFixture, PreviewShowsTheSizeOfALargeJpegAndNothingForADamagedFile) {
  const fs::path big = dir / "groß 6000.jpg";
  WriteJpeg(big, 6000, 4000);
  const fs::path bad = dir / "kaputt.jpg";
  {
    const std::string bytes = ReadAll(big);
    // The first third keeps the JPEG header, so the size could still be read, but the picture data
    // breaks off. The preview must then show neither picture nor size.
    std::ofstream(bad, std::ios::binary) << bytes.substr(0, bytes.size() / 3);
  }
  // Option byte 0 holds the preview choice; 1 makes the dialog start with the box ticked.
  OptionFlags[0] = 1;
  QString bigText, badText;
  // Both start with the opposite of the expected value, so the test also fails if the script never
  // runs.
  bool bigShown = false, badShown = true;
  TPicOpenDialog::ScriptHook() = [&](TPicOpenDialog &d) {
    EXPECT_TRUE(d.PreviewCheck->isChecked());
    EXPECT_TRUE(d.Timer2->isActive());
    d.SetCurrentFileName(QString::fromStdString(big.string()));
    // Called directly, so the test need not wait for the dialog's timer to notice the new name.
    d.UpdateOpenPreview();
    bigText = d.SizeLabel->text();
    bigShown = !d.PreviewImage->isHidden() && !d.PreviewImage->pixmap().isNull();
    d.SetCurrentFileName(QString::fromStdString(bad.string()));
    d.UpdateOpenPreview();
    badText = d.SizeLabel->text();
    badShown = !d.PreviewImage->isHidden();
    // Unchecking hides the picture and empties the label; the choice goes to option byte 0.
    d.PreviewCheck->setChecked(false);
    EXPECT_TRUE(d.SizeLabel->text().isEmpty());
    return false;
  };
  FileCommands()->OpenItem()->trigger();
  EXPECT_EQ(bigText, QStringLiteral("6000 x 4000 Pixel"));
  EXPECT_TRUE(bigShown);
  EXPECT_EQ(badText, QStringLiteral("Keine Vorschau"));
  EXPECT_FALSE(badShown);
  EXPECT_EQ(OptionFlags[0], 0);
  // The timer that watches the selection must end with the dialog, cancelled or not.
  EXPECT_FALSE(FileCommands()->OpenDialog()->Timer2->isActive());
}

TEST_F(FileCommandsFixture, OverwriteQuestionAndAnythingButYesCancels) {
  MakeImage(2, (dir / "m42.fts").string());
  const fs::path existing = dir / "m42.bmp";
  // The three letters are a marker: if they are still there afterwards, the file was not touched.
  std::ofstream(existing) << "alt";
  // The name says ".fts" but the type is BMP, so the clash is with "m42.bmp". The question has to
  // name the file that would really be written, not the name entered.
  ScriptSave(dir / "m42.fts", SaveFileType::Bmp);
  for (DialogAnswer a : {DialogAnswer::No, DialogAnswer::Cancel}) {
    // Emptied for each answer, so that exactly one question is counted per attempt.
    messages.clear();
    answer = a;
    FileCommands()->SaveItem()->trigger();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], existing.string() + "\r\n ist bereits vorhanden. Vorhandene Datei ersetzen?");
    EXPECT_EQ(ReadAll(existing), "alt");
    EXPECT_EQ(SlotFileName[2], (dir / "m42.fts").string());
    EXPECT_TRUE(SlotImage[2].Derived);
    EXPECT_TRUE(RecentFiles[1].empty());
  }
}

TEST_F(FileCommandsFixture, UnwritableTargetReportsAndLeavesTheSlot) {
  MakeImage(4, (dir / "ergebnis_2.fts").string());
  const fs::path blocker = dir / "eine Datei";
  std::ofstream(blocker) << "x";
  // A folder below a regular file: no one can write there, root included.
  const fs::path target = blocker / "bild.fts";
  // Fixed here because the error text for the FITS case contains the extension set in the
  // settings.
  FitsExtension = ".fts";
  for (SaveFileType type : {SaveFileType::Fits, SaveFileType::Png, SaveFileType::Jpeg}) {
    SCOPED_TRACE(static_cast<int>(type));
    messages.clear();
    ScriptSave(target, type);
    FileCommands()->SaveItem()->trigger();
    ASSERT_FALSE(messages.empty());
    // The error names the final file: "bild.fts" saved as PNG reports "bild.png". Only the last
    // message is compared, so others may come before it.
    EXPECT_EQ(messages.back(), "Fehler: " + ReplaceExtension(target.string(), SaveExtension(type)));
    EXPECT_EQ(SlotFileName[4], (dir / "ergebnis_2.fts").string());
    EXPECT_TRUE(SlotImage[4].Derived);
    EXPECT_TRUE(RecentFiles[1].empty());
  }
}

TEST_F(FileCommandsFixture, SaveDialogPanelsAndNumberFormatsPerType) {
  MakeImage(5, (dir / "bild.fts").string());
  // 32 bits must preselect entry 1 of the number format list, as the first expected record says.
  FitsSaveFormat = 32;
  TiffSaveFormat = 4; // 32-bit float, compressed
  struct Seen {
    bool jpegPanel, numberPanel, compression;
    int item;
  };
  std::vector<Seen> seen;
  QString nameAfterJpeg;
  TJSaveDialog::ScriptHook() = [&](TJSaveDialog &d) {
    // Takes one record after each change of type. isHidden asks whether a panel was hidden itself,
    // so the answer does not depend on the dialog being on the screen.
    const auto look = [&] {
      seen.push_back({!d.ClientPanel->isHidden(), !d.ClientPanel2->isHidden(), !d.CBcompression->isHidden(),
                      d.CBfiletype->currentIndex()});
    };
    EXPECT_EQ(d.FileType(), SaveFileType::Fits);
    EXPECT_EQ(d.JPEGcompression->text(), QString::number(JpegQuality));
    EXPECT_TRUE(d.JPEGfilesize->text().isEmpty());
    EXPECT_EQ(d.CBfiletype->count(), 3);
    EXPECT_TRUE(d.CBcompression->isChecked());
    look();                           // FITS: 32-bit integer from the settings
    // Chosen while FITS is shown. The list is shared between the types, but the dialog remembers a
    // choice per type: TIFF comes up with entry 0, and FITS returns with 2.
    d.CBfiletype->setCurrentIndex(2); // "16 Bit Ganzzahl" for FITS
    d.SetFilterIndex(3);              // JPEG
    nameAfterJpeg = d.ChosenFileName();
    look();
    if (TiffSavingAvailable()) {
      d.SetFilterIndex(4);
      look(); // TIFF keeps its own choice
    }
    d.SetFilterIndex(2); // BMP
    look();
    d.SetFilterIndex(1); // back to FITS: 16 bit again
    look();
    return false;
  };
  FileCommands()->SaveItem()->trigger();
  EXPECT_EQ(fs::path(nameAfterJpeg.toStdString()).filename(), "bild.jpg");
  // The records follow the script: FITS, JPEG, TIFF if available, BMP, FITS again. Without TIFF
  // support both the step and its record are left out, so the two lists stay equally long.
  std::vector<Seen> expected = {{false, true, false, 1}, {true, false, false, 2}};
  if (TiffSavingAvailable())
    expected.push_back({false, true, true, 0});
  expected.push_back({false, false, false, 2});
  expected.push_back({false, true, false, 2});
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].jpegPanel, expected[i].jpegPanel);
    EXPECT_EQ(seen[i].numberPanel, expected[i].numberPanel);
    EXPECT_EQ(seen[i].compression, expected[i].compression);
    // The entry counts only while its panel is shown; the 2 noted for JPEG and BMP is just a
    // filler.
    if (expected[i].numberPanel) {
      EXPECT_EQ(seen[i].item, expected[i].item);
    }
  }
  EXPECT_TRUE(messages.empty()); // cancelled: nothing asked, nothing written
}

TEST_F(FileCommandsFixture, KeysInTheJpegFieldsRestartOneEstimate) {
  MakeImage(6, (dir / "bild.jpg").string());
  bool ran = false;
  TJSaveDialog::ScriptHook() = [&](TJSaveDialog &d) {
    ran = true;
    EXPECT_EQ(d.FileType(), SaveFileType::Jpeg);
    EXPECT_FALSE(d.EstimateTimer->isActive()); // the dialog's own entries start nothing
    // Each new text arms the same single-shot timer, so the estimate comes one second after an
    // edit instead of once per key.
    for (const char *text : {"7", "75", "755"}) {
      d.JPEGcompression->setText(QString::fromLatin1(text));
      EXPECT_TRUE(d.EstimateTimer->isActive());
      EXPECT_EQ(d.EstimateTimer->interval(), 1000);
      EXPECT_TRUE(d.EstimateTimer->isSingleShot());
    }
    // 1 stands for the quality field, 2 for the file size field; the dialog keeps the one edited
    // last.
    EXPECT_EQ(d.State.LastEditedField, 1);
    d.JPEGfilesize->setText(QStringLiteral("120"));
    EXPECT_EQ(d.State.LastEditedField, 2);
    // While the estimate works the ready flag is off and keys restart nothing.
    d.EstimateTimer->stop();
    d.State.EstimateReady = false;
    d.JPEGfilesize->setText(QStringLiteral("12"));
    EXPECT_FALSE(d.EstimateTimer->isActive());
    return false;
  };
  FileCommands()->SaveItem()->trigger();
  // Checks inside a script count only if the script ran, so that is confirmed separately.
  EXPECT_TRUE(ran);
}

TEST_F(FileCommandsFixture, LastUsedCommandsKeepTheTenNewest) {
  QMenu *edit = form->menuBar()->addMenu(QStringLiteral("&Bearbeiten"));
  std::vector<QAction *> items;
  int ran = -1;
  // Eleven commands for a list of ten: "Befehl 0", added first, has to drop out.
  for (int i = 0; i < 11; ++i) {
    QAction *a = edit->addAction(QStringLiteral("Befehl &%1").arg(i));
    a->setProperty("Tag", 100 + i);
    // i is captured by value because each item must keep its own number after the loop; ran is
    // shared by all of them.
    QObject::connect(a, &QAction::triggered, [&ran, i] { ran = i; });
    items.push_back(a);
  }
  for (QAction *a : items)
    AddLastFunction(a);
  ASSERT_EQ(LastFunctionCount(), 10);
  // Newest first and without the "&" of the menu: k = 0 gives "Befehl 10", k = 9 gives "Befehl 1",
  // and place 10 is empty.
  for (int k = 0; k < 10; ++k)
    EXPECT_EQ(LastFunctionCaption(k), QStringLiteral("Befehl %1").arg(10 - k));
  EXPECT_TRUE(LastFunctionCaption(10).isEmpty());
  // The names kept for the settings count from 1 and cover only the six newest: place 1 holds
  // "Befehl 10", place 6 "Befehl 5".
  for (int k = 1; k <= 6; ++k)
    EXPECT_EQ(LastFunctionNames[static_cast<size_t>(k)], "Befehl " + std::to_string(11 - k));
  // Running one again moves it to the top; the pop-up item runs the command's item.
  AddLastFunction(items[5]);
  EXPECT_EQ(LastFunctionCaption(0), QStringLiteral("Befehl 5"));
  EXPECT_EQ(LastFunctionCount(), 10);
  QAction *top = LastFunctionsMenu()->actions().first();
  // The pop-up entry carries the Tag of the command it stands for: 100 + 5.
  EXPECT_EQ(top->property("Tag").toInt(), 105);
  top->trigger();
  EXPECT_EQ(ran, 5);
  // The search ignores upper and lower case as well as the "&" in the caption, and returns null
  // for a caption no item has.
  EXPECT_EQ(FindMenuItemByCaption(form->menuBar(), QStringLiteral("befehl 3")), items[3]);
  EXPECT_EQ(FindMenuItemByCaption(form->menuBar(), QStringLiteral("Befehl 99")), nullptr);
}

TEST_F(FileCommandsFixture, StoredCommandsReturnAtTheFirstShowingNewestOnTop) {
  // The fixture's form already has the commands installed. This test needs a form whose menus and
  // stored names are in place before the installation, so it builds a new one; the tear-down
  // deletes that one.
  delete form;
  ClearLastFunctions();
  form = new TMainForm;
  QMenu *edit = form->menuBar()->addMenu(QStringLiteral("&Bearbeiten"));
  QMenu *sub = edit->addMenu(QStringLiteral("&Filter"));
  sub->addAction(QStringLiteral("&Schärfen"));
  sub->addAction(QStringLiteral("&Glätten"));
  edit->addAction(QStringLiteral("&Invertieren"));
  // Place 0 is not used. "Gibt es nicht" matches no menu item and is skipped, and "Schärfen" and
  // "Glätten" lie in a submenu, so the search has to go down into it.
  LastFunctionNames = {"", "Glätten", "Invertieren", "Gibt es nicht", "Schärfen", "", ""};
  InstallFileCommands(*form);
  // Installing alone restores nothing; the names are looked up when the form is first shown.
  EXPECT_EQ(LastFunctionCount(), 0);
  form->show();
  ASSERT_EQ(LastFunctionCount(), 3);
  EXPECT_EQ(LastFunctionCaption(0), QStringLiteral("Glätten"));
  EXPECT_EQ(LastFunctionCaption(1), QStringLiteral("Invertieren"));
  EXPECT_EQ(LastFunctionCaption(2), QStringLiteral("Schärfen"));
  // The stored names are rewritten without the gap: "Schärfen" moves from place 4 to 3, which
  // leaves 4 empty.
  EXPECT_EQ(LastFunctionNames[4], "");
  FileCommands()->File1Click();
  EXPECT_TRUE(FileCommands()->LastFunctionsItem()->isEnabled());
}

TEST_F(FileCommandsFixture, FitsRoundTripThroughSaveAndOpen) {
  MakeImage(7, (dir / "quelle_2.fts").string());
  FitsExtension = ".fts";
  // The blank and the umlaut check that the name passes unchanged through dialog, file system and
  // recent list.
  const fs::path target = dir / "Rund über.fts";
  ScriptSave(target, SaveFileType::Fits);
  FileCommands()->SaveItem()->trigger();
  // The target did not exist before, so no overwrite question may appear.
  EXPECT_TRUE(messages.empty());
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(SlotFileName[7], target.string());
  EXPECT_FALSE(SlotImage[7].Derived);
  EXPECT_EQ(RecentFiles[1], target.string());

  TPicOpenDialog::ScriptHook() = [&](TPicOpenDialog &d) {
    d.setDirectory(QString::fromStdString(dir.string()));
    d.selectFile(QString::fromStdString(target.filename().string()));
    return true;
  };
  // Asked before opening, because the image goes into the first free slot and this call would name
  // another one afterwards.
  const int slot = FindFreeSlot();
  FileCommands()->OpenItem()->trigger();
  ASSERT_TRUE(IsUsedSlot(slot));
  EXPECT_EQ(SlotImage[static_cast<size_t>(slot)].Width, 3);
  EXPECT_EQ(SlotImage[static_cast<size_t>(slot)].Height, 2);
  EXPECT_EQ(SlotImage[static_cast<size_t>(slot)].Planes[1], SlotImage[7].Planes[1]); // -32 keeps every value
  EXPECT_EQ(RecentFiles[1], target.string());
  // Saving and then opening the same file leaves one recent entry, not two.
  EXPECT_TRUE(RecentFiles[2].empty());
}

TEST_F(FileCommandsFixture, SavingAsJpegRenamesTheSlotAndTheCaptionFollows) {
  MakeImage(8, (dir / "nebel.fts").string());
  // MakeImage claims a window that does not exist. The flag is taken back before ShowImageWindow
  // makes a real one.
  SlotHasWindow[8] = false;
  ShowImageWindow(8);
  TMDIChild *w = SlotWindow(8);
  ASSERT_NE(w, nullptr);
  w->resize(2400, 300); // wide enough that the caption needs no shortening
  ScriptSave(dir / "nebel.fts", SaveFileType::Jpeg);
  FileCommands()->SaveItem()->trigger();
  EXPECT_TRUE(messages.empty());
  const fs::path jpg = dir / "nebel.jpg";
  EXPECT_TRUE(fs::exists(jpg));
  EXPECT_EQ(SlotFileName[8], jpg.string());
  EXPECT_FALSE(SlotImage[8].Derived);
  // "Ganzer Pfad" is on by default: the caption shows the whole path.
  QCoreApplication::processEvents();
  EXPECT_EQ(w->windowTitle(), QString::fromStdString(jpg.string()));
  EXPECT_EQ(RecentFiles[1], jpg.string());
}

TEST_F(FileCommandsFixture, TheSaveDialogShowsTheTypeNameAndPanelsOfWhatIsWritten) {
  // A PNG image was offered as "FITS" and "x.fts" yet written as PNG: the dialog had been
  // given the filter texts, which it keeps cleaned up. Per source file: the type shown, the
  // name shown and the panels shown are those of the file written; the last case changes
  // the type in the dialog's own list, as a user does.
  const std::string fits = "bild" + FitsExtension;
  struct Case {
    const char *source;
    std::string written;
    std::string magic;
    int userChoice; // 0: keep the type; else the filter the user picks (1-based)
  };
  // A source name ending in ".jpeg" is offered as FITS, just like one without an extension or with
  // an unknown one, while ".tiff" stays TIFF and only its extension becomes ".tif". FITS files get
  // the extension from the settings, whichever of the three the source had.
  const Case cases[] = {
      {"bild.fts", fits, "SIMPLE", 0},         {"bild.fit", fits, "SIMPLE", 0},
      {"bild.fits", fits, "SIMPLE", 0},        {"bild.bmp", "bild.bmp", "BM", 0},
      {"bild.jpg", "bild.jpg", "\xFF\xD8", 0}, {"bild.jpeg", fits, "SIMPLE", 0},
      {"bild.tif", "bild.tif", "II*", 0},      {"bild.tiff", "bild.tif", "II*", 0},
      {"bild.png", "bild.png", "\x89PNG", 0},  {"bild", fits, "SIMPLE", 0},
      {"bild.ppm", fits, "SIMPLE", 0},         {"bild.fts", "bild.png", "\x89PNG", 5},
      {"bild.png", "bild.jpg", "\xFF\xD8", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.written);
    MakeImage(5, (dir / c.source).string());
    TJSaveDialog::ScriptHook() = [&](TJSaveDialog &d) {
      if (c.userChoice > 0) {
        auto *list = d.findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
        EXPECT_NE(list, nullptr);
        if (list) {
          list->setCurrentIndex(c.userChoice - 1);
          // Setting the index from code does not emit these two signals, which Qt sends only for a
          // user's pick, so they are sent by hand.
          emit list->activated(c.userChoice - 1);
          emit list->textActivated(list->currentText());
        }
      }
      const QStringList filters = d.nameFilters();
      const SaveFileType type = d.FileType();
      // The filter number counts from 1, the list from 0. value() gives an empty string for a
      // number out of range, so a wrong number fails the comparison instead of crashing.
      EXPECT_EQ(d.selectedNameFilter(), filters.value(d.FilterIndex() - 1));
      auto *nameField = d.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
      EXPECT_NE(nameField, nullptr);
      if (nameField) {
        EXPECT_EQ(nameField->text().toStdString(), c.written);
      }
      const TOptionPanels panels = OptionPanelsFor(type);
      EXPECT_EQ(!d.ClientPanel->isHidden(), panels.Jpeg);
      EXPECT_EQ(!d.ClientPanel2->isHidden(), panels.NumberFormat);
      EXPECT_EQ(!d.CBcompression->isHidden(), panels.Compression);
      return true;
    };
    FileCommands()->SaveItem()->trigger();
    EXPECT_TRUE(messages.empty());
    const fs::path written = dir / c.written;
    ASSERT_TRUE(fs::exists(written));
    std::ifstream in(written, std::ios::binary);
    // Reads just as many bytes as the signature has, two for JPEG and six for "SIMPLE", so the
    // content is checked and not only the extension.
    std::string head(c.magic.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, c.magic);
    // Exactly one file may exist. A second one would mean that something was also written under
    // another name.
    std::size_t files = 0;
    for (const auto &e : fs::directory_iterator(dir))
      files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
    // Removed so that the next case starts with an empty folder: "bild.fts" is written several
    // times and would otherwise bring up the overwrite question.
    fs::remove(written);
  }
}

// "lrgb.fit" typed while the type box shows TIFF was written as "lrgb.tif": a typed
// extension of a known type now chooses the type, the box and the panels follow at once,
// and the name stays as typed. A name without a known extension leaves the box's type.
TEST_F(FileCommandsFixture, ATypedExtensionChoosesTheTypeAndTheBoxFollows) {
  const std::string fits = FitsExtension;
  struct Case {
    const char *typed;
    SaveFileType box; // the type shown before typing
    SaveFileType type;
    std::string written;
    std::string magic;
  };
  // "nebel.JPEG" shows that upper and lower case do not matter. "notiz.txt" and "punkt.ppm" have
  // no known extension, so the box keeps its type, and the written name gets that type's extension
  // in place of the typed one.
  const Case cases[] = {
      {"lrgb.fit", SaveFileType::Tiff, SaveFileType::Fits, "lrgb" + fits, "SIMPLE"},
      {"lrgb.fits", SaveFileType::Jpeg, SaveFileType::Fits, "lrgb" + fits, "SIMPLE"},
      {"stern.png", SaveFileType::Fits, SaveFileType::Png, "stern.png", "\x89PNG"},
      {"mond.tiff", SaveFileType::Jpeg, SaveFileType::Tiff, "mond.tif", "II*"},
      {"nebel.JPEG", SaveFileType::Bmp, SaveFileType::Jpeg, "nebel.jpg", "\xFF\xD8"},
      {"notiz.txt", SaveFileType::Tiff, SaveFileType::Tiff, "notiz.tif", "II*"},
      {"punkt.ppm", SaveFileType::Bmp, SaveFileType::Bmp, "punkt.bmp", "BM"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.typed);
    MakeImage(5, (dir / "bild.fts").string());
    TJSaveDialog::ScriptHook() = [&](TJSaveDialog &d) {
      for (int i = 1; i <= static_cast<int>(d.Formats().size()); ++i)
        if (d.Formats()[static_cast<size_t>(i - 1)].Type == c.box)
          d.SetFilterIndex(i);
      EXPECT_EQ(d.FileType(), c.box);
      auto *edit = d.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
      EXPECT_NE(edit, nullptr);
      if (!edit)
        return false;
      // Typed as a user types: into the shown dialog's focused name field.
      d.show();
      QApplication::setActiveWindow(&d);
      edit->setFocus();
      edit->clear();
      // Real key events are needed: setText would not emit the line edit's textEdited signal,
      // which marks input by a user.
      QTest::keyClicks(edit, QString::fromLatin1(c.typed));
      EXPECT_EQ(edit->text(), QString::fromLatin1(c.typed)) << "the typed name stays as typed";
      EXPECT_EQ(d.FileType(), c.type);
      // The box, the filter number and the type have to agree while the dialog is still open, not
      // only after it is accepted.
      EXPECT_EQ(d.selectedNameFilter(), d.nameFilters().value(d.FilterIndex() - 1));
      const TOptionPanels panels = OptionPanelsFor(c.type);
      EXPECT_EQ(!d.ClientPanel->isHidden(), panels.Jpeg);
      EXPECT_EQ(!d.ClientPanel2->isHidden(), panels.NumberFormat);
      EXPECT_EQ(!d.CBcompression->isHidden(), panels.Compression);
      d.hide();
      return true;
    };
    FileCommands()->SaveItem()->trigger();
    EXPECT_TRUE(messages.empty());
    const fs::path written = dir / c.written;
    // Lists the folder for the failure text, so a file written under the wrong name can be seen at
    // once.
    std::string present;
    for (const auto &e : fs::directory_iterator(dir))
      present += e.path().filename().string() + " ";
    ASSERT_TRUE(fs::exists(written)) << present;
    std::ifstream in(written, std::ios::binary);
    std::string head(c.magic.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, c.magic);
    in.close();
    fs::remove(written);
  }
}

// The FITS entry lists ".fits" files as well as ".fts" and ".fit".
TEST_F(FileCommandsFixture, TheSaveDialogsFitsFilterListsFitsFiles) {
  MakeImage(5, (dir / "bild.fts").string());
  QStringList filters;
  TJSaveDialog::ScriptHook() = [&](TJSaveDialog &d) {
    filters = d.nameFilters();
    return false;
  };
  FileCommands()->SaveItem()->trigger();
  ASSERT_FALSE(filters.isEmpty());
  EXPECT_EQ(filters.first(), QStringLiteral("FITS (*.fts *.fit *.fits)"));
}

TEST(RecentFileCaption, ControlCharactersShowAsMarksAndAmpersandsAreDoubled) {
  // Only the "&" before the number acts as an accelerator. Control characters below 32 map to
  // U+2400 plus their code: a line feed (0x0A) shows as U+240A, a tab (0x09) as U+2409. Delete
  // (0x7F) lies outside that row and has its own mark, U+2421.
  EXPECT_EQ(RecentFileCaption(2, "/bilder/M 31 & M 32\nzweite Zeile\t.fts"),
            QString::fromUtf8("&2 /bilder/M 31 && M 32\u240Azweite Zeile\u2409.fts"));
  EXPECT_EQ(RecentFileCaption(1, std::string("a\x7f\r.fit")), QString::fromUtf8("&1 a\u2421\u240D.fit"));
}

// A name typed into the file name field (no click in the list) gets its preview too:
// relative to the folder shown, in quotes among several names, not for a name that names
// no file.
TEST_F(FileCommandsFixture, PreviewFollowsANameTypedIntoTheFileNameField) {
  // The two pictures differ in size, so the label tells which file was previewed. Brackets act as
  // wildcards in file patterns, but here they have to be taken literally.
  WriteJpeg(dir / "Mond [1].jpg", 320, 200);
  WriteJpeg(dir / "Sonne ä.jpg", 300, 400);
  OptionFlags[0] = 1;
  std::vector<QString> texts;
  TPicOpenDialog::ScriptHook() = [&](TPicOpenDialog &d) {
    d.setDirectory(QString::fromStdString(dir.string()));
    auto *edit = d.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    EXPECT_NE(edit, nullptr);
    if (!edit)
      return false;
    edit->setFocus();
    // With several quoted names the first one is previewed, hence 300 x 400 for the second entry.
    for (const QString &typed : {QStringLiteral("Mond [1].jpg"), QStringLiteral("\"Sonne ä.jpg\" \"Mond [1].jpg\""),
                                 QStringLiteral("gibt es nicht.jpg")}) {
      edit->clear();
      // QTest::keyClicks asserts on characters outside ASCII: each character goes in as a key
      // event carrying its text, as a keyboard with that letter sends it.
      for (const QChar ch : typed) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(edit, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(edit, &release);
      }
      // Read right after the last key. sendEvent delivers directly and no timer can fire in
      // between, so the preview has to follow the edit itself.
      texts.push_back(d.SizeLabel->text());
    }
    return false;
  };
  FileCommands()->OpenItem()->trigger();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], QStringLiteral("320 x 200 Pixel"));
  EXPECT_EQ(texts[1], QStringLiteral("300 x 400 Pixel"));
  EXPECT_EQ(texts[2], QStringLiteral("300 x 400 Pixel")) << "a name of no file leaves the last preview";
}

// A name typed into the open dialog shows its completion list, a window of its own. Ended
// with Return, the dialog left the list on the screen, where it took the next click meant for
// the menu bar: the list now closes with the dialog, in either dialog.
TEST_F(FileCommandsFixture, TheNameCompletionListClosesWithTheDialog) {
  WriteJpeg(dir / "Mond 1.jpg", 8, 8);
  WriteJpeg(dir / "Mond 2.jpg", 8, 8);
  // Takes the common base class, so the same steps serve both dialogs. If the field or its
  // completer is missing, list stays null and the check after the command reports it.
  const auto typeAndEnd = [this](QFileDialog &d, bool &listShown, QWidget *&list) {
    d.setDirectory(QString::fromStdString(dir.string()));
    d.show();
    auto *edit = d.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    EXPECT_NE(edit, nullptr);
    if (!edit || !edit->completer())
      return;
    list = edit->completer()->popup();
    edit->setFocus();
    // The folder's contents arrive from the file system model's thread: type again until the
    // list shows.
    listShown = QTest::qWaitFor(
        [&] {
          // Each attempt starts from an empty field and waits 20 ms for the list; after 5 seconds
          // the test gives up.
          edit->clear();
          QTest::keyClicks(edit, QStringLiteral("Mo"));
          QTest::qWait(20);
          return list->isVisible();
        },
        5000);
    // The whole name, then the dialog ends as with Return.
    QTest::keyClicks(edit, QStringLiteral("nd 1.jpg"));
    // accept() is protected in QFileDialog but public in QDialog. The call through the base class
    // is virtual and still runs the dialog's own version.
    static_cast<QDialog &>(d).accept();
  };
  bool shown = false;
  QWidget *list = nullptr;
  TPicOpenDialog::ScriptHook() = [&](TPicOpenDialog &d) {
    typeAndEnd(d, shown, list);
    // The command sees a cancelled dialog, so nothing is loaded; only the fate of the list matters
    // here.
    return false;
  };
  FileCommands()->OpenItem()->trigger();
  ASSERT_TRUE(shown) << "the completion list must show before the dialog ends";
  ASSERT_NE(list, nullptr);
  QCoreApplication::processEvents();
  EXPECT_FALSE(list->isVisible());

  // Both are reset, so the results of the open dialog cannot stand in for those of the save
  // dialog.
  shown = false;
  list = nullptr;
  MakeImage(5, (dir / "bild.jpg").string()); // the JPEG filter lists the two files
  TJSaveDialog::ScriptHook() = [&](TJSaveDialog &d) {
    typeAndEnd(d, shown, list);
    return false;
  };
  FileCommands()->SaveItem()->trigger();
  ASSERT_TRUE(shown);
  ASSERT_NE(list, nullptr);
  QCoreApplication::processEvents();
  EXPECT_FALSE(list->isVisible());
}

TEST_F(FileCommandsFixture, PreviewShowsAVideosFirstFrameAndItsSize) {
  const fs::path video = dir / "Mond (Video) ä.avi";
  // Makes two uncompressed frames of 64 x 48 pixels, so the expected size is known and no video
  // codec has to be installed. The name holds blanks, brackets and an umlaut, which must reach the
  // video reader unchanged.
  ASSERT_EQ(testing_support::RunProgram({"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v",
                                         "2", "-c:v", "rawvideo", "-pix_fmt", "bgr24", video.string()}),
            0)
      << "ffmpeg (Debian package ffmpeg) makes the test video";
  OptionFlags[0] = 1;
  QString text;
  bool shown = false;
  TPicOpenDialog::ScriptHook() = [&](TPicOpenDialog &d) {
    d.SetCurrentFileName(QString::fromStdString(video.string()));
    d.UpdateOpenPreview();
    text = d.SizeLabel->text();
    shown = !d.PreviewImage->isHidden() && !d.PreviewImage->pixmap().isNull();
    return false;
  };
  FileCommands()->OpenItem()->trigger();
  EXPECT_EQ(text, QStringLiteral("64 x 48 Pixel"));
  EXPECT_TRUE(shown);
  // All slots were empty at the start, so slot 1 is still the first free one unless the preview
  // had stored its frame as an image.
  EXPECT_EQ(FindFreeSlot(), 1); // the preview took no slot
}
