// The user RAW editor (window 24) through its controls, offscreen: fields stored into the
// formats as they change, tabs, saving a definition, loading one, and closing, which puts
// the formats in use into the open dialog's filter; RAW files dropped on the main window, and
// camera files identified by "Timestamp laden"; formats not saved are asked about when the
// editor or the main window closes, and saved ones are read back at the next start.
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/LoadSave.h"
#include "formats/OpenableFiles.h"
#include "formats/UserRaw.h"
#include "support/dng_file.h"
#include "support/program_folder.h"
#include "ui/base/ToolForms.h"
#include "ui/common/FileCommands.h"
#include "ui/common/OpenDialog.h"
#include "ui/common/ShellCommands.h"
#include "ui/common/DialogSupport.h"
#include "ui/formats/RawFormatEditor.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QToolButton>
#include <gtest/gtest.h>

#include <fstream>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

// Each test has its own program folder and main window. Message boxes never wait for a user: their
// text is collected in messages and the answer is Ok, so a test can also check that none appeared.
struct RawEditorFixture : ::testing::Test {
  ProgramFolder program;
  TMainForm *form = nullptr;
  std::vector<std::string> messages;

  void SetUp() override {
    ResetAllSlots();
    form = new TMainForm;
    InstallFileCommands(*form);
    InstallShellCommands(*form);
    RegisterRawFormatEditor();
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
  }
  void TearDown() override {
    // The script hook and the shell hooks outlive the test while their lambdas capture this
    // fixture, so both are cleared here, before the fixture is destroyed.
    TPicOpenDialog::ScriptHook() = nullptr;
    delete form;
    // RawFormats is global and the extension list is derived from it. The list is rebuilt after
    // the formats are emptied, or the next test would start with the extensions of this one.
    RawFormats = {};
    RebuildRawExtensionList();
    ResetShellHooks();
    ResetAllSlots();
  }
  // Opens the editor the way a user does, through the menu item, and returns the window registered
  // under its number. EXPECT_NE does not leave the function, so the null check after it keeps a
  // missing item from being dereferenced.
  TForm24 *OpenEditor() {
    QAction *item = form->findChild<QAction *>(QStringLiteral("RAWFormaterstellen1"));
    EXPECT_NE(item, nullptr);
    if (!item)
      return nullptr;
    item->trigger();
    return ToolFormAs<TForm24>(RawFormatEditorNumber);
  }
};

TEST_F(RawEditorFixture, MenuItemShowsTheEditor) {
  ShellCommands()->UpdateToolWindowItems();
  QAction *item = form->findChild<QAction *>(QStringLiteral("RAWFormaterstellen1"));
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->isVisible());
  EXPECT_EQ(item->text(), QStringLiteral("&RAW Format erstellen"));
  TForm24 *editor = OpenEditor();
  ASSERT_NE(editor, nullptr);
  EXPECT_TRUE(editor->isVisible());
  EXPECT_EQ(editor->windowTitle(), QStringLiteral("Eigene RAW Formate erstellen"));
  EXPECT_EQ(editor->TabControl1->count(), 5);
  // Freed when closed, made again on the next use.
  editor->close();
  // The window is deleted through a deferred delete event, which is delivered here by hand; before
  // that FormCreated could still be true.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(FormCreated[RawFormatEditorNumber]);
  EXPECT_NE(OpenEditor(), nullptr);
}

