// The tool-window registry, fading in, the cursor stack, the busy lock, the program's own
// dialog boxes and window translation, offscreen.
#include "core/Language.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "support/modal_box_watch.h"
#include "ui/base/InputBox.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/QuestionBox.h"
#include "ui/base/ToolForms.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ShellHooksQt.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

using namespace quenlith;
namespace fs = std::filesystem;

namespace {

// Handles the pending deleteLater() requests of every object at once. A deferred delete otherwise
// waits for control to return to the event loop, which a test body does not do by itself, so a
// QPointer checked right after a release would still point to the window.
void FlushDeletes() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Packs a text reference the way the Tag properties and the language tables hold it: the section
// in the low byte, the entry from bit 8, a third part from bit 16. Id(40, 1) is 40 + 256 = 296 and
// Id(40, 99) is 40 + 25344 = 25384. Section and entry must stay below 256, since the parts are
// added without masking.
constexpr std::uint32_t Id(std::uint32_t s, std::uint32_t e, std::uint32_t a = 0) {
  return s + (e << 8) + (a << 16);
}

// A language file with every section 0..40 (sections must not have gaps) and the given
// entries.
class LanguageFixture {
public:
  // Writes the file into a fresh directory and loads it at once, so a test has its texts from this
  // line until the fixture is destroyed. A section number above 40 in entries would be left out,
  // because the loop looks up 0 to 40.
  explicit LanguageFixture(const std::map<int, std::vector<std::string>> &entries) {
    // mkdtemp replaces the six X characters in place, so it needs this writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "quenlith_gui_XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::string text;
    for (int s = 0; s <= 40; ++s) {
      // Each header stands alone on its line, so section 6 of BoxTexts becomes "[6_Abschnitt"
      // followed by "[1]D'accord" and "[2]Annuler". Sections without entries still get their
      // header, which keeps the numbering free of gaps.
      text += "[" + std::to_string(s) + "_Abschnitt\r\n";
      if (auto it = entries.find(s); it != entries.end())
        for (const std::string &line : it->second)
          text += line + "\r\n";
    }
    const fs::path file = dir_ / "QNlang_Test.txt";
    // The stream is a temporary that is flushed and closed at the end of this statement. A named
    // stream would still hold the text in its buffer when the next line reads the file.
    std::ofstream(file, std::ios::binary) << text;
    loaded_ = LoadLanguageFile(file.string());
  }
  // The loaded texts are global to the program, so they are unloaded here; otherwise later tests
  // would see French captions where they expect the built-in German ones.
  ~LanguageFixture() {
    UnloadLanguageFile();
    // With an error code remove_all reports a failure without throwing, and an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool Loaded() const { return loaded_; }

private:
  fs::path dir_;
  // Holds what the loader returned. The constructor cannot use ASSERT to stop the test, so each
  // test asks Loaded() right after making the fixture.
  bool loaded_ = false;
};

// Texts shared by the box and translation tests. Section 32 has captions with a second word, such
// as "Oui merci", to show that the question box takes the first word. Section 40 belongs to
// TestForm and mixes in tags and "&" to show which callers keep them as plain characters.
const std::map<int, std::vector<std::string>> BoxTexts = {
    {6, {"[1]D'accord", "[2]Annuler"}},
    {32, {"[70.1]Oui merci", "[70.2]Non", "[70.3]Annuler tout", "[71]Attention", "[72]Confirmer"}},
    {40,
     {"[1]<b>fett</b>", "[2]Case <u>cocher</u>", "[3]Astuce <i>kursiv</i>", "[4]&Bouton", "[5]&Groupe", "[6]Un",
      "[7]&Deux", "[8]Onglet"}},
};

// Gives the text a user would read in the tooltip. Qt renders a tooltip that looks like HTML as
// rich text, so "Astuce <i>kursiv</i>" set unescaped would come back as "Astuce kursiv" and fail
// the comparison. An escaped one comes back with its tags as visible characters.
QString PlainOfToolTip(const QString &tip) {
  QTextDocument doc;
  if (Qt::mightBeRichText(tip))
    doc.setHtml(tip);
  else
    doc.setPlainText(tip);
  return doc.toPlainText();
}

// The registry is global, so each test starts and ends with an empty one. Tests register their own
// factories under free numbers below ToolFormCount.
class Registry : public ::testing::Test {
protected:
  void SetUp() override { ResetToolFormRegistry(); }
  // The order matters: windows are released by name while they are still registered, then their
  // deferred deletes run, and the factories go last.
  void TearDown() override {
    for (int n = 0; n < ToolFormCount; ++n)
      if (QWidget *w = ToolForm(n))
        ReleaseToolForm(w->objectName());
    FlushDeletes();
    // The factories of the tests capture local counters by reference, and those are gone by now.
    // Overwriting each number with an empty factory keeps a later EnsureToolForm from calling such
    // a lambda.
    for (int n = 0; n < ToolFormCount; ++n)
      RegisterToolForm(n, nullptr, false);
    ResetToolFormRegistry();
  }
};

} // namespace

// Follows one kept window through its life: made at the first request, reused at the second,
// hidden by closing, freed by ReleaseToolForm and made anew afterwards. The counter shows how
// often the factory ran.
TEST_F(Registry, EnsureCreatesOnceAndReleaseResetsTheFlags) {
  int made = 0;
  RegisterToolForm(
      7,
      [&made] {
        ++made;
        return new QWidget;
      },
      true);
  EXPECT_TRUE(EnsureToolForm(7));
  EXPECT_TRUE(EnsureToolForm(7));
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(FormCreated[7]);
  // A QPointer turns null when its widget is destroyed, so it can tell a hidden window from a
  // freed one without touching freed memory.
  QPointer<QWidget> window = ToolForm(7);
  ASSERT_TRUE(window);
  // The registry names the window after its number and stores the number as Tag; the factory
  // returned a bare widget. ReleaseToolForm and FindFormByName work with this name.
  EXPECT_EQ(window->objectName(), QStringLiteral("Form7"));
  EXPECT_EQ(window->property("Tag").toInt(), 7);
  // The first call reports the first showing and clears the mark, so the second gives false.
  // Releasing the window sets the mark again, as FormFirstShow shows below.
  EXPECT_TRUE(ConsumeFirstShow(7));
  EXPECT_FALSE(ConsumeFirstShow(7));

  // A window that stays once created is only hidden by closing.
  window->show();
  window->close();
  // Run although nothing should be pending: if closing had asked for a deferred delete, the window
  // would vanish here and the next check would fail.
  FlushDeletes();
  EXPECT_TRUE(window);
  EXPECT_TRUE(FormCreated[7]);

  EXPECT_TRUE(ReleaseToolForm(QStringLiteral("Form7")));
  EXPECT_FALSE(FormCreated[7]);
  EXPECT_TRUE(FormFirstShow[7]);
  // The number is free as soon as the release returns, while the widget itself lives on until its
  // deferred delete runs in the next line.
  EXPECT_EQ(ToolForm(7), nullptr);
  FlushDeletes();
  EXPECT_FALSE(window);
  // A second release finds no window under the name and says so by its result.
  EXPECT_FALSE(ReleaseToolForm(QStringLiteral("Form7")));
  EXPECT_TRUE(EnsureToolForm(7));
  EXPECT_EQ(made, 2);
}

// The counterpart of the kept window: with false as last argument, closing also frees the window
// and resets both flags, so the next request runs the factory again.
TEST_F(Registry, WindowNotKeptIsFreedWhenClosedAndMadeAgain) {
  int made = 0;
  RegisterToolForm(
      5,
      [&made] {
        ++made;
        return new QWidget;
      },
      false);
  ASSERT_TRUE(EnsureToolForm(5));
  QPointer<QWidget> window = ToolForm(5);
  // Uses up the first-show mark, so that finding it set again after the close proves that the
  // close did it.
  ConsumeFirstShow(5);
  window->show();
  window->close();
  FlushDeletes();
  EXPECT_FALSE(window);
  EXPECT_FALSE(FormCreated[5]);
  EXPECT_TRUE(FormFirstShow[5]);
  ASSERT_TRUE(EnsureToolForm(5));
  EXPECT_EQ(made, 2);
}

// Between a release and its deferred delete two windows of the same number exist. The late
// destruction of the old one must not reset the flag or the pointer that by then belong to the new
// one.
TEST_F(Registry, ReleasedWindowFreedLateDoesNotClearItsSuccessor) {
  RegisterToolForm(
      6, [] { return new QWidget; }, false);
  ASSERT_TRUE(EnsureToolForm(6));
  QPointer<QWidget> old = ToolForm(6);
  ASSERT_TRUE(ReleaseToolForm(QStringLiteral("Form6")));
  ASSERT_TRUE(EnsureToolForm(6));
  QPointer<QWidget> fresh = ToolForm(6);
  EXPECT_NE(old.data(), fresh.data());
  // The name is the new window's now.
  EXPECT_EQ(FindFormByName(QStringLiteral("Form6")), fresh.data());
  // The old window is destroyed here, after its successor was registered. This is the moment at
  // which a clean-up going by number alone would wipe out the new entry.
  FlushDeletes();
  EXPECT_FALSE(old);
  EXPECT_TRUE(FormCreated[6]);
  EXPECT_EQ(ToolForm(6), fresh.data());
}

// A failed creation must leave no trace: EnsureToolForm gives false, the flag stays off and no
// pointer is kept. An exception from a factory must not get out of EnsureToolForm either, or the
// test would end with it.
TEST_F(Registry, UnknownNumbersAndFailingFactoriesCreateNothing) {
  RegisterToolForm(
      20, [] { return static_cast<QWidget *>(nullptr); }, false);
  RegisterToolForm(
      21, []() -> QWidget * { throw std::runtime_error("kaputt"); }, false);
  struct Case {
    const char *name;
    int number;
  };
  // Number 13 has no factory, 20 and 21 have failing ones, and -1, 40 and 1000 lie outside the
  // table.
  constexpr Case cases[] = {{"not registered", 13}, {"factory gives nothing", 20}, {"factory throws", 21},
                            {"negative", -1},       {"past the table", 40},        {"far past", 1000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(EnsureToolForm(c.number));
    // FormCreated is indexed directly, so the numbers outside the table must be kept away from it;
    // for -1 the cast would give a huge index.
    if (c.number >= 0 && c.number < ToolFormCount) {
      EXPECT_FALSE(FormCreated[static_cast<size_t>(c.number)]);
      EXPECT_EQ(ToolForm(c.number), nullptr);
    }
  }
}

// Covers three ways into the fade: from a hidden window, from one already visible, and from one
// that is hidden again while the fade runs.
TEST(FadeIn, HiddenWindowFadesToOpaqueVisibleWindowOnlyBecomesOpaque) {
  QWidget window;
  window.resize(100, 80);
  FadeInForm(&window);
  EXPECT_TRUE(window.isVisible());
  // The fade starts at 20 of 255 steps, about 0.078, so the window is faintly there from the first
  // moment. The value is read before any event is handled, hence before the first timer tick.
  EXPECT_NEAR(window.windowOpacity(), 20.0 / 255.0, 1e-9);
  QElapsedTimer waited;
  waited.start();
  // The fade advances by timer, so the loop has to let events run. The limit of 5 seconds turns a
  // fade that never ends into a failed check and not into a hanging test.
  while (window.windowOpacity() < 1.0 && waited.elapsed() < 5000)
    QTest::qWait(5);
  EXPECT_EQ(window.windowOpacity(), 1.0);
  // The fade's timer is a child of the window and goes away by a deferred delete. A timer left
  // behind would pile up with each further showing.
  FlushDeletes();
  EXPECT_EQ(window.findChild<QTimer *>(), nullptr);

  window.setWindowOpacity(0.5);
  // For a visible window the call sets full opacity directly and makes no timer, so both checks
  // can follow without waiting.
  FadeInForm(&window);
  EXPECT_EQ(window.windowOpacity(), 1.0);
  EXPECT_EQ(window.findChild<QTimer *>(), nullptr);

  // Hidden during the fade: it ends opaque all the same.
  window.hide();
  FadeInForm(&window);
  window.hide();
  waited.restart();
  while (window.windowOpacity() < 1.0 && waited.elapsed() < 5000)
    QTest::qWait(5);
  EXPECT_EQ(window.windowOpacity(), 1.0);
}

namespace {
// Reads the shape from Qt itself, to compare with what ScreenCursor() reports. Qt gives a null
// pointer when no override is set, which counts as the arrow here.
Qt::CursorShape OverrideShape() {
  const QCursor *c = QApplication::overrideCursor();
  return c ? c->shape() : Qt::ArrowCursor;
}
} // namespace

// Each push saves the shape shown before it and each pop brings that one back. The three equal
// wait cursors show that nested busy sections keep the wait cursor until the last of them ends.
TEST(CursorStack, PushesAndPopsRestoreInOrder) {
  // The depth is a global; a push left over from an earlier test would shift the counts below.
  ASSERT_EQ(CursorStackDepth, 0);
  PushCursor(Qt::CrossCursor);
  for (int i = 0; i < 3; ++i)
    PushCursor(Qt::WaitCursor);
  EXPECT_EQ(ScreenCursor(), Qt::WaitCursor);
  EXPECT_EQ(OverrideShape(), Qt::WaitCursor);
  for (int i = 0; i < 3; ++i)
    PopCursor();
  EXPECT_EQ(ScreenCursor(), Qt::CrossCursor);
  PopCursor();
  EXPECT_EQ(ScreenCursor(), Qt::ArrowCursor);
  // At depth 0 no override may remain. An arrow set as override would look the same but would hide
  // the cursors that single widgets set for themselves.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // An unbalanced pop shows the default cursor and keeps the depth at 0.
  PushCursor(Qt::CrossCursor);
  PopCursor();
  PopCursor();
  EXPECT_EQ(CursorStackDepth, 0);
  EXPECT_EQ(ScreenCursor(), Qt::ArrowCursor);
}

// The stack has room for 32 saved shapes, yet the depth goes on counting past that. If deep pushes
// were not counted, their pops would take shapes off that belong to outer levels.
TEST(CursorStack, LevelsBeyond32OnlyCount) {
  // Push k (k = 1..41) shows Wait for odd k and IBeam for even k, after a first Cross.
  const auto shownAfterPush = [](int k) {
    return k == 0 ? Qt::CrossCursor : (k % 2 ? Qt::WaitCursor : Qt::IBeamCursor);
  };
  PushCursor(Qt::CrossCursor);
  // The first push gave depth 1, so push k lifts the depth from k to k + 1, and after k = 40 it is
  // 41.
  for (int k = 1; k <= 40; ++k)
    PushCursor(shownAfterPush(k));
  EXPECT_EQ(CursorStackDepth, 41);
  // Pops from depth 41 down to 32 restore nothing.
  for (int i = 0; i < 9; ++i)
    PopCursor();
  EXPECT_EQ(CursorStackDepth, 32);
  EXPECT_EQ(ScreenCursor(), shownAfterPush(40));
  // Depth 31 holds what was shown before the push from 31 to 32 (push k = 31).
  PopCursor();
  EXPECT_EQ(ScreenCursor(), shownAfterPush(30));
  while (CursorStackDepth > 1)
    PopCursor();
  // The push from depth 1 to 2 saved the cross cursor, so it is back when one level is left.
  EXPECT_EQ(ScreenCursor(), Qt::CrossCursor);
  PopCursor();
  EXPECT_EQ(ScreenCursor(), Qt::ArrowCursor);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// ScopedCursor pushes in its constructor and pops in its destructor. Unwinding runs the destructor
// before the handler is entered, so a failing command cannot leave the wait cursor on.
TEST(CursorStack, ScopedCursorPopsWhenAnExceptionPasses) {
  try {
    ScopedCursor busy;
    EXPECT_EQ(ScreenCursor(), Qt::WaitCursor);
    throw std::runtime_error("Abbruch");
  } catch (const std::runtime_error &) {
  }
  EXPECT_EQ(CursorStackDepth, 0);
  EXPECT_EQ(ScreenCursor(), Qt::ArrowCursor);
}

namespace {
constexpr Qt::WindowFlags MinMaxClose =
    Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint;

// A window without CustomizeWindowHint gets the default title bar with its buttons, whatever else
// is set. With the hint the three buttons must be named, and comparing with the whole mask is
// needed because a plain "and" would be satisfied by one of them.
bool HasFullButtons(const QWidget *w) {
  const Qt::WindowFlags f = w->windowFlags();
  return !(f & Qt::CustomizeWindowHint) || (f & MinMaxClose) == MinMaxClose;
}

// Makes a stand-alone picture window for the busy lock. The Tag ties it to its slot; the tests
// then set SourceSlot and ResultSlot to the same numbers.
QMdiSubWindow *AddImageWindow(QMdiArea *area, int slot) {
  QMdiSubWindow *w = area->addSubWindow(new QWidget);
  w->setProperty("Tag", slot);
  w->resize(200, 150);
  w->show();
  return w;
}
} // namespace

// While an operation runs, its source and result windows lose the close and minimise buttons, so
// the pictures in use cannot be closed under it. The window of slot 5 takes no part and keeps its
// buttons.
TEST(BusyLock, SourceAndResultKeepOnlyTheMaximiseButton) {
  TMainForm form;
  form.show();
  QMdiSubWindow *source = AddImageWindow(form.MdiArea(), 3);
  QMdiSubWindow *result = AddImageWindow(form.MdiArea(), 4);
  QMdiSubWindow *other = AddImageWindow(form.MdiArea(), 5);
  SourceSlot = 3;
  ResultSlot = 4;
  // Both flags start with the opposite of what is expected, so the checks below prove that
  // SetBusyLock wrote them.
  AbortRequested = true;
  OperationFinished = false;

  SetBusyLock(true);
  EXPECT_TRUE(OperationRunning);
  EXPECT_TRUE(OperationFinished);
  EXPECT_FALSE(AbortRequested);
  EXPECT_TRUE(HasOnlyMaximiseButton(source));
  EXPECT_TRUE(HasOnlyMaximiseButton(result));
  EXPECT_FALSE(HasOnlyMaximiseButton(other));
  // Qt hides a widget when its window flags change, so the lock has to show the windows again
  // after changing their buttons.
  EXPECT_TRUE(source->isVisible());
  EXPECT_TRUE(result->isVisible());

  SetBusyLock(false);
  EXPECT_FALSE(OperationRunning);
  // Ending the lock clears OperationRunning and leaves OperationFinished as it was.
  EXPECT_TRUE(OperationFinished);
  EXPECT_TRUE(HasFullButtons(source));
  EXPECT_TRUE(HasFullButtons(result));
  EXPECT_TRUE(source->isVisible());

  // Two windows reduced one by one both get their buttons back.
  ReduceBorderIcons(3);
  ReduceBorderIcons(4);
  ReduceBorderIcons(9);  // no window
  ReduceBorderIcons(-1); // no slot
  EXPECT_TRUE(BorderIconsReduced);
  EXPECT_TRUE(HasOnlyMaximiseButton(source));
  // BorderIconsReduced covers the windows together: restoring slot 3 leaves it set because slot 4
  // is still reduced, and restoring slot 4 clears it.
  RestoreBorderIcons(3);
  EXPECT_TRUE(HasFullButtons(source));
  EXPECT_TRUE(BorderIconsReduced);
  RestoreBorderIcons(4);
  EXPECT_TRUE(HasFullButtons(result));
  EXPECT_FALSE(BorderIconsReduced);
  // The slot numbers are globals; -1 stands for no slot and keeps later tests from meeting the
  // windows destroyed here.
  SourceSlot = ResultSlot = -1;
}

// The window here is a plain widget outside an MDI area, so the busy lock can reach it by the
// installed lookup alone. A slot the lookup does not know gives a null pointer.
TEST(BusyLock, ImageWindowsPlugInThroughTheLookup) {
  QWidget window;
  window.show();
  SetSlotWindowLookup([&window](int slot) { return slot == 8 ? &window : nullptr; });
  SourceSlot = 8;
  ResultSlot = -1;
  SetBusyLock(true);
  EXPECT_TRUE(HasOnlyMaximiseButton(&window));
  EXPECT_TRUE(window.isVisible());
  SetBusyLock(false);
  EXPECT_TRUE(HasFullButtons(&window));
  // The lookup holds a reference to the local window and must be removed before that is destroyed
  // at the end of the test.
  SetSlotWindowLookup(nullptr);
  SourceSlot = -1;
}

// A timer of 0 ms fires at the next handling of events, so the flag shows whether the wait let
// events through. A wait of 0 ms must still handle them once.
TEST(Waiting, EventsAreHandledWhileWaiting) {
  bool ran = false;
  QTimer::singleShot(0, [&ran] { ran = true; });
  WaitProcessingMessagesQt(20);
  EXPECT_TRUE(ran);
  ran = false;
  QTimer::singleShot(0, [&ran] { ran = true; });
  WaitProcessingMessagesQt(0);
  EXPECT_TRUE(ran);
}

// Each way of leaving the box is mapped to a modal result and from there to an answer. Closing and
// Esc count as Cancel, so dismissing the box never means Yes or No.
TEST(QuestionBox, ButtonsAndClosingGiveTheirModalResults) {
  struct Case {
    const char *name;
    std::function<void(TForm31 &)> act;
    int result;
    DialogAnswer answer;
  };
  const Case cases[] = {
      {"Ja", [](TForm31 &b) { b.Button1->click(); }, ModalResultYes, DialogAnswer::Yes},
      {"Nein", [](TForm31 &b) { b.Button2->click(); }, ModalResultNo, DialogAnswer::No},
      {"Abbrechen", [](TForm31 &b) { b.Button3->click(); }, ModalResultCancel, DialogAnswer::Cancel},
      {"close button", [](TForm31 &b) { b.close(); }, ModalResultCancel, DialogAnswer::Cancel},
      {"Esc", [](TForm31 &b) { QTest::keyClick(&b, Qt::Key_Escape); }, ModalResultCancel, DialogAnswer::Cancel},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TForm31 box;
    box.Prepare(QStringLiteral("Frage"), QStringLiteral("<b>Speichern?</b>\r\nJetzt"));
    // open() shows the box modally but returns at once, unlike exec(), so the action can be run
    // and its result read without a nested event loop.
    box.open();
    c.act(box);
    EXPECT_FALSE(box.isVisible());
    EXPECT_EQ(box.result(), c.result);
    EXPECT_EQ(AnswerOfModalResult(box.result()), c.answer);
  }
  TForm31 box;
  box.Prepare(QStringLiteral("Frage"), QStringLiteral("<b>Speichern?</b>\r\nJetzt"));
  EXPECT_EQ(box.windowTitle(), QStringLiteral("Frage"));
  EXPECT_EQ(box.Label1->textFormat(), Qt::PlainText);
  // The body is shown literally: tags stay visible because the label is set to plain text, and the
  // line end "\r\n" becomes a single "\n".
  EXPECT_EQ(box.Label1->text(), QStringLiteral("<b>Speichern?</b>\nJetzt"));
  EXPECT_EQ(box.Label1->size(), QSize(337, 83));
  EXPECT_EQ(box.Label1->font().pixelSize(), 13);
  EXPECT_GE(box.width(), 307);
  // Without a parent the box would be able to fall behind other windows, which is why the
  // stay-on-top hint is checked with it.
  EXPECT_EQ(box.parentWidget(), nullptr);
  EXPECT_TRUE(box.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(box.Button1->text(), QStringLiteral("Ja"));
  EXPECT_EQ(box.Button2->text(), QStringLiteral("Nein"));
  EXPECT_EQ(box.Button3->text(), QStringLiteral("Abbrechen"));
}

// The translated entries carry more text than a button should show: "Oui merci" gives "Oui" and
// "Annuler tout" gives "Annuler".
TEST(QuestionBox, ButtonCaptionsAreTheLeadingWordsOfTheTranslations) {
  LanguageFixture lang(BoxTexts);
  ASSERT_TRUE(lang.Loaded());
  TForm31 box;
  box.Prepare(QStringLiteral("Question"), QStringLiteral("?"));
  EXPECT_EQ(box.Button1->text(), QStringLiteral("Oui"));
  EXPECT_EQ(box.Button2->text(), QStringLiteral("Non"));
  EXPECT_EQ(box.Button3->text(), QStringLiteral("Annuler"));
}

// Checks the layout against the box's own sizes and not against fixed positions, since button and
// edit heights depend on the style in use.
TEST(InputBox, OkGivesTheEditedTextAndLineFeedsMakeTheBoxTaller) {
  TForm30 box;
  box.Prepare(QStringLiteral("Titel"), QStringLiteral("<i>Wert</i>:"), QStringLiteral("12"));
  EXPECT_EQ(box.windowTitle(), QStringLiteral("Titel"));
  EXPECT_EQ(box.Label1->textFormat(), Qt::PlainText);
  EXPECT_EQ(box.Label1->text(), QStringLiteral("<i>Wert</i>:"));
  EXPECT_EQ(box.Edit1->text(), QStringLiteral("12"));
  EXPECT_EQ(box.Button1->text(), QStringLiteral("Ok"));
  EXPECT_EQ(box.Button2->text(), QStringLiteral("Abbrechen"));
  const int oneLine = box.height();
  // The controls are placed from the bottom edge upwards: 13 pixels below the buttons, 15 between
  // them and the edit. A taller box therefore moves them down and leaves the room to the label.
  EXPECT_EQ(box.Button1->y(), oneLine - box.Button1->height() - 13);
  EXPECT_EQ(box.Button2->y(), box.Button1->y());
  EXPECT_EQ(box.Edit1->y(), box.Button1->y() - box.Edit1->height() - 15);

  box.Prepare(QStringLiteral("Titel"), QStringLiteral("a\nb\r\nc"), QStringLiteral("12"));
  const int fontHeight = QFontInfo(box.Label1->font()).pixelSize();
  // The prompt has two line feeds, and each adds the font height plus 3 pixels. With a font of 13
  // pixels that is 2 * 16 = 32 more; the carriage return adds nothing.
  EXPECT_EQ(box.height() - oneLine, 2 * (fontHeight + 3));

  box.open();
  box.Edit1->setText(QStringLiteral("34"));
  // Return in the edit acts like the Ok button, so the value can be confirmed from the keyboard.
  QTest::keyClick(box.Edit1, Qt::Key_Return);
  EXPECT_EQ(box.result(), QDialog::Accepted);
  box.open();
  box.Button2->click();
  EXPECT_EQ(box.result(), QDialog::Rejected);
}

// RunInputQueryBox blocks until the box is closed. The timer is queued before the call and fires
// inside the box's own event loop, where the box can be found as the active modal widget.
TEST(InputBox, ModalRunAnsweredByAScript) {
  QTimer::singleShot(0, [] {
    auto *box = qobject_cast<TForm30 *>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    box->Edit1->setText(QStringLiteral("neu ä"));
    box->Button1->click();
  });
  std::string text = "alt";
  EXPECT_TRUE(RunInputQueryBox("Titel", "Wert:", text));
  EXPECT_EQ(text, "neu ä");
  QTimer::singleShot(0, [] {
    auto *box = qobject_cast<TForm30 *>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    box->Edit1->setText(QStringLiteral("verworfen"));
    box->close();
  });
  EXPECT_FALSE(RunInputQueryBox("Titel", "Wert:", text));
  // The text typed before closing is dropped: the string keeps "neu ä" from the accepted run, so
  // callers need not save the old value.
  EXPECT_EQ(text, "neu ä");
}

// Every box stands above the window that opened it: a tool window that stays on top owns
// the message, question and input box it opens (its transient dialogs, on top themselves);
// from the main window the message box keeps the main window as owner and the question and
// input boxes have none (they stay reachable while the main window is disabled), all on top.
TEST(ShellHooks, BoxesStandAboveTheToolWindowThatOpensThem) {
  // Three possible openers are built: the main window, a tool window above it and a modal dialog.
  // Each box is then run once from each of them.
  QMainWindow main;
  main.setGeometry(50, 50, 600, 400);
  main.show();
  QWidget tool(&main, Qt::Tool | Qt::WindowStaysOnTopHint);
  tool.setGeometry(100, 100, 300, 200);
  tool.show();
  QDialog modal(&main); // a modal dialog of a command, opened over the tool window
  struct Case {
    const char *box;
    std::function<void()> run;
  };
  const Case boxes[] = {{"message", [] { RunMessageDialog("Die Datei fehlt", DialogKind::Error); }},
                        {"question", [] { RunYesNoCancelBox("Frage", "Weiter?"); }},
                        {"input", [] {
                           std::string text = "1";
                           RunInputQueryBox("Eingabe", "Wert:", text);
                         }}};
  for (const Case &c : boxes) {
    SCOPED_TRACE(c.box);
    for (QWidget *active :
         {static_cast<QWidget *>(&tool), static_cast<QWidget *>(&main), static_cast<QWidget *>(&modal)}) {
      SCOPED_TRACE(active == &tool ? "tool window" : active == &main ? "main window" : "modal dialog");
      if (active == &modal)
        modal.open();
      // The owner is chosen by the window active at the time of the call, so a failed activation
      // would make the owner checks below meaningless.
      ASSERT_TRUE(testing_support::MakeActive(active));
      // The watcher must be armed before the run, because the call does not return until the box
      // has been closed. What it noted about the box is read afterwards.
      const auto seen = testing_support::WatchNextBox();
      c.run();
      ASSERT_TRUE(seen->Seen);
      EXPECT_TRUE(seen->StaysOnTop);
      EXPECT_TRUE(seen->Dialog);
      EXPECT_NE(seen->Modality, Qt::NonModal);
      if (active != &main)
        EXPECT_EQ(seen->Owner.data(), active);
      else if (std::string(c.box) == "message")
        EXPECT_EQ(seen->Owner.data(), static_cast<QWidget *>(MainForm())); // none without the program's
      else
        EXPECT_EQ(seen->Owner.data(), nullptr);
      // An open modal dialog blocks input to the other windows, so it has to be gone before the
      // next box starts again with the tool window.
      modal.hide();
    }
  }
}

// An owner freed while its box runs takes the box with it: the question is cancelled, the
// text kept, and nothing is freed twice.
TEST(ShellHooks, OwnerFreedWhileItsBoxRuns) {
  // Pass 0 runs the question box, 1 the input box and 2 the message box, each with an owner of its
  // own.
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    auto *tool = new QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    tool->show();
    ASSERT_TRUE(testing_support::MakeActive(tool));
    // The timer fires inside the box's event loop and destroys the owner, and Qt destroys a child
    // dialog with its parent. The pointer must not be used after the box returns.
    QTimer::singleShot(20, [tool] { delete tool; });
    std::string text = "alt";
    if (which == 0)
      EXPECT_EQ(RunYesNoCancelBox("Frage", "Weiter?"), DialogAnswer::Cancel);
    else if (which == 1)
      EXPECT_FALSE(RunInputQueryBox("Eingabe", "Wert:", text));
    else
      EXPECT_EQ(RunMessageDialog("weg", DialogKind::Confirmation), DialogAnswer::No);
    // Checked in each pass, but it matters for the input box, the one that receives the string.
    EXPECT_EQ(text, "alt");
  }
}

// Code without Qt asks its questions through the hooks. The test first checks the Qt set, then
// puts its own functions in, which is how a script can answer without a window.
TEST(ShellHooks, QuestionsGoThroughTheHooksSoScriptsAnswerThem) {
  InstallQtShellHooks();
  ShellHooks &h = Hooks();
  EXPECT_TRUE(h.messageDialog && h.yesNoCancel && h.inputBox && h.waitProcessingMessages && h.pushBusyCursor &&
              h.popBusyCursor && h.processPendingEvents);
  {
    // BusyCursor works through the push and pop hooks and lands on the same cursor stack as the Qt
    // code, one level deep while the block lasts.
    BusyCursor busy;
    EXPECT_EQ(ScreenCursor(), Qt::WaitCursor);
    EXPECT_EQ(CursorStackDepth, 1);
  }
  EXPECT_EQ(CursorStackDepth, 0);

  std::string asked;
  h.inputBox = [&asked](const std::string &caption, const std::string &prompt, std::string &value) {
    asked = caption + "|" + prompt + "|" + value;
    value = "7";
    return true;
  };
  // A true result makes InputBoxDialog return the value the hook wrote. The hook saw the default
  // "90" as the starting value.
  EXPECT_EQ(InputBoxDialog("JPEG Qualität:", "1..100", "90"), "7");
  EXPECT_EQ(asked, "JPEG Qualität:|1..100|90");
  h.inputBox = [](const std::string &, const std::string &, std::string &value) {
    value = "nicht übernommen";
    return false;
  };
  // The hook changed its value and then returned false, so the change is thrown away and the
  // caller gets its default "90" back.
  EXPECT_EQ(InputBoxDialog("a", "b", "90"), "90");
  std::string text = "x";
  EXPECT_FALSE(InputQueryDialog("a", "b", text));

  h.yesNoCancel = [&asked](const std::string &caption, const std::string &body) {
    asked = caption + "|" + body;
    return DialogAnswer::No;
  };
  EXPECT_EQ(YesNoCancelBox("Speichern", "Bild speichern?"), DialogAnswer::No);
  EXPECT_EQ(asked, "Speichern|Bild speichern?");
  // The installed functions hold a reference to the local string, so they must be gone before the
  // test returns.
  ResetShellHooks();
}

// The first block runs without a language file and expects the built-in German texts; the rest
// repeats the check with the French ones.
TEST(MessageDialog, PlainTextAndTranslatedButtons) {
  {
    QMessageBox box;
    PrepareMessageDialog(box, "<b>Datei</b> fehlt\r\nwirklich", DialogKind::Confirmation);
    EXPECT_EQ(box.textFormat(), Qt::PlainText);
    EXPECT_EQ(box.text(), QStringLiteral("<b>Datei</b> fehlt\nwirklich"));
    EXPECT_EQ(box.windowTitle(), QStringLiteral("Bestätigen"));
    ASSERT_NE(box.button(QMessageBox::Yes), nullptr);
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), QStringLiteral("Ja"));
    EXPECT_EQ(box.button(QMessageBox::No)->text(), QStringLiteral("Nein"));
  }
  LanguageFixture lang(BoxTexts);
  ASSERT_TRUE(lang.Loaded());
  struct Case {
    DialogKind kind;
    const char *title;
    QMessageBox::StandardButton button;
    const char *caption;
  };
  // BoxTexts has no entry reading "Information", so in the last case the program's own title stays
  // while the button is still translated.
  const Case cases[] = {{DialogKind::Confirmation, "Confirmer", QMessageBox::Yes, "Oui"},
                        {DialogKind::Confirmation, "Confirmer", QMessageBox::No, "Non"},
                        {DialogKind::Warning, "Attention", QMessageBox::Ok, "D'accord"},
                        {DialogKind::Information, "Information", QMessageBox::Ok, "D'accord"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    QMessageBox box;
    PrepareMessageDialog(box, "x", c.kind);
    EXPECT_EQ(box.windowTitle(), QString::fromUtf8(c.title));
    ASSERT_NE(box.button(c.button), nullptr);
    EXPECT_EQ(box.button(c.button)->text(), QString::fromUtf8(c.caption));
  }
}

namespace {
// A window like the program's dialogs: labels, check boxes, buttons, a radio group, a tab.
struct TestForm {
  // Owns the widgets below: those made with it as parent die with it, and the raw pointers are
  // just for access.
  QWidget window;
  QLabel *label;
  // Carries Tag 100, which splits into section 100 and entry 0 and so names no text. Its caption
  // must survive.
  QLabel *untagged;
  // Its tag is well formed but points to entry 99 of section 40, which BoxTexts does not have. The
  // old caption must stay and not turn empty.
  QLabel *missing;
  QCheckBox *check;
  QPushButton *button;
  QGroupBox *group;
  QRadioButton *items[3];
  QTabWidget *tabs;
  QWidget *page;
  QLineEdit *edit;

  TestForm() {
    window.setObjectName(QStringLiteral("Form40"));
    label = new QLabel(QStringLiteral("Beschriftung"), &window);
    // Lower case on purpose for the test by table, whose entries stand for Label1: widget names
    // are matched there without regard to case.
    label->setObjectName(QStringLiteral("label1"));
    label->setProperty("Tag", Id(40, 1));
    untagged = new QLabel(QStringLiteral("bleibt"), &window);
    untagged->setObjectName(QStringLiteral("Label2"));
    untagged->setProperty("Tag", 100);
    missing = new QLabel(QStringLiteral("ohne Text"), &window);
    missing->setObjectName(QStringLiteral("Label3"));
    missing->setProperty("Tag", Id(40, 99));
    check = new QCheckBox(QStringLiteral("Kästchen"), &window);
    check->setObjectName(QStringLiteral("CheckBox1"));
    check->setProperty("Tag", Id(40, 2));
    button = new QPushButton(QStringLiteral("Knopf"), &window);
    button->setObjectName(QStringLiteral("button1"));
    button->setProperty("Tag", Id(40, 4));
    group = new QGroupBox(QStringLiteral("Gruppe"), &window);
    group->setObjectName(QStringLiteral("RadioGroup1"));
    group->setProperty("Tag", Id(40, 5));
    const char *names[] = {"Eins", "Zwei", "Drei"};
    for (int i = 0; i < 3; ++i)
      items[i] = new QRadioButton(QString::fromUtf8(names[i]), group);
    tabs = new QTabWidget(&window);
    // Made without a parent because addTab takes it over. The page carries the Tag, while the
    // caption to translate belongs to the tab bar.
    page = new QWidget;
    page->setProperty("Tag", Id(40, 8));
    tabs->addTab(page, QStringLiteral("Seite"));
    edit = new QLineEdit(QStringLiteral("Eingabe"), &window);
    // Has the same tag as the first label, yet its text is user input, which a translation must
    // leave alone.
    edit->setProperty("Tag", Id(40, 1));
  }
};
} // namespace

// Translation by tags goes by the Tag of each widget below the named form. Tags and "&" in the
// texts reach the widgets unchanged.
TEST(Translation, ByTagsSetsCaptionsAsPlainText) {
  TestForm f;
  TranslateFormByTags(QStringLiteral("Form40")); // no language file: nothing changes
  EXPECT_EQ(f.label->text(), QStringLiteral("Beschriftung"));

  LanguageFixture lang(BoxTexts);
  ASSERT_TRUE(lang.Loaded());
  EXPECT_EQ(FindFormByName(QStringLiteral("Form40")), &f.window);
  // The name of a form must match in case, unlike the names of the widgets inside it in the test
  // by table.
  EXPECT_EQ(FindFormByName(QStringLiteral("form40")), nullptr);
  TranslateFormByTags(QStringLiteral("Form40"));
  EXPECT_EQ(f.label->text(), QStringLiteral("<b>fett</b>"));
  EXPECT_EQ(f.label->textFormat(), Qt::PlainText);
  EXPECT_EQ(f.check->text(), QStringLiteral("Case <u>cocher</u>"));
  EXPECT_EQ(f.button->text(), QStringLiteral("&Bouton"));
  EXPECT_EQ(f.group->title(), QStringLiteral("&Groupe"));
  EXPECT_EQ(f.tabs->tabText(0), QStringLiteral("Onglet"));
  EXPECT_EQ(f.untagged->text(), QStringLiteral("bleibt"));
  EXPECT_EQ(f.missing->text(), QStringLiteral("ohne Text"));
  EXPECT_EQ(f.edit->text(), QStringLiteral("Eingabe"));
}

// Here the position in the table decides which widget a text goes to. Label n is at index n - 1,
// and check boxes, buttons, their hints and the radio group have ranges of their own further on.
TEST(Translation, ByTableCaptionsHintsAndRadioItems) {
  TestForm f;
  LanguageFixture lang(BoxTexts);
  ASSERT_TRUE(lang.Loaded());
  // Zero-initialised, so the many positions the test does not fill hold 0 and not leftover memory.
  TLangTable table{};
  table[0] = static_cast<std::int32_t>(Id(40, 1));   // Label1
  table[2] = static_cast<std::int32_t>(Id(40, 99));  // Label3: no text
  table[3] = static_cast<std::int32_t>(Id(40, 1));   // Label4: no such widget
  table[20] = static_cast<std::int32_t>(Id(40, 2));  // Checkbox1
  table[40] = static_cast<std::int32_t>(Id(40, 3));  // hint of Checkbox1
  table[48] = static_cast<std::int32_t>(Id(40, 4));  // Button1
  table[56] = static_cast<std::int32_t>(Id(40, 3));  // hint of Button1
  table[64] = static_cast<std::int32_t>(Id(40, 5));  // Radiogroup1, "&" removed
  table[72] = 1;                                     // translate the items of Radiogroup1
  table[75] = static_cast<std::int32_t>(Id(40, 3));  // its hint
  table[78] = static_cast<std::int32_t>(Id(40, 6));  // item 0
  table[79] = static_cast<std::int32_t>(Id(40, 7));  // item 1, "&" removed
  table[80] = static_cast<std::int32_t>(Id(40, 99)); // item 2: no text
  table[1] = -5;                                     // skipped
  TranslateFormByTable(QStringLiteral("Form40"), table);
  EXPECT_EQ(f.label->text(), QStringLiteral("<b>fett</b>"));
  EXPECT_EQ(f.label->textFormat(), Qt::PlainText);
  EXPECT_EQ(f.untagged->text(), QStringLiteral("bleibt"));
  EXPECT_EQ(f.missing->text(), QStringLiteral("ohne Text"));
  EXPECT_EQ(f.check->text(), QStringLiteral("Case <u>cocher</u>"));
  // The texts contain tags, and a tooltip has no plain-text mode; the helper checks that they
  // would still appear as written.
  EXPECT_EQ(PlainOfToolTip(f.check->toolTip()), QStringLiteral("Astuce <i>kursiv</i>"));
  EXPECT_EQ(f.button->text(), QStringLiteral("&Bouton"));
  EXPECT_EQ(PlainOfToolTip(f.button->toolTip()), QStringLiteral("Astuce <i>kursiv</i>"));
  // The text is "&Groupe". The table path drops the "&" for group titles and radio items, whereas
  // the path by tags keeps it in the title.
  EXPECT_EQ(f.group->title(), QStringLiteral("Groupe"));
  EXPECT_EQ(PlainOfToolTip(f.group->toolTip()), QStringLiteral("Astuce <i>kursiv</i>"));
  EXPECT_EQ(f.items[0]->text(), QStringLiteral("Un"));
  EXPECT_EQ(f.items[1]->text(), QStringLiteral("Deux"));
  EXPECT_EQ(f.items[2]->text(), QStringLiteral("Drei"));
}