// The window manager cut the title to "Eigene RAW F...en": the window is as wide as its
// title needs, and stays on the screen.
TEST_F(RawEditorFixture, TheEditorIsWideEnoughForItsTitle) {
  TForm24 *editor = OpenEditor();
  ASSERT_NE(editor, nullptr);
  EXPECT_GE(editor->width(), TitleBarWidth(editor));
  EXPECT_LE(editor->width(), editor->screen()->availableGeometry().width());
  editor->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Goes through one editor session: edits land in the format of the current tab at once, a tab
// change loads the other format without storing anything, and the first format is unchanged on
// return.
TEST_F(RawEditorFixture, FieldsAreStoredAsTheyChangeAndTabsShowTheirFormat) {
  TForm24 *e = OpenEditor();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->SaveBtn->isEnabled());
  e->Edit1->setText(QStringLiteral(".cr9"));
  e->Edit2->setText(QStringLiteral("16"));
  e->Edit3->setText(QStringLiteral("8"));
  e->Edit4->setText(QStringLiteral("4"));
  // Index 1 of ComboBox1 gives 16 bits per pixel, and index 1 of ComboBox2 leaves SwapBytes false,
  // as checked below.
  e->ComboBox1->setCurrentIndex(1);
  e->ComboBox2->setCurrentIndex(1);
  e->CheckBox1->setChecked(true);
  // Tabs count from 0 and formats from 1: the first tab edits RawFormats[1], and tab index 2
  // further down shows RawFormats[3]. The reference follows later edits, as it is no copy.
  const Trawformat &f = RawFormats[1];
  EXPECT_EQ(f.Extension, ".cr9");
  EXPECT_EQ(f.HeaderLength, 16);
  EXPECT_EQ(f.Width, 8);
  EXPECT_EQ(f.Height, 4);
  EXPECT_EQ(f.BitsPerPixel, 16);
  EXPECT_FALSE(f.SwapBytes);
  EXPECT_TRUE(f.Use);
  EXPECT_TRUE(f.Changed);
  // The save button goes with Changed: it was off on the untouched format, is on after the edits,
  // and is off again on the untouched third tab.
  EXPECT_TRUE(e->SaveBtn->isEnabled());
  // A field that is no number stops the update there.
  e->Edit3->setText(QStringLiteral("acht"));
  EXPECT_EQ(RawFormats[1].Width, 8);

  // setText emits textChanged for code and typing alike, so filling the fields for another tab
  // could be mistaken for edits. The still empty RawFormats[3] shows that it is not.
  e->TabControl1->setCurrentIndex(2);
  EXPECT_TRUE(e->Edit1->text().isEmpty());
  EXPECT_EQ(e->Edit3->text(), QStringLiteral("0"));
  EXPECT_FALSE(e->SaveBtn->isEnabled());
  EXPECT_TRUE(RawFormats[3].Extension.empty()) << "showing a format stores nothing";
  e->TabControl1->setCurrentIndex(0);
  EXPECT_EQ(e->Edit1->text(), QStringLiteral(".cr9"));
  EXPECT_EQ(e->ComboBox1->currentIndex(), 1);

  // Colour interpolation enables the mosaic file.
  EXPECT_FALSE(e->Edit5->isEnabled());
  // click() acts like the user's mouse and emits clicked as well as toggled, where setChecked
  // would emit only toggled.
  e->CheckBox2->click();
  EXPECT_TRUE(RawFormats[1].ColorInterpolation);
  EXPECT_TRUE(e->Edit5->isEnabled());
  EXPECT_TRUE(e->OpenBtn->isEnabled());
  // The space and the ä check that the path survives the conversion from QString to std::string
  // unchanged.
  e->ChooseMosaicFile(QStringLiteral("/masks/RGGB ä.qcm"));
  EXPECT_EQ(RawFormats[1].MosaicFile, "/masks/RGGB ä.qcm");
}

// Follows a format from the fields to its file, then into the extension list and the dialog
// filter, and last through the loader. Saving and rebuilding the lists are separate steps: the
// first happens on the button, the second on closing.
TEST_F(RawEditorFixture, SaveWritesTheDefinitionAndCloseRebuildsTheFilter) {
  TForm24 *e = OpenEditor();
  ASSERT_NE(e, nullptr);
  // Tab index 1 is format 2, hence rawdef2.ini and RawFormats[2] below.
  e->TabControl1->setCurrentIndex(1);
  e->Edit1->setText(QStringLiteral(".cr9"));
  e->Edit3->setText(QStringLiteral("4"));
  e->Edit4->setText(QStringLiteral("2"));
  e->CheckBox1->setChecked(true);
  e->SaveBtn->click();
  EXPECT_FALSE(e->SaveBtn->isEnabled());
  EXPECT_FALSE(RawFormats[2].Changed);
  // One value to a line, ended by CR LF: extension, header length, width, height, bits per pixel,
  // byte order, use, interpolation. Fields the test did not touch are written too, here 0 for the
  // header and 8 bits.
  EXPECT_EQ(ReadAll(program.File("rawdef2.ini")),
            ".cr9\r\n0\r\n4\r\n2\r\n8\r\nWin\r\nVerwenden\r\nKeine Farbinterpolation\r\n");
  EXPECT_TRUE(messages.empty());

  EXPECT_TRUE(RawExtensionList.empty()) << "the lists change when the window closes";
  e->Button1->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(FormCreated[RawFormatEditorNumber]);
  // The list holds the extension in upper case although ".cr9" was typed, and the lookup still
  // accepts the lower-case file name.
  EXPECT_EQ(RawExtensionList, ".CR9");
  EXPECT_TRUE(IsOpenableFileName("/x/frame.cr9"));
  const QStringList filters = FileCommands()->OpenDialog()->nameFilters();
  ASSERT_FALSE(filters.isEmpty());
  // The raw group is looked up by its prefix, so its position among the filters does not matter.
  // The user's extension is expected after the built-in ones, at the end of the group.
  const auto raw = std::find_if(filters.begin(), filters.end(), [](const QString &f) { return f.startsWith("Raw"); });
  ASSERT_NE(raw, filters.end());
  EXPECT_TRUE(raw->endsWith(QStringLiteral("*.x3f *.CR9)"))) << raw->toStdString();

  // A file of the new format opens through the loader.
  {
    std::ofstream out(program.File("frame.cr9"), std::ios::binary);
    // Eight bytes are just 4 x 2 pixels of 8 bits with no header, so the first pixel is the first
    // byte, 'A' (65).
    out << "ABCDEFGH";
  }
  ASSERT_TRUE(LoadImageFile(1, program.File("frame.cr9")));
  EXPECT_EQ(SlotImage[1].Width, 4);
  EXPECT_EQ(SlotImage[1].Planes[1][0], static_cast<float>('A'));
}

// A format defined and switched on but not saved is not lost silently: closing the editor
// asks. "Ja" writes its rawdef file, which the next start reads back; "Nein" keeps it for
// this run only and asks no more; "Abbrechen" keeps the window open.
TEST_F(RawEditorFixture, ClosingWithAnUnsavedFormatAsksAndYesKeepsItForTheNextStart) {
  // Written tells whether rawdef2.ini exists after the answer, StaysOpen whether the editor is
  // still there.
  struct Case {
    const char *Name;
    DialogAnswer Answer;
    bool Written;
    bool StaysOpen;
  };
  const Case cases[] = {
      {"Ja", DialogAnswer::Yes, true, false},
      {"Nein", DialogAnswer::No, false, false},
      {"Abbrechen", DialogAnswer::Cancel, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts without formats and without the file; otherwise "Nein" would find the
    // rawdef2.ini that "Ja" wrote just before.
    RawFormats = {};
    std::filesystem::remove(program.File("rawdef2.ini"));
    std::vector<std::string> questions;
    Hooks().messageQuestion = [&](const std::string &text, DialogKind, DialogButtons buttons) {
      questions.push_back(text);
      EXPECT_EQ(buttons, DialogButtons::YesNoCancel);
      return c.Answer;
    };
    TForm24 *e = OpenEditor();
    ASSERT_NE(e, nullptr);
    e->TabControl1->setCurrentIndex(1);
    e->Edit1->setText(QStringLiteral(".cr9"));
    e->Edit2->setText(QStringLiteral("16"));
    e->Edit3->setText(QStringLiteral("4"));
    e->Edit4->setText(QStringLiteral("2"));
    e->ComboBox1->setCurrentIndex(1);
    e->CheckBox1->setChecked(true);
    e->Button1->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Exactly one question for one changed format; ASSERT also protects the access to
    // questions[0].
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], "Das RAW Format 2 (.cr9) ist geändert und nicht gespeichert.\r\n"
                            "Soll es gespeichert werden?\r\n(Nein: es gilt nur bis zum Ende des Programms.)");
    EXPECT_EQ(FormCreated[RawFormatEditorNumber], c.StaysOpen);
    EXPECT_EQ(std::filesystem::exists(program.File("rawdef2.ini")), c.Written);
    // Only saving clears Changed. After "Nein" and "Abbrechen" it is still true, and in all three
    // cases the format itself stays in RawFormats.
    EXPECT_EQ(RawFormats[2].Changed, !c.Written) << "the format itself stays for this run";
    EXPECT_EQ(RawFormats[2].Extension, ".cr9");
    if (c.StaysOpen) {
      // Closing again asks again; "Nein" then closes without another question.
      Hooks().messageQuestion = [&](const std::string &text, DialogKind, DialogButtons) {
        questions.push_back(text);
        return DialogAnswer::No;
      };
      e->close();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      EXPECT_EQ(questions.size(), 2u);
      EXPECT_FALSE(FormCreated[RawFormatEditorNumber]);
    }
    // The next start reads the definitions from the program folder.
    RawFormats = {};
    // With RawFormats emptied first, whatever appears now was read from the program folder: the
    // format after "Ja", an empty extension after the other two answers.
    LoadRawDefinitions();
    EXPECT_EQ(RawFormats[2].Extension, c.Written ? ".cr9" : "");
    if (c.Written) {
      EXPECT_TRUE(RawFormats[2].Use);
      EXPECT_EQ(RawFormats[2].HeaderLength, 16);
      EXPECT_EQ(RawFormats[2].Width, 4);
      EXPECT_EQ(RawFormats[2].Height, 2);
      EXPECT_EQ(RawFormats[2].BitsPerPixel, 16);
      EXPECT_FALSE(RawFormats[2].Changed);
      EXPECT_EQ(RawExtensionList, ".CR9");
      EXPECT_TRUE(IsOpenableFileName("/x/frame.cr9"));
    }
  }
}

// Closing the main window while the editor holds an unsaved format asks too; "Abbrechen"
// keeps the program open, "Ja" saves and lets it close.
TEST_F(RawEditorFixture, ClosingTheMainWindowAsksForTheEditorsUnsavedFormats) {
  // The hook captures answer by reference, so changing the variable later changes the reply
  // without installing a new hook.
  DialogAnswer answer = DialogAnswer::Cancel;
  int questions = 0;
  Hooks().messageQuestion = [&](const std::string &, DialogKind, DialogButtons) {
    ++questions;
    return answer;
  };
  // The window has to be shown first, or the visibility check after the refused close would say
  // nothing.
  form->show();
  TForm24 *e = OpenEditor();
  ASSERT_NE(e, nullptr);
  // No tab is chosen, so the edits go to the first one, format 1, and the file is rawdef1.ini.
  e->Edit1->setText(QStringLiteral(".dat"));
  e->Edit3->setText(QStringLiteral("8"));
  e->Edit4->setText(QStringLiteral("8"));
  e->CheckBox1->setChecked(true);
  // QWidget::close() returns false when the close event is ignored. "Abbrechen" must lead to that,
  // with the window still visible and no file written.
  EXPECT_FALSE(form->close());
  EXPECT_EQ(questions, 1);
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(std::filesystem::exists(program.File("rawdef1.ini")));
  answer = DialogAnswer::Yes;
  EXPECT_TRUE(form->close());
  EXPECT_EQ(questions, 2);
  EXPECT_EQ(ReadAll(program.File("rawdef1.ini")),
            ".dat\r\n0\r\n8\r\n8\r\n8\r\nWin\r\nVerwenden\r\nKeine Farbinterpolation\r\n");
  // The editor closing afterwards has nothing left to ask.
  e->close();
  EXPECT_EQ(questions, 2);
}

// Loads a valid definition and then a broken one into the same tab, so the second load also shows
// what becomes of values already there.
TEST_F(RawEditorFixture, LoadingADefinitionFileIntoATab) {
  TForm24 *e = OpenEditor();
  ASSERT_NE(e, nullptr);
  {
    // The inner block ends the stream's life, which flushes and closes the file before the editor
    // reads it.
    std::ofstream out(program.File("rawdef9.ini"), std::ios::binary);
    out << ".dat\r\n2\r\n640\r\n480\r\n16\r\nWin\r\nNicht verwenden\r\nKeine Farbinterpolation\r\n";
  }
  // The current tab decides where a definition goes, not the number in the file name: rawdef9.ini
  // ends up in format 5.
  e->TabControl1->setCurrentIndex(4);
  e->LoadDefinitionFile(QString::fromStdString(program.File("rawdef9.ini")));
  EXPECT_EQ(RawFormats[5].Width, 640);
  EXPECT_EQ(e->Edit3->text(), QStringLiteral("640"));
  // The "Win" line selects index 1, and "Nicht verwenden" clears the check box.
  EXPECT_EQ(e->ComboBox2->currentIndex(), 1);
  EXPECT_FALSE(e->CheckBox1->isChecked());
  EXPECT_TRUE(messages.empty());
  {
    std::ofstream out(program.File("rawdef8.ini"), std::ios::binary);
    // The second line should be the header length, but "zwei" is no number, and the remaining
    // lines are absent.
    out << ".dat\r\nzwei\r\n";
  }
  e->LoadDefinitionFile(QString::fromStdString(program.File("rawdef8.ini")));
  EXPECT_EQ(messages.size(), 1u);
  // A failed load gives one message and leaves the format without an extension, instead of keeping
  // the ".dat" of the load before; the field shows the same.
  EXPECT_TRUE(RawFormats[5].Extension.empty());
  EXPECT_TRUE(e->Edit1->text().isEmpty());
}

// Drops four files at once, three that can be opened and one of an unknown kind.
TEST_F(RawEditorFixture, DroppedCameraRawPpmAndUserRawFilesOpen) {
  RawFormats[1].Use = true;
  RawFormats[1].Extension = ".dump";
  RawFormats[1].Width = 4;
  RawFormats[1].Height = 2;
  // The format was set directly and not through the editor, so the extension list has to be
  // rebuilt by hand before ".dump" is recognised.
  RebuildRawExtensionList();
  // Space, brackets and an upper-case extension check that the name is taken literally and matched
  // regardless of case.
  const std::string dng = program.File("IMG 0001 [dunkel].DNG");
  ASSERT_TRUE(WriteDng(dng, TDngFixture{}));
  const std::string ppm = program.File("frame.ppm");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // drop. P5 is the binary grey variant, here with two pixels.
  std::ofstream(ppm, std::ios::binary) << "P5\n2 1\n255\nAB";
  const std::string dump = program.File("sensor.dump");
  std::ofstream(dump, std::ios::binary) << "ABCDEFGH";
  const std::string other = program.File("notes.xyz");
  std::ofstream(other, std::ios::binary) << "not an image";
  form->OpenDroppedFiles({QString::fromStdString(dng), QString::fromStdString(ppm), QString::fromStdString(dump),
                          QString::fromStdString(other)});
  EXPECT_EQ(CountImages(), 3);
  std::vector<std::string> names;
  for (int slot = 1; slot <= SlotLimit; ++slot)
    if (SlotUsed[static_cast<std::size_t>(slot)])
      names.push_back(SlotFileName[static_cast<std::size_t>(slot)]);
  // Slots are read in rising order, so this also checks that the files were opened in the order
  // dropped. The unknown file is passed over without a message.
  EXPECT_EQ(names, (std::vector<std::string>{dng, ppm, dump}));
  EXPECT_TRUE(messages.empty());
}

TEST_F(RawEditorFixture, TimestampCommandIdentifiesCameraFilesThroughTheDecoder) {
  // With no identifyCameraFile hook set, the answer has to come from the DNG files themselves.
  ShellCommandHooks().identifyCameraFile = nullptr;
  TDngFixture dated;
  dated.DateTime = "2023:01:02 03:04:05";
  const std::string withDate = program.File("Mond (1).dng");
  ASSERT_TRUE(WriteDng(withDate, dated));
  ASSERT_TRUE(WriteDng(program.File("ohne.dng"), TDngFixture{}));
  // The script stands in for the user in the open dialog. Both names are given in double quotes,
  // which keeps the space in "Mond (1).dng" from splitting it.
  TPicOpenDialog::ScriptHook() = [this](TPicOpenDialog &d) {
    d.setDirectory(QString::fromStdString(program.path.string()));
    d.selectFile(QStringLiteral("\"Mond (1).dng\" \"ohne.dng\""));
    return true;
  };
  QAction *item = form->findChild<QAction *>(QStringLiteral("Timestampladen1"));
  ASSERT_NE(item, nullptr);
  item->trigger();
  // The date's colons come out as hyphens: "2023:01:02" is shown as "2023-01-02". The file without
  // a date adds no message, and neither file is opened as an image.
  EXPECT_EQ(messages, std::vector<std::string>{withDate + " 2023-01-02 03:04:05"});
  EXPECT_EQ(CountImages(), 0);
}

} // namespace
